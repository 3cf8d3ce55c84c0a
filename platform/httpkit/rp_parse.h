// The engine's parsers of outside input: the request head, the URL, the
// Basic credentials and the two form bodies. Each works on bytes as they
// arrive, in pieces of any size, and holds no more than its limits.
#pragma once

#include "httpkit.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rp {

constexpr size_t kHeadMax = 8192;
constexpr int kHeaderLinesMax = 64;
constexpr uint32_t kUrlEncodedMax = 64 * 1024;
constexpr size_t kUrlStateMax = 128;
constexpr int kIndexMax = 8;

enum Method : uint8_t { kMethodOther = 0, kMethodGet = eRpCgiGet, kMethodHead = eRpCgiHead,
                        kMethodPost = eRpCgiPost };

struct Request {
    Method method = kMethodOther;
    int version = 11;                 // 10 or 11
    std::string path;                 // percent-decoded once, without the URL state
    std::string urlState;             // raw, as sent
    std::string query;                // raw
    std::vector<uint32_t> index;      // numeric index arguments of the query
    std::string host;
    std::string origin;
    bool hasOrigin = false;
    std::string contentType;          // media type, lower case, no parameters
    std::string boundary;
    bool hasLength = false;
    uint64_t contentLength = 0;
    bool chunked = false;
    bool expectContinue = false;
    bool keepAlive = false;
    bool hasAuth = false;
    std::string user;
    std::string password;
};

// Accumulates a head; leftover bytes after its end stay with the caller.
class HeadReader {
public:
    enum Status { kMore, kDone, kTooLarge, kBad };
    // Consumes bytes up to the end of the head; *used says how many.
    Status feed(const char* p, size_t n, size_t* used);
    const std::string& text() const { return buf_; }
    bool started() const { return !buf_.empty(); }
    void reset() { buf_.clear(); lines_ = 0; }
private:
    std::string buf_;
    int lines_ = 0;
};

// Parses a complete head. Returns 0, or the HTTP status of its refusal
// (400 malformed, 501 method, 411 length).
int parseHead(const std::string& head, Request& r);

// Percent-decoding of a path: 0, or -1 for a bad escape or a NUL.
int percentDecode(const std::string& in, std::string& out);
// "/US/<state>/rest" of the raw path: takes the state off, as sent; -1 when malformed.
int splitUrlState(std::string& path, std::string& state);
// "1,2,3": the numbers, or none when the query is not such a list.
void parseIndex(const std::string& query, std::vector<uint32_t>& out);
// "Basic <base64 of user:password>": 0, or -1 when malformed.
int decodeBasic(const std::string& value, std::string& user, std::string& password);

// Value conversions of form fields: 0 ok, -1 refused.
int convDotted(const std::string& text, uint32_t* networkOrder);
int convUnsigned(const std::string& text, uint32_t* value);
int convExtAscii(const std::string& text);
std::string formatDotted(uint32_t networkOrder);

void htmlEscapeAppend(std::string& out, const char* text);

// URL-encoded body: name=value pairs separated by "&", "+" a blank.
class UrlEncodedParser {
public:
    enum Event { kNeedMore, kField, kBad };
    // Consumes bytes; kField when a pair is complete (name(), value()).
    Event feed(const char* p, size_t n, size_t* used);
    // At the end of the body: kField for the last pair, else kNeedMore.
    Event finish();
    const std::string& name() const { return name_; }
    const std::string& value() const { return value_; }
private:
    Event complete();
    std::string raw_;
    bool inValue_ = false;
    std::string rawName_;
    std::string name_, value_;
};

// multipart/form-data body, streamed: field parts are collected (up to
// kUrlEncodedMax), file parts handed out as data pieces as they arrive.
class MultipartParser {
public:
    enum Event { kNeedMore, kPartStart, kData, kPartEnd, kDone, kBad, kTooLarge };
    explicit MultipartParser(const std::string& boundary = "");
    void reset(const std::string& boundary);
    Event feed(const char* p, size_t n, size_t* used);
    const std::string& partName() const { return name_; }
    const std::string& fileName() const { return file_; }
    bool isFile() const { return isFile_; }
    const std::string& fieldValue() const { return value_; }
    // kData: the piece, valid until the next feed.
    const char* data() const { return data_; }
    size_t dataLength() const { return dataLen_; }
private:
    enum State { kPreamble, kAfterDelim, kHeaders, kBody, kEpilogue, kFailed };
    Event headerLine(const std::string& line);
    State state_ = kPreamble;
    std::string delim_;        // "\r\n--boundary"
    std::string pending_;      // bytes that may begin a delimiter, or a header line
    std::string out_;          // data handed out by the last kData
    std::string name_, file_, value_;
    bool isFile_ = false;
    int headerLines_ = 0;
    bool afterDelimDash_ = false;
    const char* data_ = nullptr;
    size_t dataLen_ = 0;
};

} // namespace rp
