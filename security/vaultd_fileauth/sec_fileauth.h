// vaultd's check of a signed file (VERIFY_FILE): verify it against the trust
// list, then strip its header (or decrypt its content) in place. One check runs at a time: the
// verify-busy word is file_auth_util's file-check lock.
#pragma once

#include <cstdint>

#include "sec_err.h"

// SecResult 12 VFY_SUCCESS, 13 VFY_FAILED, 14 VFY_DECR_SUCCESS, 15
// FILE_NOT_ENCR, 16 PKEY_MISMATCH, 17 DECR_FAILED. The call's own error record goes to *err when given.
int verifyFile(const char* path, const char* expectedName, int encExpected,
               SecErrRecord* err = nullptr);
int stripSgnHdr(const char* path, int hdrLen);   // 0, or 1 with the file as it was

// The daemon's file-check error record (the last check's), under its own lock.
void fileAuthErr_set(uint32_t errClass, uint32_t subcode, const char* desc);
SecErrRecord fileAuthErr_get();
const char* fileAuthErrName(int code);
uint32_t fileAuthErrToVerifySubcode(int code);
// 1 takes the verify-busy word (waiting), 0 gives it back; other values are
// ignored. The thread that took it gives it back.
void setVerifyBusy(int busy);

// A path VERIFY_FILE may rewrite: an absolute path to a regular file (no
// link, no ".." and no link on the way) under /tmp, /usr/tmp or /var/tmp,
// but not vaultd's own folder there. 1 allowed, 0 not.
int vfyPathAllowed(const char* path);

// Tests: the 200 ms wait between looks at a busy word (null: real sleep).
using VfySleepFn = void (*)(unsigned ms);
void verifyFile_setSleep(VfySleepFn fn);
