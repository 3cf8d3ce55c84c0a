// qualmon's core: the table of call-quality records, one collector pass over
// injectable sources, the statistics line, and the collector's 5-second loop
// on an injectable clock.
#pragma once

#include <cstddef>
#include <cstdint>

enum QmType : int32_t { QM_DECIMAL = 2, QM_FLOAT = 3, QM_TEXT = 4, QM_HEX = 5 };

inline constexpr int kQmRecords = 45;
inline constexpr int kQmValueMax = 32;
inline constexpr uint64_t kQmPeriodMs = 5000;
inline constexpr size_t kQmLineMax = 4096;
inline constexpr size_t kQmStreamReportBytes = 320;

// Ids of the records the passes fill.
enum : int {
    QM_SEQUENCE = 1, QM_STREAM_ID, QM_CODEC, QM_DSCP, QM_MOS_LQK, QM_AVG_MOS, QM_DELAY, QM_JITTER,
    QM_RTP_RCVD, QM_RTP_SENT, QM_RTP_LOST, QM_RTP_DISCARD, QM_CONCEAL, QM_SEV_CONCEAL,
    QM_RX_PKT = 15, QM_RX_UCAST, QM_RX_MCAST, QM_RX_BCAST,
    QM_BSSID = 21, QM_CHANNEL, QM_RSSI, QM_TX_PWR = 30, QM_CU = 31,
    QM_UDP_IN_ERRORS = 40, QM_UDP_IN, QM_UDP_OUT, QM_IP_IN_DISCARDS, QM_IP_OUT_DISCARDS,
};

struct QmRecord {
    int32_t id;
    const char* name;
    int32_t type;
    char value[kQmValueMax];
    bool updated;  // set at the first value, never cleared
};

// Owned by the collector thread alone.
struct QmTable {
    QmRecord rec[kQmRecords];
};

void qm_init(QmTable* t);
// Formats `v` by the record's type (decimal or hexadecimal) and marks it updated.
void qm_setNumber(QmTable* t, int id, int64_t v);
// Copies at most `len` bytes of a text up to its first zero (type 4).
void qm_setText(QmTable* t, int id, const char* text, size_t len);
void qm_setBssid(QmTable* t, const uint8_t bssid[6]);
// "MoskG_STAT;" then "id:value:name;" for every updated record in id order.
// The length written, or 0 when it does not fit.
size_t qm_buildLine(const QmTable* t, char* out, size_t size);
// The transmit power as whole dBm in one signed byte.
int qm_txPowerByte(float dBm);
// The log mask of a trace level: priorities 0 up to the level.
int qm_maskOfLevel(int level);

struct QmRadio {
    uint8_t bssid[6];
    int channel, rssi, utilisation;
    bool bssidOk, channelOk, rssiOk, utilisationOk;
};

// What one pass reads. Every hook is required except where noted; `ctx` is
// passed back to each.
struct QmSources {
    void* ctx;
    uint32_t (*callState)(void* ctx);  // 2: no call
    int (*logMask)(void* ctx);         // the daemon's current log mask
    int (*streamStats)(void* ctx, uint8_t report[kQmStreamReportBytes]);  // 0 filled
    int (*wlanRx)(void* ctx, uint32_t rx[4]);  // negative: ids 15..18 skipped
    const char* snmpPath;                      // null: the kernel's "/proc/net/snmp"
    bool (*radioOpen)(void* ctx);              // opens the adapter when it is not open; true when open
    void (*radioRead)(void* ctx, QmRadio* out);
    int (*txPower)(void* ctx, float* dBm);     // 0 read
    void (*writeLine)(void* ctx, const char* line);
    void (*logError)(void* ctx, const char* text);
};

enum QmPassResult { QM_PASS_SKIPPED = 0, QM_PASS_WRITTEN = 1, QM_PASS_TOO_LONG = 2 };
QmPassResult qm_pass(QmTable* t, const QmSources& s);

struct QmClock {
    void* ctx;
    uint64_t (*nowMs)(void* ctx);
    void (*sleepMs)(void* ctx, uint64_t ms);
};

// Runs passes one period apart, measured from the first; `passes` 0 runs for ever.
void qm_collect(QmTable* t, const QmSources& s, const QmClock& c, unsigned passes);
