/*
 * Keeps one trust list in memory and on disk and answers lookups of roles, names and keys from it.
 * A candidate's signer is looked up in the installed table, or in its own records when none is
 * installed; then its envelope is checked, and its bytes are written to disk and loaded back.
 * Entries point into the buffer they were parsed from, so table and buffer change together. Locks
 * are taken in the order change, faLock, table. ctlInit reloads the list from disk, first
 * restoring a backup left by an unfinished install.
 */
#include "ctl_util.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "product_settings.h"
#include "sec_kit.h"
#include "sec_log.h"

static const char kSecLogModule[] = "vaultd_trustList/ctl_util";

namespace {

// The single process-wide state, reached through lib(). Readers need only the table lock in shared
// mode; a change holds the change lock throughout and takes the table lock exclusively just for
// the swap.
struct CtlLib {
    std::mutex change;            // lock 1: one change at a time
    std::shared_mutex table;      // lock 3: everything below
    uint8_t buf[kCtlMaxFileLen];  // the installed file's bytes
    int bufLen = 0;
    // The field pointers in these entries lead into buf above, so neither may be replaced or
    // cleared without the other.
    CtlTable installed{};
    uint8_t md5[16] = {};
    uint32_t timestamp = 0;
    int tftpKey = 0;
    // Paths: set at start before changes run; read under the change lock.
    char dir[kCtlMaxDirLen + 1] = "/usr/bin/";
    // The extra 32 bytes leave room for a slash and the file name behind a directory of
    // kCtlMaxDirLen characters.
    char file[kCtlMaxDirLen + 32] = "/usr/bin/CTLFile.tlv";
    char bak[kCtlMaxDirLen + 32] = "/usr/bin/CTLFile.bak";
    char name[kCtlMaxNameLen + 1] = "CTLFile.tlv";
    char download[256] = "/usr/tmp/CTLFile.tlv";
    // These two are atomic because they are read or set by callers that hold neither lock.
    std::atomic<int> lastResult{0};
    std::atomic<int> refuseRollback{0};
};

// A function-local static is built on first use, and the language makes that first use
// thread-safe.
CtlLib& lib() {
    static CtlLib l;
    return l;
}

// Lengths and numbers in the file are big-endian: the bytes 01 2C read as 300. The caller must
// have checked that the bytes are there.
uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) {
    // The casts come before the shifts because a byte of 0x80 or more, promoted to int and shifted
    // by 24, would run into the sign bit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The match is one-way: asking for HVM or TFTP also finds a combined HVM_TFTP record, but asking
// for HVM_TFTP finds only records with exactly that role.
bool roleMatches(uint32_t wanted, uint32_t role) {
    if (wanted == role)
        return true;
    return (wanted == CTL_ROLE_HVM || wanted == CTL_ROLE_TFTP) && role == CTL_ROLE_HVM_TFTP;
}

// Decides which records ctlSignerKey may hand out as file signers; HVM and CAPF records are turned
// down even though they may carry a key.
bool signsFiles(uint32_t role) {
    return role == CTL_ROLE_SAST || role == CTL_ROLE_TFTP || role == CTL_ROLE_HVM_TFTP;
}

// Copies an entry's key into the signer (form 2), so it outlives the table.
bool takeKey(const CtlRecord* e, FileSigner* s) {
    // A key that does not fit keyCopy is refused, not cut, and the signer stays unchanged on
    // failure.
    if (!e->pubkey.value || e->pubkey.len == 0 || e->pubkey.len > sizeof s->keyCopy)
        return false;
    memcpy(s->keyCopy, e->pubkey.value, e->pubkey.len);
    s->keyForm = FA_KEY_DER_PKCS1;
    // der points into the signer's own keyCopy, so a plain copy of the struct would still refer to
    // the original's buffer.
    s->der = FaBytes{s->keyCopy, e->pubkey.len};
    return true;
}

const char* baseName(const char* path) {
    const char* s = strrchr(path, '/');
    return s ? s + 1 : path;
}

bool exists(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0;
}

// Reads at most kCtlMaxFileLen bytes: 0, 12, 17 or 13.
int readCtl(const char* path, uint8_t* buf, int* len) {
    static const char kFn[] = "ctlUpdateFromFile";
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            SEC_LOG(SEC_WARN, "%s: File not found: %s \n", kFn, path);
            return CTL_LIB_FILE_NOT_FOUND;
        }
        SEC_LOG(SEC_EROR, "%s: CTL file I/O failure: %d %s \n", kFn, errno, path);
        return CTL_LIB_FILE_IO;
    }
    int got = 0;
    while (got < kCtlMaxFileLen) {
        // read may return fewer bytes than asked, so each pass continues behind what has arrived
        // until end of file or a full buffer.
        const ssize_t n = read(fd, buf + got, static_cast<size_t>(kCtlMaxFileLen - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            SEC_LOG(SEC_EROR, "%s: CTL file I/O failure: %d %s \n", kFn, errno, path);
            close(fd);
            return CTL_LIB_FILE_IO;
        }
        if (n == 0)
            break;
        got += static_cast<int>(n);
    }
    close(fd);
    // *len is written only once this size check has passed; on failure the caller's value stays as
    // it was.
    if (got < kCtlMinFileLen) {
        SEC_LOG(SEC_EROR, "CTL file too small");
        return CTL_LIB_FILE_TOO_SMALL;
    }
    *len = got;
    return CTL_LIB_OK;
}

// Returns null for a code without a text here, and the caller then logs the number instead.
const char* parseName(int rc) {
    switch (rc) {
    case CTL_LIB_OK: return "CTL_SUCCESS";
    case CTL_LIB_MISSING_RECORD_LENGTH: return "CTL_ERR_MISSING_RECORD_LENGTH";
    case CTL_LIB_INVALID_RECORD_LENGTH: return "CTL_ERR_INVALID_RECORD_LENGTH";
    case CTL_LIB_BAD_RECORD_TLVS: return "CTL_ERR_UNKNOWN_TAG";
    case CTL_LIB_UNKNOWN_ROLE: return "CTL_ERR_UNKNOWN_ROLE";
    default: return nullptr;
    }
}

// The records after the header of a trust list held in buf.
int parseFile(const uint8_t* buf, int len, CtlTable* t, int* tftpKey, uint32_t* ts) {
    int hdrLen = 0;
    FaBytes n, s, i;
    // hdrLen is checked against len before it is used, because otherwise len - hdrLen below could
    // go negative and the signer parser could be led past the buffer.
    if (memFileGetHdrLen(buf, len, &hdrLen) != FA_OK || hdrLen > len ||
        memFileGetSigner(buf, hdrLen, &n, &s, &i, ts) != FA_OK)
        return CTL_LIB_PARSE_FAILED;
    return ctlParseRecords(t, buf + hdrLen, len - hdrLen, tftpKey);
}

// Loads a file's bytes into the installed table (change lock held).
int updateFromFile(const char* path) {
    static const char kFn[] = "ctlUpdateFromFile";
    // The file is read and parsed in private memory first, so readers of the installed table are
    // not blocked during disk access.
    uint8_t* bytes = static_cast<uint8_t*>(malloc(kCtlMaxFileLen));
    if (!bytes) {
        SEC_LOG(SEC_EROR, "%s: Malloc  failed for CTL buffer\n", kFn);
        return CTL_LIB_UNKNOWN_ROLE;
    }
    int len = 0;
    int rc = readCtl(path, bytes, &len);
    if (rc != CTL_LIB_OK) {
        free(bytes);
        return rc;
    }
    // This trial parse decides whether the file is acceptable at all. A bad file ends here and
    // leaves the installed table, buffer and timestamp as they were.
    CtlTable* scratch = static_cast<CtlTable*>(calloc(1, sizeof(CtlTable)));
    int flag = 0;
    uint32_t ts = 0;
    rc = scratch ? parseFile(bytes, len, scratch, &flag, &ts) : CTL_LIB_UNKNOWN_ROLE;
    free(scratch);
    const char* summary = parseName(rc);
    if (summary)
        SEC_LOG(rc == CTL_LIB_OK ? SEC_GENR : SEC_EROR, "%s: CTL parse to table: %s", kFn,
                summary);
    else
        SEC_LOG(SEC_EROR, "%s: CTL parse to table: CTL unknown return code %u", kFn,
                static_cast<unsigned>(rc));
    if (rc != CTL_LIB_OK) {
        free(bytes);
        return CTL_LIB_PARSE_FAILED;
    }
    SEC_LOG(SEC_GENR, "%s: Updating master CTL table\n", kFn);
    uint8_t digest[16] = {};
    unsigned dl = 0;
    if (secKit_digest(SEC_KIT_MD5, bytes, static_cast<size_t>(len), digest, &dl) != 0) {
        SEC_LOG(SEC_EROR, "%s: Error: Hash failed; setting value to zeros\n", kFn);
        memset(digest, 0, sizeof digest);
    }
    {
        // Exclusive from here on: old entries point into l.buf, so a reader walking the table
        // during the copy would see their fields change underneath it.
        std::unique_lock<std::shared_mutex> g(lib().table);
        CtlLib& l = lib();
        memcpy(l.buf, bytes, static_cast<size_t>(len));
        l.bufLen = len;
        int hdrLen = 0;
        memFileGetHdrLen(l.buf, len, &hdrLen);
        // The records are parsed again from l.buf because entries keep pointers into their source,
        // and the trial table pointed into bytes, which is freed below. The same bytes parsed
        // cleanly a moment ago, so the result is not tested again.
        ctlParseRecords(&l.installed, l.buf + hdrLen, len - hdrLen, &l.tftpKey);
        l.timestamp = ts;
        memcpy(l.md5, digest, sizeof digest);
    }
    free(bytes);
    return CTL_LIB_OK;
}

// Table and buffer are wiped under one exclusive lock, since entries without their bytes, or the
// reverse, would mislead readers. Takes the table lock itself, so the caller must not hold it.
void clearInstalled() {
    std::unique_lock<std::shared_mutex> g(lib().table);
    CtlLib& l = lib();
    memset(&l.installed, 0, sizeof l.installed);
    memset(l.buf, 0, sizeof l.buf);
    l.bufLen = 0;
    memset(l.md5, 0, sizeof l.md5);
    l.timestamp = 0;
    l.tftpKey = 0;
}

// Writes the checked bytes over a file: 0, 12, 17 or 15; a failed write
// leaves no partial file behind.
int writeCtl(const char* path, const uint8_t* buf, int len) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so the write
    // cannot be led to another file.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return errno == ENOENT ? CTL_LIB_FILE_NOT_FOUND : CTL_LIB_FILE_IO;
    int put = 0;
    int rc = CTL_LIB_OK;
    while (put < len) {
        const ssize_t n = write(fd, buf + put, static_cast<size_t>(len - put));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A full disk, a file size limit or a write of zero bytes counts as a failed copy;
            // other errors count as I/O failures.
            rc = n < 0 && errno != ENOSPC && errno != EFBIG ? CTL_LIB_FILE_IO : CTL_LIB_COPY_FAILED;
            break;
        }
        put += static_cast<int>(n);
    }
    // The data is forced to disk before success is reported, because the installer deletes its
    // backup on the strength of that answer.
    if (rc == CTL_LIB_OK && fsync(fd) != 0)
        rc = CTL_LIB_FILE_IO;
    // close stands first in the condition so that it runs even when an earlier step has already
    // failed.
    if (close(fd) != 0 && rc == CTL_LIB_OK)
        rc = CTL_LIB_FILE_IO;
    if (rc != CTL_LIB_OK)
        unlink(path);
    return rc;
}

// Registers ctlSignerKey as the key lookup for file checks. The entry points that load or check a
// list call it first; repeating it just sets the same function again.
void ensureHook() { fileAuth_setSignerKeyLookup(ctlSignerKey); }

}  // namespace

// The texts are string constants, so callers may keep the pointer and must not free it.
const char* ctlRoleName(uint32_t role) {
    switch (role) {
    case CTL_ROLE_SAST: return "SAST";
    case CTL_ROLE_HVM: return "HVM";
    case CTL_ROLE_HVM_TFTP: return "HVM_TFTP";
    case CTL_ROLE_TFTP: return "TFTP";
    case CTL_ROLE_CAPF: return "CAPF";
    default: return "unknown";
    }
}

// ---- records -------------------------------------------------------------------

int parseCTLRecord(CtlRecord* e, const uint8_t* rec, int avail, int* recLen) {
    static const char kFn[] = "parseCTLRecord";
    // A record is a run of items, each a one-byte tag, a two-byte big-endian length and the value.
    // The first item must be the record length, which counts the whole record including its own
    // five bytes. A smallest useful record is ten bytes: five for the length item and five for a
    // role item (tag, 00 02, two value bytes).
    if (!e || !rec || !recLen || avail < 0)
        return CTL_LIB_INVALID_ARG;
    // Output is cleared before any check, so after a failure the record is empty and, except for
    // an unknown role, *recLen is 0.
    memset(e, 0, sizeof *e);
    *recLen = 0;
    if (avail < 1 || rec[0] != CTL_TAG_RECORD_LENGTH) {
        SEC_LOG(SEC_EROR, "%s: first tag should be RECORD_LENGTH (0x%02x); got 0x%02x\n", kFn,
                CTL_TAG_RECORD_LENGTH, avail < 1 ? 0u : rec[0]);
        return CTL_LIB_MISSING_RECORD_LENGTH;
    }
    if (avail < 3)
        return CTL_LIB_BAD_RECORD_TLVS;
    const uint32_t vl = be16(rec + 1);
    if (vl != 2) {
        SEC_LOG(SEC_EROR, "%s: value size for RECORD_LENGTH must be 2; got %u instead\n", kFn, vl);
        return CTL_LIB_INVALID_RECORD_LENGTH;
    }
    if (avail < 5)
        return CTL_LIB_BAD_RECORD_TLVS;
    const int total = static_cast<int>(be16(rec + 3));
    if (total > kCtlMaxRecordLen) {
        SEC_LOG(SEC_EROR, "%s: RECORD_LENGTH (%u) too big; max allowed is %u\n", kFn,
                static_cast<unsigned>(total), static_cast<unsigned>(kCtlMaxRecordLen));
        return CTL_LIB_INVALID_RECORD_LENGTH;
    }
    // Below 5 the record would not even cover its own length item; above avail it would reach past
    // the data.
    if (total < 5 || total > avail) {
        SEC_LOG(SEC_EROR, "%s: record length %d, %d bytes left", kFn, total, avail);
        return CTL_LIB_BAD_RECORD_TLVS;
    }
    bool hasRole = false;
    bool roleOk = true;
    int pos = 5;
    while (pos < total) {
        // At least three bytes must remain for a tag and its length; with total 12 and pos 10 only
        // two are left and the record is rejected.
        if (pos + 3 > total) {
            SEC_LOG(SEC_EROR, "%s: TLV lengths exceed record length %d", kFn, total);
            return CTL_LIB_BAD_RECORD_TLVS;
        }
        const uint8_t tag = rec[pos];
        const uint32_t l = be16(rec + pos + 1);
        if (pos + 3 + static_cast<int>(l) > total) {
            SEC_LOG(SEC_EROR, "%s: TLV lengths exceed record length %d", kFn, total);
            return CTL_LIB_BAD_RECORD_TLVS;
        }
        // Fields point into the caller's buffer and are not copied, so that buffer must outlive
        // the record. An empty item gets a null value pointer, which lookups test for.
        const uint8_t* v = l ? rec + pos + 3 : nullptr;
        const CtlField f{tag, l, v};
        // When a tag appears twice the later item wins. CERT and HASH share one field, so they
        // also replace each other.
        switch (tag) {
        case CTL_TAG_DNS: e->dns = f; break;
        case CTL_TAG_SUBJECT: e->subject = f; break;
        case CTL_TAG_ISSUER: e->issuer = f; break;
        case CTL_TAG_SERIAL: e->serial = f; break;
        case CTL_TAG_PUBKEY: e->pubkey = f; break;
        case CTL_TAG_SIGNATURE: e->signature = f; break;
        case CTL_TAG_CERT:
        case CTL_TAG_HASH: e->cert = f; break;
        case CTL_TAG_IP:
            // An address item of any length but four is passed over, which leaves ip at 0, a value
            // the address lookup does not match.
            if (l == 4)
                e->ip = be32(v);
            break;
        case CTL_TAG_ROLE:
            hasRole = true;
            // The length is tested first, which also keeps be16 away from the null pointer of an
            // empty item.
            roleOk = l == 2 && be16(v) <= kCtlMaxRole;
            if (l == 2)
                e->role = be16(v);
            break;
        default:
            // Unknown tags are stepped over by their length, so a list with additional item types
            // still loads.
            SEC_LOG(SEC_WARN, "%s: skipping unknown tag: 0x%02x\n", kFn, tag);
            break;
        }
        pos += 3 + static_cast<int>(l);
    }
    *recLen = total;
    // A record without a role would read as SAST (0): it is dropped instead.
    if (!hasRole || !roleOk) {
        // *recLen is already set at this point, which lets ctlParseRecords step over this record
        // and go on with the next one.
        SEC_LOG(SEC_EROR, "%s: unknown role: 0x%02x\n", kFn, e->role);
        memset(e, 0, sizeof *e);
        return CTL_LIB_UNKNOWN_ROLE;
    }
    return CTL_LIB_OK;
}

// Fills the table from back-to-back records; the entries point into data, which must stay in place
// as long as the table is used. Zero bytes give an empty table and success. Once kCtlMaxRecords
// entries are stored, the remaining bytes are not looked at.
int ctlParseRecords(CtlTable* t, const uint8_t* data, int len, int* tftpKey) {
    if (!t || (!data && len > 0) || len < 0)
        return CTL_LIB_INVALID_ARG;
    memset(t, 0, sizeof *t);
    int flag = 0;
    int pos = 0;
    while (pos < len && t->count < kCtlMaxRecords) {
        CtlRecord e;
        int rl = 0;
        const int rc = parseCTLRecord(&e, data + pos, len - pos, &rl);
        // A record with a missing or unusable role is dropped without failing the list. This
        // cannot loop forever, since rl is at least 5 here.
        if (rc == CTL_LIB_UNKNOWN_ROLE) {
            pos += rl;
            continue;
        }
        if (rc != CTL_LIB_OK) {
            // Any other fault gives no reliable start for the next record, so the whole table is
            // emptied; *tftpKey is left untouched.
            memset(t, 0, sizeof *t);
            return rc;
        }
        // The flag records that at least one stored TFTP-capable record carries a key.
        if ((e.role == CTL_ROLE_HVM_TFTP || e.role == CTL_ROLE_TFTP) && e.pubkey.len > 0)
            flag = 1;
        t->entry[t->count++] = e;
        pos += rl;
    }
    if (tftpKey)
        *tftpKey = flag;
    return CTL_LIB_OK;
}

const CtlRecord* CTL_FindByRoleAndIPAddress(const CtlTable* t, uint32_t role, uint32_t ipNet) {
    if (!t || role > kCtlMaxRole)
        return nullptr;
    const uint32_t ip = ntohl(ipNet);
    for (int i = 0; i < t->count; ++i) {
        if (roleMatches(role, t->entry[i].role) && t->entry[i].ip == ip && ip != 0) {
            SEC_LOG(SEC_DBUG, "CTL_FindByRoleAndIPAddress role=%d,ip=%x match found\n",
                    static_cast<int>(role), ip);
            return &t->entry[i];
        }
    }
    return nullptr;
}

const CtlRecord* CTL_FindByRoleAndDnsName(const CtlTable* t, uint32_t role, const char* name,
                                          size_t len) {
    if (!t || !name || len == 0 || role > kCtlMaxRole)
        return nullptr;
    for (int i = 0; i < t->count; ++i) {
        const CtlRecord& e = t->entry[i];
        if (roleMatches(role, e.role) && e.dns.value && e.dns.len >= len &&
            memcmp(e.dns.value, name, len) == 0)
            return &e;
    }
    return nullptr;
}

// Compares two issuer texts without regard to case and returns CTL_LIB_OK when they agree. One
// leading slash on the longer text is forgiven: "/CN=a" has five characters and "cn=a" four, so
// the slash is skipped and the rest matches.
int ctlNameCmp(const uint8_t* a, size_t aLen, const uint8_t* b, size_t bLen) {
    if (!a || !b || aLen == 0 || bLen == 0)
        return CTL_LIB_INVALID_ARG;
    // Texts end at their NUL or their item, whichever comes first.
    aLen = strnlen(reinterpret_cast<const char*>(a), aLen);
    bLen = strnlen(reinterpret_cast<const char*>(b), bLen);
    // The slash is dropped only when the lengths differ by exactly one; two texts that both start
    // with a slash are compared whole.
    if (aLen == bLen + 1 && a[0] == '/') {
        ++a;
        --aLen;
    } else if (bLen == aLen + 1 && b[0] == '/') {
        ++b;
        --bLen;
    }
    if (aLen != bLen)
        return CTL_LIB_BAD_SIGNER;
    return strncasecmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b), aLen) == 0
               ? CTL_LIB_OK
               : CTL_LIB_BAD_SIGNER;
}

// Returns the first match as a pointer into the table, or null. For the installed table the
// pointer holds only while the table lock is held, because a later load overwrites the entries.
const CtlRecord* CTL_FindByIssuerAndSerial(const CtlTable* t, const uint8_t* issuer,
                                           size_t issuerLen, const uint8_t* serial,
                                           size_t serialLen) {
    if (!t || !issuer || !serial || serialLen == 0)
        return nullptr;
    for (int i = 0; i < t->count; ++i) {
        const CtlRecord& e = t->entry[i];
        // Serials must agree in length and in each byte, so 00 8F and 8F are different serials.
        if (e.issuer.value && ctlNameCmp(issuer, issuerLen, e.issuer.value, e.issuer.len) == 0 &&
            e.serial.value && e.serial.len == serialLen &&
            memcmp(e.serial.value, serial, serialLen) == 0)
            return &e;
    }
    return nullptr;
}

// The caller frees the list with CTL_FreeList, but its entries still belong to the table and must
// not be used after that table changes. No match gives an empty list; null means no table or no
// memory.
CtlList* CTL_ListByRole(const CtlTable* t, uint32_t role) {
    if (!t)
        return nullptr;
    CtlList* l = static_cast<CtlList*>(calloc(1, sizeof(CtlList)));
    if (!l)
        return nullptr;
    for (int i = 0; i < t->count; ++i)
        if (roleMatches(role, t->entry[i].role))
            l->entry[l->count++] = &t->entry[i];
    return l;
}

void CTL_FreeList(CtlList* list) { free(list); }

// Order does not matter: tables holding A, B and B, A agree. Only issuer and serial are compared,
// not roles or keys, and a record lacking either one makes the tables differ.
int CTL_CompareTables(const CtlTable* a, const CtlTable* b) {
    if (!a || !b || a->count != b->count)
        return CTL_LIB_BAD_SIGNER;
    for (int i = 0; i < a->count; ++i) {
        const CtlRecord& e = a->entry[i];
        if (!e.issuer.value || !e.serial.value ||
            !CTL_FindByIssuerAndSerial(b, e.issuer.value, e.issuer.len, e.serial.value,
                                       e.serial.len))
            return CTL_LIB_BAD_SIGNER;
    }
    return CTL_LIB_OK;
}

namespace {

// CTL_GetFileSigner with the entry it found (null without a table).
int fileSigner(const uint8_t* buf, int len, const CtlTable* t, FileSigner* s, uint32_t* ts,
               const CtlRecord** found) {
    static const char kFn[] = "CTL_GetFileSigner";
    // Cleared before any check so that a caller sees null, not a stale entry, after a failure.
    if (found)
        *found = nullptr;
    if (!buf || len <= 99 || !s)
        return -1;
    int hdrLen = 0;
    if (memFileGetHdrLen(buf, len, &hdrLen) != FA_OK) {
        SEC_LOG(SEC_EROR, "%s: Error: Failed to extract file header length\n", kFn);
        return -1;
    }
    uint32_t stamp = 0;
    // The header length comes from the file itself and may exceed the data, so the signer parser
    // gets the smaller of the two.
    if (memFileGetSigner(buf, hdrLen < len ? hdrLen : len, &s->name, &s->serial, &s->issuer,
                         &stamp) != FA_OK) {
        SEC_LOG(SEC_EROR, "%s: Error: Failed to extract file signer\n", kFn);
        return -1;
    }
    if (ts)
        *ts = stamp;
    // Without a table only the signer's name, serial, issuer and the timestamp are filled in. With
    // one, the signer must be listed and have a usable key, or the call fails.
    if (t) {
        const CtlRecord* e =
            CTL_FindByIssuerAndSerial(t, s->issuer.p, s->issuer.len, s->serial.p, s->serial.len);
        if (!e || !takeKey(e, s)) {
            SEC_LOG(SEC_EROR, "%s: Error: Failed to find signer credentials\n", kFn);
            return -1;
        }
        if (found)
            *found = e;
    }
    return hdrLen;
}

}  // namespace

// Returns the header length, or -1 on failure. This form takes no lock, so a caller passing the
// installed table must hold the table lock.
int CTL_GetFileSigner(const uint8_t* buf, int len, const CtlTable* table, FileSigner* signer,
                      uint32_t* timestamp) {
    return fileSigner(buf, len, table, signer, timestamp, nullptr);
}

// Returns 0 with the key copied into s, -1 when no usable record exists, and -2 when the record is
// found but its role may not sign files.
int ctlSignerKey(FileSigner* s) {
    if (!s)
        return -1;
    // Takes the table lock itself, so code that runs a file check must not be holding that lock
    // exclusively.
    std::shared_lock<std::shared_mutex> g(lib().table);
    const CtlTable& t = lib().installed;
    if (t.count == 0)
        return -1;
    const CtlRecord* e =
        CTL_FindByIssuerAndSerial(&t, s->issuer.p, s->issuer.len, s->serial.p, s->serial.len);
    if (!e)
        return -1;
    if (!signsFiles(e->role))
        return -2;
    // The key is copied while the lock is still held, so the signer stays usable after a later
    // reload of the table.
    return takeKey(e, s) ? 0 : -1;
}

namespace {

// Builds a key object from whichever form the signer carries: modulus and exponent, a bare encoded
// key, or a certificate. The caller owns the result; null means incomplete parts, an unknown form
// or a failed conversion.
SecKitPkey* keyOfSigner(const FileSigner& k) {
    switch (k.keyForm) {
    case FA_KEY_MODEXP: {
        if (!k.modulus.p || !k.exponent.p || !k.modulus.len || !k.exponent.len) {
            SEC_LOG(SEC_EROR, "incomplete pubkey params");
            return nullptr;
        }
        SecKitPkey* p = secKit_rsaPubFromModExp(nullptr, k.modulus.p, k.modulus.len, k.exponent.p,
                                                k.exponent.len);
        if (!p)
            SEC_LOG(SEC_EROR, "FA_KEY_MODEXP to RSA failed");
        return p;
    }
    case FA_KEY_DER_PKCS1: {
        if (!k.der.p || !k.der.len) {
            SEC_LOG(SEC_EROR, "incomplete pubkey params");
            return nullptr;
        }
        SecKitPkey* p = secKit_rsaPubFromDer(nullptr, k.der.p, k.der.len);
        if (!p)
            SEC_LOG(SEC_EROR, "FA_KEY_DER_PKCS1 to RSA failed");
        return p;
    }
    case FA_KEY_CERT: {
        if (!k.der.p || !k.der.len) {
            SEC_LOG(SEC_EROR, "incomplete pubkey params");
            return nullptr;
        }
        SecKitCert* c = secKit_certFromDer(nullptr, k.der.p, k.der.len);
        if (!c) {
            SEC_LOG(SEC_EROR, "failed to get SSLCERT from ctl entry");
            return nullptr;
        }
        SecKitPkey* p = secKit_certPubkey(c);
        // The certificate is needed only for taking out its key, so it is freed whether or not
        // that worked.
        secKit_certFree(c);
        if (!p)
            SEC_LOG(SEC_EROR, "failed to get EVP_PKEY from SSLCERT");
        return p;
    }
    default:
        SEC_LOG(SEC_EROR, "key conversion failed, unknown key type");
        return nullptr;
    }
}

}  // namespace

// Returns a key the caller must free, or null. A signer that already carries a key form is
// converted directly; with form 0 the key is looked up in the installed table by issuer and
// serial.
SecKitPkey* ctlPubKey_to_EVP_PKEY(const FileSigner* signer) {
    if (!signer) {
        SEC_LOG(SEC_EROR, "failed to get pubkey params from CTL");
        return nullptr;
    }
    SecKitPkey* p = nullptr;
    if (signer->keyForm != 0) {
        p = keyOfSigner(*signer);
    } else {
        // The entry's bytes are read under the table lock, where they stay whole.
        std::shared_lock<std::shared_mutex> g(lib().table);
        const CtlRecord* e = CTL_FindByIssuerAndSerial(&lib().installed, signer->issuer.p,
                                                       signer->issuer.len, signer->serial.p,
                                                       signer->serial.len);
        if (!e || (!e->pubkey.len && !e->cert.len)) {
            SEC_LOG(SEC_EROR, "failed to get pubkey params from CTL");
            return nullptr;
        }
        // Works on a local copy so that the caller's const signer keeps form 0. The copy borrows
        // the entry's bytes, which is why the conversion has to finish before the lock goes.
        FileSigner k = *signer;
        // A bare public key is preferred; the certificate field is used only when the entry has no
        // key.
        k.keyForm = e->pubkey.len ? FA_KEY_DER_PKCS1 : FA_KEY_CERT;
        k.der = e->pubkey.len ? FaBytes{e->pubkey.value, e->pubkey.len}
                              : FaBytes{e->cert.value, e->cert.len};
        p = keyOfSigner(k);
    }
    // A key that reports no size is freed here, since the caller would get null and could not
    // release it.
    if (p && secKit_pkeySize(p) <= 0) {
        SEC_LOG(SEC_EROR, "RSA_size() failed");
        secKit_pkeyFree(p);
        return nullptr;
    }
    return p;
}

// ---- the installed trust list --------------------------------------------------------

int CTL_ValidateSignedCTL(const char* name, const uint8_t* buf, int len) {
    static const char kFn[] = "CTL_ValidateSignedCTL";
    // CTL_LIB_INSTALLED means the new list has replaced the old one, CTL_LIB_OK that the same list
    // was already in place; the other codes are failures. Takes the change lock, so the caller
    // must not hold it.
    if (!name || !*name || !buf || len <= 99) {
        SEC_LOG(SEC_EROR, "%s: Internal error: Invalid input arguments\n", kFn);
        return CTL_LIB_INVALID_ARG;
    }
    ensureHook();
    std::lock_guard<std::mutex> change(lib().change);
    uint8_t digest[16] = {};
    unsigned dl = 0;
    if (secKit_digest(SEC_KIT_MD5, buf, static_cast<size_t>(len), digest, &dl) != 0)
        memset(digest, 0, sizeof digest);
    FileSigner s;
    memset(&s, 0, sizeof s);
    uint32_t ts = 0;
    int count = 0;
    uint32_t oldTs = 0;
    uint8_t oldMd5[16] = {};
    int rc = CTL_LIB_OK;
    {
        std::shared_lock<std::shared_mutex> g(lib().table);
        // These values stay true after the table lock is released, because the functions that
        // alter the installed table hold the change lock.
        count = lib().installed.count;
        oldTs = lib().timestamp;
        memcpy(oldMd5, lib().md5, sizeof oldMd5);
        if (count > 0) {
            const CtlRecord* e = nullptr;
            // With a list installed, the signer's key must come from that list and not from the
            // candidate itself.
            if (fileSigner(buf, len, &lib().installed, &s, &ts, &e) < 0) {
                SEC_LOG(SEC_EROR, "%s: Error: Unable to retrieve signer info\n", kFn);
                rc = CTL_LIB_BAD_SIGNER;
                // A header that names no signer is not a trust list.
                if (CTL_GetFileSigner(buf, len, nullptr, &s, &ts) < 0)
                    rc = CTL_LIB_NO_SIGNER;
            } else if (e->role != CTL_ROLE_SAST) {
                // Only a signer of trust lists may replace the anchors.
                SEC_LOG(SEC_EROR, "%s: File signer does not have SAST role\n", kFn);
                rc = CTL_LIB_BAD_SIGNER;
            }
        }
    }
    // The table lock is gone before faLock is taken below. The key lookup takes the table lock
    // itself during file checks, so holding it across faLock would reverse the lock order.
    if (rc != CTL_LIB_OK)
        return rc;
    CtlTable* scratch = nullptr;
    // With nothing installed there is no earlier anchor, so the candidate's own records must name
    // its signer and give it the SAST role.
    if (count == 0) {
        int hdrLen = 0;
        if (memFileGetHdrLen(buf, len, &hdrLen) != FA_OK || hdrLen > len) {
            SEC_LOG(SEC_EROR, "%s: Unable to get file header size\n", kFn);
            return CTL_LIB_NO_SIGNER;
        }
        scratch = static_cast<CtlTable*>(calloc(1, sizeof(CtlTable)));
        if (!scratch)
            return CTL_LIB_UNKNOWN_ROLE;
        rc = ctlParseRecords(scratch, buf + hdrLen, len - hdrLen, nullptr);
        if (rc != CTL_LIB_OK) {
            SEC_LOG(SEC_EROR, "%s: Failed to parse CTL; rc = %d\n", kFn, rc);
            free(scratch);
            return CTL_LIB_NO_SIGNER;
        }
        const CtlRecord* e = nullptr;
        if (fileSigner(buf, len, scratch, &s, &ts, &e) < 0) {
            SEC_LOG(SEC_EROR, "%s: No CTL entry for file signer\n", kFn);
            free(scratch);
            return CTL_LIB_BAD_SIGNER;
        }
        // The role has to be read before scratch is freed, because e points into it. The signer's
        // key survives the free, since takeKey copied it into s.
        if (e->role != CTL_ROLE_SAST) {
            SEC_LOG(SEC_EROR, "%s: File signer does not have SAST role\n", kFn);
            free(scratch);
            return CTL_LIB_BAD_SIGNER;
        }
        free(scratch);
    }
    faLock();
    // Only the last path component goes to the check, so /usr/tmp/CTLFile.tlv is presented as
    // CTLFile.tlv.
    const uint8_t* content = validate_file_envelope(baseName(name), len, buf, &s);
    faUnlock();
    if (!content) {
        SEC_LOG(SEC_EROR, "%s: Envelope validation failed\n", kFn);
        return CTL_LIB_VALIDATION_FAILED;
    }
    if (count > 0) {
        // Both timestamp and digest must match to count as the same list. The disk is then left
        // alone and the caller gets CTL_LIB_OK.
        if (ts == oldTs && memcmp(digest, oldMd5, sizeof digest) == 0) {
            SEC_LOG(SEC_GENR, "%s: new CTL matches old, not updating\n", kFn);
            return CTL_LIB_OK;
        }
        // Equal timestamps with different bytes also count as not newer. With 100 against an
        // installed 200, the refuseRollback setting decides: when on, the list is rejected; when
        // off, the warning is logged and the install goes on.
        if (ts <= oldTs) {
            SEC_LOG(SEC_WARN, "CTL timestamp %u not newer than installed %u", ts, oldTs);
            if (lib().refuseRollback.load())
                return CTL_LIB_BAD_TIMESTAMP;
        }
    }
    // Install: the old file to the backup, the checked bytes over the file.
    CtlLib& l = lib();
    // The backup must be complete before the main file is truncated; if this copy fails, the
    // installed file has only been read and stays in use.
    if (exists(l.file)) {
        rc = ctlFileCopy(l.file, l.bak);
        if (rc != CTL_LIB_OK) {
            SEC_LOG(SEC_EROR, "%s: Failed to update CTL in flash\n", kFn);
            return rc;
        }
    }
    rc = writeCtl(l.file, buf, len);
    // The list is loaded back from disk, not from buf, so memory reflects what was really stored.
    if (rc == CTL_LIB_OK && updateFromFile(l.file) != CTL_LIB_OK)
        rc = CTL_LIB_COPY_FAILED;
    if (rc != CTL_LIB_OK) {
        SEC_LOG(SEC_EROR, "%s: Failed to update CTL in flash\n", kFn);
        // The backup is kept on this path, so the next ctlInit can put the previous list back. The
        // table in memory still holds the old records.
        return CTL_LIB_UPDATE_FAILED;
    }
    // Removing the backup is what completes an install. If the process stops before this line, the
    // next ctlInit copies the old list back over the new one.
    unlink(l.bak);
    return CTL_LIB_INSTALLED;
}

// Loads a file straight into memory without looking at its signer or envelope; ctlVerifyFile is
// the route that checks those and also stores the file.
int ctlUpdateFromFile(const char* path) {
    if (!path)
        return CTL_LIB_INVALID_ARG;
    ensureHook();
    std::lock_guard<std::mutex> change(lib().change);
    return updateFromFile(path);
}

int ctlVerifyFile(const char* path) {
    if (!path)
        return CTL_LIB_INVALID_ARG;
    uint8_t* bytes = static_cast<uint8_t*>(malloc(kCtlMaxFileLen));
    if (!bytes)
        return CTL_LIB_UNKNOWN_ROLE;
    int len = 0;
    int rc = readCtl(path, bytes, &len);
    // No lock is held here, because CTL_ValidateSignedCTL locks the change mutex itself and that
    // mutex cannot be locked twice by one thread.
    if (rc == CTL_LIB_OK)
        rc = CTL_ValidateSignedCTL(path, bytes, len);
    free(bytes);
    return rc;
}

// Only tests that the download is present; it fetches nothing.
int ctlRequestFile() {
    if (!exists(lib().download)) {
        SEC_LOG(SEC_EROR, "ctlRequestFile %s not exists", lib().download);
        return CTL_LIB_NO_DOWNLOAD;
    }
    return CTL_LIB_OK;
}

int ctlUpdateFromDownload() {
    int rc = ctlRequestFile();
    if (rc == CTL_LIB_OK) {
        rc = ctlVerifyFile(lib().download);
        // The download is removed whatever the outcome, so a rejected file is not tried again on
        // the next call.
        unlink(lib().download);
    }
    // The exact code is kept for ctlLastResult, since the return value folds each failure into
    // CTL_LIB_REQUEST_FAILED.
    lib().lastResult.store(rc);
    if (rc == CTL_LIB_OK || rc == CTL_LIB_INSTALLED)
        return rc;
    return CTL_LIB_REQUEST_FAILED;
}

// Returns CTL_LIB_OK for a loaded and verified list, 1 when there is no file, and
// CTL_LIB_REQUEST_FAILED when loading or verification fails. In the last two cases the table is
// left empty.
int ctlInit() {
    static const char kFn[] = "ctlInit";
    ensureHook();
    std::lock_guard<std::mutex> change(lib().change);
    CtlLib& l = lib();
    l.lastResult.store(0);
    const char* use = l.file;
    // A backup still on disk means the last install did not finish, so it goes back over the main
    // file. If that copy fails, the backup itself is loaded instead.
    if (exists(l.bak) && ctlFileCopy(l.bak, l.file) != CTL_LIB_OK) {
        SEC_LOG(SEC_EROR, "%s: Failed to restore from: %s \n", kFn, l.bak);
        use = l.bak;
    }
    clearInstalled();
    int result = 1;
    if (!exists(use)) {
        SEC_LOG(SEC_GENR, "%s: No CTL file: %s \n", kFn, use);
    } else if (updateFromFile(use) != CTL_LIB_OK) {
        SEC_LOG(SEC_EROR, "%s: CTL failed updating from: %s \n", kFn, use);
        result = CTL_LIB_REQUEST_FAILED;
    } else {
        int hdrLen = 0;
        faLock();
        // Loading comes before verification because the registered key lookup searches the
        // installed table; with an empty table it would find no signer.
        const int rc = diskVerifyFile(use, kCtlFileName, &hdrLen);
        faUnlock();
        if (rc == FA_OK) {
            // When the backup is the file in use it is the only good copy, so it stays.
            if (use != l.bak)
                unlink(l.bak);
            return CTL_LIB_OK;
        }
        SEC_LOG(SEC_EROR, "%s: CTL failed verification: %s \n", kFn, use);
        l.lastResult.store(CTL_LIB_VERIFY_FAILED);
        // Records that failed verification must not remain available to lookups.
        clearInstalled();
        result = CTL_LIB_REQUEST_FAILED;
    }
    if (use != l.bak)
        unlink(l.bak);
    return result;
}

void ctlFactoryReset() {
    // Holding the change lock keeps an install from writing the files again between their deletion
    // and the clearing of the table.
    std::lock_guard<std::mutex> change(lib().change);
    unlink(lib().file);
    unlink(lib().bak);
    unlink(lib().download);
    clearInstalled();
    SEC_LOG(SEC_GENR, "ctlFactoryReset(): CTL file deleted, table cleared\n");
}

// Copies a whole list file within the size limits. When the source cannot be read or has a wrong
// size, the destination is removed, so no outdated copy is left there.
int ctlFileCopy(const char* src, const char* dst) {
    if (!src || !dst)
        return CTL_LIB_INVALID_ARG;
    // The one byte beyond the limit reveals an oversized source: reading kCtlMaxFileLen + 1 bytes
    // proves the file is too long, and the copy fails instead of being cut short.
    uint8_t* bytes = static_cast<uint8_t*>(malloc(kCtlMaxFileLen + 1));
    if (!bytes)
        return CTL_LIB_UNKNOWN_ROLE;
    int rc = CTL_LIB_OK;
    const int fd = open(src, O_RDONLY | O_CLOEXEC);
    int got = 0;
    if (fd < 0) {
        rc = errno == ENOENT ? CTL_LIB_FILE_NOT_FOUND : CTL_LIB_FILE_IO;
    } else {
        while (got <= kCtlMaxFileLen) {
            const ssize_t n = read(fd, bytes + got, static_cast<size_t>(kCtlMaxFileLen + 1 - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                rc = CTL_LIB_FILE_IO;
                break;
            }
            if (n == 0)
                break;
            got += static_cast<int>(n);
        }
        close(fd);
        if (rc == CTL_LIB_OK && (got < kCtlMinFileLen || got > kCtlMaxFileLen))
            rc = CTL_LIB_COPY_FAILED;
    }
    if (rc == CTL_LIB_OK)
        rc = writeCtl(dst, bytes, got);
    else
        unlink(dst);
    free(bytes);
    return rc;
}

// Sets the directory and derives both file paths from it. No files are moved, and the table in
// memory stays as it is until the next load.
int ctlSetDirectory(const char* path) {
    if (!path || strlen(path) > kCtlMaxDirLen)
        return CTL_LIB_PATH_TOO_LONG;
    std::lock_guard<std::mutex> change(lib().change);
    CtlLib& l = lib();
    snprintf(l.dir, sizeof l.dir, "%s", path);
    // A slash is added only where it is missing, so /data and /data/ give the same file path. An
    // empty path also gets one, which places the files in the root directory.
    const char* sep = *path && path[strlen(path) - 1] == '/' ? "" : "/";
    snprintf(l.file, sizeof l.file, "%s%s%s", path, sep, kCtlFileName);
    snprintf(l.bak, sizeof l.bak, "%s%s%s", path, sep, kCtlBakName);
    return CTL_LIB_OK;
}

// These return pointers to the internal buffers, whose text changes when ctlSetDirectory runs; a
// caller that needs a lasting value should copy it.
const char* ctlDirectory() { return lib().dir; }
const char* ctlFilePath() { return lib().file; }
const char* ctlBakPath() { return lib().bak; }

int ctlSetFilename(const char* name) {
    if (!name || strlen(name) > kCtlMaxNameLen)
        return CTL_LIB_NAME_TOO_LONG;
    std::lock_guard<std::mutex> change(lib().change);
    snprintf(lib().name, sizeof lib().name, "%s", name);
    return CTL_LIB_OK;
}

void ctlSetDownloadPath(const char* path) {
    std::lock_guard<std::mutex> change(lib().change);
    // Null brings back the default download path.
    snprintf(lib().download, sizeof lib().download, "%s", path ? path : kCtlDownloadPath);
}

// Reports the result of the latest ctlUpdateFromDownload, the verification failure stored by
// ctlInit, or 0 after a start without one.
int ctlLastResult() { return lib().lastResult.load(); }

int ctlTftpKeyFlag() {
    std::shared_lock<std::shared_mutex> g(lib().table);
    return lib().tftpKey;
}

// Belongs to the list in memory and is 0 when none is loaded; CTL_ValidateSignedCTL compares
// candidates against the same value.
uint32_t ctlTimestamp() {
    std::shared_lock<std::shared_mutex> g(lib().table);
    return lib().timestamp;
}

void ctlSetRefuseRollback(int on) { lib().refuseRollback.store(on ? 1 : 0); }

void ctlLoadSettings() {
    char v[kProductSettingMax] = {};
    // Only the exact text 1 turns the refusal on. A setting that cannot be read, or holds anything
    // else, turns it off, even if it was on before.
    ctlSetRefuseRollback(prodSet_get("vaultd.ctl.refuseRollback", v, sizeof v) == 0 &&
                         strcmp(v, "1") == 0);
}

// Keeps the table lock for the life of the object. The same thread must not install, reload or
// reset the list meanwhile, as those need the lock exclusively and would wait on it forever.
CtlReadLock::CtlReadLock() : lock_(lib().table) {}
CtlReadLock::~CtlReadLock() = default;
// The reference, like the digest pointer below and the entries found through it, is valid only
// while this object lives.
const CtlTable& CtlReadLock::table() const { return lib().installed; }
const uint8_t* CtlReadLock::md5() const { return lib().md5; }
