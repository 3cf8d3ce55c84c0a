// SRTP and SRTCP sessions of the media streams, on libsrtp2: one crypto set per
// direction of a stream (algorithm, master key and salt, the library's session),
// the one crypto policy, protect and unprotect of RTP and RTCP packets.
//
// Threads: sessions are made on the MT side (send) and the RTP thread (receive),
// used by the RTP, DSP and RTCP threads and freed by the stream closes. Every
// SrtpDirection field is read and written under the module's own lock (a leaf:
// nothing else is taken while it is held), so a close never frees a session
// that another thread is using.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

struct srtp_policy_t;  // libsrtp2's

inline constexpr uint16_t kSrtpKeyMax = 16;
inline constexpr size_t kSrtpKeyBuffer = 32;
// What protection may append: the library's largest tag and MKI, and the SRTCP index.
inline constexpr size_t kSrtpTrailerRoom = 16 + 128 + 4;

struct SrtpDirection {
    uint32_t algorithm;  // 0: plain
    uint16_t keyLength, saltLength;
    uint8_t key[kSrtpKeyMax], salt[kSrtpKeyMax];
    void* session;  // the library's srtp_t, null when none
};

// Takes the keys of a direction at a stream open (lengths above 16 are cut to 16);
// any session it had is freed.
void srtpIfSetKeys(SrtpDirection* d, uint32_t algorithm, uint16_t keyLength, uint16_t saltLength,
                   const uint8_t* key, const uint8_t* salt);

// The process-wide policy filled for one session, or null for an algorithm other
// than 1. keyBuffer (kSrtpKeyBuffer bytes) must outlive the session's creation.
const srtp_policy_t* srtpIfGetCryptoPolicy(uint32_t algorithm, uint8_t* keyBuffer, uint32_t ssrc);

// The send session for the stream's SSRC (send initialisation; one that exists is kept, so
// the packet index runs on): 0, or -1 when the direction has an algorithm and no session.
int srtpIfInitTxSession(SrtpDirection* d, uint32_t ssrc);
// The receive session for the first packet's SSRC, when there is none yet.
int srtpIfInitRxSession(SrtpDirection* d, uint32_t ssrc);
// Frees the session and forgets the keys (the closes).
void srtpIfCloseTxSession(SrtpDirection* d);
void srtpIfCloseRxSession(SrtpDirection* d);
// Frees the session only, the keys kept: the talker changed SSRC (the next packet makes a new
// receive session), or the send side took a new SSRC.
void srtpIfFreeSession(SrtpDirection* d);
bool srtpIfHasSession(const SrtpDirection* d);
uint32_t srtpIfAlgorithm(const SrtpDirection* d);  // 0: the direction is plain

// 0 done (or plain), 1 failed (logged; the packet must be dropped). The protects
// need capacity bytes at packet, at least *length + kSrtpTrailerRoom.
int srtpIfProtect(SrtpDirection* d, uint8_t* packet, int* length, size_t capacity);
int srtpIfUnprotect(SrtpDirection* d, uint8_t* packet, int* length);
int srtpIfProtectRtcp(SrtpDirection* d, uint8_t* packet, int* length, size_t capacity);
int srtpIfUnprotectRtcp(SrtpDirection* d, uint8_t* packet, int* length);
// As srtpIfProtectRtcp, but a direction whose keys are gone fails (1) instead of passing the
// packet in the clear.
int srtpIfProtectRtcpKeyed(SrtpDirection* d, uint8_t* packet, int* length, size_t capacity);

// The SRTCP tag length: 4 bytes, or 10 with the product setting
// "voxhub.srtcp.tagBytes=10" (peers of the 80-bit SRTCP tag). Read at each policy fill.
int srtpIfRtcpTagBytes();

// The FIPS test-file driver's entry.
int srtpIfFipsTest(FILE* out, int id, int kind, const char* key, const char* data);

// False when the handset was built without the SRTP library.
bool srtpIfBuilt();
