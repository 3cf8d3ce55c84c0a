// Settings accessors over the shared configuration record.
#include "mosk_cfg.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "cfg_logmask.h"
#include "cfg_request.h"
#include "mosk_event.h"
#include "mosk_status.h"

namespace {

// Which semaphore of the set guards which block. Code that takes two takes
// them in ascending order.
enum CfgBlockSem : unsigned short {
    // The values are positions in the semaphore set and go to semop unchanged, so they have to
    // agree with the other processes that use the set.
    SEM_MISC = 0,
    SEM_WLAN = 1,        // profileNames, wlanProfiles, selectedProfile
    SEM_NETPROFILE = 2,
    SEM_USB = 3,
    SEM_GLOBAL_MODE = 4,
    SEM_SYSLOG = 5,
    SEM_SCCP = 6,
    SEM_UI = 7,
    SEM_URL = 8,
    SEM_SECURITY = 9,
    SEM_MFG = 10,        // mfgInfo, mfgVar
    SEM_WAVELINK = 11,
    SEM_SERVICES = 12,
};

// rec and semid are filled in and dropped together under gAttachMutex. A null rec means not
// attached, and the next call looks both up again.
struct CfgAttach {
    PhoneConfig* rec = nullptr;
    int semid = -1;
    // Keeps a lookup that fails on every call from filling the log: one line is written, then
    // nothing until an attach succeeds or the attachment is dropped.
    bool failLogged = false;
};

// Guards gAttach only. It is not held while waiting for a semaphore or copying, so a thread
// blocked on one block does not hold up the others.
std::mutex gAttachMutex;
CfgAttach gAttach;

// Finds prefsd's segment and semaphore set. A mapping is never detached: a
// thread of this process may still be copying from it; when prefsd restarts
// with a new segment the old mapping is simply left behind.
bool cfgAttachLocked() {
    if (gAttach.rec)
        return true;
    // Neither get call passes IPC_CREAT, so this only finds what already exists. shmget also fails
    // if the segment is smaller than this PhoneConfig, and semget if the set has fewer than
    // kCfgSemCount semaphores.
    key_t shmKey = ftok(kCfgIpcPath, kCfgShmId);
    key_t semKey = ftok(kCfgIpcPath, kCfgSemId);
    int shmid = shmKey == -1 ? -1 : shmget(shmKey, sizeof(PhoneConfig), 0);
    int semid = semKey == -1 ? -1 : semget(semKey, kCfgSemCount, 0);
    void* p = shmid < 0 ? reinterpret_cast<void*>(-1) : shmat(shmid, nullptr, 0);
    if (shmid < 0 || semid < 0 || p == reinterpret_cast<void*>(-1)) {
        if (!gAttach.failLogged)
            syslog(LOG_ERR, "configuration record not available: %m");
        gAttach.failLogged = true;
        return false;
    }
    gAttach.rec = static_cast<PhoneConfig*>(p);
    gAttach.semid = semid;
    gAttach.failLogged = false;
    return true;
}

// op -1 takes the semaphore and 1 gives it back. SEM_UNDO makes the kernel reverse the step if the
// process dies, so a crash in the middle of a copy does not leave the block locked. An interrupted
// semop has changed nothing and is simply repeated; on -1 errno still tells the cause.
int semStep(int semid, unsigned short sem, short op) {
    sembuf b{sem, op, SEM_UNDO};
    while (semop(semid, &b, 1) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return 0;
}

// Seen from the caller: Get copies from the record into the buffer, Set from the buffer into the
// record.
enum class Dir { Get, Set };

// One area of the record and the caller's buffer it is copied to or from.
struct CfgArea {
    // In bytes from the start of PhoneConfig.
    size_t offset;
    size_t size;
    void* buf;
};

// Copies areas of the record under one hold of one or two semaphores
// (ascending), so no reader sees some of them changed and not the others. A
// lock that fails copies nothing; a set removed under us (prefsd restarted)
// is looked up again once.
bool cfgCopyAreas(const CfgArea* areas, size_t count, unsigned short sem, Dir dir,
                  int secondSem = -1) {
    // The second pass is reached only through the continue below, when the first lock attempt
    // found the set gone.
    for (int attempt = 0; attempt < 2; ++attempt) {
        PhoneConfig* rec;
        int semid;
        {
            // The pointer and the id are copied out as a pair, so another thread that drops or
            // renews gAttach meanwhile cannot mix an old mapping with a new set.
            std::lock_guard<std::mutex> g(gAttachMutex);
            if (!cfgAttachLocked())
                return false;
            rec = gAttach.rec;
            semid = gAttach.semid;
        }
        if (semStep(semid, sem, -1) < 0) {
            // Kept at once, since locking the mutex may change errno.
            int e = errno;
            // EIDRM means the set was removed while waiting, EINVAL that the id no longer exists.
            if (e == EINVAL || e == EIDRM) {
                std::lock_guard<std::mutex> g(gAttachMutex);
                // Another thread may already have attached to the new set; only the id that failed
                // here is dropped, not its fresh attachment.
                if (gAttach.semid == semid)
                    gAttach = CfgAttach{};
                continue;
            }
            syslog(LOG_ERR, "settings lock %u failed: %m", sem);
            return false;
        }
        if (secondSem >= 0 && semStep(semid, static_cast<unsigned short>(secondSem), -1) < 0) {
            syslog(LOG_ERR, "settings lock %d failed: %m", secondSem);
            // The first semaphore is already held at this point and has to be given back before
            // leaving.
            semStep(semid, sem, 1);
            return false;
        }
        for (size_t k = 0; k < count; ++k) {
            auto* base = reinterpret_cast<unsigned char*>(rec) + areas[k].offset;
            if (dir == Dir::Get)
                std::memcpy(areas[k].buf, base, areas[k].size);
            else
                std::memcpy(base, areas[k].buf, areas[k].size);
        }
        // Released in the reverse order of taking. By now the data is copied, so a failed unlock
        // is logged but the result stays true.
        if (secondSem >= 0 && semStep(semid, static_cast<unsigned short>(secondSem), 1) < 0)
            syslog(LOG_ERR, "settings unlock %d failed: %m", secondSem);
        if (semStep(semid, sem, 1) < 0)
            syslog(LOG_ERR, "settings unlock %u failed: %m", sem);
        return true;
    }
    return false;
}

bool cfgCopy(size_t offset, size_t size, unsigned short sem, void* buf, Dir dir,
             int secondSem = -1) {
    const CfgArea area{offset, size, buf};
    return cfgCopyAreas(&area, 1, sem, dir, secondSem);
}

// The number of bytes comes from T, so out has to be of the type that lies at offset. Returns 1,
// or 0 for a null pointer or a failed lock, in which case *out is left as it was.
template <typename T>
int getBlock(size_t offset, unsigned short sem, T* out) {
    if (!out)
        return 0;
    return cfgCopy(offset, sizeof(T), sem, out, Dir::Get) ? 1 : 0;
}

// Works in two steps: the block is written under its semaphore, then prefsd is told by a commit
// after the semaphore is free again. A 0 can therefore also mean that the record did change but
// the commit could not be sent.
template <typename T>
int setBlock(size_t offset, unsigned short sem, const T* in, uint32_t subId) {
    if (!in)
        return 0;
    T copy;
    // The caller's memory is read before the semaphore is taken; only this local copy is used
    // while it is held.
    std::memcpy(&copy, in, sizeof(T));
    if (!cfgCopy(offset, sizeof(T), sem, &copy, Dir::Set))
        return 0;
    return sendCfgCommit(subId, 0, 0, 0);
}

bool validIndex(int index) { return index >= 0 && index < kCfgProfileCount; }

// Returns a connected descriptor that the caller closes, or -1 with the cause logged. The timeout
// applies to each single send or recv, not to the whole exchange, and 0 would mean waiting without
// limit.
int connectPrefsd(int timeoutSeconds) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        syslog(LOG_ERR, "Unable to create a socket for prefsd: %m");
        return -1;
    }
    // Bounds connect() too when prefsd's backlog is full.
    timeval tv{timeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // sa is zeroed and the last byte is left out of the copy, so the path ends in a null byte.
    std::strncpy(sa.sun_path, kCfgSocketPath, sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        syslog(LOG_ERR, "Unable to connect to %s: %m", kCfgSocketPath);
        close(fd);
        return -1;
    }
    return fd;
}

// A stream socket may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
// into an error return instead of a SIGPIPE that would end the process. An expired timeout ends
// the loop with false.
bool sendAll(int fd, const void* data, size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// True only when all len bytes arrived. If prefsd closes the connection early, recv gives 0 and
// the part already received does not count as an answer.
bool recvAll(int fd, void* data, size_t len) {
    auto* p = static_cast<unsigned char*>(data);
    while (len > 0) {
        ssize_t n = recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Requests that prefsd answers with a CfgReply within timeoutSeconds. Export
// and import can take a while (encryption, XML), hence the long default. A
// late answer finds the socket closed and is dropped.
int cfgRequestWithReply(uint32_t type, const void* payload, uint32_t size, int timeoutSeconds = 120) {
    // Callers keep size within req.payload. The result is 1 only for CFG_REPLY_SUCCESS; a refusal
    // and a broken exchange both give 0, and only the broken exchange is logged here.
    int fd = connectPrefsd(timeoutSeconds);
    if (fd < 0)
        return 0;
    CfgRequest req{};
    req.hdr.type = type;
    req.hdr.size = size;
    if (size)
        std::memcpy(req.payload, payload, size);
    CfgReply rep{};
    // Only the header and the used part of the payload go out, and hdr.size tells the receiver how
    // much follows.
    bool ok = sendAll(fd, &req, sizeof req.hdr + size) && recvAll(fd, &rep, sizeof rep);
    // Logged before close, because %m prints errno and close may change it.
    if (!ok)
        syslog(LOG_ERR, "No answer from prefsd to request %u: %m", type);
    close(fd);
    return ok && rep.status == CFG_REPLY_SUCCESS ? 1 : 0;
}

int cfgFileRequest(uint32_t type, const char* path, const char* passPhrase,
                   int timeoutSeconds = 120) {
    CfgFilePayload p{};
    // A string as long as its field is refused rather than cut, since its terminator would not
    // fit. A null path is refused too, while a null pass phrase is allowed and leaves the field
    // all zeros.
    if (!path || std::strlen(path) >= sizeof p.path ||
        (passPhrase && std::strlen(passPhrase) >= sizeof p.passPhrase)) {
        syslog(LOG_ERR, "configuration request %u: path or pass phrase too long", type);
        return 0;
    }
    std::strncpy(p.path, path, sizeof p.path - 1);
    if (passPhrase)
        std::strncpy(p.passPhrase, passPhrase, sizeof p.passPhrase - 1);
    // A timeout of 0 would switch the socket limits off, so zero and negative values become one
    // second.
    int r = cfgRequestWithReply(type, &p, sizeof p, timeoutSeconds > 0 ? timeoutSeconds : 1);
    explicit_bzero(p.passPhrase, sizeof p.passPhrase);
    return r;
}

// resetType picks the kind of reset: the callers below send 0 for factory defaults, 1 for user
// settings and 2 for network settings.
int cfgReset(uint32_t resetType) {
    CfgResetPayload p{resetType};
    return cfgRequestWithReply(CFG_REQ_RESET, &p, sizeof p);
}

}  // namespace

// One way: no reply is read, so 1 means the message was handed to the socket, not that prefsd has
// acted on it. The two-second limit keeps a setter from hanging on a busy prefsd.
int sendCfgCommit(uint32_t subId, uint32_t count, uint32_t firstArg, uint32_t secondArg) {
    int fd = connectPrefsd(2);
    if (fd < 0)
        return 0;
    struct {
        CfgRequestHeader hdr;
        CfgCommitPayload body;
    } msg{{CFG_REQ_COMMIT, sizeof(CfgCommitPayload)}, {subId, count, firstArg, secondArg}};
    // Two header words and four body words of 4 bytes each make 24. The struct is sent as raw
    // memory, so padding between the two parts would shift the body for the receiver.
    static_assert(sizeof msg == 24);
    bool ok = sendAll(fd, &msg, sizeof msg);
    if (!ok)
        syslog(LOG_ERR, "Unable to send the commit to prefsd: %m");
    close(fd);
    return ok ? 1 : 0;
}

#define CFG_OFF(field) offsetof(PhoneConfig, field)

int getMiscSettings(MiscSettings* out) { return getBlock(CFG_OFF(misc), SEM_MISC, out); }
int setMiscSettings(const MiscSettings* in) {
    return setBlock(CFG_OFF(misc), SEM_MISC, in, CONFIG_MISC_EVENT);
}

// Profile and name are read under one hold of SEM_WLAN, so they belong together. name may be null;
// otherwise it needs room for 64 bytes.
int getWlanProfileNew(WlanProfile* out, char* name, int index) {
    if (!out || !validIndex(index))
        return 0;
    auto i = static_cast<size_t>(index);
    // Names lie in fixed 64-byte places: index 1 covers bytes 64 to 127 of profileNames.
    const CfgArea areas[] = {{CFG_OFF(wlanProfiles) + i * sizeof(WlanProfile), sizeof *out, out},
                             {CFG_OFF(profileNames) + i * 64, 64, name}};
    // With a null name the count of 1 leaves out the second area, so the null pointer is never
    // copied to.
    return cfgCopyAreas(areas, name ? 2 : 1, SEM_WLAN, Dir::Get) ? 1 : 0;
}

// A null name changes the profile and keeps the stored name.
int setWlanProfileNew(const WlanProfile* in, const char* name, int index) {
    if (!in || !validIndex(index))
        return 0;
    auto i = static_cast<size_t>(index);
    WlanProfile copy;
    std::memcpy(&copy, in, sizeof copy);
    // The whole zero-filled 64-byte place is written, so nothing of a longer old name stays behind
    // the new one. Names over 63 characters are cut.
    char n[64] = {};
    if (name)
        std::strncpy(n, name, sizeof n - 1);
    const CfgArea areas[] = {{CFG_OFF(wlanProfiles) + i * sizeof(WlanProfile), sizeof copy, &copy},
                             {CFG_OFF(profileNames) + i * 64, sizeof n, n}};
    if (!cfgCopyAreas(areas, name ? 2 : 1, SEM_WLAN, Dir::Set))
        return 0;
    return sendCfgCommit(0, 0, 0, 0);
}

// The index is checked before it scales the offset; a bad one would reach outside networkProfiles.
int getNetworkProfile(NetworkProfile* out, int index) {
    if (!out || !validIndex(index))
        return 0;
    return getBlock(CFG_OFF(networkProfiles) + static_cast<size_t>(index) * sizeof(NetworkProfile),
                    SEM_NETPROFILE, out);
}

namespace {

// The profile in use: the status record's word when it names one, else the
// record's own selectedProfile.
int selectedIndex() {
    StatusInfo st{};
    if (getStatusInfo(&st) && validIndex(st.selectedProfile))
        return st.selectedProfile;
    // Stays -1, an index validIndex refuses, unless the copy fills it in.
    int32_t idx = -1;
    if (!cfgCopy(CFG_OFF(selectedProfile), sizeof idx, SEM_WLAN, &idx, Dir::Get))
        return -1;
    return validIndex(idx) ? idx : -1;
}

}  // namespace

// Writes the profile first and then looks up which one is in use. The two steps take their locks
// separately, so the selection can change between them.
int setNetworkProfile(const NetworkProfile* in, int index) {
    if (!in || !validIndex(index))
        return 0;
    NetworkProfile copy;
    std::memcpy(&copy, in, sizeof copy);
    if (!cfgCopy(CFG_OFF(networkProfiles) + static_cast<size_t>(index) * sizeof(NetworkProfile),
                 sizeof copy, SEM_NETPROFILE, &copy, Dir::Set))
        return 0;
    // Only the profile in use changes the network the handset is on.
    uint32_t subId = selectedIndex() == index ? uint32_t{CONFIG_NETWORK_USER_EVENT} : 0u;
    // A commit goes out for the other profiles as well, only with subId 0.
    return sendCfgCommit(subId, 0, 0, 0);
}

// The selection is looked up first and the profile read under a later hold, so a switch in between
// returns the profile that was selected at the lookup.
int getSelectedWlanProfileNew(WlanProfile* out, char* name) {
    int idx = selectedIndex();
    return idx < 0 ? 0 : getWlanProfileNew(out, name, idx);
}

// -1 means no valid selection, unlike the neighbouring getters, where 0 means failure: here 0 is
// the first profile.
int getSelectedProfileIndex() { return selectedIndex(); }

int getSelectedNetworkProfile(NetworkProfile* out) {
    int idx = selectedIndex();
    return idx < 0 ? 0 : getNetworkProfile(out, idx);
}

int getUSBSettings(USBSettings* out) { return getBlock(CFG_OFF(usb), SEM_USB, out); }
int setUSBSettings(const USBSettings* in) {
    return setBlock(CFG_OFF(usb), SEM_USB, in, CONFIG_USB_EVENT);
}
int getGlobalModeSettings(GlobalModeSettings* out) {
    return getBlock(CFG_OFF(globalMode), SEM_GLOBAL_MODE, out);
}
int setGlobalModeSettings(const GlobalModeSettings* in) {
    return setBlock(CFG_OFF(globalMode), SEM_GLOBAL_MODE, in, CONFIG_GLOBAL_MODE_EVENT);
}
int getSyslogSettings(SyslogSettings* out) { return getBlock(CFG_OFF(syslog), SEM_SYSLOG, out); }
int setSyslogSettings(const SyslogSettings* in) {
    return setBlock(CFG_OFF(syslog), SEM_SYSLOG, in, CONFIG_SYSLOG_EVENT);
}
int getSCCPSettings(SCCPSettings* out) { return getBlock(CFG_OFF(sccp), SEM_SCCP, out); }
int setSCCPSettings(const SCCPSettings* in) {
    return setBlock(CFG_OFF(sccp), SEM_SCCP, in, CONFIG_SCCP_EVENT);
}
int getUISettings(UISettings* out) { return getBlock(CFG_OFF(ui), SEM_UI, out); }
// Passes subId 0, so prefsd gets a commit that names no particular event.
int setUISettings(const UISettings* in) { return setBlock(CFG_OFF(ui), SEM_UI, in, 0); }
int getURLSettings(URLSettings* out) { return getBlock(CFG_OFF(url), SEM_URL, out); }
int setURLSettings(const URLSettings* in) { return setBlock(CFG_OFF(url), SEM_URL, in, 0); }
int getSecuritySettings(SecuritySettings* out) {
    return getBlock(CFG_OFF(security), SEM_SECURITY, out);
}
int setSecuritySettings(const SecuritySettings* in) {
    return setBlock(CFG_OFF(security), SEM_SECURITY, in, 0);
}
int getWavelinkSettings(WavelinkSettings* out) {
    return getBlock(CFG_OFF(wavelink), SEM_WAVELINK, out);
}
int setWavelinkSettings(const WavelinkSettings* in) {
    return setBlock(CFG_OFF(wavelink), SEM_WAVELINK, in, CONFIG_WAVELINK_EVENT);
}
int getServicesSettings(ServicesSettings* out) {
    return getBlock(CFG_OFF(services), SEM_SERVICES, out);
}
int setServicesSettings(const ServicesSettings* in) {
    return setBlock(CFG_OFF(services), SEM_SERVICES, in, 0);
}

// The two manufacturing blocks share one semaphore and have only getters here.
int getMfgInfo(MfgInfo* out) { return getBlock(CFG_OFF(mfgInfo), SEM_MFG, out); }
int getMfgVar(MfgVar* out) { return getBlock(CFG_OFF(mfgVar), SEM_MFG, out); }

// value needs room for the chosen element: the full array for MFGVAR_UHADDR and MFGVAR_QORSN, 4
// bytes for the others. Returns 0 without touching value when the record does not mark the element
// as valid or the element is unknown.
int getMfgInfoElem(uint32_t element, void* value) {
    MfgVar v;
    if (!value || !getMfgVar(&v) || !(v.valid & element))
        return 0;
    switch (element) {
    case MFGVAR_UHADDR: std::memcpy(value, v.uhaddr, sizeof v.uhaddr); return 1;
    case MFGVAR_UVID: std::memcpy(value, &v.uvid, 4); return 1;
    case MFGVAR_UPID: std::memcpy(value, &v.upid, 4); return 1;
    case MFGVAR_WREG: std::memcpy(value, &v.wreg, 4); return 1;
    case MFGVAR_LCDADJ: std::memcpy(value, &v.lcdadj, 4); return 1;
    case MFGVAR_HWMAJ: std::memcpy(value, &v.hwmaj, 4); return 1;
    case MFGVAR_HWMIN: std::memcpy(value, &v.hwmin, 4); return 1;
    case MFGVAR_QORSN: std::memcpy(value, v.qorsn, sizeof v.qorsn); return 1;
    case MFGVAR_LCMTYPE: std::memcpy(value, &v.lcmtype, 4); return 1;
    default: return 0;
    }
}

int setUserConfigDefaults() { return cfgReset(1); }
int setFactoryDefaults() { return cfgReset(0); }
// prefsd knows no network-only reset: it answers failure, which callers report.
int setNetworkConfigDefaults() { return cfgReset(2); }
int exportPhoneConfig(const char* path, const char* passPhrase) {
    return cfgFileRequest(CFG_REQ_EXPORT, path, passPhrase);
}
int importPhoneConfig(const char* path, const char* passPhrase) {
    return cfgFileRequest(CFG_REQ_IMPORT, path, passPhrase);
}
// The Wait forms let the caller choose the limit; the plain forms use the default of 120 seconds.
int exportPhoneConfigWait(const char* path, const char* passPhrase, int seconds) {
    return cfgFileRequest(CFG_REQ_EXPORT, path, passPhrase, seconds);
}
int importPhoneConfigWait(const char* path, const char* passPhrase, int seconds) {
    return cfgFileRequest(CFG_REQ_IMPORT, path, passPhrase, seconds);
}
// The XML forms take no pass phrase, so that field goes out as zeros.
int exportXMLPhoneConfig(const char* path) {
    return cfgFileRequest(CFG_REQ_XML_EXPORT, path, nullptr);
}
int importXMLPhoneConfig(const char* path) {
    return cfgFileRequest(CFG_REQ_XML_IMPORT, path, nullptr);
}

// Reads the settings afresh on each call and applies the slot's level to the log mask, which holds
// for the whole process. Returns the level, or -1 with the mask unchanged when the settings cannot
// be read.
int applyTraceSlotLogMask(int slot) {
    SyslogSettings s;
    if (!getSyslogSettings(&s))
        return -1;
    unsigned level = cfgTraceLevel(s, slot);
    setlogmask(cfgLogMaskForLevel(level));
    return static_cast<int>(level);
}
