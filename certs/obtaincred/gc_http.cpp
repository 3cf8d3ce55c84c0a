// The HTTP/1.1 client of the CA chain fetch.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gc_common.h"
#include "gc_http.h"
#include "gc_key.h"
#include "sec_kit.h"

// Fetches one document by plain HTTP and turns the answer into DER certificates. GC_httpGet splits
// the URL, connects to the host or the proxy, sends a single GET and hands the growing buffer to
// GC_httpParse after each read until the answer is whole or refused. GC_caCertsFromAnswer then has
// the kit decode the filled answer according to its status and content type. The waits for
// connecting, sending and receiving share one deadline, read from the clock behind gClock, which
// GC_setClock can replace.
#define GC_SRCFILE "gc_io.c"

namespace {

// The monotonic clock does not jump when the date is set, so deadlines hold even if the time is
// corrected during a run. The seconds are widened before the multiplication so that a 32-bit
// time_t cannot overflow.
int64_t systemNowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
// nanosleep writes the remaining time back into ts, so an interrupted pause continues with the
// rest instead of starting over. 1500 ms becomes 1 s and 500000000 ns.
void systemSleepMs(int64_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    // A noted termination signal ends the pause.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR && !GC_stopRequested()) {
    }
}
const GcClock kSystemClock = {systemNowMs, systemSleepMs};
// Never null, because GC_setClock turns null into the system clock; callers use it without a test.
// Only the pointer is kept, so a replacement clock must outlive its use.
const GcClock* gClock = &kSystemClock;

struct Url {
    std::string host;
    std::string port = "80";
    std::string target;  // path and query
};

bool parseUrl(const std::string& url, Url* u) {
    if (url.compare(0, 7, "http://") != 0)
        return false;
    const size_t start = 7;
    const size_t slash = url.find('/', start);
    std::string authority = url.substr(start, slash == std::string::npos ? std::string::npos
                                                                         : slash - start);
    u->target = slash == std::string::npos ? "/" : url.substr(slash);
    const size_t colon = authority.rfind(':');
    // Without a colon the default port stays. A colon with nothing behind it leaves the port
    // empty, which is refused below.
    if (colon != std::string::npos) {
        u->port = authority.substr(colon + 1);
        authority.resize(colon);
    }
    u->host = authority;
    if (u->host.empty() || u->port.empty() || u->port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    for (char c : u->target + u->host)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return false;  // nothing that could split the request line
    return true;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Waits for fd until the deadline: 1 ready, 0 timed out, -1 error.
int waitFd(int fd, short events, int64_t deadline) {
    for (;;) {
        const int64_t left = deadline - gClock->nowMs();
        if (left <= 0)
            return 0;
        pollfd p{fd, events, 0};
        // Each poll lasts at most one second, so a stop request is noticed soon even when the
        // signal did not interrupt this call. After a slice or an EINTR the remaining time is
        // worked out anew. A positive result also covers error and hang-up events, so the caller
        // learns the real state from its next socket call.
        const int r = poll(&p, 1, left > 1000 ? 1000 : static_cast<int>(left));
        if (r > 0)
            return 1;
        if ((r < 0 && errno != EINTR) || GC_stopRequested())
            return -1;
    }
}

// Tries the resolved addresses in order and returns the first socket that connects, which the
// caller must close. The deadline covers all of them together, so a silent first address uses up
// time for the others. The socket stays non-blocking: wait with waitFd before sending or
// receiving.
int connectTo(const Url& u, int64_t deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &res) != 0)
        return -1;
    int fd = -1;
    for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0)
            continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0)
            break;
        int err = 0;
        socklen_t el = sizeof err;
        // A non-blocking connect normally reports EINPROGRESS, and the socket turns writable on
        // failure as well as on success. Only SO_ERROR tells the two apart.
        if (errno != EINPROGRESS || waitFd(fd, POLLOUT, deadline) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    return fd;
}

// Chunked body from p (after the headers): 0 done, 1 more, -1 bad.
int dechunk(const char* p, const char* end, std::vector<unsigned char>* body) {
    // Each pass starts again at the first chunk, since the caller presents the whole buffer every
    // time; what an incomplete earlier pass decoded has to go.
    body->clear();
    for (;;) {
        const char* eol = static_cast<const char*>(memmem(p, static_cast<size_t>(end - p), "\r\n", 2));
        if (!eol)
            return 1;
        char* stop = nullptr;
        // strtoul stops at the first character that is not a hex digit, so a chunk extension is
        // ignored: "1a;x=y" gives 26.
        const unsigned long n = strtoul(std::string(p, eol).c_str(), &stop, 16);
        // The limit is tested before n + 2 is computed below, so that sum cannot wrap; an
        // overflowing size comes back as ULONG_MAX and is refused here too.
        if (stop == nullptr || eol == p || n > kGcHttpMaxBody)
            return -1;
        p = eol + 2;
        if (n == 0)
            return 0;  // trailers are not read
        // The chunk and its closing CRLF must both be present, 7 bytes for a chunk of 5, or the
        // reads of p[n] and p[n + 1] would pass the end.
        if (static_cast<size_t>(end - p) < n + 2)
            return 1;
        body->insert(body->end(), p, p + n);
        if (body->size() > kGcHttpMaxBody || p[n] != '\r' || p[n + 1] != '\n')
            return -1;
        p += n + 2;
    }
}

}  // namespace

void GC_setClock(const GcClock* clock) { gClock = clock ? clock : &kSystemClock; }
const GcClock& GC_clock() { return *gClock; }

// Keeps no state between calls: the head is read from the start each time, and out is overwritten
// even when more bytes are needed. Use out only after a result of 0.
int GC_httpParse(const unsigned char* data, size_t len, GcHttpAnswer* out, bool closed) {
    const char* s = reinterpret_cast<const char*>(data);
    const char* end = s + len;
    const char* hdrEnd = static_cast<const char*>(memmem(s, len, "\r\n\r\n", 4));
    if (!hdrEnd)
        return len > 8192 ? -1 : 1;
    const std::string head(s, hdrEnd);
    // In "HTTP/1.1 200" the space is at index 8 and the status at 9 to 11, hence at least 12
    // characters.
    if (head.compare(0, 7, "HTTP/1.") != 0 || head.size() < 12 || head[8] != ' ')
        return -1;
    out->status = atoi(head.c_str() + 9);
    out->contentType.clear();
    out->body.clear();
    long contentLength = -1;
    bool chunked = false;
    // pos stands on the CRLF before a header line, so the status line is skipped. It moves to the
    // next CRLF before any continue, which keeps the loop advancing.
    for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
        const size_t next = head.find("\r\n", pos + 2);
        const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        pos = next;
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        if (name == "content-length") {
            // Nine digits at most, 999999999, fit even a 32-bit long, so atol cannot overflow.
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
                value.size() > 9)
                return -1;
            contentLength = atol(value.c_str());
        } else if (name == "transfer-encoding") {
            // Only "chunked" by itself is accepted; another coding, as in "gzip, chunked", would
            // leave a body that nothing here decodes.
            chunked = lower(value) == "chunked";
            if (!chunked)
                return -1;
        } else if (name == "content-type") {
            out->contentType = lower(value.substr(0, value.find(';')));
            while (!out->contentType.empty() && out->contentType.back() == ' ')
                out->contentType.pop_back();
        }
    }
    const char* body = hdrEnd + 4;
    if (chunked)
        return dechunk(body, end, &out->body);
    if (contentLength < 0) {
        // Neither header: the body ends with the connection (the request asked for the close).
        if (static_cast<size_t>(end - body) > kGcHttpMaxBody)
            return -1;
        if (!closed)
            return 1;
        out->body.assign(body, end);
        return 0;
    }
    if (static_cast<size_t>(contentLength) > kGcHttpMaxBody)
        return -1;
    // Bytes beyond the stated length are ignored; the body is cut to exactly contentLength.
    if (static_cast<size_t>(end - body) < static_cast<size_t>(contentLength))
        return 1;
    out->body.assign(body, body + contentLength);
    return 0;
}

int GC_httpGet(const std::string& url, const std::string& proxy, int timeoutSec,
               GcHttpAnswer* out) {
    Url target, via;
    if (!out || !parseUrl(url, &target) || (!proxy.empty() && !parseUrl(proxy, &via))) {
        GC_LOGF(GC_EROR, 1, "GC_httpGet: bad URL <%s>", url.c_str());
        return -1;
    }
    const int64_t deadline = gClock->nowMs() + static_cast<int64_t>(timeoutSec) * 1000;
    const int fd = connectTo(proxy.empty() ? target : via, deadline);
    if (fd < 0) {
        GC_LOGF(GC_EROR, 1, "GC_httpGet: connect failed <%s>", proxy.empty() ? url.c_str() : proxy.c_str());
        return -1;
    }
    // Through a proxy the request line names the whole URL.
    const std::string hostHdr = target.host + (target.port == "80" ? "" : ":" + target.port);
    // "Connection: close" is what lets a body without a length end at the peer's close.
    const std::string req = "GET " + (proxy.empty() ? target.target : url) + " HTTP/1.1\r\nHost: " +
                            hostHdr + "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    size_t sent = 0;
    while (sent < req.size()) {
        if (waitFd(fd, POLLOUT, deadline) != 1)
            break;
        // MSG_NOSIGNAL turns a write to a closed connection into an error result instead of a
        // SIGPIPE that would end the program.
        const ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    std::vector<unsigned char> got;
    // st uses GC_httpParse's codes: 1 read on, 0 whole, -1 failed. A request not fully sent skips
    // the reading.
    int st = sent == req.size() ? 1 : -1;
    while (st == 1) {
        const int w = waitFd(fd, POLLIN, deadline);
        if (w != 1) {
            GC_LOG(GC_EROR, 1, w == 0 ? "GC_httpGet: no answer in time" : "GC_httpGet: wait failed");
            st = -1;
            break;
        }
        unsigned char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n == 0) {
            // An answer without a length is whole now; any other is cut short.
            st = got.empty() ? -1 : GC_httpParse(got.data(), got.size(), out, true);
            // Still wanting bytes after the close means the answer was cut short.
            if (st == 1)
                st = -1;
            break;
        }
        if (n < 0) {
            st = -1;
            break;
        }
        got.insert(got.end(), buf, buf + n);
        st = GC_httpParse(got.data(), got.size(), out);
    }
    close(fd);
    if (st != 0) {
        GC_LOGF(GC_EROR, 1, "GC_httpGet: no valid answer from <%s>", url.c_str());
        return -1;
    }
    return 0;
}

namespace {

int certsFromAnswer(const GcHttpAnswer& a, SecKitLib* lib,
                    std::vector<std::vector<unsigned char>>* ders) {
    if (a.status != 200)
        return -1;
    ders->clear();
    if (a.contentType == "application/x-x509-ca-cert") {
        SecKitCert* c = secKit_certFromDer(lib, a.body.data(), a.body.size());
        // The certificate is parsed only as a check and freed at once; afterwards c is just
        // compared with null. What gets stored is the body as received.
        secKit_certFree(c);
        if (!c) {
            secKit_errClear();
            return -1;
        }
        ders->push_back(a.body);
        return 0;
    }
    if (a.contentType != "application/x-x509-ca-ra-cert")
        return -1;
    SecKitCert* certs[16] = {};
    const int n = secKit_pkcs7Certs(lib, a.body.data(), a.body.size(), certs, 16);
    if (n <= 0)
        return -1;
    int st = 0;
    // The loop runs to n even after a failure, because each certificate the kit returned must
    // still be freed. On failure ders may hold the ones converted before it.
    for (int i = 0; i < n; ++i) {
        unsigned char* der = nullptr;
        size_t len = 0;
        if (st == 0 && secKit_certToDer(certs[i], &der, &len) == 0)
            ders->emplace_back(der, der + len);
        else
            st = -1;
        if (der)
            secKit_clearFree(der, len);
        secKit_certFree(certs[i]);
    }
    return st;
}

}  // namespace

int GC_caCertsFromAnswer(const GcHttpAnswer& a, SecKitLib* lib,
                         std::vector<std::vector<unsigned char>>* ders) {
    if (!ders)
        return -1;
    if (certsFromAnswer(a, lib, ders) == 0)
        return 0;
    // What came back, so that a proxy's or a server's error page can be told from a bad chain.
    std::string type = a.contentType.substr(0, 64);
    // The type comes from the other side, so control and non-ASCII bytes are replaced before it
    // reaches the log.
    for (char& c : type)
        if (static_cast<unsigned char>(c) < ' ' || static_cast<unsigned char>(c) > '~')
            c = '?';
    GC_LOGF(GC_EROR, 1, "GC_caCertsFromAnswer: refused HTTP %d, type <%s>, %zu bytes", a.status,
            type.c_str(), a.body.size());
    return -1;
}
