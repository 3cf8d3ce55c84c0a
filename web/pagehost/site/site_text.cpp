// Small formatting and parsing helpers of the pages.
#include <arpa/inet.h>
#include <syslog.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "mosk_cfg.h"
#include "mosk_status.h"
#include "mosk_syslog.h"
#include "ph_site.h"

namespace {

// Indexed from 0 while SiteDate months run from 1, so monthName and monthNumber shift by one.
const char* const kMonths[12] = {"January", "February", "March",     "April",   "May",
                                 "June",    "July",     "August",    "September", "October",
                                 "November", "December"};

// Computed once (engine thread).
bool gHaveDevice = false, gHaveMac = false;
// Three letters of prefix, then the 13 bytes deviceName reads: twelve digits and the terminator.
char gDevice[3 + 13];
char gMac[21];

// Meant for one short number: text past 15 characters would be cut off.
void put(std::string& out, const char* format, int value) {
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    out += text;
}

}  // namespace

char* formatIp(char* buffer, uint32_t address) {
    unsigned char b[4];
    std::memcpy(b, &address, 4);
    std::snprintf(buffer, 16, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return buffer;
}

// Trims in place and returns the same pointer; for "  ab " start is 2 and end 4, so two bytes move
// to the front.
char* trimSpaces(char* text) {
    if (!text)
        return text;
    size_t start = 0, end = std::strlen(text);
    while (start < end && std::isspace(static_cast<unsigned char>(text[start])))
        start++;
    while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1])))
        end--;
    // The two ranges can overlap, which memcpy does not allow.
    std::memmove(text, text + start, end - start);
    text[end - start] = '\0';
    return text;
}

uint32_t parseIpAddr(const char* text) {
    if (!text)
        return 0;
    char copy[64];
    // The trimming works on a copy because the caller's text is const.
    std::snprintf(copy, sizeof copy, "%s", text);
    trimSpaces(copy);
    if (!copy[0])
        return 0;
    in_addr a{};
    if (inet_aton(copy, &a) == 0) {
        phLog(LOG_INFO, "Unable to convert ip addr: %s\n", copy);
        return 0;
    }
    return a.s_addr;
}

// The buffer needs 16 bytes. For tos 0x68, dscp is 26, cls 3 and drop 1, which gives "AF31". The
// test for 46 comes early because its cls of 5 would otherwise end in "Unknown(46)".
char* dscpName(char* buffer, uint32_t tos) {
    const unsigned dscp = (tos & 0xFF) >> 2;
    const unsigned drop = (dscp & 7) >> 1, cls = (tos & 0xFF) >> 5;
    if (dscp == 0)
        std::snprintf(buffer, 16, "Default");
    else if (dscp == 46)
        std::snprintf(buffer, 16, "EF");
    else if (dscp & 1)
        std::snprintf(buffer, 16, "Unknown(%u)", dscp);
    else if (drop == 0)
        std::snprintf(buffer, 16, "CS%u", cls);
    else if (cls >= 1 && cls <= 4)
        std::snprintf(buffer, 16, "AF%u%u", cls, drop);
    else
        std::snprintf(buffer, 16, "Unknown(%u)", dscp);
    return buffer;
}

const char* deviceName() {
    if (!gHaveDevice) {
        char mac[13] = {};
        getWLANMacAddress(mac);
        std::snprintf(gDevice, sizeof gDevice, "QDN%s", mac);
        gHaveDevice = mac[0] != '\0';   // tried again while the WLAN library cannot answer
    }
    return gDevice;
}

// Keeps at most 20 characters, without colons. After a failed read the text is empty and the next
// call reads again.
const char* macDigits() {
    if (!gHaveMac) {
        MfgInfo mfg{};
        size_t n = 0;
        if (getMfgInfo(&mfg)) {
            for (size_t i = 0; i < sizeof mfg.mac && n < sizeof gMac - 1; i++)
                if (mfg.mac[i] != ':' && mfg.mac[i] != '\0')
                    gMac[n++] = mfg.mac[i];
            gHaveMac = true;
        }
        gMac[n] = '\0';
    }
    return gMac;
}

// Clears just the flags; the old texts stay in their buffers until the next call rebuilds them.
void siteForgetTexts() { gHaveDevice = gHaveMac = false; }

// Gives bytes 44 to 47 of the status record; 0 can also mean that the record could not be read.
uint32_t statusWord() {
    StatusInfo st{};
    if (!getStatusInfo(&st))
        return 0;
    uint32_t words[12];
    static_assert(sizeof(StatusInfo) >= sizeof words);
    std::memcpy(words, &st, sizeof words);
    return words[11];
}

// Uses local time and leaves the date all zeros when the conversion fails.
void timeToDate(time_t t, SiteDate* date) {
    *date = SiteDate{};
    tm parts{};
    if (!localtime_r(&t, &parts))
        return;
    *date = {parts.tm_sec, parts.tm_min,      parts.tm_hour,
             parts.tm_mday, parts.tm_mon + 1, parts.tm_year + 1900};
}

// Takes the fields as local time and returns -1 for null or a field out of range. The day is
// checked against 31 for each month, so mktime carries 31 April over to 1 May.
time_t dateToTime(const SiteDate* d) {
    if (!d || d->month < 1 || d->month > 12 || d->day < 1 || d->day > 31 || d->year < 1901 ||
        d->year > 3000 || d->hours < 0 || d->hours > 23 || d->minutes < 0 || d->minutes > 59 ||
        d->seconds < 0 || d->seconds > 59)
        return -1;
    tm parts{};
    parts.tm_sec = d->seconds;
    parts.tm_min = d->minutes;
    parts.tm_hour = d->hours;
    parts.tm_mday = d->day;
    parts.tm_mon = d->month - 1;
    parts.tm_year = d->year - 1900;
    parts.tm_isdst = 0;
    return mktime(&parts);
}

// Out of range gives three blanks, the width of the short name that formatDate cuts for 'M'.
const char* monthName(int n) { return n >= 1 && n <= 12 ? kMonths[n - 1] : "   "; }

// Needs the full name in the same case; null or an unknown name gives 0.
int monthNumber(const char* name) {
    for (int i = 0; name && i < 12; i++)
        if (std::strcmp(name, kMonths[i]) == 0)
            return i + 1;
    return 0;
}

// Letters listed below become fields and other characters are copied, so "H:i" at 9:05 gives
// "09:05". A null pattern counts as empty.
char* formatDate(const char* pattern, char* buffer, size_t size, const SiteDate* d) {
    std::string out;
    for (const char* p = pattern ? pattern : ""; *p; p++) {
        switch (*p) {
        case 'H': put(out, "%02d", d->hours); break;
        // Hours 0 and 12 both show as 12, and 13 shows as 01.
        case 'h': put(out, "%02d", d->hours % 12 == 0 ? 12 : d->hours % 12); break;
        case 'i':
        case 'I': put(out, "%02d", d->minutes); break;
        case 's':
        case 'S': put(out, "%02d", d->seconds); break;
        case 'm': put(out, "%02d", d->month); break;
        case 'd':
        case 'D': put(out, "%02d", d->day); break;
        case 'y': put(out, "%02d", d->year % 100); break;
        case 'Y': put(out, "%04d", d->year); break;
        case 'F': out += monthName(d->month); break;
        case 'M': out += std::string(monthName(d->month)).substr(0, 3); break;
        case 'a': out += d->hours < 12 ? "a" : "p"; break;
        case 'A': out += d->hours < 12 ? "A" : "P"; break;
        case '\\':
            // A backslash at the end is dropped; stepping over it would take p past the
            // terminator.
            if (p[1])
                out += *++p;
            break;
        default: out += *p;
        }
    }
    // Longer text is cut to size - 1 characters; with size 0 that subtraction would wrap, so
    // nothing is written.
    if (size) {
        const size_t n = out.size() < size - 1 ? out.size() : size - 1;
        std::memcpy(buffer, out.data(), n);
        buffer[n] = '\0';
    }
    return buffer;
}
