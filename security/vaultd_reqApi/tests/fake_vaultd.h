// A stand-in for vaultd's request socket: records every request and answers
// with what the test's responder returns (zero or more datagrams).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sec_req.h"

using Bytes = std::vector<unsigned char>;

class FakeVaultd {
public:
    using Responder = std::function<std::vector<Bytes>(const Bytes& req)>;
    explicit FakeVaultd(Responder r);
    ~FakeVaultd();
    std::vector<Bytes> requests();
    void setResponder(Responder r);

    // A reply header for `req` with the given result, then `body`.
    static Bytes reply(const Bytes& req, uint8_t status, uint32_t errClass = 0,
                       uint32_t subcode = 0, const char* desc = "", const Bytes& body = {});

private:
    void run();
    int sock_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::mutex lock_;
    Responder responder_;
    std::vector<Bytes> requests_;
    std::thread thread_;
};
