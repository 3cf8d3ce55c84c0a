// A received XNP frame on any bytes: the parser stays inside the frame,
// every decoded text ends inside its field, and a frame it accepts, built
// again from what it decoded, parses to the same fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "xnp_frame.h"

namespace {

void checkText(const char* s) {
    if (!std::memchr(s, '\0', XNP_TEXT_MAX))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    XnpParsed p;
    XnpError e = xnp_parseFrame(data, size, &p);
    if (!xnp_errorText(e))
        std::abort();
    for (const char* s : {p.info.deviceId, p.info.portId, p.info.version, p.info.platform})
        checkText(s);
    if (e != XNP_OK)
        return 0;
    if (p.version != XNP_VERSION)
        std::abort();
    uint8_t again[XNP_MAX_FRAME];
    size_t n = xnp_buildFrame(p.info, again, sizeof again);
    XnpParsed q;
    if (n == 0 || xnp_parseFrame(again, n, &q) != XNP_OK)
        std::abort();
    if (std::strcmp(q.info.deviceId, p.info.deviceId) != 0 || std::strcmp(q.info.version, p.info.version) != 0 ||
        std::strcmp(q.info.platform, p.info.platform) != 0 || q.info.hasAddress != p.info.hasAddress ||
        (p.info.hasAddress && q.info.address != p.info.address))
        std::abort();
    return 0;
}
