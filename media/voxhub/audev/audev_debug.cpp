// Audio event 84, the debug request: memory dumps and pokes inside the
// process's own mapped regions, the debug flags, and the DSP-extension
// commands. Every text line goes to the log and, as an internal event, to
// the media server's own queue.
#include "vx_audev.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "vx_impl.h"
#include "vx_mt.h"
#include "vxlog.h"

namespace {

// Compared with word 2 of the request. The same value is passed on as the tag, so it becomes the
// event code of every text line that the command sends back.
enum : uint32_t { DBG_DUMP = 0x8614, DBG_POKE32 = 0x8615, DBG_POKE16 = 0x8616, DBG_POKE8 = 0x8617, DBG_FLAGS = 0x8618 };

// The log gets the whole text, while the message keeps at most sizeof ev.text - 1 characters. The
// zeroed struct supplies the closing NUL, which the + 1 in the send size covers.
void debugTextReply(uint32_t tag, const char* text) {
    vxLog(LOG_ALERT, "%s", text);
    VxInternalEvent ev{};
    ev.event = tag;
    const size_t n = strnlen(text, sizeof ev.text - 1);
    memcpy(ev.text, text, n);
    ev.length = static_cast<uint32_t>(n);
    audEnv().mtqSend(VX_MTQ_INTERNAL, &ev, 8 + n + 1);
}

// Whether [address, address + length) lies inside one mapping with the permission asked
// ('r' or 'w'); each covering mapping is listed. Guard pages and unmapped gaps never pass.
bool memRangeMapped(uintptr_t address, size_t length, uint32_t tag, char permission) {
    char maps[64];
    snprintf(maps, sizeof maps, "/proc/%d/maps", static_cast<int>(getpid()));
    FILE* f = fopen(maps, "re");
    if (!f)
        return false;
    bool ok = false;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        unsigned long lo = 0, hi = 0;
        char perms[8] = {};
        if (sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) != 3)
            continue;
        // Each subtraction is guarded by the test before it, so nothing wraps. With lo 0x1000, hi
        // 0x2000 and length 16, address 0x1FF0 passes (0xFF0 <= 0xFF0) and 0x1FF1 does not. A
        // range that spans two adjacent mappings fails as well.
        if (address >= lo && length <= hi - lo && address - lo <= hi - lo - length) {
            char text[600];
            snprintf(text, sizeof text, ">>> %08lx-%08lx: %s", lo, hi, line);
            debugTextReply(tag, text);
            ok = (permission == 'r' ? perms[0] == 'r' : perms[1] == 'w');
        }
    }
    fclose(f);
    return ok;
}

// A dump is at most this long: each line also travels as a message.
constexpr size_t kDumpMax = 4096;

void memDump(uintptr_t address, size_t length, uint32_t tag) {
    // The length tests come first, so an empty or oversized request never scans the maps or lists
    // a mapping.
    if (length == 0 || length > kDumpMax || !memRangeMapped(address, length, tag, 'r')) {
        char text[128];
        snprintf(text, sizeof text, ">>> DSPX readaud %lx-%lx: memory is out of range !!!\n",
                 static_cast<unsigned long>(address), static_cast<unsigned long>(address + length));
        debugTextReply(tag, text);
        return;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(address);
    for (size_t off = 0; off < length; off += 16) {
        char text[128];
        int n = snprintf(text, sizeof text, "%08lx  ", static_cast<unsigned long>(address + off));
        // The last line may be short: length 20 gives one line of 16 bytes and one of 4. Even with
        // a 16-digit address a full line needs 70 bytes with its NUL, so the remaining size passed
        // to snprintf stays positive.
        for (size_t i = 0; i < 16 && off + i < length; ++i) {
            n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "%02x ", p[off + i]);
            if (i == 7)
                n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "- ");
        }
        snprintf(text + n, sizeof text - static_cast<size_t>(n), "\n");
        debugTextReply(tag, text);
    }
}

// The width must be 1, 2 or 4, as it is the divisor of the alignment test and selects the store.
void memPoke(uintptr_t address, size_t width, uint32_t value, uint32_t tag) {
    if (address % width != 0 || !memRangeMapped(address, width, tag, 'w')) {
        char text[128];
        snprintf(text, sizeof text, ">>> DSPX writeaud %lx: memory is out of range !!!\n",
                 static_cast<unsigned long>(address));
        debugTextReply(tag, text);
        return;
    }
    // One volatile store of exactly the width asked for. Higher bits are cut off: 0x1234 with
    // width 1 stores 0x34.
    if (width == 4)
        *reinterpret_cast<volatile uint32_t*>(address) = value;
    else if (width == 2)
        *reinterpret_cast<volatile uint16_t*>(address) = static_cast<uint16_t>(value);
    else
        *reinterpret_cast<volatile uint8_t*>(address) = static_cast<uint8_t>(value);
    // The read-back covers 16 bytes and is checked anew. A poke at 0x1FF8 in a mapping that ends
    // at 0x2000 is stored, yet the dump then answers with its "readaud" range text.
    memDump(address, 16, tag);
}

}  // namespace

void audDebugRequest(const uint8_t* area, size_t len) {
    // Words beyond the end of a short area stay zero. Addresses come from one 32-bit word.
    uint32_t w[5] = {};
    memcpy(w, area, std::min<size_t>(len, sizeof w));
    const uint32_t sub = w[2], op = w[3], arg = w[4];
    switch (sub) {
        case DBG_DUMP: memDump(op, arg, sub); return;
        case DBG_POKE32: memPoke(op, 4, arg, sub); return;
        case DBG_POKE16: memPoke(op, 2, arg, sub); return;
        case DBG_POKE8: memPoke(op, 1, arg, sub); return;
        case DBG_FLAGS: {
            const uint32_t before = debugFlags;
            // With flags 0x5 and arg 0x4, op 0 gives 0x1, op 1 gives 0x5, op 2 gives 0x4 and op 3
            // gives 0. Another op changes nothing but is still answered.
            switch (op) {
                case 0: debugFlags &= ~arg; break;
                case 1: debugFlags |= arg; break;
                case 2: debugFlags = arg; break;
                case 3: debugFlags = 0; break;
                default: break;
            }
            char text[128];
            snprintf(text, sizeof text, ">>> set debug flag, cmd: %d 0x%08x, flag: 0x%08x -> 0x%08x\n",
                     static_cast<int>(op), arg, before, debugFlags);
            debugTextReply(sub, text);
            return;
        }
        default:
            // The restart goes out before the command, which then gets the raw area at its full
            // length and not the five-word copy.
            audEnv().mt(MT_RESTART, nullptr, 0, nullptr, 0, nullptr, 0);
            vxImpl.dspxDispatch(area, len);
            return;
    }
}
