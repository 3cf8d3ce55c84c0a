// Settings accessors and the status record, against a record set up here the
// way prefsd sets it up. Runs in private IPC and mount namespaces; /var is a
// private tmpfs so the commit socket can be served by the test.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "cfg_request.h"
#include "mosk_cfg.h"
#include "mosk_event.h"
#include "mosk_fifo.h"
#include "mosk_status.h"

namespace {

// Checks the settings accessors against a System V shared memory segment and a set of 16
// semaphores, and the status record through its own calls. The CfgAccessors fixture makes a fresh
// record and a listening Unix socket for each test. A setter writes its block into the segment and
// sends a commit, which waits in the socket's backlog until readCommit takes it on the same
// thread. Tests that expect events create the relayd queue before they call a setter. The status
// record is not part of the fixture, so values written there can be met by a later test.
struct Record {
    int shmid = -1;
    int semid = -1;
    PhoneConfig* rec = nullptr;

    // The ftok keys are how the accessors and the test meet on the same segment and set. A failed
    // assertion returns from create() only, so the caller runs on.
    void create() {
        shmid = shmget(ftok("/tmp", 'y'), sizeof(PhoneConfig), IPC_CREAT | 0666);
        ASSERT_GE(shmid, 0);
        semid = semget(ftok("/tmp", 'x'), 16, IPC_CREAT | 0666);
        ASSERT_GE(semid, 0);
        // A value of 1 means free: a holder subtracts 1, and the next one waits at 0 until it is
        // added back.
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(semctl(semid, i, SETVAL, 1), 0);
        rec = static_cast<PhoneConfig*>(shmat(shmid, nullptr, 0));
        ASSERT_NE(rec, reinterpret_cast<PhoneConfig*>(-1));
        // IPC_CREAT without IPC_EXCL also opens a segment that already exists, so old contents are
        // cleared here.
        std::memset(rec, 0, sizeof *rec);
        // Zero would name the first profile, so "none selected" has to be set apart from the
        // cleared record.
        rec->selectedProfile = -1;
    }
    // Undoes whatever part of create() succeeded: each step looks at its own field, and the reset
    // at the end makes a second call do nothing.
    void remove() {
        if (rec)
            shmdt(rec);
        // IPC_RMID only marks the segment while a process is still attached to it; the memory goes
        // with the last detach.
        if (shmid >= 0)
            shmctl(shmid, IPC_RMID, nullptr);
        if (semid >= 0)
            semctl(semid, 0, IPC_RMID);
        *this = Record{};
    }
};

// Returns a listening descriptor, or -1 if the path cannot be bound or listened on. With a
// backlog, a client can connect, send and close before anyone accepts, which lets a test call a
// setter first and read its commit afterwards.
int listenCfgSocket() {
    // bind fails on a path that exists, even when no process listens there any more.
    unlink(kCfgSocketPath);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, kCfgSocketPath);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || listen(fd, 10) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Accepts one connection and reads one commit from it.
bool readCommit(int lfd, CfgRequestHeader& hdr, CfgCommitPayload& body) {
    // Blocks until a client connects, so call this only after a setter that is expected to send a
    // commit.
    int c = accept(lfd, nullptr, nullptr);
    if (c < 0)
        return false;
    // MSG_WAITALL gathers each struct whole even if it arrives in pieces; a peer that closes early
    // gives a short count and false.
    bool ok = recv(c, &hdr, sizeof hdr, MSG_WAITALL) == sizeof hdr &&
              recv(c, &body, sizeof body, MSG_WAITALL) == sizeof body;
    close(c);
    return ok;
}

class CfgAccessors : public ::testing::Test {
protected:
    // Mounted once for the suite. The new tmpfs is empty, so a test that needs /var/tmp has to
    // make it.
    static void SetUpTestSuite() {
        // Private to this test's mount namespace.
        ASSERT_EQ(mount("cfgtest-var", "/var", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    }
    void SetUp() override {
        r.create();
        lfd = listenCfgSocket();
        ASSERT_GE(lfd, 0);
    }
    void TearDown() override {
        close(lfd);
        unlink(kCfgSocketPath);
        r.remove();
    }
    Record r;
    int lfd = -1;
};

TEST_F(CfgAccessors, GetterCopiesItsBlockFromTheRecord) {
    r.rec->usb.ipAddr = 0x6401A8C0;
    r.rec->syslog.trace_level[TRACE_SLOT_SCCP] = 6;
    std::strcpy(r.rec->url.msgUrl, "http://m");
    USBSettings u{};
    SyslogSettings s{};
    URLSettings url{};
    ASSERT_NE(getUSBSettings(&u), 0);
    ASSERT_NE(getSyslogSettings(&s), 0);
    ASSERT_NE(getURLSettings(&url), 0);
    EXPECT_EQ(u.ipAddr, 0x6401A8C0u);
    // Reading at raw byte offsets (10 here, 771 for the message URL) pins the layout itself:
    // moving a field would still compile and pass by name, but fails here.
    uint16_t at10;
    std::memcpy(&at10, reinterpret_cast<char*>(&s) + 10, 2);
    EXPECT_EQ(at10, 6);
    EXPECT_STREQ(reinterpret_cast<char*>(&url) + 771, "http://m");
}

// Each case changes one field in a different block, so the checks after the loop show that every
// setter reached its own block and none overwrote another's.
TEST_F(CfgAccessors, SetterWritesTheBlockAndSendsACommitWithItsSubId) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        int (*set)();
        uint32_t subId;
    };
    const Case cases[] = {
        {"usb", [] { USBSettings u{}; u.ipAddr = 7; return setUSBSettings(&u); }, 13},
        {"syslog", [] { SyslogSettings s{}; s.filesize = 9; return setSyslogSettings(&s); }, 7},
        {"sccp", [] { SCCPSettings s{}; s.HalvaneRemotePort[0] = 2000; return setSCCPSettings(&s); }, 4},
        {"misc", [] { MiscSettings m{}; m.leftSoftkey = 300; return setMiscSettings(&m); }, 5},
        {"gmode", [] { GlobalModeSettings g{}; g.ringVolume = 4; return setGlobalModeSettings(&g); }, 25},
        {"wavelink", [] { WavelinkSettings w{}; w.port = 1; return setWavelinkSettings(&w); }, 37},
        {"security", [] { SecuritySettings s{}; s.capfPort = 3804; return setSecuritySettings(&s); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.set(), 1);
        CfgRequestHeader hdr{};
        CfgCommitPayload body{};
        // The commit is taken before the next setter runs, so a sub-id cannot be matched to the
        // wrong case.
        ASSERT_TRUE(readCommit(lfd, hdr, body));
        EXPECT_EQ(hdr.type, 1u);
        EXPECT_EQ(hdr.size, 16u);
        EXPECT_EQ(body.subId, c.subId);
        EXPECT_EQ(body.count, 0u);
    }
    EXPECT_EQ(r.rec->usb.ipAddr, 7u);
    EXPECT_EQ(r.rec->syslog.filesize, 9);
    EXPECT_EQ(r.rec->sccp.HalvaneRemotePort[0], 2000u);
    EXPECT_EQ(r.rec->misc.leftSoftkey, 300u);
    EXPECT_EQ(r.rec->globalMode.ringVolume, 4);
    EXPECT_EQ(r.rec->wavelink.port, 1u);
    EXPECT_EQ(r.rec->security.capfPort, 3804u);
}

TEST_F(CfgAccessors, SetterWithoutPrefsdSocketWritesTheBlockAndFails) {
    close(lfd);
    // Keeps TearDown from closing a descriptor number that may have been given out again by then.
    lfd = -1;
    unlink(kCfgSocketPath);
    USBSettings u{};
    u.subnetMask = 0x00FFFFFF;
    // A result of 0 here does not mean an unchanged record: the block is written first, and only
    // the commit fails.
    EXPECT_EQ(setUSBSettings(&u), 0);
    EXPECT_EQ(r.rec->usb.subnetMask, 0x00FFFFFFu);
}

// Indexes 2 and 3 are accepted in these tests, while -1, 4 and 5 are refused with 0 before any
// profile is touched.
TEST_F(CfgAccessors, ProfileAccessorsUseTheIndexAndRefuseOthers) {
    WlanProfile p{};
    p.enabled = 0x5A;
    ASSERT_EQ(setWlanProfileNew(&p, "office", 2), 1);
    CfgRequestHeader hdr{};
    CfgCommitPayload body{};
    ASSERT_TRUE(readCommit(lfd, hdr, body));
    EXPECT_EQ(r.rec->wlanProfiles[2].enabled, 0x5A);
    EXPECT_STREQ(r.rec->profileNames[2], "office");
    char name[64] = {};
    WlanProfile q{};
    ASSERT_EQ(getWlanProfileNew(&q, name, 2), 1);
    EXPECT_EQ(q.enabled, 0x5A);
    EXPECT_STREQ(name, "office");
    EXPECT_EQ(getWlanProfileNew(&q, nullptr, 4), 0);
    EXPECT_EQ(getWlanProfileNew(&q, nullptr, -1), 0);
    NetworkProfile n{};
    EXPECT_EQ(setNetworkProfile(&n, 4), 0);
    EXPECT_EQ(getNetworkProfile(&n, 5), 0);
}

// Runs `accessor` on a thread while the test holds the WLAN semaphore, then
// gives the lock to it and asks for the lock again at once: the kernel hands
// the lock over in the order of asking, so `cutIn` runs at the accessor's
// first release, between two holds if it takes two.
template <typename Accessor, typename CutIn>
void cutInAtFirstRelease(int semid, Accessor accessor, CutIn cutIn) {
    // The profile and its name are expected under this one semaphore; an accessor that locked
    // another would never be seen waiting below.
    constexpr unsigned short kWlanSem = 1;
    sembuf take{kWlanSem, -1, 0};
    sembuf give{kWlanSem, 1, 0};
    ASSERT_EQ(semop(semid, &take, 1), 0);
    std::thread t(accessor);
    // GETNCNT counts the waiters for the semaphore to rise. Polling each millisecond, up to 5000
    // times, gives the accessor about five seconds to block on it.
    for (int i = 0; i < 5000 && semctl(semid, kWlanSem, GETNCNT) < 1; ++i)
        usleep(1000);
    // An accessor that takes no lock, or another one, is reported here, and the test runs on
    // instead of hanging.
    EXPECT_EQ(semctl(semid, kWlanSem, GETNCNT), 1);
    semop(semid, &give, 1);
    // The semaphore goes from 0 to 1 and straight back to 0 for the waiting accessor, so this take
    // waits for its release. An accessor with one hold is finished with the record by then; one
    // with two holds is halfway.
    semop(semid, &take, 1);
    cutIn();
    semop(semid, &give, 1);
    t.join();
}

TEST_F(CfgAccessors, AProfileAndItsNameAreWrittenAndReadUnderOneHold) {
    std::strcpy(r.rec->profileNames[1], "old");
    WlanProfile fresh{};
    fresh.enabled = 7;
    bool seenHalf = false;
    // With two holds the cut-in would find enabled already 7 beside the name "old". With one hold
    // it finds 7 beside "new", and seenHalf stays false.
    cutInAtFirstRelease(
        r.semid, [&] { EXPECT_EQ(setWlanProfileNew(&fresh, "new", 1), 1); },
        [&] { seenHalf = r.rec->wlanProfiles[1].enabled == 7 && !std::strcmp(r.rec->profileNames[1], "old"); });
    EXPECT_FALSE(seenHalf) << "the new profile was seen with the old name";
    CfgRequestHeader hdr{};
    CfgCommitPayload body{};
    EXPECT_TRUE(readCommit(lfd, hdr, body));

    WlanProfile read{};
    char name[64] = {};
    // Here the cut-in renames the profile at the getter's first release. A single hold has copied
    // "new" by then; a second hold would pick up "renamed".
    cutInAtFirstRelease(
        r.semid, [&] { EXPECT_EQ(getWlanProfileNew(&read, name, 1), 1); },
        [&] { std::strcpy(r.rec->profileNames[1], "renamed"); });
    EXPECT_EQ(read.enabled, 7);
    EXPECT_STREQ(name, "new") << "the profile was read with a later name";
}

TEST_F(CfgAccessors, SelectedProfileComesFromTheStatusRecordElseTheRecord) {
    r.rec->wlanProfiles[1].enabled = 1;
    r.rec->wlanProfiles[3].enabled = 3;
    WlanProfile p{};
    // With -1 here and -1 from create() in the record, no profile is selected and the getter
    // returns 0.
    ASSERT_EQ(setSelectedProfileStatus(-1), 1);
    EXPECT_EQ(getSelectedWlanProfileNew(&p, nullptr), 0);
    r.rec->selectedProfile = 1;
    ASSERT_EQ(getSelectedWlanProfileNew(&p, nullptr), 1);
    EXPECT_EQ(p.enabled, 1);
    // Both places now name a profile, 3 in the status record and 1 in the settings record, and the
    // status record wins.
    ASSERT_EQ(setSelectedProfileStatus(3), 1);
    ASSERT_EQ(getSelectedWlanProfileNew(&p, nullptr), 1);
    EXPECT_EQ(p.enabled, 3);
    // Network settings of the profile in use name sub-id 3.
    NetworkProfile n{};
    ASSERT_EQ(setNetworkProfile(&n, 3), 1);
    CfgRequestHeader hdr{};
    CfgCommitPayload body{};
    ASSERT_TRUE(readCommit(lfd, hdr, body));
    EXPECT_EQ(body.subId, 3u);
    // Profile 0 is not the one in use, so its commit carries sub-id 0.
    ASSERT_EQ(setNetworkProfile(&n, 0), 1);
    ASSERT_TRUE(readCommit(lfd, hdr, body));
    EXPECT_EQ(body.subId, 0u);
    // The status record outlives this fixture, and the StatusRecord suite, which runs after this
    // one, expects -1 as the default.
    setSelectedProfileStatus(-1);
}

// The bit in valid decides whether an element exists, not its contents: hwmin holds 9 but has no
// bit, so asking for it returns 0.
TEST_F(CfgAccessors, ManufacturingElementsByPresenceBit) {
    r.rec->mfgVar.valid = MFGVAR_HWMAJ | MFGVAR_QORSN;
    r.rec->mfgVar.hwmaj = 3;
    r.rec->mfgVar.hwmin = 9;
    std::strcpy(r.rec->mfgVar.qorsn, "Q123");
    std::strcpy(r.rec->mfgInfo.sn, "SN42");
    uint32_t v = 0;
    EXPECT_EQ(getMfgInfoElem(MFGVAR_HWMAJ, &v), 1);
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(getMfgInfoElem(MFGVAR_HWMIN, &v), 0);
    // No element is marked present under this bit, so it is refused like a missing one.
    EXPECT_EQ(getMfgInfoElem(0x8000, &v), 0);
    char sn[16] = {};
    EXPECT_EQ(getMfgInfoElem(MFGVAR_QORSN, sn), 1);
    EXPECT_STREQ(sn, "Q123");
    MfgInfo info{};
    ASSERT_EQ(getMfgInfo(&info), 1);
    EXPECT_STREQ(info.sn, "SN42");
}

TEST_F(CfgAccessors, FailedLockCopiesNothing) {
    // The set is gone (prefsd stopped): no unlocked copy, the getter fails.
    semctl(r.semid, 0, IPC_RMID);
    // remove() skips a set whose id is -1, so the id just removed is not used again.
    r.semid = -1;
    USBSettings u{};
    // A marker value, to show that a failed getter leaves the caller's struct as it was.
    u.ipAddr = 0xDEAD;
    EXPECT_EQ(getUSBSettings(&u), 0);
    EXPECT_EQ(u.ipAddr, 0xDEADu);
    // Without the lock the setter must not write at all, unlike the case of a missing socket,
    // where the block is written and only the commit fails.
    EXPECT_EQ(setUSBSettings(&u), 0);
    EXPECT_EQ(r.rec->usb.ipAddr, 0u);
}

// SEM_UNDO makes the kernel add the taken 1 back when the child ends, so a process that dies while
// holding the lock cannot block the others for good.
TEST_F(CfgAccessors, AHolderKilledWhileLockedGivesTheLockBack) {
    pid_t pid = fork();
    if (pid == 0) {
        sembuf b{3, -1, SEM_UNDO};  // USB's semaphore
        semop(r.semid, &b, 1);
        // _exit leaves without releasing the semaphore and without running the test program's exit
        // handlers in the child.
        _exit(0);
    }
    int st;
    // The undo has been applied once the child is reaped, so the getter below cannot race with it.
    waitpid(pid, &st, 0);
    USBSettings u{};
    EXPECT_EQ(getUSBSettings(&u), 1);
}

// The keys stay the same but name a new segment and set after create(). An accessor that kept its
// old mapping would miss the 42 written to the new record.
TEST_F(CfgAccessors, ReattachesWhenTheRecordIsCreatedAgain) {
    USBSettings u{};
    ASSERT_EQ(getUSBSettings(&u), 1);
    r.remove();
    EXPECT_EQ(getUSBSettings(&u), 0);
    r.create();
    r.rec->usb.ipAddr = 42;
    ASSERT_EQ(getUSBSettings(&u), 1);
    EXPECT_EQ(u.ipAddr, 42u);
}

TEST_F(CfgAccessors, TraceSlotLogMask) {
    r.rec->syslog.trace_level[TRACE_SLOT_PREFSD] = 7;
    EXPECT_EQ(applyTraceSlotLogMask(TRACE_SLOT_PREFSD), 7);
    // setlogmask(0) reads the mask without changing it. Level 7 lets priorities 0 to 7 through,
    // which is eight bits: 0xFF.
    EXPECT_EQ(setlogmask(0), 0xFF);
    r.rec->syslog.trace_level[TRACE_SLOT_PREFSD] = 40;
    EXPECT_EQ(applyTraceSlotLogMask(TRACE_SLOT_PREFSD), 40);
    // Level 40 lies past the last syslog priority, and a mask built by shifting would overflow an
    // int; -1, with every bit set, lets everything through.
    EXPECT_EQ(setlogmask(0), -1);
}

// Needs no fixture record, since the status calls keep their own. The defaults are read first,
// before this test's setters change anything.
TEST(StatusRecord, DefaultsAndOffsetsOthersRead) {
    StatusInfo st{};
    ASSERT_EQ(getStatusInfo(&st), 1);
    EXPECT_EQ(st.selectedProfile, -1);
    EXPECT_EQ(st.wlanState, -1);
    StatusInfo in{};
    in.load_server = 0x0A000001;
    in.qdnmac_download = 1;
    ASSERT_EQ(setLoadServerStatus(&in), 1);
    ASSERT_EQ(setTftpStatus(&in), 1);
    ASSERT_EQ(setCallStateStatus(1), 1);
    ASSERT_EQ(setRTPInStatus(1), 1);
    ASSERT_EQ(setRTPStreamsStatus(2), 1);
    ASSERT_EQ(setAPNameStatus("ap-lobby"), 1);
    ASSERT_EQ(incrWlanActiveTimeStatus(5000), 1);
    // The calls add up rather than replace: 5000 and then 2000 read back as 7000.
    ASSERT_EQ(incrWlanActiveTimeStatus(2000), 1);
    ASSERT_EQ(setLEDStatusInfo(7, 2, 1), 1);
    // Slots end at 7, so 8 is refused and writes nothing.
    EXPECT_EQ(setLEDStatusInfo(8, 2, 1), 0);
    ASSERT_EQ(getStatusInfo(&st), 1);
    // Programs that read the record by byte offset depend on these positions, so the checks go
    // through raw bytes and not field names.
    const auto* b = reinterpret_cast<const unsigned char*>(&st);
    uint32_t w;
    std::memcpy(&w, b + 8, 4);
    EXPECT_EQ(w, 1u);
    std::memcpy(&w, b + 76, 4);
    EXPECT_EQ(w, 0x0A000001u);
    std::memcpy(&w, b + 48, 4);
    // Call and RTP state share one word as separate bits; the later setCallStateStatus(0) has to
    // clear its own bit and leave STATUS_RTP_IN.
    EXPECT_EQ(w, STATUS_CALL_ACTIVE | STATUS_RTP_IN);
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 108), "ap-lobby");
    EXPECT_EQ(st.rtp_streams, 2u);
    EXPECT_EQ(st.wlan_active_time[0], 7000u);
    EXPECT_EQ(st.led_status[7], 2u);
    ASSERT_EQ(setCallStateStatus(0), 1);
    ASSERT_EQ(getStatusInfo(&st), 1);
    EXPECT_EQ(st.call_rtp_status, STATUS_RTP_IN);
    // The call server's unicode flag is one word at 276, 0 or 1.
    ASSERT_EQ(setUnicodeCM(5), 1);
    ASSERT_EQ(getStatusInfo(&st), 1);
    std::memcpy(&w, b + 276, 4);
    EXPECT_EQ(w, 1u);
    EXPECT_EQ(getUnicodeCM(), 1u);
    ASSERT_EQ(setUnicodeCM(0), 1);
    EXPECT_EQ(getUnicodeCM(), 0u);
}

// These two calls return 0 on success, the reverse of the other accessors here, so a caller must
// not test them the same way.
TEST(StatusRecord, NetworkSettingsReturnZeroOnSuccessAndKeepOffsets) {
    NetworkSettings n{};
    n.status = 1u << 16;
    n.defaultgw = 0x0101A8C0;
    n.tftp_alt[1] = 0x0202A8C0;
    std::strcpy(n.tftp_name, "tftp.example");
    ASSERT_EQ(setNetworkSettings(&n), 0);
    NetworkSettings m{};
    ASSERT_EQ(getNetworkSettings(&m), 0);
    const auto* b = reinterpret_cast<const unsigned char*>(&m);
    uint32_t w;
    std::memcpy(&w, b + 4, 4);
    EXPECT_EQ(w, 1u << 16);
    std::memcpy(&w, b + 16, 4);
    EXPECT_EQ(w, 0x0101A8C0u);
    std::memcpy(&w, b + 68, 4);
    EXPECT_EQ(w, 0x0202A8C0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 236), "tftp.example");
}

TEST_F(CfgAccessors, StatusSettersWithASubIdPostTheirEvent) {
    // The result is ignored because another test may have made the directory already.
    mkdir("/var/tmp", 01777);
    // The queue has to exist before the first setter runs, or there is nowhere for its event to
    // go.
    FifoHandle q = fifoCreate(RELAYD_QUEUE_PATH, 0);
    ASSERT_NE(q, nullptr);
    struct Case {
        int (*set)(uint32_t);
        uint32_t subId;
    };
    const Case cases[] = {{setRTPStreamsStatus, 20}, {setDSPChannelsStatus, 21},
                          {setUIActiveStatus, 22}, {setDSPActiveStatus, 24},
                          {setPowerwiseDisableStatus, 26}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subId);
        ASSERT_EQ(c.set(3), 1);
        FifoRecord* rec = nullptr;
        // A zero wait means the event must already be queued when the setter returns.
        ASSERT_EQ(fifoRead(q, &rec, 0), 0);
        EXPECT_EQ(rec->kind, 64u);
        ASSERT_GE(rec->count, 2u);
        EXPECT_EQ(rec->data[0], c.subId);
        EXPECT_EQ(rec->data[1], 3u);
        // A record that was read belongs to the reader, which has to free it.
        evqMsgFree(rec);
    }
    ASSERT_EQ(setTOSValueStatus(46), 1);  // no sub-id: nothing posted
    FifoRecord* none = nullptr;
    EXPECT_EQ(fifoRead(q, &none, 0), FIFO_ERR_EMPTY);
    fifoDestroy(q);
}

// The init status drives the disable flag, posting 26 only when the flag changes.
TEST_F(CfgAccessors, PowerwiseInitStatusDrivesTheDisableFlag) {
    mkdir("/var/tmp", 01777);
    FifoHandle q = fifoCreate(RELAYD_QUEUE_PATH, 0);
    ASSERT_NE(q, nullptr);
    // Gives the flag a known start, as an earlier test may have left another value. The event this
    // posts is read off so that the steps begin with an empty queue.
    ASSERT_EQ(setPowerwiseDisableStatus(0), 1);
    FifoRecord* rec = nullptr;
    ASSERT_EQ(fifoRead(q, &rec, 0), 0);
    evqMsgFree(rec);
    const struct {
        uint32_t init;
        // From 0, the first 1 changes the flag and posts, the second 1 changes nothing, and the
        // two zeros repeat the pattern on the way back.
        bool posted;
    } steps[] = {{1, true}, {1, false}, {0, true}, {0, false}};
    for (const auto& st : steps) {
        SCOPED_TRACE(st.init);
        ASSERT_EQ(setPowerwiseInitStatus(st.init), 1);
        StatusInfo s{};
        ASSERT_EQ(getStatusInfo(&s), 1);
        EXPECT_EQ(s.powerwiseInitStatus, st.init);
        EXPECT_EQ(s.powerwise_disable, st.init);
        // The previous record was freed, so the pointer must not be carried into this step.
        rec = nullptr;
        if (st.posted) {
            ASSERT_EQ(fifoRead(q, &rec, 0), 0);
            EXPECT_EQ(rec->data[0], 26u);
            EXPECT_EQ(rec->data[1], st.init);
            evqMsgFree(rec);
        } else {
            EXPECT_EQ(fifoRead(q, &rec, 0), FIFO_ERR_EMPTY);
        }
    }
    fifoDestroy(q);
}

// The child writes 5 and exits with 0 only if the setter succeeded. Ordinary memory is copied at
// fork, so the parent can see the 5 only through shared storage.
TEST(StatusRecord, SharedBetweenProcesses) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(setDSPChannelsStatus(5) == 1 ? 0 : 1);
    int st;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    StatusInfo s{};
    ASSERT_EQ(getStatusInfo(&s), 1);
    EXPECT_EQ(s.dsp_channels, 5u);
}

}  // namespace

TEST_F(CfgAccessors, BoundedImportAndExportGiveUpOnASilentPrefsdAndTakeAnAnswer) {
    // A prefsd that accepts and never answers: the bounded import fails
    // after its limit; one that answers success gets 1 with the request
    // it was sent.
    std::thread silent([&] {
        int c = accept(lfd, nullptr, nullptr);
        char buf[512];
        (void)!recv(c, buf, sizeof buf, MSG_WAITALL);   // until the client gives up
        close(c);
    });
    // The last argument is the limit that ends the wait; without it the call and the silent thread
    // would wait for each other.
    EXPECT_EQ(importPhoneConfigWait("/htdocs/log/upload-1-x.cfg", "passphrase", 1), 0);
    silent.join();

    // Both requests carry the same body, a path and a passphrase, and differ in the header's type.
    for (int type : {CFG_REQ_EXPORT, CFG_REQ_IMPORT}) {
        SCOPED_TRACE(type);
        CfgRequestHeader hdr{};
        CfgFilePayload body{};
        // These calls wait for a reply, so the server needs its own thread; a commit could simply
        // sit in the backlog.
        std::thread answer([&] {
            int c = accept(lfd, nullptr, nullptr);
            // The answer goes out only after header and body have arrived whole, so a result of 1
            // also shows a complete request.
            if (recv(c, &hdr, sizeof hdr, MSG_WAITALL) == sizeof hdr &&
                recv(c, &body, sizeof body, MSG_WAITALL) == sizeof body) {
                CfgReply rep{CFG_REPLY_SUCCESS, 4, 0};
                (void)!send(c, &rep, sizeof rep, 0);
            }
            close(c);
        });
        const int got = type == CFG_REQ_EXPORT ? exportPhoneConfigWait("/var/log/QDN1.cfg", "pass1234", 10)
                                             : importPhoneConfigWait("/var/log/QDN1.cfg", "pass1234", 10);
        // The thread fills hdr and body by reference; joining it first makes them ready to read.
        answer.join();
        EXPECT_EQ(got, 1);
        EXPECT_EQ(hdr.type, static_cast<uint32_t>(type));
        EXPECT_STREQ(body.path, "/var/log/QDN1.cfg");
        EXPECT_STREQ(body.passPhrase, "pass1234");
    }
}
