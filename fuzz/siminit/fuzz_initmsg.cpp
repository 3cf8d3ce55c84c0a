// init's checks on a received request: any type word and body.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "init_core.h"

// The first sizeof(long) bytes become the type word and the rest the body; a shorter input keeps
// type 0 and is all body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    long mtype = 0;
    if (size >= sizeof mtype) {
        std::memcpy(&mtype, data, sizeof mtype);
        data += sizeof mtype;
        size -= sizeof mtype;
    }
    siminit::InitRequest r;
    siminit::ReqCheck c = siminit::initReq_check(mtype, data, size, r);
    if (c == siminit::ReqCheck::Ok && r.length > 0)
        (void)siminit::initJournal_hex(r.data, static_cast<size_t>(r.length));
    (void)siminit::initJournal_quote(r.ifname);
    return 0;
}
