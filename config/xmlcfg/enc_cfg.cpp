// EncCfgFile: the XML configuration's container, a random file key wrapped
// under the product's wrapping key, then the data under the file key. The
// format is what every handset of the product reads, so it stays as it is:
// unauthenticated CBC, with the wrapper's CRC inside as the only check.
#include <fcntl.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "devio.h"

#include "encfile.h"
#include "product_settings.h"
#include "xml_cfg_internal.h"

namespace {

constexpr const char* kWrapKeySetting = "prefsd.xmlcfg.wrapKey";
// A setting of 31 characters and its closing NUL fill the 32 key bytes exactly, so the last byte
// of the wrapping key is 0.
constexpr size_t kWrapKeyChars = kEncCfgKeySize - 1;  // taken with its NUL
// The largest plain data whose padded form fits dataLength.
constexpr size_t kMaxPlain = kEncCfgMaxDataLength - 1;
constexpr char kRngDevice[] = "/dev/omap_rng";

EncCfgKeySource g_keySource = nullptr;  // set before any thread seals, then only read

// Fills out completely or fails. A read may return fewer bytes than asked, so the loop goes on
// from where it stopped: after 20 of 32 bytes it asks for the remaining 12. On -1 the buffer may
// be partly filled and must not be used as a key.
int readRngDevice(uint8_t* out, size_t len) {
    int fd = devio_open(kRngDevice, O_RDONLY);
    if (fd < 0) {
        syslog(LOG_ERR, "open %s failed : %m\n", kRngDevice);
        return -1;
    }
    size_t got = 0;
    while (got < len) {
        ssize_t n = devio_read(fd, out + got, len - got);
        // An interrupted read delivered nothing and is simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        // End of file counts as a failure too; without this, a read returning 0 would loop for
        // ever.
        if (n <= 0) {
            syslog(LOG_ERR, "read %s failed : %m\n", kRngDevice);
            break;
        }
        got += static_cast<size_t>(n);
    }
    devio_close(fd);
    return got == len ? 0 : -1;
}

// A source that has been set replaces the device entirely: when it fails, the device is not tried
// instead.
int makeFileKey(uint8_t* out, size_t len) {
    return g_keySource ? g_keySource(out, len) : readRngDevice(out, len);
}

// Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 as a plain
// int would not fit. The caller must have checked that four bytes are there.
uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Writes the high byte first, whatever the host's byte order: 48 becomes 00 00 00 30.
bool appendBe32(XmlCfgBuffer& b, uint32_t v) {
    const uint8_t p[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return xmlCfgAppend(b, p, sizeof p);
}

// One cipher run under a 32-byte key (AES key, then IV); the result is
// released with EncFile_free.
struct CipherOut {
    // The destructor releases the block on every way out of the caller. A copy would release the
    // same block twice, so pass this by reference.
    unsigned char* p = nullptr;
    unsigned int len = 0;
    ~CipherOut() { EncFile_free(p, len); }
};

// The first 16 bytes of key32 are the AES key and the next 16 the IV, so key32 must point to 32
// readable bytes. The length is narrowed to unsigned int, which the callers' own limits allow.
// Results other than -1 and -3 are not logged here; the callers log the step that failed.
bool cipher(bool encrypt, const uint8_t* key32, const uint8_t* in, size_t len, CipherOut& out) {
    int r = EncFile_aes128Cbc(encrypt, key32, key32 + 16, in, static_cast<unsigned int>(len),
                              &out.p, &out.len);
    if (r == -1)
        syslog(LOG_ERR, "EVP_CIPHER_CTX_init failed\n");
    else if (r == -3)
        syslog(LOG_ERR, "malloc failed\n");
    return r == 0;
}

}  // namespace

void encCfg_setKeySource(EncCfgKeySource source) { g_keySource = source; }

// On failure key is left as it was, so the caller must look at the result before using it.
int encCfgWrappingKey(EncCfgKey& key) {
    char v[kProductSettingMax] = {};
    // The length must match exactly: a shorter value is not padded and a longer one is not cut.
    bool ok = prodSet_get(kWrapKeySetting, v, sizeof v) == 0 && std::strlen(v) == kWrapKeyChars;
    if (ok)
        std::memcpy(key.bytes, v, kEncCfgKeySize);
    else
        syslog(LOG_ERR, "No %zu-character %s in the product settings", kWrapKeyChars,
               kWrapKeySetting);
    // explicit_bzero is used because a plain memset of a buffer that is not read again may be
    // optimised away.
    explicit_bzero(v, sizeof v);
    return ok ? 0 : -1;
}

// Appends two parts to out, each behind a four-byte length: the wrapped file key, then the data.
// Five plain bytes give 4 + 48 + 4 + 16 = 72, as padding takes the 32-byte key to 48 and the data
// to 16. Both cipher runs finish before the first append, so a key or cipher failure adds nothing.
// After a failed append out may hold a part, so use it on ENCCFG_OK only.
int encCfgSeal(const EncCfgKey& wrap, const uint8_t* plain, size_t len, XmlCfgBuffer& out) {
    if (len > kMaxPlain || (!plain && len)) {
        syslog(LOG_ERR, "loadFile failed: %zu bytes is too long\n", len);
        return ENCCFG_LOAD_FAILED;
    }
    // A fresh key for every file: two exports of one configuration differ.
    uint8_t fileKey[kEncCfgKeySize];
    CipherOut wrapped, data;
    int r = ENCCFG_OK;
    if (makeFileKey(fileKey, sizeof fileKey) != 0 ||
        !cipher(true, wrap.bytes, fileKey, sizeof fileKey, wrapped)) {
        syslog(LOG_ERR, "Key generation failed\n");
        r = ENCCFG_KEY_FAILED;
    } else {
        syslog(LOG_DEBUG, "getSecrateKey done\n");
        // The file key carries its own IV in its second half, so a new key brings a new IV as
        // well.
        if (!cipher(true, fileKey, plain, len, data)) {
            syslog(LOG_ERR, "encrypt_data failed\n");
            r = ENCCFG_ENCRYPT_FAILED;
        } else {
            syslog(LOG_DEBUG, "encrypt_data done\n");
            if (!appendBe32(out, wrapped.len) || !xmlCfgAppend(out, wrapped.p, wrapped.len) ||
                !appendBe32(out, data.len) || !xmlCfgAppend(out, data.p, data.len)) {
                syslog(LOG_ERR, "malloc failed\n");
                r = ENCCFG_WRITE_FAILED;
            }
        }
    }
    explicit_bzero(fileKey, sizeof fileKey);
    return r;
}

namespace {

// Walks the container front to back and checks each length before reading what it covers. In a
// 72-byte container the key length is at 0, the wrapped key at 4, the data length at 52 and the
// data at 56.
int openContainer(const char* name, const EncCfgKey& wrap, const uint8_t* c, size_t len,
                  XmlCfgBuffer& plain) {
    if (len < 4) {
        syslog(LOG_ERR, "fread %s failed\n", name);
        return ENCCFG_LOAD_FAILED;
    }
    const uint32_t keyLength = be32(c);
    // This limit must come before the sum below: where size_t has 32 bits, a length of 0xFFFFFFF8
    // plus 8 would wrap to 0 and pass.
    if (keyLength > kEncCfgMaxKeyLength) {
        syslog(LOG_ERR, "Invalid format keylen=%d", static_cast<int>(keyLength));
        return ENCCFG_LOAD_FAILED;
    }
    // The 8 covers both length fields, so the data length can be read once this holds.
    if (len < 8 + static_cast<size_t>(keyLength)) {
        syslog(LOG_ERR, "fread %s failed\n", name);
        return ENCCFG_LOAD_FAILED;
    }
    const uint8_t* key = c + 4;
    const uint32_t dataLength = be32(key + keyLength);
    if (dataLength == 0 || dataLength > kEncCfgMaxDataLength) {
        syslog(LOG_ERR, "Invalid Cfg Data length\n");
        return ENCCFG_LOAD_FAILED;
    }
    const uint8_t* data = key + keyLength + 4;
    // The check above keeps this subtraction from going below zero. More bytes than dataLength are
    // accepted and ignored.
    if (len - (8 + keyLength) < dataLength) {
        syslog(LOG_ERR, "fread %s failed\n", name);
        return ENCCFG_LOAD_FAILED;
    }
    syslog(LOG_DEBUG, "readEncCfgFile(%s) done\n", name);

    CipherOut fileKey, out;
    // Anything but a whole 32-byte key could not be used as key and IV.
    if (!cipher(false, wrap.bytes, key, keyLength, fileKey) || fileKey.len != kEncCfgKeySize) {
        syslog(LOG_ERR, "decrypt_data failed(enc_key)\n");
        return ENCCFG_UNWRAP_FAILED;
    }
    syslog(LOG_DEBUG, "Decrypt secrete  done\n");
    if (!cipher(false, fileKey.p, data, dataLength, out)) {
        syslog(LOG_ERR, "decrypt_data failed(enc_cfg)\n");
        return ENCCFG_DECRYPT_FAILED;
    }
    syslog(LOG_DEBUG, "Decrypt data  done\n");
    // The first write to plain, so a failure in the earlier steps leaves it unchanged.
    if (!xmlCfgAppend(plain, out.p, out.len)) {
        syslog(LOG_ERR, "malloc failed\n");
        return ENCCFG_WRITE_FAILED;
    }
    return ENCCFG_OK;
}

}  // namespace

// The name serves the log messages only. A null container is reported like one that cannot be
// loaded.
int encCfgOpen(const char* name, const EncCfgKey& wrap, const uint8_t* container, size_t len,
               XmlCfgBuffer& plain) {
    int r = container ? openContainer(name, wrap, container, len, plain) : ENCCFG_LOAD_FAILED;
    if (r == ENCCFG_LOAD_FAILED)
        syslog(LOG_ERR, "readEncCfgFile failed\n");
    return r;
}

// Reads and seals in memory, then writes the container in one go. All paths after the argument
// check meet at the end, where the key is wiped and both buffers are freed.
int writeEncCfgToFile(const char* plainPath, const char* containerPath) {
    if (!plainPath || !containerPath)
        return ENCCFG_LOAD_FAILED;
    XmlCfgBuffer plain, container;
    EncCfgKey key{};
    int r = ENCCFG_OK;
    // One byte more than may be sealed, so a file too long is seen as such.
    if (xmlCfgReadFile(plainPath, kMaxPlain + 1, plain) != 0 || plain.len > kMaxPlain) {
        // The buffer's length tells the two causes apart: above kMaxPlain the file was read but is
        // too long, otherwise the read itself failed.
        syslog(LOG_ERR, plain.len > kMaxPlain ? "fread %s failed\n" : "fopen %s failed\n",
               plainPath);
        syslog(LOG_ERR, "loadFile %s failed\n", plainPath);
        r = ENCCFG_LOAD_FAILED;
    } else {
        syslog(LOG_DEBUG, " loadFile (%s) done\n", plainPath);
        // The key is fetched after the file has loaded, so an absent file gives ENCCFG_LOAD_FAILED
        // even when the setting is missing too.
        if (encCfgWrappingKey(key) != 0) {
            syslog(LOG_ERR, "Key generation failed\n");
            r = ENCCFG_KEY_FAILED;
        } else {
            r = encCfgSeal(key, plain.data, plain.len, container);
        }
    }
    // The output path is first touched here, so a failed load or seal leaves an existing container
    // in place.
    if (r == ENCCFG_OK) {
        const XmlCfgWriteMessages msg{"fopen %s failed\n", "Unable to rename the container",
                                      "Unable to unlink the container"};
        if (xmlCfgWriteWhole(containerPath, container.data, container.len, msg)) {
            syslog(LOG_DEBUG, "writeEncCfgToFile (%s) done\n", containerPath);
        } else {
            syslog(LOG_ERR, "writeEncCfgToFile %s failed\n", containerPath);
            r = ENCCFG_WRITE_FAILED;
        }
    }
    explicit_bzero(&key, sizeof key);
    xmlCfgBufferFree(plain);
    xmlCfgBufferFree(container);
    return r;
}

// The reverse of writeEncCfgToFile, with the same single exit for wiping and freeing. A null
// plainPath is noticed after the container has been opened, so a damaged container reports its own
// result first.
int readEncCfgFile(const char* containerPath, const char* plainPath) {
    if (!containerPath)
        return ENCCFG_LOAD_FAILED;
    XmlCfgBuffer container, plain;
    EncCfgKey key{};
    int r = ENCCFG_OK;
    if (xmlCfgReadFile(containerPath, kEncCfgMaxFileSize, container) != 0) {
        syslog(LOG_ERR, "fopen %s failed\n", containerPath);
        syslog(LOG_ERR, "readEncCfgFile failed\n");
        r = ENCCFG_LOAD_FAILED;
    } else if (encCfgWrappingKey(key) != 0) {
        syslog(LOG_ERR, "decrypt_data failed(enc_key)\n");
        // A missing wrapping key counts as a failed unwrap here, whereas writeEncCfgToFile returns
        // ENCCFG_KEY_FAILED for it.
        r = ENCCFG_UNWRAP_FAILED;
    } else {
        r = encCfgOpen(containerPath, key, container.data, container.len, plain);
    }
    if (r == ENCCFG_OK) {
        const XmlCfgWriteMessages msg{"fopen %s failed\n", "Unable to rename the plain file",
                                      "Unable to unlink the plain file"};
        if (!plainPath) {
            syslog(LOG_ERR, "writeToFile  invalid arguments\n");
            r = ENCCFG_WRITE_FAILED;
        } else if (!xmlCfgWriteWhole(plainPath, plain.data, plain.len, msg)) {
            syslog(LOG_ERR, "writeToFile failed\n");
            r = ENCCFG_WRITE_FAILED;
        } else {
            syslog(LOG_DEBUG, "writeToFile(%s) done\n", plainPath);
        }
    }
    explicit_bzero(&key, sizeof key);
    xmlCfgBufferFree(container);
    xmlCfgBufferFree(plain);
    return r;
}
