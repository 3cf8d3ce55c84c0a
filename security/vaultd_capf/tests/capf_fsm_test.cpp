// The CAPF machine through its scripted outside: a table of (state, event,
// message) to the next state, the messages sent, the status, the timer and
// every outside call.
#include "capf_clnt.h"

#include "capf_fake.h"
#include "capf_states.h"
#include "capf_test_alloc.h"
#include "capf_test_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Not a state of the machine: a row with this target is checked by the session being gone, not by
// comparing states.
constexpr int kEnded = -1;
// Session ids are 32 bits wide, so -1 in an int64_t cannot collide with a real one. fire()
// replaces it with the id the session has at that moment.
constexpr int64_t kOwnSid = -1;     // the session's own id

// ---- answers -------------------------------------------------------------------

void connectFails(CapfFake& f) { f.connectResult = -1; }
void sha1Fails(CapfFake& f) { f.sha1Result = CAPF_CLNT_FAILED; }
// A queue holds one answer for one call. Should the machine ask twice within the event, the second
// call gets the fake's default, which is success for crypto.
void cryptoBusy(CapfFake& f) { f.cryptoResults = {CAPF_CLNT_BUSY}; }
void cryptoFails(CapfFake& f) { f.cryptoResults = {CAPF_CLNT_FAILED}; }
void keyGenBusy(CapfFake& f) { f.keyGenResults = {CAPF_CLNT_BUSY}; }
void keyGenFails(CapfFake& f) { f.keyGenResults = {CAPF_CLNT_KEY_GEN_FAILED}; }
// Not the same as leaving the script out: after toKey a generation is marked as running, and the
// fake's default would then refuse the request. The queued success gets past that check.
void keyGenStarts(CapfFake& f) { f.keyGenResults = {CAPF_CLNT_SUCCESS}; }
void checkFails(CapfFake& f) { f.checkResult = CAPF_CLNT_FAILED; }
void storeFails(CapfFake& f) { f.storeResult = CAPF_CLNT_FAILED; }
// The fake decides by the certificate bytes whether an entry exists, so these have to be set for
// "get certs" to return anything.
void bothCerts(CapfFake& f) {
    f.lscCert = kLscCert;
    f.lscKey = kLscKey;
    f.micCert = kMicCert;
    f.micKey = kMicKey;
}
// Success is already the default; the assignment also drops any answer still queued from the
// setup.
void cryptoStarts(CapfFake& f) { f.cryptoResults = {CAPF_CLNT_SUCCESS}; }

// ---- the table -----------------------------------------------------------------

struct Out {
    int type;
    // Compared even when -1, so -1 demands that the message carries no reason. In the same way a
    // null text demands that text() is empty.
    int reason;                 // IE 1, -1: none
    const char* text = nullptr; // IE 2, nullptr: none
    // 0 skips the check. Only the presence of the IE is tested, not its value, and further IEs in
    // the message go unnoticed.
    int tag = 0;                // an IE it must hold
};

// One case of the table: setup brings a new session to the starting state, script changes the
// fake's answers, event is fired, and the remaining fields are compared with what came of it. Rows
// are filled by position, so a row that needs a result must also spell out sid, as "signing
// failed: connect without a signature" does with kOwnSid before CAPF_CLNT_FAILED.
struct Row {
    const char* what;
    Setup setup;
    // Null leaves the fake's default answers in place.
    void (*script)(CapfFake&);
    int event;
    // The IEs of a server message. Local events such as START, TIMEOUT or KEY do not read it.
    Bytes body;
    int to;                     // next state, or kEnded
    std::vector<Out> sent;
    // Checked twice, against the value the post returns and against the last status the machine
    // reports. It can be a failure while the session lives on: a refused KEY_GEN_REQ reports
    // CAPF_CLNT_KEY_GEN_FAILED and stays in ACTIVE.
    int status;
    int timer;                  // seconds of the running timer after it, 0 none
    // The whole list in exact order, repeats included: losing the connection while generating with
    // the retries spent gives "keygen cancel" twice. Timer starts made by a send and status
    // reports do not show up here.
    std::vector<std::string> calls;
    int64_t sid = kOwnSid;
    int result = CAPF_CLNT_SUCCESS;   // KEY and CRYPTO_DONE
};

// An IE 4 holding one entry of kind 1, the LSC. kCert2 differs only in its kind, 2, which makes
// the machine answer with reason 16 before it calls "check cert".
const Bytes kCert1 = ie(4, cat({{1}, entry(1, Bytes(200, 0xCE))}));
const Bytes kCert2 = ie(4, cat({{1}, entry(2, Bytes(200, 0xCE))}));

// Built when called and not at namespace scope, so the byte constants the rows copy are
// initialised by then. The order of the rows does not matter, as each starts from its own new
// fake; they are grouped by starting state to be found easily. A cell may have several rows, one
// for each answer of the outside or each kind of message.
std::vector<Row> rows() {
    using S = std::vector<std::string>;
    const int OK = CAPF_CLNT_SUCCESS;
    // Some patterns help when adding a row. A session that the server ends closes with "end 0",
    // even if its status is a failure, and one ended from this side with "end 2". A busy worker
    // leaves a 5 s timer, a retry 30 s, and RETRY_LATER the seconds of its IE 12, so u16(20) gives
    // "timer restart 20". Where the last thing done is a send, the timer stands at 60 without a
    // timer call in the list. A row marked as spent has no retry left, so what would lead to
    // CAPF_ST_RETRY_CAPF ends the session.
    return {
        // IDLE
        {"start without a certificate connects", toIdle, nullptr, CAPF_EV_START, {},
         CAPF_ST_WAIT_CONNECTING, {}, OK, 60, S{"connect", "timer start 60"}},
        {"start with the LSC signs the authentication first", toIdleLsc, nullptr, CAPF_EV_START,
         {}, CAPF_ST_WAIT_SIGN_AUTH, {}, OK, 0, S{"get lsc", "sha1", "encrypt 20"}},
        {"start while the crypto worker is busy waits 5 s", toIdleLsc, cryptoBusy, CAPF_EV_START,
         {}, CAPF_ST_WAIT_SIGN_AUTH, {}, OK, 5,
         S{"get lsc", "sha1", "encrypt 20", "timer start 5"}},
        {"start whose digest fails ends", toIdleLsc, sha1Fails, CAPF_EV_START, {}, kEnded, {},
         CAPF_CLNT_FAILED, 0, S{"get lsc", "sha1", "timer stop", "end 2"}},
        {"start whose connection cannot start ends", toIdle, connectFails, CAPF_EV_START, {},
         kEnded, {}, CAPF_CLNT_FAILED, 0, S{"connect", "timer stop", "end 2"}},
        {"cancel in IDLE", toIdle, nullptr, CAPF_EV_CANCEL, {}, kEnded, {}, CAPF_CLNT_CANCELLED, 0,
         S{"timer stop", "end 2"}},
        // WAIT_CONNECTING
        {"cancel while connecting", toConnecting, nullptr, CAPF_EV_CANCEL, {}, kEnded, {},
         CAPF_CLNT_CANCELLED, 0, S{"timer stop", "close", "end 2"}},
        {"connected", toConnecting, nullptr, CAPF_EV_CONNECTED, {}, CAPF_ST_WAIT_AUTH, {}, OK, 60,
         S{"timer restart 60"}},
        {"no connection in time retries in 30 s", toConnecting, nullptr, CAPF_EV_TIMEOUT, {},
         CAPF_ST_RETRY_CAPF, {}, OK, 30, S{"close", "timer restart 30"}},
        {"no connection in time, retries spent", toConnectingSpent, nullptr, CAPF_EV_TIMEOUT, {},
         kEnded, {}, CAPF_CLNT_TIMEOUT, 0, S{"timer stop", "close", "end 2"}},
        {"connection lost while connecting retries", toConnecting, nullptr, CAPF_EV_CONN_LOST, {},
         CAPF_ST_RETRY_CAPF, {}, OK, 30, S{"keygen cancel", "close", "timer restart 30"}},
        {"connection lost while connecting, retries spent", toConnectingSpent, nullptr,
         CAPF_EV_CONN_LOST, {}, kEnded, {}, CAPF_CLNT_CONN_LOST, 0,
         S{"keygen cancel", "timer stop", "close", "end 2"}},
        {"AUTH_REQ before the connected event", toConnecting, nullptr, CAPF_EV_AUTH_REQ,
         ie(7, {1}), CAPF_ST_ACTIVE, {{CAPF_MSG_AUTH_RES, 1}}, OK, 60,
         S{"timer stop", "send AUTH_RES"}, kSid},
        {"END_SESSION while connecting", toConnecting, nullptr, CAPF_EV_END_SESSION_REQ,
         ie(1, {1}), kEnded, {}, OK, 0, S{"timer stop", "close", "end 0"}},
        {"ABORT_REQ while connecting", toConnecting, nullptr, CAPF_EV_ABORT_REQ, {},
         CAPF_ST_WAIT_CONNECTING, {{CAPF_MSG_ABORT_RES, -1}}, OK, 60, S{"send ABORT_RES"}},
        // WAIT_AUTH
        {"connection lost awaiting AUTH_REQ retries", toAuth, nullptr, CAPF_EV_CONN_LOST, {},
         CAPF_ST_RETRY_CAPF, {}, OK, 30, S{"keygen cancel", "close", "timer restart 30"}},
        {"connection lost awaiting AUTH_REQ, retries spent", toAuthSpent, nullptr,
         CAPF_EV_CONN_LOST, {}, kEnded, {}, CAPF_CLNT_CONN_LOST, 0,
         S{"keygen cancel", "timer stop", "close", "end 2"}},
        {"AUTH_REQ", toAuth, nullptr, CAPF_EV_AUTH_REQ, {}, CAPF_ST_ACTIVE,
         {{CAPF_MSG_AUTH_RES, 1}}, OK, 60, S{"timer stop", "send AUTH_RES"}, kSid},
        {"END_SESSION reason 7 is an authentication refused", toAuth, nullptr,
         CAPF_EV_END_SESSION_REQ, ie(1, {7}), kEnded, {}, CAPF_CLNT_AUTH_REJECTED, 0,
         S{"timer stop", "close", "end 0"}},
        {"ABORT_REQ awaiting AUTH_REQ", toAuth, nullptr, CAPF_EV_ABORT_REQ, {}, CAPF_ST_WAIT_AUTH,
         {{CAPF_MSG_ABORT_RES, -1}}, OK, 60, S{"send ABORT_RES"}},
        {"no AUTH_REQ in time ends the server's session and retries", toAuth, nullptr,
         CAPF_EV_TIMEOUT, {}, CAPF_ST_RETRY_CAPF, {{CAPF_MSG_END_SESSION, 15}}, OK, 30,
         S{"send END_SESSION", "close", "timer restart 30"}},
        {"no AUTH_REQ in time, retries spent", toAuthSpent, nullptr, CAPF_EV_TIMEOUT, {}, kEnded,
         {{CAPF_MSG_END_SESSION, 15}}, CAPF_CLNT_TIMEOUT, 0,
         S{"send END_SESSION", "timer stop", "close", "end 2"}},
        {"cancel awaiting AUTH_REQ tells the server", toAuth, nullptr, CAPF_EV_CANCEL, {}, kEnded,
         {{CAPF_MSG_END_SESSION, 14}}, CAPF_CLNT_CANCELLED, 0,
         S{"send END_SESSION", "timer stop", "close", "end 2"}},
        {"RETRY_LATER waits its seconds, whatever its session id", toAuth, nullptr,
         CAPF_EV_CAPF_RETRY, ie(12, u16(20)), CAPF_ST_RETRY_CAPF, {}, OK, 20,
         S{"timer restart 20", "close"}, 0x1234},
        // RETRY_CAPF
        {"cancel while waiting to retry", toRetry, nullptr, CAPF_EV_CANCEL, {}, kEnded, {},
         CAPF_CLNT_CANCELLED, 0, S{"timer stop", "end 2"}},
        {"the retry connects again", toRetry, nullptr, CAPF_EV_TIMEOUT, {},
         CAPF_ST_WAIT_CONNECTING, {}, OK, 60, S{"timer stop", "connect", "timer start 60"}},
        {"the retry cannot connect", toRetry, connectFails, CAPF_EV_TIMEOUT, {}, kEnded, {},
         CAPF_CLNT_FAILED, 0, S{"timer stop", "connect", "timer stop", "end 2"}},
        // WAIT_SIGN_AUTH
        {"the busy signer is asked again", toSign, nullptr, CAPF_EV_TIMEOUT, {},
         CAPF_ST_WAIT_SIGN_AUTH, {}, OK, 0, S{"sha1", "encrypt 20"}},
        {"the signer still busy waits 5 s more", toSign, cryptoBusy, CAPF_EV_TIMEOUT, {},
         CAPF_ST_WAIT_SIGN_AUTH, {}, OK, 5, S{"sha1", "encrypt 20", "timer start 5"}},
        {"the signer refuses", toSign, cryptoFails, CAPF_EV_TIMEOUT, {}, kEnded, {},
         CAPF_CLNT_FAILED, 0, S{"sha1", "encrypt 20", "timer stop", "end 2"}},
        {"cancel while signing stops the signer", toSign, nullptr, CAPF_EV_CANCEL, {}, kEnded, {},
         CAPF_CLNT_CANCELLED, 0, S{"crypto cancel", "timer stop", "end 2"}},
        {"signed: connect", toSign, nullptr, CAPF_EV_CRYPTO_DONE, {}, CAPF_ST_WAIT_CONNECTING, {},
         OK, 60, S{"connect", "timer start 60"}},
        {"signing failed: connect without a signature", toSign, nullptr, CAPF_EV_CRYPTO_DONE, {},
         CAPF_ST_WAIT_CONNECTING, {}, OK, 60, S{"connect", "timer start 60"}, kOwnSid,
         CAPF_CLNT_FAILED},
        {"signed, the connection cannot start", toSign, connectFails, CAPF_EV_CRYPTO_DONE, {},
         kEnded, {}, CAPF_CLNT_FAILED, 0, S{"connect", "timer stop", "end 2"}},
        // ACTIVE
        {"connection lost when active retries", toActive, nullptr, CAPF_EV_CONN_LOST, {},
         CAPF_ST_RETRY_CAPF, {}, OK, 30, S{"keygen cancel", "close", "timer restart 30"}},
        {"connection lost when active, retries spent", toActiveSpent, nullptr, CAPF_EV_CONN_LOST,
         {}, kEnded, {}, CAPF_CLNT_CONN_LOST, 0,
         S{"keygen cancel", "timer stop", "close", "end 2"}},
        {"END_SESSION without a reason is a success", toActive, nullptr, CAPF_EV_END_SESSION_REQ,
         {}, kEnded, {}, OK, 0, S{"timer stop", "close", "end 0"}},
        {"ABORT_REQ when active", toActiveKeys, nullptr, CAPF_EV_ABORT_REQ, {}, CAPF_ST_ACTIVE,
         {{CAPF_MSG_ABORT_RES, -1}}, OK, 60, S{"send ABORT_RES"}},
        {"the server silent when active", toActive, nullptr, CAPF_EV_TIMEOUT, {},
         CAPF_ST_RETRY_CAPF, {{CAPF_MSG_END_SESSION, 15}}, OK, 30,
         S{"send END_SESSION", "close", "timer restart 30"}},
        {"cancel when active tells the server", toActive, nullptr, CAPF_EV_CANCEL, {}, kEnded,
         {{CAPF_MSG_END_SESSION, 14}}, CAPF_CLNT_CANCELLED, 0,
         S{"send END_SESSION", "timer stop", "close", "end 2"}},
        {"KEY_GEN_REQ without IE 10 generates 1024 bits", toActive, nullptr, CAPF_EV_KEYGEN_REQ,
         {}, CAPF_ST_WAIT_KEY, {{CAPF_MSG_REQ_IN_PROGRESS, -1}}, OK, 60,
         S{"keygen 1024", "send REQ_IN_PROGRESS"}},
        {"KEY_GEN_REQ of 2048 bits", toActive, nullptr, CAPF_EV_KEYGEN_REQ, ie(10, u16(2048)),
         CAPF_ST_WAIT_KEY, {{CAPF_MSG_REQ_IN_PROGRESS, -1}}, OK, 60,
         S{"keygen 2048", "send REQ_IN_PROGRESS"}},
        {"KEY_GEN_REQ, the generator busy: 5 s", toActive, keyGenBusy, CAPF_EV_KEYGEN_REQ, {},
         CAPF_ST_WAIT_KEY, {{CAPF_MSG_REQ_IN_PROGRESS, -1}}, OK, 5,
         S{"keygen 1024", "send REQ_IN_PROGRESS", "timer start 5"}},
        {"KEY_GEN_REQ the generator refuses", toActive, keyGenFails, CAPF_EV_KEYGEN_REQ,
         ie(10, u16(4096)), CAPF_ST_ACTIVE, {{CAPF_MSG_KEY_GEN_RES, 2}},
         CAPF_CLNT_KEY_GEN_FAILED, 60, S{"keygen 4096", "send KEY_GEN_RES"}},
        {"KEY_GEN_REQ of the size generated is answered at once", toActiveKeys, nullptr,
         CAPF_EV_KEYGEN_REQ, ie(10, u16(1024)), CAPF_ST_ACTIVE,
         {{CAPF_MSG_KEY_GEN_RES, -1, nullptr, CAPF_IE_PUBKEY}}, OK, 60, S{"send KEY_GEN_RES"}},
        {"ENCRYPT_REQ", toActiveKeys, nullptr, CAPF_EV_ENCRYPT_REQ, ie(6, kData),
         CAPF_ST_WAIT_CRYPTO_OP, {{CAPF_MSG_REQ_IN_PROGRESS, -1}}, OK, 60,
         S{"encrypt 4", "send REQ_IN_PROGRESS"}},
        {"DECRYPT_REQ", toActiveKeys, nullptr, CAPF_EV_DECRYPT_REQ, ie(6, kData),
         CAPF_ST_WAIT_CRYPTO_OP, {{CAPF_MSG_REQ_IN_PROGRESS, -1}}, OK, 60,
         S{"decrypt 4", "send REQ_IN_PROGRESS"}},
        {"ENCRYPT_REQ without keys", toActive, nullptr, CAPF_EV_ENCRYPT_REQ, ie(6, kData),
         CAPF_ST_ACTIVE, {{CAPF_MSG_ENCRYPT_RES, 2, kCapfTextNoPrivKey}}, OK, 60,
         S{"send ENCRYPT_RES"}},
        {"DECRYPT_REQ without its data", toActiveKeys, nullptr, CAPF_EV_DECRYPT_REQ, {},
         CAPF_ST_ACTIVE, {{CAPF_MSG_DECRYPT_RES, 4, kCapfTextMissingInfo}}, OK, 60,
         S{"send DECRYPT_RES"}},
        {"ENCRYPT_REQ, the worker busy: a copy waits 5 s", toActiveKeys, cryptoBusy,
         CAPF_EV_ENCRYPT_REQ, ie(6, kData), CAPF_ST_WAIT_CRYPTO_OP,
         {{CAPF_MSG_REQ_IN_PROGRESS, -1}}, OK, 5,
         S{"encrypt 4", "send REQ_IN_PROGRESS", "timer start 5"}},
        {"ENCRYPT_REQ the worker refuses", toActiveKeys, cryptoFails, CAPF_EV_ENCRYPT_REQ,
         ie(6, kData), CAPF_ST_ACTIVE, {{CAPF_MSG_ENCRYPT_RES, 2, kCapfTextEncrypt}}, OK, 60,
         S{"encrypt 4", "send ENCRYPT_RES"}},
        {"STORE_CERT_REQ stores the LSC", toActiveKeys, nullptr, CAPF_EV_STORE_CERT_REQ, kCert1,
         CAPF_ST_ACTIVE, {{CAPF_MSG_STORE_CERT_RES, 1}}, OK, 60,
         S{"check cert", "store cert", "send STORE_CERT_RES"}},
        {"STORE_CERT_REQ without keys", toActive, nullptr, CAPF_EV_STORE_CERT_REQ, kCert1,
         CAPF_ST_ACTIVE, {{CAPF_MSG_STORE_CERT_RES, 2, kCapfTextNoPrivKey}}, OK, 60,
         S{"send STORE_CERT_RES"}},
        {"STORE_CERT_REQ without IE 4", toActiveKeys, nullptr, CAPF_EV_STORE_CERT_REQ, {},
         CAPF_ST_ACTIVE, {{CAPF_MSG_STORE_CERT_RES, 2, kCapfTextMissingInfo}}, OK, 60,
         S{"send STORE_CERT_RES"}},
        {"STORE_CERT_REQ of a MIC", toActiveKeys, nullptr, CAPF_EV_STORE_CERT_REQ, kCert2,
         CAPF_ST_ACTIVE, {{CAPF_MSG_STORE_CERT_RES, 16, kCapfTextCertKind}}, OK, 60,
         S{"send STORE_CERT_RES"}},
        {"STORE_CERT_REQ of another key", toActiveKeys, checkFails, CAPF_EV_STORE_CERT_REQ,
         kCert1, CAPF_ST_ACTIVE, {{CAPF_MSG_STORE_CERT_RES, 2, kCapfTextCertCheck}}, OK, 60,
         S{"check cert", "send STORE_CERT_RES"}},
        {"STORE_CERT_REQ the store refuses", toActiveKeys, storeFails, CAPF_EV_STORE_CERT_REQ,
         kCert1, CAPF_ST_ACTIVE, {{CAPF_MSG_STORE_CERT_RES, 2}}, OK, 60,
         S{"check cert", "store cert", "send STORE_CERT_RES"}},
        {"FETCH_CERT_REQ returns both certificates", toActive, bothCerts,
         CAPF_EV_FETCH_CERT_REQ, {}, CAPF_ST_ACTIVE,
         {{CAPF_MSG_FETCH_CERT_RES, 1, nullptr, CAPF_IE_CERT}}, OK, 60,
         S{"get certs", "send FETCH_CERT_RES"}},
        {"FETCH_CERT_REQ without certificates", toActive, nullptr, CAPF_EV_FETCH_CERT_REQ, {},
         CAPF_ST_ACTIVE, {{CAPF_MSG_FETCH_CERT_RES, 17}}, OK, 60,
         S{"get certs", "send FETCH_CERT_RES"}},
        {"DEL_CERT_REQ", toActive, nullptr, CAPF_EV_DELETE_CERT_REQ, {}, CAPF_ST_ACTIVE,
         {{CAPF_MSG_DEL_CERT_RES, 1}}, OK, 60, S{"del cert", "send DEL_CERT_RES"}},
        {"STATUS_ENQUIRY when active", toActive, nullptr, CAPF_EV_STATUS_INQ, {}, CAPF_ST_ACTIVE,
         {{CAPF_MSG_STATUS, 1}}, OK, 60, S{"send STATUS"}},
        // WAIT_KEY
        {"STATUS_ENQUIRY while generating", toKey, nullptr, CAPF_EV_STATUS_INQ, {},
         CAPF_ST_WAIT_KEY, {{CAPF_MSG_STATUS, 18, kCapfTextKeyGenBusy}}, OK, 60,
         S{"send STATUS"}},
        {"the timer while the generation runs: refused, KEY_GEN_RES 2", toKey, nullptr,
         CAPF_EV_TIMEOUT, {}, CAPF_ST_WAIT_KEY, {{CAPF_MSG_KEY_GEN_RES, 2}},
         CAPF_CLNT_KEY_GEN_FAILED, 60, S{"keygen 1024", "send KEY_GEN_RES"}},
        {"the timer after a busy start: started now", toKey, keyGenStarts, CAPF_EV_TIMEOUT, {},
         CAPF_ST_WAIT_KEY, {}, OK, 0, S{"keygen 1024"}},
        {"the timer after a busy start: still busy", toKey, keyGenBusy, CAPF_EV_TIMEOUT, {},
         CAPF_ST_WAIT_KEY, {}, OK, 5, S{"keygen 1024", "timer start 5"}},
        {"cancel while generating", toKey, nullptr, CAPF_EV_CANCEL, {}, kEnded,
         {{CAPF_MSG_END_SESSION, 14}}, CAPF_CLNT_CANCELLED, 0,
         S{"keygen cancel", "send END_SESSION", "timer stop", "close", "end 2"}},
        {"keys ready", toKey, nullptr, CAPF_EV_KEY, {}, CAPF_ST_ACTIVE,
         {{CAPF_MSG_KEY_GEN_RES, -1, nullptr, CAPF_IE_PUBKEY}}, OK, 60, S{"send KEY_GEN_RES"}},
        {"key generation failed", toKey, nullptr, CAPF_EV_KEY, {}, CAPF_ST_ACTIVE,
         {{CAPF_MSG_KEY_GEN_RES, 5}}, CAPF_CLNT_KEY_GEN_FAILED, 60, S{"send KEY_GEN_RES"},
         kOwnSid, CAPF_CLNT_KEY_GEN_FAILED},
        {"connection lost while generating: the generation goes on", toKey, nullptr,
         CAPF_EV_CONN_LOST, {}, CAPF_ST_WAIT_KEY_CONN_LOST, {}, OK, 60, S{}},
        {"connection lost while generating, retries spent", toKeySpent, nullptr,
         CAPF_EV_CONN_LOST, {}, kEnded, {}, CAPF_CLNT_CONN_LOST, 0,
         S{"keygen cancel", "keygen cancel", "timer stop", "close", "end 2"}},
        {"END_SESSION while generating", toKey, nullptr, CAPF_EV_END_SESSION_REQ, ie(1, {1}),
         kEnded, {}, OK, 0, S{"keygen cancel", "timer stop", "close", "end 0"}},
        {"END_SESSION reason 5 while generating fails", toKey, nullptr, CAPF_EV_END_SESSION_REQ,
         ie(1, {5}), kEnded, {}, CAPF_CLNT_FAILED, 0,
         S{"keygen cancel", "timer stop", "close", "end 0"}},
        {"ABORT_REQ while generating", toKey, nullptr, CAPF_EV_ABORT_REQ, {}, CAPF_ST_ACTIVE,
         {{CAPF_MSG_ABORT_RES, -1}}, OK, 60, S{"timer stop", "keygen cancel", "send ABORT_RES"}},
        // WAIT_KEY_CONN_LOST
        {"cancel while generating without a connection", toKeyLost, nullptr, CAPF_EV_CANCEL, {},
         kEnded, {{CAPF_MSG_END_SESSION, 14}}, CAPF_CLNT_CANCELLED, 0,
         S{"keygen cancel", "send END_SESSION", "timer stop", "close", "end 2"}},
        {"the timer while generating without a connection ends", toKeyLost, nullptr,
         CAPF_EV_TIMEOUT, {}, kEnded, {}, CAPF_CLNT_CONN_LOST, 0,
         S{"keygen 1024", "timer stop", "close", "end 2"}},
        {"the timer, the generation started again", toKeyLost, keyGenStarts, CAPF_EV_TIMEOUT, {},
         CAPF_ST_WAIT_KEY_CONN_LOST, {}, OK, 0, S{"keygen 1024"}},
        {"the timer, the generator busy", toKeyLost, keyGenBusy, CAPF_EV_TIMEOUT, {},
         CAPF_ST_WAIT_KEY_CONN_LOST, {}, OK, 5, S{"keygen 1024", "timer start 5"}},
        {"keys ready without a connection: retry", toKeyLost, nullptr, CAPF_EV_KEY, {},
         CAPF_ST_RETRY_CAPF, {}, OK, 30, S{"close", "timer restart 30"}},
        {"generation failed without a connection ends", toKeyLost, nullptr, CAPF_EV_KEY, {},
         kEnded, {}, CAPF_CLNT_CONN_LOST, 0, S{"timer stop", "close", "end 2"}, kOwnSid,
         CAPF_CLNT_KEY_GEN_FAILED},
        // WAIT_CRYPTO_OP
        {"STATUS_ENQUIRY during a key operation", toCrypto, nullptr, CAPF_EV_STATUS_INQ, {},
         CAPF_ST_WAIT_CRYPTO_OP, {{CAPF_MSG_STATUS, 19, kCapfTextCryptoBusy}}, OK, 60,
         S{"send STATUS"}},
        {"the timer without a pending copy fails the operation", toCrypto, nullptr,
         CAPF_EV_TIMEOUT, {}, CAPF_ST_ACTIVE, {{CAPF_MSG_ENCRYPT_RES, 2, kCapfTextEncrypt}}, OK,
         60, S{"send ENCRYPT_RES"}},
        {"the timer, the pending copy still waits", toCryptoPending, cryptoBusy, CAPF_EV_TIMEOUT,
         {}, CAPF_ST_WAIT_CRYPTO_OP, {}, OK, 5, S{"encrypt 4", "timer start 5"}},
        {"the timer, the pending copy started", toCryptoPending, cryptoStarts, CAPF_EV_TIMEOUT,
         {}, CAPF_ST_WAIT_CRYPTO_OP, {}, OK, 0, S{"encrypt 4"}},
        {"the timer, the pending copy refused", toCryptoPending, cryptoFails, CAPF_EV_TIMEOUT, {},
         CAPF_ST_ACTIVE, {{CAPF_MSG_ENCRYPT_RES, 2, kCapfTextEncrypt}}, OK, 60,
         S{"encrypt 4", "send ENCRYPT_RES"}},
        {"cancel during a key operation", toCrypto, nullptr, CAPF_EV_CANCEL, {}, kEnded,
         {{CAPF_MSG_END_SESSION, 14}}, CAPF_CLNT_CANCELLED, 0,
         S{"crypto cancel", "send END_SESSION", "timer stop", "close", "end 2"}},
        {"connection lost during a key operation", toCryptoPending, nullptr, CAPF_EV_CONN_LOST, {},
         CAPF_ST_RETRY_CAPF, {}, OK, 30,
         S{"timer stop", "crypto cancel", "keygen cancel", "close", "timer restart 30"}},
        {"END_SESSION during a key operation", toCrypto, nullptr, CAPF_EV_END_SESSION_REQ, {},
         kEnded, {}, OK, 0, S{"crypto cancel", "timer stop", "close", "end 0"}},
        {"ABORT_REQ during a key operation", toCryptoPending, nullptr, CAPF_EV_ABORT_REQ, {},
         CAPF_ST_ACTIVE, {{CAPF_MSG_ABORT_RES, -1}}, OK, 60,
         S{"timer stop", "crypto cancel", "send ABORT_RES"}},
        {"the key operation done", toCrypto, nullptr, CAPF_EV_CRYPTO_DONE, {}, CAPF_ST_ACTIVE,
         {{CAPF_MSG_ENCRYPT_RES, -1, nullptr, CAPF_IE_DATA}}, OK, 60, S{"send ENCRYPT_RES"}},
        {"the key operation failed", toCrypto, nullptr, CAPF_EV_CRYPTO_DONE, {}, CAPF_ST_ACTIVE,
         {{CAPF_MSG_ENCRYPT_RES, 2}}, OK, 60, S{"send ENCRYPT_RES"}, kOwnSid, CAPF_CLNT_FAILED},
    };
}

// Posted as the output of a key operation. The rows look only for CAPF_IE_DATA in the answer, not
// for these bytes.
const Bytes kResult{0x5E, 0x51, 0x6E, 0xED};

// Delivers the row's event as the session thread would.
int fire(CapfFake& f, int event, const Bytes& body, int64_t sid, int result) {
    // Returns the status the machine gave to the event. Local events ignore body and sid, and only
    // KEY and CRYPTO_DONE use result; the server's messages share the default branch.
    switch (event) {
    case CAPF_EV_START: return capf_clnt_post_start();
    case CAPF_EV_CANCEL: return capf_clnt_post_cancel();
    case CAPF_EV_CONNECTED: return capf_clnt_post_connected();
    case CAPF_EV_CONN_LOST: return capf_clnt_post_conn_lost();
    case CAPF_EV_TIMEOUT: {
        // A running timer is expired through the fake, so that the clock and timerRunning agree
        // with the event the machine receives. Posting directly would leave the fake's timer
        // running, and the later check of timer() would see it.
        if (f.timerRunning) {
            // expire() returns how many timers fired and not a status, so the status is taken from
            // the report that the timeout added. Counting first keeps an older report from being
            // mistaken for it; -1 means that nothing was reported.
            size_t before = f.statuses.size();
            f.expire();
            return f.statuses.size() > before ? f.statuses.back().status : -1;
        }
        // With no timer running the timeout is posted all the same, so the cell can be tried in a
        // state whose setup leaves none.
        return capf_clnt_post_timeout();
    }
    case CAPF_EV_KEY: {
        // The generation is over once its keys are handed in. With the flag still set, the fake
        // would refuse the next request for keys.
        f.keyGenRunning = false;
        // The size is 1024 bits whatever was asked for, and the outcome travels in the keys'
        // status field. With CAPF_CLNT_KEY_GEN_FAILED the machine answers KEY_GEN_RES with reason
        // 5, or ends if the connection is already lost.
        CapfKeys k = capfFakeKeys(1024, result);
        return capf_clnt_post_key(&k);
    }
    case CAPF_EV_CRYPTO_DONE: {
        // The output goes in as a new buffer from capfAlloc, which this function gives up with the
        // post. It is filled for a failed result too, so the machine has to go by result and not
        // by the presence of data.
        auto* r = static_cast<uint8_t*>(capfAlloc(kResult.size()));
        memcpy(r, kResult.data(), kResult.size());
        return capf_clnt_post_crypto_done(result, 1, r, kResult.size());
    }
    case CAPF_EV_NONE: {
        // A zeroed event goes straight to the state machine instead of through one of the post
        // functions.
        CapfEvent ev{};
        return capf_clnt_fsm(&ev);
    }
    default: {
        const CapfSession* s = capf_clnt_session();
        // kOwnSid becomes the id of the current session, or 0 if there is none; other values are
        // sent as they stand. AUTH_REQ rows give kSid, and the RETRY_LATER row gives 0x1234 to
        // show that its id is not compared.
        uint32_t id = sid == kOwnSid ? (s ? s->sessionId : 0) : static_cast<uint32_t>(sid);
        // An empty body is passed as null with length 0, the form of a message without IEs.
        return capf_clnt_post_msg(static_cast<uint8_t>(msgTypeOf(event)), id,
                                  body.empty() ? nullptr : body.data(), body.size());
    }
    }
}

using CapfFsmTest = CapfMachineTest;

// The cells of the transition table that act; every other ignores.
const std::set<std::pair<int, int>>& listedCells() {
    // Built once, on first use, then shared by the two table tests, which read it in opposite
    // ways. A cell in it must have a row, or the first test fails; a cell left out must ignore its
    // event, or the second fails. A new transition therefore needs both an entry here and a row in
    // rows().
    static const std::set<std::pair<int, int>> cells = [] {
        std::set<std::pair<int, int>> c;
        // Adds every pairing of the two lists. Three states with three events, as for CONN_LOST,
        // END_SESSION_REQ and ABORT_REQ below, give nine cells.
        auto add = [&](std::initializer_list<int> states, std::initializer_list<int> events) {
            for (int s : states)
                for (int e : events)
                    c.insert({s, e});
        };
        // START is listed for IDLE alone. In the other states it is answered with BUSY and not
        // IGNORED, which the second test handles as a case of its own.
        add({CAPF_ST_IDLE}, {CAPF_EV_START});
        // In these states a cancel ends the session without a message. From WAIT_AUTH and ACTIVE
        // the server is told first, with END_SESSION and reason 14.
        add({CAPF_ST_IDLE, CAPF_ST_WAIT_CONNECTING, CAPF_ST_RETRY_CAPF}, {CAPF_EV_CANCEL});
        add({CAPF_ST_WAIT_CONNECTING}, {CAPF_EV_CONNECTED, CAPF_EV_TIMEOUT});
        add({CAPF_ST_WAIT_CONNECTING, CAPF_ST_WAIT_AUTH, CAPF_ST_ACTIVE},
            {CAPF_EV_CONN_LOST, CAPF_EV_END_SESSION_REQ, CAPF_EV_ABORT_REQ});
        // The server's AUTH_REQ can overtake the local connected event, so WAIT_CONNECTING takes
        // it as well and goes straight to ACTIVE.
        add({CAPF_ST_WAIT_CONNECTING, CAPF_ST_WAIT_AUTH}, {CAPF_EV_AUTH_REQ});
        add({CAPF_ST_WAIT_AUTH, CAPF_ST_ACTIVE}, {CAPF_EV_TIMEOUT, CAPF_EV_CANCEL});
        add({CAPF_ST_WAIT_AUTH}, {CAPF_EV_CAPF_RETRY});
        add({CAPF_ST_RETRY_CAPF}, {CAPF_EV_TIMEOUT});
        // The signature is made before connecting, so no server message is listed here. A failed
        // signature does not end the session: it connects without one.
        add({CAPF_ST_WAIT_SIGN_AUTH}, {CAPF_EV_TIMEOUT, CAPF_EV_CANCEL, CAPF_EV_CRYPTO_DONE});
        add({CAPF_ST_ACTIVE},
            {CAPF_EV_KEYGEN_REQ, CAPF_EV_ENCRYPT_REQ, CAPF_EV_DECRYPT_REQ,
             CAPF_EV_STORE_CERT_REQ, CAPF_EV_FETCH_CERT_REQ, CAPF_EV_DELETE_CERT_REQ});
        // The answer's reason tells the states apart: 1 in ACTIVE, 18 while generating, 19 during
        // a key operation.
        add({CAPF_ST_ACTIVE, CAPF_ST_WAIT_KEY, CAPF_ST_WAIT_CRYPTO_OP}, {CAPF_EV_STATUS_INQ});
        add({CAPF_ST_WAIT_KEY},
            {CAPF_EV_TIMEOUT, CAPF_EV_KEY, CAPF_EV_CONN_LOST, CAPF_EV_END_SESSION_REQ,
             CAPF_EV_ABORT_REQ});
        add({CAPF_ST_WAIT_KEY, CAPF_ST_WAIT_KEY_CONN_LOST}, {CAPF_EV_CANCEL});
        // With the connection gone only the timer, the keys and a cancel still act. Good keys lead
        // to a retry, failed ones end the session.
        add({CAPF_ST_WAIT_KEY_CONN_LOST}, {CAPF_EV_TIMEOUT, CAPF_EV_KEY});
        add({CAPF_ST_WAIT_CRYPTO_OP},
            {CAPF_EV_TIMEOUT, CAPF_EV_CANCEL, CAPF_EV_CONN_LOST, CAPF_EV_END_SESSION_REQ,
             CAPF_EV_ABORT_REQ, CAPF_EV_CRYPTO_DONE});
        // The calls above add 50 different cells in all.
        return c;
    }();
    return cells;
}

// Runs the rows one after another, then checks that each listed cell was reached by at least one.
// A failed EXPECT lets the remaining rows run, while a failed ASSERT ends the whole test, the
// coverage check included.
TEST_F(CapfFsmTest, EveryListedCellActsAsItsRowSays) {
    // Each listed (state, event, message) gives its next state, the messages
    // sent with their reasons, the status, the timer and the outside calls.
    std::set<std::pair<int, int>> covered;
    for (const Row& r : rows()) {
        SCOPED_TRACE(r.what);
        newFake();
        // Fetched after newFake(), so that it refers to this row's fake and not to the one before.
        CapfFake& fk = f();
        r.setup(fk);
        // An ASSERT that fails inside a setup only returns from that setup. Without this check the
        // row would go on and be judged from the wrong state.
        ASSERT_FALSE(HasFatalFailure());
        // Taken before the event, which may change the state or end the session. The state comes
        // from the machine and not from the row, so a setup that lands elsewhere does not count as
        // cover for the intended cell.
        covered.insert({capf_clnt_get_state(), r.event});
        // Scripts come after the setup, which needs the normal answers to get to its state: with
        // connectFails set earlier, the setup's own connection would fail too.
        if (r.script)
            r.script(fk);
        // Drops what the setup recorded, so that the comparisons below see this event alone. The
        // scripted answers and the running timer are kept.
        fk.clearRecords();
        int status = fire(fk, r.event, r.body, r.sid, r.result);
        EXPECT_EQ(status, r.status) << capfClientStatusName(status);
        if (r.to == kEnded) {
            EXPECT_FALSE(capf_clnt_session_exists());
        } else {
            EXPECT_EQ(capf_clnt_get_state(), r.to) << capfStateName(capf_clnt_get_state());
        }
        // Has to be an ASSERT, because the loop below indexes fk.sent by the row's entries and
        // would read past its end if a message were missing.
        ASSERT_EQ(fk.sent.size(), r.sent.size()) << fk.callText();
        for (size_t i = 0; i < r.sent.size(); i++) {
            const CapfSentMsg& m = fk.sent[i];
            EXPECT_EQ(m.type, r.sent[i].type) << capfMsgTypeName(m.type);
            EXPECT_EQ(m.reason(), r.sent[i].reason);
            EXPECT_EQ(m.text(), r.sent[i].text ? r.sent[i].text : "");
            if (r.sent[i].tag) {
                EXPECT_TRUE(m.has(static_cast<uint8_t>(r.sent[i].tag)));
            }
        }
        // timer() gives the length the timer was started with, not the time left, so a timer the
        // event did not touch still shows its full seconds.
        EXPECT_EQ(fk.timer(), r.timer);
        EXPECT_EQ(fk.calls, r.calls) << fk.callText();
        // back() on an empty vector is undefined, so at least one report must exist before the
        // last is read.
        ASSERT_FALSE(fk.statuses.empty());
        EXPECT_EQ(fk.statuses.back().status, r.status);
    }
    // Catches a cell added to the list without a row. The reverse is not checked here: a row for
    // an unlisted cell passes this loop, and the second test then expects that cell to do nothing.
    for (const auto& cell : listedCells())
        EXPECT_TRUE(covered.count(cell))
            << "no row for " << capfStateName(cell.first) << " " << capfEventName(cell.second);
}

// Indexed by the state's number, so the order must follow the CAPF_ST_ values. A new state needs
// its setup at the same position; a wrong order is caught by the state check in the test below.
const Setup kStateSetups[kCapfStateCount] = {
    toIdle, toConnecting, toAuth, toRetry, toSign, toActive, toKey, toKeyLost, toCrypto,
};

// Tries all pairs of state and event and skips the listed ones, so a handler that acts where the
// table has no cell shows up without a row written for it.
TEST_F(CapfFsmTest, UnlistedCellsAreIgnoredAndStartIsBusy) {
    // A cell not listed ignores its event, and START outside IDLE is BUSY:
    // the state stays, nothing is sent and nothing outside is called.
    for (int st = 0; st < kCapfStateCount; st++) {
        for (int ev = 0; ev < kCapfEventCount; ev++) {
            bool start = ev == CAPF_EV_START && st != CAPF_ST_IDLE;
            // START in IDLE meets both halves of the condition. START elsewhere passes on and is
            // expected to be BUSY.
            if (listedCells().count({st, ev}) || (ev == CAPF_EV_START && !start))
                continue;
            SCOPED_TRACE(std::string(capfStateName(st)) + " " + capfEventName(ev));
            newFake();
            CapfFake& fk = f();
            kStateSetups[st](fk);
            ASSERT_EQ(capf_clnt_get_state(), st);
            // Read before the event, to be compared after it. An ignored event may not start, stop
            // or replace the timer with one of another length.
            int timer = fk.timer();
            fk.clearRecords();
            // The message carries the session's own id and a body with data, so it cannot be
            // ignored for a foreign id and the state alone decides.
            int status = fire(fk, ev, ie(6, kData), kOwnSid, CAPF_CLNT_SUCCESS);
            // BUSY tells the caller that a session is already under way; IGNORED is the answer for
            // the other unlisted cells.
            EXPECT_EQ(status, start ? CAPF_CLNT_BUSY : CAPF_CLNT_IGNORED);
            EXPECT_EQ(capf_clnt_get_state(), st);
            EXPECT_TRUE(fk.sent.empty());
            EXPECT_TRUE(fk.calls.empty()) << fk.callText();
            EXPECT_EQ(fk.timer(), timer);
        }
    }
}

// Both exceptions are covered by rows in WAIT_AUTH: AUTH_REQ with kSid, and RETRY_LATER with an id
// of its own.
TEST_F(CapfFsmTest, AMessageOfAnotherSessionIsIgnoredWhenActive) {
    // Every server message but AUTH_REQ and RETRY_LATER with a session id not
    // the session's is ignored in ACTIVE without an answer.
    const int events[] = {CAPF_EV_KEYGEN_REQ,     CAPF_EV_ENCRYPT_REQ,    CAPF_EV_DECRYPT_REQ,
                          CAPF_EV_STORE_CERT_REQ, CAPF_EV_FETCH_CERT_REQ, CAPF_EV_DELETE_CERT_REQ,
                          CAPF_EV_END_SESSION_REQ, CAPF_EV_ABORT_REQ,     CAPF_EV_STATUS_INQ};
    for (int ev : events) {
        SCOPED_TRACE(capfEventName(ev));
        newFake();
        // The setup with keys is used so that key requests would have been carried out under the
        // right id. Without keys, a missing answer would prove less.
        toActiveKeys(f());
        f().clearRecords();
        // kSid + 1 is an id the session does not have. The same body serves all nine events, since
        // the id must be turned down before the IEs matter.
        EXPECT_EQ(fire(f(), ev, kCert1, kSid + 1, CAPF_CLNT_SUCCESS), CAPF_CLNT_IGNORED);
        EXPECT_EQ(capf_clnt_get_state(), CAPF_ST_ACTIVE);
        // Silence is the point here: under the session's own id, ABORT_REQ and STATUS_ENQUIRY
        // would each be answered in this state, and END_SESSION would end the session.
        EXPECT_TRUE(f().sent.empty());
        EXPECT_TRUE(f().calls.empty()) << f().callText();
    }
}

}  // namespace
