/*
 * Checks a signed file against the installed trust list, then rewrites it in place without its
 * signature header, or as plain content when it was encrypted. verifyFile is the main path: it
 * tests the arguments and file access, takes the busy word, has diskVerifyFile check the
 * signature, then either decrypts through pkeyDecrSymKey and symkeyDecrFile or calls strip. Errors
 * go through Check, which keeps one record for the caller and copies it to a daemon-wide record
 * behind a mutex. The encryption info is read only after diskVerifyFile has succeeded and while
 * the busy word is still held. vfyPathAllowed is a separate test of the path that verifyFile does
 * not call itself.
 */
#include "sec_fileauth.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "file_auth_util.h"
#include "sec_filedecr.h"
#include "sec_log.h"
#include "sec_req.h"
#include "sec_res.h"

static const char kSecLogModule[] = "vaultd_fileauth/sec_fileauth";

namespace {

constexpr unsigned kBusyWaitMs = 200;
// The limit counts sleeps, not looks: with 50 sleeps of 200 ms a caller waits about 10 seconds,
// and the 51st failed look gives up.
constexpr int kBusyTries = 50;
// Fills the subcode, which otherwise holds an errno, when write returns 0 and so leaves no errno
// to report.
constexpr uint32_t kSysShortWrite = 1000;

struct FaErrShared {
    std::mutex lock;       // guards rec
    SecErrRecord rec{};
};
// A function-local static is built on first use, and C++ makes that first use thread-safe, so
// callers in other files need not care about start-up order.
FaErrShared& shared() {
    static FaErrShared s;
    return s;
}

// Null means realSleep. It is atomic because a check on another thread may load it while it is
// being replaced.
std::atomic<VfySleepFn> gSleep{nullptr};

void realSleep(unsigned ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time left back into ts, so a signal neither cuts the wait short nor
    // starts it again from the full length.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void fill(SecErrRecord* r, uint32_t cls, uint32_t sub, const char* desc) {
    r->errClass = cls;
    r->subcode = sub;
    // Class 0 with subcode 0 means "no error", so its text is emptied whatever the caller passed.
    // Longer texts are cut to the size of desc.
    if ((cls == 0 && sub == 0) || !desc)
        r->desc[0] = '\0';
    else
        snprintf(r->desc, sizeof r->desc, "%s", desc);
}

// One check's record: kept for its caller and copied to the daemon's.
struct Check {
    SecErrRecord err{};
    // Writes both copies, so the caller's record and the daemon's agree. Code that changes err
    // directly must update the daemon's record itself, as the decryption calls do.
    void set(uint32_t cls, uint32_t sub, const char* desc) {
        fill(&err, cls, sub, desc);
        fileAuthErr_set(cls, sub, desc);
    }
    void code(int c) { set(SEC_ERR_VERIFY, fileAuthErrToVerifySubcode(c), fileAuthErrName(c)); }
};

// Holds the verify-busy word for one check.
struct BusyHold {
    bool held = false;
    // Runs on each return from verifyFile, after done() has copied the error out. It unlocks only
    // if the lock was really taken, so the timeout path does not release another thread's hold.
    ~BusyHold() {
        if (held)
            faUnlock();
    }
};

// True only for something below root, not root itself. The path must already be resolved, since
// only root is resolved here. With root "/tmp", "/tmp/a" passes, while "/tmpx/a" fails because its
// character at index 4 is not a slash. A root that cannot be resolved contains nothing.
bool under(const std::string& path, const char* root) {
    char r[PATH_MAX];
    if (!realpath(root, r))
        return false;
    const size_t n = strlen(r);
    return path.compare(0, n, r) == 0 && path.size() > n + 1 && path[n] == '/';
}

// Copies the file from hdrLen on into a new file beside it and renames that
// over it: 0, or 1 with the file unchanged and the reason in the record.
int strip(const char* path, int hdrLen, const struct stat* verified, Check& c) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a link. The rename at the end
    // would replace the link itself, not the file it points to.
    const int in = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        c.set(SEC_ERR_SYS, static_cast<uint32_t>(errno), "sgn file rd fopen");
        return 1;
    }
    struct stat st {};
    // The bytes stripped are those checked: the same file, unchanged since.
    if (fstat(in, &st) != 0 || (verified && (st.st_dev != verified->st_dev ||
                                             st.st_ino != verified->st_ino ||
                                             st.st_size != verified->st_size ||
                                             st.st_mtim.tv_sec != verified->st_mtim.tv_sec ||
                                             st.st_mtim.tv_nsec != verified->st_mtim.tv_nsec))) {
        // ESTALE is set by hand because a changed file is no failed system call and leaves no
        // errno.
        SEC_LOG(SEC_EROR, "sgn file changed while verified <%s>", path);
        c.set(SEC_ERR_SYS, ESTALE, "sgn file rd fopen");
        close(in);
        return 1;
    }
    if (lseek(in, hdrLen, SEEK_SET) != hdrLen) {
        c.set(SEC_ERR_SYS, static_cast<uint32_t>(errno), "sgn file rd fseek");
        close(in);
        return 1;
    }
    // The temporary file must be in the same folder, as rename cannot cross file systems. A path
    // with no slash works too: rfind gives npos, npos + 1 wraps to 0, and the name lands in the
    // current folder.
    std::string tmp(path);
    const size_t slash = tmp.rfind('/');
    tmp = tmp.substr(0, slash + 1) + ".sgnXXXXXX";
    std::string tmpl = tmp;
    // mkstemp replaces the X characters in tmpl with the name it chose, so tmpl, not tmp, is what
    // the rename and unlink below need.
    const int out = mkstemp(tmpl.data());
    if (out < 0) {
        c.set(SEC_ERR_SYS, static_cast<uint32_t>(errno), "tmp sgn file wr fopen");
        close(in);
        return 1;
    }
    int rc = 0;
    char buf[1024];
    for (;;) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            c.set(SEC_ERR_SYS, static_cast<uint32_t>(errno), "sgn file fread");
            rc = 1;
            break;
        }
        if (n == 0)
            break;
        // write may take fewer bytes than asked, so the rest of the block is offered again until
        // all n are out.
        ssize_t put = 0;
        while (put < n) {
            const ssize_t w = write(out, buf + put, static_cast<size_t>(n - put));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                if (w < 0)
                    c.set(SEC_ERR_SYS, static_cast<uint32_t>(errno), "tmp sgn file fwrite");
                else
                    c.set(SEC_ERR_SYS, kSysShortWrite, "tmp sgn file incomplete fwrite");
                rc = 1;
                break;
            }
            put += w;
        }
        if (rc)
            break;
    }
    close(in);
    // mkstemp creates the file for its owner only, so the original mode bits are put back. The
    // data is flushed before the rename, so that a crash does not leave the real name on content
    // that never reached the disk.
    if (rc == 0 && (fchmod(out, st.st_mode & 07777) != 0 || fsync(out) != 0)) {
        c.set(SEC_ERR_SYS, static_cast<uint32_t>(errno), "tmp sgn file fwrite");
        rc = 1;
    }
    // The descriptor is closed on failure too, but a close error is recorded only when nothing
    // failed earlier, so the first reason stays in the record.
    if (close(out) != 0 && rc == 0) {
        c.set(SEC_ERR_SYS, static_cast<uint32_t>(errno), "tmp sgn file fwrite");
        rc = 1;
    }
    // rename swaps the file in one step: a reader opening the path gets the whole old file or the
    // whole new one, never a part.
    if (rc == 0 && rename(tmpl.c_str(), path) != 0) {
        c.set(SEC_ERR_SYS, static_cast<uint32_t>(errno), "tmp sgn to orig sgn copy ");
        rc = 1;
    }
    if (rc != 0)
        unlink(tmpl.c_str());
    return rc;
}

}  // namespace

void fileAuthErr_set(uint32_t errClass, uint32_t subcode, const char* desc) {
    std::lock_guard<std::mutex> g(shared().lock);
    fill(&shared().rec, errClass, subcode, desc);
}

// Returns a copy made under the lock, so the caller can read it while another check writes a new
// record.
SecErrRecord fileAuthErr_get() {
    std::lock_guard<std::mutex> g(shared().lock);
    return shared().rec;
}

const char* fileAuthErrName(int code) { return fileAuthErrText(code); }

// The verify subcodes follow the file-check codes in the same order, 3 higher. A code added inside
// this range on one side needs its partner on the other, or later codes map to the wrong subcode.
uint32_t fileAuthErrToVerifySubcode(int code) {
    if (code >= FA_INVALID_PARAM && code <= FA_BAD_CONTENT_HASH)
        return static_cast<uint32_t>(code) + 3;
    return SEC_VERIFY_UNKNOWN_ERR;
}

void setVerifyBusy(int busy) {
    if (busy == 1)
        faLock();
    else if (busy == 0)
        faUnlock();
}

void verifyFile_setSleep(VfySleepFn fn) { gSleep.store(fn); }

int vfyPathAllowed(const char* path) {
    // Catches ".." in the middle of a path and at its end. The length test keeps the pointer from
    // going before the start of a path shorter than three characters.
    if (!path || path[0] != '/' || strstr(path, "/../") ||
        (strlen(path) >= 3 && strcmp(path + strlen(path) - 3, "/..") == 0))
        return 0;
    struct stat st {};
    // lstat does not follow a link in the last part, so a link is refused here even when it points
    // to a regular file.
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    // Links among the folders are resolved here, so the tests below judge where the file really
    // is, not how the path is spelled.
    char real[PATH_MAX];
    if (!realpath(path, real))
        return 0;
    const std::string r(real);
    // Must come before the test of the temporary folders, because vaultd's own folder may lie
    // inside one of them and would then be allowed.
    if (under(r, secRes_varDir()))
        return 0;
    return under(r, "/tmp") || under(r, "/usr/tmp") || under(r, "/var/tmp") ? 1 : 0;
}

// Passes no stat to strip, so the file is not compared with an earlier state. A null path or
// negative length returns 1 without setting a record.
int stripSgnHdr(const char* path, int hdrLen) {
    Check c;
    if (!path || hdrLen < 0)
        return 1;
    return strip(path, hdrLen, nullptr, c);
}

int verifyFile(const char* path, const char* expectedName, int encExpected, SecErrRecord* err) {
    Check c;
    fileAuthErr_set(0, 0, nullptr);
    int result = SEC_RES_VFY_FAILED;
    bool encrypted = false;
    // Each return below goes through done, which logs failures and copies the record to *err. A
    // bare return would leave the caller's record unset.
    auto done = [&](int r) {
        if (r != SEC_RES_VFY_SUCCESS && r != SEC_RES_VFY_DECR_SUCCESS)
            SEC_LOG(SEC_EROR, "verify%s FAILED, <%s>", encrypted ? "/decryption" : "",
                    path ? path : "");
        if (err)
            *err = c.err;
        return r;
    };
    if (!path || !*path || !expectedName || !*expectedName) {
        c.set(SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG, "bad arg");
        return done(result);
    }
    struct stat st {};
    if (stat(path, &st) != 0) {
        const int e = errno;
        SEC_LOG(SEC_EROR, "file not found <%s>, errno %d", path, e);
        c.set(SEC_ERR_SYS, static_cast<uint32_t>(e), "sgn file not found");
        return done(result);
    }
    if (access(path, R_OK) != 0) {
        const int e = errno;
        SEC_LOG(SEC_EROR, "no file read permission <%s>, errno %d", path, e);
        c.set(SEC_ERR_SYS, static_cast<uint32_t>(e), "sgn file not readable");
        return done(result);
    }
    if (access(path, W_OK) != 0) {
        const int e = errno;
        SEC_LOG(SEC_EROR, "no file write permission <%s>, errno %d", path, e);
        c.set(SEC_ERR_SYS, static_cast<uint32_t>(e), "sgn file not writeable");
        return done(result);
    }
    if (ctlState() != CTL_STATE_INSTALLED) {
        SEC_LOG(SEC_EROR, "no CTL, can't verify file <%s>", path);
        c.set(SEC_ERR_VERIFY, SEC_VERIFY_NO_CTL, "no ctl");
        return done(result);
    }
    BusyHold busy;
    // Tests before it sleeps, so a free word costs no wait. held is assigned in the condition
    // itself, so BusyHold knows the outcome on every way out.
    for (int i = 0; !(busy.held = faTryLock() == 1); ++i) {
        if (i == kBusyTries) {
            c.set(SEC_ERR_VERIFY, SEC_VERIFY_RESOURCE_BUSY, "verify resource busy");
            return done(result);
        }
        VfySleepFn fn = gSleep.load();
        (fn ? fn : realSleep)(kBusyWaitMs);
    }
    // The size and identity of the file checked, so the strip takes the same bytes.
    if (stat(path, &st) != 0) {
        const int e = errno;
        SEC_LOG(SEC_EROR, "failed to get file size <%s>, errno %d", path, e);
        c.set(SEC_ERR_SYS, static_cast<uint32_t>(e), "get orig file size fail");
        return done(result);
    }
    int hdrLen = 0;
    int rc = diskVerifyFile(path, expectedName, &hdrLen);
    if (rc != FA_OK) {
        c.code(rc);
        SEC_LOG(SEC_EROR, "sgn verify file failed <%s>, errclass %d, errcode %d (%s)", path,
                SEC_ERR_VERIFY, static_cast<int>(fileAuthErrToVerifySubcode(rc)),
                fileAuthErrName(rc));
        return done(result);
    }
    // A signed file must have a header. With length 0, strip would copy the whole file unchanged
    // and report success.
    if (hdrLen <= 0) {
        c.set(SEC_ERR_VERIFY, SEC_VERIFY_UNKNOWN_ERR, "verification error");
        return done(result);
    }
    const FileEncInfo* enc = getFileEncInfo();
    // Set before the result is tested so that the failure log in done says "verify/decryption" for
    // an encrypted file.
    encrypted = enc->encrypted != 0;
    if (enc->result != FA_OK) {
        c.code(enc->result);
        SEC_LOG(SEC_EROR, "error in encr info <%s>, errclass %d, errcode %d (%s)", path,
                SEC_ERR_VERIFY, static_cast<int>(fileAuthErrToVerifySubcode(enc->result)),
                fileAuthErrName(enc->result));
        return done(result);
    }
    encrypted = enc->encrypted != 0;
    // Only this mismatch is an error. An encrypted file that the caller did not expect to be
    // encrypted is logged and decrypted all the same.
    if (encExpected && !encrypted) {
        c.set(SEC_ERR_VERIFY, SEC_VERIFY_MISC_ERR, "file not encrypted");
        return done(SEC_RES_FILE_NOT_ENCR);
    }
    if (encrypted) {
        if (!encExpected)
            SEC_LOG(SEC_GENR, "file is encr (flagged non-encr), <%s>", path);
        if (enc->keyUsage != 0) {
            c.set(SEC_ERR_VERIFY, SEC_VERIFY_BAD_ENC_KEY_USAGE,
                  enc->keyUsage == 1 ? "key-use-symmetric n/a" : "invalid key-usage");
            return done(result);
        }
        unsigned char* key = nullptr;
        // On success the key buffer belongs to this function and must go back through symKeyFree
        // with the same length. On failure no buffer is handed over.
        const int keyLen = pkeyDecrSymKey(enc, &key, &c.err);
        if (keyLen <= 0) {
            if (c.err.errClass == 0)
                c.set(SEC_ERR_VERIFY, SEC_VERIFY_DECR_FAILURE, "pkey decr");
            SEC_LOG(SEC_EROR, "pkey decr using %s pkey failed", enc->keySource == 0 ? "MIC" : "LSC");
            // Two causes get results of their own: no matching private key, and failed decryption.
            // The others stay VFY_FAILED, with the detail in the record.
            if (c.err.errClass == SEC_ERR_VERIFY && c.err.subcode == SEC_VERIFY_PUBKEY_MISMATCH)
                return done(SEC_RES_PKEY_MISMATCH);
            if (c.err.errClass == SEC_ERR_VERIFY && c.err.subcode == SEC_VERIFY_DECR_FAILURE)
                return done(SEC_RES_DECR_FAILED);
            return done(result);
        }
        // A failed save is only logged, as the decryption below uses the local key and not the
        // saved one.
        if (saveSymmKey(enc->encAlg, key, keyLen) != 0)
            SEC_LOG(SEC_EROR, "failed to save symmetric key for future use");
        // This also drops the header, since decryption starts at enc->hdrLen, so strip is not
        // needed on this path. The key is wiped right after its last use, before the result is
        // looked at.
        const int n = symkeyDecrFile(path, enc, key, keyLen, &c.err);
        symKeyFree(key, keyLen);
        if (n > 0)
            return done(SEC_RES_VFY_DECR_SUCCESS);
        SEC_LOG(SEC_EROR, "sym key decr failed, file <%s>", path);
        if (c.err.errClass == 0)
            c.set(SEC_ERR_VERIFY, SEC_VERIFY_DECR_FAILURE, "sym key decr");
        if (c.err.errClass == SEC_ERR_VERIFY && c.err.subcode == SEC_VERIFY_DECR_FAILURE)
            return done(SEC_RES_DECR_FAILED);
        return done(result);
    }
    if (strip(path, hdrLen, &st, c) != 0) {
        SEC_LOG(SEC_EROR, "failed to strip envelope hdr, <%s>", path);
        return done(result);
    }
    return done(SEC_RES_VFY_SUCCESS);
}
