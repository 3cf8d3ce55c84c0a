// The CAPF operation's modes, initiation reasons, status texts and end
// reasons, shared by vaultd and the programs that ask it for a CAPF operation.
#pragma once

#include <cstdint>

// Which certificate authenticates the phone to the CAPF server.
enum CapfAuthMode : uint32_t { AUTH_DEFAULT = 1, AUTH_LSC_PRECED = 2, AUTH_MIC_PRECED = 3 };
enum CapfReqReason : uint32_t {   // as requests give it (the machine counts from 0)
    CAPF_REQ_MANUAL = 1, CAPF_REQ_AUTO = 2, CAPF_REQ_PKEY_MISMATCH = 3, CAPF_REQ_DECR_FAILURE = 4,
};

// The status's English text by index (19 of them), "UNKNOWN" beyond.
const char* capfStatusName(int status);
// "END_NA" (-1), "END_NO_ACTION" (0), "END_CERT_UPDATE" (1), else "END_UNEXPECTED".
const char* capfEndReasonName(int reason);
// "AUTH_DEFAULT", "AUTH_LSC_PRECED", "AUTH_MIC_PRECED", else "UNKNOWN".
const char* capfAuthModeName(uint32_t mode);
