// The engine's request accessors and account calls as the access hook and
// the account see them, set by the tests.
#pragma once

#include <string>

#include "httpkit.h"

struct FakeRequest {
    std::string path, query, host, user, password;
    uint16_t localPort = 80;
    uint32_t localIp = 0;           // network order
};

struct FakeEngine {
    FakeRequest req;
    int connection = 0;             // the connection the hook runs for
    std::string redirect, challenge;
    std::string adminPassword;      // the last RpAddUser of "admin"
    int addUserCalls = 0;
    std::string realm0;
};

extern FakeEngine gFake;
RpHandle fakeHandle();
