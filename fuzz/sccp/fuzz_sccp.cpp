// SCCP frame reassembly and body decoding of what a call server sends.
// Input: one control byte (chunk size, protocol version, unicode flag), then the stream.
#include "sccp.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

void quiet(int, const char*, va_list) {}

volatile size_t gSink;

void touchText(const char* s, size_t size) { gSink = gSink + strnlen(s, size); }

int handle(void* ctx, int, const uint8_t* msg, uint32_t len) {
    const auto* dc = static_cast<const SccpDecodeCtx*>(ctx);
    auto m = std::make_unique<SccpRxMsg>();
    if (sccpDecode(*dc, msg, len, *m) != SCCP_OK)
        return 0;
    // Read what a handler would read, so a bad length or a missing terminator shows.
    switch (m->v1Id) {
    case SCCP_USER_TO_DEVICE_DATA:
    case SCCP_USER_TO_DEVICE_DATA_V1:
        for (uint32_t i = 0; i < m->u.userData.dataLength; ++i)
            gSink = gSink + m->u.userData.data[i];
        break;
    case SCCP_CALL_INFO: {
        const auto& r = m->u.callInfo;
        touchText(r.callingName, sizeof r.callingName);
        touchText(r.lastRedirectName, sizeof r.lastRedirectName);
        touchText(r.altCallingNumber, sizeof r.altCallingNumber);
        break;
    }
    case SCCP_SERVICE_URL_STAT:
        touchText(m->u.serviceUrlStat.url, sizeof m->u.serviceUrlStat.url);
        touchText(m->u.serviceUrlStat.displayName, sizeof m->u.serviceUrlStat.displayName);
        break;
    case SCCP_LINE_STAT:
        touchText(m->u.lineStat.label, sizeof m->u.lineStat.label);
        break;
    case SCCP_DISPLAY_PROMPT:
        touchText(m->u.displayPrompt.text, sizeof m->u.displayPrompt.text);
        break;
    case SCCP_SOFTKEY_TEMPLATE:
        for (uint32_t i = 0; i < m->u.softKeyTemplate.entries; ++i)
            touchText(m->u.softKeyTemplate.entry[i].label, 17);
        break;
    default:
        break;
    }
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        sccp_setLogger(quiet);
        return true;
    }();
    (void)init;
    if (size < 1)
        return 0;
    const uint8_t ctl = data[0];
    SccpDecodeCtx ctx{(ctl & 0x40) ? 16u : 5u, (ctl & 0x80) ? 1u : 0u};
    const size_t chunk = (ctl & 0x3F) + 1u;
    ++data;
    --size;

    static auto rx = std::make_unique<SccpRx>();
    sccpRxInit(*rx);
    while (size > 0) {
        const size_t n = size < chunk ? size : chunk;
        if (sccpFeed(*rx, 0, data, n, handle, &ctx) < 0)
            break;   // a refused length: the connection is lost
        data += n;
        size -= n;
    }
    return 0;
}
