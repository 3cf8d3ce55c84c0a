// The engine's state: one record per connection, the realms, users, form
// tokens and the delayed-reply slots. Everything but the delayed slots is
// the engine thread's.
#pragma once

#include "httpkit.h"
#include "rp_parse.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rp {

enum Phase : uint8_t {
    kIdle,        // not opened
    kListening,   // passive open, waiting for a client
    kReadHead,
    kReadBody,    // a form's body
    kReadCgiBody, // a post to an external CGI entry
    kSend,
    kHeld,        // a delayed reply
    kClosing,
};

enum Op : uint8_t {
    kOpNone, kOpRecv, kOpSend, kOpClose, kOpFileOpen, kOpFileRead, kOpFileCreate, kOpFileWrite,
    kOpFileClose,
};

// What follows once the response in out is sent.
enum After : uint8_t { kAfterResponse, kAfterContinue, kAfterCgi };

// What follows once an open file is closed.
enum FileThen : uint8_t { kThenNothing, kThenRespond, kThenReopen };

struct Conn {
    int n = 0;
    Phase phase = kIdle;
    Op op = kOpNone;
    uint32_t remoteIp = 0, localIp = 0;
    uint16_t localPort = 0;
    std::string in;            // received, not yet consumed from inPos
    size_t inPos = 0;
    HeadReader head;
    uint64_t headStart = 0, idleStart = 0, lastBody = 0;
    int requests = 0;

    // The request.
    Request req;
    const RpObject* obj = nullptr;
    bool authenticated = false;
    bool closeAfter = false;
    bool dynamic = false;
    std::string redirect, nextPage, challengeRealm;
    int errorStatus = 0;          // set by a prepare or process: answer with this status
    bool errorRender = false;     // with the page's own items (no text given)
    bool errorItem = false;       // a field the program refused: ErrorItem naming it
    std::string errorText;
    std::string submitValue;

    // The response.
    std::string out;
    size_t outPos = 0;
    uint16_t sending = 0;
    After after = kAfterResponse;
    Phase bodyPhase = kReadBody; // after a 100 Continue
    uint32_t fileLeft = 0;       // file bytes still to send
    std::vector<char> fileBuf;
    bool fileOpen = false;
    FileThen fileThen = kThenNothing;

    // A form's body.
    uint64_t bodyLeft = 0;
    bool multipart = false;
    UrlEncodedParser ue;
    MultipartParser mp;
    bool bodyDone = false;
    bool tokenOk = false;
    bool uploading = false;      // a file part goes to the file port
    bool skipPart = false;
    std::string writeBuf;
    std::vector<std::pair<const void*, int>> ticked;

    // External CGI.
    RpCgi cgi{};
    std::string cgiArg;
    bool cgiHeld = false;   // the hook held the reply: its record is answered at completion
};

struct Realm {
    std::string name;
    int level = 2;
};

struct User {
    bool used = false;
    std::string name;
    char password[kRpPasswordMax + 1] = {};
    size_t passwordLength = 0;
    uint8_t realms = 0;
    uint32_t ip = 0;
    uint32_t timeout = 0;
    bool authorised = false;     // the one authorisation kept: address and last use
    uint32_t authIp = 0;
    uint64_t authLast = 0;
};

struct Lockout {
    uint32_t ip = 0;
    int fails = 0;
    uint64_t windowStart = 0;
    uint64_t lockedUntil = 0;
    bool logged = false;
};

struct Token {
    bool live = false;
    uint8_t bytes[16] = {};
    const RpObject* form = nullptr;
    size_t page = 0;             // index of the page object that rendered it
    uint32_t prep = 0;
    uint64_t expiry = 0;
    uint64_t issued = 0;
};

struct Delayed {
    bool held = false;
    bool complete = false;
    std::string redirect, nextPage;
};

} // namespace rp

struct RpEngine {
    RpConfig cfg{};
    bool started = false;
    std::thread::id thread;
    std::vector<uint16_t> ports;
    std::vector<uint8_t> secure;
    std::vector<const RpObject*> objects;
    std::vector<uint32_t> prep;          // preparations of each object
    rp::Conn conns[kRpConnections];
    rp::Realm realms[kRpRealms];
    rp::User users[kRpUsers];
    rp::Lockout lockouts[16];
    rp::Token tokens[64];
    std::mutex delayMutex;               // guards delayed
    rp::Delayed delayed[kRpConnections];
};
