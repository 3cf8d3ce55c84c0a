// The security code's random generator. Every draw goes through
// A_SHARandomGenerateBytes, which runs the continuous test: an output equal to
// the one before (same length, same bytes) is a failed generator, recorded in
// the error file (date and length only, never the output) before the handset
// is restarted.
#pragma once

constexpr const char* kSecRngErrorFile = "/etc/preserve/rng_errors";
constexpr unsigned kSecRngSavedMax = 128;  // longer outputs are neither compared nor saved
// An output shorter than this is cut from a block of this many bytes drawn
// for it, and the block is what is compared and saved: two equal short
// outputs in a row come by chance too often (1 in 256 for one byte) to
// restart the handset for, two equal blocks do not.
constexpr unsigned kSecRngBlockMin = 8;

// Fills output with length random bytes: 0, or the source's non-zero status.
// generator may be null: the saved output is shared by every generator.
int A_SHARandomGenerateBytes(void* generator, unsigned char* output, unsigned int length);

// Tests: where the bytes come from (0 on success; null: the crypto kit),
// the error file (null: kSecRngErrorFile), the restart request (null:
// SendRestartEventToInit), and forgetting the saved output.
using SecRngSource = int (*)(unsigned char* output, unsigned int length);
using SecRngRestart = int (*)();
void secRng_setSource(SecRngSource source);
void secRng_setErrorFile(const char* path);
void secRng_setRestart(SecRngRestart restart);
void secRng_forget();
