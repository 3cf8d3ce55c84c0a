// Cross-check against an independent parser: Python's xml.etree lists each
// fixture's element paths and texts (tests/xml_paths.py), and every one of
// them must be in the record where the table puts it, converted as its type
// says; every byte that no listed value covers must be zero.
#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>
#include <vector>

#include "xml_devicecfg.h"
#include "xml_locale.h"
#include "xml_phoneconfig.h"
#include "xml_test_util.h"

namespace {

// Compares the parser with Python's xml.etree on the same fixture. listPaths runs the script and
// turns its lines into pairs of path and text; the test body parses the file into rec_ and hands
// each pair to check, which walks the path down the element table to an offset, and checkValue
// then compares the bytes there. Both mark in covered_ the bytes they account for, so a last pass
// can find bytes that were stored without a listed value. rec_, covered_ and latin1_ must
// therefore be set before the first call of check.
struct Listed {
    std::string path;
    std::string text;  // UTF-8
};

// Two hex digits give one byte, so "C3A9" becomes the bytes C3 A9; a single digit left at the end
// is dropped. In this form a text holding tabs or line ends still fits on one line of the script's
// output.
std::string unhex(const std::string& h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return s;
}

// The script's path is a macro that must expand to a string literal, as it is joined to its
// neighbours at compile time. The file name stands in single quotes for the shell, so it must hold
// none itself. If popen fails the list is empty, which the caller's size check catches.
std::vector<Listed> listPaths(const std::string& file) {
    const std::string cmd = "/usr/bin/python3 " XMLSCHEMA_PATHS_SCRIPT " '" + file + "'";
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<Listed> out;
    if (!p)
        return out;
    // fgets would split a longer line, so path, tab and hex digits must fit in 65535 characters.
    // At two digits a byte this leaves a text a little under 32 KiB.
    char line[1 << 16];
    while (fgets(line, sizeof line, p)) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        size_t tab = l.find('\t');
        if (tab != std::string::npos)
            out.push_back({l.substr(0, tab), unhex(l.substr(tab + 1))});
    }
    // pclose waits for the script and returns its status, so a script that breaks off halfway
    // fails the test even though its first lines were read.
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

// An empty string gives no parts at all, and a separator at the end adds no empty part. Callers
// that read parts[0] need a non-empty string.
std::vector<std::string> split(const std::string& s, char c) {
    std::vector<std::string> parts;
    std::stringstream ss(s);
    std::string part;
    while (std::getline(ss, part, c))
        parts.push_back(part);
    return parts;
}

// Right only for characters up to U+00FF, which take at most two bytes in UTF-8. For C3 A9 the
// result is (03 << 6) | 29 = E9 in hex.
std::string toLatin1(const std::string& u) {
    std::string out;
    for (size_t i = 0; i < u.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(u[i]);
        if (c >= 0xC0 && i + 1 < u.size()) {
            out.push_back(static_cast<char>((c & 0x1F) << 6 | (u[i + 1] & 0x3F)));
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

struct Fixture {
    const char* file;
    const XmlElement* table;
    size_t recordSize;
    std::set<std::string> unknown;  // tag paths the table leaves out on purpose
};

std::ostream& operator<<(std::ostream& os, const Fixture& f) {
    return os << f.file;
}

class XmlCrossCheckTest : public XmlTest, public ::testing::WithParamInterface<Fixture> {
protected:
    // One listed value against the record: where the table puts it and what
    // it must hold there.
    void checkValue(const std::string& path, const std::string& text, uint8_t type, uint32_t size,
                    size_t at) {
        SCOPED_TRACE(path + " = \"" + text + "\"");
        // Must come before the record is read. ASSERT leaves only this function, so the remaining
        // paths are still checked.
        ASSERT_LE(at + size, rec_.size());
        const uint8_t* p = rec_.data() + at;
        // Marks the whole field, including the unused tail of a text, because the tail is checked
        // here. It is done before the comparison, so that a wrong value is not reported a second
        // time as stray bytes.
        for (size_t i = 0; i < size; ++i)
            covered_[at + i] = true;
        if (type == XML_TYPE_TEXT) {
            std::string want = latin1_ ? toLatin1(text) : text;
            // One byte of the field is kept for the closing zero.
            size_t n = std::min(want.size(), size_t{size} - 1);
            // want[n] is the first byte cut off. If it continues a character, n moves back to that
            // character's start. With size 4 and "ab" followed by C3 A9, n starts at 3, finds A9,
            // moves to 2 and keeps "ab". Latin-1 text has one byte a character and needs no such
            // step.
            if (!latin1_ && n < want.size())
                while (n > 0 && (static_cast<unsigned char>(want[n]) & 0xC0) == 0x80)
                    --n;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), n), want.substr(0, n));
            EXPECT_TRUE(allZero(p + n, size - n));
            return;
        }
        const std::string t = trimmed(text);
        if (type == XML_TYPE_FLOAT) {
            float f;
            memcpy(&f, p, 4);
            EXPECT_FLOAT_EQ(f, t.empty() ? 0.0f : std::stof(t));
            return;
        }
        // 64 bits hold both the negative values of the signed types and the upper half of the
        // unsigned 32-bit range, so one comparison serves them all.
        int64_t want = 0;
        // "No", an empty text and an unexpected word all give 0 here.
        if (type == XML_TYPE_NAME)
            want = t == "Yes" ? 1 : t == "Unknown" ? 2 : 0;
        else if (!t.empty())
            want = std::stoll(t);
        int64_t got = 0;
        switch (type) {
        case XML_TYPE_U8: got = *p; break;
        case XML_TYPE_S8: got = static_cast<int8_t>(*p); break;
        case XML_TYPE_U16: { uint16_t v; memcpy(&v, p, 2); got = v; break; }
        case XML_TYPE_S32: { int32_t v; memcpy(&v, p, 4); got = v; break; }
        default: { uint32_t v; memcpy(&v, p, 4); got = v; break; }
        }
        EXPECT_EQ(got, want);
    }

    // Walks one listed path down the table; false when the table leaves it
    // out (then its tag path must be one the fixture names).
    void check(const Listed& l, const Fixture& fx) {
        std::vector<std::string> segs = split(l.path, '/');
        const XmlElement* e = nullptr;
        for (const XmlElement* r = fx.table; r->name; ++r)
            if (segs[0] == r->name)
                e = r;
        ASSERT_NE(e, nullptr) << l.path;
        // Offsets in the table are relative to the parent, so base grows by one step for each
        // level of the path.
        size_t base = e->offset;
        std::string tagPath = segs[0];
        for (size_t i = 1; i < segs.size(); ++i) {
            const std::string& seg = segs[i];
            if (seg[0] == '@') {
                tagPath += "/" + seg;
                for (const XmlAttribute* a = e->attributes; a && a->name; ++a)
                    if (seg.substr(1) == a->name) {
                        checkValue(l.path, l.text, a->type, a->size, base + a->offset);
                        return;
                    }
                EXPECT_TRUE(fx.unknown.count(tagPath)) << "unbound attribute " << l.path;
                return;
            }
            std::vector<std::string> parts = split(seg, '#');
            const std::string& tag = parts[0];
            // A segment has the form tag#n#m. A plain child takes its repeat index from n, a
            // numbered child from m.
            const int n = std::stoi(parts[1]), m = std::stoi(parts[2]);
            tagPath += "/" + tag;
            const XmlElement* child = nullptr;
            int index = n;
            uint32_t number = 0;
            for (const XmlElement* c = e->children; c && c->name && !child; ++c) {
                if (!(c->flags & XML_EL_NUMBERED)) {
                    if (tag == c->name)
                        child = c;
                } else if (tag.rfind(c->name, 0) == 0 && tag.size() > strlen(c->name) &&
                           tag[strlen(c->name)] != '0' &&
                           tag.find_first_not_of("0123456789", strlen(c->name)) ==
                               std::string::npos) {
                    child = c;
                    index = m;
                    number = static_cast<uint32_t>(std::stoul(tag.substr(strlen(c->name))));
                }
            }
            // The walk ends at the first tag the table lacks, so naming the top of an unknown
            // block in the fixture also covers everything inside it.
            if (!child) {
                EXPECT_TRUE(fx.unknown.count(tagPath)) << "not in the table: " << l.path;
                return;
            }
            if (child->count > 1) {
                if (index >= child->count)
                    return;  // past the repeat count: skipped
                base += child->offset + size_t(index) * child->stride;
            } else {
                ASSERT_EQ(index, 0) << "fixtures give single elements once: " << l.path;
                base += child->offset;
            }
            e = child;
            // A numbered element keeps the number from its tag in its first four bytes. No listed
            // value stands for those bytes, so they are compared and marked here. Zero can mean
            // "not numbered", because a matching number never begins with 0.
            if (number) {
                uint32_t stored;
                memcpy(&stored, rec_.data() + base, 4);
                EXPECT_EQ(stored, number) << l.path;
                for (size_t k = 0; k < 4; ++k)
                    covered_[base + k] = true;
            }
        }
        // A container has no value of its own, so any text listed for it is not compared.
        if (e->type != XML_TYPE_CONTAINER)
            checkValue(l.path, l.text, e->type, e->size, base);
    }

    std::vector<uint8_t> rec_;
    std::vector<bool> covered_;
    bool latin1_ = false;
};

TEST_P(XmlCrossCheckTest, RecordHoldsWhatAnIndependentParserReads) {
    // Every element and attribute that xml.etree finds is in the record at
    // the table's place with the same value, and nothing else is.
    const Fixture& fx = GetParam();
    const std::string file = xmlFixture(fx.file);
    rec_.assign(fx.recordSize, 0xA5);
    covered_.assign(fx.recordSize, false);
    XmlDeclaration decl{};
    ASSERT_EQ(parseXmlFile(file.c_str(), ctx_, fx.table, rec_.data(), rec_.size(), &decl), 0)
        << output();
    // Known only after the parse, since it comes from the declaration. It decides which form of a
    // text checkValue expects.
    latin1_ = decl.encoding == XML_ENC_ISO8859_1 || decl.encoding == XML_ENC_US_ASCII;
    const std::vector<Listed> listed = listPaths(file);
    // Without this check an empty list would run no comparison in the loop below.
    ASSERT_GT(listed.size(), 5u);
    for (const Listed& l : listed)
        check(l, fx);
    size_t stray = 0;
    // stray counts on past five, but only the first five bytes are reported, so one misplaced text
    // does not flood the output.
    for (size_t i = 0; i < rec_.size(); ++i)
        if (!covered_[i] && rec_[i] != 0 && stray++ < 5)
            ADD_FAILURE() << "byte " << i << " is " << int{rec_[i]} << " but no value covers it";
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, XmlCrossCheckTest,
    ::testing::Values(
        Fixture{"phoneconfig.xml", XmlPhoneConfigObject, sizeof(XmlPhoneConfigRecord),
                {"VarloMoskPhoneConfig/@version", "VarloMoskPhoneConfig/FutureSettings"}},
        Fixture{"device.xml", XmlConfigParmObject, sizeof(XmlConfigParmRecord),
                {"device/@ctiid", "device/@uuid", "device/devicePool/@uuid",
                 "device/devicePool/name", "device/devicePool/dateTimeSetting/name",
                 "device/devicePool/srstInfo/@uuid", "device/addOnModules/addOnModule/@idx",
                 "device/userLocale/uid", "device/userId/@serviceProfileFile",
                 "device/unknownBlock", "device/phoneServices/@useHTTPS"}},
        Fixture{"default.xml", XmlDefaultConfigParmObject, sizeof(XmlDefaultConfigParmRecord), {}},
        Fixture{"ringlist.xml", XmlRingListObject, sizeof(XmlRingListRecord), {}},
        Fixture{"kate.xml", XmlSelectListsObject, sizeof(XmlSelectListsRecord), {}},
        Fixture{"tones.xml", XmlTonesObject, sizeof(XmlTonesRecord), {}},
        Fixture{"dictionary.xml", XmlPhrasesObject, sizeof(XmlPhrasesRecord), {}},
        Fixture{"dictionary-latin1.xml", XmlPhrasesObject, sizeof(XmlPhrasesRecord), {}}),
    [](const ::testing::TestParamInfo<Fixture>& p) {
        // "dictionary-latin1.xml" becomes "dictionarylatin1", because a test name may not hold a
        // dot or a dash.
        std::string n = p.param.file;
        n = n.substr(0, n.find('.'));
        n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
        return n;
    });

}  // namespace
