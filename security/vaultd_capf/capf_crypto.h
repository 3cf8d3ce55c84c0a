// The CAPF client's glue to the CAPF status, and its RSA private-key
// operations on a worker thread (the server's ENCRYPT_REQ and DECRYPT_REQ).
//
// Lock: the crypto record's mutex owns its state, input, key and result and
// the worker's handle. The kit's private-key operation takes no callback, so
// a cancel only marks the record: the worker finishes and its result is
// dropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "capf_clnt.h"

// The status the session reports: the client status mapped by the session's
// state into the CAPF status (a cell without an index records the end reason
// alone).
void setEnlistcStatus(const char* server, int status, int endReason);

enum CapfCryptoState : int {
    CAPF_CR_IDLE = 0, CAPF_CR_ENCRYPT = 1, CAPF_CR_DECRYPT = 2, CAPF_CR_CANCEL = 3,
    CAPF_CR_DONE = 4,
};

struct CapfCryptoResult {
    int status;              // CAPF_CLNT_SUCCESS or CAPF_CLNT_FAILED
    int encrypt;
    uint8_t* out;            // capfAlloc; cleared when freed
    size_t outLen;
};

// CAPF_CLNT_SUCCESS when started; CAPF_CLNT_BUSY while a cancelled one winds
// down; CAPF_CLNT_FAILED while one runs or for a key the kit refuses;
// CAPF_CLNT_INVALID_PARMS without data.
int capf_clnt_encr_decr(const uint8_t* privKey, size_t privKeyLen, const uint8_t* data,
                        size_t length, int encrypt);
void capf_clnt_cancel_crypto();
int capf_crypto_state();
// Once done: 1 with the result moved into *out and the record idle; else 0.
int capf_crypto_take(CapfCryptoResult* out);
void capf_crypto_free(CapfCryptoResult* r);
void capf_crypto_join();   // waits for the worker to end

// SHA-1 of data into digest: CAPF_CLNT_SUCCESS, else CAPF_CLNT_FAILED.
int capf_clnt_sha1_hash(const uint8_t* data, size_t length, uint8_t digest[20]);
// 1 when the certificate (DER) carries our RSA public key (PKCS#1 DER), else
// 0 with the failing step logged. The private key is only checked present.
int capf_clnt_rsa_vfy_cert(const uint8_t* cert, size_t certLen, const uint8_t* privKey,
                           size_t privKeyLen, const uint8_t* pubKey, size_t pubKeyLen);

// The LSC-change flags of the last session (read by the session's end).
struct CapfLscFlags {
    int installed, updated, deleted, failed;
};
CapfLscFlags capf_lsc_flags();
void capf_clnt_clear_lsc_flags();
void capf_test_set_lsc_flags(CapfLscFlags f);   // tests
// The issued certificate carries our generated key: CAPF_CLNT_SUCCESS, else
// CAPF_CLNT_FAILED with the failed flag set (installed and updated cleared).
int capf_clnt_check_cert(const uint8_t* cert, size_t certLen, const CapfKeys* keys);
// Stores certificate and private key as the LSC: CAPF_CLNT_SUCCESS with
// "updated" when an LSC was there before, else "installed"; CAPF_CLNT_FAILED
// with the failed flag set.
int capf_clnt_store_cert(const uint8_t* cert, size_t certLen, const uint8_t* privKey,
                         size_t privKeyLen);
int capf_clnt_del_cert();   // CAPF_CLNT_SUCCESS; "deleted" when there was an LSC
// The session's end into the CAPF status: end reason 0 keeps the status (14
// after a failed store), 1 names the LSC change (16 installed, 17 updated, 18
// deleted; else 15 with end reason 0), any other is reported as 2.
void capf_clnt_session_end(int endReason);
