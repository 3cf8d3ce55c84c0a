/*
 * Turns CAPF status, end-reason and authentication-mode numbers into fixed texts. Each function is
 * a plain lookup that returns a string literal, so callers need neither free the result nor test
 * it for null; an unlisted number gets a fallback text.
 */
#include "sec_capf_names.h"

namespace {

const char* const kStatusTexts[] = {
    "NONE", "LSC operation started", "Connecting to CAPF server", "Failed conn to CAPF server",
    "Connected to CAPF server", "Authenticating with CAPF", "LSC  authentication error",
    "Generating key for LSC", "LSC Key Gen failed", "LSC operation in progress",
    "Retrying...Please wait", "LSC operation cancelled", "LSC operation aborted",
    "LSC operation timed out", "LSC operation failed", "Success", "LSC installed",
    "LSC updated", "LSC deleted",
};
constexpr int kStatusTextCount = sizeof kStatusTexts / sizeof kStatusTexts[0];
// A status is its text's position, so the order must stay; adding a text means raising this count
// too. Status 18 gives "LSC deleted", 19 and -1 give "UNKNOWN".
static_assert(kStatusTextCount == 19);

}  // namespace

const char* capfStatusName(int status) {
    return status >= 0 && status < kStatusTextCount ? kStatusTexts[status] : "UNKNOWN";
}

const char* capfEndReasonName(int reason) {
    switch (reason) {
    case -1: return "END_NA";
    case 0: return "END_NO_ACTION";
    case 1: return "END_CERT_UPDATE";
    default: return "END_UNEXPECTED";
    }
}

const char* capfAuthModeName(uint32_t mode) {
    switch (mode) {
    case AUTH_DEFAULT: return "AUTH_DEFAULT";
    case AUTH_LSC_PRECED: return "AUTH_LSC_PRECED";
    case AUTH_MIC_PRECED: return "AUTH_MIC_PRECED";
    default: return "UNKNOWN";
    }
}
