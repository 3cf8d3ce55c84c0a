// The CAPF client's state machine: one session at a time (authenticate to the
// CAPF server, generate a key pair, store, fetch or delete the LSC, sign or
// decrypt for the server), driven by events through a table of 9 states by
// 19 events. It reaches the outside only through CapfClntOps.
//
// Threads: the session thread alone creates the session, posts every event
// and reads the session; capf_clnt_get_state and capf_clnt_session_exists may
// be called from any thread.
#pragma once

#include "capf_msg.h"

#include <cstddef>
#include <cstdint>

enum CapfState : int {
    CAPF_ST_IDLE = 0,
    CAPF_ST_WAIT_CONNECTING = 1,
    CAPF_ST_WAIT_AUTH = 2,
    CAPF_ST_RETRY_CAPF = 3,
    CAPF_ST_WAIT_SIGN_AUTH = 4,
    CAPF_ST_ACTIVE = 5,
    CAPF_ST_WAIT_KEY = 6,
    CAPF_ST_WAIT_KEY_CONN_LOST = 7,
    CAPF_ST_WAIT_CRYPTO_OP = 8,
    CAPF_ST_MAX = 9,            // reported when no session exists
};
constexpr int kCapfStateCount = 9;

enum CapfEventId : int {
    CAPF_EV_NONE = 0,
    CAPF_EV_START = 1,
    CAPF_EV_CONNECTED = 2,
    CAPF_EV_TIMEOUT = 3,
    CAPF_EV_CANCEL = 4,
    CAPF_EV_KEY = 5,
    CAPF_EV_CONN_LOST = 6,
    CAPF_EV_AUTH_REQ = 7,
    CAPF_EV_KEYGEN_REQ = 8,
    CAPF_EV_ENCRYPT_REQ = 9,
    CAPF_EV_DECRYPT_REQ = 10,
    CAPF_EV_STORE_CERT_REQ = 11,
    CAPF_EV_FETCH_CERT_REQ = 12,
    CAPF_EV_DELETE_CERT_REQ = 13,
    CAPF_EV_END_SESSION_REQ = 14,
    CAPF_EV_ABORT_REQ = 15,
    CAPF_EV_STATUS_INQ = 16,
    CAPF_EV_CAPF_RETRY = 17,
    CAPF_EV_CRYPTO_DONE = 18,
};
constexpr int kCapfEventCount = 19;

// The result of each handler; also the results of the outside calls that
// start work (1 started, 5, 8, 10, 11).
enum CapfClientStatus : int {
    CAPF_CLNT_NO_STAT = 0,
    CAPF_CLNT_SUCCESS = 1,
    CAPF_CLNT_TIMEOUT = 2,
    CAPF_CLNT_CONN_LOST = 3,
    CAPF_CLNT_CAPF_ABORT = 4,
    CAPF_CLNT_KEY_GEN_FAILED = 5,
    CAPF_CLNT_CONNECT_FAILED = 6,
    CAPF_CLNT_FENCE_ERROR = 7,
    CAPF_CLNT_BUSY = 8,
    CAPF_CLNT_AUTH_REJECTED = 9,
    CAPF_CLNT_FAILED = 10,
    CAPF_CLNT_INVALID_PARMS = 11,
    CAPF_CLNT_CANCELLED = 12,
    CAPF_CLNT_IGNORED = 13,
};
constexpr int kCapfClientStatusCount = 14;

enum CapfCertChoice : int {
    CAPF_CHOICE_NONE = 1,
    CAPF_CHOICE_LSC_FIRST = 3,
    CAPF_CHOICE_MIC_FIRST = 4,
};

enum CapfInitReason : int {
    CAPF_INIT_MANUAL = 0,
    CAPF_INIT_AUTO = 1,
    CAPF_INIT_PKEY_MISMATCH = 2,
    CAPF_INIT_DECR_FAILURE = 3,
};

// What the end of a session tells the requester: whether the configured CAPF
// authentication mode may be cleared.
enum CapfEndReason : int {
    CAPF_END_NA = -1,
    CAPF_END_NO_ACTION = 0,
    CAPF_END_CERT_UPDATE = 1,
    CAPF_END_UNEXPECTED = 2,
};

constexpr int kCapfConnTimerSec = 60;    // on connect and after every message sent
constexpr int kCapfRetryTimerSec = 30;
constexpr int kCapfBusyTimerSec = 5;     // a worker still busy: try again
constexpr int kCapfMaxRetries = 3;       // per session
constexpr size_t kCapfDevNameMax = 64;
constexpr size_t kCapfAuthStrMin = 4;
constexpr size_t kCapfAuthStrMax = 10;

// Key material of one generation; DER buffers from capfAlloc, cleared when freed.
struct CapfKeys {
    int status;                 // CAPF_CLNT_SUCCESS or CAPF_CLNT_KEY_GEN_FAILED
    int bits;
    uint8_t* pubKey;            // PKCS#1
    size_t pubKeyLen;
    uint8_t* privKey;           // PKCS#1
    size_t privKeyLen;
};

// One of the phone's certificates with its private key; a list of copies
// (capfAlloc) owned by whoever holds it, released by capf_clnt_free_cert_parm.
struct CapfCertParm {
    CapfCertParm* next;
    uint8_t* cert;              // DER
    size_t certLen;
    uint8_t* privKey;           // DER
    size_t privKeyLen;
    int kind;                   // CAPF_CERT_LSC or CAPF_CERT_MIC
};

CapfCertParm* capf_clnt_new_cert_parm(int kind, const void* cert, size_t certLen,
                                      const void* privKey, size_t privKeyLen);
void capf_clnt_free_cert_parm(CapfCertParm* list);

struct CapfEvent {
    int id;                     // CapfEventId
    struct {
        uint32_t sessionId;
        const uint8_t* body;
        size_t bodyLen;
    } msg;                      // a received message
    CapfKeys key;               // KEY: handed over; what is not kept is released
    struct {
        int status;             // CAPF_CLNT_SUCCESS or CAPF_CLNT_FAILED
        int encrypt;
        uint8_t* result;        // capfAlloc; released after the event
        size_t resultLen;
    } crypto;                   // CRYPTO_DONE
};

// Session flags.
constexpr uint32_t CAPF_SF_END = 1u << 0;          // end the session after this event
constexpr uint32_t CAPF_SF_SERVER_END = 1u << 1;   // the server sent END_SESSION
constexpr uint32_t CAPF_SF_FETCHED = 1u << 2;
constexpr uint32_t CAPF_SF_STORED = 1u << 3;
constexpr uint32_t CAPF_SF_DELETED = 1u << 4;

struct CapfRxState {            // one message being reassembled
    uint8_t hdr[kCapfHdrLen];
    size_t hdrCount;
    uint8_t* body;
    size_t bodyLen;
    size_t bodyCount;
};

struct CapfCryptoReq {          // the last private-key operation asked for
    int encrypt;
    uint8_t* data;              // a copy kept while the worker was busy
    size_t len;
};

struct CapfSession {
    int state;                  // CapfState
    int event;                  // the event being handled
    int status;                 // CapfClientStatus of the handler
    int connId;                 // -1 when none
    uint8_t versionSent;        // IE 7 the phone sends
    uint8_t versionRcvd;        // IE 7 of AUTH_REQ
    uint32_t sessionId;         // 0 until AUTH_REQ
    CapfRxState rx;
    uint32_t flags;             // CAPF_SF_*
    char devName[kCapfDevNameMax + 1];
    char* authStr;              // nullptr when none
    CapfCertParm* certs;        // the certificate that signs AUTH_RES
    uint8_t* signature;
    size_t signatureLen;
    CapfKeys keys;              // of the last key generation
    int keyBits;                // the size asked, kept for a retry of the start
    int retryCount;
    int certChoice;             // CapfCertChoice
    int initReason;             // CapfInitReason
    CapfCryptoReq crypto;
};

// Everything the machine touches outside itself. ctx is passed back to each.
struct CapfClntOps {
    void* ctx;
    // The connection to the CAPF server: a socket, or -1 when it cannot start.
    int (*connect)(void* ctx);
    void (*close)(void* ctx);
    // Writes a whole message; restarts the session timer at 60 s, sent or not.
    int (*send)(void* ctx, const uint8_t* msg, size_t length);
    // The one session timer; its expiry becomes a TIMEOUT event.
    void (*startTimer)(void* ctx, int seconds);
    void (*restartTimer)(void* ctx, int seconds);
    void (*stopTimer)(void* ctx);
    // Key generation on its worker: 1 started, 8 busy (a cancel pending), 5
    // failed (a bad size, one running); the result comes as a KEY event.
    int (*generateKeys)(void* ctx, int bits);
    void (*cancelKeyGen)(void* ctx);
    // A private-key operation on its worker (PKCS#1 v1.5, type 1 to encrypt,
    // type 2 to decrypt): 1 started, 8 busy, 10 failed, 11 bad arguments; the
    // result comes as a CRYPTO_DONE event.
    int (*encrDecr)(void* ctx, const uint8_t* privKey, size_t privKeyLen, const uint8_t* data,
                    size_t length, int encrypt);
    void (*cancelCrypto)(void* ctx);
    int (*sha1)(void* ctx, const uint8_t* data, size_t length, uint8_t digest[20]);  // 1 or 10
    // New lists of copies, or nullptr: the LSC, the MIC, or both (LSC first).
    CapfCertParm* (*getLsc)(void* ctx);
    CapfCertParm* (*getMic)(void* ctx);
    CapfCertParm* (*getCerts)(void* ctx);
    // Whether the certificate's key is the generated one: 1 or 10.
    int (*checkCert)(void* ctx, const uint8_t* cert, size_t certLen, const CapfKeys* keys);
    int (*storeCert)(void* ctx, const uint8_t* cert, size_t certLen, const uint8_t* privKey,
                     size_t privKeyLen);                                        // 1 or 10
    int (*delCert)(void* ctx);                                                  // 1
    void (*clearLscFlags)(void* ctx);   // the four LSC-change flags, at a start
    void (*setEnlistcStatus)(void* ctx, const char* server, int status, int endReason);
    void (*sessionEnd)(void* ctx, int endReason);
};

// Set before a session starts; the table must outlive it.
void capf_clnt_set_ops(const CapfClntOps* ops);
void capf_clnt_set_debug(int on);   // the lines marked debug only

// Starts a session and dispatches START; returns START's status, or BUSY,
// INVALID_PARMS, FAILED (no memory) without a session. authStr may be
// nullptr or "" for none.
int capf_clnt_start(const char* devName, const char* authStr, int certChoice, int initReason);
// The same checks and the new session in IDLE, without START.
int capf_clnt_new_session(const char* devName, const char* authStr, int certChoice,
                          int initReason);

int capf_clnt_fsm(CapfEvent* ev);   // the status after the event

int capf_clnt_post_start();
int capf_clnt_post_cancel();
int capf_clnt_post_connected();
int capf_clnt_post_conn_lost();
int capf_clnt_post_timeout();
// Takes the buffers of *keys (cleared in it); those not kept are released.
int capf_clnt_post_key(CapfKeys* keys);
// Takes the result buffer; released after the event.
int capf_clnt_post_crypto_done(int status, int encrypt, uint8_t* result, size_t resultLen);
// A whole received message: its type, session id and body.
int capf_clnt_post_msg(uint8_t type, uint32_t sessionId, const uint8_t* body, size_t bodyLen);
// Received bytes in any pieces: reassembled into messages, each dispatched
// when complete; a bad header or no memory posts CONN_LOST.
int capf_clnt_rx_msg(const uint8_t* bytes, size_t length);

int capf_clnt_msg_event(int msgType);   // the event of a received type, NONE if none

int capf_clnt_get_state();              // CAPF_ST_MAX when no session
int capf_clnt_session_exists();
const CapfSession* capf_clnt_session(); // session thread only; nullptr when none

// The CAPF status index reported for a client status in a state, -1 when the
// end reason alone is recorded; 15 with end reason -1 is reported as 9.
int capf_clnt_status_index(int state, int status, int endReason);

const char* capfStateName(int state);
const char* capfEventName(int event);
const char* capfClientStatusName(int status);
// The CAPF status texts by index ("UNKNOWN" beyond them) and end reasons.
const char* capfStatusText(int index);
const char* capfEndReasonText(int reason);
