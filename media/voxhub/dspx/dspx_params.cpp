// The number files that replace the DSP's parameter and equaliser tables.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vx_audio.h"
#include "vx_dspx.h"
#include "vxlog.h"

namespace {

// A binary record, while the two files below are text with one number a line. paramSetPaths can
// replace all three paths.
std::string gMfginfo = "/vxr/mfginfo";
std::string gParms = "/voice_cfg/dspParms.txt";
std::string gCoefs = "/voice_cfg/dspCoefs.txt";

constexpr size_t kFileMax = 64 * 1024;  // far above 450 lines
// Tested in the feature word from the mfginfo record; without it no table is touched.
constexpr uint16_t kTransducerBit = 2;

// The whole file, at most kFileMax bytes; false when it cannot be read.
bool readFile(const std::string& path, std::string* out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out->clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A read interrupted by a signal is repeated, not taken as the end.
        if (n < 0 && errno == EINTR)
            continue;
        // End of file and a read error both stop here and keep the text read so far; a shortened
        // file then shows up as too few numbers.
        if (n <= 0)
            break;
        out->append(buf, static_cast<size_t>(n));
        if (out->size() > kFileMax) {
            out->resize(kFileMax);
            break;
        }
    }
    close(fd);
    return true;
}

// Reads the 16-bit feature word at offset 38 of the record, in host byte order. A missing or short
// file gives 0, which turns the substitution off.
uint16_t featureBits() {
    const int fd = open(gMfginfo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    uint8_t rec[160]{};
    const ssize_t n = read(fd, rec, sizeof rec);
    close(fd);
    // The word occupies bytes 38 and 39, so at least 40 are needed; a failed read gives -1 and is
    // caught too.
    if (n < 40)
        return 0;
    uint16_t bits;
    memcpy(&bits, rec + 38, sizeof bits);
    return bits;
}

}  // namespace

// Takes at most one number from each line and stores the first max of them. The return value
// counts all valid numbers, also those beyond max, so callers test for at least the number they
// need.
size_t paramParseNumbers(const char* text, size_t size, uint16_t* out, size_t max) {
    size_t count = 0;
    size_t at = 0;
    while (at < size) {
        const char* nl = static_cast<const char*>(memchr(text + at, '\n', size - at));
        // A last line without a newline ends at size; at then becomes size + 1 and the loop stops.
        const size_t end = nl ? static_cast<size_t>(nl - text) : size;
        std::string line(text + at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Comment marks count only in the first column.
        if (line.empty() || line[0] == '!' || line[0] == '/' || line[0] == '#')
            continue;
        // Text before the number is skipped and text after it ignored: "gain = -12 dB" yields -12.
        const size_t first = line.find_first_of("0123456789+-");
        if (first == std::string::npos)
            continue;
        errno = 0;
        const long v = strtol(line.c_str() + first, nullptr, 10);
        // The range covers signed and unsigned 16-bit notation: -1 and 65535 are both stored as
        // 0xFFFF. A refused value is not counted, so the next number takes its place.
        if (errno == ERANGE || v < -32768 || v > 65535) {
            vxLog(LOG_WARNING, "Parm/Coef Substitution- value out of range: %s\n\r", line.c_str() + first);
            continue;
        }
        if (count < max)
            out[count] = static_cast<uint16_t>(v);
        ++count;
    }
    return count;
}

// A null argument keeps that path.
void paramSetPaths(const char* mfginfo, const char* parms, const char* coefs) {
    if (mfginfo) gMfginfo = mfginfo;
    if (parms) gParms = parms;
    if (coefs) gCoefs = coefs;
}

// Replaces the equaliser tables first, then the parameter tables. It gives -1 when the transducer
// bit is clear or a file cannot be opened, so a missing parameter file leaves the new coefficients
// in place. Too few numbers are only logged and still give 0.
int paramSubstitution() {
    const uint16_t bits = featureBits();
    const unsigned transducer = bits & kTransducerBit;
    if (!transducer) {
        vxLog(LOG_INFO, "No Parms Substitution- Feature bits %x, Transducer bit %x\n\r", bits, transducer);
        return -1;
    }
    vxLog(LOG_INFO, "Substituting parameters...-  Feature bits %x, Transducer bit %x\n\r", bits, transducer);
    std::string text;
    if (!readFile(gCoefs, &text)) {
        vxLog(LOG_ERR, "***DSP Parm/Coef Substitution- Error file '%s' missing\n\r", gCoefs.c_str());
        return -1;
    }
    uint16_t coefs[DSPX_COEFS];
    const size_t nc = paramParseNumbers(text.data(), text.size(), coefs, DSPX_COEFS);
    // All or nothing: with one number missing, the tables keep their old values.
    if (nc >= DSPX_COEFS) {
        size_t k = 0;
        // The file's order is send, default receive, speaker receive; k runs on across the tables.
        for (AudioEqTable t : {EQ_SEND, EQ_RCV_DEFAULT, EQ_RCV_SPEAKER})
            for (size_t i = 0; i < eqTableWords(t); ++i)
                eqTable(t)[i] = static_cast<int16_t>(coefs[k++]);
        vxLog(LOG_INFO, "Equalizer Coefs Substitution- Tables have %d entries; All entries updated. \n\r", DSPX_COEFS);
    } else {
        vxLog(LOG_ERR, "Equalizer Coefs Substitution ***ERROR***  Tables require %d entries; Only %d valid entries. \n\r",
              DSPX_COEFS, static_cast<int>(nc));
    }
    if (!readFile(gParms, &text)) {
        vxLog(LOG_ERR, "***DSP Parm/Coef Substitution- Error file '%s' missing\n\r", gParms.c_str());
        return -1;
    }
    static uint16_t parms[DSPX_PARMS];
    const size_t np = paramParseNumbers(text.data(), text.size(), parms, DSPX_PARMS);
    if (np >= DSPX_PARMS) {
        const AecTable* t = aecTables();
        // The file holds the 12 tables back to back: table 2 starts at word 2 * kAecWords.
        for (int i = 0; i < 12; ++i)
            memcpy(t[i].words, parms + i * kAecWords, kAecWords * sizeof(uint16_t));
        vxLog(LOG_INFO, "Parms Substitution- Tables have %d entries; All entries updated. \n\r", DSPX_PARMS);
    } else {
        vxLog(LOG_ERR, "Parms Substitution ***ERROR***  Tables require %d entries; Only %d valid entries. \n\r",
              DSPX_PARMS, static_cast<int>(np));
    }
    return 0;
}
