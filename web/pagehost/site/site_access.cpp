// Access level, https forcing and the current-request record.
#include <arpa/inet.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "mosk_cfg.h"
#include "ph_site.h"

namespace {

constexpr uint16_t kSecurePort = 443;

// Engine thread only, like every page function.
SiteRequest gCurrent{};
std::string gCertPath = kPhFactoryCert;

std::string localAddress(RpHandle h) {
    char text[16];
    return formatIp(text, RpGetLocalIpAddress(h));
}

std::string withQuery(RpHandle h) {
    std::string url = RpGetRequestPath(h) ? RpGetRequestPath(h) : "/";
    const char* query = RpGetQueryString(h);
    // An empty query adds nothing, so the redirect doesn't gain a bare "?".
    if (query && *query)
        url += std::string("?") + query;
    return url;
}

}  // namespace

void siteSetCertPath(const char* path) { gCertPath = path ? path : kPhFactoryCert; }

// Looked up on each call, so a certificate that appears or goes away counts from the next request.
bool siteHasCertificate() { return access(gCertPath.c_str(), R_OK) == 0; }

const SiteRequest& siteCurrent() { return gCurrent; }

// Call this after WPForceHttps, which resets the page code to kPageStatus and the argument to 0.
void siteSetPage(int pageCode, int pageArg) {
    gCurrent.pageCode = pageCode;
    gCurrent.pageArg = pageArg;
}

uint32_t getWebAccess() {
    SCCPSettings sccp{};
    if (!getSCCPSettings(&sccp))
        return kWebReadOnly;   // unknown: change nothing
    return sccp.webAccess;
}

namespace {
bool onUsbAddress(uint32_t localIp) {
    USBSettings usb{};
    // Without the zero check, an unset USB address would match a record whose local address is
    // still zero.
    return getUSBSettings(&usb) && usb.ipAddr != 0 && localIp == usb.ipAddr;
}
}  // namespace

bool isUsbRequest(RpHandle h) { return h && onUsbAddress(RpGetLocalIpAddress(h)); }

bool currentIsUsb() { return onUsbAddress(gCurrent.localIp); }

void siteSetCurrent(const SiteRequest& request) { gCurrent = request; }

bool hasFullAccess(RpHandle h) {
    const uint32_t level = getWebAccess();
    return level == kWebFullAccess || (level == kWebUsbFull && isUsbRequest(h));
}

// The record is replaced even when no redirect follows, because the menus read it later.
bool WPForceHttps(RpHandle h) {
    gCurrent = SiteRequest{h, RpGetLocalIpAddress(h), RpGetLocalPort(h), kPageStatus, 0};
    // A request already on the secure port must pass, or it would be redirected to itself without
    // end.
    if (!siteHasCertificate() || gCurrent.localPort == kSecurePort)
        return false;
    const std::string local = localAddress(h);
    const std::string url = withQuery(h);
    phLog(LOG_DEBUG, "WPForceHttps(): localPort=%d, localIp=%s, url=%s", gCurrent.localPort,
          local.c_str(), url.c_str());
    phLog(LOG_DEBUG, "WPForceHttps():redirecting to https for page=%s", url.c_str());
    RpSetRedirect(h, ("https://" + local + url).c_str());
    return true;
}

void WPRedirectToHttps(RpHandle h, const char* url) {
    if (!url || !*url)
        url = "/index.html";
    if (siteHasCertificate()) {
        const std::string local = localAddress(h);
        phLog(LOG_DEBUG, "WPRedirectToHttps(): localPort=%d, localIp=%s, url=%s",
              RpGetLocalPort(h), local.c_str(), url);
        RpSetRedirect(h, ("https://" + local + url).c_str());
        return;
    }
    // The engine serves a next page by its URL alone: one with a query goes
    // by a redirect on the same scheme, so the query is kept.
    if (std::string(url).find('?') != std::string::npos)
        RpSetRedirect(h, url);
    else
        RpSetNextPage(h, url);
}

void WPReadOnlyAccess(RpHandle h) {
    const uint32_t ip = RpGetLocalIpAddress(h);
    phLog(LOG_INFO, "WPReadOnlyAccess localIP=%x", ntohl(ip));
    RpSetRedirect(h, ("https://" + localAddress(h) + "/StatusMessage?0,1").c_str());
}

// Stricter than denyUnlessFull: kWebUsbFull is refused here even on the USB address, while
// hasFullAccess lets it through there.
bool denyIfReadOnly(RpHandle h) {
    if (getWebAccess() == kWebFullAccess)
        return false;
    WPReadOnlyAccess(h);
    return true;
}

bool denyUnlessFull(RpHandle h) {
    if (hasFullAccess(h))
        return false;
    WPReadOnlyAccess(h);
    return true;
}

// The answer runs the other way from the deny checks: true means go on, false means a redirect is
// set. Only bit 0 of the setting counts, and a failed read is taken as off.
bool allowDirectory(RpHandle h) {
    SCCPSettings sccp{};
    if (getSCCPSettings(&sccp) && (sccp.phoneBookWebAccess & 1))
        return true;
    char url[32];
    std::snprintf(url, sizeof url, "/StatusMessage?%d,%d", 18, 1);
    // The URL is "/StatusMessage?18,1"; having a query, it goes by redirect even without a
    // certificate.
    WPRedirectToHttps(h, url);
    return false;
}
