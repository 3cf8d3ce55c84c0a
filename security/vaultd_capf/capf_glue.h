// The CAPF client's glue to vaultd: the one session timer on the loop, the
// TLS connection to the CAPF server through the client proxy, whole messages
// in and out, the phone's certificates, the debug and verbose flags, and the
// table of calls the state machine makes (capf_clnt_vaultd_ops).
//
// Threads: the session thread (the CAPF operation's request thread) makes
// every call here. The timer's callback runs on the loop thread; the timer
// record is owned by the loop's lock. The connection record has its own mutex
// because the "CE" dump reads the socket from the loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "capf_clnt.h"

enum CapfConnState : int {
    CAPF_CONN_NONE = 0, CAPF_CONN_CONNECTING = 1, CAPF_CONN_CONNECTED = 2, CAPF_CONN_FAILED = 3,
};
enum CapfTimerState : int { CAPF_TMR_NONE = 0, CAPF_TMR_RUNNING = 1, CAPF_TMR_EXPIRED = 2 };

constexpr int kCapfSendTries = 11;
constexpr int kCapfReadTries = 10;

// The connection: the socket of a triggered connection through the proxy
// (entry 0 of the CAPF table), or -1.
int capf_clnt_connect();
void capf_clnt_close();
// While connecting: asks the proxy and posts CONNECTED or CONN_LOST once it
// answers. Returns the connection's state afterwards.
int capf_clnt_poll_connect();
int capf_clnt_conn_state();
int capf_clnt_sock();          // -1 when none
// The socket is readable: reads what is there into capf_clnt_rx_msg; end of
// stream or an error posts CONN_LOST and closes.
void capf_clnt_recv();
// A whole message while connected: CAPF_CLNT_SUCCESS, else CAPF_CLNT_FAILED
// (the timer is not touched here).
int capf_clnt_send(const uint8_t* msg, size_t length);

// The session timer "capf_tmr" (a one-shot loop timer).
void capf_clnt_start_timer(int seconds);
void capf_clnt_restart_timer(int seconds);
void capf_clnt_stop_timer();
int capf_clnt_timer_state();
// 1 once when the timer expired (the state is cleared), else 0.
int capf_clnt_take_expiry();

// New lists of copies (certificate DER, private key PKCS#1 DER), or nullptr.
CapfCertParm* capf_clnt_get_LSC();
CapfCertParm* capf_clnt_get_MIC();
CapfCertParm* capf_clnt_get_cert();   // the LSC, then the MIC

// The flags of vaultd's "-debug" and "-verbose" with the key CE. Verbose adds
// hex dumps of the messages sent (the authentication string and key-operation
// data withheld) and of the SHA-1 digest.
void capf_set_debug(int on);
void capf_set_verbose(int on);
int capf_debug();
int capf_verbose();

// The table of the machine's calls over the functions above and the workers.
const CapfClntOps* capf_clnt_vaultd_ops();

// Tests: the proxy's calls, the socket's write and read, and the pauses.
struct CapfGlueIo {
    int (*connect)(uint32_t appType, const char* target, int wait, int setupTimeout, int ipTos);
    int (*isConnected)(int sock);
    ssize_t (*write)(int fd, const void* data, size_t length);
    ssize_t (*read)(int fd, void* data, size_t length);
    void (*sleepMs)(int ms);
};
void capf_glue_set_io(const CapfGlueIo* io);   // null: the real calls
// Tests and the fuzzer: a connected socket taken as the CAPF connection.
void capf_glue_adopt(int sock);
