// Base64 certificate text (from provisioning files) and the peer names of
// connections that reach the HTTPS hand-off socket.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sec_req_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unsigned int need = 0;
    if (C_DecodeBase64(nullptr, &need, data, static_cast<unsigned int>(size)) == 0) {
        std::vector<unsigned char> out(need ? need : 1);
        unsigned int len = need;
        if (C_DecodeBase64(out.data(), &len, data, static_cast<unsigned int>(size)) != 0 ||
            len != need)
            __builtin_trap();
    }
    unsigned int small = static_cast<unsigned int>(size / 4);
    std::vector<unsigned char> tight(small + 1);
    (void)C_DecodeBase64(tight.data(), &small, data, static_cast<unsigned int>(size));

    std::string path(reinterpret_cast<const char*>(data), size);
    path = path.c_str();  // a socket name ends at its NUL
    sockaddr_in peer{}, local{};
    (void)sec_server_parsePrxyPath(path.c_str(), &peer, &local);
    return 0;
}
