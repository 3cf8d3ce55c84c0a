// The load description: its lines and directives, the hardware revision,
// serial number and capability tests, the plain-name rule for what a
// download names, and the factory default load.
#include <strings.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cfg_record.h"
#include "imageflip.h"
#include "mosk_cfg.h"

// Reads a load description and decides whether this unit may take the load and which archives it
// still needs. upd_readDesc feeds each line to upd_parseDescLine, tests the hardware and serial
// number directives as they come, and adds an ArchiveInfo for each archive line. The verdicts are
// drawn after the last line, ending with ext_capabilityCheck. Hardware facts come through gHw;
// revision and serial number are cached in gCache, which ext_setHwSource clears. upd_defaultLoad
// stands apart and picks the load name to fall back on.
static const char* const kIflModule = "update";

namespace {

int platformMfgElem(uint32_t element, uint32_t* value) { return getMfgInfoElem(element, value); }
int platformMfgInfo(MfgInfo* out) { return getMfgInfo(out); }
int platformWlanProfile(int index, int* enabled, uint32_t* authMode) {
    WlanProfile p{};
    if (!getWlanProfileNew(&p, nullptr, index))
        return 0;
    *enabled = p.enabled;
    *authMode = p.authMode;
    return 1;
}

const ExtHwSource kHw = {platformMfgElem, platformMfgInfo, platformWlanProfile};
// Not null: ext_setHwSource puts kHw back when it is given null.
const ExtHwSource* gHw = &kHw;

// The cached hardware information; read once per run (the program is
// single-threaded, so it has no lock).
struct HwCache {
    int state;  // 0 not yet, 1 read
    uint32_t major, minor;
    int snState;  // 0 not yet, 1 read, -1 failed
    // One byte longer than the source field, which may be full and carry no terminator.
    char sn[sizeof(MfgInfo::sn) + 1];
} gCache;

void readRevision() {
    if (gCache.state)
        return;
    // Set before the queries: an element that fails counts as 0 and is not asked for again until
    // ext_setHwSource clears the cache.
    gCache.state = 1;
    if (gHw->mfgElem(MFGVAR_HWMAJ, &gCache.major) < 1)
        gCache.major = 0;
    if (gHw->mfgElem(MFGVAR_HWMIN, &gCache.minor) < 1)
        gCache.minor = 0;
    IFL_LOG(LOG_INFO, "HW_REV: %u.%u\n", gCache.major, gCache.minor);
}

const char* serialNumber() {
    if (!gCache.snState) {
        MfgInfo mi{};
        if (gHw->mfgInfo(&mi)) {
            std::memcpy(gCache.sn, mi.sn, sizeof mi.sn);
            gCache.sn[sizeof mi.sn] = 0;
            gCache.snState = 1;
        } else {
            // The failure is remembered too, so later calls return null without asking the source
            // again.
            gCache.snState = -1;
        }
    }
    return gCache.snState > 0 ? gCache.sn : nullptr;
}

// One part of a revision range: "*", "LO-HI" (either bound may be empty) or a
// single number. 0, or -1 when it is not a number.
int parseBounds(const char* s, uint32_t* lo, uint32_t* hi) {
    if (!std::strcmp(s, "*")) {
        *lo = 0;
        *hi = UINT32_MAX;
        return 0;
    }
    // Base 0 also takes hex and octal, so "0x10" is 16 and "010" is 8. "3-" gives 3 to UINT32_MAX,
    // "-7" gives 0 to 7, and a lone "-" the whole range.
    const char* dash = std::strchr(s, '-');
    char* end;
    if (!dash) {
        if (!*s)
            return -1;
        *lo = *hi = static_cast<uint32_t>(std::strtoul(s, &end, 0));
        return *end ? -1 : 0;
    }
    *lo = 0;
    *hi = UINT32_MAX;
    if (dash != s) {
        *lo = static_cast<uint32_t>(std::strtoul(s, &end, 0));
        if (end != dash)
            return -1;
    }
    if (dash[1]) {
        *hi = static_cast<uint32_t>(std::strtoul(dash + 1, &end, 0));
        if (*end)
            return -1;
    }
    return 0;
}

}  // namespace

void ext_setHwSource(const ExtHwSource* hw) {
    gHw = hw ? hw : &kHw;
    // Values cached from the earlier source would otherwise answer for the new one.
    std::memset(&gCache, 0, sizeof gCache);
}

// No slash can pass, so the name stays a single path component. "." and ".." would pass the
// character test and are refused separately.
int upd_plainName(const char* name) {
    size_t n = std::strlen(name);
    if (n < 1 || n > 63 || !std::strcmp(name, ".") || !std::strcmp(name, ".."))
        return 0;
    for (const char* p = name; *p; ++p) {
        char c = *p;
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-'))
            return 0;
    }
    return 1;
}

int upd_archiveType(const char* name) {
    const char* dot = std::strrchr(name, '.');
    if (dot && !strcasecmp(dot, ".bin"))
        return UPD_ARCH_BIN;
    if (dot && !strcasecmp(dot, ".sbn"))
        return UPD_ARCH_SBN;
    return UPD_ARCH_NONE;
}

int upd_parseDescLine(char* line, DescLine* out) {
    std::memset(out, 0, sizeof *out);
    static const char kSep[] = " \t\r\n";
    char* tok[4];
    // The marker counts anywhere on the line, and what stands before it is ignored. An unknown
    // directive, or one without an argument, gives DESC_NONE, which upd_readDesc passes over.
    if (char* d = std::strstr(line, "#?")) {
        int n = jnl_tokenize(d + 2, kSep, tok, 3);
        if (n < 2)
            return DESC_NONE;
        static const struct {
            const char* name;
            int kind;
        } kDirs[] = {{"HW_REV", DESC_HWREV}, {"!HW_REV", DESC_NOT_HWREV}, {"SN", DESC_SN},
                     {"!SN", DESC_NOT_SN},   {"SW_CAP", DESC_SWCAP}};
        for (const auto& k : kDirs) {
            if (!std::strcmp(tok[0], k.name)) {
                out->kind = k.kind;
                out->arg = tok[1];
                return k.kind;
            }
        }
        return DESC_NONE;
    }
    int n = jnl_tokenize(line, kSep, tok, 4);
    if (n < 1)
        return DESC_NONE;
    out->kind = DESC_ARCHIVE;
    out->name = tok[0];
    if (n > 1) {
        char* end;
        // strtoull leaves errno alone on success, so an old value would look like an overflow.
        errno = 0;
        unsigned long long v = std::strtoull(tok[1], &end, 0);
        // strtoull accepts a minus sign and wraps: "-18446744073709551615" would come out as 1,
        // hence the separate test. Without a size token the size stays 0.
        if (*end || errno || v > UINT32_MAX || tok[1][0] == '-')
            return DESC_BAD;
        out->size = static_cast<uint32_t>(v);
    }
    if (n > 2)
        out->loadId = tok[2];
    return DESC_ARCHIVE;
}

// Splits the argument at the first dot and gives each part to parseBounds. "3-5.2" means major 3
// to 5 with minor 2; without a dot every minor fits. An argument of 128 characters or more, or one
// that does not parse, counts as out of range.
int ext_hwRevInRange(const char* arg) {
    readRevision();
    IFL_LOG(LOG_INFO, "revstr = %s\n", arg);
    char buf[128];
    if (std::strlen(arg) >= sizeof buf)
        return 0;
    std::strcpy(buf, arg);
    char* minor = std::strchr(buf, '.');
    if (minor)
        *minor++ = 0;
    uint32_t lo1, hi1, lo2 = 0, hi2 = UINT32_MAX;
    if (parseBounds(buf, &lo1, &hi1) < 0 || (minor && parseBounds(minor, &lo2, &hi2) < 0)) {
        IFL_LOG(LOG_ERR, "bad HW_REV range %s\n", arg);
        return 0;
    }
    // Bit 15 is left out of the comparison, so 0x8003 is tested as 3; the log line and ext_hwMajor
    // keep it.
    uint32_t major = gCache.major & ~0x8000u;
    int in = major >= lo1 && major <= hi1 && gCache.minor >= lo2 && gCache.minor <= hi2;
    IFL_LOG(LOG_INFO, "%s: %u.%u, %u-%u.%u-%u\n", in ? "within range" : "out of range", gCache.major,
            gCache.minor, lo1, hi1, lo2, hi2);
    return in;
}

uint32_t ext_hwMajor() {
    readRevision();
    return gCache.major;
}

// Without a dash the serial number must match exactly or the argument be "*". Bounds are
// inclusive, an empty one is open, and they compare as text: "9" sorts after "10", so bounds
// should have the serial number's length.
int ext_snInRange(const char* arg) {
    const char* sn = serialNumber();
    if (!sn) {
        IFL_LOG(LOG_ERR, "MFG.SN not found\n");
        return 0;
    }
    const char* dash = std::strchr(arg, '-');
    if (!dash) {
        int m = !std::strcmp(arg, "*") || !std::strcmp(arg, sn);
        if (m)
            IFL_LOG(LOG_INFO, "sn match: \"%s\", \"%s\"\n", sn, arg);
        else
            IFL_LOG(LOG_INFO, "sn mismatch: \"%s\" != \"%s\"\n", sn, arg);
        return m;
    }
    char lo[128];
    size_t ll = static_cast<size_t>(dash - arg);
    if (ll >= sizeof lo)
        ll = sizeof lo - 1;
    std::memcpy(lo, arg, ll);
    lo[ll] = 0;
    const char* hi = dash + 1;
    int out = (*lo && std::strcmp(sn, lo) < 0) || (*hi && std::strcmp(sn, hi) > 0);
    IFL_LOG(LOG_INFO, "sn %s: \"%s\", \"%s-%s\"\n", out ? "out of range" : "match", sn, lo, hi);
    return !out;
}

uint32_t ext_parseSwCap(const char* list) {
    uint32_t caps = 0;
    const char* p = list;
    while (*p) {
        const char* e = std::strchr(p, ',');
        size_t n = e ? static_cast<size_t>(e - p) : std::strlen(p);
        static const struct {
            const char* name;
            uint32_t bit;
        } kCaps[] = {{"EAP-TLS", SWCAP_EAPTLS}, {"PEAP", SWCAP_PEAP}, {"VSFIX", SWCAP_VSFIX}};
        bool known = false;
        for (const auto& k : kCaps) {
            // Length and text must both match, so "PEAP2" is not taken for PEAP.
            if (std::strlen(k.name) == n && !std::strncmp(p, k.name, n)) {
                caps |= k.bit;
                known = true;
                IFL_LOG(LOG_INFO, "Load supports %s\n", k.name);
            }
        }
        if (!known)
            IFL_LOG(LOG_INFO, "Load supports unknown feature %.*s\n", static_cast<int>(n), p);
        if (!e)
            break;
        p = e + 1;
    }
    return caps;
}

// Returns -9 without VSFIX, -1 when a profile cannot be read, and -8 when an enabled profile has
// auth 6 without EAP-TLS or auth 7 without PEAP. Disabled profiles make no demand.
int ext_capabilityCheck(uint32_t caps) {
    if (!(caps & SWCAP_VSFIX)) {
        IFL_LOG(LOG_ERR, "VSFIX not supported by the target load\n");
        return -9;
    }
    for (int i = 0; i < 4; ++i) {
        int enabled = 0;
        uint32_t auth = 0;
        if (!gHw->wlanProfile(i, &enabled, &auth))
            return -1;
        if (!enabled)
            continue;
        if (auth == 6 && !(caps & SWCAP_EAPTLS)) {
            IFL_LOG(LOG_ERR, "EAP-TLS not supported by the target load\n");
            return -8;
        }
        if (auth == 7 && !(caps & SWCAP_PEAP)) {
            IFL_LOG(LOG_ERR, "PEAP not supported by the target load\n");
            return -8;
        }
    }
    return 0;
}

// Returns -1 for a refused line, 2 when an archive record cannot be added, -4 or -7 for the wrong
// hardware or serial number, else the result of ext_capabilityCheck. Archives added before a
// failure stay in li.
int upd_readDesc(FILE* fp, LoadInfo* li, const LoadInfo* hist, uint64_t* total) {
    // The last directive whose range covers this unit decides. "HW_REV *" followed by "!HW_REV 2"
    // admits every major but 2. Exclusions alone admit nothing, because hwOk starts at 0 and they
    // can only clear it; snOk works the same way.
    int hwSeen = 0, hwOk = 0, snSeen = 0, snOk = 0;
    uint32_t caps = 0;
    *total = 0;
    // One line holds at most 126 characters; a longer one is refused rather
    // than read in pieces.
    char line[130];
    int lineNo = 0;
    while (std::fgets(line, sizeof line, fp)) {
        ++lineNo;
        size_t len = std::strlen(line);
        if (len && line[len - 1] == '\n')
            --len;
        // fgets returns up to 129 characters, so the first piece of an overlong line already
        // exceeds 126.
        if (len > 126) {
            IFL_LOG(LOG_ERR, "Line %d of the load file too long\n", lineNo);
            return -1;
        }
        DescLine d;
        switch (upd_parseDescLine(line, &d)) {
        case DESC_BAD:
            IFL_LOG(LOG_ERR, "Bad size on line %d of the load file\n", lineNo);
            return -1;
        case DESC_HWREV:
        case DESC_NOT_HWREV:
            hwSeen = 1;
            if (ext_hwRevInRange(d.arg))
                hwOk = d.kind == DESC_HWREV;
            break;
        case DESC_SN:
        case DESC_NOT_SN:
            snSeen = 1;
            if (ext_snInRange(d.arg))
                snOk = d.kind == DESC_SN;
            break;
        case DESC_SWCAP:
            // A later SW_CAP line replaces an earlier one. With none, caps stays 0 and
            // ext_capabilityCheck answers -9.
            caps = ext_parseSwCap(d.arg);
            break;
        case DESC_ARCHIVE: {
            if (!upd_plainName(d.name)) {
                IFL_LOG(LOG_ERR, "Refused archive name %s\n", d.name);
                return -1;
            }
            // Refused rather than cut short, since upd_parseArchive compares this ID with the one
            // in the body.
            if (d.loadId && std::strlen(d.loadId) >= sizeof(ArchHdr::loadId)) {
                IFL_LOG(LOG_ERR, "Refused load_ID %s\n", d.loadId);
                return -1;
            }
            ArchiveInfo* ai = jnl_addArchive(li, d.name);
            if (!ai)
                return 2;
            ai->expSize = d.size;
            if (d.loadId)
                std::snprintf(ai->hdr.loadId, sizeof ai->hdr.loadId, "%s", d.loadId);
            ArchiveInfo* old = nullptr;
            // The load ID identifies the archive when the line has one, otherwise the name does.
            // The search ends at the first match, and that record's status alone counts.
            for (ArchiveInfo* h = hist ? hist->first : nullptr; h && !old; h = h->next) {
                if (d.loadId ? !std::strcmp(h->hdr.loadId, d.loadId) : !std::strcmp(h->name, d.name))
                    old = h;
            }
            if (old && old->status == 1) {
                // Points into hist, which must therefore outlive li. upd_installLoad does not
                // install such an archive again, and its size is left out of *total.
                ai->installed = old;
                IFL_LOG(LOG_INFO, "Archive %s is up-to-date. (trust:%s)\n", ai->name, old->name);
            } else {
                IFL_LOG(LOG_INFO, "%s: %d bytes\n", ai->name, static_cast<int>(ai->expSize));
                *total += ai->expSize;
                ifl_progress(1, 0, ai->expSize);
            }
            break;
        }
        default:
            break;
        }
    }
    // Judged after the last line, because a later directive can still change the result.
    if (hwSeen && !hwOk) {
        IFL_LOG(LOG_ERR, "HW_REV check fail\n");
        return -4;
    }
    if (snSeen && !snOk) {
        IFL_LOG(LOG_ERR, "Serial number check fail\n");
        return -7;
    }
    return ext_capabilityCheck(caps);
}

// Tries the DFLTLOAD variable, then the record at Cfg.mfgPart, then a built-in name, so it returns
// 0 on every path.
int upd_defaultLoad(char* buf, size_t size) {
    const char* env = std::getenv("DFLTLOAD");
    if (env && *env) {
        std::snprintf(buf, size, "%s", env);
        return 0;
    }
    uint8_t rec[168];
    FILE* fp = std::fopen(Cfg.mfgPart, "rb");
    if (fp) {
        size_t got = std::fread(rec, 1, sizeof rec, fp);
        std::fclose(fp);
        bool ok = got == sizeof rec;
        // The name field fills the record from byte 104 to its end. Its first eight bytes must lie
        // between '!' and 'z', which rules out zeros and erased flash, which reads 0xFF.
        for (int i = 0; ok && i < 8; ++i)
            ok = rec[104 + i] >= 33 && rec[104 + i] <= 122;
        if (ok) {
            // The precision of 64 stops the read at the end of rec when the field has no
            // terminator.
            std::snprintf(buf, size, "%.*s", 64, reinterpret_cast<const char*>(rec + 104));
            return 0;
        }
    }
    std::snprintf(buf, size, "%s", "terma1.default.loads");
    return 0;
}
