/*
 * Turns received HTTP bytes into a Request and into form fields, and converts field texts to
 * numbers and addresses and back. The head is gathered first, until its blank line; parseHead then
 * takes the finished head apart in one go and answers 0 or an HTTP error status. Bodies go through
 * one of two incremental parsers, which keep unfinished input between calls, so that a field or
 * delimiter may be cut anywhere by the network. Each call hands back at most one event, and the
 * caller resumes after the bytes counted in *used.
 */
#include "rp_parse.h"

#include <cstring>

namespace rp {

namespace {

// ASCII letters only, so the result does not depend on the locale and bytes from 0x80 up pass
// unchanged.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Comparing the lengths first keeps a[i] in range below and makes a prefix such as "Hos" differ
// from "Host".
bool equalNoCase(const std::string& a, const char* b) {
    size_t n = strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

std::string lowerText(const std::string& s) {
    std::string o = s;
    for (char& c : o)
        c = lower(c);
    return o;
}

// Removes blanks and tabs but no line breaks. A text of blanks alone gives "", because b runs up
// to e and the second loop then has nothing to do.
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        b++;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        e--;
    return s.substr(b, e - b);
}

// The characters HTTP allows in a method or header name. The range test drops controls, the blank
// and everything from 0x7f up, and strchr drops the separators, so "Host :" is refused for its
// blank.
bool isTokenChar(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f)
        return false;
    return !strchr("()<>@,;:\\\"/[]?={}", c);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes %XX (and "+" as a blank when plus is set); refuses NUL.
int decodeText(const std::string& in, std::string& out, bool plus) {
    // Must not be the same string as in, which would be emptied here before it is read.
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); i++) {
        char c = in[i];
        if (c == '%') {
            // Two characters have to follow the "%": "%41" passes with i = 0 and size 3, while
            // "%4" is refused.
            if (i + 2 >= in.size())
                return -1;
            int h = hexValue(in[i + 1]), l = hexValue(in[i + 2]);
            if (h < 0 || l < 0)
                return -1;
            c = static_cast<char>(h * 16 + l);
            i += 2;
        } else if (plus && c == '+') {
            // Only a literal plus becomes a blank; "%2B" went through the branch above and stays
            // "+".
            c = ' ';
        }
        // Tested after decoding, so a raw NUL and "%00" are both refused. On refusal out holds
        // what was decoded up to there.
        if (c == '\0')
            return -1;
        out.push_back(c);
    }
    return 0;
}

// Padding gives -1 like any foreign character, so decodeBasic has to take out "=" before it calls
// this.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// The media type's parameter "name" (quoted or not), or "".
std::string mediaParam(const std::string& value, const char* name) {
    // Starting at the first ";" keeps the media type itself from being taken for a parameter.
    size_t pos = value.find(';');
    while (pos != std::string::npos) {
        size_t next = value.find(';', pos + 1);
        std::string part = trim(value.substr(pos + 1, next == std::string::npos ? std::string::npos
                                                                                : next - pos - 1));
        size_t eq = part.find('=');
        if (eq != std::string::npos && equalNoCase(trim(part.substr(0, eq)), name)) {
            std::string v = trim(part.substr(eq + 1));
            // Quotes go only as a pair, and the size test keeps a lone quote from counting as both
            // ends.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
                v = v.substr(1, v.size() - 2);
            return v;
        }
        pos = next;
    }
    return "";
}

} // namespace

// Returns kMore until the blank line arrives, keeping the bytes so far in buf_. On kDone *used
// counts through that blank line, so the next unread byte is the first one after the head.
HeadReader::Status HeadReader::feed(const char* p, size_t n, size_t* used) {
    size_t i = 0;
    for (; i < n; i++) {
        char c = p[i];
        if (c == '\0') {
            *used = i + 1;
            return kBad;
        }
        // Blank lines before a request line are skipped.
        if (buf_.empty() && (c == '\r' || c == '\n'))
            continue;
        buf_.push_back(c);
        // Checked for each byte kept, so buf_ cannot pass the limit by more than one byte. A head
        // of exactly kHeadMax bytes is still accepted.
        if (buf_.size() > kHeadMax) {
            *used = i + 1;
            return kTooLarge;
        }
        if (c != '\n')
            continue;
        size_t s = buf_.size();
        // A blank line is "\n\n" or "\n\r\n", so bare line feeds work as well. Leading line breaks
        // were never stored, so a match means at least one real line stands before it. This test
        // precedes the line count, which therefore leaves out the blank line.
        if ((s >= 2 && buf_[s - 2] == '\n') || (s >= 3 && buf_[s - 2] == '\r' && buf_[s - 3] == '\n')) {
            *used = i + 1;
            return kDone;
        }
        if (++lines_ > kHeaderLinesMax + 1) {   // the request line and 64 headers
            *used = i + 1;
            return kTooLarge;
        }
    }
    *used = n;
    return kMore;
}

int percentDecode(const std::string& in, std::string& out) {
    return decodeText(in, out, false);
}

// Takes a leading "/US/state" off the path: "/US/abc/page.htm" gives end = 7, state "abc" and path
// "/page.htm". A path without the prefix is left alone with an empty state, which is no error.
int splitUrlState(std::string& path, std::string& state) {
    state.clear();
    if (path.compare(0, 4, "/US/") != 0)
        return 0;
    size_t end = path.find('/', 4);
    // The state needs a closing "/", at least one character and at most kUrlStateMax of them;
    // "/US//x" fails with end == 4.
    if (end == std::string::npos || end == 4 || end - 4 > kUrlStateMax)
        return -1;
    state = path.substr(4, end - 4);
    path.erase(0, end);
    return 0;
}

// Reads a query such as "3,12" into {3, 12}. It is all or nothing: a stray character, an empty
// item or too many items leaves out empty, and the caller gets no other sign of it.
void parseIndex(const std::string& query, std::vector<uint32_t>& out) {
    out.clear();
    if (query.empty())
        return;
    uint64_t v = 0;
    size_t digits = 0;
    for (size_t i = 0; i <= query.size(); i++) {
        // An imagined comma after the last character stores the final number without extra code. A
        // query ending in "," therefore meets two commas in a row and is rejected for the empty
        // item.
        char c = i < query.size() ? query[i] : ',';
        if (c >= '0' && c <= '9') {
            v = v * 10 + static_cast<uint64_t>(c - '0');
            // The digit limit stops long runs of zeros, and the value limit stops ten-digit
            // numbers above 4294967295. Testing at each digit also keeps v far from overflow.
            if (++digits > 10 || v > 0xffffffffULL) {
                out.clear();
                return;
            }
        } else if (c == ',' && digits > 0 && static_cast<int>(out.size()) < kIndexMax) {
            out.push_back(static_cast<uint32_t>(v));
            v = 0;
            digits = 0;
        } else {
            out.clear();
            return;
        }
    }
}

// Decodes "Basic" credentials. user and password are written only on success, so after -1 they
// keep their old contents.
int decodeBasic(const std::string& value, std::string& user, std::string& password) {
    std::string v = trim(value);
    size_t sp = v.find(' ');
    if (sp == std::string::npos || !equalNoCase(v.substr(0, sp), "Basic"))
        return -1;
    std::string b64 = trim(v.substr(sp + 1));
    if (b64.empty() || b64.size() > 256)
        return -1;
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    size_t pad = 0;
    for (char c : b64) {
        if (c == '=') {
            // Padding may stand only at the end: once pad is counted, a further data character is
            // refused below.
            pad++;
            continue;
        }
        int d = base64Value(c);
        if (d < 0 || pad)
            return -1;
        // Each character adds six bits, and a byte leaves as soon as eight are waiting. "YTpi"
        // gives 24, 19, 41, 34: after the second there are 12 bits, so 0x61 "a" goes out and 4
        // stay; the rest yield ":" and "b". Old bits shifted out of the top of acc have already
        // been used.
        acc = (acc << 6) | static_cast<uint32_t>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    // Padding may be left out altogether, but when present it must round the length up to a
    // multiple of four.
    if (pad > 2 || (pad && (b64.size() % 4) != 0))
        return -1;
    // The first colon splits the pair, so a password may contain colons and a user name cannot.
    size_t colon = out.find(':');
    if (colon == std::string::npos || out.find('\0') != std::string::npos)
        return -1;
    user = out.substr(0, colon);
    password = out.substr(colon + 1);
    return 0;
}

// Expects the whole head as HeadReader gathered it. Returns 0, or 400 for a malformed head, 411
// for a body without a plain length and 501 for an unknown method. r is reset first, and after an
// error it holds whatever was read before it.
int parseHead(const std::string& head, Request& r) {
    r = Request();
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < head.size()) {
        size_t nl = head.find('\n', pos);
        if (nl == std::string::npos)
            nl = head.size();
        std::string line = head.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        pos = nl + 1;
        // Stopping at the blank line means no stored line is empty, which the l[0] test on the
        // headers relies on.
        if (line.empty())
            break;
        lines.push_back(line);
    }
    if (lines.empty())
        return 400;

    const std::string& rl = lines[0];
    size_t s1 = rl.find(' ');
    size_t s2 = s1 == std::string::npos ? std::string::npos : rl.find(' ', s1 + 1);
    // Exactly two blanks are required, so a target containing a blank is refused, not cut short.
    if (s1 == std::string::npos || s2 == std::string::npos || rl.find(' ', s2 + 1) != std::string::npos)
        return 400;
    std::string method = rl.substr(0, s1), target = rl.substr(s1 + 1, s2 - s1 - 1),
                version = rl.substr(s2 + 1);
    if (method.empty())
        return 400;
    for (char c : method)
        if (!isTokenChar(static_cast<unsigned char>(c)))
            return 400;
    if (version == "HTTP/1.1")
        r.version = 11;
    else if (version == "HTTP/1.0")
        r.version = 10;
    else
        return 400;
    if (target.empty() || target[0] != '/')
        return 400;
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            return 400;
    size_t q = target.find('?');
    std::string rawPath = target.substr(0, q);
    if (q != std::string::npos)
        r.query = target.substr(q + 1);
    // The state is the page's own encoding, kept as sent: taken off before decoding so that an
    // encoded "/" stays inside it and a "%" is decoded once, by the page.
    if (splitUrlState(rawPath, r.urlState) != 0)
        return 400;
    // The query is not decoded here; r.query keeps the text as sent.
    if (percentDecode(rawPath, r.path) != 0)
        return 400;
    // A ".." segment never names anything of ours.
    for (size_t b = 0; b < r.path.size();) {
        // Runs on the decoded path, so "%2e%2e" is caught too. Only a whole segment counts:
        // "/a/../b" is refused, while "/a/..b" and "/a..." pass.
        size_t e = r.path.find('/', b);
        if (e == std::string::npos)
            e = r.path.size();
        if (r.path.compare(b, e - b, "..") == 0)
            return 400;
        b = e + 1;
    }
    // A query that is not a list of numbers is no error; it only leaves r.index empty.
    parseIndex(r.query, r.index);

    bool hasHost = false, close = false, keep = false, hasTe = false;
    for (size_t i = 1; i < lines.size(); i++) {
        const std::string& l = lines[i];
        if (l[0] == ' ' || l[0] == '\t')
            return 400;   // folded lines are obsolete
        size_t colon = l.find(':');
        if (colon == std::string::npos || colon == 0)
            return 400;
        std::string name = l.substr(0, colon);
        for (char c : name)
            if (!isTokenChar(static_cast<unsigned char>(c)))
                return 400;
        std::string value = trim(l.substr(colon + 1));
        for (char c : value)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
                return 400;
        if (equalNoCase(name, "Host")) {
            // Even a repeated Host with the same value is refused.
            if (hasHost)
                return 400;
            hasHost = true;
            r.host = value;
        } else if (equalNoCase(name, "Content-Length")) {
            // Twelve digits cannot overflow the 64-bit sum, so no further range test is needed.
            if (value.empty() || value.size() > 12)
                return 400;
            uint64_t v = 0;
            for (char c : value) {
                if (c < '0' || c > '9')
                    return 400;
                v = v * 10 + static_cast<uint64_t>(c - '0');
            }
            // A repeated length is accepted only if it agrees with the first; two different ones
            // would leave the end of the body uncertain.
            if (r.hasLength && v != r.contentLength)
                return 400;
            r.hasLength = true;
            r.contentLength = v;
        } else if (equalNoCase(name, "Transfer-Encoding")) {
            hasTe = true;
        } else if (equalNoCase(name, "Content-Type")) {
            r.contentType = lowerText(trim(value.substr(0, value.find(';'))));
            r.boundary = mediaParam(value, "boundary");
        } else if (equalNoCase(name, "Connection")) {
            std::string v = lowerText(value);
            size_t b = 0;
            // Walks the comma-separated list; "<=" lets an empty value run once with an empty
            // token, which matches nothing.
            while (b <= v.size()) {
                size_t e = v.find(',', b);
                if (e == std::string::npos)
                    e = v.size();
                std::string tok = trim(v.substr(b, e - b));
                if (tok == "close")
                    close = true;
                else if (tok == "keep-alive")
                    keep = true;
                b = e + 1;
            }
        } else if (equalNoCase(name, "Authorization")) {
            // Only Basic sets hasAuth. Other schemes are passed over, so the request goes on as if
            // it had no credentials.
            if (r.hasAuth)
                return 400;
            std::string scheme = value.substr(0, value.find(' '));
            if (equalNoCase(scheme, "Basic")) {
                if (decodeBasic(value, r.user, r.password) != 0)
                    return 400;
                r.hasAuth = true;
            }
        } else if (equalNoCase(name, "Origin")) {
            r.origin = value;
            r.hasOrigin = true;
        } else if (equalNoCase(name, "Expect")) {
            if (equalNoCase(value, "100-continue"))
                r.expectContinue = true;
        }
    }
    if (r.version == 11 && !hasHost)
        return 400;
    // HTTP/1.1 stays open unless told to close, and HTTP/1.0 closes unless asked to keep alive.
    // "close" wins when both are given.
    r.keepAlive = r.version == 11 ? !close : (keep && !close);
    // The method is judged after the headers, so a malformed head gives 400 even when its method
    // is unknown.
    if (method == "GET")
        r.method = kMethodGet;
    else if (method == "HEAD")
        r.method = kMethodHead;
    else if (method == "POST")
        r.method = kMethodPost;
    else
        return 501;
    // A transfer coding is refused whatever its value and method, even beside a Content-Length.
    // r.chunked tells this 411 from a missing length.
    if (hasTe) {
        r.chunked = true;
        return 411;
    }
    if (r.method == kMethodPost && !r.hasLength)
        return 411;
    return 0;
}

int convDotted(const std::string& text, uint32_t* networkOrder) {
    std::string t = trim(text);
    if (t.empty()) {
        *networkOrder = 0;
        return 0;
    }
    uint8_t b[4];
    size_t pos = 0;
    for (int part = 0; part < 4; part++) {
        unsigned v = 0;
        size_t digits = 0;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
            v = v * 10 + static_cast<unsigned>(t[pos] - '0');
            // At most three digits per part, read as decimal even with leading zeros: "010" is 10.
            // The limit also keeps v from overflowing.
            if (++digits > 3)
                return -1;
            pos++;
        }
        if (digits == 0 || v > 255)
            return -1;
        b[part] = static_cast<uint8_t>(v);
        if (part < 3) {
            if (pos >= t.size() || t[pos] != '.')
                return -1;
            pos++;
        }
    }
    if (pos != t.size())
        return -1;
    memcpy(networkOrder, b, 4);
    return 0;
}

std::string formatDotted(uint32_t networkOrder) {
    uint8_t b[4];
    memcpy(b, &networkOrder, 4);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

// Accepts digits only, without a sign. Ten digits fit easily in 64 bits, so the range is tested
// once at the end: 4294967295 passes and 4294967296 fails.
int convUnsigned(const std::string& text, uint32_t* value) {
    std::string t = trim(text);
    if (t.empty() || t.size() > 10)
        return -1;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xffffffffULL)
        return -1;
    *value = static_cast<uint32_t>(v);
    return 0;
}

// Refuses the two control ranges, 0x00 to 0x1f and 0x7f to 0x9f, which includes tabs and line
// breaks. Empty text passes.
int convExtAscii(const std::string& text) {
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || (c >= 0x7f && c < 0xa0))
            return -1;
    }
    return 0;
}

// Both kinds of quote are escaped too, so the result can stand inside a quoted attribute as well
// as in text. A null text adds nothing.
void htmlEscapeAppend(std::string& out, const char* text) {
    if (!text)
        return;
    for (const char* p = text; *p; p++) {
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(*p);
        }
    }
}

// --- URL-encoded bodies ---------------------------------------------------

UrlEncodedParser::Event UrlEncodedParser::complete() {
    // Ends the current pair. Without "=" the whole text is the name and the value is empty, so "a"
    // and "a=" give the same field.
    std::string rawValue = raw_;
    std::string rawName = inValue_ ? rawName_ : raw_;
    if (!inValue_)
        rawValue.clear();
    // Cleared before decoding, so the next pair starts fresh even when this one is bad.
    raw_.clear();
    rawName_.clear();
    inValue_ = false;
    // Nothing between two separators is no field: "a=1&&b=2" yields two fields.
    if (rawName.empty() && rawValue.empty())
        return kNeedMore;
    // Decoding comes after the split, so "%26" and "%3D" end up as data and not as separators.
    if (decodeText(rawName, name_, true) != 0 || decodeText(rawValue, value_, true) != 0)
        return kBad;
    return kField;
}

// Stops after each finished field; name_ and value_ hold it until the next pair completes, so it
// has to be taken before feeding on.
UrlEncodedParser::Event UrlEncodedParser::feed(const char* p, size_t n, size_t* used) {
    for (size_t i = 0; i < n; i++) {
        char c = p[i];
        if (c == '&') {
            Event e = complete();
            if (e != kNeedMore) {
                *used = i + 1;
                return e;
            }
        } else if (c == '=' && !inValue_) {
            // Only the first "=" separates; later ones belong to the value, so "a=b=c" gives the
            // value "b=c".
            rawName_ = raw_;
            raw_.clear();
            inValue_ = true;
        } else if (c == '\r' || c == '\n') {
            // some clients end the body with a line break
        } else {
            raw_.push_back(c);
        }
    }
    *used = n;
    return kNeedMore;
}

// The last pair has no "&" after it and is reported only here. kNeedMore at this point means that
// nothing was left over.
UrlEncodedParser::Event UrlEncodedParser::finish() {
    return complete();
}

// --- multipart bodies -----------------------------------------------------

MultipartParser::MultipartParser(const std::string& boundary) {
    reset(boundary);
}

void MultipartParser::reset(const std::string& boundary) {
    delim_ = "\r\n--" + boundary;
    // The first delimiter has no line break before it.
    pending_ = "\r\n";
    // 70 characters is the longest boundary the MIME standard permits. With an empty or longer one
    // the parser starts out failed and refuses the first bytes fed to it.
    state_ = (boundary.empty() || boundary.size() > 70) ? kFailed : kPreamble;
    out_.clear();
    name_.clear();
    file_.clear();
    value_.clear();
    isFile_ = false;
    headerLines_ = 0;
    data_ = nullptr;
    dataLen_ = 0;
}

MultipartParser::Event MultipartParser::headerLine(const std::string& line) {
    // Counted per part, since each delimiter sets the counter back to zero.
    if (++headerLines_ > 16)
        return kBad;
    size_t colon = line.find(':');
    if (colon == std::string::npos)
        return kBad;
    std::string name = trim(line.substr(0, colon));
    // Other part headers, such as Content-Type, are ignored.
    if (!equalNoCase(name, "Content-Disposition"))
        return kNeedMore;
    std::string value = trim(line.substr(colon + 1));
    std::string kind = lowerText(trim(value.substr(0, value.find(';'))));
    if (kind != "form-data")
        return kBad;
    name_ = mediaParam(value, "name");
    if (name_.empty())
        return kBad;
    // filename="" (no file chosen) is still a file part.
    isFile_ = value.find("filename=") != std::string::npos;
    file_ = mediaParam(value, "filename");
    return kNeedMore;
}

// The matcher keeps in pending_ the bytes that match a prefix of the
// delimiter so far; what can no longer begin one is data of the part.
MultipartParser::Event MultipartParser::feed(const char* p, size_t n, size_t* used) {
    // The data of the previous event lies in out_, so it must be used before the next call.
    out_.clear();
    data_ = nullptr;
    dataLen_ = 0;
    size_t i = 0;
    while (i < n) {
        char c = p[i];
        switch (state_) {
        case kFailed:
            *used = n;
            return kBad;
        case kEpilogue:
            *used = n;
            return kNeedMore;
        case kPreamble:
        case kBody: {
            // pending_ is never longer than the delimiter. With delimiter "\r\n--b" and "\r\n\r"
            // pending, the third byte does not fit: "\r" and "\n" are released in turn, and the
            // last "\r" stays as a possible new start.
            pending_.push_back(c);
            i++;
            // Longest suffix of pending_ that is a prefix of the delimiter.
            while (!pending_.empty() && delim_.compare(0, pending_.size(), pending_) != 0) {
                // Bytes before the first delimiter belong to no part and are dropped.
                if (state_ == kBody) {
                    if (isFile_) {
                        out_.push_back(pending_[0]);
                    } else {
                        value_.push_back(pending_[0]);
                        // A plain field is collected whole in memory and so needs a limit; file
                        // data is passed on in pieces and has none here.
                        if (value_.size() > kUrlEncodedMax) {
                            state_ = kFailed;
                            *used = i;
                            return kTooLarge;
                        }
                    }
                }
                pending_.erase(0, 1);
            }
            if (pending_.size() == delim_.size()) {
                pending_.clear();
                bool wasBody = state_ == kBody;
                state_ = kAfterDelim;
                afterDelimDash_ = false;
                headerLines_ = 0;
                *used = i;
                if (wasBody) {
                    if (!out_.empty()) {
                        // The part's last bytes first; its end on the next call.
                        data_ = out_.data();
                        dataLen_ = out_.size();
                        // While in kAfterDelim, pending_ otherwise holds only "-" or "\r", so this
                        // mark cannot be mistaken for input.
                        pending_ = "\x01";   // marks the part end still to report
                        return kData;
                    }
                    return kPartEnd;
                }
            } else if (state_ == kBody && isFile_ && out_.size() >= 4096) {
                *used = i;
                // Hands over file data in pieces of about 4096 bytes, so a large upload does not
                // pile up in out_. The bytes in pending_ stay behind for the next call.
                data_ = out_.data();
                dataLen_ = out_.size();
                return kData;
            }
            break;
        }
        case kAfterDelim:
            // Reports the end without consuming the byte at i, which is looked at again on the
            // next call.
            if (pending_ == "\x01") {
                pending_.clear();
                *used = i;
                return kPartEnd;
            }
            i++;
            if (pending_.empty()) {
                // A delimiter is followed by "--" for the end of the body or by a line break for
                // another part, with blanks and tabs allowed before either. pending_ keeps the
                // first of the two characters, so they may arrive in different calls.
                if (c == '-' || c == '\r' || c == '\n') {
                    pending_.push_back(c);
                    if (c == '\n') {
                        pending_.clear();
                        name_.clear();
                        file_.clear();
                        value_.clear();
                        isFile_ = false;
                        state_ = kHeaders;
                    }
                } else if (c != ' ' && c != '\t') {
                    state_ = kFailed;
                    *used = i;
                    return kBad;
                }
            } else if (pending_ == "-" && c == '-') {
                // The rest of the buffer is counted as used, and anything fed later is swallowed
                // by kEpilogue.
                pending_.clear();
                state_ = kEpilogue;
                *used = n;
                return kDone;
            } else if (pending_ == "\r" && c == '\n') {
                pending_.clear();
                // The old part's name and value are kept until here, so they can still be read
                // after kPartEnd.
                name_.clear();
                file_.clear();
                value_.clear();
                isFile_ = false;
                state_ = kHeaders;
            } else {
                state_ = kFailed;
                *used = i;
                return kBad;
            }
            break;
        case kHeaders:
            i++;
            if (c == '\n') {
                if (!pending_.empty() && pending_.back() == '\r')
                    pending_.pop_back();
                if (pending_.empty()) {
                    // No usable Content-Disposition came before the blank line, so the part has no
                    // name to file it under.
                    if (name_.empty()) {
                        state_ = kFailed;
                        *used = i;
                        return kBad;
                    }
                    state_ = kBody;
                    *used = i;
                    return kPartStart;
                }
                Event e = headerLine(pending_);
                pending_.clear();
                if (e == kBad) {
                    state_ = kFailed;
                    *used = i;
                    return kBad;
                }
            } else {
                // Limits a header line to 1024 bytes, as it is held in pending_ until its line
                // feed.
                if (c == '\0' || pending_.size() >= 1024) {
                    state_ = kFailed;
                    *used = i;
                    return kBad;
                }
                pending_.push_back(c);
            }
            break;
        }
    }
    *used = n;
    // Reached with n == 0, when the body's bytes ran out together with the last data. After kData
    // the caller therefore has to call once more, even with nothing left to feed, to get the
    // part's end.
    if (state_ == kAfterDelim && pending_ == "\x01") {
        pending_.clear();
        return kPartEnd;
    }
    // The input ran out inside a file part: what is surely data goes out now, while a possible
    // start of the delimiter waits in pending_.
    if (!out_.empty()) {
        data_ = out_.data();
        dataLen_ = out_.size();
        return kData;
    }
    return kNeedMore;
}

} // namespace rp
