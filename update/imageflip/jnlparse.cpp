// The record of what is installed: the lists, the journal and history text,
// the keyed checksum, the seal and the integrity verification.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "devio.h"
#include "imageflip.h"

// Holds what is installed as a tree in memory, one load with its archives and their entries, and
// compares that tree with the file system and flash. parse_load_info builds the tree from the
// journal or history text, and jnl_writeSection produces the sections of that same text, so the
// two must agree on field order. jnl_verify walks the tree, runs the check that fits each entry's
// type and leaves the outcome in the archive's status. One keyed checksum serves the entries, the
// images and the seal, with 0 kept for "could not be read". The caller owns a tree and releases it
// with jnl_freeLoad.
static const char* const kIflModule = "jnlparse";

namespace {

// The checksum's key: any pair serves as long as writer and checker agree.
constexpr uint32_t kKeyStart = 0x6A09E667u;
// Added to the key after each word, which makes the sum depend on where a word stands and not just
// on its value. Changing either constant invalidates the checksums already recorded.
constexpr uint32_t kKeyStep = 0x9E3779B9u;

char gCpulimit[64] = "/sbin/cpulimit";

// The copy through memcpy allows an address that is not aligned. The swap yields the big-endian
// value on a little-endian processor.
inline uint32_t be32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

}  // namespace

// ---- lists ----

LoadInfo* jnl_newLoad(const char* name) {
    auto* li = static_cast<LoadInfo*>(ifl_calloc(1, sizeof(LoadInfo)));
    if (!li)
        return nullptr;
    li->name = ifl_strdup(name ? name : "");
    if (!li->name) {
        ifl_free(li);
        return nullptr;
    }
    return li;
}

// Unlinks the entry before freeing it. At either end of the list the list's own first or last
// pointer takes the place of the missing neighbour. A loop that removes entries has to fetch next
// beforehand.
void jnl_removeFile(FileInfo* fi) {
    FileList* l = fi->list;
    if (l) {
        (fi->prev ? fi->prev->next : l->first) = fi->next;
        (fi->next ? fi->next->prev : l->last) = fi->prev;
        --l->count;
    }
    ifl_free(fi->name);
    ifl_free(fi->target);
    ifl_free(fi);
}

// Empties the archive from the head, as each removal moves files.first on. Another load's archive
// may point here through installed, and jnl_writeSection reads the entries through that pointer,
// so the history has to outlive a load linked to it.
void jnl_removeArchive(ArchiveInfo* ai) {
    while (ai->files.first)
        jnl_removeFile(ai->files.first);
    LoadInfo* l = ai->list;
    if (l) {
        (ai->prev ? ai->prev->next : l->first) = ai->next;
        (ai->next ? ai->next->prev : l->last) = ai->prev;
        --l->count;
    }
    ifl_free(ai->name);
    ifl_free(ai);
}

void jnl_freeLoad(LoadInfo* li) {
    if (!li)
        return;
    while (li->first)
        jnl_removeArchive(li->first);
    ifl_free(li->name);
    ifl_free(li);
}

// Links the record only once its name is allocated, so a failure leaves the load as it was. next
// is not set here: the list's end relies on ifl_calloc returning zeroed memory.
ArchiveInfo* jnl_addArchive(LoadInfo* li, const char* name) {
    auto* ai = static_cast<ArchiveInfo*>(ifl_calloc(1, sizeof(ArchiveInfo)));
    if (!ai)
        return nullptr;
    ai->name = ifl_strdup(name);
    if (!ai->name) {
        ifl_free(ai);
        return nullptr;
    }
    ai->list = li;
    ai->prev = li->last;
    (li->last ? li->last->next : li->first) = ai;
    li->last = ai;
    ++li->count;
    return ai;
}

// Takes a NULL load as an empty one. The comparison is exact, letter case included.
ArchiveInfo* jnl_findArchive(LoadInfo* li, const char* name) {
    for (ArchiveInfo* ai = li ? li->first : nullptr; ai; ai = ai->next)
        if (!std::strcmp(ai->name, name))
            return ai;
    return nullptr;
}

// Does not look for an entry of the same name; a caller that wants no duplicates asks jnl_findFile
// first.
FileInfo* jnl_addFile(ArchiveInfo* ai, const char* name) {
    auto* fi = static_cast<FileInfo*>(ifl_calloc(1, sizeof(FileInfo)));
    if (!fi)
        return nullptr;
    fi->name = ifl_strdup(name);
    if (!fi->name) {
        ifl_free(fi);
        return nullptr;
    }
    FileList* l = &ai->files;
    fi->list = l;
    fi->prev = l->last;
    (l->last ? l->last->next : l->first) = fi;
    l->last = fi;
    ++l->count;
    return fi;
}

FileInfo* jnl_findFile(ArchiveInfo* ai, const char* name) {
    for (FileInfo* fi = ai->files.first; fi; fi = fi->next)
        if (!std::strcmp(fi->name, name))
            return fi;
    return nullptr;
}

// ---- text ----

int jnl_tokenize(char* line, const char* delims, char** tok, int max) {
    // The cut comes before the splitting, so a '#' inside a word also ends the line there.
    if (char* hash = std::strchr(line, '#'))
        *hash = '\0';
    int n = 0;
    char* p = line;
    // Runs of delimiters count as one, so an empty field cannot be expressed. The last token is
    // terminated before the count is tested, and whatever follows the max-th token is dropped.
    // Tokens point into line and last only until that buffer is reused.
    while (n < max) {
        p += std::strspn(p, delims);
        if (!*p)
            break;
        tok[n++] = p;
        p += std::strcspn(p, delims);
        if (!*p)
            break;
        *p++ = '\0';
    }
    return n;
}

// ---- checksum ----

uint32_t jnl_checksum(const void* data, size_t n) {
    // Empty input gives 1 because 0 is how jnl_fileChecksum reports a file it cannot read.
    if (!n)
        return 1;
    const auto* b = static_cast<const uint8_t*>(data);
    uint32_t key = kKeyStart, sum = 0;
    size_t words = n / 4;
    for (size_t i = 0; i < words; ++i) {
        sum += be32(b + 4 * i) ^ key;
        key += kKeyStep;
    }
    // A remainder is covered by the last four bytes, overlapping the word before. With n = 6 the
    // loop takes bytes 0 to 3 and this step bytes 2 to 5. Below four bytes all of them form one
    // number: 01 02 03 gives 0x010203.
    if (n % 4) {
        uint32_t last = 0;
        size_t from = n < 4 ? 0 : n - 4;
        for (size_t i = from; i < n; ++i)
            last = last << 8 | b[i];
        sum += last ^ key;
    }
    // A real sum of 0 becomes 1, for the same reason as with empty input.
    return sum ? sum : 1;
}

namespace {

// The checksum of an open file's contents through a read-only mapping.
uint32_t fdChecksum(int fd, const struct stat& st) {
    // mmap refuses a length of 0, so an empty file has to be handled before it.
    if (st.st_size == 0)
        return jnl_checksum(nullptr, 0);
    size_t len = static_cast<size_t>(st.st_size);
    void* m = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED)
        return 0;
    uint32_t c = jnl_checksum(m, len);
    munmap(m, len);
    return c;
}

}  // namespace

uint32_t jnl_fileChecksum(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st{};
    // Only a regular file is read; a directory or device yields 0 like a file that cannot be
    // opened.
    uint32_t c = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdChecksum(fd, st) : 0;
    close(fd);
    return c;
}

// ---- seal ----

int jnl_seal(const char* path) {
    // Has to follow the last write to the file, since a later write sets a new mtime and breaks
    // the seal. When the checksum is 0 the times stay untouched.
    uint32_t c = jnl_fileChecksum(path);
    if (!c)
        return -1;
    // time_t may be 32 bits: the stored value is read back as the same u32.
    struct timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(c);
    ts[0].tv_nsec = 0;
    ts[1] = ts[0];
    return utimensat(AT_FDCWD, path, ts, 0);
}

int jnl_sealOk(const char* path) {
    struct stat st{};
    if (stat(path, &st) != 0 || static_cast<uint32_t>(st.st_mtime) != jnl_fileChecksum(path)) {
        IFL_LOG(LOG_ERR, "%s checksum error\n", path);
        return 0;
    }
    return 1;
}

// ---- reading ----

namespace {

// The add-on archive's name as it is downloaded.
void addonName(const char* in, char* out, size_t size) {
    const char* dot = std::strrchr(in, '.');
    const char* ext = Cfg.noAuth ? "BIN" : "SBN";
    // "FOO.BIN" becomes "FOO.SBN", or stays "FOO.BIN" with noAuth. Another name gets the running
    // version: "foo" with version "1-2" gives "foo-1-2.SBN". The test is for upper case only.
    if (dot && !std::strcmp(dot, ".BIN")) {
        std::snprintf(out, size, "%.*s.%s", static_cast<int>(dot - in), in, ext);
        return;
    }
    std::snprintf(out, size, "%s-%s.%s", in, Cfg.version, ext);
}

// Reports no error: text that does not start as a hex number gives 0, a value jnl_checksum does
// not return.
uint32_t hex(const char* s) { return static_cast<uint32_t>(std::strtoul(s, nullptr, 16)); }

void corrupted(ArchiveInfo* ai, const char* what) {
    IFL_LOG(LOG_WARNING, "ARCHIVE %s corrupted, %s\n", ai->name, what);
    // jnl_verify does not lift this mark, so damage found while reading still makes a later
    // verification fail. Reading itself goes on with the next line.
    ai->status = -1;
}

// One entry line of the current archive.
void entryLine(ArchiveInfo* ai, char** tok, int n) {
    char what[320];
    uint32_t type;
    // The least number of tokens, keyword included: an FT_FILE line has keyword, name, checksum,
    // reserved, flags, mode and owner, hence 7.
    int need;
    if (!std::strcmp(tok[0], "FT_FILE")) {
        type = FT_FILE, need = 7;
    } else if (!std::strcmp(tok[0], "FT_LINK")) {
        type = FT_LINK, need = 3;
    } else if (!std::strcmp(tok[0], "FT_DIR")) {
        type = FT_DIR, need = 2;
    } else if (!std::strcmp(tok[0], "FT_VELK")) {
        type = FT_VELK, need = 3;
    } else if (!std::strcmp(tok[0], "FT_VELKR")) {
        type = FT_VELKR, need = 3;
    } else {
        std::snprintf(what, sizeof what, "Unknown file type %s", tok[0]);
        corrupted(ai, what);
        return;
    }
    // The caller passes at least two tokens, so tok[1] can be named in these messages. An FT_DIR
    // line needs just two and therefore cannot fail here.
    if (n < need) {
        if (type == FT_FILE)
            std::snprintf(what, sizeof what, "FILE %s argc < 7", tok[1]);
        else if (type == FT_LINK)
            std::snprintf(what, sizeof what, "LINK %s argc < 3", tok[1]);
        else
            std::snprintf(what, sizeof what, "%s argc < 3", tok[1]);
        corrupted(ai, what);
        return;
    }
    FileInfo* fi = jnl_addFile(ai, tok[1]);
    if (!fi) {
        corrupted(ai, "no memory");
        return;
    }
    fi->type = type;
    if (type == FT_FILE) {
        fi->cksum = hex(tok[2]);
        fi->reserved = hex(tok[3]);
        fi->flags = hex(tok[4]);
        fi->mode = hex(tok[5]);
        fi->owner = hex(tok[6]);
    } else if (type == FT_LINK) {
        // Should the copy fail, the entry stays in the list without a target, and jnl_checkLink
        // then reports it as not ok.
        fi->target = ifl_strdup(tok[2]);
        if (!fi->target)
            corrupted(ai, "no memory");
    } else if (type != FT_DIR) {
        fi->cksum = hex(tok[2]);
    }
}

}  // namespace

// In mode 0 the head comes first: the load's name, then one archive a line up to a blank line. The
// sections after it fill the archives named there. Mode 1 has no head and creates the archives
// from the section lines. A load passed in is extended and returned, keeping its name; otherwise
// the caller owns the new one. When the file cannot be opened, a passed load is left unchanged.
LoadInfo* parse_load_info(const char* path, LoadInfo* li, int mode) {
    if (mode == 0)
        jnl_sealOk(path);  // read all the same: each item keeps its own checksum
    FILE* fp = std::fopen(path, "r");
    if (!fp)
        return nullptr;
    char line[256];
    char* tok[8];
    if (mode == 0) {
        bool first = true;
        while (std::fgets(line, 255, fp)) {
            int n = jnl_tokenize(line, " []\n", tok, 8);
            // Brackets are delimiters too, so a name in the head may stand with or without them.
            if (first && !li) {
                li = jnl_newLoad(n ? tok[0] : "");
                if (!li)
                    break;
            }
            // The blank line that separates the head from the sections.
            if (!n)
                break;
            if (!first && !jnl_findArchive(li, tok[0]) && !jnl_addArchive(li, tok[0]))
                break;
            first = false;
        }
    }
    if (!li) {
        // Reached in mode 1 without a given load, or for an empty file; both yield a load with an
        // empty name.
        li = jnl_newLoad("");
    }
    if (!li) {
        std::fclose(fp);
        return nullptr;
    }
    ArchiveInfo* cur = nullptr;
    while (std::fgets(line, 255, fp)) {
        if (line[0] == '[') {
            // The blank is not a delimiter here, so "[A.SBN] [id]" splits into "A.SBN", " " and
            // "id". That is why three tokens are required and the load_ID is tok[2].
            int n = jnl_tokenize(line, "[]\n", tok, 8);
            if (n < 3)
                continue;
            char name[300];
            if (mode == 1)
                addonName(tok[0], name, sizeof name);
            else
                std::snprintf(name, sizeof name, "%s", tok[0]);
            ArchiveInfo* ai = jnl_findArchive(li, name);
            if (!ai && mode == 1) {
                ai = jnl_addArchive(li, name);
                if (ai)
                    ai->addon = 1;
            }
            // In mode 0 a section whose archive the head did not name sets this to NULL, and its
            // entry lines are skipped.
            cur = ai;
            if (cur)
                std::snprintf(cur->hdr.loadId, sizeof cur->hdr.loadId, "%s", tok[2]);
            continue;
        }
        int n = jnl_tokenize(line, " \n", tok, 8);
        if (n < 2 || !cur)
            continue;
        entryLine(cur, tok, n);
    }
    std::fclose(fp);
    return li;
}

// ---- writing ----

void jnl_writeSection(const ArchiveInfo* ai, FILE* fp) {
    if (!fp)
        return;
    // An archive that was already up to date has no entries of its own read, so its section takes
    // the load_ID and entries of the installed one, under the new name.
    const ArchiveInfo* src = ai->installed ? ai->installed : ai;
    std::fprintf(fp, "[%s]", ai->name);
    std::fprintf(fp, " [%s]\n", src->hdr.loadId);
    for (const FileInfo* fi = src->files.first; fi; fi = fi->next) {
        // Deleted entries leave nothing behind to verify later.
        if (fi->action == 1)
            continue;
        switch (fi->type) {
        case FT_VELKR: std::fprintf(fp, "  FT_VELKR %-25s %08X\n", fi->name, fi->cksum); break;
        case FT_VELK: std::fprintf(fp, "  FT_VELK  %-25s %08X\n", fi->name, fi->cksum); break;
        case FT_FILE:
            // The five numbers must stay in this order, as entryLine reads them back by position.
            // The padding of the name does no harm because runs of blanks count as one.
            std::fprintf(fp, "  FT_FILE %-25s %08X %08X %08X %08X %08X\n", fi->name, fi->cksum,
                         fi->reserved, fi->flags, fi->mode, fi->owner);
            break;
        case FT_LINK: std::fprintf(fp, "  FT_LINK %-25s %s\n", fi->name, fi->target ? fi->target : ""); break;
        case FT_DIR: std::fprintf(fp, "  FT_DIR  %-25s\n", fi->name); break;
        default: break;
        }
    }
    std::fprintf(fp, "\n");
}

int jnl_currentLoad(const char* histPath, char* buf, size_t size) {
    char line[256];
    char* tok[1];
    FILE* fp = std::fopen(histPath, "r");
    int n = 0;
    if (fp) {
        if (std::fgets(line, sizeof line, fp))
            n = jnl_tokenize(line, " []\n", tok, 1);
        std::fclose(fp);
    }
    // The buffer is filled on failure too, so a caller may show it without looking at the result.
    // The token still points into line, which outlives the closed file.
    std::snprintf(buf, size, "%s", n ? tok[0] : "unknown");
    return n ? 0 : -1;
}

int jnl_interruptedLoad(char* buf, size_t size) {
    if (size)
        buf[0] = '\0';
    FILE* fp = std::fopen(Cfg.jrnlPath, "r");
    if (!fp)
        return -1;
    char line[128];
    int rc = -1;
    while (std::fgets(line, 127, fp)) {
        // Takes the first bracketed text in the journal. For "[abc]" the distance between the
        // brackets is 4, so 3 characters are copied. A journal without such a pair gives -1, as a
        // missing one does.
        char* open = std::strchr(line, '[');
        char* close = open ? std::strchr(open, ']') : nullptr;
        if (close) {
            std::snprintf(buf, size, "%.*s", static_cast<int>(close - open - 1), open + 1);
            rc = 0;
            break;
        }
    }
    std::fclose(fp);
    return rc;
}

// ---- single-item checks ----

namespace {

// Joins without a slash because entry names are absolute: "/sysroot" and "/bin/x" give
// "/sysroot/bin/x".
void fullPath(char* out, size_t size, const char* name) { std::snprintf(out, size, "%s%s", Cfg.rootPrefix, name); }

}  // namespace

int jnl_checkFile(const FileInfo* fi) {
    char path[512];
    fullPath(path, sizeof path, fi->name);
    // A link in the file's place fails to open, and O_NONBLOCK keeps a FIFO there from hanging the
    // check. Everything after works on this descriptor, so mode, owner and contents belong to the
    // same file.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return 0;
    struct stat st{};
    int ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == (fi->mode & 07777);
    // The owner word splits into halves: 0x000A0014 means uid 10 and gid 20.
    if (ok && Cfg.osMode <= 1)
        ok = st.st_uid == (fi->owner >> 16) && st.st_gid == (fi->owner & 0xFFFF);
    // The contents are read last, and only when the cheap tests have passed.
    if (ok)
        ok = fdChecksum(fd, st) == fi->cksum;
    close(fd);
    return ok;
}

int jnl_checkLink(const FileInfo* fi) {
    char path[512], target[258];
    fullPath(path, sizeof path, fi->name);
    // readlink cuts a long target silently and adds no terminator. Asking for 257 bytes reveals a
    // target over the 256 allowed, and the 258th byte leaves room for the terminator.
    ssize_t n = readlink(path, target, 257);
    if (n < 0 || n > 256)
        return 0;
    target[n] = '\0';
    return fi->target && !std::strcmp(target, fi->target);
}

int jnl_checkDir(const FileInfo* fi) {
    char path[512];
    fullPath(path, sizeof path, fi->name);
    struct stat st{};
    // stat follows links, so a link to a directory passes. Mode and owner are not compared, since
    // an FT_DIR line does not record them.
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int jnl_checkImage(const FileInfo* fi) {
    // On the recovery image this type counts as intact without its partition being read.
    if (fi->type == FT_VELKR && Cfg.osMode == 1)
        return 1;
    int part = fi->type == FT_VELK ? 5 : 4;
    char path[128];
    std::snprintf(path, sizeof path, "%s/mtd/%d", Cfg.devPrefix, part);
    int fd = devio_open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    mtd_info_user info{};
    // The character device supplies the partition's size, the block device below its contents. The
    // minimum of 256 bytes keeps the length word at byte 88 inside the mapping.
    int rc = devio_ioctl(fd, MEMGETINFO, &info);
    devio_close(fd);
    if (rc != 0 || info.size < 256)
        return 0;
    std::snprintf(path, sizeof path, "%s/mtdblock/%d", Cfg.blockPrefix, part);
    int bfd = open(path, O_RDONLY | O_CLOEXEC);
    if (bfd < 0)
        return 0;
    void* m = mmap(nullptr, info.size, PROT_READ, MAP_SHARED, bfd, 0);
    // The mapping stays valid after its descriptor is closed.
    close(bfd);
    if (m == MAP_FAILED)
        return 0;
    const auto* b = static_cast<const uint8_t*>(m);
    // The image states its own length, big-endian at byte 88, and the checksum covers that many
    // bytes from the start. The range test keeps a blank or damaged partition from sending the
    // checksum beyond the mapping.
    uint32_t len = be32(b + 88);
    int ok = len >= 1 && len <= info.size && jnl_checksum(b, len) == fi->cksum;
    munmap(m, info.size);
    return ok;
}

// ---- verification ----

int jnl_verify(LoadInfo* li, int filter) {
    // Stays 1 for a NULL load or when the filter matches no archive.
    int result = 1;
    for (ArchiveInfo* ai = li ? li->first : nullptr; ai; ai = ai->next) {
        if ((filter == 1 && !ai->addon) || (filter == 2 && ai->addon))
            continue;
        // An unchecked archive is taken as intact until an entry fails. One already marked damaged
        // stays so, even if its entries now pass.
        if (ai->status == -1)
            result = 0;
        else if (ai->status == 0)
            ai->status = 1;
        // Goes on after a failure, so the log names each bad entry and the statuses show which
        // archives need replacing.
        for (FileInfo* fi = ai->files.first; fi; fi = fi->next) {
            int ok;
            switch (fi->type) {
            case FT_VELK:
            case FT_VELKR:
                ok = jnl_checkImage(fi);
                if (!ok)
                    IFL_LOG(LOG_WARNING, "ARCHIVE %s corrupted, %s not ok\n", ai->name, fi->name);
                break;
            case FT_FILE:
                ok = jnl_checkFile(fi);
                if (!ok)
                    IFL_LOG(LOG_WARNING, "ARCHIVE %s corrupted, FILE %s not ok\n", ai->name, fi->name);
                break;
            case FT_LINK:
                ok = jnl_checkLink(fi);
                if (!ok)
                    IFL_LOG(LOG_WARNING, "ARCHIVE %s corrupted, LINK %s not ok\n", ai->name, fi->name);
                break;
            case FT_DIR:
                ok = jnl_checkDir(fi);
                if (!ok)
                    IFL_LOG(LOG_WARNING, "ARCHIVE %s corrupted, DIR %s not ok\n", ai->name, fi->name);
                break;
            default:
                // A type without a check counts as damage, since nothing can vouch for the entry.
                ok = 0;
                IFL_LOG(LOG_WARNING, "ARCHIVE %s corrupted, Unknown file type %d\n", ai->name,
                        static_cast<int>(fi->type));
                break;
            }
            if (!ok) {
                ai->status = -1;
                result = 0;
            }
        }
    }
    return result;
}

void jnl_setCpulimitPath(const char* path) {
    // The path goes to execv, which does not search PATH, so a full path is needed; beyond 63
    // characters it is cut.
    std::snprintf(gCpulimit, sizeof gCpulimit, "%s", path ? path : "/sbin/cpulimit");
}

int jnl_verifyLimited(LoadInfo* li, int filter, int pct) {
    // Elsewhere, or without a positive percentage, the verification runs at full speed in this
    // process.
    if (Cfg.osMode != 0 || pct <= 0)
        return jnl_verify(li, filter);
    char pid[16], limit[16];
    std::snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
    std::snprintf(limit, sizeof limit, "%d", pct);
    // Until the exec the child has our handlers, which only record a signal:
    // our SIGTERM could be lost there and the wait below never end. So the
    // child takes it blocked, restores the default and unblocks it.
    sigset_t term, saved;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // Must come before the fork: the child inherits the blocked mask, and a SIGTERM sent early
    // stays pending until the default action is back.
    sigprocmask(SIG_BLOCK, &term, &saved);
    pid_t child = fork();
    if (child == 0) {
        signal(SIGTERM, SIG_DFL);
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        // The child limits its parent, this process, by pid. With -z cpulimit ends by itself once
        // that process is gone.
        const char* argv[] = {gCpulimit, "-p", pid, "-l", limit, "-z", nullptr};
        execv(gCpulimit, const_cast<char* const*>(argv));
        IFL_LOG(LOG_ERR, "cpulimit exec failed\n");
        kill(getpid(), SIGKILL);
        _exit(127);
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    if (child > 0)
        IFL_LOG(LOG_DEBUG, "cpulimit fork success\n");
    else
        IFL_LOG(LOG_ERR, "cpulimit fork failed\n");
    // Runs in the parent whether or not the fork or exec worked; without cpulimit it is merely not
    // slowed down.
    int result = jnl_verify(li, filter);
    if (child > 0) {
        IFL_LOG(LOG_DEBUG, "stop cpulimit\n");
        // The child has not been waited for yet, so its pid cannot have passed to another process
        // even if it ended early.
        kill(child, SIGTERM);
        // Collects the child so that no zombie remains. The program's handlers do not restart
        // blocking calls, so a recorded signal can interrupt the wait, which is then repeated.
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    return result;
}
