/*
 * Serves web pages, forms, files and a program hook over a fixed set of connections, each a state
 * machine that does not block. AllegroConnectionTask drives one connection by calling advance(),
 * which either polls the one socket or file operation in flight or takes the next step of the
 * phase: read a head, read a body, send, hold, close. Program callbacks get only the engine and
 * find their connection through the thread's tCurrent. Other threads may complete a held reply,
 * and those records alone are shared, under delayMutex. The order of calls is init, ports and
 * objects, start, first pass, then tasks and timer.
 */
#include "rp_engine.h"

#include <sys/random.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

using namespace rp;

namespace {

RpEngine* gEngine = nullptr;   // one engine per process (the ports are global)
// The connection the running callback works for, -1 outside of one. It is kept per thread, so a
// worker that takes on a connection through RpSetCurrentConnection does not disturb the engine's
// own thread.
thread_local int tCurrent = -1;

// Applies to the wait for the first request of a new connection and, counted from its first bytes,
// to the arrival of a whole head.
constexpr uint64_t kHeadLimitMs = 10000;
// The wait between two requests on one connection. It is much shorter than the first wait, since
// an idle client occupies one of few connections.
constexpr uint64_t kIdleLimitMs = 2000;
// Counts silence since the last bytes received, not the whole transfer, so a long upload that
// keeps moving is not cut.
constexpr uint64_t kBodyLimitMs = 30000;
constexpr uint64_t kTokenLifeMs = 30ull * 60 * 1000;
// The response to the request with this number carries "Connection: close".
constexpr int kRequestsMax = 100;
// Must stay within 16 bits, because the length handed to the socket port is a uint16_t.
constexpr uint16_t kSendChunk = 8192;
constexpr uint32_t kFileChunk = 4096;
constexpr int64_t kCgiModDate = 909360000;   // 26 October 1998
constexpr int kStepsMax = 512;   // then the connection yields to the others

// The default clock. It is monotonic, so setting the system's time neither expires tokens nor
// drops connections.
uint64_t monotonicMs(void*) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void syslogText(int priority, const char* text) {
    // The text goes in as an argument, not as the format, so a percent sign in a field name or
    // path is printed and not interpreted.
    syslog(priority, "%s", text);
}

int systemRandom(void* out, size_t n) {
    auto* p = static_cast<uint8_t*>(out);
    while (n > 0) {
        // getrandom may deliver fewer bytes than asked, so the loop goes on until the buffer is
        // full. An error gives -1, and issueToken then issues no token.
        ssize_t r = getrandom(p, n, 0);
        if (r <= 0)
            return -1;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return 0;
}

// Formats into a fixed buffer, so a message is cut at 511 characters. The attribute lets the
// compiler check the arguments against the format.
__attribute__((format(printf, 3, 4))) void logf(RpEngine* e, int priority, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    e->cfg.log(priority, buf);
}

// Times that are compared with each other must all come from here, since the configuration may
// replace the clock.
uint64_t now(RpEngine* e) {
    return e->cfg.nowMs(e->cfg.clockCtx);
}

// A status without a line here, such as a 502 set by a program, goes out with the text "Error".
const char* reason(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

// The engine's own pages.
struct ErrorPage {
    // Written as a comment into the page and into the log to tell the cases apart; the client is
    // not redirected to it.
    const char* url;
    // Goes into the page as it stands, so text from a program has to be escaped before it is put
    // here.
    const char* text;
};
const ErrorPage kNoObject = {"/RpError/NoObjectFound", "The requested object does not exist."};
const ErrorPage kProtected = {"/RpError/Protected", "Access to this object is protected."};
const ErrorPage kErrorItem = {"/RpError/ErrorItem", "The value of a field is not valid."};
const ErrorPage kFileSystem = {"/RpError/FileSystem", "The file could not be stored or read."};
const ErrorPage kUnexpectedMp = {"/RpError/UnexpectedMp",
                                 "This form does not take a multipart post."};
const ErrorPage kInputTooLarge = {"/RpError/InputTooLarge",
                                  "The request is larger than this server takes."};
const ErrorPage kStaleForm = {"/RpError/StaleForm",
                              "This form has expired or was replaced. Load the page again."};
const ErrorPage kBadRequest = {"/RpError/BadRequest", "The request is malformed."};
const ErrorPage kLengthRequired = {"/RpError/LengthRequired", "A post must give its length."};
const ErrorPage kNotImplemented = {"/RpError/NotImplemented", "This method is not supported."};
const ErrorPage kMethod = {"/RpError/Method", "This object does not take this method."};
const ErrorPage kServerError = {"/RpError/ServerError", "The server could not answer."};

bool ctEqual(const char* a, size_t alen, const char* b, size_t blen) {
    // Fixed work whatever the texts: no early exit on the first difference.
    char pa[kRpPasswordMax + 1] = {}, pb[kRpPasswordMax + 1] = {};
    memcpy(pa, a, alen < sizeof pa ? alen : sizeof pa);
    memcpy(pb, b, blen < sizeof pb ? blen : sizeof pb);
    // The difference of the lengths goes in as well: a text cut by the copy, or one that differs
    // only by zero bytes at its end, would otherwise compare equal. The variable is volatile so
    // that the compiler keeps the loop complete.
    volatile unsigned diff = static_cast<unsigned>(alen ^ blen);
    for (size_t i = 0; i < sizeof pa; i++)
        diff = diff | static_cast<unsigned>(static_cast<unsigned char>(pa[i] ^ pb[i]));
    return diff == 0;
}

// Gives null outside a callback. The range is tested too, because RpSetCurrentConnection stores
// whatever number it is given.
Conn* current(RpEngine* e) {
    if (!e || tCurrent < 0 || tCurrent >= kRpConnections)
        return nullptr;
    return &e->conns[tCurrent];
}

// The first match wins, so of two objects with the same address the one added earlier is served.
// The index given back is also the place of the object's counter in e->prep.
const RpObject* findObject(RpEngine* e, const std::string& url, size_t* index = nullptr) {
    for (size_t i = 0; i < e->objects.size(); i++)
        if (url == e->objects[i]->url) {
            if (index)
                *index = i;
            return e->objects[i];
        }
    return nullptr;
}

bool isHead(const Conn& c) {
    return c.req.method == kMethodHead;
}

// --- responses ------------------------------------------------------------

struct Reply {
    // What a handler wants sent. It holds pointers only; beginReply copies the texts into the
    // connection's output, so local strings may be used as long as they live through that call.
    int status = 200;
    const char* type = "text/html";
    const std::string* body = nullptr;
    const char* location = nullptr;
    // Marks content made for this request, which must not be stored by caches. Data objects and
    // files clear it.
    bool dynamic = true;
    bool noLength = false;      // body ends with the connection
    uint64_t length = 0;        // when the body follows (files)
    bool lengthGiven = false;
};

// A header value from a program or a page: line breaks and other controls
// would end the header, so they are left out.
void headerValue(std::string& o, const char* v) {
    for (const char* p = v; p && *p; p++)
        if (static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7f)
            o.push_back(*p);
}

void beginReply(RpEngine* e, Conn& c, const Reply& r) {
    // The reasons to close are gathered in one value and stored back, so the header sent here and
    // the later decision in responseDone agree.
    bool close = c.closeAfter || !c.req.keepAlive || c.requests >= kRequestsMax || r.noLength;
    c.closeAfter = close;
    std::string& o = c.out;
    o.clear();
    c.outPos = 0;
    char line[96];
    snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\n", r.status, reason(r.status));
    o += line;
    if (r.status == 401) {
        o += "WWW-Authenticate: Basic realm=\"";
        // The realm stands between quotes in the header, so a quote inside it would end the value
        // early; it is left out along with controls.
        for (char ch : c.challengeRealm)
            if (ch != '"' && static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f)
                o.push_back(ch);
        o += "\"\r\n";
    }
    if (r.location) {
        o += "Location: ";
        headerValue(o, r.location);
        o += "\r\n";
    }
    // Responses 204 and 304 have no body by definition, so they carry neither a type nor a length.
    if (r.status != 204 && r.status != 304) {
        o += "Content-Type: ";
        headerValue(o, r.type);
        o += "\r\n";
        // A file gives its size because its bytes follow later in pieces. For a HEAD request the
        // length is still that of the body which is left out below.
        uint64_t len = r.lengthGiven ? r.length : (r.body ? r.body->size() : 0);
        if (!r.noLength) {
            o += "Content-Length: " + std::to_string(len) + "\r\n";
        }
    }
    // A fixed object fetched with credentials must not stay in a cache either, where someone
    // without them could get it.
    if (r.dynamic || c.authenticated)
        o += "Cache-Control: no-store\r\n";
    o += "X-Content-Type-Options: nosniff\r\n";
    if (close)
        o += "Connection: close\r\n";
    else if (c.req.version == 10)
        o += "Connection: keep-alive\r\n";
    o += "\r\n";
    if (r.body && !isHead(c))
        o += *r.body;
    // Nothing is sent here: the output waits for the next steps of advance(). The follow-up is
    // reset to the plain one, so a caller that wants another must set it after this call.
    c.phase = kSend;
    c.after = kAfterResponse;
    (void)e;
}

// Answers with one of the engine's own pages. With close true the connection ends after it, the
// default, as the rest of a body may be unread; false leaves an earlier decision to close as it
// is. The detail is escaped here, the page's text is not.
void errorReply(RpEngine* e, Conn& c, int status, const ErrorPage& page, const char* detail = nullptr,
                bool close = true) {
    std::string body = "<html><!-- ";
    body += page.url;
    body += " --><head><title>";
    body += std::to_string(status) + " " + reason(status);
    body += "</title></head><body><h1>";
    body += reason(status);
    body += "</h1><p>";
    body += page.text;
    if (detail) {
        body += " (";
        htmlEscapeAppend(body, detail);
        body += ")";
    }
    body += "</p></body></html>\n";
    if (close)
        c.closeAfter = true;
    Reply r;
    r.status = status;
    r.body = &body;
    beginReply(e, c, r);
    logf(e, LOG_INFO, "connection %d: %d %s", c.n, status, page.url);
}

void redirectReply(RpEngine* e, Conn& c, const std::string& url) {
    std::string body = "<html><body><a href=\"";
    htmlEscapeAppend(body, url.c_str());
    body += "\">Moved</a></body></html>\n";
    Reply r;
    // After a post, 303 makes the client fetch the new address with a get; other requests get the
    // plain 302.
    r.status = c.req.method == kMethodPost ? 303 : 302;
    r.location = url.c_str();
    r.body = &body;
    beginReply(e, c, r);
}

// The status a prepare or process function asked for, with its text; the
// connection stays open.
void programErrorReply(RpEngine* e, Conn& c) {
    // The page record holds only a pointer, so this string has to live until errorReply has built
    // the body. It is escaped here because errorReply puts a page's text in as it is.
    std::string text;
    htmlEscapeAppend(text, c.errorText.c_str());
    const ErrorPage page = {"/RpError/Status", text.c_str()};
    const int status = c.errorStatus;
    // Cleared once it is used, so that the status does not turn up again with a later page.
    c.errorStatus = 0;
    if (c.errorItem) {
        c.errorItem = false;
        // The text is passed without escaping this time, since errorReply escapes the detail
        // itself.
        errorReply(e, c, status, kErrorItem, c.errorText.c_str(), false);
        return;
    }
    errorReply(e, c, status, page, nullptr, false);
}

// --- access ---------------------------------------------------------------

Lockout* lockoutFor(RpEngine* e, uint32_t ip, bool create) {
    // Finds the record of an address; one with no failures counts as free. With create set the
    // result is never null: a free record is taken, and when none is left, the one whose window
    // began earliest is given up for the new address.
    Lockout* oldest = &e->lockouts[0];
    for (Lockout& l : e->lockouts) {
        if (l.fails > 0 && l.ip == ip)
            return &l;
        if (l.windowStart < oldest->windowStart)
            oldest = &l;
    }
    if (!create)
        return nullptr;
    for (Lockout& l : e->lockouts)
        if (l.fails == 0) {
            l = Lockout();
            l.ip = ip;
            return &l;
        }
    *oldest = Lockout();
    oldest->ip = ip;
    return oldest;
}

bool lockedOut(RpEngine* e, uint32_t ip) {
    Lockout* l = lockoutFor(e, ip, false);
    // A record may exist without a lock: lockedUntil stays 0 while failures are still being
    // counted.
    if (!l || l->lockedUntil == 0)
        return false;
    uint64_t t = now(e);
    if (t >= l->lockedUntil) {
        *l = Lockout();
        return false;
    }
    // One log entry per lock, however many requests arrive while it lasts.
    if (!l->logged) {
        l->logged = true;
        logf(e, LOG_WARNING, "credentials from %s unchecked for 30 s after 5 wrong passwords",
             formatDotted(ip).c_str());
    }
    return true;
}

void noteFailure(RpEngine* e, uint32_t ip) {
    Lockout* l = lockoutFor(e, ip, true);
    uint64_t t = now(e);
    // The window of 60 s starts at its first failure. Failures at 0, 10, 20, 30 and 40 s lock the
    // address until 70 s; had the fifth come at 61 s, it would have opened a new window with a
    // count of 1.
    if (l->fails == 0 || t - l->windowStart > 60000) {
        l->fails = 0;
        l->windowStart = t;
    }
    if (++l->fails >= 5)
        l->lockedUntil = t + 30000;
}

int checkAccess(RpEngine* e, Conn& c, uint16_t access) {
    // Both texts are emptied first, because refuseAccess chooses its answer by what this one check
    // left in them.
    c.redirect.clear();
    c.challengeRealm.clear();
    int saved = tCurrent;
    tCurrent = c.n;
    // The program's hook replaces the built-in check entirely; it may call RpCheckRealmAccess
    // itself. Any value other than 0 grants access.
    int ok = e->cfg.checkAccess ? e->cfg.checkAccess(e, access) : RpCheckRealmAccess(e, access);
    tCurrent = saved;
    return ok;
}

// Answers a refused access: the hook's redirect, the challenge, or 403.
void refuseAccess(RpEngine* e, Conn& c) {
    // Bytes left unread would be taken for the next request's head if the connection went on.
    if (c.req.hasLength && c.req.contentLength > 0)
        c.closeAfter = true;   // the body stays unread
    if (!c.redirect.empty()) {
        std::string url = c.redirect;
        redirectReply(e, c, url);
    } else if (!c.challengeRealm.empty()) {
        errorReply(e, c, 401, kProtected, nullptr, c.closeAfter);
    } else {
        errorReply(e, c, 403, kProtected, nullptr, c.closeAfter);
    }
}

// --- rendering ------------------------------------------------------------

std::string rowName(const char* name, int row) {
    std::string n = name ? name : "";
    size_t q = n.find('?');
    if (q != std::string::npos && row >= 0)
        n.replace(q, 1, std::to_string(row));
    return n;
}

void attr(std::string& o, const char* name, const std::string& value) {
    o += ' ';
    o += name;
    o += "=\"";
    htmlEscapeAppend(o, value.c_str());
    o += '"';
}

std::string issueToken(RpEngine* e, const RpObject* form, size_t page) {
    Token* slot = nullptr;
    uint64_t t = now(e);
    // A token that was used or has expired frees its slot.
    for (Token& k : e->tokens)
        if (!k.live || t >= k.expiry) {
            slot = &k;
            break;
        }
    // With all slots live, the token issued first is overwritten, and the form it was made for can
    // no longer be posted.
    if (!slot) {
        slot = &e->tokens[0];
        for (Token& k : e->tokens)
            if (k.issued < slot->issued)
                slot = &k;
    }
    if (e->cfg.random(slot->bytes, sizeof slot->bytes) != 0) {
        slot->live = false;
        logf(e, LOG_ERR, "no random bytes for a form token");
        // The form is still shown, but its empty token fails the length test in checkToken, so a
        // post of it is refused.
        return "";
    }
    slot->live = true;
    slot->form = form;
    slot->page = page;
    // The page's count at this moment. Each serving of the page raises the count, so a newer copy
    // makes the tokens of older copies stale.
    slot->prep = e->prep[page];
    slot->issued = t;
    slot->expiry = t + kTokenLifeMs;
    static const char hex[] = "0123456789abcdef";
    std::string s;
    // Each byte gives two digits, high half first: 0xa7 becomes "a7". The 16 bytes make the 32
    // characters that checkToken expects.
    for (uint8_t b : slot->bytes) {
        s.push_back(hex[b >> 4]);
        s.push_back(hex[b & 15]);
    }
    return s;
}

// The conversion decides which getter is asked: the number getter for dotted addresses and
// unsigned values, the text getter for the others. A missing getter or a null text gives an empty
// value.
std::string textValue(RpEngine* e, const RpTextField* f, int row) {
    if (f->conversion == eRpConvDotted)
        return f->getU32 ? formatDotted(f->getU32(e, row)) : "";
    if (f->conversion == eRpConvUnsigned)
        return f->getU32 ? std::to_string(f->getU32(e, row)) : "";
    const char* t = f->getText ? f->getText(e, row) : nullptr;
    return t ? t : "";
}

void render(RpEngine* e, const RpItem* items, int row, size_t page, std::string& o, int depth) {
    // The depth limit ends groups that contain each other, which would otherwise recurse without
    // end.
    if (!items || depth > 8)
        return;
    // The list has no count, so it must end with an eRpItemEnd item.
    for (const RpItem* it = items; it->kind != eRpItemEnd; it++) {
        switch (it->kind) {
        case eRpItemStatic:
            o += static_cast<const char*>(it->data);
            break;
        case eRpItemDynamic: {
            auto* d = static_cast<const RpDynamicText*>(it->data);
            const char* t = d->get ? d->get(e, row) : nullptr;
            // Text marked as markup goes in as it is, so its getter answers for correct HTML;
            // other text is escaped.
            if (d->markup)
                o += t ? t : "";
            else
                htmlEscapeAppend(o, t);
            break;
        }
        case eRpItemFormStart: {
            auto* f = static_cast<const RpFormStart*>(it->data);
            // The encoding follows the kind of the object the form posts to, since handleHead
            // refuses a multipart post to a plain form.
            const RpObject* form = findObject(e, f->action ? f->action : "");
            o += "<form method=\"post\"";
            attr(o, "action", f->action ? f->action : "");
            attr(o, "enctype", form && form->kind == eRpObjectFormMultipart
                                   ? "multipart/form-data" : "application/x-www-form-urlencoded");
            // The token has to be the first field. Browsers send fields in the order of the page,
            // and takeField refuses whatever comes before it.
            o += "><input type=\"hidden\" name=\"FormToken\"";
            attr(o, "value", issueToken(e, form, page));
            o += ">";
            break;
        }
        case eRpItemFormEnd:
            o += "</form>";
            break;
        case eRpItemText:
        case eRpItemPassword:
        case eRpItemHidden: {
            auto* f = static_cast<const RpTextField*>(it->data);
            o += "<input";
            attr(o, "type", it->kind == eRpItemText ? "text"
                            : it->kind == eRpItemPassword ? "password" : "hidden");
            attr(o, "name", rowName(f->name, row));
            attr(o, "value", textValue(e, f, row));
            if (f->size)
                attr(o, "size", std::to_string(f->size));
            if (f->maxLength)
                attr(o, "maxlength", std::to_string(f->maxLength));
            o += ">";
            break;
        }
        case eRpItemSubmit:
        case eRpItemReset: {
            auto* b = static_cast<const RpButton*>(it->data);
            o += "<input";
            attr(o, "type", it->kind == eRpItemSubmit ? "submit" : "reset");
            if (b->name)
                attr(o, "name", rowName(b->name, row));
            attr(o, "value", b->label ? b->label : "");
            o += ">";
            break;
        }
        case eRpItemCheckbox: {
            auto* b = static_cast<const RpCheckbox*>(it->data);
            o += "<input type=\"checkbox\"";
            attr(o, "name", rowName(b->name, row));
            o += " value=\"on\"";
            if (b->get && b->get(e, row))
                o += " checked";
            o += ">";
            break;
        }
        case eRpItemRadio:
        case eRpItemSelect: {
            auto* ch = static_cast<const RpChoice*>(it->data);
            uint32_t sel = ch->get ? ch->get(e, row) : 0;
            std::string name = rowName(ch->name, row);
            if (it->kind == eRpItemSelect) {
                o += "<select";
                attr(o, "name", name);
                o += ">";
            }
            for (uint32_t i = 0; i < ch->count; i++) {
                const char* label = ch->options && ch->options[i] ? ch->options[i] : "";
                if (it->kind == eRpItemSelect) {
                    o += "<option";
                    // Posted values count from 1 while the program's choices count from 0: the
                    // first option is sent as "1", and takeField subtracts the 1 again.
                    attr(o, "value", std::to_string(i + 1));
                    if (i == sel)
                        o += " selected";
                    o += ">";
                    htmlEscapeAppend(o, label);
                    o += "</option>";
                } else {
                    o += "<input type=\"radio\"";
                    attr(o, "name", name);
                    attr(o, "value", std::to_string(i + 1));
                    if (i == sel)
                        o += " checked";
                    o += ">";
                    htmlEscapeAppend(o, label);
                }
            }
            if (it->kind == eRpItemSelect)
                o += "</select>";
            break;
        }
        case eRpItemTextArea: {
            auto* a = static_cast<const RpTextArea*>(it->data);
            o += "<textarea";
            attr(o, "name", rowName(a->name, row));
            attr(o, "rows", std::to_string(a->rows));
            attr(o, "cols", std::to_string(a->cols));
            o += ">";
            htmlEscapeAppend(o, a->get ? a->get(e, row) : nullptr);
            o += "</textarea>";
            break;
        }
        case eRpItemFile: {
            auto* f = static_cast<const RpFileField*>(it->data);
            o += "<input type=\"file\"";
            attr(o, "name", rowName(f->name, row));
            if (f->size)
                attr(o, "size", std::to_string(f->size));
            o += ">";
            break;
        }
        case eRpItemRepeat: {
            auto* g = static_cast<const RpRepeatGroup*>(it->data);
            // These values describe an empty range, so a group without a range function, or one
            // that leaves them alone, shows no rows.
            int first = 1, last = 0, step = 1;
            if (g->range)
                g->range(e, &first, &last, &step);
            // A step of zero or less would keep the loop below from moving on.
            if (step < 1)
                step = 1;
            // The range counts from 1, the rows given to the items from 0. At most 4096 rows are
            // made whatever the step: with step 2 the distance stays below 8192.
            for (int r = first; r <= last && r - first < 4096 * step; r += step)
                render(e, g->items, r - 1, page, o, depth + 1);
            break;
        }
        case eRpItemGroup:
            // A plain group keeps the row it stands in, so it can be used inside a repeat group.
            render(e, static_cast<const RpItem*>(it->data), row, page, o, depth + 1);
            break;
        case eRpItemEnd:
            break;
        }
    }
}

// --- form fields ------------------------------------------------------------

const char* itemName(const RpItem* it) {
    // Gives the name under which an item posts its value. Null marks items that post nothing, such
    // as static text, and also a button without a name; findField passes over both.
    switch (it->kind) {
    case eRpItemText:
    case eRpItemPassword:
    case eRpItemHidden: return static_cast<const RpTextField*>(it->data)->name;
    case eRpItemSubmit: return static_cast<const RpButton*>(it->data)->name;
    case eRpItemCheckbox: return static_cast<const RpCheckbox*>(it->data)->name;
    case eRpItemRadio:
    case eRpItemSelect: return static_cast<const RpChoice*>(it->data)->name;
    case eRpItemTextArea: return static_cast<const RpTextArea*>(it->data)->name;
    case eRpItemFile: return static_cast<const RpFileField*>(it->data)->name;
    default: return nullptr;
    }
}

// Asks the program for the range again at the time of the post, so a row that has gone since the
// page was shown is refused. With first 1, last 5 and step 2 the rows 0, 2 and 4 are good; row 1
// gives r = 2, which the step skips.
bool rowInRange(RpEngine* e, const RpRepeatGroup* g, int row) {
    int first = 1, last = 0, step = 1;
    if (g->range)
        g->range(e, &first, &last, &step);
    if (step < 1)
        step = 1;
    int r = row + 1;
    return r >= first && r <= last && (r - first) % step == 0;
}

// Matches a posted name against an item name, "?" standing for a row.
bool nameMatches(const char* pattern, const std::string& name, int* row) {
    std::string p = pattern;
    size_t q = p.find('?');
    // A pattern without "?" must match exactly, and the caller's row is left alone.
    if (q == std::string::npos) {
        if (p != name)
            return false;
        return true;
    }
    std::string pre = p.substr(0, q), post = p.substr(q + 1);
    // The name has to be longer than both fixed parts together, so that at least one digit stands
    // for the row: "port?" takes "port12" as row 12 but not "port".
    if (name.size() <= pre.size() + post.size() || name.compare(0, pre.size(), pre) != 0 ||
        name.compare(name.size() - post.size(), post.size(), post) != 0)
        return false;
    std::string digits = name.substr(pre.size(), name.size() - pre.size() - post.size());
    // Six digits keep the value at 999999 or less, so the sum below cannot overflow an int.
    if (digits.size() > 6)
        return false;
    int v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    *row = v;
    return true;
}

// Searches the items in the order of the page and returns the first that fits, with its row in
// *row, or -1 for an item outside any row.
const RpItem* findField(RpEngine* e, const RpItem* items, const std::string& name, int inRow,
                        const RpRepeatGroup* group, int* row, int depth) {
    if (!items || depth > 8)
        return nullptr;
    for (const RpItem* it = items; it->kind != eRpItemEnd; it++) {
        if (it->kind == eRpItemRepeat) {
            auto* g = static_cast<const RpRepeatGroup*>(it->data);
            // A repeat group starts a search of its own, with itself as the group whose range is
            // asked.
            if (const RpItem* f = findField(e, g->items, name, -1, g, row, depth + 1))
                return f;
            continue;
        }
        if (it->kind == eRpItemGroup) {
            if (const RpItem* f = findField(e, static_cast<const RpItem*>(it->data), name, inRow,
                                            group, row, depth + 1))
                return f;
            continue;
        }
        const char* n = itemName(it);
        if (!n)
            continue;
        int r = inRow;
        bool rowed = group && strchr(n, '?');
        if (!nameMatches(n, name, &r))
            continue;
        // A name that fits but whose row is out of range does not end the search; a later item may
        // still match it.
        if (rowed && !rowInRange(e, group, r))
            continue;
        *row = rowed ? r : inRow;
        return it;
    }
    return nullptr;
}

// Every checkbox of the form not posted is set to 0.
void untickRest(RpEngine* e, Conn& c, const RpItem* items, int row, int depth) {
    if (!items || depth > 8)
        return;
    for (const RpItem* it = items; it->kind != eRpItemEnd; it++) {
        if (it->kind == eRpItemRepeat) {
            auto* g = static_cast<const RpRepeatGroup*>(it->data);
            int first = 1, last = 0, step = 1;
            if (g->range)
                g->range(e, &first, &last, &step);
            if (step < 1)
                step = 1;
            for (int r = first; r <= last && r - first < 4096 * step; r += step)
                untickRest(e, c, g->items, r - 1, depth + 1);
        } else if (it->kind == eRpItemGroup) {
            untickRest(e, c, static_cast<const RpItem*>(it->data), row, depth + 1);
        } else if (it->kind == eRpItemCheckbox) {
            auto* b = static_cast<const RpCheckbox*>(it->data);
            bool seen = false;
            for (auto& t : c.ticked)
                if (t.first == b && t.second == row)
                    seen = true;
            if (!seen && b->set)
                b->set(e, 0, row);
        }
    }
}

// A form may list its own items or leave them out when it stands on the page it returns to. Null
// means that no posted field is known; findField then finds nothing.
const RpItem* formItems(RpEngine* e, const RpObject* form) {
    if (form->formItems)
        return form->formItems;
    const RpObject* page = form->resultPage ? findObject(e, form->resultPage) : nullptr;
    return page ? page->items : nullptr;
}

bool checkToken(RpEngine* e, Conn& c, const std::string& value) {
    if (value.size() != 32)
        return false;
    uint8_t bytes[16];
    for (size_t i = 0; i < 16; i++) {
        char buf[3] = {value[2 * i], value[2 * i + 1], 0};
        char* end = nullptr;
        unsigned long v = strtoul(buf, &end, 16);
        // Both characters have to be taken by the conversion, or the text is not a token.
        if (end != buf + 2)
            return false;
        bytes[i] = static_cast<uint8_t>(v);
    }
    uint64_t t = now(e);
    for (Token& k : e->tokens) {
        if (!k.live || memcmp(k.bytes, bytes, 16) != 0)
            continue;
        k.live = false;   // single use, whatever the outcome
        // The token counts only for the form it was made for, before its expiry, and while its
        // page has not been served again. A page served as number 7 makes tokens with 7; loading
        // it once more raises the count to 8, and the first copy is refused.
        if (k.form != c.obj || t >= k.expiry || k.page >= e->prep.size() ||
            e->prep[k.page] != k.prep)
            return false;
        return true;
    }
    return false;
}

// 0: the field was taken; otherwise a reply was started.
int takeField(RpEngine* e, Conn& c, const std::string& name, const std::string& value) {
    // Until the token has been accepted, no field reaches a setter of the program.
    if (!c.tokenOk) {
        if (name != "FormToken" || !checkToken(e, c, value)) {
            errorReply(e, c, 403, kStaleForm);
            return -1;
        }
        c.tokenOk = true;
        return 0;
    }
    if (name == "FormToken")
        return 0;
    int row = -1;
    const RpItem* it = findField(e, formItems(e, c.obj), name, -1, nullptr, &row, 0);
    // A name the form does not have is passed over; the post goes on.
    if (!it)
        return 0;
    int saved = tCurrent;
    tCurrent = c.n;
    int rc = 0;
    switch (it->kind) {
    case eRpItemText:
    case eRpItemPassword:
    case eRpItemHidden: {
        auto* f = static_cast<const RpTextField*>(it->data);
        uint32_t v = 0;
        // The length is tested first, and a value that fails any test is not handed to a setter.
        // Fields before it have already been set, as each is delivered when it is read.
        bool bad = f->maxLength && value.size() > f->maxLength;
        if (!bad && f->conversion == eRpConvDotted)
            bad = convDotted(value, &v) != 0;
        else if (!bad && f->conversion == eRpConvUnsigned)
            bad = convUnsigned(value, &v) != 0;
        else if (!bad && f->conversion == eRpConvExtAscii)
            bad = convExtAscii(value) != 0;
        if (bad) {
            rc = -1;
        } else if (f->conversion == eRpConvDotted || f->conversion == eRpConvUnsigned) {
            if (f->setU32)
                f->setU32(e, v, row);
        } else if (f->setText) {
            f->setText(e, value.c_str(), row);
        }
        break;
    }
    case eRpItemTextArea: {
        auto* a = static_cast<const RpTextArea*>(it->data);
        if (a->maxLength && value.size() > a->maxLength)
            rc = -1;
        else if (a->set)
            a->set(e, value.c_str(), row);
        break;
    }
    case eRpItemCheckbox: {
        auto* b = static_cast<const RpCheckbox*>(it->data);
        // Remembered even without a setter, and before it is called, so untickRest leaves this
        // checkbox alone.
        c.ticked.emplace_back(b, row);
        if (b->set)
            b->set(e, 1, row);
        break;
    }
    case eRpItemRadio:
    case eRpItemSelect: {
        auto* ch = static_cast<const RpChoice*>(it->data);
        uint32_t v = 0;
        // With three options "1" to "3" are taken and reach the program as 0 to 2; "0" and "4" are
        // refused.
        if (convUnsigned(value, &v) != 0 || v < 1 || v > ch->count)
            rc = -1;
        else if (ch->set)
            ch->set(e, v - 1, row);
        break;
    }
    case eRpItemSubmit:
        c.submitValue = value;
        break;
    default:
        break;
    }
    tCurrent = saved;
    if (rc != 0) {
        logf(e, LOG_INFO, "connection %d: field %s refused", c.n, name.c_str());
        errorReply(e, c, 400, kErrorItem, name.c_str());
        return -1;
    }
    return 0;
}

// --- serving ----------------------------------------------------------------

void servePage(RpEngine* e, Conn& c, const RpObject* obj, int depth);
void renderPage(RpEngine* e, Conn& c, const RpObject* obj);

// Chooses what follows a form or a held reply: the redirect first, then the page the program
// named, then the form's result page, and with none of these an empty 204.
void finishReply(RpEngine* e, Conn& c, const std::string& redirect, const std::string& nextPage) {
    if (!redirect.empty()) {
        redirectReply(e, c, redirect);
        return;
    }
    std::string next = nextPage;
    if (next.empty() && c.obj && (c.obj->kind == eRpObjectForm || c.obj->kind == eRpObjectFormMultipart))
        next = c.obj->resultPage ? c.obj->resultPage : "";
    if (next.empty() && c.obj && c.obj->kind == eRpObjectPage) {
        // Only the rendering is done here: the page's prepare ran before the hold and must not run
        // twice.
        renderPage(e, c, c.obj);   // a page whose prepare held its reply
        return;
    }
    if (next.empty()) {
        Reply r;
        r.status = 204;
        beginReply(e, c, r);
        return;
    }
    const RpObject* o = findObject(e, next);
    if (!o) {
        errorReply(e, c, 404, kNoObject, nullptr, false);
        return;
    }
    servePage(e, c, o, 1);
}

// Called right after a callback to see whether it asked for its reply to be held. The reply may be
// complete by then, which is no problem: the held phase finds it so on its next step.
bool holdIfDelayed(RpEngine* e, Conn& c) {
    std::lock_guard<std::mutex> lock(e->delayMutex);
    Delayed& d = e->delayed[c.n];
    if (!d.held)
        return false;
    c.phase = kHeld;
    return true;
}

void servePage(RpEngine* e, Conn& c, const RpObject* obj, int depth) {
    if (obj->kind == eRpObjectData) {
        // Built from pointer and length, so data with zero bytes in it is sent whole.
        std::string body(static_cast<const char*>(obj->data), obj->length);
        Reply r;
        r.type = RpDataTypeText(obj->type);
        r.body = &body;
        r.dynamic = false;
        beginReply(e, c, r);
        return;
    }
    size_t index = 0;
    findObject(e, obj->url, &index);
    // Counted before the rendering, so tokens of this copy carry the new number and those of
    // earlier copies no longer match.
    e->prep[index]++;
    // What follows the prepare call must see only what this prepare has set, not what an earlier
    // page or the form's process function left.
    c.redirect.clear();
    c.nextPage.clear();
    c.errorStatus = 0;
    c.errorItem = false;
    if (obj->prepare) {
        int saved = tCurrent;
        tCurrent = c.n;
        obj->prepare(e);
        tCurrent = saved;
        // Tested before the other results, since a held page gives its answer later, through the
        // delayed record.
        if (holdIfDelayed(e, c))
            return;
        // With errorRender set, the page itself is shown under the error status, so the code falls
        // through to renderPage.
        if (c.errorStatus && !c.errorRender) {
            programErrorReply(e, c);
            return;
        }
        if (!c.redirect.empty()) {
            std::string url = c.redirect;
            redirectReply(e, c, url);
            return;
        }
        // The depth ends pages that name each other. Pages at depth 0 to 3 may pass the request
        // on; at depth 4 the page itself is rendered.
        if (!c.nextPage.empty() && depth < 4) {
            const RpObject* next = findObject(e, c.nextPage);
            if (!next) {
                errorReply(e, c, 404, kNoObject, nullptr, false);
                return;
            }
            servePage(e, c, next, depth + 1);
            return;
        }
    }
    renderPage(e, c, obj);
}

void renderPage(RpEngine* e, Conn& c, const RpObject* obj) {
    // The index goes through render() to issueToken, which ties each form's token to this page's
    // counter.
    size_t index = 0;
    findObject(e, obj->url, &index);
    std::string body;
    int saved = tCurrent;
    tCurrent = c.n;
    render(e, obj->items, -1, index, body, 0);
    tCurrent = saved;
    Reply r;
    r.body = &body;
    if (c.errorStatus && c.errorRender)
        r.status = c.errorStatus;   // the page itself, under the status its prepare gave
    c.errorStatus = 0;
    beginReply(e, c, r);
}

// Turns the record the hook filled into a reply. A response code without a case here is answered
// with 500.
void callCgiReply(RpEngine* e, Conn& c) {
    RpCgi& g = c.cgi;
    std::string body;
    // A body with a length is copied as bytes. Without one it is read as text ending in a NUL, but
    // only where it is a location or a realm; otherwise the body stays empty.
    if (g.body && g.bodyLength)
        body.assign(g.body, g.bodyLength);
    else if (g.body && (g.responseCode == eRpCgiRedirect || g.responseCode == eRpCgiCredentials))
        body = g.body;   // a location or realm given as text
    Reply r;
    r.body = &body;
    r.type = g.dataType == eRpDataTypeOther && g.namedType ? g.namedType : RpDataTypeText(g.dataType);
    switch (g.responseCode) {
    case eRpCgiSendBody:
        // More parts will come and the total is not known, so no length is sent and the end of the
        // connection ends the body.
        if (g.state == eRpCgiMore)
            r.noLength = true;
        beginReply(e, c, r);
        // Has to come after beginReply, which sets the follow-up to the plain end of a response.
        if (g.state == eRpCgiMore)
            c.after = kAfterCgi;
        return;
    case eRpCgiNoContent:
        r.status = 204;
        r.body = nullptr;
        beginReply(e, c, r);
        return;
    case eRpCgiRedirect:
        redirectReply(e, c, body);
        return;
    case eRpCgiNotModified:
        r.status = 304;
        r.body = nullptr;
        beginReply(e, c, r);
        return;
    case eRpCgiCredentials:
        c.challengeRealm = body;
        errorReply(e, c, 401, kProtected, nullptr, false);
        return;
    default:
        errorReply(e, c, 500, kServerError, nullptr, false);
        return;
    }
}

// The first call fills the request's side of the record; a repeated one keeps it and clears only
// the answer. The result is false when the hook does not take the path.
bool callCgi(RpEngine* e, Conn& c, bool again) {
    RpCgi& g = c.cgi;
    if (!again) {
        g = RpCgi{};
        g.method = static_cast<uint8_t>(c.req.method);
        // The record points into the connection's request and argument, so these must not change
        // before the last repeated call.
        g.path = c.req.path.c_str();
        g.argument = c.cgiArg.data();
        g.argumentLength = static_cast<uint32_t>(c.cgiArg.size());
        g.userName = c.req.hasAuth ? c.req.user.c_str() : "";
        g.password = c.req.hasAuth ? c.req.password.c_str() : "";
        g.modificationDate = kCgiModDate;
    }
    // Set beforehand, so a hook that leaves the record alone has declined the path.
    g.responseCode = eRpCgiNotCgi;
    // A repeated call shows the hook that it is one.
    g.state = again ? eRpCgiMore : eRpCgiComplete;
    g.body = nullptr;
    g.bodyLength = 0;
    int saved = tCurrent;
    tCurrent = c.n;
    e->cfg.externalCgi(e, &g);
    tCurrent = saved;
    return g.responseCode != eRpCgiNotCgi;
}

// A hook that held its reply (RpInitiateDelayedFunction) is called again at
// the completion, on the engine's thread, to fill the record; a refused
// request is not held.
void cgiAnswer(RpEngine* e, Conn& c) {
    // The path is in no object table, so there is no access value of its own and 0 is passed. The
    // built-in check grants 0 to everyone; a program's hook may decide otherwise.
    if (!checkAccess(e, c, 0)) {
        {
            std::lock_guard<std::mutex> lock(e->delayMutex);
            // Takes back a hold the hook may have asked for, so a completion that comes later
            // finds nothing held and does nothing.
            e->delayed[c.n] = Delayed();
        }
        refuseAccess(e, c);
        return;
    }
    if (holdIfDelayed(e, c)) {
        // Tells the held phase to call the hook again instead of choosing a page.
        c.cgiHeld = true;
        return;
    }
    callCgiReply(e, c);
}

void serveCgi(RpEngine* e, Conn& c) {
    if (callCgi(e, c, false)) {
        cgiAnswer(e, c);
        return;
    }
    errorReply(e, c, 404, kNoObject, nullptr, c.req.method == kMethodPost && c.bodyLeft > 0);
}

bool originMatches(const Request& r) {
    if (!r.hasOrigin)
        return true;
    size_t s = r.origin.find("://");
    if (s == std::string::npos || r.host.empty())
        return false;
    std::string host = r.origin.substr(s + 3);
    if (host.size() != r.host.size())
        return false;
    for (size_t i = 0; i < host.size(); i++)
        if (tolower(static_cast<unsigned char>(host[i])) != tolower(static_cast<unsigned char>(r.host[i])))
            return false;
    return true;
}

void startBody(RpEngine* e, Conn& c, Phase phase) {
    c.phase = phase;
    c.lastBody = now(e);
    // The client waits for this line before it sends the body. It goes out through the normal send
    // phase, and the phase wanted is kept in bodyPhase to return to afterwards. With no body to
    // wait for it is not sent.
    if (c.req.expectContinue && c.bodyLeft > 0) {
        c.out = "HTTP/1.1 100 Continue\r\n\r\n";
        c.outPos = 0;
        c.phase = kSend;
        c.after = kAfterContinue;
        c.bodyPhase = phase;
    }
}

void handleHead(RpEngine* e, Conn& c) {
    int status = parseHead(c.head.text(), c.req);
    // The reader is emptied only after its text has been parsed, and is then ready for the next
    // head.
    c.head.reset();
    c.requests++;
    // A connection serves many requests, so whatever an earlier one left has to go before any
    // handler looks at it.
    c.obj = nullptr;
    c.authenticated = false;
    c.closeAfter = false;
    c.redirect.clear();
    c.nextPage.clear();
    c.challengeRealm.clear();
    c.submitValue.clear();
    c.ticked.clear();
    c.tokenOk = false;
    c.uploading = false;
    c.skipPart = false;
    c.bodyDone = false;
    c.cgiArg.clear();
    c.bodyLeft = c.req.hasLength ? c.req.contentLength : 0;
    if (status != 0) {
        // After a head that did not parse, it is not known where the next request would begin.
        c.req.keepAlive = false;
        const ErrorPage& p = status == 411 ? kLengthRequired : status == 501 ? kNotImplemented
                                                                              : kBadRequest;
        errorReply(e, c, status, p);
        return;
    }
    std::string path = c.req.path == "/" ? "/index.html" : c.req.path;
    size_t index = 0;
    const RpObject* obj = findObject(e, path, &index);
    bool post = c.req.method == kMethodPost;
    if (!post && c.bodyLeft > 0)
        c.closeAfter = true;   // a body on a get is not read
    if (obj) {
        c.obj = obj;
        bool isForm = obj->kind == eRpObjectForm || obj->kind == eRpObjectFormMultipart;
        // Forms take only posts and other objects take none. The connection is closed after a
        // refused post, because its body has not been read.
        if (isForm != post) {
            errorReply(e, c, 405, kMethod, nullptr, post);
            return;
        }
        if (!isForm) {
            if (!checkAccess(e, c, obj->access)) {
                refuseAccess(e, c);
                return;
            }
            servePage(e, c, obj, 0);
            return;
        }
        bool mp = c.req.contentType == "multipart/form-data";
        if (mp && obj->kind == eRpObjectForm) {
            errorReply(e, c, 400, kUnexpectedMp);
            return;
        }
        // Refused by the announced length, before any of the body is read.
        if (!mp && c.bodyLeft > kUrlEncodedMax) {
            errorReply(e, c, 413, kInputTooLarge);
            return;
        }
        if (mp && c.req.boundary.empty()) {
            errorReply(e, c, 400, kBadRequest);
            return;
        }
        // Origin and access are both settled before the body is read, so the fields of a refused
        // post do not reach a setter.
        if (!originMatches(c.req)) {
            logf(e, LOG_WARNING, "connection %d: post from another origin refused", c.n);
            errorReply(e, c, 403, kStaleForm);
            return;
        }
        if (!checkAccess(e, c, obj->access)) {
            refuseAccess(e, c);
            return;
        }
        c.multipart = mp;
        c.ue = UrlEncodedParser();
        if (mp)
            c.mp.reset(c.req.boundary);
        startBody(e, c, kReadBody);
        return;
    }
    // Addresses in no object table go to the program's hook. For a post it is called after the
    // whole body has been collected, for other methods at once with the query as argument; when it
    // declines those, the file paths are still tried.
    if (e->cfg.externalCgi) {
        if (post) {
            if (c.bodyLeft > kUrlEncodedMax) {
                errorReply(e, c, 413, kInputTooLarge);
                return;
            }
            startBody(e, c, kReadCgiBody);
            if (c.phase == kReadCgiBody && c.bodyLeft == 0)
                serveCgi(e, c);
            return;
        }
        c.cgiArg = c.req.query;
        if (callCgi(e, c, false)) {
            cgiAnswer(e, c);
            return;
        }
    }
    if (path.compare(0, 4, "/FS/") == 0 && !post) {
        c.fileLeft = 0;
        // Skipping three characters keeps the slash: "/FS/a.txt" is opened as "/a.txt".
        RpErrorCode rc = SfQueueOpenRead(c.n, path.c_str() + 3);
        if (rc == eSfNameTooLong) {
            errorReply(e, c, 414, kInputTooLarge);
            return;
        }
        if (rc != 0) {
            errorReply(e, c, 404, kNoObject, nullptr, false);
            return;
        }
        // The open runs in the background. The send phase has nothing to send yet; pollOp builds
        // the reply once the file's size, type and protection are known.
        c.op = kOpFileOpen;
        c.phase = kSend;
        c.out.clear();
        c.outPos = 0;
        return;
    }
    errorReply(e, c, 404, kNoObject, nullptr, post && c.bodyLeft > 0);
}

void formDone(RpEngine* e, Conn& c) {
    // A post with no fields at all gets here without having shown a token, and is refused like one
    // with a bad token.
    if (!c.tokenOk) {
        errorReply(e, c, 403, kStaleForm);
        return;
    }
    // Runs before the process function, so the program finds the empty checkboxes set as well.
    untickRest(e, c, formItems(e, c.obj), -1, 0);
    c.redirect.clear();
    c.nextPage.clear();
    c.errorStatus = 0;
    c.errorItem = false;
    if (c.obj->process) {
        int saved = tCurrent;
        tCurrent = c.n;
        c.obj->process(e);
        tCurrent = saved;
    }
    if (holdIfDelayed(e, c))
        return;
    if (c.errorStatus) {
        programErrorReply(e, c);
        return;
    }
    // Copies, because servePage clears the connection's own strings while the reply is being
    // chosen.
    std::string redirect = c.redirect, next = c.nextPage;
    finishReply(e, c, redirect, next);
}

// Leaves the input buffer alone: a client may have sent its next request already, and those bytes
// are read as the next head.
void resetRequest(Conn& c) {
    c.req = Request();
    c.obj = nullptr;
    c.out.clear();
    c.outPos = 0;
    c.fileLeft = 0;
    c.after = kAfterResponse;
}

void reopen(RpEngine* e, Conn& c) {
    {
        std::lock_guard<std::mutex> lock(e->delayMutex);
        // Drops a hold of the client that has gone, so that a worker's late completion does not
        // reach the next client on this number.
        e->delayed[c.n] = Delayed();
    }
    int n = c.n;
    // Everything but the number starts afresh, unread input included. If the port refuses to
    // listen again the connection becomes idle, and advance() has nothing to do for it.
    c = Conn();
    c.n = n;
    c.phase = kListening;
    if (StcpOpenPassive(n) != 0) {
        logf(e, LOG_ERR, "connection %d: passive open failed", n);
        c.phase = kIdle;
    }
}

void abortConn(RpEngine* e, Conn& c, const char* why) {
    logf(e, LOG_INFO, "connection %d: %s", c.n, why);
    // The socket first: that ends a receive in flight, so the file slot's
    // close is the connection's one operation.
    StcpAbortConnection(c.n);
    c.op = kOpNone;
    if (c.fileOpen) {
        // With a file open, the connection is used again only after the close has ended; pollOp
        // then calls reopen. The idle phase keeps the timer from aborting it a second time
        // meanwhile.
        c.fileThen = kThenReopen;
        c.phase = kIdle;
        if (SfQueueClose(c.n) == 0) {
            c.op = kOpFileClose;
            return;
        }
    }
    reopen(e, c);
}

void responseDone(RpEngine* e, Conn& c) {
    // An open file is closed first. pollOp calls this function again when that is done, and with
    // fileOpen false it goes on to decide about the connection.
    if (c.fileOpen) {
        c.fileThen = kThenRespond;
        if (SfQueueClose(c.n) == 0) {
            c.op = kOpFileClose;
            return;
        }
        c.fileOpen = false;
    }
    if (c.closeAfter || !c.req.keepAlive || c.requests >= kRequestsMax) {
        c.phase = kClosing;
        return;
    }
    resetRequest(c);
    c.phase = kReadHead;
    // Starts the short limit between requests that RpHandleTimer watches.
    c.idleStart = now(e);
}

bool haveInput(const Conn& c) {
    return c.inPos < c.in.size();
}

void compactInput(Conn& c) {
    if (c.inPos >= c.in.size()) {
        c.in.clear();
        c.inPos = 0;
    }
}

// Returns true in both cases: either a receive is now in flight and the next step polls it, or the
// connection was aborted and has a new state to act on.
bool queueReceive(RpEngine* e, Conn& c) {
    compactInput(c);
    if (StcpReceive(c.n) != 0) {
        abortConn(e, c, "receive refused");
        return true;
    }
    c.op = kOpRecv;
    return true;
}

// One multipart event; returns true to go on.
bool multipartEvent(RpEngine* e, Conn& c, MultipartParser::Event ev) {
    switch (ev) {
    case MultipartParser::kNeedMore:
        return true;
    case MultipartParser::kPartStart:
        c.skipPart = false;
        if (c.mp.isFile()) {
            // The token must have come before the file, or a stranger's post could write a file
            // before it is refused.
            if (!c.tokenOk) {
                errorReply(e, c, 403, kStaleForm);
                return false;
            }
            int row = -1;
            const RpItem* it = findField(e, formItems(e, c.obj), c.mp.partName(), -1, nullptr, &row, 0);
            // The name as the client sent it: what of it is a name is the port's call.
            const std::string& name = c.mp.fileName();
            // A part that is no file field of this form, or a field where no file was chosen, is
            // read to its end and dropped.
            if (!it || it->kind != eRpItemFile || name.empty()) {
                c.skipPart = true;
                return true;
            }
            bool bad = name == "." || name == "..";
            for (char ch : name)
                bad = bad || static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f;
            if (bad) {
                errorReply(e, c, 400, kBadRequest);
                return false;
            }
            const auto* field = static_cast<const RpFileField*>(it->data);
            RpErrorCode rc = SfQueueCreate(c.n, name.c_str(), field->unpack);
            if (rc == eSfBadName) {
                errorReply(e, c, 400, kBadRequest);
                return false;
            }
            if (rc == eSfNameTooLong) {
                errorReply(e, c, 413, kInputTooLarge);
                return false;
            }
            if (rc != 0) {
                errorReply(e, c, 500, kFileSystem);
                return false;
            }
            // The upload counts as begun only when the create has succeeded. advance() polls this
            // operation before the parser is fed again, so no data can arrive ahead of the file.
            c.op = kOpFileCreate;
        }
        return true;
    case MultipartParser::kData:
        // Data of a part that is being dropped ends here.
        if (!c.uploading)
            return true;
        // The write goes on after this function returns, so it needs bytes that stay put; the
        // buffer is not touched until the write has been polled to its end.
        c.writeBuf.assign(c.mp.data(), c.mp.dataLength());
        if (SfQueueWrite(c.n, c.writeBuf.data(), static_cast<uint32_t>(c.writeBuf.size())) != 0) {
            errorReply(e, c, 500, kFileSystem);
            return false;
        }
        c.op = kOpFileWrite;
        return true;
    case MultipartParser::kPartEnd:
        if (c.mp.isFile()) {
            if (c.uploading) {
                c.uploading = false;
                // After the close the body is read on. If the close fails, pollOp answers with the
                // file error.
                c.fileThen = kThenNothing;
                if (SfQueueClose(c.n) != 0) {
                    errorReply(e, c, 500, kFileSystem);
                    return false;
                }
                c.op = kOpFileClose;
            }
            return true;
        }
        return takeField(e, c, c.mp.partName(), c.mp.fieldValue()) == 0;
    case MultipartParser::kDone:
        c.bodyDone = true;
        return true;
    case MultipartParser::kTooLarge:
        errorReply(e, c, 413, kInputTooLarge);
        return false;
    case MultipartParser::kBad:
        errorReply(e, c, 400, kBadRequest);
        return false;
    }
    return false;
}

// Feeds the form's body; returns true while progress is made.
bool readBody(RpEngine* e, Conn& c) {
    size_t avail = c.in.size() - c.inPos;
    // Bytes beyond the announced length belong to the next request and stay in the buffer.
    if (avail > c.bodyLeft)
        avail = static_cast<size_t>(c.bodyLeft);
    if (avail > 0) {
        size_t used = 0;
        const char* p = c.in.data() + c.inPos;
        bool go;
        if (c.multipart) {
            go = multipartEvent(e, c, c.mp.feed(p, avail, &used));
        } else {
            UrlEncodedParser::Event ev = c.ue.feed(p, avail, &used);
            go = true;
            if (ev == UrlEncodedParser::kBad) {
                errorReply(e, c, 400, kBadRequest);
                go = false;
            } else if (ev == UrlEncodedParser::kField) {
                go = takeField(e, c, c.ue.name(), c.ue.value()) == 0;
            }
        }
        c.inPos += used;
        c.bodyLeft -= used;
        if (!go)
            c.closeAfter = true;
        // One event per step: it may have started a file operation, which has to end before the
        // parser gets more.
        return true;
    }
    if (c.multipart) {
        // Events still held by the parser (a part's end after its last data).
        size_t used = 0;
        MultipartParser::Event ev = c.mp.feed(nullptr, 0, &used);
        if (ev != MultipartParser::kNeedMore) {
            if (!multipartEvent(e, c, ev))
                c.closeAfter = true;
            return true;
        }
    }
    if (c.bodyLeft > 0)
        return queueReceive(e, c);
    if (c.multipart) {
        // The announced length was used up before the closing boundary came, so the body is
        // incomplete.
        if (!c.bodyDone) {
            errorReply(e, c, 400, kBadRequest);
            return true;
        }
    } else {
        // The last field is ended by the body's end and not by a separator, so it comes out only
        // here.
        UrlEncodedParser::Event ev = c.ue.finish();
        if (ev == UrlEncodedParser::kBad) {
            errorReply(e, c, 400, kBadRequest);
            return true;
        }
        if (ev == UrlEncodedParser::kField) {
            if (takeField(e, c, c.ue.name(), c.ue.value()) != 0)
                return true;
        }
    }
    formDone(e, c);
    return true;
}

// Polls the operation in flight; false while it runs.
bool pollOp(RpEngine* e, Conn& c) {
    int done = 0;
    RpErrorCode rc = 0;
    switch (c.op) {
    case kOpNone:
        return true;
    case kOpRecv: {
        const char* data = nullptr;
        uint16_t len = 0;
        rc = StcpPollReceive(c.n, &done, &data, &len);
        if (rc == 0 && !done)
            return false;
        c.op = kOpNone;
        // A finished receive without data means that the client closed its side.
        if (rc != 0 || len == 0) {
            abortConn(e, c, rc == eStcpPeerClosed || rc == 0 ? "peer closed" : "receive failed");
            return true;
        }
        c.in.append(data, len);
        // Restarts the limit on a silent body with every piece that arrives.
        c.lastBody = now(e);
        return true;
    }
    case kOpSend:
        rc = StcpPollSend(c.n, &done);
        if (rc == 0 && !done)
            return false;
        c.op = kOpNone;
        if (rc != 0) {
            abortConn(e, c, "send failed");
            return true;
        }
        // A finished send has taken the whole chunk that was queued, so the position moves by that
        // size.
        c.outPos += c.sending;
        c.sending = 0;
        return true;
    case kOpClose:
        rc = StcpPollClose(c.n, &done);
        if (rc == 0 && !done)
            return false;
        c.op = kOpNone;
        if (rc != 0)
            StcpAbortConnection(c.n);
        reopen(e, c);
        return true;
    case kOpFileOpen: {
        uint32_t size = 0;
        RpDataType type = eRpDataTypeText;
        int prot = 1;
        rc = SfPollOpenRead(c.n, &done, &size, &type, &prot);
        if (rc == 0 && !done)
            return false;
        c.op = kOpNone;
        if (rc != 0) {
            errorReply(e, c, 404, kNoObject, nullptr, false);
            return true;
        }
        // Noted before the access check, so a refusal too ends in responseDone, which closes the
        // file.
        c.fileOpen = true;
        // A protected file asks for access value 1, the first realm; an open one asks for 0.
        if (!checkAccess(e, c, prot ? 1 : 0)) {
            refuseAccess(e, c);
            return true;
        }
        Reply r;
        r.type = RpDataTypeText(type);
        r.dynamic = false;
        r.lengthGiven = true;
        r.length = size;
        beginReply(e, c, r);
        // For a HEAD request nothing is left to read, and the file is closed right after the
        // header.
        c.fileLeft = isHead(c) ? 0 : size;
        return true;
    }
    case kOpFileRead: {
        int result = 0;
        uint32_t got = 0;
        rc = SfPollRead(c.n, &done, &result, &got);
        if (rc == 0 && !done)
            return false;
        c.op = kOpNone;
        // A read that brings nothing while bytes are due, or more than are due, would break the
        // length the client was told.
        if (rc != 0 || got > c.fileLeft || (got == 0 && c.fileLeft > 0)) {
            // The length is already sent: only closing tells the client.
            abortConn(e, c, "file read failed");
            return true;
        }
        c.fileLeft -= got;
        // The piece becomes the output, so it is sent before the next one is read, and only one
        // piece of a file is held at a time.
        c.out.assign(c.fileBuf.data(), got);
        c.outPos = 0;
        return true;
    }
    case kOpFileCreate:
        rc = SfPollCreate(c.n, &done);
        if (rc == 0 && !done)
            return false;
        c.op = kOpNone;
        if (rc != 0) {
            errorReply(e, c, 500, kFileSystem);
            c.closeAfter = true;
            return true;
        }
        c.fileOpen = true;
        c.uploading = true;
        return true;
    case kOpFileWrite: {
        uint32_t wrote = 0;
        rc = SfPollWrite(c.n, &done, &wrote);
        if (rc == 0 && !done)
            return false;
        c.op = kOpNone;
        // Writing fewer bytes than asked counts as a failure. The file stays marked open, and
        // responseDone closes it after the error page.
        if (rc != 0 || wrote != c.writeBuf.size()) {
            c.uploading = false;
            errorReply(e, c, 500, kFileSystem);
            c.closeAfter = true;
        }
        return true;
    }
    case kOpFileClose: {
        rc = SfPollClose(c.n, &done);
        if (rc == 0 && !done)
            return false;
        c.op = kOpNone;
        c.fileOpen = false;
        // Taken and cleared before it is acted on, as the calls below start new work on this
        // connection.
        FileThen then = c.fileThen;
        c.fileThen = kThenNothing;
        if (then == kThenReopen) {
            reopen(e, c);
        } else if (then == kThenRespond) {
            responseDone(e, c);
        } else if (rc != 0 && c.phase == kReadBody) {
            errorReply(e, c, 500, kFileSystem);
        }
        return true;
    }
    }
    return true;
}

// One move of the connection's machine; false when it waits.
bool advance(RpEngine* e, Conn& c) {
    // A connection has one operation in flight at most, so the phase is not looked at until it has
    // ended.
    if (c.op != kOpNone)
        return pollOp(e, c);
    switch (c.phase) {
    case kIdle:
        return false;
    case kListening: {
        int done = 0;
        uint32_t remote = 0, local = 0;
        uint16_t port = 0;
        if (StcpQueryConnection(c.n, &done, &remote, &local, &port) != 0 || !done)
            return false;
        c.remoteIp = remote;
        c.localIp = local;
        c.localPort = port;
        c.phase = kReadHead;
        c.requests = 0;
        c.headStart = c.idleStart = now(e);
        return true;
    }
    case kReadHead: {
        if (!haveInput(c))
            return queueReceive(e, c);
        // The limit for a head runs from its first bytes, not from the idle time before them.
        if (!c.head.started())
            c.headStart = now(e);
        size_t used = 0;
        HeadReader::Status s = c.head.feed(c.in.data() + c.inPos, c.in.size() - c.inPos, &used);
        c.inPos += used;
        if (s == HeadReader::kMore)
            return true;
        if (s == HeadReader::kTooLarge) {
            c.head.reset();
            c.requests++;
            // The end of such a head was not found, so nothing after it could be read as a
            // request.
            c.req.keepAlive = false;
            errorReply(e, c, 431, kInputTooLarge);
        } else if (s == HeadReader::kBad) {
            c.head.reset();
            c.requests++;
            c.req.keepAlive = false;
            errorReply(e, c, 400, kBadRequest);
        } else {
            handleHead(e, c);
        }
        return true;
    }
    case kReadBody:
        return readBody(e, c);
    case kReadCgiBody: {
        size_t avail = c.in.size() - c.inPos;
        if (avail > c.bodyLeft)
            avail = static_cast<size_t>(c.bodyLeft);
        // Collects the body in the hook's argument, across as many receives as it takes.
        c.cgiArg.append(c.in, c.inPos, avail);
        c.inPos += avail;
        c.bodyLeft -= avail;
        if (c.bodyLeft > 0)
            return queueReceive(e, c);
        serveCgi(e, c);
        return true;
    }
    case kSend: {
        // The order matters: buffered output first, then the next piece of a file, and only when
        // both are used up the follow-up in c.after.
        if (c.outPos < c.out.size()) {
            size_t left = c.out.size() - c.outPos;
            // An output of 20000 bytes goes out as 8192, 8192 and 3616.
            c.sending = static_cast<uint16_t>(left > kSendChunk ? kSendChunk : left);
            if (StcpQueueSend(c.n, c.out.data() + c.outPos, c.sending) != 0) {
                abortConn(e, c, "send refused");
                return true;
            }
            c.op = kOpSend;
            return true;
        }
        if (c.fileLeft > 0) {
            c.fileBuf.resize(kFileChunk);
            uint32_t want = c.fileLeft < kFileChunk ? c.fileLeft : kFileChunk;
            if (SfQueueRead(c.n, c.fileBuf.data(), want) != 0) {
                abortConn(e, c, "file read refused");
                return true;
            }
            c.op = kOpFileRead;
            return true;
        }
        if (c.after == kAfterContinue) {
            c.after = kAfterResponse;
            c.out.clear();
            c.outPos = 0;
            // The interim line has gone out; now the body is read in the phase startBody had kept.
            c.phase = c.bodyPhase;
            c.lastBody = now(e);
            return true;
        }
        if (c.after == kAfterCgi) {
            // Asks the hook for the next part of its body. While it reports more, the follow-up
            // stays and it is asked again after each part; the first answer without more makes its
            // part the last.
            callCgi(e, c, true);
            c.out.clear();
            c.outPos = 0;
            if (c.cgi.body && c.cgi.bodyLength && !isHead(c))
                c.out.assign(c.cgi.body, c.cgi.bodyLength);
            if (c.cgi.state != eRpCgiMore)
                c.after = kAfterResponse;
            return true;
        }
        responseDone(e, c);
        return true;
    }
    case kHeld: {
        std::string redirect, next;
        {
            // The lock covers only the copy. The reply is built after it is released, because
            // servePage ends in holdIfDelayed, which locks the same mutex and would wait for
            // itself.
            std::lock_guard<std::mutex> lock(e->delayMutex);
            Delayed& d = e->delayed[c.n];
            if (!d.complete)
                return false;
            redirect = d.redirect;
            next = d.nextPage;
            d = Delayed();
        }
        if (c.cgiHeld) {
            // The hook's repeated call (state 1) fills the record on this thread.
            c.cgiHeld = false;
            if (!callCgi(e, c, true))
                c.cgi.responseCode = eRpCgiServerError;
            callCgiReply(e, c);
            return true;
        }
        finishReply(e, c, redirect, next);
        return true;
    }
    case kClosing:
        if (StcpCloseConnection(c.n) != 0) {
            StcpAbortConnection(c.n);
            reopen(e, c);
            return true;
        }
        c.op = kOpClose;
        return true;
    }
    return false;
}

// A handle is good only while it is the running engine, so calls with null or with the handle of a
// stopped engine come back without effect.
RpEngine* engineOf(RpHandle h) {
    return h && h == gEngine ? h : nullptr;
}

} // namespace

// --- engine calls -------------------------------------------------------------

RpHandle RpInitEngine(const RpConfig* config) {
    // A second engine is refused until RpStopEngine has ended the first.
    if (gEngine)
        return nullptr;
    auto* e = new RpEngine();
    if (config)
        e->cfg = *config;
    if (!e->cfg.nowMs)
        e->cfg.nowMs = monotonicMs;
    if (!e->cfg.log)
        e->cfg.log = syslogText;
    if (!e->cfg.random)
        e->cfg.random = systemRandom;
    for (int i = 0; i < kRpConnections; i++)
        e->conns[i].n = i;
    for (int i = 0; i < kRpRealms; i++)
        e->realms[i].name = "Realm" + std::to_string(i + 1);
    gEngine = e;
    return e;
}

// Refused after the start, because the list is handed to the socket port only once, there. The two
// vectors run side by side, one entry per port.
RpErrorCode RpAddPort(RpHandle h, uint16_t port, int secure) {
    RpEngine* e = engineOf(h);
    if (!e || e->started)
        return eRpNotReady;
    if (e->ports.size() >= kRpMaxPorts)
        return eRpNoRoom;
    e->ports.push_back(port);
    e->secure.push_back(secure ? 1 : 0);
    return eRpNoError;
}

// Only pointers are kept, so the caller's table has to live as long as the engine. An entry
// without an address ends the call, and the entries before it stay added.
RpErrorCode RpAddObjects(RpHandle h, const RpObject* objects, size_t count) {
    RpEngine* e = engineOf(h);
    if (!e || !objects)
        return eRpBadArgument;
    for (size_t i = 0; i < count; i++) {
        if (!objects[i].url)
            return eRpBadArgument;
        e->objects.push_back(&objects[i]);
        // One counter per object at the same index, used to tell old copies of a page from new
        // ones.
        e->prep.push_back(0);
    }
    return eRpNoError;
}

RpErrorCode RpStartEngine(RpHandle h) {
    RpEngine* e = engineOf(h);
    if (!e || e->started)
        return eRpNotReady;
    // The thread that starts the engine counts as its own: setReply and the error calls write to a
    // connection only from here, so it must also be the one that runs the tasks.
    e->thread = std::this_thread::get_id();
    RpErrorCode rc = StcpStartUp();
    if (rc == 0)
        rc = StcpSetPorts(static_cast<int>(e->ports.size()), e->ports.data(), e->secure.data());
    if (rc == 0)
        rc = SfStartUp(kRpConnections);
    if (rc != 0) {
        logf(e, LOG_ERR, "engine start failed: %d", static_cast<int>(rc));
        StcpShutDown();
        return rc;
    }
    e->started = true;
    return eRpNoError;
}

RpErrorCode RpStopEngine(RpHandle h) {
    RpEngine* e = engineOf(h);
    if (!e)
        return eRpNotReady;
    if (e->started) {
        // Clients in the middle of a request are cut off before the ports are shut down. The
        // engine is deleted last, and the handle is of no use afterwards.
        for (Conn& c : e->conns)
            if (c.phase != kIdle && c.phase != kListening)
                StcpAbortConnection(c.n);
        StcpShutDown();
        SfShutDown();
    }
    gEngine = nullptr;
    delete e;
    return eRpNoError;
}

RpErrorCode RpSetRealmName(RpHandle h, int realm, const char* name) {
    RpEngine* e = engineOf(h);
    // The name is sent to clients between quotes in a header, so quotes and controls are refused
    // here, and so is a name over 63 characters.
    if (!e || realm < 0 || realm >= kRpRealms || !name || strlen(name) > 63 || strchr(name, '"'))
        return eRpBadArgument;
    for (const char* p = name; *p; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
            return eRpBadArgument;
    e->realms[realm].name = name;
    return eRpNoError;
}

// Level 0 opens the realm to everyone in RpCheckRealmAccess; with level 2 a user's credentials are
// needed.
RpErrorCode RpSetRealmLevel(RpHandle h, int realm, int level) {
    RpEngine* e = engineOf(h);
    if (!e || realm < 0 || realm >= kRpRealms || (level != 0 && level != 2))
        return eRpBadArgument;
    e->realms[realm].level = level;
    return eRpNoError;
}

// Adds a user or, when the name is known, changes the existing entry in place. The realms are a
// bit mask like an object's access. An address of 0 allows any address, and a timeout of 0 sets no
// idle limit.
RpErrorCode RpAddUser(RpHandle h, const char* name, const char* password, uint8_t realms,
                      uint32_t ipRestriction, uint32_t timeoutSeconds) {
    RpEngine* e = engineOf(h);
    if (!e || !name || !password)
        return eRpBadArgument;
    size_t nl = strlen(name), pl = strlen(password);
    if (nl == 0 || nl > kRpUserNameMax || pl > kRpPasswordMax)
        return eRpBadArgument;
    User* slot = nullptr;
    for (User& u : e->users)
        if (u.used && u.name == name)
            slot = &u;
    if (slot) {
        if (!ctEqual(slot->password, slot->passwordLength, password, pl))
            slot->authorised = false;   // a new password ends what the old one opened
    } else {
        for (User& u : e->users)
            if (!u.used) {
                slot = &u;
                break;
            }
        if (!slot)
            return eRpNoRoom;
        *slot = User();
        slot->used = true;
        slot->name = name;
    }
    // Clears the whole buffer first, so that nothing of a longer old password stays behind the new
    // one.
    memset(slot->password, 0, sizeof slot->password);
    memcpy(slot->password, password, pl);
    slot->passwordLength = pl;
    slot->realms = realms;
    slot->ip = ipRestriction;
    slot->timeout = timeoutSeconds;
    return eRpNoError;
}

RpErrorCode RpFirstPass(RpHandle h) {
    RpEngine* e = engineOf(h);
    if (!e || !e->started)
        return eRpNotReady;
    // All connections are set listening before the first task runs, so none is served while others
    // are still closed.
    for (Conn& c : e->conns) {
        c.phase = kListening;
        RpErrorCode rc = StcpOpenPassive(c.n);
        if (rc != 0) {
            logf(e, LOG_ERR, "passive open of connection %d failed: %d", c.n, static_cast<int>(rc));
            return rc;
        }
    }
    for (Conn& c : e->conns)
        AllegroConnectionTask(e, c.n);
    return eRpNoError;
}

// Has to be called regularly: the time limits are tested nowhere else. Connections that are
// sending, held or closing are not timed here.
RpErrorCode RpHandleTimer(RpHandle h) {
    RpEngine* e = engineOf(h);
    if (!e || !e->started)
        return eRpNotReady;
    uint64_t t = now(e);
    for (Conn& c : e->conns) {
        if (c.phase == kReadHead) {
            // Waiting means that not one byte of the next head is there. A used connection may
            // wait 2 s and a new one 10 s; once bytes have come, the head has 10 s from its
            // beginning, so sending it slowly does not extend the limit.
            bool waiting = !c.head.started() && !haveInput(c);
            if (waiting && c.requests > 0 && t - c.idleStart >= kIdleLimitMs)
                abortConn(e, c, "idle between requests");
            else if (waiting && c.requests == 0 && t - c.idleStart >= kHeadLimitMs)
                abortConn(e, c, "no request");
            else if (!waiting && t - c.headStart >= kHeadLimitMs)
                abortConn(e, c, "head not complete in time");
        } else if ((c.phase == kReadBody || c.phase == kReadCgiBody) && t - c.lastBody >= kBodyLimitMs) {
            abortConn(e, c, "body silent");
        }
    }
    return eRpNoError;
}

RpErrorCode AllegroConnectionTask(RpHandle h, stcpConnection n) {
    RpEngine* e = engineOf(h);
    if (!e || !e->started)
        return eRpNotReady;
    if (n < 0 || n >= kRpConnections) {
        logf(e, LOG_ERR, "AllegroConnectionTask, bad connection number: %d\n", n);
        return eRpBadConnection;
    }
    Conn& c = e->conns[n];
    int saved = tCurrent;
    tCurrent = n;
    int steps = 0;
    // Steps on until the connection has to wait. After 512 steps it asks to be woken again and
    // gives way, so one busy client cannot keep the thread from the others.
    while (advance(e, c)) {
        if (++steps >= kStepsMax) {
            RpPortWakeEngine(n);
            break;
        }
    }
    tCurrent = saved;
    return eRpNoError;
}

// Grants access when one of the realms in the mask is open or when the credentials fit a user who
// has one of them. Otherwise it leaves a realm name for the challenge and returns 0.
int RpCheckRealmAccess(RpHandle h, uint16_t access) {
    RpEngine* e = engineOf(h);
    Conn* c = current(e);
    if (!c)
        return 0;
    if (access == 0)
        return 1;
    for (int i = 0; i < kRpRealms; i++)
        if ((access & (1u << i)) && e->realms[i].level == 0)
            return 1;
    if (c->req.hasAuth) {
        // During a lock even the right password is not compared, so an answer tells nothing about
        // a guess.
        if (lockedOut(e, c->remoteIp)) {
            // refused unchecked
        } else {
            User* found = nullptr;
            bool match = false;
            for (User& u : e->users) {
                if (!u.used || u.name != c->req.user)
                    continue;
                found = &u;
                match = ctEqual(u.password, u.passwordLength, c->req.password.data(),
                                c->req.password.size());
            }
            // An unknown name gets a comparison of the same kind, so that its answer does not come
            // back sooner and show which names exist.
            if (!found) {
                char dummy[kRpPasswordMax + 1] = {};
                ctEqual(dummy, 0, c->req.password.data(), c->req.password.size());
            }
            // The right password is not enough: the address and at least one realm must fit as
            // well, and a miss in any of them is counted as a failure.
            if (match && (found->ip == 0 || found->ip == c->remoteIp) && (found->realms & access)) {
                uint64_t t = now(e);
                // With a timeout of 300 s, a request 301 s after the last one from the same
                // address is asked for its password again. The mark is cleared with it, so the
                // same credentials are accepted at the next try.
                bool stale = found->timeout && found->authorised && found->authIp == c->remoteIp &&
                             t - found->authLast > static_cast<uint64_t>(found->timeout) * 1000u;
                if (!stale) {
                    found->authorised = true;
                    found->authIp = c->remoteIp;
                    found->authLast = t;
                    c->authenticated = true;
                    return 1;
                }
                found->authorised = false;   // idle too long: asked again once
            } else {
                logf(e, LOG_NOTICE, "connection %d: wrong credentials from %s", c->n,
                     formatDotted(c->remoteIp).c_str());
                noteFailure(e, c->remoteIp);
            }
        }
    }
    // The challenge names the lowest realm in the mask, or the first realm when the mask has no
    // bit among those that exist.
    for (int i = 0; i < kRpRealms; i++)
        if (access & (1u << i)) {
            c->challengeRealm = e->realms[i].name;
            break;
        }
    if (c->challengeRealm.empty())
        c->challengeRealm = e->realms[0].name;
    return 0;
}

// The number identifies the request to other threads: RpSetCurrentConnection and
// RpCompleteDelayedFunction take it. Outside a callback it is -1.
int RpGetConnection(RpHandle h) {
    return current(engineOf(h)) ? tCurrent : -1;
}

uint32_t RpGetContentLength(RpHandle h) {
    Conn* c = current(engineOf(h));
    return c ? static_cast<uint32_t>(c->req.contentLength) : 0;
}

int RpGetKeepAlive(RpHandle h) {
    Conn* c = current(engineOf(h));
    return c && c->req.keepAlive ? 1 : 0;
}

uint32_t RpGetRemoteIpAddress(RpHandle h) {
    Conn* c = current(engineOf(h));
    return c ? c->remoteIp : 0;
}

uint32_t RpGetLocalIpAddress(RpHandle h) {
    Conn* c = current(engineOf(h));
    return c ? c->localIp : 0;
}

uint16_t RpGetLocalPort(RpHandle h) {
    Conn* c = current(engineOf(h));
    return c ? c->localPort : 0;
}

// Like the other calls that return text, it points into the connection's request, which the next
// request replaces; a caller that needs it longer has to copy it.
const char* RpGetHostName(RpHandle h) {
    Conn* c = current(engineOf(h));
    return c ? c->req.host.c_str() : "";
}

const char* RpGetUserName(RpHandle h) {
    Conn* c = current(engineOf(h));
    return c && c->req.hasAuth ? c->req.user.c_str() : "";
}

const char* RpGetPassword(RpHandle h) {
    Conn* c = current(engineOf(h));
    return c && c->req.hasAuth ? c->req.password.c_str() : "";
}

const char* RpGetSubmitButtonValue(RpHandle h) {
    Conn* c = current(engineOf(h));
    return c ? c->submitValue.c_str() : "";
}

const char* RpGetRequestPath(RpHandle h) {
    Conn* c = current(engineOf(h));
    return c ? c->req.path.c_str() : "";
}

const char* RpGetQueryString(RpHandle h) {
    Conn* c = current(engineOf(h));
    return c ? c->req.query.c_str() : "";
}

// Copies at most max values and returns how many; further ones in the request are left out.
int RpGetIndexValues(RpHandle h, uint32_t* values, int max) {
    Conn* c = current(engineOf(h));
    if (!c || !values || max <= 0)
        return 0;
    int n = 0;
    for (uint32_t v : c->req.index) {
        if (n >= max)
            break;
        values[n++] = v;
    }
    return n;
}

const char* RpGetUrlState(RpHandle h) {
    Conn* c = current(engineOf(h));
    return c ? c->req.urlState.c_str() : "";
}

uint8_t RpGetMethod(RpHandle h) {
    Conn* c = current(engineOf(h));
    return c ? static_cast<uint8_t>(c->req.method) : 0;
}

namespace {

void setReply(RpHandle h, const char* url, bool redirect) {
    RpEngine* e = engineOf(h);
    if (!e || !url || tCurrent < 0 || tCurrent >= kRpConnections)
        return;
    {
        std::lock_guard<std::mutex> lock(e->delayMutex);
        Delayed& d = e->delayed[tCurrent];
        // While a reply is held, any thread may set where it leads, through the record under the
        // lock. Once it is complete, later changes are ignored.
        if (d.held) {
            if (!d.complete)
                (redirect ? d.redirect : d.nextPage) = url;
            return;
        }
    }
    // Without a hold the text goes to the connection itself, which has no lock and belongs to the
    // engine's thread.
    if (std::this_thread::get_id() != e->thread)
        return;   // only a held reply is reached from other threads
    (redirect ? e->conns[tCurrent].redirect : e->conns[tCurrent].nextPage) = url;
}

} // namespace

void RpSetRedirect(RpHandle h, const char* url) {
    setReply(h, url, true);
}

void RpSetNextPage(RpHandle h, const char* url) {
    setReply(h, url, false);
}

void RpSetErrorStatus(RpHandle h, int status, const char* text) {
    RpEngine* e = engineOf(h);
    if (!e || tCurrent < 0 || tCurrent >= kRpConnections || status < 400 || status > 599 ||
        std::this_thread::get_id() != e->thread)
        return;
    Conn& c = e->conns[tCurrent];
    c.errorStatus = status;
    // No text means that the page itself is shown under the error status; with a text, even an
    // empty one, the client gets the engine's error page.
    c.errorRender = text == nullptr;
    c.errorItem = false;
    c.errorText = text ? text : "";
}

void RpSetErrorItem(RpHandle h, const char* field, const char* text) {
    // Called first, because it clears the item mark that is set below. The text passed is never
    // null, so the error page is chosen and not the form's page.
    RpSetErrorStatus(h, 400, text ? text : "");
    RpEngine* e = engineOf(h);
    if (!e || tCurrent < 0 || tCurrent >= kRpConnections || std::this_thread::get_id() != e->thread)
        return;
    Conn& c = e->conns[tCurrent];
    c.errorItem = true;
    c.errorText = std::string(field ? field : "") + ": " + (text ? text : "");
}

// Called from a callback whose answer is not ready yet. The record is started afresh, and the
// number returned is what the worker later gives to RpCompleteDelayedFunction.
int RpInitiateDelayedFunction(RpHandle h) {
    RpEngine* e = engineOf(h);
    if (!e || tCurrent < 0 || tCurrent >= kRpConnections)
        return -1;
    std::lock_guard<std::mutex> lock(e->delayMutex);
    Delayed& d = e->delayed[tCurrent];
    d = Delayed();
    d.held = true;
    return tCurrent;
}

// Changes the connection of the calling thread only and returns the previous one to be put back.
// The number is not checked here; the calls that use it test its range.
int RpSetCurrentConnection(RpHandle, int c) {
    int prev = tCurrent;
    tCurrent = c;
    return prev;
}

void RpCompleteDelayedFunction(RpHandle h, int c) {
    RpEngine* e = engineOf(h);
    if (!e || c < 0 || c >= kRpConnections)
        return;
    {
        std::lock_guard<std::mutex> lock(e->delayMutex);
        Delayed& d = e->delayed[c];
        if (!d.held || d.complete)
            return;   // the client has gone, or it was completed already
        d.complete = true;
    }
    // Wakes the engine after the lock is released, so its thread does not run straight into it.
    // The reply itself is built there, in the held phase.
    RpPortWakeEngine(c);
}

// Writes as much of the escaped text as fits, with a NUL at the end, and returns its length
// without the NUL.
size_t RpHtmlEscape(const char* in, char* out, size_t size) {
    if (!out || size == 0)
        return 0;
    std::string s;
    htmlEscapeAppend(s, in);
    size_t n = s.size() < size - 1 ? s.size() : size - 1;
    // never cut an entity in half
    while (n > 0 && n < s.size()) {
        size_t amp = s.rfind('&', n - 1);
        if (amp == std::string::npos || s.find(';', amp) < n)
            break;
        n = amp;
    }
    memcpy(out, s.data(), n);
    out[n] = '\0';
    return n;
}

RpDataType RpDataTypeForName(const char* name) {
    static const struct {
        const char* ext;
        RpDataType type;
    } kTable[] = {
        {"html", eRpDataTypeHtml}, {"htm", eRpDataTypeHtml}, {"txt", eRpDataTypeText},
        {"log", eRpDataTypeText},  {"cfg", eRpDataTypeText}, {"xml", eRpDataTypeXml},
        {"gif", eRpDataTypeGif},   {"jpg", eRpDataTypeJpeg}, {"jpeg", eRpDataTypeJpeg},
        {"png", eRpDataTypePng},   {"css", eRpDataTypeCss},  {"js", eRpDataTypeJs},
        {"cer", eRpDataTypeCert},  {"crt", eRpDataTypeCert}, {"tar", eRpDataTypeBinary},
        {"gz", eRpDataTypeBinary}, {"tgz", eRpDataTypeBinary}, {"bin", eRpDataTypeBinary},
    };
    // Only the last extension counts, so "backup.tar.gz" is looked up as "gz", ignoring case. A
    // dot in a folder's name is no extension: "a.d/readme" is text, as is any ending not in the
    // table.
    const char* dot = name ? strrchr(name, '.') : nullptr;
    if (!dot || strchr(dot, '/'))
        return eRpDataTypeText;
    for (const auto& t : kTable)
        if (strcasecmp(dot + 1, t.ext) == 0)
            return t.type;
    return eRpDataTypeText;
}

// Types without a name of their own go out as plain text. For eRpDataTypeOther, callCgiReply puts
// the hook's own type in place of this one when it gave one.
const char* RpDataTypeText(RpDataType t) {
    switch (t) {
    case eRpDataTypeHtml: return "text/html";
    case eRpDataTypeGif: return "image/gif";
    case eRpDataTypeJpeg: return "image/jpeg";
    case eRpDataTypePng: return "image/png";
    case eRpDataTypeCss: return "text/css";
    case eRpDataTypeJs: return "application/javascript";
    case eRpDataTypeBinary: return "application/octet-stream";
    case eRpDataTypeCert: return "application/x-x509-ca-cert";
    case eRpDataTypeXml: return "text/xml";
    case eRpDataTypeBmp: return "image/bmp";
    case eRpDataTypeCsv: return "text/csv";
    case eRpDataTypeOther:
    case eRpDataTypeNone:
    case eRpDataTypeText:
    default: return "text/plain";
    }
}
