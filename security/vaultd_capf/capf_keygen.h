// The CAPF client's RSA key generation on a worker thread: the session
// thread starts it, polls for the result and takes it over as CapfKeys.
//
// Lock: the record's mutex owns its state, the result and the worker's
// handle. A cancel only marks the record: the progress callback then stops
// the kit, and a result that still comes is dropped (a thread is never
// cancelled inside the kit).
#pragma once

#include "capf_clnt.h"

constexpr int kCapfKeyMinBits = 1024;   // smaller sizes are refused
constexpr int kCapfKeyMaxBits = 2048;
constexpr int kCapfKeyPrimes = 3;

enum CapfKeyGenState : int {
    CAPF_KG_IDLE = 0, CAPF_KG_START = 1, CAPF_KG_CANCEL = 2, CAPF_KG_DONE = 3,
};

// CAPF_CLNT_SUCCESS when started, CAPF_CLNT_BUSY while a cancelled one
// winds down, CAPF_CLNT_KEY_GEN_FAILED for a refused size or one running.
int capf_clnt_generate_keys(int bits);
void capf_clnt_cancel_keygen();
int capf_keygen_state();
// Once done: 1 with the result moved into *out (buffers of capfAlloc) and the
// record idle again; else 0.
int capf_keygen_take(CapfKeys* out);
void capf_keys_free(CapfKeys* keys);
// The progress pause: ms after every `every` calls of the kit (0 ms: none).
void capf_keygen_set_pause(int ms, int every);
// Waits for the worker to end (the operation's end and tests).
void capf_keygen_join();
