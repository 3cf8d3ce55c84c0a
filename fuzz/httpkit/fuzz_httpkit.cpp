// What a browser sends the web engine: whole requests through the engine on
// the in-memory port (in reads of a chosen size, a form token of the site
// standing for "@@TOKEN@@"), and each parser alone: the head reader, both
// body parsers, the Basic decoder, the index and URL-state parsers.
// Input: one control byte (low 3 bits the mode, the rest the read size),
// then the bytes.
#include "fake_port.h"
#include "rp_parse.h"
#include "site.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Volatile, so the compiler must keep the additions and the reads of parser results that feed
// them.
volatile size_t gSink;

// Moves forward by 40000 with each engine run and is not set back, so a later run never sees an
// earlier time.
uint64_t gClock = 1000;
uint64_t fuzzClock(void*) { return gClock; }
void quiet(int, const char*) {}

void throughEngine(const std::string& bytes, size_t chunk) {
    fake::reset();
    site::resetRec();
    RpConfig cfg{};
    cfg.nowMs = fuzzClock;
    cfg.log = quiet;
    RpHandle h = RpInitEngine(&cfg);
    if (!h)
        return;
    RpAddObjects(h, site::objects(), site::objectCount());
    RpAddPort(h, 80, 0);
    RpAddUser(h, "admin", "secret", 1, 0, 0);
    RpStartEngine(h);
    RpFirstPass(h);
    fake::run(h);
    // A first, well-formed connection fetches a page with a login, because the form token has to
    // come from this engine's own answer before the fuzzed bytes can carry it.
    int s = fake::connect(512);
    fake::run(h);
    fake::feed(s, "GET /Settings HTTP/1.1\r\nHost: h\r\nConnection: close\r\nAuthorization: " +
                      site::basic("admin", "secret") + "\r\n\r\n");
    fake::run(h);
    auto rs = site::parseResponses(fake::session(s).fromServer);
    // With no response the token is empty, and the placeholder is then cut out instead of
    // replaced.
    std::string token = rs.empty() ? "" : site::tokenOf(rs[0].body);
    std::string in = bytes;
    for (size_t p = in.find("@@TOKEN@@"); p != std::string::npos; p = in.find("@@TOKEN@@", p + 1))
        in.replace(p, 9, token);
    int c = fake::connect(chunk);
    fake::run(h);
    fake::feed(c, in);
    fake::run(h);
    // The clock jumps 40 seconds while the fuzzed connection is still open, so the timer pass
    // meets a request that may be half sent. Closing the client first would lose that case.
    gClock += 40000;
    RpHandleTimer(h);
    fake::closeClient(c);
    fake::run(h);
    gSink = gSink + fake::session(c).fromServer.size();
    RpStopEngine(h);
}

void headAlone(const std::string& bytes) {
    rp::HeadReader r;
    size_t used = 0;
    // The whole input goes in as one feed, and parseHead runs only on a complete head; whatever
    // follows the head is ignored.
    if (r.feed(bytes.data(), bytes.size(), &used) == rp::HeadReader::kDone) {
        rp::Request req;
        gSink = gSink + static_cast<size_t>(rp::parseHead(r.text(), req)) + req.path.size();
    }
}

void urlEncoded(const std::string& bytes, size_t chunk) {
    rp::UrlEncodedParser p;
    for (size_t off = 0; off < bytes.size();) {
        size_t n = bytes.size() - off < chunk ? bytes.size() - off : chunk;
        size_t used = 0;
        rp::UrlEncodedParser::Event e = p.feed(bytes.data() + off, n, &used);
        if (e == rp::UrlEncodedParser::kBad)
            return;
        if (e == rp::UrlEncodedParser::kField)
            gSink = gSink + p.name().size() + p.value().size();
        // Advances by what the parser consumed, not by what it was offered, since an event can end
        // a feed early. With a chunk of 6 and 2 bytes used, the next feed starts at offset 2 and
        // offers up to 6 again.
        off += used;
    }
    p.finish();
}

void multipart(const std::string& bytes, size_t chunk) {
    // The text before the first line feed goes to the parser's constructor and the rest is the
    // body; without a line feed there is nothing to run.
    size_t nl = bytes.find('\n');
    if (nl == std::string::npos)
        return;
    rp::MultipartParser p(bytes.substr(0, nl));
    std::string body = bytes.substr(nl + 1);
    // The bound includes the end of the body, so the parser is also called with no bytes left and
    // can still report pending events. The kNeedMore test with n at 0 below is what ends the loop
    // then.
    for (size_t off = 0; off <= body.size();) {
        size_t n = body.size() - off < chunk ? body.size() - off : chunk;
        size_t used = 0;
        rp::MultipartParser::Event e = p.feed(body.data() + off, n, &used);
        if (e == rp::MultipartParser::kBad || e == rp::MultipartParser::kTooLarge ||
            e == rp::MultipartParser::kDone)
            return;
        // Reads the first byte as well as the length, so a kData event has to come with at least
        // one readable byte.
        if (e == rp::MultipartParser::kData)
            gSink = gSink + p.dataLength() + static_cast<size_t>(p.data()[0]);
        if (e == rp::MultipartParser::kPartEnd)
            gSink = gSink + p.fieldValue().size() + p.partName().size();
        off += used;
        if (e == rp::MultipartParser::kNeedMore && n == 0)
            return;
    }
}

void small(const std::string& bytes) {
    std::string user, password, out, state;
    if (rp::decodeBasic(bytes, user, password) == 0)
        gSink = gSink + user.size() + password.size();
    std::vector<uint32_t> index;
    rp::parseIndex(bytes, index);
    gSink = gSink + index.size();
    // splitUrlState works on out in place, so it gets a copy; percentDecode runs on what is left,
    // only if the split succeeded, and reuses user for its result.
    out = bytes;
    if (rp::splitUrlState(out, state) == 0 && rp::percentDecode(out, user) == 0)
        gSink = gSink + user.size() + state.size();
    uint32_t v = 0;
    gSink = gSink + static_cast<size_t>(rp::convDotted(bytes, &v) + rp::convUnsigned(bytes, &v) +
                                        rp::convExtAscii(bytes));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    int mode = data[0] & 7;
    // The chunk runs from 1 to 32; a zero would offer the parsers nothing and leave their loops
    // standing still. A control byte of 0x2B gives mode 3 and a chunk of 6.
    size_t chunk = (data[0] >> 3) + 1u;
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (mode) {
    case 0:
    case 1:
        throughEngine(bytes, mode == 0 ? 512 : chunk);
        break;
    case 2: headAlone(bytes); break;
    case 3: urlEncoded(bytes, chunk); break;
    case 4: multipart(bytes, chunk); break;
    // Modes 5, 6 and 7 all land here.
    default: small(bytes); break;
    }
    return 0;
}
