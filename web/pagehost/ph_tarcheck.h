// The member check of an archive that is unpacked as it arrives: every header
// is checked before tar sees it, so tar only ever gets regular files and
// directories with relative names without "..". Bytes are passed on through
// the sink only once the unit they belong to has been checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Gives 0, or -1 when the bytes could not be passed on.
typedef int (*PhTarSink)(void* ctx, const uint8_t* data, size_t length);

struct PhTarCheck {
    enum State : uint8_t { kHeader, kData, kExtended, kEnd, kBad };
    State state = kHeader;
    uint8_t header[512] = {};
    size_t have = 0;            // bytes of header (kHeader) or of ext (kExtended)
    uint64_t left = 0;          // bytes of the member's data and padding still to come
    uint64_t extSize = 0;       // size of the extended record being collected
    char extType = 0;           // 'L' or 'x'
    std::string ext;            // the extended record (bounded)
    std::string longName;       // pending GNU long name
    std::string paxPath;        // pending pax path
    bool paxSize = false;       // pending pax size
    uint64_t paxSizeValue = 0;
    uint32_t members = 0;
    std::string reason;         // why it was refused
};

void phTarInit(PhTarCheck* t);
// Checks and passes on the next bytes of the archive; 0, or -1 once a member is
// refused (t->reason says why) or the sink failed. After the end-of-archive
// block nothing more is passed on.
int phTarFeed(PhTarCheck* t, const uint8_t* data, size_t length, PhTarSink sink, void* ctx);
// 0 when the archive ended with its end-of-archive block; -1 when it was cut
// short (or refused before).
int phTarFinish(PhTarCheck* t);
// A member name tar may create: not empty, relative, no ".." component.
bool phTarNameSafe(const char* name, size_t length);
