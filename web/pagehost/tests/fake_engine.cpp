/*
 * Answers the engine calls from the one global gFake, which a test fills beforehand and inspects
 * afterwards; the handle is ignored, so there is a single engine state.
 */
#include "fake_engine.h"

#include <cstring>

FakeEngine gFake;

RpHandle fakeHandle() { return reinterpret_cast<RpHandle>(&gFake); }

int RpGetConnection(RpHandle) { return gFake.connection; }
const char* RpGetRequestPath(RpHandle) { return gFake.req.path.c_str(); }
const char* RpGetQueryString(RpHandle) { return gFake.req.query.c_str(); }
const char* RpGetHostName(RpHandle) { return gFake.req.host.c_str(); }
const char* RpGetUserName(RpHandle) { return gFake.req.user.c_str(); }
const char* RpGetPassword(RpHandle) { return gFake.req.password.c_str(); }
uint16_t RpGetLocalPort(RpHandle) { return gFake.req.localPort; }
uint32_t RpGetLocalIpAddress(RpHandle) { return gFake.req.localIp; }
void RpSetRedirect(RpHandle, const char* url) { gFake.redirect = url; }

// The engine's realm check, reduced to the one account.
int RpCheckRealmAccess(RpHandle, uint16_t access) {
    if (access == 0)
        return 1;
    // An empty stored password matches nobody, so "admin" with an empty password is still
    // challenged.
    if (gFake.req.user == "admin" && !gFake.adminPassword.empty() &&
        gFake.req.password == gFake.adminPassword)
        return 1;
    // Keeping the realm name lets a test tell a challenge from a redirect.
    gFake.challenge = gFake.realm0;
    return 0;
}

RpErrorCode RpAddUser(RpHandle, const char* name, const char* password, uint8_t realms, uint32_t,
                      uint32_t) {
    // Other names or realm masks are ignored but still return 0.
    if (std::strcmp(name, "admin") == 0 && realms == 1) {
        gFake.adminPassword = password;
        gFake.addUserCalls++;
    }
    return 0;
}

RpErrorCode RpSetRealmName(RpHandle, int realm, const char* name) {
    if (realm == 0)
        gFake.realm0 = name;
    return 0;
}
