// What the SRST and TFTP lists share: the entry, the rule for certificate
// files, loading one, and the cache file (u32 count, then 20 address bytes
// and 128 path bytes per entry in use, host byte order, mode 0600).
// Callers hold their list's lock around every call that takes an entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sec_ctl.h"
#include "sec_kit.h"
#include "sec_util.h"

struct SrvListEntry {
    uint8_t inUse;
    char ip[20];
    char certPath[128];
    SecFile file;         // the certificate file's bytes
    SecKitCert* cert;     // decoded, one reference held by the entry
    uint8_t certValid;
    uint8_t isCA;         // SRST only
    uint8_t nonSecure;
};

constexpr size_t kSrvCacheEntryLen = 148;

void srvList_free(SrvListEntry* e);   // the bytes, the certificate, then zeroes

// A certificate path must name a regular file (not a link) directly in
// "<flash>/misc", where the programs that add entries store them. 0 when it
// does; else the error is set (INTERNAL/NOT_ALLOWED, or SYS/errno for a
// file not there, with *notFound set) and 1.
int srvList_checkCertPath(const char* what, const char* ip, const char* path, SecErrOut* err,
                          int* notFound);
// Reads the file without following a link: 0, or 1 with *errnoOut (0 for an
// empty file).
int srvList_loadFile(const char* path, SecFile* file, int* errnoOut);

// Writes the entries in use; none deletes the file. 0, or 1 (file deleted).
int srvList_saveCache(const char* what, const char* path, const SrvListEntry* entries, int n);
// Reads a cache file: the entries' addresses and paths (at most max), in
// *count. 0 no file or read, 1 damaged (the file is deleted).
int srvList_readCache(const char* what, const char* path, char (*ips)[20], char (*paths)[128],
                      int max, int* count);
