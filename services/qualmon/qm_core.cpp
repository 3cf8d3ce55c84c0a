/*
 * Gathers call-quality figures into a table of text records and writes them as one
 * semicolon-separated line per pass. qm_init has to run first, because the setters format by the
 * type it stores; qm_collect then calls qm_pass once a period. A pass pulls each source through
 * the QmSources callbacks, stores the results with the setters and has qm_buildLine join the
 * records that hold a value. Nothing but qm_init clears a record, so when a source fails its last
 * figures appear again in the next line.
 */
#include "qm_core.h"

#include <syslog.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "snmpstat.h"

namespace {

struct QmDef {
    const char* name;
    int32_t type;
};

// A row's position is its record id, so the order must match the QM_ constants. Two runs are also
// filled by base plus offset and must stay contiguous: the four Rx rows and the five rows from UDP
// In Errors to IP Out Discards. Inserting a row shifts the ids printed after it.
const QmDef kDefs[kQmRecords] = {
    {"NA", QM_DECIMAL},
    {"Sequence Number", QM_DECIMAL},
    {"Call Stream ID", QM_DECIMAL},
    {"Codec", QM_TEXT},
    {"DSCP", QM_HEX},
    {"MOS LQK", QM_TEXT},
    {"AVG MOS", QM_TEXT},
    {"Delay", QM_DECIMAL},
    {"Jitter", QM_DECIMAL},
    {"Rtp Pkt Rcvd", QM_DECIMAL},
    {"Rtp Pkt Sent", QM_DECIMAL},
    {"Rtp Pkt Lost", QM_DECIMAL},
    {"Rtp Pkt Discard", QM_DECIMAL},
    {"ConcealSec", QM_DECIMAL},
    {"ServConcealSec", QM_DECIMAL},
    {"Rx Pkt", QM_DECIMAL},
    {"Rx Ucast", QM_DECIMAL},
    {"Rx Mcast", QM_DECIMAL},
    {"Rx Bcast", QM_DECIMAL},
    {"VQ Tx Pkt", QM_DECIMAL},
    {"VQ Tx Fails", QM_DECIMAL},
    {"BSSID", QM_TEXT},
    {"RF CH-SC", QM_DECIMAL},
    {"RSSI-SC", QM_DECIMAL},
    {"RF CH-NC1", QM_DECIMAL},
    {"RSSI-NC1", QM_DECIMAL},
    {"RF CH-NC2", QM_DECIMAL},
    {"RSSI-NC2", QM_DECIMAL},
    {"RF CH-NC3", QM_DECIMAL},
    {"RSSI-NC3", QM_DECIMAL},
    {"TX PWR", QM_DECIMAL},
    {"CU", QM_DECIMAL},
    {"Roam Attemp", QM_DECIMAL},
    {"Roam Trig code", QM_DECIMAL},
    {"Asso Timedout", QM_DECIMAL},
    {"Asso Reject", QM_DECIMAL},
    {"WLAN Recovery", QM_DECIMAL},
    {"BSS Loss Count", QM_DECIMAL},
    {"CALL_RTP_STATUS", QM_DECIMAL},
    {"User Priority", QM_DECIMAL},
    {"UDP In Errors", QM_DECIMAL},
    {"UDP In Datagrams", QM_DECIMAL},
    {"UDP Out Datagrams", QM_DECIMAL},
    {"IP In Discards", QM_DECIMAL},
    {"IP Out Discards", QM_DECIMAL},
};

// An id outside the table gives null, which the setters treat as nothing to do.
QmRecord* rec(QmTable* t, int id) {
    return id >= 0 && id < kQmRecords ? &t->rec[id] : nullptr;
}

// Copies the bytes because an offset into a byte buffer need not be aligned for a direct 32-bit
// read; the value is taken in host byte order.
int32_t i32At(const uint8_t* r, size_t off) {
    int32_t v;
    std::memcpy(&v, r + off, sizeof v);
    return v;
}

// The offsets are fixed by the report's layout, and the furthest read ends at byte 316 + 4 = 320,
// so the buffer must be at least that long. The text fields are 12 bytes wide and may fill them
// without a terminator.
void setStream(QmTable* t, const uint8_t* r) {
    static const struct {
        int id;
        size_t off;
    } kWords[] = {
        {QM_SEQUENCE, 32}, {QM_STREAM_ID, 36}, {QM_DELAY, 184},   {QM_JITTER, 180},
        {QM_RTP_RCVD, 152}, {QM_RTP_SENT, 108}, {QM_RTP_LOST, 176}, {QM_RTP_DISCARD, 172},
        {QM_CONCEAL, 312}, {QM_SEV_CONCEAL, 316},
    };
    for (const auto& w : kWords)
        qm_setNumber(t, w.id, i32At(r, w.off));
    qm_setText(t, QM_CODEC, reinterpret_cast<const char*>(r + 116), 12);
    // Byte 212 is the send socket's TOS byte; the record shows its DSCP.
    qm_setNumber(t, QM_DSCP, r[212] >> 2);
    qm_setText(t, QM_MOS_LQK, reinterpret_cast<const char*>(r + 216), 12);
    qm_setText(t, QM_AVG_MOS, reinterpret_cast<const char*>(r + 228), 12);
}

void setSnmp(QmTable* t, const QmSources& s) {
    static const char* const kGroups[] = {"Ip", "Udp"};
    // Marks a counter the file did not contain, so that it can be told from one that reads 0; its
    // record then keeps the earlier value.
    constexpr int64_t kUnread = INT64_MIN;
    // The first member is the index into kGroups, 1 for Udp and 0 for Ip. Entry i goes to record
    // QM_UDP_IN_ERRORS + i, so the order here must follow the records.
    SnmpStatEntry e[] = {
        {1, "InErrors", kUnread},    {1, "InDatagrams", kUnread}, {1, "OutDatagrams", kUnread},
        {0, "InDiscards", kUnread},  {0, "OutDiscards", kUnread},
    };
    if (snmpstat_read(s.snmpPath, kGroups, 2, e, sizeof e / sizeof e[0]) != 0) {
        s.logError(s.ctx, "Unable to open the file /proc/net/snmp\n");
        return;
    }
    for (size_t i = 0; i < sizeof e / sizeof e[0]; ++i)
        if (e[i].value != kUnread)
            qm_setNumber(t, QM_UDP_IN_ERRORS + static_cast<int>(i), e[i].value);
}

void setRadio(QmTable* t, const QmSources& s) {
    // Zeroed so that a reading the adapter does not supply has its ok flag clear and leaves its
    // record untouched.
    QmRadio r{};
    s.radioRead(s.ctx, &r);
    if (r.bssidOk)
        qm_setBssid(t, r.bssid);
    if (r.channelOk)
        qm_setNumber(t, QM_CHANNEL, r.channel);
    if (r.rssiOk)
        qm_setNumber(t, QM_RSSI, r.rssi);
    if (r.utilisationOk)
        qm_setNumber(t, QM_CU, r.utilisation);
    float dBm = 0;
    if (s.txPower(s.ctx, &dBm) == 0)
        qm_setNumber(t, QM_TX_PWR, qm_txPowerByte(dBm));
}

}  // namespace

// Clears the values and updated flags as well, so calling it again empties the line. The names
// point at the static table and are not owned by the records.
void qm_init(QmTable* t) {
    std::memset(t, 0, sizeof *t);
    for (int i = 0; i < kQmRecords; ++i) {
        t->rec[i].id = i;
        t->rec[i].name = kDefs[i].name;
        t->rec[i].type = kDefs[i].type;
    }
}

void qm_setNumber(QmTable* t, int id, int64_t v) {
    QmRecord* r = rec(t, id);
    if (!r)
        return;
    // Hexadecimal keeps the low 32 bits: a DSCP of 46 is stored as "2E", and -1 would become
    // "FFFFFFFF".
    if (r->type == QM_HEX)
        std::snprintf(r->value, sizeof r->value, "%X", static_cast<unsigned>(static_cast<int32_t>(v)));
    else
        std::snprintf(r->value, sizeof r->value, "%lld", static_cast<long long>(v));
    r->updated = true;
}

void qm_setText(QmTable* t, int id, const char* text, size_t len) {
    QmRecord* r = rec(t, id);
    if (!r || !text)
        return;
    // Stops at the terminator or at len, whichever comes first, so fixed-width fields can be
    // passed as they are. Longer text is cut to fit, and empty text still marks the record as
    // updated.
    size_t n = strnlen(text, len);
    if (n >= sizeof r->value)
        n = sizeof r->value - 1;
    std::memcpy(r->value, text, n);
    r->value[n] = '\0';
    r->updated = true;
}

void qm_setBssid(QmTable* t, const uint8_t b[6]) {
    // Six bytes at two digits are 12 characters, plus the terminator.
    char text[13];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    qm_setText(t, QM_BSSID, text, sizeof text);
}

size_t qm_buildLine(const QmTable* t, char* out, size_t size) {
    if (size == 0)
        return 0;
    int n = std::snprintf(out, size, "MoskG_STAT;");
    size_t used = static_cast<size_t>(n);
    for (const QmRecord& r : t->rec) {
        if (!r.updated)
            continue;
        // Produces id, value and name, for example "4:2E:DSCP;".
        n = std::snprintf(out + used, size - used, "%d:%s:%s;", r.id, r.value, r.name);
        // A result equal to the space left was already cut, since the terminator needs a byte too.
        // The whole line is dropped then, so a caller gets a complete line or an empty one with 0.
        if (n < 0 || static_cast<size_t>(n) >= size - used) {
            out[0] = '\0';
            return 0;
        }
        used += static_cast<size_t>(n);
    }
    return used;
}

int qm_txPowerByte(float dBm) {
    // Checked first because fmin and fmax ignore a NaN operand, which would turn it into 127.
    if (std::isnan(dBm))
        return 0;
    // Clamping before rounding keeps the result within a signed byte: 17.5 gives 18 and 200 gives
    // 127.
    const long v = std::lround(std::fmax(-128.0f, std::fmin(127.0f, dBm)));
    return static_cast<int>(static_cast<int8_t>(v));
}

int qm_maskOfLevel(int level) {
    if (level < 0)
        level = 0;
    if (level > 7)
        level = 7;
    // Sets the bits from 0 up to the level: level 6 gives (1 << 7) - 1 = 127, which includes
    // LOG_INFO.
    return (1 << (level + 1)) - 1;
}

QmPassResult qm_pass(QmTable* t, const QmSources& s) {
    // Tried on every pass, call or none, until the adapter opens.
    const bool radio = s.radioOpen(s.ctx);
    // A skipped pass leaves the records as they were. The log mask is consulted just when the call
    // state is not 2.
    if (s.callState(s.ctx) == 2 || !(s.logMask(s.ctx) & LOG_MASK(LOG_INFO)))
        return QM_PASS_SKIPPED;
    uint8_t report[kQmStreamReportBytes] = {};
    // The success tests differ: streamStats reports it with 0, wlanRx with a value of 0 or more.
    if (s.streamStats(s.ctx, report) == 0)
        setStream(t, report);
    uint32_t rx[4] = {};
    if (s.wlanRx(s.ctx, rx) >= 0)
        for (int i = 0; i < 4; ++i)
            qm_setNumber(t, QM_RX_PKT + i, rx[i]);
    setSnmp(t, s);
    if (radio)
        setRadio(t, s);
    char line[kQmLineMax];
    if (qm_buildLine(t, line, sizeof line) == 0)
        return QM_PASS_TOO_LONG;
    s.writeLine(s.ctx, line);
    return QM_PASS_WRITTEN;
}

// Runs the given number of passes, or goes on without end when passes is 0. Due times advance by
// whole periods from the start, so the time a pass takes shortens the following sleep and does not
// add up as drift.
void qm_collect(QmTable* t, const QmSources& s, const QmClock& c, unsigned passes) {
    uint64_t due = c.nowMs(c.ctx);
    for (unsigned done = 0; passes == 0 || done < passes; ++done) {
        qm_pass(t, s);
        // Leaves before the sleep, so a limited run returns right after its last pass.
        if (passes != 0 && done + 1 == passes)
            break;
        due += kQmPeriodMs;
        const uint64_t now = c.nowMs(c.ctx);
        if (due > now)
            c.sleepMs(c.ctx, due - now);
        else
            due = now;  // a pass that overran: the next one a whole period later is not owed
    }
}
