/*
 * Decides whether a datagram may become a job. The check works inward: the exact size first, then
 * the kind, the terminators and the file kind, then the two name rules, and only then is the
 * output filled. The name rules split a string at its separators and judge the pieces as text,
 * without looking at the file system, so links are not noticed here. A refused datagram can still
 * be asked whether its sender expects an answer.
 */
#include "tftpd_request.h"

#include <cstring>

namespace {

// char may be signed: without the cast, bytes from 0x80 up would compare as below 0x20 and be
// refused.
bool hasControl(const char* s) {
    for (; *s; ++s)
        if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7f)
            return true;
    return false;
}

// Calls fn(component, length) for each piece between separators.
template <typename Fn>
bool everyComponent(const char* s, const char* seps, Fn fn) {
    // Adjacent or trailing separators yield an empty piece: "a//b" gives "a", "" and "b".
    for (;;) {
        const size_t n = strcspn(s, seps);
        if (!fn(s, n))
            return false;
        if (s[n] == '\0')
            return true;
        s += n + 1;
    }
}

bool isDotDot(const char* c, size_t n) { return n == 2 && c[0] == '.' && c[1] == '.'; }

}  // namespace

bool tftpdReq_remoteNameOk(const char* name) {
    if (!name || !name[0] || strnlen(name, kTftpRemoteNameMax + 1) > kTftpRemoteNameMax)
        return false;
    if (name[0] == '/' || name[0] == '\\' || hasControl(name))
        return false;
    return everyComponent(name, "/\\", [](const char* c, size_t n) { return !isDotDot(c, n); });
}

bool tftpdReq_localPathOk(const char* path, const std::vector<std::string>& allowed) {
    if (!path || path[0] != '/' || strnlen(path, kTftpLocalPathMax + 1) > kTftpLocalPathMax ||
        hasControl(path))
        return false;
    // The leading slash is skipped, as it would give an empty first piece; a trailing slash is
    // refused because it gives an empty last one.
    const bool clean = everyComponent(path + 1, "/", [](const char* c, size_t n) {
        return n != 0 && !(n == 1 && c[0] == '.') && !isDotDot(c, n);
    });
    if (!clean)
        return false;
    const std::string p(path);
    for (const std::string& dir : allowed) {
        if (dir.empty() || dir == "/")
            continue;
        // The slash after the folder keeps out names that merely begin alike: with "/etc",
        // "/etc/x" passes (6 > 5, and p[4] is '/'), while "/etcetera/x" has 'e' there.
        if (p.size() > dir.size() + 1 && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/')
            return true;
    }
    return false;
}

bool tftpdReq_wantsReply(const void* datagram, size_t length) {
    if (!datagram || length < 8)
        return true;
    uint32_t wait = 0;
    memcpy(&wait, static_cast<const uint8_t*>(datagram) + 4, sizeof wait);
    return wait == 1;
}

int tftpdReq_check(const void* datagram, size_t length, const std::vector<std::string>& allowed,
                   TftpdJobRequest* out, const char** why) {
    const char* dummy = nullptr;
    const char*& reason = why ? *why : dummy;
    reason = "";
    // The length may exceed the receiver's buffer, as it is the datagram's real size, so it is
    // compared before any byte is read.
    if (!datagram || length != sizeof(TftpClientRequest)) {
        reason = "not a whole request";
        return kTftpdBadRequest;
    }
    TftpClientRequest rq;
    memcpy(&rq, datagram, sizeof rq);
    if (rq.kind != kTftpKindGetFile) {
        reason = "unknown request kind";
        return kTftpdBadRequest;
    }
    if (!memchr(rq.remoteName, 0, sizeof rq.remoteName) ||
        !memchr(rq.localPath, 0, sizeof rq.localPath)) {
        reason = "a name runs past its field";
        return kTftpdBadRequest;
    }
    if (rq.signedFile > 2) {
        reason = "unknown file kind";
        return kTftpdBadRequest;
    }
    if (!tftpdReq_remoteNameOk(rq.remoteName)) {
        reason = "remote name refused";
        return kTftpdBadRemote;
    }
    if (!tftpdReq_localPathOk(rq.localPath, allowed)) {
        reason = "local path refused";
        return kTftpdBadRequest;
    }
    if (out) {
        *out = {};
        out->wait = rq.wait;
        out->kind = rq.signedFile;
        out->option = rq.option;
        out->priority = rq.priority;
        memcpy(out->remoteName, rq.remoteName, sizeof out->remoteName);
        memcpy(out->localPath, rq.localPath, sizeof out->localPath);
    }
    return 0;
}
