// The access hook, the administrator account and the realm's name.
#include <arpa/inet.h>
#include <syslog.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "cfg_record.h"
#include "mosk_cfg.h"
#include "mosk_misc.h"
#include "pagehost.h"

namespace {

// Requests on any other local port get either a listed feed or a redirect.
constexpr uint16_t kSecurePort = 443;

// Feeds that machines fetch over plain HTTP, without credentials. Everything
// else (credentials included) goes to https.
bool plainAllowed(const char* url) {
    static const char* const kExact[] = {"/PhoneStatusX.xml", "/StreamingStatisticsX",
                                         "/DeviceInformationX"};
    // The whole path must match, so a longer path that merely begins with one of these names is
    // not listed.
    for (const char* e : kExact)
        if (std::strcmp(url, e) == 0)
            return true;
    // The configuration export, /FS/log/QDN<mac>.cfg.
    return std::strstr(url, "QDN") && std::strstr(url, ".cfg");
}

// A plain host name or address with an optional port; the port is left out.
bool plainHost(const char* host, std::string* out) {
    if (!host || !*host)
        return false;
    const char* colon = std::strchr(host, ':');
    const size_t nameLen = colon ? static_cast<size_t>(colon - host) : std::strlen(host);
    if (nameLen == 0 || nameLen > 253)
        return false;
    for (size_t i = 0; i < nameLen; i++) {
        // Only characters of a host name pass, so the value cannot bring a path, a user part or a
        // line break into the Location header. The cast matters: isalnum is undefined for negative
        // char values.
        const unsigned char ch = static_cast<unsigned char>(host[i]);
        if (!std::isalnum(ch) && ch != '.' && ch != '-')
            return false;
    }
    if (colon) {
        const char* p = colon + 1;
        if (!*p || std::strlen(p) > 5)
            return false;
        for (; *p; p++)
            if (!std::isdigit(static_cast<unsigned char>(*p)))
                return false;
    }
    out->assign(host, nameLen);
    return true;
}

void setHttpsRedirect(RpHandle h, const char* url) {
    std::string host;
    // Without a usable host name the redirect names the address on which this request arrived,
    // which the client can evidently reach.
    if (!plainHost(RpGetHostName(h), &host)) {
        in_addr a{};
        a.s_addr = RpGetLocalIpAddress(h);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a, text, sizeof text);
        host = text;
    }
    // The bare address is the home page: named, so the browser shows which page it is.
    std::string location = "https://" + host + (std::string(url) == "/" ? "/index.html" : url);
    // The query is appended again because the path in url comes without it; an empty one adds no
    // bare "?".
    const char* query = RpGetQueryString(h);
    if (query && *query)
        location += std::string("?") + query;
    RpSetRedirect(h, location.c_str());
}

void wipe(void* p, size_t n) {
    // Writing through a volatile pointer keeps the compiler from dropping the stores as dead when
    // the buffer is not read again.
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n--)
        *v++ = 0;
}

}  // namespace

int RpCheckAcess(RpHandle h, uint16_t access) {
    // Every request passes here before its body: its forms see only its own upload.
    SfBeginRequest(RpGetConnection(h));
    const char* url = RpGetRequestPath(h);
    if (!url)
        url = "";
    const uint16_t port = RpGetLocalPort(h);
    phLog(LOG_DEBUG, "RpCheckAcess(URL=%s): Port=%d", url, port);
    const bool listed = plainAllowed(url);
    // Off port 443 a listed feed passes only when its page needs no access bits and the request
    // carries no user name. Everything else is redirected and gets 0, so the realm check below is
    // reached on the secure port alone.
    if (port != kSecurePort) {
        const char* user = RpGetUserName(h);
        if (listed && access == 0 && !(user && *user)) {
            phLog(LOG_DEBUG, "RpCheckAcess(): Allowing %s access can on non-secure connection",
                  url);
            return 1;
        }
        phLog(LOG_DEBUG,
              "RpCheckAcess(): Request for %s arrived on non-secure connection. Redirecting to "
              "https",
              url);
        setHttpsRedirect(h, url);
        return 0;
    }
    if (listed)
        phLog(LOG_DEBUG, "RpCheckAcess(): Allowing %s access can on non-secure connection", url);
    return RpCheckRealmAccess(h, access);
}

void registerAdminAccount(RpHandle h) {
    // The configured password wins, and the product's default is used only when that one is
    // missing or empty. Both are cut to kRpPasswordMax characters, and each buffer is wiped as
    // soon as its value has been used.
    char password[kRpPasswordMax + 1] = {};
    MiscSettings misc{};
    if (getMiscSettings(&misc) && misc.adminPassword[0])
        std::snprintf(password, sizeof password, "%.*s", kRpPasswordMax, misc.adminPassword);
    wipe(misc.adminPassword, sizeof misc.adminPassword);
    if (!password[0]) {
        char fallback[128] = {};
        if (lib_getProductSetting("prefsd.admin.defaultPassword", fallback, sizeof fallback) == 0)
            std::snprintf(password, sizeof password, "%.*s", kRpPasswordMax, fallback);
        wipe(fallback, sizeof fallback);
    }
    // With neither source set no account is added, rather than one with an empty password.
    if (!password[0])
        phLog(LOG_ERR, "registerAdminAccount: no administrator password set");
    else if (RpAddUser(h, "admin", password, 1, 0, 0) != 0)
        phLog(LOG_ERR, "registerAdminAccount: the account was not registered");
    wipe(password, sizeof password);
}

void nameAdminRealm(RpHandle h) {
    if (RpSetRealmName(h, 0, productTitle()) != 0)
        phLog(LOG_ERR, "nameAdminRealm: realm name \"%s\" refused", productTitle());
}

const char* modelName() {
    // The caller gets a pointer to this one buffer, which each call rewrites; it must not be
    // freed.
    static char model[64];
    char id[64] = {};
    model[0] = '\0';
    // An id of three characters or fewer leaves the model empty. For example, "abc1234" gives
    // "1234".
    if (getProductID(id, sizeof id) == 0 && std::strlen(id) > 3)
        std::snprintf(model, sizeof model, "%s", id + 3);
    return model;
}

const char* productTitle() {
    static char title[128];
    char name[64] = {};
    if (lib_getProductSetting("product.displayName", name, sizeof name) != 0)
        name[0] = '\0';
    const char* model = modelName();
    // The space is written only when both parts exist; with one missing the title is the other
    // alone, and with both missing it is "".
    if (name[0] && model[0])
        std::snprintf(title, sizeof title, "%s %s", name, model);
    else
        std::snprintf(title, sizeof title, "%s", name[0] ? name : model);
    return title;
}
