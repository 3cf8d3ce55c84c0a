// The request socket, the request loop and the request handlers.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "airlink.h"
#include "cfg_image.h"
#include "encfile.h"
#include "mosk_cfg.h"
#include "mosk_event.h"
#include "mosk_status.h"
#include "prefsd.h"
#include "xml_cfg.h"

namespace {

// The monotonic clock does not jump when the wall clock is set, so partial-request ages stay
// right. 12 s and 345678901 ns give 12345.
int64_t nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The code counts only on failure; a success carries CFG_CODE_OK whatever was passed. The flags
// keep a client that has gone away from raising SIGPIPE and one that does not read from blocking
// the loop. A reply that cannot be sent whole is logged and not tried again.
void sendReply(int fd, bool ok, uint32_t code) {
    CfgReply rep{ok ? CFG_REPLY_SUCCESS : CFG_REPLY_FAILURE, 4, ok ? CFG_CODE_OK : code};
    if (send(fd, &rep, sizeof rep, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(sizeof rep))
        syslog(LOG_ERR, ok ? "Unable to send the success message" : "Unable to send the failure message");
}

// The path of a file request, NUL-terminated within its field.
bool requestPath(const CfgRequest& req, char (&path)[129]) {
    // A payload shorter than the whole structure is refused here, before any of its fields are
    // looked at.
    if (req.hdr.size < sizeof(CfgFilePayload))
        return false;
    CfgFilePayload p;
    std::memcpy(&p, req.payload, sizeof p);
    if (!std::memchr(p.path, '\0', sizeof p.path))
        return false;
    std::memcpy(path, p.path, sizeof p.path);
    path[128] = '\0';
    return true;
}

// Does not test the payload size itself: callers run checkedPath first, and its failure keeps this
// from being called. False means the phrase has no NUL within its field.
bool requestPassPhrase(const CfgRequest& req, char (&phrase)[129]) {
    CfgFilePayload p;
    std::memcpy(&p, req.payload, sizeof p);
    bool ok = std::memchr(p.passPhrase, '\0', sizeof p.passPhrase) != nullptr;
    std::memcpy(phrase, p.passPhrase, sizeof p.passPhrase);
    phrase[128] = '\0';
    // This local copy holds the pass phrase too. explicit_bzero is used because a plain memset of
    // a variable about to die may be optimised away.
    explicit_bzero(&p, sizeof p);
    return ok;
}

// A path outside the file folders, with "..", or too long fails the request.
bool checkedPath(const CfgRequest& req, char (&path)[129]) {
    if (!requestPath(req, path) || !prefsd_pathAllowed(path)) {
        syslog(LOG_ERR, "Configuration file path refused for request %u", req.hdr.type);
        return false;
    }
    return true;
}

// Stores the shared record as it stands now; the payload only describes the event to send
// afterwards. The client gets no reply, so a failed write shows in the log alone.
void handleCommit(PrefsdState& st, int, const CfgRequest& req) {
    CfgCommitPayload c{};
    std::memcpy(&c, req.payload, sizeof c);  // short payloads leave zeros
    syslog(LOG_INFO, "writing phone config begin\n");
    if (prefsd_copyRecord(st) != PREFSD_OK || savePhoneConfig(st, *st.copy) != PREFSD_OK)
        syslog(LOG_ERR, "Unable to write the phone config");
    syslog(LOG_INFO, "writing phone config end\n");
    if (c.subId == CONFIG_SYSLOG_EVENT)
        prefsd_setLogMaskFromRecord(*st.copy);
    // The shared record changed whatever the flash write did.
    if (c.subId != 0)
        prefsd_sendConfigEvent(c.subId, c.count, c.firstArg, c.secondArg);
}

// Goes through the private copy, a plain image at the path and then encryption of that file. The
// semaphores are held only while the record is copied, not during the file work. Each way out
// sends exactly one reply.
void handleExport(PrefsdState& st, int fd, const CfgRequest& req) {
    char path[129];
    char phrase[129];
    if (!checkedPath(req, path) || !requestPassPhrase(req, phrase)) {
        sendReply(fd, false, CFG_CODE_EXPORT_FAILED);
        return;
    }
    bool built = prefsd_copyRecord(st) == PREFSD_OK;
    if (built) {
        // On the private copy: the shared record keeps every credential.
        cfgClearUnexportedCredentials(*st.copy);
        built = exportCfgImage(st, *st.copy, path) == PREFSD_OK;
    }
    if (!built) {
        explicit_bzero(phrase, sizeof phrase);
        sendReply(fd, false, CFG_CODE_EXPORT_FAILED);
        return;
    }
    // Encryption has its own failure code, so the client can tell it from a path, copy or write
    // failure.
    int r = EncryptFile(path, phrase);
    explicit_bzero(phrase, sizeof phrase);
    if (r != 0) {
        syslog(LOG_ERR, "Unable to encrypt the export config file %s: %d", path, r);
        unlink(path);  // never leave the plain export behind
        sendReply(fd, false, CFG_CODE_ENCRYPT_FAILED);
        return;
    }
    sendReply(fd, true, 0);
}

// Everything that can fail without the record is done first: path, file type and decryption leave
// the shared record untouched. Only then are the semaphores taken, and the flash write waits until
// they are given back.
void handleImport(PrefsdState& st, int fd, const CfgRequest& req) {
    char path[129];
    char phrase[129];
    if (!checkedPath(req, path) || !requestPassPhrase(req, phrase)) {
        sendReply(fd, false, CFG_CODE_IMPORT_FAILED);
        return;
    }
    struct stat sb;
    // lstat does not follow a symbolic link, so a link at the path fails the regular-file test
    // even when it points to a regular file.
    if (lstat(path, &sb) < 0 || !S_ISREG(sb.st_mode)) {
        syslog(LOG_ERR, "Unable to open the import config file %s\n", path);
        explicit_bzero(phrase, sizeof phrase);
        sendReply(fd, false, CFG_CODE_IMPORT_FAILED);
        return;
    }
    // Decrypted in memory: the caller's file stays as it was, and no plain
    // image (SSIDs, user names) is left on disk.
    unsigned char* plain = nullptr;
    unsigned int plainLen = 0;
    int d = DecryptFileToMemory(path, phrase, &plain, &plainLen);
    explicit_bzero(phrase, sizeof phrase);
    if (d != 0) {
        syslog(LOG_ERR, "Unable to decrypt the import config file %s", path);
        sendReply(fd, false, CFG_CODE_DECRYPT_FAILED);
        return;
    }
    if (LockAllSems(st) != PREFSD_OK) {
        EncFile_free(plain, plainLen + 1u);
        sendReply(fd, false, CFG_CODE_IMPORT_FAILED);
        return;
    }
    // The image is read straight into the shared record, so all semaphores must be held. The copy
    // is taken under the same lock, so what is saved below is the record as the import left it,
    // without a later change by another program.
    CfgImageStatus r = cfgReadImage(*st.shared, plain, plainLen, path);
    std::memcpy(st.copy, st.shared, sizeof(PhoneConfig));
    UnlockAllSems(st);
    EncFile_free(plain, plainLen + 1u);
    if (r != CFG_IMAGE_OK) {
        sendReply(fd, false, CFG_CODE_IMPORT_FAILED);
        return;
    }
    if (savePhoneConfig(st, *st.copy) != PREFSD_OK) {
        syslog(LOG_ERR, "Unable to write the phone config after importing it");
        sendReply(fd, false, CFG_CODE_IMPORT_FAILED);
        return;
    }
    sendReply(fd, true, 0);
}

// A payload too short to hold the type is read as type 0, because the request buffer is zeroed
// before each request. The failure code passed on is ignored when the reset succeeds.
void handleReset(PrefsdState& st, int fd, const CfgRequest& req) {
    CfgResetPayload p{};
    std::memcpy(&p, req.payload, sizeof p);
    bool ok = prefsd_resetPhoneConfig(st, p.resetType) == PREFSD_OK;
    sendReply(fd, ok, CFG_CODE_RESET_FAILED);
}

// The XML requests also write (export) or could write (tools) a ".tmp" file
// beside their path, which must fit the request's field as well.
bool checkedXmlPath(const CfgRequest& req, char (&path)[129]) {
    if (!checkedPath(req, path))
        return false;
    if (std::strlen(path) > kXmlCfgMaxPath) {
        syslog(LOG_ERR, "Configuration file path refused for request %u", req.hdr.type);
        return false;
    }
    return true;
}

// Like the image export, but the request's pass phrase is not used and there is no encryption
// step.
void handleXmlExport(PrefsdState& st, int fd, const CfgRequest& req) {
    char path[129];
    if (!checkedXmlPath(req, path)) {
        sendReply(fd, false, CFG_CODE_EXPORT_FAILED);
        return;
    }
    bool ok = prefsd_copyRecord(st) == PREFSD_OK;
    if (ok) {
        // On the private copy: the shared record keeps every credential.
        cfgClearUnexportedCredentials(*st.copy);
        ok = exportXmlConfig(*st.copy, path) == 0;
    }
    sendReply(fd, ok, CFG_CODE_EXPORT_FAILED);
}

// Passes on the events of an XML import. The count of 0 means only the subId word is sent, without
// arguments.
void importEvent(void*, uint32_t subId) { prefsd_sendConfigEvent(subId, 0, 0, 0); }

// The profile in use as other programs see it: the status record's first.
int32_t profileInUse() {
    StatusInfo si;
    return getStatusInfo(&si) ? si.selectedProfile : -1;
}

// Hands over each profile in turn; one that fails is logged and the rest still go. It runs after
// the semaphores are released, since the profiles are fetched through an accessor. The local
// profile is wiped in each round, whatever the outcome.
void updateWlanProfiles() {
    syslog(LOG_INFO, "Wavelink update WLAN profles");
    for (int i = 0; i < kCfgProfileCount; ++i) {
        WlanProfile p;
        if (!getWlanProfileNew(&p, nullptr, i) || wlanAPI_update_profile(&p) != 0)
            syslog(LOG_ERR, "Unable to hand WLAN profile %d to the WLAN library", i);
        explicit_bzero(&p, sizeof p);
    }
}

void handleXmlImport(PrefsdState& st, int fd, const CfgRequest& req) {
    char path[129];
    if (!checkedXmlPath(req, path)) {
        sendReply(fd, false, CFG_CODE_IMPORT_FAILED);
        return;
    }
    struct stat sb;
    if (lstat(path, &sb) < 0 || !S_ISREG(sb.st_mode)) {
        syslog(LOG_ERR, "Unable to open the xml file %s\n", path);
        sendReply(fd, false, CFG_CODE_IMPORT_FAILED);
        return;
    }
    // The profile in use is looked up before the semaphores are taken, which keeps the locked
    // stretch to the merge and the copy.
    const XmlImportEnv env{.sendEvent = importEvent, .user = nullptr,
                           .selectedProfile = profileInUse(), .parserOut = nullptr};
    if (LockAllSems(st) != PREFSD_OK) {
        sendReply(fd, false, CFG_CODE_IMPORT_FAILED);
        return;
    }
    // The merge writes the shared record directly: no accessor may run here,
    // the semaphores are not re-entrant.
    int r = importXmlConfig(*st.shared, path, env);
    if (r > XML_IMPORT_UNCHANGED)
        std::memcpy(st.copy, st.shared, sizeof(PhoneConfig));
    UnlockAllSems(st);
    // A file that changes nothing is answered as a failed import as well, and nothing is written
    // to flash.
    if (r <= XML_IMPORT_UNCHANGED) {
        sendReply(fd, false, CFG_CODE_IMPORT_FAILED);
        return;
    }
    // The shared record has changed and its events are out either way; a
    // settings change that did not reach flash is still a failure to report.
    bool saved = savePhoneConfig(st, *st.copy) == PREFSD_OK;
    if (!saved)
        syslog(LOG_ERR, "Unable to write the phone config after importing it");
    // The reply goes out before the WLAN update, so the client does not wait for the library. The
    // update depends on the changed record, not on whether the save worked.
    sendReply(fd, saved, CFG_CODE_IMPORT_FAILED);
    if (r == XML_IMPORT_WLAN_CHANGED)
        updateWlanProfiles();
}

using CfgHandler = void (*)(PrefsdState&, int, const CfgRequest&);
constexpr uint32_t kCfgReqTypeCount = 10;
// Indexed by request type: 1 commit, 3 export, 4 import, 5 reset, 8 XML export, 9 XML import. A
// null entry is a type that is not served. A new type needs its handler at its own index and, from
// 10 on, a larger kCfgReqTypeCount.
const CfgHandler kHandlers[kCfgReqTypeCount] = {
    nullptr,       handleCommit, nullptr, handleExport,    handleImport,
    handleReset,   nullptr,      nullptr, handleXmlExport, handleXmlImport,
};

void dropClient(PrefsdState& st, int index) {
    syslog(LOG_ERR, "Lost connection from %d", st.clients[index].fd);
    close(st.clients[index].fd);
    // Closes the gap so that the clients in use stay at 0 to clientCount - 1 in their old order.
    // The last slot is then a duplicate and is reset without closing its descriptor, which now
    // belongs to the slot before it. If the dropped client was itself last, nothing moves.
    for (int i = index; i + 1 < st.clientCount; ++i)
        st.clients[i] = st.clients[i + 1];
    --st.clientCount;
    st.clients[st.clientCount] = PrefsdClient{};
}

// Reads what the client has sent; runs each request once it is whole. False
// when the connection is to be dropped.
bool serveClient(PrefsdState& st, PrefsdClient& c) {
    for (;;) {
        // Asks for the header first, then for exactly the payload it announces. With a size of 20,
        // need becomes the header plus 20, so bytes of a following request stay in the socket.
        size_t need = sizeof(CfgRequestHeader);
        if (c.have >= need)
            need += c.req.hdr.size;
        auto* buf = reinterpret_cast<uint8_t*>(&c.req);
        ssize_t n = recv(c.fd, buf + c.have, need - c.have, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        // Zero means the peer has closed. Data it sent before closing is still read first, so its
        // last whole request is served.
        if (n <= 0)
            return false;
        if (c.have == 0)
            c.startedMs = nowMs();
        c.have += static_cast<size_t>(n);
        // This must come before the next recv, which would otherwise write past the payload
        // buffer. The equality test is enough because the first reads never go beyond the header.
        if (c.have == sizeof(CfgRequestHeader) && c.req.hdr.size > kCfgMaxPayload)
            return false;
        if (c.have < sizeof(CfgRequestHeader) || c.have < sizeof(CfgRequestHeader) + c.req.hdr.size)
            continue;
        handleCfgMsg(st, c.fd, c.req);
        // The loop goes on, so several queued requests are served in one pass. Clearing the
        // request removes any pass phrase and gives the next, perhaps shorter, payload zeros after
        // its end.
        c.have = 0;
        c.req = CfgRequest{};
    }
}

void acceptClient(PrefsdState& st) {
    sockaddr_un peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(st.listenFd, reinterpret_cast<sockaddr*>(&peer), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    syslog(LOG_INFO, "Got client connection from %s, fd: %d",
           len > sizeof(sa_family_t) ? peer.sun_path : "", fd);
    st.clients[st.clientCount++] = PrefsdClient{fd, 0, 0, CfgRequest{}};
}

}  // namespace

int prefsd_sendConfigEvent(uint32_t subId, uint32_t count, uint32_t firstArg, uint32_t secondArg) {
    // The subId is always sent as the first word, so a count of 0 sends one word and a count of 5
    // is cut to 2 and sends three.
    if (count > 2)
        count = 2;  // a commit carries at most two argument words
    const uint32_t data[3] = {subId, firstArg, secondArg};
    int r = sendEventToRelayd(RELAYD_EVENT_CONFIG_MGR, count + 1, data, RELAYD_PRIORITY_NORMAL);
    if (r != 0) {
        syslog(LOG_ERR, "Unable to send the event: %d", static_cast<int>(subId));
        return PREFSD_FAIL;
    }
    return PREFSD_OK;
}

// A type outside the table or with a null entry is logged and otherwise ignored: no reply is sent
// and the connection stays open.
void handleCfgMsg(PrefsdState& st, int fd, const CfgRequest& req) {
    syslog(LOG_INFO, "Got config msg: %d from %d\n", static_cast<int>(req.hdr.type), fd);
    uint32_t t = req.hdr.type;
    if (t < kCfgReqTypeCount && kHandlers[t])
        kHandlers[t](st, fd, req);
}

int createCfgSocket(PrefsdState& st) {
    // A socket file left by an earlier run would make bind fail with EADDRINUSE.
    unlink(st.socketPath);
    st.listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (st.listenFd < 0) {
        syslog(LOG_ERR, "Unable to create prefsd socket: %m\n");
        return PREFSD_FAIL;
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, st.socketPath, sizeof sa.sun_path - 1);
    bool bound = bind(st.listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (!bound || listen(st.listenFd, kPrefsdMaxClients) < 0) {
        if (!bound)
            syslog(LOG_ERR, "Error while binding the prefsd server socket: %m\n");
        else
            syslog(LOG_ERR, "local socket listen failed: %m");
        if (bound)
            unlink(st.socketPath);
        // An unbound socket polls as hung up at once: never serve one.
        close(st.listenFd);
        st.listenFd = -1;
        return PREFSD_FAIL;
    }
    syslog(LOG_INFO, "Succefully created local socket\n");
    return PREFSD_OK;
}

void closeCfgSocket(PrefsdState& st) {
    unlink(st.socketPath);
    if (st.listenFd >= 0)
        close(st.listenFd);
    st.listenFd = -1;
    // Works from the end, so no slot has to move.
    while (st.clientCount > 0) {
        close(st.clients[st.clientCount - 1].fd);
        st.clients[--st.clientCount] = PrefsdClient{};
    }
}

void prefsd_servePass(PrefsdState& st, int timeoutMs) {
    pollfd fds[kPrefsdMaxClients + 1];
    int n = 0;
    // Client i is polled at fds[i], and the loop after ppoll relies on it. The listening socket,
    // when polled, comes last.
    for (int i = 0; i < st.clientCount; ++i)
        fds[n++] = pollfd{st.clients[i].fd, POLLIN, 0};
    // A full table leaves newcomers in the listen backlog until a slot frees.
    bool listening = st.clientCount < kPrefsdMaxClients && st.listenFd >= 0;
    if (listening)
        fds[n++] = pollfd{st.listenFd, POLLIN, 0};

    int64_t now = nowMs();
    int wait = timeoutMs;
    for (int i = 0; i < st.clientCount; ++i) {
        if (st.clients[i].have == 0)
            continue;
        // Shortens the wait to the nearest partial-request deadline. With a first byte at 1000, a
        // timeout of 5000 and now at 4000, 2000 ms are left, which also replaces an unlimited wait
        // of -1. A deadline already past gives 0, so ppoll returns at once.
        int64_t left = st.clients[i].startedMs + st.partialTimeoutMs - now;
        int w = left < 0 ? 0 : static_cast<int>(left);
        if (wait < 0 || w < wait)
            wait = w;
    }
    timespec ts{wait / 1000, (wait % 1000) * 1000000L};
    sigset_t open;
    sigemptyset(&open);
    // ppoll swaps the signal mask and waits in one atomic step. A SIGTERM that came while blocked
    // therefore ends the wait with EINTR, and the caller's loop sees prefsd_stop.
    int r = ppoll(fds, static_cast<nfds_t>(n), wait < 0 ? nullptr : &ts, &open);
    if (r < 0) {
        if (errno != EINTR)
            syslog(LOG_ERR, "select error : %m");
        return;
    }
    const int clientsPolled = st.clientCount;
    bool drop[kPrefsdMaxClients] = {};
    for (int i = 0; i < clientsPolled; ++i) {
        PrefsdClient& c = st.clients[i];
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
            drop[i] = !serveClient(st, c);
        // Age counts from the first byte, not the latest: with a first byte at 1000 and a timeout
        // of 5000, a client still trickling bytes is dropped from 6000 on. This also runs for
        // clients without events, which is how a silent one is found.
        if (!drop[i] && c.have > 0 && nowMs() - c.startedMs >= st.partialTimeoutMs)
            drop[i] = true;
    }
    // Highest index first, because dropClient moves later clients down. Dropping 3 and then 1
    // leaves index 1 valid; the other way round, client 3 would have moved to 2.
    for (int i = clientsPolled - 1; i >= 0; --i)
        if (drop[i])
            dropClient(st, i);
    // At most one newcomer is taken per pass. It was not in the polled set, so its first request
    // is read in the next pass.
    if (listening && (fds[n - 1].revents & POLLIN) && st.clientCount < kPrefsdMaxClients)
        acceptClient(st);
}

void cfgServerLoop(PrefsdState& st) {
    while (!prefsd_stop)
        prefsd_servePass(st, -1);
}
