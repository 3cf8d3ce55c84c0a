// The trust-list library: the records after a trust list's signed-file
// header, the in-memory table, its lookups, the check of a new trust list and
// the files (installed, backup, downloaded).
//
// Locks, taken in this order and never the other way:
//   1. the change lock: one installation, load or reset at a time;
//   2. the file-check lock of file_auth_util (its shared buffers);
//   3. the table lock (reader-writer): the installed table, its file bytes,
//      digest, time stamp and TFTP-key flag. Lookups of the installed table
//      hold it shared (CtlReadLock); a change replaces all of them under it
//      held exclusively, so no reader sees them half-replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <shared_mutex>

#include "file_auth_util.h"

constexpr int kCtlMaxRecords = 32;
constexpr int kCtlMaxFileLen = 32768;
constexpr int kCtlMinFileLen = 32;
constexpr int kCtlMaxRecordLen = 4096;
constexpr int kCtlMaxDirLen = 225;
constexpr int kCtlMaxNameLen = 30;
constexpr const char* kCtlFileName = "CTLFile.tlv";
constexpr const char* kCtlBakName = "CTLFile.bak";
constexpr const char* kCtlDownloadPath = "/usr/tmp/CTLFile.tlv";

enum CtlRole : uint32_t {
    CTL_ROLE_SAST = 0, CTL_ROLE_HVM = 1, CTL_ROLE_HVM_TFTP = 2, CTL_ROLE_TFTP = 3,
    CTL_ROLE_CAPF = 4, CTL_ROLE_HTTPS = 7,
};
constexpr uint32_t kCtlMaxRole = 7;

enum CtlRecordTag : uint8_t {
    CTL_TAG_RECORD_LENGTH = 1, CTL_TAG_DNS = 2, CTL_TAG_SUBJECT = 3, CTL_TAG_ROLE = 4,
    CTL_TAG_ISSUER = 5, CTL_TAG_SERIAL = 6, CTL_TAG_PUBKEY = 7, CTL_TAG_SIGNATURE = 8,
    CTL_TAG_CERT = 9, CTL_TAG_IP = 10, CTL_TAG_HASH = 11,
};

enum CtlLibResult : int {
    CTL_LIB_OK = 0,
    CTL_LIB_MISSING_RECORD_LENGTH = 1,
    CTL_LIB_INVALID_RECORD_LENGTH = 2,
    CTL_LIB_BAD_RECORD_TLVS = 3,
    CTL_LIB_NO_SIGNER = 4,
    CTL_LIB_UNKNOWN_ROLE = 5,      // also: memory not obtained
    CTL_LIB_INVALID_ARG = 7,
    CTL_LIB_BAD_SIGNER = 8,
    CTL_LIB_BAD_TIMESTAMP = 9,
    CTL_LIB_VALIDATION_FAILED = 10,
    CTL_LIB_UPDATE_FAILED = 11,
    CTL_LIB_FILE_NOT_FOUND = 12,
    CTL_LIB_FILE_TOO_SMALL = 13,
    CTL_LIB_COPY_FAILED = 15,
    CTL_LIB_VERIFY_FAILED = 16,
    CTL_LIB_FILE_IO = 17,
    CTL_LIB_REQUEST_FAILED = 18,
    CTL_LIB_PATH_TOO_LONG = 19,
    CTL_LIB_INSTALLED = 20,
    CTL_LIB_PARSE_FAILED = 21,
    CTL_LIB_NAME_TOO_LONG = 22,
    CTL_LIB_NO_DOWNLOAD = 23,
};

// A value inside the file bytes (tag, length, pointer); length 0: absent.
struct CtlField {
    uint32_t tag;
    uint32_t len;
    const uint8_t* value;
};

struct CtlRecord {
    uint32_t role;
    uint32_t ip;        // host order, 0 when absent
    CtlField dns, subject, issuer, serial, pubkey, signature, cert;
};

struct CtlTable {
    uint16_t count;
    CtlRecord entry[kCtlMaxRecords];
};

struct CtlList {
    int count;
    const CtlRecord* entry[kCtlMaxRecords];
};

const char* ctlRoleName(uint32_t role);   // "SAST" .. "CAPF", else "unknown"

// ---- records and tables -------------------------------------------------------
// avail: the bytes from rec to the end of the data.
int parseCTLRecord(CtlRecord* entry, const uint8_t* rec, int avail, int* recLen);
int ctlParseRecords(CtlTable* table, const uint8_t* data, int len, int* tftpKey);
const CtlRecord* CTL_FindByRoleAndIPAddress(const CtlTable* t, uint32_t role, uint32_t ipNet);
const CtlRecord* CTL_FindByRoleAndDnsName(const CtlTable* t, uint32_t role, const char* name,
                                          size_t len);
const CtlRecord* CTL_FindByIssuerAndSerial(const CtlTable* t, const uint8_t* issuer,
                                           size_t issuerLen, const uint8_t* serial,
                                           size_t serialLen);
int ctlNameCmp(const uint8_t* a, size_t aLen, const uint8_t* b, size_t bLen);
CtlList* CTL_ListByRole(const CtlTable* t, uint32_t role);
void CTL_FreeList(CtlList* list);
int CTL_CompareTables(const CtlTable* a, const CtlTable* b);
// The header length of a signed trust list, -1 on failure; the signer's
// fields point into buf, its key (with a table) is copied into the signer.
int CTL_GetFileSigner(const uint8_t* buf, int len, const CtlTable* table, FileSigner* signer,
                      uint32_t* timestamp);
int ctlSignerKey(FileSigner* signer);
// A public-key object of the installed entry that the signer names (issuer
// and serial, any role): its PKCS#1 key, else its certificate's key; a key
// already in the signer (forms 1 to 3) is used as it is. Null when none;
// free with secKit_pkeyFree.
struct SecKitPkey;
SecKitPkey* ctlPubKey_to_EVP_PKEY(const FileSigner* signer);

// ---- the installed trust list ---------------------------------------------------
int CTL_ValidateSignedCTL(const char* name, const uint8_t* buf, int len);
int ctlInit();
int ctlUpdateFromFile(const char* path);
int ctlVerifyFile(const char* path);
int ctlRequestFile();
int ctlUpdateFromDownload();
void ctlFactoryReset();
int ctlFileCopy(const char* src, const char* dst);

int ctlSetDirectory(const char* path);
const char* ctlDirectory();
const char* ctlFilePath();
const char* ctlBakPath();
int ctlSetFilename(const char* name);
void ctlSetDownloadPath(const char* path);   // tests; null: the default
int ctlLastResult();
int ctlTftpKeyFlag();
uint32_t ctlTimestamp();
void ctlSetRefuseRollback(int on);   // 1: an older or same-time other list gives 9
void ctlLoadSettings();              // from the product settings

// Shared hold of the installed table for lookups.
class CtlReadLock {
public:
    CtlReadLock();
    ~CtlReadLock();
    CtlReadLock(const CtlReadLock&) = delete;
    CtlReadLock& operator=(const CtlReadLock&) = delete;
    const CtlTable& table() const;
    const uint8_t* md5() const;   // 16 bytes, zeros when unknown
private:
    std::shared_lock<std::shared_mutex> lock_;
};
