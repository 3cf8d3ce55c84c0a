// The archive reader: the body header, the entry table, the names and the
// data, each checked against the file before anything is kept.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "imageflip.h"

// Turns one archive file into entries of its ArchiveInfo. upd_readArchive maps the file and hands
// the bytes to upd_parseArchive, which skips ai->hdrLen bytes and reads the body in two passes:
// the first checks table, names and link targets in a scratch array, the second merges the entries
// into ai. The header fields are stored last. In both, a negative result means refused content and
// a positive one is an errno value.
static const char* const kIflModule = "update";

namespace {

// Goes through memcpy because p may be unaligned; the swap assumes a little-endian host. The bytes
// 00 00 0B B8 give 3000.
inline uint32_t be32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

bool controlFree(const char* s) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and fail the
    // test. Spaces pass here, unlike in upd_nameOk.
    for (; *s; ++s)
        if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7F)
            return false;
    return true;
}

struct Entry {
    // In table order: type, action, size, reserved, name offset, flags, mode, owner.
    uint32_t w[8];
    const char* name;
    uint64_t data;  // offset within the body
};

}  // namespace

int upd_nameOk(const char* name) {
    size_t len = strnlen(name, ARCH_MAX_NAME + 1);
    // "/" itself would make a delete or a link of the whole root.
    if (len < 2 || len > ARCH_MAX_NAME || name[0] != '/')
        return 0;
    for (const char* p = name; *p; ++p)
        if (static_cast<unsigned char>(*p) <= 0x20 || *p == 0x7F)
            return 0;
    // Walks the parts between slashes. An empty part is refused too, so "/a//b" and "/a/" fail
    // like "/a/../b", while "/..a" passes.
    const char* part = name + 1;
    for (;;) {
        const char* end = std::strchr(part, '/');
        size_t n = end ? static_cast<size_t>(end - part) : std::strlen(part);
        if (n == 0 || (n == 1 && part[0] == '.') || (n == 2 && part[0] == '.' && part[1] == '.'))
            return 0;
        if (!end)
            return 1;
        part = end + 1;
    }
}

int upd_parseArchive(ArchiveInfo* ai, const uint8_t* data, size_t size) {
    // hdrLen is compared first, since the unsigned subtraction would wrap for a shorter file.
    if (size < ai->hdrLen || size - ai->hdrLen < ARCH_BODY_HDR) {
        IFL_LOG(LOG_ERR, "%s: archive body too short\n", ai->name);
        return -1;
    }
    const uint8_t* body = data + ai->hdrLen;
    uint64_t blen = size - ai->hdrLen;
    char found[16];
    std::memcpy(found, body, 15);
    found[15] = '\0';
    // An ID that upd_readDesc took from the description must equal the one in the body; an empty
    // one accepts what the body has.
    if (ai->hdr.loadId[0] && std::strncmp(ai->hdr.loadId, found, sizeof found)) {
        IFL_LOG(LOG_ERR, "load_ID doesn't match: %s, %s\n", ai->hdr.loadId, found);
        return -1;
    }
    uint32_t n = be32(body + 48);
    uint64_t dataOff = be32(body + 52);
    uint64_t names = ARCH_BODY_HDR + 32ull * n;
    if (n > ARCH_MAX_ENTRIES || names > blen || dataOff < names || dataOff > blen) {
        IFL_LOG(LOG_ERR, "%s: bad entry table (%u entries, data at %llu of %llu)\n", ai->name, n,
                static_cast<unsigned long long>(dataOff), static_cast<unsigned long long>(blen));
        return -1;
    }
    // First every entry is checked; the archive record changes only after.
    auto* ent = static_cast<Entry*>(ifl_calloc(n ? n : 1, sizeof(Entry)));
    if (!ent)
        return ENOMEM;
    // Entries store no data offset: their data lies back to back in table order. With sizes 100
    // and 40 the second starts at dataOff + 100. A size beyond the rest ends the loop, so blen -
    // at cannot wrap.
    uint64_t at = dataOff;
    int rc = 0;
    for (uint32_t i = 0; i < n && rc == 0; ++i) {
        Entry& e = ent[i];
        for (int k = 0; k < 8; ++k)
            e.w[k] = be32(body + ARCH_BODY_HDR + 32ull * i + 4ull * static_cast<unsigned>(k));
        uint64_t nameAt = names + e.w[4];
        // The terminator must come before dataOff, so a name cannot run on into the data.
        const void* nul = nameAt < dataOff
                              ? std::memchr(body + nameAt, 0, static_cast<size_t>(dataOff - nameAt))
                              : nullptr;
        e.name = reinterpret_cast<const char*>(body + nameAt);
        e.data = at;
        if (!nul) {
            IFL_LOG(LOG_ERR, "%s: entry %u: name outside the name table\n", ai->name, i);
            rc = -1;
        } else if (!upd_nameOk(e.name)) {
            IFL_LOG(LOG_ERR, "%s: entry %u: refused name\n", ai->name, i);
            rc = -1;
        } else if (e.w[2] > blen - at) {
            IFL_LOG(LOG_ERR, "%s: %s: data past the end\n", ai->name, e.name);
            rc = -1;
        } else if (e.w[0] == FT_LINK && e.w[1] != 1) {
            // The target must end within the entry's own data and must not be empty. Action 1
            // removes the name and needs no target.
            const char* t = reinterpret_cast<const char*>(body + at);
            const void* tn = e.w[2] ? std::memchr(t, 0, e.w[2]) : nullptr;
            if (!tn || !*t || static_cast<size_t>(static_cast<const char*>(tn) - t) > ARCH_MAX_NAME || !controlFree(t)) {
                IFL_LOG(LOG_ERR, "%s: %s: refused link target\n", ai->name, e.name);
                rc = -1;
            }
        }
        at += e.w[2];
    }
    for (uint32_t i = 0; i < n && rc == 0; ++i) {
        const Entry& e = ent[i];
        // A name already on record is updated in place, so reading an archive again adds no second
        // entry.
        FileInfo* fi = jnl_findFile(ai, e.name);
        if (!fi)
            fi = jnl_addFile(ai, e.name);
        if (!fi) {
            rc = ENOMEM;
            break;
        }
        fi->type = e.w[0];
        fi->action = e.w[1];
        fi->size = e.w[2];
        fi->reserved = e.w[3];
        fi->nameOff = e.w[4];
        fi->flags = e.w[5];
        fi->mode = e.w[6];
        fi->owner = e.w[7];
        // Counted from the start of the file, as upd_installArchive needs it for its own mapping.
        fi->dataOff = ai->hdrLen + e.data;
        ifl_free(fi->target);
        fi->target = nullptr;
        if (fi->type == FT_LINK && fi->action != 1) {
            // upd_readArchive unmaps the body after the parse, so the target needs a string of its
            // own.
            fi->target = ifl_strdup(reinterpret_cast<const char*>(body + e.data));
            if (!fi->target) {
                rc = ENOMEM;
                break;
            }
        }
        ifl_progress(4, static_cast<int>(fi->type), fi->size);
    }
    ifl_free(ent);
    if (rc == 0) {
        std::memcpy(ai->hdr.loadId, found, sizeof found);
        std::memcpy(ai->hdr.words, body + 16, 32);
        ai->hdr.count = n;
        ai->hdr.dataOff = static_cast<uint32_t>(dataOff);
        std::memcpy(ai->hdr.block, body + 56, 512);
        std::memcpy(ai->hdr.tail, body + 568, 16);
    }
    return rc;
}

int upd_archivePath(const ArchiveInfo* ai, char* buf, size_t size) {
    int n = std::snprintf(buf, size, "%s/%s", ai->alt ? Cfg.altDnldDir : Cfg.dnldDir, ai->name);
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : 0;
}

int upd_readArchive(ArchiveInfo* ai) {
    char path[320];
    if (upd_archivePath(ai, path, sizeof path) != 0)
        return ENAMETOOLONG;
    IFL_LOG(LOG_INFO, "Parsing %s\n", path);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        return e;
    }
    size_t len = static_cast<size_t>(st.st_size);
    if (len < ai->hdrLen + static_cast<size_t>(ARCH_BODY_HDR)) {
        close(fd);
        IFL_LOG(LOG_ERR, "%s: archive body too short\n", ai->name);
        return -1;
    }
    void* m = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
    // Saved before close, which may change errno; the mapping outlives the descriptor.
    int e = errno;
    close(fd);
    if (m == MAP_FAILED)
        return e;
    int rc = upd_parseArchive(ai, static_cast<const uint8_t*>(m), len);
    munmap(m, len);
    return rc;
}
