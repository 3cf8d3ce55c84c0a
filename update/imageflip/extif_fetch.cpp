// Bringing one file of a load into a local folder: through the TFTP daemon
// from the load server, or from a "local:" folder; then its authentication
// by seald and the length of its signed header.
#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "imageflip.h"
#include "mosk_status.h"
#include "sec_kit.h"
#include "seald_clnt.h"
#include "tftp_client.h"

// Obtains one file and decides whether it may be used. ext_fetch checks the names, transfers the
// file or finds it in place, and then has it authenticated. Its result tells the stages apart: -1
// for a refused name or failed stat, -2 for a file not obtained, -3 for one not accepted.
// ext_authenticate asks the verifier in gOps first and tries the rules for unsigned files only
// after a refusal.
static const char* const kIflModule = "extif";

namespace {

int platformTftpGet(const char* remote, const char* local, int* status) {
    return GetFileUsingTFTPWithPriority(remote, local, 1, 0, 1, 5, status);
}

// The address is in network byte order, just as inet_pton stored it in s_addr.
int platformSetLoadServer(uint32_t addr) {
    StatusInfo st{};
    st.load_server = addr;
    return setLoadServerStatus(&st);
}

const ExtFetchOps kOps = {platformTftpGet, platformSetLoadServer, seald_verify};
const ExtFetchOps* gOps = &kOps;

// Compares from the last dot on, ignoring case: "a.SBN" matches ".sbn", "a.bin.tmp" does not match
// ".bin".
bool hasExt(const char* path, const char* ext) {
    const char* dot = std::strrchr(path, '.');
    return dot && !strcasecmp(dot, ext);
}

}  // namespace

void ext_setFetchOps(const ExtFetchOps* ops) { gOps = ops ? ops : &kOps; }

// Fails on files shorter than 32 bytes. Without the leading bytes 1, 0, 2 the length is 0, meaning
// no header. Otherwise bytes 8 and 9 hold it, high byte first: 0x01 0x90 gives 400.
int ext_headerLength(const char* path, int* hdrLen) {
    uint8_t b[32];
    FILE* fp = std::fopen(path, "rb");
    if (!fp)
        return -1;
    size_t n = std::fread(b, 1, sizeof b, fp);
    std::fclose(fp);
    if (n < sizeof b)
        return -1;
    *hdrLen = (b[0] == 1 && b[1] == 0 && b[2] == 2) ? (b[8] << 8 | b[9]) : 0;
    return 0;
}

// The expected digest stands as 32 hex digits within the file's first 48 bytes. Those 48 bytes are
// therefore hashed as zeros, then the rest of the file as it is. A shorter file fails.
int ext_md5Ok(const char* path) {
    FILE* fp = std::fopen(path, "rb");
    uint8_t head[48];
    SecKitMd* md = secKit_mdNew(SEC_KIT_MD5);
    static const uint8_t kZero[48] = {};
    bool ok = fp && md && std::fread(head, 1, sizeof head, fp) == sizeof head &&
              secKit_mdUpdate(md, kZero, sizeof kZero) == 0;
    uint8_t buf[65536];
    size_t n;
    while (ok && (n = std::fread(buf, 1, sizeof buf, fp)) > 0)
        ok = secKit_mdUpdate(md, buf, n) == 0;
    // fread also returns 0 on a read error, which must not pass for the end of the file.
    ok = ok && !std::ferror(fp);
    unsigned char digest[kSecKitMaxDigestLen];
    unsigned len = 0;
    ok = ok && secKit_mdFinal(md, digest, &len) == 0 && len == kSecKitMd5Len;
    if (fp)
        std::fclose(fp);
    secKit_mdFree(md);
    if (!ok) {
        IFL_LOG(LOG_ERR, "md5sum calculation on %s failed\n", path);
        return 0;
    }
    // Each snprintf writes two digits and a zero that the next one overwrites; the last zero lands
    // in hex[32].
    char hex[33];
    for (unsigned i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    char stored[33];
    std::memcpy(stored, head, 32);
    stored[32] = 0;
    if (strncasecmp(stored, hex, 32) != 0) {
        IFL_LOG(LOG_ERR, "%s:%s\n", stored, hex);
        return 0;
    }
    return 1;
}

int ext_authenticate(const char* path, int* hdrLen) {
    if (gOps->verify(path, hdrLen) == 0)
        return 0;
    // Without bit 0x8000 in the hardware major, or for an .sbn file, the verifier's refusal is
    // final.
    uint32_t major = ext_hwMajor();
    if (!(major & 0x8000) || hasExt(path, ".sbn"))
        return -1;
    // Development hardware may run unsigned files, only where the product
    // allows it.
    if (!ifl_allowUnsigned()) {
        IFL_LOG(LOG_ERR, "Unsigned %s refused (hw_major == 0x%X)\n", path, major);
        return -1;
    }
    // Only .bin files take the MD5 check; other endings go straight to the header length.
    if (hasExt(path, ".bin") && !ext_md5Ok(path)) {
        IFL_LOG(LOG_ERR, "%s md5sum failure\n", path);
        return -1;
    }
    IFL_LOG(LOG_INFO, "Skip Auth(hw_major == 0x%X): %s\n", major, path);
    return ext_headerLength(path, hdrLen);
}

int ext_fetch(const char* prefix, const char* name, const char* localPath, int* hdrLen) {
    *hdrLen = 0;
    // Both parts are checked before they form a path. An empty prefix is allowed and adds no
    // slash.
    if (!upd_plainName(name) || (*prefix && !upd_plainName(prefix))) {
        IFL_LOG(LOG_ERR, "Refused file name %s/%s\n", prefix, name);
        return -1;
    }
    char remote[256];
    std::snprintf(remote, sizeof remote, "%s%s%s", prefix, *prefix ? "/" : "", name);
    struct stat st{};
    // Local mode copies nothing: the file must already be readable at localPath.
    if (Cfg.localMode) {
        if (access(localPath, R_OK) != 0) {
            IFL_LOG(LOG_ERR, "local:%s not exist\n", localPath);
            return -2;
        }
    } else {
        // An empty setting leaves the current load server unchanged.
        if (Cfg.loadServer[0]) {
            in_addr a{};
            if (inet_pton(AF_INET, Cfg.loadServer, &a) != 1) {
                IFL_LOG(LOG_ERR, "Unable to convert %s to IP address\n", Cfg.loadServer);
                return -2;
            }
            IFL_LOG(LOG_INFO, "Changing load_server to %s\n", Cfg.loadServer);
            // Nonzero means success here, while tftpGet and verify report it with 0.
            if (!gOps->setLoadServer(a.s_addr)) {
                IFL_LOG(LOG_ERR, "Unable to set load server\n");
                return -2;
            }
        }
        // The call's result and the transfer status are separate; both must be 0.
        int status = 0;
        int rc = gOps->tftpGet(remote, localPath, &status);
        if (rc != 0 || status != 0) {
            const char* text = tftpErrorText(status);
            IFL_LOG(LOG_ERR, "TFTP %s fail. err = %d, status = 0x%x(%s)\n", remote, rc,
                    static_cast<unsigned>(status), text ? text : "Unknown");
            return -2;
        }
    }
    if (stat(localPath, &st) != 0) {
        IFL_LOG(LOG_ERR, "stat fail after tftp %s\n", remote);
        return -1;
    }
    IFL_LOG(LOG_INFO, "TFTP success: %s(%d bytes) received\n", remote, static_cast<int>(st.st_size));
    if (Cfg.noAuth) {
        IFL_LOG(LOG_INFO, "Skip Auth(NO_AUTH): %s\n", remote);
        // The header length is still read, so a file under 32 bytes fails even with authentication
        // off.
        return ext_headerLength(localPath, hdrLen) < 0 ? -3 : 0;
    }
    if (ext_authenticate(localPath, hdrLen) != 0) {
        IFL_LOG(LOG_ERR, "TFTP %s authentication fail\n", remote);
        // A file that failed authentication stays at localPath only with keepDownloads set.
        if (!Cfg.keepDownloads)
            unlink(localPath);
        return -3;
    }
    IFL_LOG(LOG_INFO, "TFTP %s authentication success\n", remote);
    return 0;
}
