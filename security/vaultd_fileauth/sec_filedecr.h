// Decryption of a signed file's content: the file key unwrapped with the
// phone's private key (MIC or LSC), then AES-128-CBC over the content in
// place, checked against the header's content hash before the file changes.
// Both run under the verify-busy word, one check at a time.
#pragma once

#include <cstdint>

#include "file_auth_util.h"
#include "sec_err.h"

constexpr int kSymKeyMaxLen = 64;
constexpr int kDecrChunk = 512;

// The file key in *key (release with symKeyFree, which clears it) and its
// length above 0; 0 on failure, with the reason in the file-check error
// record (and in *err when given).
int pkeyDecrSymKey(const FileEncInfo* enc, unsigned char** key, SecErrRecord* err = nullptr);
void symKeyFree(unsigned char* key, int len);

// Decrypts path's content (from the header length on) into a temporary
// beside it and renames that over it once the content hash matched: the
// plain bytes written (above 0), or 0 with the file as it was.
int symkeyDecrFile(const char* path, const FileEncInfo* enc, const unsigned char* key,
                   int keyLen, SecErrRecord* err = nullptr);

// The last file key, held in memory only (a keys file is never written; one
// found in the var folder is removed). loadSymmKeys runs once per process;
// saveSymmKey gives 0 when the key is kept (or already was), 1 on bad args.
void loadSymmKeys();
int saveSymmKey(int algId, const unsigned char* key, int keyLen);
void symmKeys_resetForTest();   // forgets the key and the load
