// A scripted stand-in for everything the CAPF machine calls outside itself:
// it records every call and every message sent, answers as a test scripts
// it, and runs the session timer on a virtual clock.
#pragma once

#include "capf_clnt.h"
#include "capf_test_bytes.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct CapfSentMsg {
    uint8_t type;
    uint32_t sessionId;
    Bytes body;
    int reason() const;            // IE 1, -1 when absent
    std::string text() const;      // IE 2, "" when absent
    bool has(uint8_t tag) const;
    std::vector<uint8_t> tags() const;
};

struct CapfStatusReport {
    int state;                     // the machine's state at the report
    int status;
    int index;                     // the status map's index, -1 none
};

struct CapfFake {
    CapfFake();
    ~CapfFake();                   // removes itself from the machine
    CapfFake(const CapfFake&) = delete;
    CapfFake& operator=(const CapfFake&) = delete;

    CapfClntOps ops;

    // What happened, in order: "connect", "close", "send AUTH_RES", "timer start 5",
    // "timer restart 30", "timer stop", "keygen 1024", "keygen cancel", "encrypt 20",
    // "decrypt 4", "crypto cancel", "sha1", "get lsc", "get mic", "get certs",
    // "check cert", "store cert", "del cert", "clear flags", "end 2".
    std::vector<std::string> calls;
    std::vector<CapfSentMsg> sent;
    std::vector<CapfStatusReport> statuses;
    std::vector<int> ends;
    Bytes sha1Input;               // the last data digested
    Bytes cryptoInput;             // the last data given to the private-key operation
    Bytes cryptoKey;
    Bytes storedCert;

    // Answers.
    int connectResult = 7;
    std::deque<int> keyGenResults; // taken first; then 5 while one runs, else 1 (it runs)
    bool keyGenRunning = false;
    std::deque<int> cryptoResults; // taken first; else 1
    int sha1Result = 1;
    Bytes lscCert, lscKey, micCert, micKey;   // empty: none
    int checkResult = 1;
    int storeResult = 1;

    // The virtual clock and the one timer.
    int64_t nowMs = 0;
    bool timerRunning = false;
    int timerSeconds = 0;
    int64_t timerDeadline = 0;
    // Moves the clock; a timer that falls due is expired and its TIMEOUT
    // posted, as the session thread does. Returns how many fired.
    int advance(int seconds);
    int expire();                  // to the timer's deadline; 0 when none runs
    int timer() const { return timerRunning ? timerSeconds : 0; }

    void clearRecords();
    std::string callText() const;  // the calls joined by ", "
};

// Key material as a generation hands it over (status SUCCESS unless given).
CapfKeys capfFakeKeys(int bits, int status = CAPF_CLNT_SUCCESS);
Bytes capfFakePubKey(int bits);
