// The built-in echo-canceller parameter sets and equaliser coefficient tables.
// The diagnostics replace them at run time; the path set-up sends them.
#include <cstring>

#include "vx_audio.h"
#include "vxlog.h"

namespace {

// Word 0 is the set's mode, word 1 its tail length in ms, then the adaptive
// filter's step sizes, comfort-noise and non-linear processing levels.
uint16_t gHeadset[kAecWords] = {0, 64, 8192, 4096, 2048, 12, 6, 3, 100, 200, 1, 0, 0, 16384, 8192,
                                 4096, 1024, 512, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Differs from gHeadset in word 1 alone, 32 against 64.
uint16_t gHandset[kAecWords] = {0, 32, 8192, 4096, 2048, 12, 6, 3, 100, 200, 1, 0, 0, 16384, 8192,
                                 4096, 1024, 512, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Against gHeadset, word 1 is doubled to 128 and words 2 to 4 are halved; the rest is the same.
uint16_t gBtHeadset[kAecWords] = {0, 128, 4096, 2048, 1024, 12, 6, 3, 100, 200, 1, 0, 0, 16384, 8192,
                                   4096, 1024, 512, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// The second set of each mode has values in words 0 to 7 and zeros after them.
uint16_t gMode0b[kAecWords] = {0, 1, 18000, 9000, 24, 300, 600, 2, 0, 0, 0, 0, 0, 0, 0,
                                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
uint16_t gMode1a[kAecWords] = {1, 128, 16384, 8192, 4096, 18, 9, 4, 150, 300, 1, 1, 0, 24576, 12288,
                                6144, 2048, 1024, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
uint16_t gMode1b[kAecWords] = {1, 1, 24000, 12000, 30, 400, 800, 3, 0, 0, 0, 0, 0, 0, 0,
                                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Equal to gMode1a except for word 0 and for word 12, which is 1 here and 0 there.
uint16_t gMode2a[kAecWords] = {2, 128, 16384, 8192, 4096, 18, 9, 4, 150, 300, 1, 1, 1, 24576, 12288,
                                6144, 2048, 1024, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Equal to gMode1b except for the mode in word 0.
uint16_t gMode2b[kAecWords] = {2, 1, 24000, 12000, 30, 400, 800, 3, 0, 0, 0, 0, 0, 0, 0,
                                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
uint16_t gMode3a[kAecWords] = {3, 96, 12288, 6144, 3072, 15, 8, 3, 120, 250, 1, 1, 0, 20480, 10240,
                                5120, 1536, 768, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
uint16_t gMode3b[kAecWords] = {3, 1, 20000, 10000, 27, 350, 700, 3, 0, 0, 0, 0, 0, 0, 0,
                                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Relates to gMode3a as gMode2a does to gMode1a: words 0 and 12 differ.
uint16_t gMode4a[kAecWords] = {4, 96, 12288, 6144, 3072, 15, 8, 3, 120, 250, 1, 1, 1, 20480, 10240,
                                5120, 1536, 768, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
uint16_t gMode4b[kAecWords] = {4, 1, 20000, 10000, 27, 350, 700, 3, 0, 0, 0, 0, 0, 0, 0,
                                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// In the order of the parameter files.
const AecTable kAec[12] = {
    {"FdsMode0Prms_1_HEADSET", gHeadset}, {"FdsMode0Prms_1_HANDSET", gHandset},
    {"FdsMode0Prms_1_BTHEADSET", gBtHeadset}, {"FdsMode0Prms_2", gMode0b},
    {"FdsMode1Prms_1", gMode1a}, {"FdsMode1Prms_2", gMode1b},
    {"FdsMode2Prms_1", gMode2a}, {"FdsMode2Prms_2", gMode2b},
    {"FdsMode3Prms_1", gMode3a}, {"FdsMode3Prms_2", gMode3b},
    {"FdsMode4Prms_1", gMode4a}, {"FdsMode4Prms_2", gMode4b},
};

// Pass-through tables are 32767 then zeros; the shaped ones are short
// low-order filters (a lift of the upper band for the small speakers).
int16_t gEqSend[20] = {32767};
// The 15 words not listed are zero. None of the download commands reaches this table; it is
// changed through the pointer from eqTable.
int16_t gEqSendExt[20] = {32767, -6553, 3276, -1638, 819};
int16_t gEqRcvDefault[40] = {32767};
// Like gEqSendExt, this one has no download or print command.
int16_t gEqRcvHandset[40] = {16384, 8192, -4096, 2048, -1024, 512};
int16_t gEqRcvSpeaker[40] = {32767, -8192, 4096, -2048, 1024};

// The length travels with the pointer because send tables have 20 words and receive tables 40.
struct EqInfo {
    int16_t* words;
    size_t count;
};
// Indexed by AudioEqTable, so the rows must stay in that enum's order.
const EqInfo kEq[EQ_TABLES] = {
    {gEqSend, 20}, {gEqSendExt, 20}, {gEqRcvDefault, 40}, {gEqRcvHandset, 40}, {gEqRcvSpeaker, 40},
};

}  // namespace

// The array has 12 rows and no end marker, so a caller has to know the count.
const AecTable* aecTables() { return kAec; }

// Compares whole names, case included, and gives the headset set for an unknown one, so the result
// is never null. The pointer leads to the live words: writing through it changes the set. The name
// itself must not be null.
uint16_t* aecTable(const char* name) {
    for (const AecTable& t : kAec)
        if (strcmp(t.name, name) == 0)
            return t.words;
    return kAec[0].words;
}

// A value at or past EQ_TABLES gives the first table. eqTableWords falls back the same way, so
// pointer and length still belong together.
int16_t* eqTable(AudioEqTable t) { return kEq[t < EQ_TABLES ? t : 0].words; }
size_t eqTableWords(AudioEqTable t) { return kEq[t < EQ_TABLES ? t : 0].count; }

namespace {
struct Named {
    AudioEqTable table;
    const char* name;
};
// Download 0xDE01..0xDE03 and print 0xDE04..0xDE06 name the same three tables.
const Named kNamed[3] = {
    {EQ_SEND, "EQ Send Coef Table"}, {EQ_RCV_DEFAULT, "EQ Rcv-Default Coef Table"}, {EQ_RCV_SPEAKER, "EQ Rcv-Speaker Coef Table"},
};
}  // namespace

// The word count comes from the table, not from the caller: data must hold that many words, which
// is 80 bytes for a 40-word table. The copy lands in the live array, so pointers already handed
// out by eqTable see the new coefficients.
void eqTableDownload(uint32_t command, const int16_t* data) {
    if (command < 0xDE01 || command > 0xDE03 || !data) {
        vxLog(LOG_ERR, "Dowload fails\n\r");
        return;
    }
    // 0xDE02 gives row 1, the receive default; the range check above keeps the row within 0 to 2.
    const Named& n = kNamed[command - 0xDE01];
    const size_t count = eqTableWords(n.table);
    int16_t* t = eqTable(n.table);
    memcpy(t, data, count * sizeof *t);
    vxLog(LOG_INFO, "Download %s- word count %d, [0]= %d, [1] = %d, ...[%d]= %d\n\r", n.name, static_cast<int>(count),
          t[0], t[1], static_cast<int>(count - 1), t[count - 1]);
}

void eqTablePrint(uint32_t command) {
    if (command < 0xDE04 || command > 0xDE06) {
        vxLog(LOG_ERR, "Get tbl %x fails\n\r", command);
        return;
    }
    // The print commands start three higher, so 0xDE06 gives row 2, the speaker table.
    const Named& n = kNamed[command - 0xDE04];
    vxLog(LOG_INFO, "Get %s - \n\r", n.name);
    const int16_t* t = eqTable(n.table);
    for (size_t i = 0; i < eqTableWords(n.table); ++i)
        vxLog(LOG_INFO, "%d\n", t[i]);
}
