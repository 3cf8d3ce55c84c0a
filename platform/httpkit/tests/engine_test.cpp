// The engine on the in-memory port, on a virtual clock.
#include "fake_port.h"
#include "rp_parse.h"
#include "site.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

namespace {

// Drives the engine through an in-memory port: a test feeds request bytes to a fake client, steps
// the engine with fake::run, and checks the parsed replies, the site's log of setter, prepare and
// process calls, and the fake files. The engine's clock is gClock, which moves when a test adds to
// it, so time limits are reached without waiting. The fixture builds a new engine for each test,
// but gClock runs on from one test to the next. A second fixture adds the external CGI hook, which
// reports back through file-scope variables.
uint64_t gClock = 1000000;
std::vector<std::string> gLogLines;

uint64_t virtualClock(void*) { return gClock; }
void captureLog(int, const char* text) { gLogLines.push_back(text); }

int gHookCalls = 0;
// Counts the call and leaves the decision to RpCheckRealmAccess, so access works by the realm's
// rules while a test can see whether the engine asked at all.
int countingHook(RpHandle h, uint16_t access) {
    gHookCalls++;
    return RpCheckRealmAccess(h, access);
}

// External CGI entries: a feed in parts, a post, a challenge, a redirect.
int gCgiCalls = 0;
std::string gCgiSeen;
// Lives at file scope because g->body is a bare pointer into it: a local string would be gone when
// cgiHook returns, before the engine can read the answer.
std::string gCgiBody;
int gCgiHeld = -1;   // the connection the held entry holds

// Answers through the fields of g and returns 0 on all paths. For a path it does not know it
// leaves g untouched, and the engine then looks among its own objects. gCgiCalls counts repeated
// calls too, which the feed below relies on.
RpErrorCode cgiHook(RpHandle h, RpCgi* g) {
    std::string path = g->path;
    gCgiCalls++;
    if (path == "/CGI/Held") {
        // Held on the first call; the repeated call at the completion answers.
        g->responseCode = eRpCgiSendBody;
        g->dataType = eRpDataTypeXml;
        // The state tells the two calls apart: the repeated call arrives with eRpCgiMore and
        // supplies the seven bytes of the body, while the first call has another state and just
        // holds the connection, keeping its number for the test.
        if (g->state == eRpCgiMore) {
            g->body = "<held/>";
            g->bodyLength = 7;
        } else {
            gCgiHeld = RpInitiateDelayedFunction(h);
        }
        g->state = eRpCgiComplete;
    } else if (path == "/CGI/Feed" && g->method == eRpCgiGet) {
        // The first call records the query and the user; the repeats for the further parts arrive
        // with eRpCgiMore and leave the record as it is.
        if (g->state != eRpCgiMore || gCgiCalls == 1) {
            gCgiSeen = std::string(g->argument, g->argumentLength) + " user=" + g->userName;
        }
        static const char* const parts[] = {"<a>", "</a>"};
        // The call count picks the part: calls 1 and 2 give n = 0 and 1, so "<a>" and "</a>"; call
        // 3 gives n = 2, past the array, and ends the answer without a body. This holds as long as
        // the feed is the first entry called since the count was zeroed.
        int n = gCgiCalls - 1;
        g->responseCode = eRpCgiSendBody;
        g->dataType = eRpDataTypeXml;
        if (n < 2) {
            g->body = parts[n];
            g->bodyLength = static_cast<uint32_t>(strlen(parts[n]));
            g->state = eRpCgiMore;
        } else {
            g->state = eRpCgiComplete;
        }
    } else if (path == "/CGI/Execute" && g->method == eRpCgiPost) {
        gCgiBody = "got:" + std::string(g->argument, g->argumentLength);
        g->responseCode = eRpCgiSendBody;
        g->dataType = eRpDataTypeOther;
        // With eRpDataTypeOther the media type comes as text in namedType, and the reply's
        // Content-Type is expected to be exactly this string.
        g->namedType = "image/bmp";
        g->body = gCgiBody.c_str();
        g->bodyLength = static_cast<uint32_t>(gCgiBody.size());
    } else if (path == "/CGI/Screenshot") {
        g->responseCode = eRpCgiCredentials;
        // For this code the body is no page but the realm of the challenge, which the client sees
        // as Basic realm="QDN001122". In the redirect below, the same field carries the Location.
        g->body = "QDN001122";
    } else if (path == "/AirMagnet") {
        g->responseCode = eRpCgiRedirect;
        g->body = "/index.html";
    } else if (path == "/CGI/Broken") {
        g->responseCode = eRpCgiServerError;
    }
    return 0;
}

class HttpkitEngine : public ::testing::Test {
public:
    // The fake port, the site's record and the captured log live outside the fixture, so they are
    // cleared before a new engine is made. Objects, port and user are added before the start, and
    // the final fake::run lets the engine settle before a test connects its first client.
    void SetUp() override {
        fake::reset();
        site::resetRec();
        gLogLines.clear();
        gHookCalls = 0;
        RpConfig cfg{};
        cfg.nowMs = virtualClock;
        cfg.log = captureLog;
        cfg.checkAccess = countingHook;
        if (withCgi)
            cfg.externalCgi = cgiHook;
        h = RpInitEngine(&cfg);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(RpAddObjects(h, site::objects(), site::objectCount()), 0);
        ASSERT_EQ(RpAddPort(h, 80, 0), 0);
        ASSERT_EQ(RpAddUser(h, "admin", "secret", 1, 0, 0), 0);
        ASSERT_EQ(RpStartEngine(h), 0);
        ASSERT_EQ(RpFirstPass(h), 0);
        fake::run(h);
    }
    void TearDown() override { RpStopEngine(h); }

    // One client: its bytes fed in reads of `chunk`, optionally cut at `split`.
    int send(const std::string& bytes, size_t chunk = 512, size_t split = 0) {
        // The engine runs once between connecting and feeding, so it can take up the connection
        // before any request bytes are there.
        int s = fake::connect(chunk);
        fake::run(h);
        // Running the engine between the two feeds makes it handle the first piece with nothing
        // more to read, so the cut falls exactly at `split`. A split of 0, or one at or past the
        // end, means a single feed.
        if (split > 0 && split < bytes.size()) {
            fake::feed(s, bytes.substr(0, split));
            fake::run(h);
            fake::feed(s, bytes.substr(split));
        } else {
            fake::feed(s, bytes);
        }
        fake::run(h);
        return s;
    }
    // Parses everything the server has sent on this session so far, so a later call returns the
    // earlier responses again together with any new ones.
    std::vector<site::Response> responses(int s) {
        return site::parseResponses(fake::session(s).fromServer);
    }
    // Returns the last response on the connection, whatever came before it. With none at all it
    // returns a default Response, since back() on an empty vector is undefined.
    site::Response one(const std::string& bytes, size_t chunk = 512) {
        auto r = responses(send(bytes, chunk));
        return r.empty() ? site::Response() : r.back();
    }
    // Fetching a page replaces the token it gave out before, so a test has to post the one fetched
    // last. The fetch may also write to the site's log, which is why callers clear the log
    // afterwards. Connection: close keeps these extra requests from leaving connections open.
    std::string token(const std::string& page) {
        site::Response r = one("GET " + page + " HTTP/1.1\r\nHost: h\r\nAuthorization: " +
                               site::basic("admin", "secret") + "\r\nConnection: close\r\n\r\n");
        return site::tokenOf(r.body);
    }

    RpHandle h = nullptr;
    // Read by SetUp, so a derived fixture has to set it before it calls the base SetUp.
    bool withCgi = false;
};

// Content-Length is taken from the body, so a caller may pass any body without counting it.
// `extra` must be empty or whole header lines, each with its own CRLF, because the blank line that
// ends the head follows it directly.
std::string post(const std::string& url, const std::string& body, const std::string& extra = "") {
    return "POST " + url + " HTTP/1.1\r\nHost: h\r\nAuthorization: " + site::basic("admin", "secret") +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// The order of the parts matters: the token leads the form, and Label stands before the file so
// that a test can check that its setter runs before the first write. The content must not contain
// CRLF followed by --XyZ, as that would end the file part early.
std::string multipart(const std::string& url, const std::string& token, const std::string& label,
                      const std::string& fileName, const std::string& content,
                      const std::string& extra = "") {
    std::string b = "--XyZ\r\nContent-Disposition: form-data; name=\"FormToken\"\r\n\r\n" + token +
                    "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"Label\"\r\n\r\n" + label +
                    "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"File\"; filename=\"" +
                    fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
                    "\r\n--XyZ--\r\n";
    return "POST " + url + " HTTP/1.1\r\nHost: h\r\nAuthorization: " + site::basic("admin", "secret") +
           "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
           std::to_string(b.size()) + "\r\n" + extra + "\r\n" + b;
}

// What a run reached: the site's log, the files and the statuses.
std::string outcome(const std::vector<site::Response>& rs) {
    // Flattens the run into one string, so two runs compare with a single == and a mismatch prints
    // both in full.
    std::string s;
    for (const std::string& l : site::rec().log)
        s += l + "\n";
    for (auto& f : fake::files())
        s += "file " + f.first + "=" + f.second.data + "\n";
    for (auto& r : rs)
        s += "status " + std::to_string(r.status) + "\n";
    return s;
}

TEST_F(HttpkitEngine, EachRequestReachesTheSameObjectsWithTheSameValuesHoweverItsBytesArrive) {
    // As long as a real token, 32 characters. Swapping one for the other leaves the request's size
    // unchanged, so the Content-Length written into the table stays right and the split positions
    // counted on the table's bytes cover the whole real request.
    const std::string kT(32, 'T');
    struct Case {
        const char* what;
        std::string page;      // a page whose token the request needs, or ""
        std::string bytes;     // kT stands for the token
    };
    // The multipart content holds a near miss of the delimiter, CRLF and --Xy, followed by a NUL,
    // so the parser has to give back bytes it held as a possible delimiter. The length 10 counts
    // the nine bytes written out plus the literal's own terminating NUL.
    const Case cases[] = {
        {"index arguments", "", "GET /Echo?2,17 HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"URL state", "", "GET /US/s1x/Echo?q=1 HTTP/1.1\r\nHost: dev.local\r\n\r\n"},
        {"HEAD", "", "HEAD /Echo HTTP/1.0\r\n\r\n"},
        {"Basic", "", "GET /Admin HTTP/1.1\r\nHost: h\r\nAuthorization: " +
                          site::basic("admin", "secret") + "\r\n\r\n"},
        {"URL-encoded", "/Settings",
         post("/Forms/Settings", "FormToken=" + kT + "&Name=a+b%21&Addr=10.1.2.3&Count=42&Mode=3&On=on"
                                 "&Row2=x%26y&Save=Save")},
        {"Expect", "/Settings",
         post("/Forms/Settings", "FormToken=" + kT + "&Name=e&Apply=Apply", "Expect: 100-continue\r\n")},
        {"multipart", "/Upload", multipart("/Forms/Upload", kT, "lbl", "fw.bin",
                                           std::string("\x01\r\n--Xy\0z", 10) + "end")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each run gets a fresh engine and empty records by going through TearDown and SetUp, so
        // nothing left by the previous cut can influence the outcome that is compared.
        auto runOnce = [&](size_t chunk, size_t split) {
            TearDown();
            SetUp();
            std::string bytes = c.bytes;
            if (!c.page.empty()) {
                std::string t = token(c.page);
                EXPECT_EQ(t.size(), 32u);
                // Drops what preparing the page logged, so the outcome covers the posted request
                // and not the fetch of its token.
                site::rec().log.clear();
                bytes.replace(bytes.find(kT), kT.size(), t);
            }
            int s = send(bytes, chunk, split);
            return outcome(responses(s));
        };
        std::string whole = runOnce(512, 0);
        // The undivided run is the yardstick, so it is checked first: it must hold a response and
        // no 4xx status. Otherwise all the cut runs could agree with it on the same refusal and
        // the test would still pass.
        EXPECT_NE(whole.find("status "), std::string::npos) << whole;
        EXPECT_EQ(whole.find("status 4"), std::string::npos) << whole;
        for (size_t split = 1; split < c.bytes.size(); split++)
            ASSERT_EQ(runOnce(512, split), whole) << "split at " << split;
        // Small reads cut the request in many places within one run, where the loop above cuts it
        // once. With reads of one byte, every boundary between tokens, escapes and delimiters
        // falls between two reads.
        for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, size_t{100}, size_t{511}})
            ASSERT_EQ(runOnce(chunk, 0), whole) << "reads of " << chunk;
    }
}

TEST_F(HttpkitEngine, FieldValuesAndRequestDataReachTheSiteAsSent) {
    int s = send("GET /US/s1x/Echo?2,17 HTTP/1.1\r\nHost: dev.local\r\n\r\n");
    ASSERT_EQ(responses(s).size(), 1u);
    EXPECT_EQ(site::rec().log.at(0),
              "echo path=/Echo query=2,17 state=s1x host=dev.local index=2,17 user= method=1");
    std::string t = token("/Settings");
    site::rec().log.clear();
    // The pairs are split before they are decoded, so the %26 in Row2 ends up as "&" inside the
    // value instead of starting a new pair. Mode is sent counting from 1 and reaches its setter
    // counting from 0, so 3 is logged as 2. On is left out, which is how a browser sends an
    // unticked box, and is logged as 0.
    std::string body = "FormToken=" + t + "&Name=a+b%21&Addr=10.1.2.3&Count=42&Mode=3&Row2=x%26y&Save=Save";
    auto rs = responses(send(post("/Forms/Settings", body)));
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, 200);
    // Setters in the order posted, unticked boxes last, then the process and the result page.
    std::vector<std::string> want = {"Name=a b!", "Addr=10.1.2.3", "Count=42", "Mode=2", "Row2=x&y",
                                     "On=0", "process Settings button=Save length=" +
                                     std::to_string(body.size()), "prepare Settings"};
    EXPECT_EQ(site::rec().log, want);
    EXPECT_EQ(rs[0].headers["cache-control"], "no-store");
    EXPECT_EQ(rs[0].headers["x-content-type-options"], "nosniff");
}

TEST_F(HttpkitEngine, TheUrlStateIsTakenOffTheRawPathAndKeptAsSent) {
    // The page decodes its own state, so the engine leaves its escapes alone: an encoded "/" stays
    // inside it and a "%" is never decoded twice.
    struct Case {
        std::string target;
        int status;             // 0: served
        const char* state;
    };
    // "%2541" shows the rule best: decoded once it would be "%41", decoded twice "A", and the site
    // must see it unchanged. Even "%zz" passes inside the state, while the same escape in the rest
    // of the path is refused. A state of 128 bytes is the longest taken; 129 bytes or an empty one
    // gets 400.
    const Case cases[] = {
        {"/US/Ann%20Lee/Echo", 0, "Ann%20Lee"},
        {"/US/a%2fb/Echo", 0, "a%2fb"},
        {"/US/%2541/Echo", 0, "%2541"},
        {"/US/%c3%a9t%c3%a9/Echo", 0, "%c3%a9t%c3%a9"},
        {"/US/%zz/Echo", 0, "%zz"},
        {"/US/" + std::string(128, 'a') + "/Echo", 0, nullptr},
        {"/US/" + std::string(129, 'a') + "/Echo", 400, nullptr},
        {"/US//Echo", 400, nullptr},
        {"/US/x/%zz", 400, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        site::rec().log.clear();
        auto rs = responses(send("GET " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n"));
        ASSERT_FALSE(rs.empty());
        if (c.status != 0) {
            EXPECT_EQ(rs[0].status, c.status);
            continue;
        }
        ASSERT_EQ(rs[0].status, 200);
        ASSERT_FALSE(site::rec().log.empty());
        // Cuts the state out of the target itself: "/US/" is 4 characters and "/Echo" is 5, so
        // "/US/a%2fb/Echo" with its 14 characters gives substr(4, 5), "a%2fb".
        const std::string want = c.target.substr(4, c.target.size() - 4 - 5);
        // The blank after the state is part of the search, so a state that reached the site with
        // extra bytes at its end would not match.
        EXPECT_NE(site::rec().log.at(0).find("path=/Echo query= state=" + want + " "),
                  std::string::npos) << site::rec().log.at(0);
        // Where the table spells the state out, it is also compared with the one cut from the
        // target, which guards the arithmetic above. The 128-byte case leaves it null.
        if (c.state) {
            EXPECT_EQ(want, c.state);
        }
    }
}

TEST_F(HttpkitEngine, RefusalsAnswerTheirPageAndCloseTheConnection) {
    struct Case {
        const char* what;
        std::string bytes;
        int status;
        const char* page;
        bool closed;
    };
    std::string many;
    for (int i = 0; i < 65; i++)
        many += "X-H" + std::to_string(i) + ": v\r\n";
    std::string sixtyFour;
    // The 200 case cuts off the first of these lines and puts Host in its place, so 63 of them and
    // Host make exactly 64 header lines, the most a head may have.
    for (int i = 0; i < 64; i++)
        sixtyFour += "X-H" + std::to_string(i) + ": v\r\n";
    // The limits are passed narrowly: 65537 is 64 KiB plus one byte, and 65 headers is one too
    // many. That case has no Host either, yet gets 431 and not 400, so the size refusal comes
    // first. The head with a NUL is given its length, 28, because the string would otherwise end
    // at the NUL. The refusals that leave the connection open are 404 and 405, where the request
    // was read whole and the next one can follow.
    const Case cases[] = {
        {"a 9 KB header", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
         431, "/RpError/InputTooLarge", true},
        {"65 headers", "GET / HTTP/1.1\r\n" + many + "\r\n", 431, "/RpError/InputTooLarge", true},
        {"64 headers", "GET / HTTP/1.1\r\nHost: h\r\n" + sixtyFour.substr(sixtyFour.find('\n') + 1) +
                           "\r\n", 200, "home", false},
        {"URL-encoded body over 64 KiB", post("/Forms/Settings", std::string(65537, 'a')), 413,
         "/RpError/InputTooLarge", true},
        {"chunked", "POST /Forms/Settings HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "0\r\n\r\n", 411, "/RpError/LengthRequired", true},
        {"no length", "POST /Forms/Settings HTTP/1.1\r\nHost: h\r\n\r\n", 411,
         "/RpError/LengthRequired", true},
        {"another method", "PUT /index.html HTTP/1.1\r\nHost: h\r\n\r\n", 501,
         "/RpError/NotImplemented", true},
        {"a header without colon", "GET / HTTP/1.1\r\nHost: h\r\nbroken\r\n\r\n", 400,
         "/RpError/BadRequest", true},
        {"a NUL in the head", std::string("GET / HTTP/1.1\r\nHost: \0h\r\n\r\n", 28), 400,
         "/RpError/BadRequest", true},
        {"an encoded NUL", "GET /%00 HTTP/1.1\r\nHost: h\r\n\r\n", 400, "/RpError/BadRequest", true},
        {"a bad escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400, "/RpError/BadRequest", true},
        {"dot-dot", "GET /FS/../x HTTP/1.1\r\nHost: h\r\n\r\n", 400, "/RpError/BadRequest", true},
        {"encoded dot-dot", "GET /FS/%2e%2e/x HTTP/1.1\r\nHost: h\r\n\r\n", 400,
         "/RpError/BadRequest", true},
        {"no version", "GET /\r\n\r\n", 400, "/RpError/BadRequest", true},
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400, "/RpError/BadRequest", true},
        {"a folded header", "GET / HTTP/1.1\r\nHost: h\r\n more\r\n\r\n", 400, "/RpError/BadRequest",
         true},
        {"bad Basic", "GET /Admin HTTP/1.1\r\nHost: h\r\nAuthorization: Basic !!\r\n\r\n", 400,
         "/RpError/BadRequest", true},
        {"multipart to a URL-encoded form",
         "POST /Forms/Settings HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; "
         "boundary=a\r\nContent-Length: 4\r\n\r\n--a-", 400, "/RpError/UnexpectedMp", true},
        {"an unknown URL", "GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n", 404, "/RpError/NoObjectFound",
         false},
        {"a get of a form", "GET /Forms/Settings HTTP/1.1\r\nHost: h\r\n\r\n", 405, "/RpError/Method",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int s = send(c.bytes);
        auto rs = responses(s);
        ASSERT_EQ(rs.size(), 1u) << fake::session(s).fromServer;
        EXPECT_EQ(rs[0].status, c.status);
        EXPECT_NE(rs[0].body.find(c.page), std::string::npos) << rs[0].body;
        EXPECT_EQ(fake::session(s).serverClosed, c.closed);
        EXPECT_EQ(rs[0].headers["x-content-type-options"], "nosniff");
        // All cases run on one engine, so the client leaves and the engine runs once more to give
        // up the connection before the next case.
        fake::closeClient(s);
        fake::run(h);
    }
    // The cases share this log, so a single setter, prepare or process call made for any one of
    // them would show up here.
    EXPECT_TRUE(site::rec().log.empty());
}

TEST_F(HttpkitEngine, AnUnknownUrlIsAnsweredWithoutTheHook) {
    gHookCalls = 0;
    EXPECT_EQ(one("GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n").status, 404);
    EXPECT_EQ(gHookCalls, 0);
    EXPECT_EQ(one("GET /index.html HTTP/1.1\r\nHost: h\r\n\r\n").status, 200);
    EXPECT_EQ(gHookCalls, 1);
}

TEST_F(HttpkitEngine, KeepAliveServesRequestsInTurnAndHeadHasNoBody) {
    // Four requests arrive in one feed, so the engine has to keep the bytes after each head and go
    // on with them once the previous reply is done.
    int s = send("GET / HTTP/1.1\r\nHost: h\r\n\r\nHEAD /index.html HTTP/1.1\r\nHost: h\r\n\r\n"
                 "GET /Images/Logo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                 "GET /Images/Logo HTTP/1.0\r\n\r\n");
    const std::string& all = fake::session(s).fromServer;
    // "home" may occur once, in the reply to the GET; a second occurrence would mean that the HEAD
    // was answered with its body. If it did not occur at all this would pass too, which the check
    // of the first body rules out.
    EXPECT_EQ(all.find("home", all.find("home") + 1), std::string::npos) << all;
    auto rs = responses(s);
    ASSERT_GE(rs.size(), 3u);
    EXPECT_EQ(rs[0].body, "<html>home</html>");
    // The HEAD reply still gives the length the GET would have: 6 for the opening tag, 4 for
    // "home" and 7 for the closing tag make 17.
    EXPECT_EQ(rs[1].headers["content-length"], "17");
    EXPECT_EQ(rs[2].headers["content-type"], "image/gif");
    EXPECT_EQ(rs[2].headers["connection"], "keep-alive");
    EXPECT_EQ(rs[2].headers.count("cache-control"), 0u);
    EXPECT_TRUE(fake::session(s).serverClosed);   // the last asked for no keep-alive
}

TEST_F(HttpkitEngine, AConnectionServesAtMostOneHundredRequests) {
    std::string bytes;
    // One request more than the limit, all in one feed: the 100th reply announces the close and
    // the 101st request stays unanswered.
    for (int i = 0; i < 101; i++)
        bytes += "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    int s = send(bytes);
    auto rs = responses(s);
    EXPECT_EQ(rs.size(), 100u);
    EXPECT_EQ(rs.back().headers["connection"], "close");
    EXPECT_TRUE(fake::session(s).serverClosed);
}

TEST_F(HttpkitEngine, RedirectsAre302AndAfterAPost303) {
    // A GET is answered with 302. The 303 that follows a POST is checked in delay_test.cpp, where
    // a held form reply is completed with a redirect.
    auto r = one("GET /GoAway HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.headers["location"], "/index.html");
}

// A prepare that asks for an error status gets it with its text escaped in
// place of the page, or without a text over the page's own items, and the
// connection serves the next request.
TEST_F(HttpkitEngine, APrepareAskingForAStatusGetsItAndTheConnectionStaysOpen) {
    int s = send("GET /Unbuilt HTTP/1.1\r\nHost: h\r\n\r\nGET /UnbuiltPage HTTP/1.1\r\nHost: "
                 "h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n");
    auto rs = responses(s);
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(rs[0].status, 501);
    EXPECT_NE(rs[0].body.find("not &lt;built&gt;"), std::string::npos) << rs[0].body;
    EXPECT_EQ(rs[0].body.find("home"), std::string::npos);
    EXPECT_EQ(rs[1].status, 501);
    EXPECT_EQ(rs[1].body, "<html>home</html>");
    EXPECT_EQ(rs[2].status, 200);
    EXPECT_EQ(rs[2].body, "<html>home</html>");
}

TEST_F(HttpkitEngine, BadFieldValuesGetErrorItemAndNoSetterOrProcessRuns) {
    struct Case {
        std::string body;
        const char* field;
    };
    // Most values sit just past a limit: 4294967296 is 2^32, one more than 32 bits hold, 17
    // characters is one more than Name takes, and 0 and 4 lie on either side of Mode's choices 1
    // to 3. The address cases are a part above 255 and a missing fourth part.
    const Case cases[] = {
        {"Addr=10.0.0.300", "Addr"},
        {"Count=4294967296", "Count"},
        {"Name=" + std::string(17, 'n'), "Name"},
        {"Mode=0", "Mode"},
        {"Mode=4", "Mode"},
        {"Mode=x", "Mode"},
        {"Addr=1.2.3", "Addr"},
        {"Count=-1", "Count"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        std::string t = token("/Settings");
        site::rec().log.clear();
        auto r = one(post("/Forms/Settings", "FormToken=" + t + "&" + c.body + "&Save=Save"));
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(r.body.find("/RpError/ErrorItem"), std::string::npos);
        EXPECT_NE(r.body.find(std::string("(") + c.field + ")"), std::string::npos) << r.body;
        // The message after << is evaluated only when the expectation fails, that is when the log
        // has an entry, so at(0) does not throw on the empty log of a passing case.
        EXPECT_TRUE(site::rec().log.empty()) << site::rec().log.at(0);
    }
    // At the limit each is taken.
    std::string t = token("/Settings");
    site::rec().log.clear();
    // The same fields with the largest values they take: 16 characters, 2^32 - 1 and all four
    // address bytes at 255, with Mode at its lowest choice. Setters run in posted order, so Addr,
    // third after the token, is logged at index 2.
    auto r = one(post("/Forms/Settings", "FormToken=" + t + "&Name=" + std::string(16, 'n') +
                                         "&Count=4294967295&Addr=255.255.255.255&Mode=1"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(site::rec().log.at(2), "Addr=255.255.255.255");
}

TEST_F(HttpkitEngine, ValuesComeBackEscapedInAFieldAndInARepeatRow) {
    // Written out unescaped, this value would close the attribute it stands in and open a tag. It
    // is placed in a plain field and in a repeat row, so both ways of rendering are covered, and
    // the search for the raw text further down covers the whole page.
    site::rec().name = "\"><script>";
    site::rec().rows[1] = "\"><script>";
    site::rec().markup = "<b>bold</b>";
    auto r = one("GET /Settings HTTP/1.1\r\nHost: h\r\nAuthorization: " + site::basic("admin", "secret") +
                 "\r\n\r\n");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("\"><script>"), std::string::npos);
    EXPECT_NE(r.body.find("name=\"Name\" value=\"&quot;&gt;&lt;script&gt;\""), std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("name=\"Row1\" value=\"&quot;&gt;&lt;script&gt;\""), std::string::npos);
    EXPECT_NE(r.body.find("name=\"Row0\" value=\"r0\""), std::string::npos);
    EXPECT_NE(r.body.find("<b>bold</b>a&lt;b"), std::string::npos);   // markup as it is, text escaped
    EXPECT_NE(r.body.find("<option value=\"2\" selected>two</option>"), std::string::npos);
    EXPECT_NE(r.body.find("name=\"On\" value=\"on\" checked"), std::string::npos);
}

TEST_F(HttpkitEngine, RadioButtonsTextAreasPasswordsAndHiddenFieldsInAGroupRenderAndTakeValues) {
    auto page = one("GET /Misc HTTP/1.1\r\nHost: h\r\nAuthorization: " + site::basic("admin", "secret") +
                    "\r\n\r\n");
    ASSERT_EQ(page.status, 200);
    const char* const wanted[] = {
        "<input type=\"radio\" name=\"Band\" value=\"1\">2.4 GHz",
        "<input type=\"radio\" name=\"Band\" value=\"2\" checked>5 GHz",
        "<textarea name=\"Notes\" rows=\"4\" cols=\"40\">&lt;notes&gt;</textarea>",
        "<input type=\"password\" name=\"Pw\" value=\"********\" size=\"10\" maxlength=\"32\">",
        "<input type=\"hidden\" name=\"Hid\" value=\"h1\">",
        "<input type=\"reset\" value=\"Undo\">",
    };
    for (const char* w : wanted)
        EXPECT_NE(page.body.find(w), std::string::npos) << w << "\n" << page.body;
    struct Case {
        std::string body;
        int status;
        std::vector<std::string> log;
    };
    // Band has two buttons, sent as 1 and 2 and logged counting from 0, so 1 becomes 0 and 3 is
    // refused. The escaped line break in Notes must reach the setter as CRLF, and eleven
    // characters are too many for it. The logs are compared whole, so a refused post must not have
    // run a single setter.
    const Case cases[] = {
        {"Band=1&Notes=a%0D%0Ab&Pw=x&Hid=y", 200, {"Band=0", "Notes=a\r\nb", "Pw=x", "Hid=y"}},
        {"Band=3", 400, {}},
        {"Notes=" + std::string(11, 'n'), 400, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        std::string t = token("/Misc");
        site::rec().log.clear();
        EXPECT_EQ(one(post("/Forms/Misc", "FormToken=" + t + "&" + c.body)).status, c.status);
        EXPECT_EQ(site::rec().log, c.log);
    }
}

TEST_F(HttpkitEngine, FormTokensRefuseEveryPostButAFreshOneFromTheSamePage) {
    struct Case {
        const char* what;
        // A function and not a finished string, because fetching a token changes the engine:
        // fetched while the table is built, the tokens of the later cases would make those of the
        // earlier ones stale before they were posted.
        std::function<std::string(HttpkitEngine*)> body;   // the token to post
        std::string extra;
        // Milliseconds added to gClock between building the body and posting it. The expired case
        // waits 30 * 60 * 1000 = 1800000, which is half an hour to the millisecond, and at that
        // point the token is already refused.
        uint64_t wait;
    };
    std::string reused;
    const Case cases[] = {
        {"none", [](HttpkitEngine*) { return std::string("Name=x"); }, "", 0},
        {"another form's", [](HttpkitEngine* t) { return "FormToken=" + t->token("/Other") + "&Name=x"; }, "", 0},
        {"made up", [](HttpkitEngine*) { return "FormToken=" + std::string(32, 'a') + "&Name=x"; }, "", 0},
        {"not first", [](HttpkitEngine* t) { return "Name=x&FormToken=" + t->token("/Settings"); }, "", 0},
        {"page prepared again", [](HttpkitEngine* t) {
             std::string old = t->token("/Settings");
             t->token("/Settings");
             return "FormToken=" + old + "&Name=x"; }, "", 0},
        {"expired", [](HttpkitEngine* t) { return "FormToken=" + t->token("/Settings") + "&Name=x"; }, "",
         30 * 60 * 1000},
        {"foreign Origin", [](HttpkitEngine* t) { return "FormToken=" + t->token("/Settings") + "&Name=x"; },
         "Origin: http://evil.example\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string body = c.body(this);
        gClock += c.wait;
        site::rec().log.clear();
        auto r = one(post("/Forms/Settings", body, c.extra));
        EXPECT_EQ(r.status, 403);
        EXPECT_NE(r.body.find("/RpError/StaleForm"), std::string::npos);
        EXPECT_TRUE(site::rec().log.empty());
    }
    std::string t = token("/Settings");
    site::rec().log.clear();
    std::string body = "FormToken=" + t + "&Name=x";
    // An Origin that matches the Host header is accepted, so the refusal of the foreign one above
    // is due to its value and not to the header being there.
    auto good = one(post("/Forms/Settings", body, "Origin: http://h\r\n"));
    EXPECT_EQ(good.status, 200);
    EXPECT_EQ(site::rec().log.at(0), "Name=x");
    site::rec().log.clear();
    // The very same body once more: the token served its one post and now gets 403 like a made-up
    // one.
    auto again = one(post("/Forms/Settings", body));
    EXPECT_EQ(again.status, 403);
    EXPECT_TRUE(site::rec().log.empty());
}

TEST_F(HttpkitEngine, TheChallengeNamesTheRenamedRealmAndANewPasswordReplacesTheOld) {
    ASSERT_EQ(RpSetRealmName(h, 0, "Handset Admin"), 0);
    auto r = one("GET /Admin HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.headers["www-authenticate"], "Basic realm=\"Handset Admin\"");
    std::string asOld = "GET /Admin HTTP/1.1\r\nHost: h\r\nAuthorization: " + site::basic("admin", "secret") +
                        "\r\n\r\n";
    EXPECT_EQ(one(asOld).status, 200);
    // Adding a user name that exists already replaces its password. The request built with the old
    // one, accepted a moment ago, is now challenged.
    ASSERT_EQ(RpAddUser(h, "admin", "newer", 1, 0, 0), 0);
    EXPECT_EQ(one(asOld).status, 401);
    EXPECT_EQ(one("GET /Admin HTTP/1.1\r\nHost: h\r\nAuthorization: " + site::basic("admin", "newer") +
                  "\r\n\r\n").status, 200);
    // The log has by now seen an accepted and a refused login with this password, and none of its
    // lines may contain it.
    for (const std::string& l : gLogLines)
        EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

TEST_F(HttpkitEngine, FiveWrongPasswordsInAMinuteLeaveTheAddressUncheckedForThirtySeconds) {
    auto as = [&](const char* pw) {
        return one("GET /Admin HTTP/1.1\r\nHost: h\r\nAuthorization: " + site::basic("admin", pw) +
                   "\r\n\r\n").status;
    };
    // The wrong tries fall at 0, 1, 2, 3 and 4 s, so all five lie within one minute; the clock
    // stands at 5 s when the right password is tried.
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(as("wrong"), 401);
        gClock += 1000;
    }
    EXPECT_EQ(as("secret"), 401);   // the sixth is refused unchecked
    EXPECT_EQ(as("secret"), 401);
    // Two requests were refused while the address was locked, but the lock is reported once, when
    // it begins, so that repeated tries do not fill the log.
    int locked = 0;
    for (const std::string& l : gLogLines)
        locked += l.find("unchecked for 30 s") != std::string::npos;
    EXPECT_EQ(locked, 1);
    // This brings the clock to 35 s, 31 s after the fifth wrong try, and the right password is
    // checked again and accepted.
    gClock += 30000;
    EXPECT_EQ(as("secret"), 200);
    for (const std::string& l : gLogLines)
        EXPECT_EQ(l.find("wrong\""), std::string::npos);
}

TEST_F(HttpkitEngine, FourWrongPasswordsAMinuteApartLockNothing) {
    // Eight tries 20 s apart are more than five in all, but a minute holds at most four of them,
    // such as those at 0, 20, 40 and 60 s. The failures therefore have to be counted within a
    // sliding minute and not in total.
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(one("GET /Admin HTTP/1.1\r\nHost: h\r\nAuthorization: " + site::basic("admin", "x") +
                      "\r\n\r\n").status, 401);
        gClock += 20000;
    }
    EXPECT_EQ(one("GET /Admin HTTP/1.1\r\nHost: h\r\nAuthorization: " + site::basic("admin", "secret") +
                  "\r\n\r\n").status, 200);
}

TEST_F(HttpkitEngine, AUsersAddressRestrictionIdleTimeOutAndAnOpenRealmAreHonoured) {
    auto get = [&](const char* user, const char* pw) {
        return one("GET /Admin HTTP/1.1\r\nHost: h\r\nAuthorization: " + site::basic(user, pw) +
                   "\r\n\r\n").status;
    };
    // The address is in network order: on a little-endian machine 0x0900000a lies in memory as the
    // bytes 10, 0, 0, 9. The fake client comes from another address, so the right password does
    // not help it.
    ASSERT_EQ(RpAddUser(h, "far", "pw", 1, 0x0900000a, 0), 0);   // only from 10.0.0.9
    EXPECT_EQ(get("far", "pw"), 401);
    ASSERT_EQ(RpAddUser(h, "idle", "pw", 1, 0, 60), 0);
    EXPECT_EQ(get("idle", "pw"), 200);
    // Still within the 60 s, and this request starts the idle time anew. The next step of 61 s is
    // counted from here, which is why it runs out.
    gClock += 59000;
    EXPECT_EQ(get("idle", "pw"), 200);
    gClock += 61000;
    EXPECT_EQ(get("idle", "pw"), 401);   // asked once more after a minute without a request
    EXPECT_EQ(get("idle", "pw"), 200);
    // Level 0 opens the realm, so the page that asked for a password above is served without any
    // credentials.
    ASSERT_EQ(RpSetRealmLevel(h, 0, 0), 0);
    EXPECT_EQ(one("GET /Admin HTTP/1.1\r\nHost: h\r\n\r\n").status, 200);
    // The last three are refused with eRpBadArgument: a password of 33 characters, a user name of
    // 32, and a realm name with a line break, which would split the header line of the challenge
    // in two.
    EXPECT_EQ(RpAddUser(h, "n", std::string(33, 'p').c_str(), 1, 0, 0), eRpBadArgument);
    EXPECT_EQ(RpAddUser(h, std::string(32, 'u').c_str(), "p", 1, 0, 0), eRpBadArgument);
    EXPECT_EQ(RpSetRealmName(h, 0, "two\r\nlines"), eRpBadArgument);
}

TEST_F(HttpkitEngine, TimeLimitsCloseAStalledHeadAnIdleConnectionAndASilentBody) {
    // Three connections stop at different points: s1 within its head, s2 after a complete
    // exchange, and s3 with the last 3 bytes of its announced body missing. The clock does not
    // move until all three are set up, so their limits count from the same moment.
    int s1 = send("GET / HTTP/1.1\r\nHost");
    int s2 = send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string t = token("/Settings");
    std::string full = post("/Forms/Settings", "FormToken=" + t + "&Name=abcdef");
    int s3 = send(full.substr(0, full.size() - 3));
    // The steps add up to 1999, 2000, 10000 and 30000 ms. One millisecond before the shortest
    // limit nothing may close, and at each limit the connection with the next longer one must
    // still be open.
    gClock += 1999;
    RpHandleTimer(h);
    EXPECT_FALSE(fake::session(s2).serverClosed);
    gClock += 1;
    RpHandleTimer(h);
    EXPECT_TRUE(fake::session(s2).serverClosed);   // 2 s idle after a response
    EXPECT_FALSE(fake::session(s1).serverClosed);
    gClock += 8000;
    RpHandleTimer(h);
    EXPECT_TRUE(fake::session(s1).serverClosed);   // a head not complete in 10 s
    EXPECT_FALSE(fake::session(s3).serverClosed);
    gClock += 20000;
    RpHandleTimer(h);
    EXPECT_TRUE(fake::session(s3).serverClosed);   // a body silent for 30 s
    EXPECT_TRUE(site::rec().log.empty() || site::rec().log.back() != "process Settings");
}

TEST_F(HttpkitEngine, AFieldBeforeAFilePartRunsBeforeItsFirstByteIsWritten) {
    std::string t = token("/Upload");
    site::rec().log.clear();
    std::string content(3000, 'z');
    std::string bytes = multipart("/Forms/Upload", t, "label", "a.bin", content);
    int s = fake::connect(100);
    fake::run(h);
    // The closing delimiter with its line breaks is 11 bytes, so holding back 20 also holds back
    // the last 9 bytes of the content. The file is open and partly written at this point, and the
    // request cannot be complete.
    fake::feed(s, bytes.substr(0, bytes.size() - 20));
    fake::run(h);
    ASSERT_EQ(site::rec().log.size(), 1u);
    EXPECT_EQ(site::rec().log[0], "Label=label");
    // The creation followed by at least one more event shows that data goes to the file while the
    // body is still arriving. The log, checked just before, has the Label setter but no process
    // call yet.
    ASSERT_GE(fake::events().size(), 2u);
    EXPECT_EQ(fake::events()[0], "create:a.bin");
    fake::feed(s, bytes.substr(bytes.size() - 20));
    fake::run(h);
    EXPECT_EQ(fake::events().back(), "close:a.bin");
    EXPECT_EQ(fake::files()["a.bin"].data, content);
    EXPECT_EQ(site::rec().log.back(), "process Upload");
    EXPECT_EQ(responses(s).back().status, 200);
}

TEST_F(HttpkitEngine, AnUploadIsStoredUnderTheLastNameOfItsPathAndDotNamesAreRefused) {
    struct Case {
        const char* sent;
        const char* stored;   // nullptr: refused
    };
    // Both kinds of separator count when the last name is taken. In "a/." that name is ".", which
    // is refused just like ".." and leaves no file behind.
    const Case cases[] = {
        {"../../etc/passwd", "passwd"},
        {"C:\\dir\\fw.bin", "fw.bin"},
        {"..", nullptr},
        {"a/.", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        fake::files().clear();
        std::string t = token("/Upload");
        auto r = one(multipart("/Forms/Upload", t, "l", c.sent, "data"));
        if (c.stored) {
            EXPECT_EQ(r.status, 200);
            ASSERT_EQ(fake::files().size(), 1u);
            EXPECT_EQ(fake::files().begin()->first, c.stored);
        } else {
            EXPECT_EQ(r.status, 400);
            EXPECT_TRUE(fake::files().empty());
        }
    }
}

// A client of 20 MiB in one child process whose address space is capped.
TEST_F(HttpkitEngine, ATwentyMebibyteUploadStreamsInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit the cap";
#endif
    // Fetched before the fork, so the child inherits the running engine together with a valid
    // token.
    std::string t = token("/Upload");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // 64 << 20 is 64 MiB for the child's whole address space, including program and libraries.
        // Setting it in a child leaves the remaining tests without a cap. The child leaves through
        // _exit on both its paths, so it does not go on to run those tests as well.
        rlimit lim{64u << 20, 64u << 20};
        if (setrlimit(RLIMIT_AS, &lim) != 0)
            _exit(10);
        fake::discardWrites(true);
        site::rec().log.clear();
        // 20 << 20 is 20971520 bytes, exactly 320 blocks of 65536, so the loop below sends neither
        // more nor less than the Content-Length promises.
        const size_t total = 20u << 20;
        std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"FormToken\"\r\n\r\n" + t +
                           "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"Label\"\r\n\r\nbig"
                           "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"File\"; "
                           "filename=\"big.bin\"\r\n\r\n";
        std::string tail = "\r\n--XyZ--\r\n";
        std::string req = "POST /Forms/Upload HTTP/1.1\r\nHost: h\r\nAuthorization: " +
                          site::basic("admin", "secret") +
                          "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                          std::to_string(head.size() + total + tail.size()) + "\r\n\r\n" + head;
        int s = fake::connect(512);
        fake::run(h);
        fake::feed(s, req);
        fake::run(h);
        std::string block(65536, 'q');
        bool wroteEarly = false, setterFirst = false;
        for (size_t sent = 0; sent < total; sent += block.size()) {
            fake::feed(s, block);
            fake::run(h);
            // drop what the fake client already handed over
            fake::Session& ss = fake::session(s);
            // Without this the test's own buffer would grow by the full 20 MiB and count against
            // the cap. readPos is an offset into that buffer, so it goes back to 0 together with
            // the erased bytes.
            ss.toServer.erase(0, ss.readPos);
            ss.readPos = 0;
            // Looks at the log the first time an event follows the creation of the file. The Label
            // setter must be its one entry by then, while most of the content has yet to be sent.
            if (!wroteEarly && !fake::events().empty() && fake::events().size() > 1) {
                wroteEarly = true;
                setterFirst = site::rec().log.size() == 1 && site::rec().log[0] == "Label=big";
            }
            // Keeps the creation and the first event after it, which are all the check above
            // needs, so that the list of events does not grow with the upload.
            if (fake::events().size() > 1000)
                fake::events().erase(fake::events().begin() + 2, fake::events().end());
        }
        fake::feed(s, tail);
        fake::run(h);
        bool ok = wroteEarly && setterFirst && fake::files()["big.bin"].size == total &&
                  site::rec().log.back() == "process Upload";
        _exit(ok ? 0 : 11);
    }
    // The child reports by its exit status: 10 when the cap could not be set, 11 when one of the
    // checks failed, 0 when the upload was stored and processed in full.
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(HttpkitEngine, FilesUnderFsAreServedAndProtectedByTheirFlag) {
    // The keys are the paths as they follow /FS in the URL. The first file is served to anyone,
    // the second asks for a login, although both lie in the same directory.
    fake::files()["/log/QDN0011.cfg"].data = "cfg";
    fake::files()["/log/site.html"].data = "<p>site</p>";
    auto open = one("GET /FS/log/QDN0011.cfg HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(open.status, 200);
    EXPECT_EQ(open.body, "cfg");
    EXPECT_EQ(one("GET /FS/log/site.html HTTP/1.1\r\nHost: h\r\n\r\n").status, 401);
    auto auth = one("GET /FS/log/site.html HTTP/1.1\r\nHost: h\r\nAuthorization: " +
                    site::basic("admin", "secret") + "\r\n\r\n");
    EXPECT_EQ(auth.status, 200);
    EXPECT_EQ(auth.body, "<p>site</p>");
    EXPECT_EQ(auth.headers["content-type"], "text/html");
    EXPECT_EQ(auth.headers["cache-control"], "no-store");
    EXPECT_EQ(one("GET /FS/log/none HTTP/1.1\r\nHost: h\r\n\r\n").status, 404);
}

TEST_F(HttpkitEngine, ConnectionNumbersOf24OrMoreAreRefused) {
    // Connection numbers run from 0 to 23, so 24 and -1 are the nearest values outside on either
    // side. The log line compared below belongs to the second call, the last one made.
    EXPECT_EQ(AllegroConnectionTask(h, 24), eRpBadConnection);
    EXPECT_EQ(AllegroConnectionTask(h, -1), eRpBadConnection);
    ASSERT_FALSE(gLogLines.empty());
    EXPECT_EQ(gLogLines.back(), "AllegroConnectionTask, bad connection number: -1\n");
}

class HttpkitCgi : public HttpkitEngine {
public:
    // The counters are file-scope variables and outlast a test, so they are zeroed here; the feed
    // entry picks its parts by gCgiCalls. withCgi has to be set before the base SetUp, which reads
    // it when it fills in the engine's configuration.
    void SetUp() override {
        gCgiCalls = 0;
        gCgiSeen.clear();
        withCgi = true;
        HttpkitEngine::SetUp();
    }
};

TEST_F(HttpkitCgi, AnEntryAnsweringInPartsIsCalledAgainUntilComplete) {
    // The password is not the one the user was added with, yet the entry is called and is given
    // the name: for external entries the engine passes the user on without matching it against its
    // own users.
    int s = send("GET /CGI/Feed?page=3 HTTP/1.1\r\nHost: h\r\nAuthorization: " +
                 site::basic("admin", "x") + "\r\n\r\n");
    auto rs = responses(s);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, 200);
    EXPECT_EQ(rs[0].body, "<a></a>");
    // The first part is sent before the entry has said how much will follow, so there is no length
    // to announce and closing the connection marks the end of the body. The third call adds no
    // bytes and just reports completion.
    EXPECT_EQ(rs[0].headers.count("content-length"), 0u);
    EXPECT_EQ(rs[0].headers["content-type"], "text/xml");
    EXPECT_EQ(rs[0].headers["cache-control"], "no-store");
    EXPECT_TRUE(fake::session(s).serverClosed);   // the body ends with the connection
    EXPECT_EQ(gCgiCalls, 3);
    EXPECT_EQ(gCgiSeen, "page=3 user=admin");
}

TEST_F(HttpkitCgi, ThePostedBodyIsTheArgumentAndTheCodesBecomeStatuses) {
    // The argument is the posted body as sent: 9 bytes, with %20 still encoded in the answer.
    auto r = one("POST /CGI/Execute HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\nExpect: 100-continue\r\n"
                 "\r\ncmd=a%20b");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "got:cmd=a%20b");
    EXPECT_EQ(r.headers["content-type"], "image/bmp");
    auto c = one("GET /CGI/Screenshot HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.status, 401);
    EXPECT_EQ(c.headers["www-authenticate"], "Basic realm=\"QDN001122\"");
    auto m = one("GET /AirMagnet?level=9 HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(m.status, 302);
    EXPECT_EQ(m.headers["location"], "/index.html");
    EXPECT_EQ(one("GET /CGI/Broken HTTP/1.1\r\nHost: h\r\n\r\n").status, 500);
    // Not an entry: the engine goes on with its own objects.
    gHookCalls = 0;
    EXPECT_EQ(one("GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n").status, 404);
    // "/CGI/Execute2" merely begins like an entry's path. The hook leaves it alone, and as the
    // engine has no such object either, the answer is 404 without an access check.
    EXPECT_EQ(one("POST /CGI/Execute2 HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab").status, 404);
    EXPECT_EQ(gHookCalls, 0);
}

// An entry may hold its reply: nothing is sent until another thread
// completes it, then the entry's repeated call on the engine's thread gives
// the answer; a second completion changes nothing.
TEST_F(HttpkitCgi, AHeldEntryIsAnsweredByItsRepeatedCall) {
    // SetUp does not clear this one, so it is cleared here; a number of 0 or more afterwards shows
    // that this very request was held.
    gCgiHeld = -1;
    const int s = send("GET /CGI/Held HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_GE(gCgiHeld, 0);
    EXPECT_TRUE(fake::session(s).fromServer.empty());
    EXPECT_EQ(gCgiCalls, 1);
    std::thread other([&] { RpCompleteDelayedFunction(h, gCgiHeld); });
    other.join();
    // The completion on the other thread sends nothing itself; it wakes the engine, and the
    // repeated call of the entry happens in the step that follows.
    fake::waitWake(1000);
    fake::run(h);
    auto rs = responses(s);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, 200);
    EXPECT_EQ(rs[0].body, "<held/>");
    EXPECT_EQ(rs[0].headers["content-type"], "text/xml");
    EXPECT_EQ(gCgiCalls, 2);
    RpCompleteDelayedFunction(h, gCgiHeld);
    fake::run(h);
    EXPECT_EQ(responses(s).size(), 1u);
    EXPECT_EQ(gCgiCalls, 2);
}

TEST_F(HttpkitEngine, AHeldReplyHasNoTimeLimitAndIsSentOnceCompleted) {
    std::string t = token("/Slow");
    int s = send(post("/Forms/Slow", "FormToken=" + t + "&Name=n"));
    int c = site::rec().held;
    ASSERT_GE(c, 0);
    // Ten minutes is far beyond the 2, 10 and 30 s limits that close connections elsewhere, yet a
    // connection whose reply is held must survive the timer.
    gClock += 10 * 60 * 1000;
    RpHandleTimer(h);
    fake::run(h);
    EXPECT_FALSE(fake::session(s).serverClosed);
    EXPECT_TRUE(fake::session(s).fromServer.empty());
    int prev = RpSetCurrentConnection(h, c);
    // Chosen before the completion, while the held connection is current. The named page is sent
    // as the direct answer to the post, with status 200 and not as a redirect.
    RpSetNextPage(h, "/index.html");
    RpCompleteDelayedFunction(h, c);
    RpSetCurrentConnection(h, prev);
    fake::run(h);
    auto rs = responses(s);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, 200);
    EXPECT_EQ(rs[0].body, "<html>home</html>");
    RpCompleteDelayedFunction(h, c);   // once more: nothing is held
    fake::run(h);
    EXPECT_EQ(responses(s).size(), 1u);
}

TEST_F(HttpkitEngine, ARefusedPostWithExpectGetsNoContinueAndItsBodyIsNeverRead) {
    std::string t = token("/Settings");
    site::rec().log.clear();
    std::string body = "FormToken=" + t + "&Name=n";
    // Only the head is sent, with the length of a body that stays behind, and the password is
    // wrong. The engine can refuse from the head alone, so it has no reason to ask for the body.
    int s = send("POST /Forms/Settings HTTP/1.1\r\nHost: h\r\nAuthorization: " + site::basic("admin", "no") +
                 "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n");
    auto rs = responses(s);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, 401);
    // The connection has to close: the announced body was never read, and on an open connection
    // its bytes could later be taken for the start of the next request.
    EXPECT_TRUE(fake::session(s).serverClosed);
    EXPECT_TRUE(site::rec().log.empty());
}

} // namespace
