// WAV ring files to the raw µ-law the ringer plays.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vx_audio.h"
#include "vxlog.h"

namespace {

// Converts a .wav ring file to a headerless µ-law file beside it and rewrites the caller's path to
// the new name. wavToRaw walks the chunks in file order, checks the format chunk, then copies or
// encodes the data chunk in blocks of 256 bytes. A non-empty .raw file already there is used
// without converting again. This holder closes its descriptor on every way out, and failures
// return -1 to -4.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
};

// True only when all n bytes came. End of file and an error look alike to the caller, and an
// interrupted read is tried again.
bool readAll(int fd, void* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, static_cast<char*>(out) + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// A write of 0 bytes counts as failure, which keeps the loop from spinning without progress.
bool writeAll(int fd, const void* in, size_t n) {
    size_t put = 0;
    while (put < n) {
        const ssize_t r = write(fd, static_cast<const char*>(in) + put, n - put);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        put += static_cast<size_t>(r);
    }
    return true;
}

// Built from single bytes, so host byte order and alignment don't matter. The casts come before
// the shifts because a top byte of 0x80 or more would overflow a signed int.
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// G.711 µ-law of a 16-bit linear sample.
uint8_t muLaw(int16_t sample) {
    // Worked example for 1000: adding the bias gives 1132, whose top bit 0x400 sets the exponent
    // to 3. The mantissa is (1132 >> 6) & 15 = 1, and inverting 0x31 gives 0xCE. Silence, 0,
    // becomes 0xFF.
    constexpr int kBias = 0x84, kClip = 32635;
    int s = sample;
    const int sign = s < 0 ? 0x80 : 0;
    if (s < 0)
        s = -s;
    // The clip plus the bias is 32767, so the sum stays within 15 bits. It also catches -32768,
    // which int can negate.
    if (s > kClip)
        s = kClip;
    s += kBias;
    int exponent = 7;
    for (int mask = 0x4000; (s & mask) == 0 && exponent > 0; mask >>= 1)
        --exponent;
    const int mantissa = (s >> (exponent + 3)) & 0x0F;
    return static_cast<uint8_t>(~(sign | exponent << 4 | mantissa));
}

bool endsWithWav(const char* path) {
    const size_t n = strlen(path);
    return n >= 4 && strcasecmp(path + n - 4, ".wav") == 0;
}

}  // namespace

uint8_t audioMuLaw(int16_t sample) { return muLaw(sample); }

// The path is both input and output, and size is its buffer's capacity. Null or a name without
// .wav returns 0 with the path unchanged; so does every failure, with a negative code.
int wavToRaw(char* path, size_t size) {
    if (!path || !endsWithWav(path))
        return 0;
    const size_t n = strlen(path);
    char raw[512];
    if (n >= sizeof raw || n + 1 > size)
        return -1;
    memcpy(raw, path, n + 1);
    // Same length as the old ending, so the new name fits wherever the old one did: ring.WAV
    // becomes ring.raw.
    memcpy(raw + n - 3, "raw", 3);
    struct stat st {};
    // lstat does not follow links, so a symbolic link is not taken as the finished file; an empty
    // file is converted anew.
    if (lstat(raw, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        memcpy(path, raw, n + 1);
        return 0;
    }
    Fd in;
    in.fd = open(path, O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) {
        vxLog(LOG_ERR, "can't open file <%s> for reading\n", path);
        return -1;
    }
    bool haveFmt = false;
    uint16_t tag = 0;
    // The loop is left only by a return; running out of chunks before any data gives -4.
    for (int index = 0;; ++index) {
        uint8_t head[8];
        if (!readAll(in.fd, head, sizeof head))
            return -4;
        const uint32_t chunk = le32(head + 4);
        char id[5] = {};
        memcpy(id, head, 4);
        if (memcmp(head, "RIFF", 4) == 0) {
            uint8_t type[4];
            if (!readAll(in.fd, type, 4) || memcmp(type, "WAVE", 4) != 0)
                return -1;
            vxLog(LOG_DEBUG, ">> Parsing Head Chunk[%d]: ID=%s size=%ld type=%s\n", index, id, static_cast<long>(chunk),
                  "WAVE");
            // Only the 12 header bytes are consumed, because the other chunks lie inside this one.
            continue;
        }
        if (memcmp(head, "fmt ", 4) == 0) {
            uint8_t f[16];
            if (chunk < sizeof f || !readAll(in.fd, f, sizeof f))
                return -2;
            // Chunks are padded to an even length: a size of 18 skips 2 more bytes, and so does
            // 17, one of them padding.
            const uint32_t skip = chunk - static_cast<uint32_t>(sizeof f) + (chunk & 1);
            if (skip && lseek(in.fd, static_cast<off_t>(skip), SEEK_CUR) < 0)
                return -4;
            tag = le16(f);
            const uint16_t channels = le16(f + 2), align = le16(f + 12), bits = le16(f + 14);
            const uint32_t rate = le32(f + 4), bytes = le32(f + 8);
            vxLog(LOG_DEBUG,
                  ">> Parsing Format Chunk[%ld]: ID=%s size=%ld Tag=%d #ch=%d Sample/Sec=%ld Bytes/Sec=%ld "
                  "BlockAlign=%d Bits/Sample=%d\n",
                  static_cast<long>(index), id, static_cast<long>(chunk), tag, channels, static_cast<long>(rate),
                  static_cast<long>(bytes), align, bits);
            // Accepts tag 1 (linear) or 7 (µ-law), mono, 8000 samples a second, 8 bits.
            if ((tag != 1 && tag != 7) || channels != 1 || rate != 8000 || bytes != 8000 || bits != 8)
                return -2;
            haveFmt = true;
            continue;
        }
        if (memcmp(head, "data", 4) == 0) {
            vxLog(LOG_DEBUG, ">> Parsing Data Chunk[%ld]: ID=%s size=%ld\n", static_cast<long>(index), id,
                  static_cast<long>(chunk));
            if (!haveFmt)
                return -2;  // samples of an unknown format
            Fd out;
            // O_NOFOLLOW makes the open fail if the output name is a symbolic link.
            out.fd = open(raw, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (out.fd < 0) {
                vxLog(LOG_ERR, "can't open output file <%s> for writing\n", raw);
                return -3;
            }
            // Only the chunk's own bytes: what follows it is not audio.
            uint32_t left = chunk;
            uint8_t block[256];
            bool ok = true;
            while (left > 0) {
                const size_t want = left < sizeof block ? left : sizeof block;
                const ssize_t r = read(in.fd, block, want);
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0)
                    break;  // a data chunk cut short: what came is played
                // µ-law input passes through unchanged. Linear input can be encoded in place since
                // one byte gives one byte: 0 becomes the sample -32768 and 255 becomes 32512.
                if (tag == 1)
                    for (ssize_t i = 0; i < r; ++i)  // 8-bit linear is unsigned, centred on 128
                        block[i] = muLaw(static_cast<int16_t>((block[i] - 128) * 256));
                if (!writeAll(out.fd, block, static_cast<size_t>(r))) {
                    ok = false;
                    break;
                }
                left -= static_cast<uint32_t>(r);
            }
            if (!ok) {
                vxLog(LOG_ERR, "can't open output file <%s> for writing\n", raw);
                // A partial file left behind would be taken as finished by the next call's lstat
                // check.
                unlink(raw);
                return -3;
            }
            memcpy(path, raw, n + 1);
            return 0;
        }
        vxLog(LOG_DEBUG, ">> Parsing %c%c%c%c Chunk[%ld]\n", head[0], head[1], head[2], head[3],
              static_cast<long>(index));
        const uint32_t padded = chunk + (chunk & 1);
        const off_t skip = static_cast<off_t>(padded);
        // A size of 0xFFFFFFFF wraps to 0 when padded, and a narrow off_t could turn negative;
        // either would stall the walk or send it backwards.
        if (padded < chunk || skip < 0 || lseek(in.fd, skip, SEEK_CUR) < 0)
            return -4;
    }
}
