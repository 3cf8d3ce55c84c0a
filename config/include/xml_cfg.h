// The XML configuration as it leaves and enters the handset: the
// PhoneConfigXml text, its XmlCfgWrapper (magic, CRC, length) and the
// EncCfgFile container around both. prefsd exports (request 8) and imports
// (request 9) through here (config/xmlcfg). Text, wrapper and container are
// built in memory; only a container is ever written, whole, to a 0600 file
// renamed into place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "cfg_record.h"

// Export and import paths, with the ".tmp" of the file written beside them,
// fit the request's 128-byte field.
inline constexpr size_t kXmlCfgMaxPath = 128 - 1 - 4;

// --- Buffers -------------------------------------------------------------------------
// Owned by the caller; may hold credentials, so it is cleared when it grows
// and when it is freed.
struct XmlCfgBuffer {
    uint8_t* data = nullptr;
    size_t len = 0;
    size_t cap = 0;
};
void xmlCfgBufferFree(XmlCfgBuffer& b);

// --- PhoneConfigXml --------------------------------------------------------------------
// The document of rec's user-editable settings, line by line as other handsets
// read it. Credential elements are written only for profiles whose
// exportCredentials is set; the caller clears the others' credentials first
// (cfgClearUnexportedCredentials). Texts are escaped, so every export parses
// back. 0, or -1 when memory runs out.
int xmlCfgBuildText(const PhoneConfig& rec, XmlCfgBuffer& out);

// --- XmlCfgWrapper (host byte order) -----------------------------------------------------
inline constexpr uint32_t kXmlCfgMagic = 0x2D464732u;  // as the configuration image
inline constexpr uint32_t kXmlCfgMaxText = 131072;

struct XmlCfgWrapperHeader {
    uint32_t magic;
    uint32_t crc;            // CRC-32/BZIP2 of the text
    uint32_t length;         // bytes of text that follow
};
static_assert(sizeof(XmlCfgWrapperHeader) == 12);

// 0, or -1 (memory, or a text above kXmlCfgMaxText).
int wrapXmlData(const uint8_t* text, size_t len, XmlCfgBuffer& out);
// Checks magic, length and CRC; 0 with the text inside `wrapped`, or -1 with
// the reason logged (name stands for the file).
int unwrapXmlData(const char* name, const uint8_t* wrapped, size_t len, const uint8_t** text,
                  size_t* textLen);

// --- EncCfgFile (integers big-endian) ----------------------------------------------------
//   u32 keyLength (< 49), keyLength bytes: the 32-byte file key under the
//   wrapping key; u32 dataLength (1 .. 2,097,152), dataLength bytes: the plain
//   data under the file key. AES-128-CBC with standard padding; a key's first
//   16 bytes are the AES key, the next 16 the IV.
inline constexpr uint32_t kEncCfgMaxKeyLength = 48;
inline constexpr uint32_t kEncCfgMaxDataLength = 2097152;
inline constexpr size_t kEncCfgKeySize = 32;
// What a reader takes of a container file; bytes past the data are ignored.
inline constexpr size_t kEncCfgMaxFileSize = 4 + kEncCfgMaxKeyLength + 4 + kEncCfgMaxDataLength;

struct EncCfgKey {
    uint8_t bytes[kEncCfgKeySize];
};

// Results of the container calls.
enum EncCfgResult {
    ENCCFG_OK = 0,
    ENCCFG_LOAD_FAILED = 1,        // write: the plain input; read: the container, or malformed
    ENCCFG_KEY_FAILED = 2,         // making or wrapping the file key
    ENCCFG_ENCRYPT_FAILED = 3,
    ENCCFG_DECRYPT_FAILED = 4,     // the data
    ENCCFG_UNWRAP_FAILED = 5,      // the file key
    ENCCFG_WRITE_FAILED = 6,
};

// The product's wrapping key: the 31-character product setting
// `prefsd.xmlcfg.wrapKey` with its NUL. 0, or -1 (logged, value never).
int encCfgWrappingKey(EncCfgKey& key);
// A container of plain under a fresh file key, 32 bytes of the hardware
// generator "/dev/omap_rng": 0, 1 (plain too long), 2 or 3.
int encCfgSeal(const EncCfgKey& wrap, const uint8_t* plain, size_t len, XmlCfgBuffer& out);
// Another source of file keys, for programs with no board (unit tests,
// fuzzing, benchmarks): fills `len` bytes, 0 or -1. Set before any thread
// seals; null gives the device back.
using EncCfgKeySource = int (*)(uint8_t* out, size_t len);
void encCfg_setKeySource(EncCfgKeySource source);
// The plain data of a container: 0, 1, 5 or 4 (name stands for the file).
int encCfgOpen(const char* name, const EncCfgKey& wrap, const uint8_t* container, size_t len,
               XmlCfgBuffer& plain);
// The file forms, for tools: 0, 1, 2, 3 or 6 / 0, 1, 5, 4 or 6. The output
// file is written whole beside its path and renamed over it, mode 0600.
int writeEncCfgToFile(const char* plainPath, const char* containerPath);
int readEncCfgFile(const char* containerPath, const char* plainPath);

// --- Export and import ---------------------------------------------------------------------
// Text, wrapper and container of rec written to path: 0, or -1 (logged).
int exportXmlConfig(const PhoneConfig& rec, const char* path);

// What the import needs of its caller.
struct XmlImportEnv {
    // A class-64 configuration event of one sub-id, sent as the merge goes.
    void (*sendEvent)(void* user, uint32_t subId);
    void* user;
    // The profile in use (0..3); any other value: the record's selectedProfile.
    int32_t selectedProfile;
    // The parse driver's messages (null: standard output).
    FILE* parserOut;
};

enum XmlImportResult {
    XML_IMPORT_REFUSED = -1,       // unreadable, damaged, unparsable or invalid: nothing merged
    XML_IMPORT_UNCHANGED = 0,
    XML_IMPORT_CHANGED = 1,
    XML_IMPORT_WLAN_CHANGED = 2,   // a profile's radio settings, enabled flag or credentials
};

// Reads the container at path (a regular file, never a link, left as it
// was), then as importXmlConfigData with the product's wrapping key.
int importXmlConfig(PhoneConfig& rec, const char* path, const XmlImportEnv& env);
// Decrypts, unwraps, parses and validates the whole file, then merges it into
// rec element by element (name stands for the file in messages).
int importXmlConfigData(PhoneConfig& rec, const char* name, const EncCfgKey& wrap,
                        const uint8_t* container, size_t len, const XmlImportEnv& env);
// The same from the bare text.
int importXmlConfigText(PhoneConfig& rec, const char* name, const char* text, size_t len,
                        const XmlImportEnv& env);
