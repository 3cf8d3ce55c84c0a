// The rules of the phone book pages that need no engine: display names, the search's URL
// state, paging, the editor's phone and speed-dial fields, the export's URL.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mosk_pdir.h"
#include "pb_priv.h"

namespace {

// Turns directory records, typed text and query numbers into the strings and numbers the pages
// show or store, keeping no state between calls. For a name, pbDisplayLines picks and cuts two
// plain lines, and pbDisplayName escapes each before joining them. For a search, pbEncodeState
// makes the URL form that pbPrefix puts before links, and pbDecodeState turns it back.
std::string field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

std::string line(std::string t) {
    if (t.size() > kPbLineMax)
        t.resize(kPbLineMax);
    return t;
}

// The buffer allows six output characters for each input character and a terminator. That is
// enough only because pbDisplayLines has already cut the line to kPbLineMax.
std::string escaped(const std::string& t) {
    char out[kPbLineMax * 6 + 1];
    perdir_strcpy_to_xml_str(out, t.c_str(), sizeof out);
    return out;
}

}  // namespace

void pbDisplayLines(const PerDirRecord& r, const uint8_t m[PERDIR_MATCH_FLAGS],
                    std::string& line1, std::string& line2) {
    const std::string first = field(r.firstName, sizeof r.firstName);
    const std::string last = field(r.lastName, sizeof r.lastName);
    const std::string nick = field(r.nickname, sizeof r.nickname);
    const std::string company = field(r.company, sizeof r.company);
    const bool mFirst = m[PERDIR_MATCH_FIRST], mLast = m[PERDIR_MATCH_LAST];
    const bool mNick = m[PERDIR_MATCH_NICK], mCompany = m[PERDIR_MATCH_COMPANY];
    line1 = !first.empty() && !last.empty() ? first + " " + last : !first.empty() ? first : last;
    line2.clear();
    // A nickname stands in for a missing name. Beside a name it appears only when it alone
    // explains the match: "Ann Lee" with nickname "Annie" gets a second line for flags 0010, none
    // for 1010.
    if (!nick.empty()) {
        if (line1.empty())
            line1 = nick;
        else if (mNick && !mFirst && !mLast)
            line2 = nick;
    }
    if (!company.empty() && line2.empty()) {
        if (line1.empty())
            line1 = company;
        else if (mCompany && !mFirst && !mLast && !mNick)
            line2 = company;
    }
    line1 = line(line1);
    line2 = line(line2);
}

std::string pbDisplayName(const PerDirRecord& r, const uint8_t match[PERDIR_MATCH_FLAGS]) {
    std::string l1, l2;
    pbDisplayLines(r, match, l1, l2);
    return l2.empty() ? escaped(l1) : escaped(l1) + "<br />" + escaped(l2);
}

std::string pbEncodeState(const std::string& plain) {
    std::string out;
    for (const char ch : plain) {
        const auto c = static_cast<unsigned char>(ch);
        // isalnum follows the locale and may accept bytes from 0x80 up; the second test makes sure
        // those are escaped too.
        if (std::isalnum(c) && c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Two digits always: a blank from a one-digit value would break the URL.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02x", c);
            out += hex;
        }
    }
    return out;
}

bool pbDecodeState(const std::string& encoded, std::string& plain) {
    plain.clear();
    for (size_t i = 0; i < encoded.size(); i++) {
        if (encoded[i] != '%') {
            plain += encoded[i];
            continue;
        }
        // Two characters must follow the "%": "%2" fails as 0 + 2 >= 2, while "%20" passes as 2 <
        // 3.
        if (i + 2 >= encoded.size()) {
            plain.clear();
            return false;
        }
        const char h[3] = {encoded[i + 1], encoded[i + 2], 0};
        // strtoul would accept a blank or a sign and read "zz" as 0, so both digits are checked
        // first.
        if (!std::isxdigit(static_cast<unsigned char>(h[0])) ||
            !std::isxdigit(static_cast<unsigned char>(h[1]))) {
            plain.clear();
            return false;
        }
        plain += static_cast<char>(std::strtoul(h, nullptr, 16));
        i += 2;
    }
    return true;
}

std::string pbPrefix(const std::string& encoded) {
    return encoded.empty() ? std::string() : "/US/" + encoded;
}

PbPaging pbPlanPage(const uint32_t* values, int count, int entries) {
    // Numbers are counted from the end, so {9, 1, 1} gives mode 1 and page 1, and extra leading
    // numbers are ignored.
    const int64_t page = count >= 1 ? values[count - 1] : 1;
    const int64_t mode = count >= 2 ? values[count - 2] : 1;
    if (mode == 0 || entries <= 0)
        return {0, 0, false};
    // Capping at 1000 before the cast keeps a huge query number from turning negative or
    // overflowing in the multiplication by kPbRows.
    PbPaging p{static_cast<int>(page < 0 ? 0 : page > 1000 ? 1000 : page), 0, true};
    p.first = p.page * kPbRows;
    if (p.first >= entries) {
        // With 23 entries page 7 becomes 22 / 10 = 2, first match 20. The "- 1" matters for full
        // pages: 20 entries end on page 1, not on an empty page 2.
        p.page = (entries - 1) / kPbRows;
        p.first = p.page * kPbRows;
    }
    return p;
}

std::string pbFilterPhone(const char* typed) {
    std::string out;
    for (const char* p = typed ? typed : ""; *p && out.size() < PDIR_NUMBER_MAX - 1; p++)
        if ((*p >= '0' && *p <= '9') || *p == '*' || *p == '#' || *p == '+')
            out += *p;
    return out;
}

uint32_t pbSpeedDialValue(const char* typed) {
    std::string digits;
    // Fifteen digits cannot overflow the conversion below, and other characters are skipped
    // without using up the limit.
    for (const char* p = typed ? typed : ""; *p && digits.size() < 15; p++)
        if (*p >= '0' && *p <= '9')
            digits += *p;
    if (digits.empty())
        return 0;
    const unsigned long long v = std::strtoull(digits.c_str(), nullptr, 10);
    return v >= PDIR_SPEED_DIALS ? 0 : static_cast<uint32_t>(v);
}

PbSpeedPlan pbSpeedDialPlan(uint32_t before, uint32_t after, bool hasNumber, bool isNew) {
    if (isNew)
        return {false, after != 0 && hasNumber};
    // Going from 5 to 6 removes and adds, 5 to 5 does neither, and 5 to 6 without a number only
    // removes.
    return {before != 0 && before != after, after != 0 && hasNumber && after != before};
}

uint32_t pbSpeedPage(const uint32_t* values, int count, uint32_t* phone) {
    *phone = count >= 1 ? values[count - 1] : 0;
    // Here the last number is the phone and the page comes before it, so {11, 2} is phone 2 on
    // page 10.
    const uint32_t page = count >= 2 ? values[count - 2] : 1;
    return page < 1 ? 1 : page > 10 ? 10 : page;
}

std::string pbExportUrl(const std::string& path) {
    if (path.find("/var") != std::string::npos && path.size() > 5)
        return "/FS/" + path.substr(5);
    return path;
}
