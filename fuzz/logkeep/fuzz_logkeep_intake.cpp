// logkeep's intake of a /dev/log datagram, and every format a message goes
// through after it: the stamp check, the local line, the remote datagram and
// the ring.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lk_core.h"

namespace {

alignas(8) char gRing[16 + 512];

void onMessage(const LkMessage& m, void*) {
    if (m.text.size() > kLkMsgMax || m.pri < 0 || m.pri >= 1024)
        std::abort();
    const char* text = lk_stripStamp(m.text.c_str());
    std::string line = lk_localLine("2026-12-27 12:00:00:0045", "handset", m.pri, text, false);
    if (line.empty() || line.back() != '\n')
        std::abort();
    if (lk_remoteDatagram(m.pri, "QDN024D4B000001", text).size() > 1024)
        std::abort();
    lk_ringAppend(gRing, line.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kLkRecvMax)
        size = kLkRecvMax;
    lk_ringInit(gRing, sizeof gRing);
    lk_intake(reinterpret_cast<const char*>(data), size, onMessage, nullptr);
    lk_ringDump(gRing);
    return 0;
}
