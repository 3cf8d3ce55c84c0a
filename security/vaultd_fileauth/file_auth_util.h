// file_auth_util: the signed-file header (a TLV sequence in front of a
// downloaded file), its parser and the RSA signature check, for files on disk
// and in memory. Shared by the trust list and vaultd's VERIFY_FILE.
//
// The library keeps one header buffer, one block list and one FileEncInfo for
// the process. They are guarded by the file-check lock (faLock): a caller that
// uses them, or pointers into them, holds it. The trust list takes it before
// its own table lock, never after.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kFaHdrBufLen = 4096;
constexpr int kFaMinHdrLen = 100;
constexpr int kFaMaxSigLen = 300;
constexpr int kFaMaxBlocks = 12;
constexpr int kFaBlockLen = 262144;
constexpr int kFaMaxDataOffset = 2048;   // header lengths of checked files stay below
constexpr int kFaKnownMajor = 2;
constexpr int kFaKnownMinor = 0;

// Results of the library (0 is success).
enum FaResult : int {
    FA_OK = 0,
    FA_INVALID_PARAM = 1,
    FA_BUFFER_TOO_SMALL = 2,
    FA_FILE_NOT_FOUND = 3,
    FA_FILE_IO_ERR = 4,
    FA_FILE_TOO_SMALL = 5,
    FA_FILE_FMT_ERR = 6,
    FA_FILE_DATA_ERR = 7,
    FA_BAD_SIGNER = 8,
    FA_BAD_DGST_ALG = 9,
    FA_BAD_SIGN_ALG = 10,
    FA_BAD_MOD_LEN = 11,
    FA_SIGNATURE_FAILED = 12,
    FA_TIMESTAMP_FAILED = 13,
    FA_BAD_FILENAME = 14,
    FA_MISC_ERR = 15,
    FA_SIGNER_NOT_IN_CTL = 16,
    FA_BAD_ENC_ALG = 17,
    FA_BAD_ENC_PADLEN = 18,
    FA_BAD_ENC_KEY_USAGE = 19,
    FA_BAD_ENC_KEY_SIZE = 20,
    FA_BAD_ENC_KEY_SOURCE = 21,
    FA_BAD_ENC_KEY = 22,
    FA_BAD_ENC_IV = 23,
    FA_BAD_CONTENT_HASH = 24,
};

// Header tags.
enum SgnHdrTag : uint8_t {
    SGN_VERSION = 1, SGN_HDR_LEN = 2, SGN_SIGNER_ID = 3, SGN_SIGNER_NAME = 4,
    SGN_SIGNER_SERIAL = 5, SGN_ISSUER_NAME = 6, SGN_SIG_INFO = 7, SGN_DGST_ALG = 8,
    SGN_SIG_ALG_INFO = 9, SGN_SIGN_ALG = 10, SGN_MOD_LEN = 11, SGN_SIGNATURE = 12,
    SGN_PAD = 13, SGN_FILENAME = 14, SGN_TIMESTAMP = 15, SGN_ENC_INFO = 16,
    SGN_CIPHER_GROUP = 17, SGN_ENC_ALG = 18, SGN_IV = 19, SGN_PAD_LEN = 20,
    SGN_KEY_GROUP = 21, SGN_KEY_USAGE = 22, SGN_KEY_SIZE = 23, SGN_KEY_SOURCE = 24,
    SGN_ENC_KEY = 25, SGN_CONTENT_DGST_ALG = 26, SGN_CONTENT_HASH = 27,
};
constexpr int kSgnHdrRows = 26;   // tags 1..12 and 14..27

struct SgnHdrItem {
    uint8_t tag;
    uint16_t len;            // 0: absent
    const uint8_t* value;    // plain items only, into the parsed buffer
    uint8_t compound;        // 1: tags 3, 7, 16; 2: tags 9, 17, 21
};
// The row of a tag in a table, -1 for tag 13 and unknown tags.
int sgnHdrRow(int tag);
const SgnHdrItem* sgnHdrItem(const SgnHdrItem* table, int tag);

struct FaBytes {
    const uint8_t* p;
    size_t len;
};

enum FaKeyForm : int { FA_KEY_MODEXP = 1, FA_KEY_DER_PKCS1 = 2, FA_KEY_CERT = 3 };
constexpr size_t kFaMaxNameLen = 1024;
constexpr size_t kFaMaxModExpLen = 1024;
constexpr size_t kFaMaxDerKeyLen = 4096;
constexpr size_t kFaMaxCertLen = 8192;

struct FileSigner {
    FaBytes name, serial, issuer;
    int keyForm;                 // FaKeyForm
    FaBytes exponent, modulus;   // form 1, big-endian
    FaBytes der;                 // form 2 (PKCS#1 RSAPublicKey) or 3 (certificate)
    // A key copied out of the trust list, so that it outlives the table lock.
    uint8_t keyCopy[kFaMaxDerKeyLen];
};

struct FileEncInfo {
    int result;                  // of getFileEncInfo's validation
    uint8_t verMajor, verMinor;
    int encrypted;
    FaBytes fileName;
    int hdrLen;
    int encAlgValid;  uint8_t encAlg;
    FaBytes iv;
    int padLenValid;  uint64_t padLen;
    int keyUsageValid; uint8_t keyUsage;
    int keySizeValid; uint32_t keySize;
    int keySourceValid; uint8_t keySource;
    FaBytes encKey;
    int dgstAlgValid; uint8_t dgstAlg;
    FaBytes contentHash;
};

struct SignedBlockList {
    const uint8_t* ptr[kFaMaxBlocks];
    size_t len[kFaMaxBlocks];
    int count;
};

// ---- the file-check lock ---------------------------------------------------
void faLock();
int faTryLock();   // 1 taken, 0 busy
void faUnlock();

// ---- settings and injections --------------------------------------------------
// How headers are read, set once at a program's start. Version 2.0 is
// vaultd's. Version 1.1 is seald's: the 13 items of 1.1 only, each with a
// value; SHA-1 only; signers of form 1; the name checked is the path's base
// name; traces on standard output, ending "\n\r".
enum FaProfile : int { FA_PROFILE_V20 = 0, FA_PROFILE_V11 = 1 };
void fileAuth_setProfile(int profile);
int fileAuth_profile();
void fileAuth_setAcceptMd5(int on);     // 0 (default): MD5 signature digests give 9
int fileAuth_acceptMd5();
void fileAuth_loadSettings();           // from the product settings
using FaSleepFn = void (*)(unsigned ms);
void fileAuth_setSleep(FaSleepFn fn);   // null: the real sleep
void fileAuth_setChunkPauseMs(unsigned ms);   // 5 by default
// The trust-list lookup of diskVerifyFile: fills the signer's key (form 2);
// 0 found, -1 no trust list or entry, -2 an entry whose role signs no files.
using FaSignerKeyFn = int (*)(FileSigner* signer);
void fileAuth_setSignerKeyLookup(FaSignerKeyFn fn);

const char* fileAuthErrText(int code);   // the texts of codes 1..24, else "unknown error"

// ---- the library -----------------------------------------------------------------
int parseHdr(const uint8_t* buf, int len, SgnHdrItem table[kSgnHdrRows]);
int readDiskFileHdr(const char* path, uint8_t* buf, int* len);
// sigLen 0: the first hdrLen bytes are left out of the digest.
int findDiskFileHash(const char* path, int hdrLen, int sigOff, int sigLen, int alg,
                     uint8_t* out, int* outLen);
int findMemFileHash(const uint8_t* hdr, int hdrLen, int sigOff, int sigLen,
                    const SignedBlockList* list, int alg, uint8_t* out, int* outLen);
enum FaFileType : int { FA_FILE_DISK = 0, FA_FILE_MEM = 1 };
int verifySignedFile(int type, const char* pathOrName, const char* expectedName,
                     const uint8_t* hdr, int hdrLen, const SignedBlockList* list,
                     const FileSigner* signer, int* hdrLenOut);
int memFileGetHdrLen(const uint8_t* buf, int len, int* hdrLen);
int diskFileGetHdrLen(const char* path, int* hdrLen);
int memFileParseHdrInfo(const uint8_t* buf, int len, FaBytes* name, FaBytes* serial,
                        FaBytes* issuer, uint32_t* timestamp);
int memFileGetSigner(const uint8_t* buf, int len, FaBytes* name, FaBytes* serial,
                     FaBytes* issuer, uint32_t* timestamp /* optional */);
int diskFileGetSigner(const char* path, FaBytes* name, FaBytes* serial, FaBytes* issuer);
int memFileGetHash(const SignedBlockList* list, int alg, uint8_t* out, int* outLen);
// Version 2.0: the whole file; version 1.1: the content after the header,
// SHA-1 only, into a buffer of at least 20 bytes.
int diskFileGetHash(const char* path, int alg, uint8_t* out, int* outLen);
SignedBlockList* getSignedBlockList();
int addSignedBlock(SignedBlockList* list, const uint8_t* p, long len);
int memFileAuth(const char* name, const uint8_t* hdr, int hdrLen, const SignedBlockList* list,
                const FileSigner* signer);
int diskFileAuth(const char* path, const char* expectedName, const FileSigner* signer,
                 int* hdrLenOut);
// Version 1.1's check: the name signed must be the path's base name. Takes
// the file-check lock.
int diskFileAuth(const char* path, const FileSigner* signer, int* hdrLenOut);
int diskVerifyFile(const char* path, const char* expectedName, int* hdrLenOut);
const uint8_t* validate_file_envelope(const char* name, long fileLen, const uint8_t* buf,
                                      const FileSigner* signer);
int saveFileEncInfo(const SgnHdrItem* table, int hdrLen);
const FileEncInfo* getFileEncInfo();
long loadFile(const char* path, uint8_t** out);   // free() the buffer

// RSA and digests: 1 success, 0 failure. rsa writes the payload right-aligned
// over the end of sig and its length into *payloadLen.
int rsa(uint8_t* sig, int sigLen, const FileSigner* key, int* payloadLen);
int rsa_validate_cert(const uint8_t* der, int len, const FileSigner* key);
int PK_compute_md5_hash(uint8_t* out, const void* data, size_t len);
int PK_compute_sha1_hash(uint8_t* out, const void* data, size_t len);
