// The phone book's files: import from our XML or CSV format (platform/README.md), export to a
// new file under the log folder, and the markup escapes. A file is parsed whole into checked
// records first and then applied in one write of the store, so the store is never left half
// imported; a row that does not parse is skipped.
#include "mosk_pdir.h"

#include "mosk_pathslot.h"
#include "mosk_pdir_store.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t kImportMax = 4 * 1024 * 1024;   // a book of 200 is far below this

// perdir_set_export_folder replaces this value and each export reads it afresh, so a change holds
// from the next export on.
constinit MoskPathSlot gExportFolder{"/var/log"};

// The kind picks the branch in takeField and fieldText: kText is stored as given, kPhone keeps
// only dialable characters, kSpeed is a number and kDefault one of kPhoneNames.
enum FieldKind : uint8_t { kText, kPhone, kSpeed, kDefault };

// One column of the CSV and one element of the XML.
struct Field {
    const char* csv;
    const char* xml;
    FieldKind kind;
    // The speed-dial and default rows hold 0 for offset and size, so code that copies bytes
    // through them has to check the kind first, as the merge in applyAll does.
    size_t offset;   // text and phone fields
    size_t size;
    int phone;       // phone and speed-dial fields: 0..3
};

#define PD_TEXT(csv, xml, member) \
    {csv, xml, kText, offsetof(PerDirRecord, member), sizeof(PerDirRecord::member), -1}
// Relies on phone being a table of rows PDIR_NUMBER_MAX bytes long: number 2 starts two rows into
// it, and its limit is its own row.
#define PD_PHONE(csv, xml, i) \
    {csv, xml, kPhone, offsetof(PerDirRecord, phone) + (i) * PDIR_NUMBER_MAX, PDIR_NUMBER_MAX, i}

// Export writes columns and elements in this order; import finds them by name, so a file may
// reorder them or leave some out. A new text row here is read, merged and written with no other
// change in this code.
const Field kFields[] = {
    PD_TEXT("UID", "UID", uid),
    PD_TEXT("First Name", "FirstName", firstName),
    PD_TEXT("Last Name", "LastName", lastName),
    PD_TEXT("Nickname", "Nickname", nickname),
    PD_TEXT("Company", "Company", company),
    PD_TEXT("Street", "Street", street),
    PD_TEXT("City", "City", city),
    PD_TEXT("State", "State", state),
    PD_TEXT("Postal Code", "PostalCode", postalCode),
    PD_TEXT("Country", "Country", country),
    PD_TEXT("E-mail", "Email", email),
    PD_TEXT("IM", "IM", im),
    PD_PHONE("Work Phone", "WorkPhone", 0),
    PD_PHONE("Home Phone", "HomePhone", 1),
    PD_PHONE("Mobile Phone", "MobilePhone", 2),
    PD_PHONE("Other Phone", "OtherPhone", 3),
    {"Work Speed Dial", "WorkSpeedDial", kSpeed, 0, 0, 0},
    {"Home Speed Dial", "HomeSpeedDial", kSpeed, 0, 0, 1},
    {"Mobile Speed Dial", "MobileSpeedDial", kSpeed, 0, 0, 2},
    {"Other Speed Dial", "OtherSpeedDial", kSpeed, 0, 0, 3},
    {"Default Phone", "DefaultPhone", kDefault, 0, 0, -1},
};
constexpr size_t kFieldCount = sizeof kFields / sizeof kFields[0];
// The index is the phone number used in kFields and in defaultPhone, so the three must keep one
// order.
const char* const kPhoneNames[PDIR_NUMBER_TYPES] = {"Work", "Home", "Mobile", "Other"};

// A contact read from a file, checked.
struct Imported {
    PerDirRecord record;
    // A zeroed record already reads as default phone 0, Work; this flag tells a merge that the
    // file really named one.
    bool hasDefault;
};

// Well-formed UTF-8 without control characters other than tab and line ends.
bool cleanText(const std::string& v) {
    for (size_t i = 0; i < v.size();) {
        const unsigned char c = static_cast<unsigned char>(v[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f)
                return false;
            i++;
            continue;
        }
        // n is how many bytes must follow: C3 gives 1, E2 gives 2, F0 gives 3. C0 and C1 could
        // start only overlong forms and a stray continuation byte starts nothing, so they give -1.
        int n = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : -1;
        // A character cut off by the end is refused before its bytes are read: with C3 as the last
        // byte of a 5-byte text, i is 4 and 4 + 1 >= 5.
        if (n < 0 || i + static_cast<size_t>(n) >= v.size())
            return false;
        const size_t len = static_cast<size_t>(n);
        for (size_t k = 1; k <= len; k++)
            if ((static_cast<unsigned char>(v[i + k]) & 0xC0) != 0x80)
                return false;
        i += len + 1;
    }
    return true;
}

// Sets one field of a contact from a file's text: false when it does not fit or is not text.
bool takeField(const Field& f, const std::string& value, Imported& m) {
    // The record must start zeroed, as both readers see to: the copies below bring no terminator
    // and rely on the zero bytes behind the text. On false the readers drop the whole contact, not
    // just the field.
    char* base = reinterpret_cast<char*>(&m.record);
    switch (f.kind) {
    case kText:
        // A value as long as the field is refused too, since a byte must stay for the terminator:
        // a field of 32 takes at most 31.
        if (value.size() >= f.size || !cleanText(value))
            return false;
        memcpy(base + f.offset, value.data(), value.size());
        return true;
    case kPhone: {
        // Punctuation goes before the length is checked: "(555) 010-2000" becomes 5550102000, and
        // only those ten characters count against the field.
        std::string kept;
        for (char c : value)
            if ((c >= '0' && c <= '9') || c == '*' || c == '#' || c == '+')
                kept += c;
        if (kept.size() >= f.size)
            return false;
        memcpy(base + f.offset, kept.data(), kept.size());
        return true;
    }
    case kSpeed: {
        if (value.empty())
            return true;
        char* end = nullptr;
        const long n = strtol(value.c_str(), &end, 10);
        // A number out of range is no speed dial; the contact still counts.
        if (end && *end == 0 && n >= 2 && n < PDIR_SPEED_DIALS)
            m.record.speedDial[f.phone] = static_cast<uint8_t>(n);
        return true;
    }
    case kDefault:
        if (value.empty())
            return true;
        // Takes the name in either case or its digit, so "mobile" and "2" both give 2. Any other
        // word refuses the contact, unlike a bad speed dial.
        for (int i = 0; i < PDIR_NUMBER_TYPES; i++)
            if (strcasecmp(value.c_str(), kPhoneNames[i]) == 0 ||
                value == std::string(1, static_cast<char>('0' + i))) {
                m.record.defaultPhone = static_cast<uint16_t>(i);
                m.hasDefault = true;
                return true;
            }
        return false;
    }
    return false;
}

// A contact counts only with one of the four texts a display name is made from; a row with just a
// number or an address is dropped.
bool named(const PerDirRecord& r) {
    return r.firstName[0] || r.lastName[0] || r.nickname[0] || r.company[0];
}

// --- CSV --------------------------------------------------------------------------------------

// One row of RFC 4180 fields from p: false at the end of the data. A row whose quotes do not
// close gives ok false (it runs to the end, which nothing else can be read after).
bool csvRow(const char*& p, const char* end, std::vector<std::string>& row, bool& ok) {
    // p is left behind the row's line end, so the next call starts on the next row. A line end
    // after the last row gives no extra empty row, and a last row without one is still returned.
    // The caller has to look at ok as well as the result.
    row.clear();
    ok = true;
    if (p >= end)
        return false;
    std::string cell;
    bool quoted = false, wasQuoted = false;
    for (;;) {
        if (p >= end) {
            if (quoted)
                ok = false;
            row.push_back(cell);
            return true;
        }
        const char c = *p++;
        if (quoted) {
            if (c == '"') {
                // Inside quotes a doubled quote is one character and a single one closes the cell.
                // Commas and line ends there never reach the tests below, so they stay part of the
                // text.
                if (p < end && *p == '"') {
                    cell += '"';
                    p++;
                } else {
                    quoted = false;
                }
            } else {
                cell += c;
            }
            continue;
        }
        // Quotes open only at the start of a cell. wasQuoted stops a cell that was quoted and
        // empty from opening again, so a further quote there spoils the row.
        if (c == '"' && cell.empty() && !wasQuoted) {
            quoted = wasQuoted = true;
        } else if (c == ',') {
            row.push_back(cell);
            cell.clear();
            wasQuoted = false;
        } else if (c == '\n' || c == '\r') {
            if (c == '\r' && p < end && *p == '\n')
                p++;
            row.push_back(cell);
            return true;
        } else if (c == '"') {
            // Reading goes on to the line end, so only this row is lost and the next call starts
            // at a row again.
            ok = false;   // a quote inside a bare field
            cell += c;
        } else {
            cell += c;
        }
    }
}

void readCsv(const char* data, size_t length, std::vector<Imported>& out) {
    const char* p = data;
    const char* end = data + length;
    std::vector<std::string> row;
    bool ok = true;
    // The header names the columns; columns we do not know are ignored.
    while (csvRow(p, end, row, ok) && row.size() == 1 && row[0].empty()) {
    }
    // An empty row means the data ended among the blank lines skipped above, since csvRow clears
    // the row before it answers false.
    if (row.empty() || !ok)
        return;
    // Gives for each column of the file its index in kFields, or -1 to ignore it: "Last
    // Name,Notes,UID" becomes 2, -1, 0.
    std::vector<int> column(row.size(), -1);
    bool any = false;
    for (size_t c = 0; c < row.size(); c++)
        for (size_t f = 0; f < kFieldCount; f++)
            if (strcasecmp(row[c].c_str(), kFields[f].csv) == 0) {
                column[c] = static_cast<int>(f);
                any = true;
            }
    if (!any)
        return;
    while (csvRow(p, end, row, ok)) {
        if (row.size() == 1 && row[0].empty())
            continue;   // a blank line
        // With more or fewer cells than the header has, values could land under the wrong heading,
        // so the row is left out.
        if (!ok || row.size() != column.size())
            continue;
        auto m = std::make_unique<Imported>();
        memset(m.get(), 0, sizeof *m);
        bool good = true;
        for (size_t c = 0; c < row.size() && good; c++)
            if (column[c] >= 0)
                good = takeField(kFields[column[c]], row[c], *m);
        if (good && named(m->record))
            out.push_back(*m);
    }
}

// --- XML --------------------------------------------------------------------------------------

struct XmlState {
    std::vector<Imported>* out;
    int depth = 0;             // 1 the book, 2 a contact, 3 its field
    bool inContact = false;
    bool book = false;         // the root is a PhoneBook
    // Cleared when a field is refused; xmlEnd then drops the contact at its end tag.
    bool good = true;
    int field = -1;
    std::string text;
    Imported current;
};

void XMLCALL xmlStart(void* ud, const XML_Char* name, const XML_Char**) {
    auto* x = static_cast<XmlState*>(ud);
    // Counts unknown elements too, so a Contact nested deeper than level 2 is not taken for one.
    x->depth++;
    if (x->depth == 1) {
        x->book = strcmp(name, "PhoneBook") == 0;
    } else if (x->depth == 2 && x->book && strcmp(name, "Contact") == 0) {
        x->inContact = true;
        memset(&x->current, 0, sizeof x->current);
        x->good = true;
    } else if (x->depth == 3 && x->inContact) {
        x->field = -1;
        x->text.clear();
        for (size_t f = 0; f < kFieldCount; f++)
            if (strcmp(name, kFields[f].xml) == 0)
                x->field = static_cast<int>(f);
    }
}

void XMLCALL xmlEnd(void* ud, const XML_Char*) {
    auto* x = static_cast<XmlState*>(ud);
    if (x->depth == 3 && x->inContact && x->field >= 0) {
        // One bad field spoils the contact, but parsing goes on with the next one.
        if (x->text.size() > 1024 || !takeField(kFields[x->field], x->text, x->current))
            x->good = false;
        x->field = -1;
    } else if (x->depth == 2 && x->inContact) {
        if (x->good && named(x->current.record))
            x->out->push_back(x->current);
        x->inContact = false;
    }
    // Lowered last, because the tests above need the depth of the element that is closing.
    x->depth--;
}

void XMLCALL xmlText(void* ud, const XML_Char* s, int len) {
    auto* x = static_cast<XmlState*>(ud);
    // Expat may deliver one text in several pieces, so they are joined. Adding stops once 4096
    // bytes are held, which bounds the memory and still leaves more than the 1024 at which xmlEnd
    // refuses the field.
    if (x->depth == 3 && x->inContact && x->field >= 0 && x->text.size() < 4096)
        x->text.append(s, static_cast<size_t>(len));
}

// Contacts that closed before a fault in the file are kept.
void readXml(const char* data, size_t length, std::vector<Imported>& out) {
    // An encoding named here overrides the one in the file's own declaration.
    XML_Parser p = XML_ParserCreate("UTF-8");
    if (!p)
        return;
    auto x = std::make_unique<XmlState>();
    x->out = &out;
    XML_SetUserData(p, x.get());
    XML_SetElementHandler(p, xmlStart, xmlEnd);
    XML_SetCharacterDataHandler(p, xmlText);
    // The cast to int holds because perdir_import_from_bytes refuses more than kImportMax bytes.
    // The last argument says this is the whole document, so an element left open is a fault too.
    if (XML_Parse(p, data, static_cast<int>(length), 1) == XML_STATUS_ERROR)
        syslog(LOG_WARNING, "phone book import: XML fault at line %lu: %s\n",
               static_cast<unsigned long>(XML_GetCurrentLineNumber(p)),
               XML_ErrorString(XML_GetErrorCode(p)));
    XML_ParserFree(p);
}

void parse(const char* data, size_t length, std::vector<Imported>& out) {
    size_t i = 0;
    // A byte order mark left in place would become part of the first CSV heading, and that column
    // would not be recognised.
    if (length >= 3 && memcmp(data, "\xEF\xBB\xBF", 3) == 0)
        i = 3;
    size_t j = i;
    while (j < length && (data[j] == ' ' || data[j] == '\t' || data[j] == '\r' || data[j] == '\n'))
        j++;
    // The first character that is not blank decides: '<' means XML, anything else is read as CSV.
    if (j < length && data[j] == '<')
        readXml(data + i, length - i, out);
    else
        readCsv(data + i, length - i, out);
}

// --- applying ---------------------------------------------------------------------------------

struct Apply {
    const std::vector<Imported>* in;
    int handling;
    int match;
    // Contacts merged or added; one that finds the store full is not counted.
    int taken;
};

PerDirRecord* matching(pdir::Store& s, const PerDirRecord& r, int match) {
    // Contacts added earlier in the same import are searched too, so a second row with the same
    // uid meets the first. An empty uid matches nothing. By names all four texts must agree, so
    // Ann Lee without a company is not Ann Lee with one.
    for (uint32_t i = 0; i < s.count; i++) {
        PerDirRecord& e = s.record[i];
        if (e.itemId == 0)
            continue;
        if (match == PERDIR_MATCH_UID ? (r.uid[0] && strcmp(e.uid, r.uid) == 0)
                                      : (pdir::sameText(e.firstName, r.firstName) &&
                                         pdir::sameText(e.lastName, r.lastName) &&
                                         pdir::sameText(e.nickname, r.nickname) &&
                                         pdir::sameText(e.company, r.company)))
            return &e;
    }
    return nullptr;
}

void speedDials(pdir::Store& s, const PerDirRecord& from, uint32_t id) {
    // A dial is assigned only when the file also gives that phone's number: a merge with a work
    // speed dial but no work phone leaves the table as it was.
    for (int i = 0; i < PDIR_NUMBER_TYPES; i++)
        if (from.speedDial[i] >= 2 && from.speedDial[i] < PDIR_SPEED_DIALS && from.phone[i][0])
            pdir::assignSpeed(s, from.speedDial[i], id, i);
}

bool applyAll(pdir::Store& s, void* ctx) {
    auto* a = static_cast<Apply*>(ctx);
    // Only the two tables and the count are cleared; nextId runs on.
    if (a->handling == PERDIR_IMPORT_REPLACE_ALL) {
        memset(s.record, 0, sizeof s.record);
        memset(s.speed, 0, sizeof s.speed);
        s.count = 0;
    }
    for (const Imported& m : *a->in) {
        PerDirRecord* e = a->handling == PERDIR_IMPORT_REPLACE_ALL ? nullptr
                                                                    : matching(s, m.record, a->match);
        if (e && a->handling == PERDIR_IMPORT_MERGE) {
            // What the file gives replaces; what it leaves empty stays.
            const char* from = reinterpret_cast<const char*>(&m.record);
            char* to = reinterpret_cast<char*>(e);
            // The full field size is copied, zero tail included, so "Al" over "Alexander" leaves
            // nothing of the old text. The contact keeps its itemId, which is not among kFields.
            for (const Field& f : kFields)
                if ((f.kind == kText || f.kind == kPhone) && from[f.offset])
                    memcpy(to + f.offset, from + f.offset, f.size);
            if (m.hasDefault)
                e->defaultPhone = m.record.defaultPhone;
            speedDials(s, m.record, e->itemId);
            a->taken++;
            continue;
        }
        if (e) {
            // The matched contact goes; the last one fills its slot (the store is sorted after).
            const size_t slot = static_cast<size_t>(e - s.record);
            pdir::removeRecord(s, e->itemId);
            // The records in use must stay packed below count, because matching and render walk
            // just that range.
            s.record[slot] = s.record[s.count - 1];
            memset(&s.record[s.count - 1], 0, sizeof s.record[0]);
            s.count--;
        }
        uint32_t id = 0;
        // A full store does not end the loop: a later contact may still match a stored one and be
        // merged into it or take its place.
        if (!pdir::addRecord(s, m.record, &id))
            continue;   // full
        speedDials(s, m.record, id);
        a->taken++;
    }
    // Answering true is what makes pdir::update sort the store and write it.
    return true;
}

}  // namespace

int perdir_import_from_bytes(const char* data, size_t length, int handling, int match, int apply) {
    // With apply 0 this is a trial that returns how many contacts parse and leaves the store
    // alone. Otherwise it returns how many were taken, which is lower when the store fills up; 0
    // also stands for refused arguments and a failed update.
    if (!data || handling < PERDIR_IMPORT_REPLACE_ALL || handling > PERDIR_IMPORT_MERGE ||
        (match != PERDIR_MATCH_UID && match != PERDIR_MATCH_NAMES) || length > kImportMax)
        return 0;
    std::vector<Imported> in;
    parse(data, length, in);
    if (!apply)
        return static_cast<int>(in.size());
    Apply a{&in, handling, match, 0};
    // REPLACE_ALL goes on even without a single good contact, and the book is then empty.
    if (in.empty() && handling != PERDIR_IMPORT_REPLACE_ALL)
        return 0;
    return pdir::update(applyAll, &a) == 0 ? a.taken : 0;
}

int perdir_import_from_file(const char* path, int handling, int match) {
    if (!path)
        return 0;
    // O_NOFOLLOW refuses a path whose last part is a symbolic link. Type and size are then asked
    // of the descriptor, so they belong to the very file that is read.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_ERR, "phone book import %s: %s\n", path, strerror(errno));
        return 0;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kImportMax)) {
        syslog(LOG_ERR, "phone book import %s: not a file of at most %zu bytes\n", path, kImportMax);
        close(fd);
        return 0;
    }
    std::string data(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    // read may give fewer bytes than asked for. If the file has shrunk since fstat the loop ends
    // at 0, and the resize below cuts off the zero bytes that were never filled.
    while (got < data.size()) {
        const ssize_t n = read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    data.resize(got);
    const int n = perdir_import_from_bytes(data.data(), data.size(), handling, match, 1);
    syslog(LOG_INFO, "phone book import %s: %d record(s)\n", path, n);
    return n;
}

// --- export -----------------------------------------------------------------------------------

namespace {

// Valid UTF-8 out of whatever is stored: a byte that starts no character is taken as Latin-1,
// and control characters that XML cannot hold are left out.
std::string utf8Of(const char* t) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(t);
    for (size_t i = 0; p[i];) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r')
                out += static_cast<char>(c);
            i++;
            continue;
        }
        int n = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : 0;
        bool ok = n > 0;
        // The string's end cannot be passed: the terminator is no continuation byte, so the check
        // fails there and the bytes behind it are not read.
        for (size_t k = 1; ok && k <= static_cast<size_t>(n); k++)
            ok = (p[i + k] & 0xC0) == 0x80;
        if (ok) {
            out.append(reinterpret_cast<const char*>(p + i), static_cast<size_t>(n + 1));
            i += static_cast<size_t>(n + 1);
        } else {
            // Latin-1 codes from 80 up become two bytes: E9 gives C0 | 3 = C3 and 80 | 29 = A9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
            i++;
        }
    }
    return out;
}

std::string fieldText(const PerDirRecord& r, const Field& f) {
    const char* base = reinterpret_cast<const char*>(&r);
    switch (f.kind) {
    case kText:
    case kPhone:
        return utf8Of(base + f.offset);
    case kSpeed:
        return r.speedDial[f.phone] ? std::to_string(r.speedDial[f.phone]) : "";
    case kDefault:
        // A stored value outside 0..3 is written as Work, which keeps the index inside
        // kPhoneNames.
        return kPhoneNames[r.defaultPhone < PDIR_NUMBER_TYPES ? r.defaultPhone : 0];
    }
    return "";
}

std::string xmlEscaped(const std::string& t) {
    std::string out;
    for (char c : t) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        // XML parsers turn a bare carriage return into a line feed; as a character reference it
        // survives the way back.
        case '\r': out += "&#13;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string csvCell(const std::string& t) {
    // Quotes are added only where csvRow would otherwise split or misread the cell: Lee, "Al"
    // becomes "Lee, ""Al""".
    if (t.find_first_of(",\"\r\n") == std::string::npos)
        return t;
    std::string out = "\"";
    for (char c : t) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

std::string render(const pdir::Store& s, int type) {
    std::string out;
    if (type == PERDIR_EXPORT_XML) {
        out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PhoneBook>\n";
        for (uint32_t i = 0; i < s.count; i++) {
            out += "  <Contact>\n";
            for (const Field& f : kFields)
                out += std::string("    <") + f.xml + ">" + xmlEscaped(fieldText(s.record[i], f)) +
                       "</" + f.xml + ">\n";
            out += "  </Contact>\n";
        }
        return out + "</PhoneBook>\n";
    }
    // Headings and rows both walk kFields in order, which keeps each cell under its heading.
    for (size_t f = 0; f < kFieldCount; f++)
        out += std::string(f ? "," : "") + kFields[f].csv;
    out += "\r\n";
    for (uint32_t i = 0; i < s.count; i++) {
        for (size_t f = 0; f < kFieldCount; f++)
            out += (f ? "," : "") + csvCell(fieldText(s.record[i], kFields[f]));
        out += "\r\n";
    }
    return out;
}

}  // namespace

int perdir_export_to_file(int type, char* path, size_t size) {
    if ((type != PERDIR_EXPORT_XML && type != PERDIR_EXPORT_CSV) || !path || size == 0)
        return -1;
    path[0] = 0;
    auto s = std::make_unique<pdir::Store>();
    if (!pdir::load(*s))
        return -1;
    const std::string body = render(*s, type);
    char folder[PATH_MAX];
    moskPath_get(gExportFolder, folder);
    // O_EXCL makes open fail on a name that exists, so the lowest free number is taken: after
    // perdir_1.xml and perdir_2.xml comes perdir_3.xml. XML and CSV files count separately, and
    // with 1 to 999 all in use the export fails.
    for (int n = 1; n < 1000; n++) {
        char name[PATH_MAX + 32];
        snprintf(name, sizeof name, "%s/perdir_%d.%s", folder, n,
                 type == PERDIR_EXPORT_XML ? "xml" : "csv");
        // Tested before the file is made, so no export is left under a name the caller's buffer
        // cannot hold.
        if (strlen(name) >= size)
            return -1;
        const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            syslog(LOG_ERR, "phone book export %s: %s\n", name, strerror(errno));
            return -1;
        }
        size_t put = 0;
        while (put < body.size()) {
            const ssize_t w = write(fd, body.data() + put, body.size() - put);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            put += static_cast<size_t>(w);
        }
        const bool ok = put == body.size() && close(fd) == 0;
        if (!ok) {
            // A partly written export is removed, so a file that stays under this name is a whole
            // one.
            unlink(name);
            syslog(LOG_ERR, "phone book export %s not written\n", name);
            return -1;
        }
        snprintf(path, size, "%s", name);
        return 0;
    }
    return -1;
}

int perdir_set_export_folder(const char* folder) { return moskPath_set(gExportFolder, folder); }

size_t perdir_strcat_to_xml_str(char* out, const char* in, size_t size) {
    if (!out || size == 0)
        return 0;
    // Looks for the end of the text within size - 1 bytes and sets the terminator there, so a
    // buffer that had none is cut instead of overrun.
    size_t n = strnlen(out, size - 1);
    out[n] = 0;
    for (const char* p = in ? in : ""; *p; p++) {
        const char* e = nullptr;
        switch (*p) {
        case '&': e = "&amp;"; break;
        case '<': e = "&lt;"; break;
        case '>': e = "&gt;"; break;
        case '"': e = "&quot;"; break;
        case '\'': e = "&#39;"; break;
        default: break;
        }
        const size_t len = e ? strlen(e) : 1;
        // An entity goes in whole or not at all: with size 8 and 3 characters held, "&amp;" needs
        // 3 + 5 = 8 and one more for the terminator, so the text ends here.
        if (n + len >= size)
            break;
        if (e)
            memcpy(out + n, e, len);
        else
            out[n] = *p;
        n += len;
        out[n] = 0;
    }
    return n;
}

size_t perdir_strcpy_to_xml_str(char* out, const char* in, size_t size) {
    if (!out || size == 0)
        return 0;
    // in must not point to out, since this empties it before it is read.
    out[0] = 0;
    return perdir_strcat_to_xml_str(out, in, size);
}
