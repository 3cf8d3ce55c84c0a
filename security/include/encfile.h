// The encrypted-file module: the EncFile format and the keys that protect it.
// Results are new buffers owned by the caller; release key material and
// plain data with EncFile_free, which clears them first.
#pragma once

#include <cstddef>
#include <cstdint>

// EncFile, the whole file (little-endian, as the device stores it):
//   u32 plain length L, u32 encrypted length E, then E bytes of AES-128-CBC
//   over the L plain bytes and one zero byte, PKCS#5 padded:
//   E = 16 * ((L + 1) / 16 + 1).
struct EncFileHeader {
    uint32_t plainLen;
    uint32_t encLen;
};
static_assert(sizeof(EncFileHeader) == 8);
static_assert(offsetof(EncFileHeader, encLen) == 4);

constexpr unsigned kEncKeyMaterialLen = 32;  // IV (0..15), then AES-128 key (16..31)
constexpr unsigned kEncMfgInfoLen = 156;     // the manufacturing record's fixed part
constexpr unsigned kEncSysKeyBlockLen = 268;
constexpr unsigned kEncProtectPasswordLen = 16;

inline uint32_t EncFile_encLenFor(uint32_t plainLen) { return 16u * ((plainLen + 1u) / 16u + 1u); }

// Files this module writes are replaced whole (a new file renamed over the
// old one once it is on disk) and readable by their owner only.
constexpr unsigned kEncFileMode = 0600;

unsigned long cryptFileSize(const char* path);
int cryptSaveToFile(const char* path, const unsigned char* buf, unsigned int len);
int crptloadFile(const char* path, unsigned char** buf, unsigned int* len);

// Both take n + 1 input bytes: the caller provides the byte after the data
// (EncryptData) or passes the encrypted length minus 1 (DecryptData).
// 0, or -1 object, -2 parameters, -3 key buffer or memory, -4 key, -5 init,
// -6 update, -7 final.
int EncryptData(const unsigned char* data, unsigned int n, const unsigned char* keyMaterial,
                unsigned int keyMaterialLen, unsigned char** out, unsigned int* outLen);
int DecryptData(const unsigned char* data, unsigned int n, const unsigned char* keyMaterial,
                unsigned int keyMaterialLen, unsigned char** out, unsigned int* outLen);

// AES-128-CBC with PKCS#7 padding over exactly inLen bytes (nothing added):
// 0 with a new buffer of the result (release with EncFile_free(out, outLen)),
// or the codes of EncryptData. kitStatus, when given, receives the
// cryptographic kit's reason of an update or final failure.
int EncFile_aes128Cbc(bool encrypt, const unsigned char* key, const unsigned char* iv,
                      const unsigned char* in, unsigned int inLen, unsigned char** out,
                      unsigned int* outLen, int* kitStatus = nullptr);

// 0; 1 on failure; -1 when an existing file's mode cannot be made writable.
int WriteDataToEncryptFile(const unsigned char* data, unsigned int len, const char* path);
// 0 with the plain data (followed by its zero byte) and the plain length; 1 on failure.
int ReadDataFromEncryptFile(unsigned char** data, unsigned int* len, const char* path);

// 0; 22 missing argument; -1 read, -2 key, -3 encryption, -4 mode change,
// -5 open, -6 plain-length write, -7 encrypted-length write, -8 data write.
int EncryptFile(const char* path, const char* phrase);
// 0; 1 on failure (the file is left as it was).
int DecryptFile(const char* path, const char* phrase);
// The same into memory, leaving the file as it was: 0 with the plain data
// (followed by its zero byte; release with EncFile_free(data, len + 1)) and
// the plain length; 1 on failure.
int DecryptFileToMemory(const char* path, const char* phrase, unsigned char** data,
                        unsigned int* len);

// 0 and 32 bytes; -1 missing argument (or setting), -2 SHA-1, -3 MD5 or memory.
int getEncryptKeyUsingPhrase(const char* phrase, unsigned char** key, unsigned int* keyLen);
int GetSystemEncryptKey(const char* path, unsigned char** key, unsigned int* keyLen);

// 0 and a new text of 16 characters in 33..126; -1 on failure.
int ObtainCredProtectPassword(char** password);

// Overwrites the file's current length with zeros on its own blocks and syncs: 0 or -1.
int zeroizeLSCFile(const char* path);

void EncFile_free(void* p, size_t len);

// Where the manufacturing record's fixed part comes from: 0 and 156 bytes, or
// -1. The default reads it from the configuration record (getMfgInfo); tests
// set their own.
using EncMfgInfoSource = int (*)(unsigned char out[kEncMfgInfoLen]);
void encfile_setMfgInfoSource(EncMfgInfoSource source);  // null restores the default
