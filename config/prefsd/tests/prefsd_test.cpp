// prefsd's modules driven directly: segment and semaphores, load and save
// with partition files under the private /tmp, the request loop with real
// client sockets. Runs in private IPC, PID and mount namespaces; /var is a
// private tmpfs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ipc.h>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cfg_crc32.h"
#include "airlink.h"
#include "cfg_image.h"
#include "mosk_cfg.h"
#include "mosk_event.h"
#include "mosk_fifo.h"
#include "prefsd.h"
#include "xml_cfg.h"
#include "product_settings.h"

namespace {

// No board here: the XML exports' file keys come from the host's generator.
int hostKey(uint8_t* out, size_t n) { return getrandom(out, n, 0) == static_cast<ssize_t>(n) ? 0 : -1; }
// Googletest runs SetUp before the first test, so the key source is in place when a test exports
// XML.
struct HostKeys : ::testing::Environment {
    void SetUp() override { encCfg_setKeySource(hostKey); }
};
// Registered while globals are initialised, before main runs; googletest takes ownership of the
// object. The pointer itself is not used.
[[maybe_unused]] ::testing::Environment* const kHostKeys = ::testing::AddGlobalTestEnvironment(new HostKeys);

constexpr size_t kPartitionSize = 256 * 1024;
const char* const kPrimary = "/tmp/mtdblock3";
const char* const kBackup = "/tmp/mtdblock7";
const char* const kSocket = "/tmp/prefsd-test.sd";

// Fills the file with 0xFF, the state of erased flash, so a load finds no image in it. A failed
// ASSERT here returns from this helper, not from the calling test.
void makePartition(const char* path) {
    std::vector<uint8_t> erased(kPartitionSize, 0xFF);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, erased.data(), erased.size()), static_cast<ssize_t>(erased.size()));
    close(fd);
}

// A file that cannot be opened and an empty file both give an empty vector.
std::vector<uint8_t> readFile(const char* path) {
    std::vector<uint8_t> b;
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return b;
    uint8_t chunk[65536];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        b.insert(b.end(), chunk, chunk + n);
    close(fd);
    return b;
}

// The USB address stored in a partition file, or 0 when it holds no image.
uint32_t storedUsbAddress(const char* path) {
    auto rec = std::make_unique<PhoneConfig>();
    cfgInitDefaults(*rec);
    // The default address is cleared, so an image without a USB address yields 0 instead of
    // passing off the default as stored.
    rec->usb.ipAddr = 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    CfgImageStatus s = cfgReadImageFd(*rec, fd, path);
    close(fd);
    return s == CFG_IMAGE_OK ? rec->usb.ipAddr : 0;
}

// The remote syslog port stored in a partition file, or 0.
uint16_t storedSyslogPort(const char* path) {
    auto rec = std::make_unique<PhoneConfig>();
    cfgInitDefaults(*rec);
    // Cleared for the same reason: the default port must not look like a stored one.
    rec->syslog.remot_port = 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    CfgImageStatus s = cfgReadImageFd(*rec, fd, path);
    close(fd);
    return s == CFG_IMAGE_OK ? rec->syslog.remot_port : 0;
}

// corruptByte names one byte to spoil after the image is built. The header is 12 bytes, magic, CRC
// and length of 4 each: byte 0 hits the magic, 10 the length, 20 the data, so the CRC no longer
// fits. An XOR with a value other than 0 is sure to change the byte.
void writeImage(const char* path, const PhoneConfig& rec, int corruptByte = -1) {
    std::vector<uint8_t> img(kCfgImageMaxSize);
    size_t n = cfgBuildImage(rec, CFG_FORM_FLASH, img.data(), img.size());
    ASSERT_GT(n, 0u);
    if (corruptByte >= 0)
        img[static_cast<size_t>(corruptByte)] ^= 0x5A;
    int fd = open(path, O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, img.data(), n, 0), static_cast<ssize_t>(n));
    close(fd);
}

// The kernel completes a connect while the listener has backlog room, so a test can connect and
// send before a serve pass accepts it.
int connectTo(const char* path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path, sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void sendRequest(int fd, uint32_t type, const void* payload, uint32_t size,
                 int sizeOverride = -1) {
    // sizeOverride puts a false size in the header while size bytes are really sent. MSG_NOSIGNAL
    // turns a closed peer into a failed assertion instead of a SIGPIPE that ends the run.
    CfgRequestHeader h{type, sizeOverride >= 0 ? static_cast<uint32_t>(sizeOverride) : size};
    ASSERT_EQ(send(fd, &h, sizeof h, MSG_NOSIGNAL), 8);
    if (size) {
        ASSERT_EQ(send(fd, payload, size, MSG_NOSIGNAL), static_cast<ssize_t>(size));
    }
}

void sendCommit(int fd, uint32_t subId, uint32_t count = 0) {
    // 11 and 22 are fixed parameters; the event test looks for the first.
    CfgCommitPayload c{subId, count, 11, 22};
    sendRequest(fd, CFG_REQ_COMMIT, &c, sizeof c);
}

// True when the peer closed the connection (recv sees end of file).
bool peerClosed(int fd) {
    char b;
    // An open connection with nothing to read gives -1 and EAGAIN. Waiting data gives 1 and loses
    // that byte, so ask when no reply is due.
    return recv(fd, &b, 1, MSG_DONTWAIT) == 0;
}

bool readReply(int fd, CfgReply& rep) {
    // Five seconds at most: a missing reply fails the test instead of hanging it.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return recv(fd, &rep, sizeof rep, MSG_WAITALL) == static_cast<ssize_t>(sizeof rep);
}

// A file request (export or import) and its reply.
CfgReply fileRequest(PrefsdState& st, int fd, uint32_t type, const char* path, const char* phrase) {
    CfgFilePayload p{};
    std::strcpy(p.passPhrase, phrase);
    std::strcpy(p.path, path);
    sendRequest(fd, type, &p, sizeof p);
    // Client and server share this thread, so the passes have to run before the reply is read, or
    // the read would wait out its time limit.
    for (int i = 0; i < 20; ++i)
        prefsd_servePass(st, 10);
    CfgReply rep{};
    EXPECT_TRUE(readReply(fd, rep));
    return rep;
}

// The product settings of these tests: the factory administrator password
// and the item keys of the secret sub-tuples.
void useProductSettings() {
    int fd = open("/tmp/product.conf", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const char lines[] = "prefsd.admin.defaultPassword=Pelmo\n"
                         "prefsd.itemkey.adminPassword=test-admin-label-1\n"
                         "prefsd.itemkey.wlanPassword=test-wlan-label-2\n"
                         "prefsd.itemkey.preSharedKey=test-psk-label-3\n"
                         "prefsd.itemkey.wepKey=test-wep-4\n";
    ASSERT_EQ(write(fd, lines, sizeof lines - 1), static_cast<ssize_t>(sizeof lines - 1));
    close(fd);
    prodSet_setPath("/tmp/product.conf");
}

// Names come in directory order, unsorted. A folder that cannot be opened gives an empty list, as
// an empty one does.
std::vector<std::string> filesIn(const char* dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir);
    if (!d)
        return names;
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(d);
    return names;
}

// The count includes the descriptor that reads the folder. It is in each count alike, so two
// counts can be compared.
int openDescriptors() { return static_cast<int>(filesIn("/proc/self/fd").size()); }

// Each test gets a new PrefsdState and two erased partitions. SetUp does not start anything: a
// test calls start(), or takes the steps itself to fail one of them. TearDown runs after failed
// tests too, so the calls in it have to cope with a state that was started in part or already
// taken down.
class Prefsd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Mounted once for the suite, so files in /var stay from one test to the next unless the
        // test removes them.
        ASSERT_EQ(mount("prefsdtest-var", "/var", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
        mkdir("/var/tmp", 01777);
        mkdir("/var/log", 0755);
    }
    void SetUp() override {
        makePartition(kPrimary);
        makePartition(kBackup);
        st.primaryPartition = kPrimary;
        st.backupPartition = kBackup;
        st.socketPath = kSocket;
        st.validityFile = "/tmp/validity_time";
        ASSERT_EQ(prefsd_allocState(st), PREFSD_OK);
    }
    void start() {
        ASSERT_EQ(createShmCfg(st), PREFSD_OK);
        ASSERT_EQ(createSemaphores(st), PREFSD_OK);
        // Comes after the segment and semaphores, which it needs to fill the record. Its result is
        // ignored, because erased partitions give PREFSD_FAIL with the defaults filled in.
        loadPhoneConfig(st);
        ASSERT_EQ(createCfgSocket(st), PREFSD_OK);
    }
    void TearDown() override {
        prodSet_setPath(nullptr);
        closeCfgSocket(st);
        deleteShmCfg(st);
        deleteSemaphores(st);
        prefsd_freeState(st);
        unlink(kPrimary);
        unlink(kBackup);
    }
    // Serves until `done` holds or a few hundred passes went by.
    template <typename Pred>
    void serveUntil(Pred done) {
        // The predicate is asked before each pass, so nothing is served once it holds. The limit
        // of 200 passes lets a test fail at its next assertion instead of looping forever.
        for (int i = 0; i < 200 && !done(); ++i)
            prefsd_servePass(st, 10);
    }
    void serveFor(int passes) {
        for (int i = 0; i < passes; ++i)
            prefsd_servePass(st, 10);
    }
    PrefsdState st;
};

TEST_F(Prefsd, CreatesTheSegmentAndSixteenSemaphoresUnderTheirKeys) {
    start();
    // Size 0 and flags 0 look the segment up and create nothing.
    int shmid = shmget(ftok("/tmp", 'y'), 0, 0);
    ASSERT_EQ(shmid, st.shmid);
    shmid_ds ds{};
    ASSERT_EQ(shmctl(shmid, IPC_STAT, &ds), 0);
    // The size of the record that other programs map as PhoneConfig; a layout change that alters
    // it shows up here.
    EXPECT_EQ(ds.shm_segsz, 56568u);
    int semid = semget(ftok("/tmp", 'x'), 0, 0);
    ASSERT_EQ(semid, st.semid);
    // Each semaphore starts at 1, which means free.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(semctl(semid, i, GETVAL), 1) << i;
    // TearDown deletes both again, so a second delete has to do no harm.
    deleteShmCfg(st);
    deleteSemaphores(st);
    EXPECT_LT(shmget(ftok("/tmp", 'y'), 0, 0), 0);
    EXPECT_LT(semget(ftok("/tmp", 'x'), 0, 0), 0);
}

TEST_F(Prefsd, ALeftOverSegmentIsAttachedAgainAndFilledAfresh) {
    int old = shmget(ftok("/tmp", 'y'), sizeof(PhoneConfig), IPC_CREAT | 0600);
    ASSERT_GE(old, 0);
    auto* p = static_cast<PhoneConfig*>(shmat(old, nullptr, 0));
    // Marks the old content, so a field the load did not write would still show 0xAB bytes.
    std::memset(p, 0xAB, sizeof *p);
    shmdt(p);
    start();
    // The same id shows the old segment was attached, not replaced.
    EXPECT_EQ(st.shmid, old);
    EXPECT_EQ(st.shared->configVersion, 1u);
    EXPECT_EQ(st.shared->syslog.filesize, 50);
    EXPECT_EQ(st.shared->sccp.HalvaneRemotePort[0], 0u);
}

TEST_F(Prefsd, LoadsThePrimaryElseTheBackupElseKeepsDefaults) {
    auto a = std::make_unique<PhoneConfig>();
    auto b = std::make_unique<PhoneConfig>();
    cfgInitDefaults(*a);
    cfgInitDefaults(*b);
    a->usb.ipAddr = 0xAAAAAAAA;
    b->usb.ipAddr = 0xBBBBBBBB;
    const uint32_t defaultAddr = 0x6401A8C0;
    struct Case {
        const char* name;
        int primaryCorrupt;   // -2 erased, -1 intact, else the byte flipped
        int backupCorrupt;
        uint32_t want;
    };
    const Case cases[] = {
        {"both good", -1, -1, 0xAAAAAAAA},
        {"primary bad magic", 0, -1, 0xBBBBBBBB},
        {"primary bad crc", 20, -1, 0xBBBBBBBB},
        {"primary bad length", 10, -1, 0xBBBBBBBB},
        {"primary erased", -2, -1, 0xBBBBBBBB},
        {"both bad", 0, 20, defaultAddr},
    };
    ASSERT_EQ(createShmCfg(st), PREFSD_OK);
    ASSERT_EQ(createSemaphores(st), PREFSD_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are erased for each row, so no image is left from the row before.
        makePartition(kPrimary);
        makePartition(kBackup);
        if (c.primaryCorrupt != -2)
            writeImage(kPrimary, *a, c.primaryCorrupt);
        writeImage(kBackup, *b, c.backupCorrupt);
        // The segment is made once and refilled by each load. For "primary bad crc" the primary is
        // refused, the loop in loadPhoneConfig goes on, and the backup's 0xBBBBBBBB arrives with
        // PREFSD_OK.
        int r = loadPhoneConfig(st);
        EXPECT_EQ(r, c.want == defaultAddr ? PREFSD_FAIL : PREFSD_OK);
        EXPECT_EQ(st.shared->usb.ipAddr, c.want);
    }
}

TEST_F(Prefsd, AnImagePassingItsCrcIsNotReplacedByTheBackup) {
    // Good CRC, but the first tuple is not the version: nothing decoded, no fallback.
    uint8_t data[8] = {0x58, 0x02, 0x00, 0x00, 0, 0, 0, 0};  // tuple 600, length 0; end
    ConfigImageHeader h{kCfgImageMagic, 0, sizeof data};
    h.crc = computeCrc32(data, sizeof data);
    int fd = open(kPrimary, O_WRONLY);
    ASSERT_EQ(pwrite(fd, &h, sizeof h, 0), 12);
    ASSERT_EQ(pwrite(fd, data, sizeof data, 12), 8);
    close(fd);
    auto b = std::make_unique<PhoneConfig>();
    cfgInitDefaults(*b);
    b->usb.ipAddr = 0xBBBBBBBB;
    writeImage(kBackup, *b);
    start();
    // The default address shows that the loop stopped at the primary: its status was CFG_IMAGE_OK
    // although no tuple was decoded, so the backup's address was not read.
    EXPECT_EQ(st.shared->usb.ipAddr, 0x6401A8C0u);
}

TEST_F(Prefsd, ACommitWritesBothPartitionsWhichKeepTheirSize) {
    start();
    st.shared->usb.ipAddr = 0x01020304;
    int c = connectTo(kSocket);
    ASSERT_GE(c, 0);
    sendCommit(c, 0);
    // savePhoneConfig writes both partitions within one pass, so once the primary holds the
    // address the backup is finished too.
    serveUntil([] { return storedUsbAddress(kPrimary) == 0x01020304; });
    EXPECT_EQ(storedUsbAddress(kPrimary), 0x01020304u);
    EXPECT_EQ(storedUsbAddress(kBackup), 0x01020304u);
    // An image shorter than the partition must not truncate it.
    EXPECT_EQ(readFile(kPrimary).size(), kPartitionSize);
    EXPECT_EQ(readFile(kBackup).size(), kPartitionSize);
    EXPECT_EQ(readFile(kPrimary), readFile(kBackup));
    close(c);
}

TEST_F(Prefsd, OnePartitionWrittenWholeIsEnough) {
    start();
    st.shared->usb.ipAddr = 0x0A0B0C0D;
    // writePartition does not create files, so an unlinked partition fails to open. The result is
    // OK with one left and FAIL with none.
    unlink(kPrimary);
    EXPECT_EQ(prefsd_copyRecord(st), PREFSD_OK);
    EXPECT_EQ(savePhoneConfig(st, *st.copy), PREFSD_OK);
    EXPECT_EQ(storedUsbAddress(kBackup), 0x0A0B0C0Du);
    unlink(kBackup);
    EXPECT_EQ(savePhoneConfig(st, *st.copy), PREFSD_FAIL);
}

TEST_F(Prefsd, CommitSendsTheConfigurationEventOfItsSubId) {
    start();
    // Made by the test, which then reads the events itself.
    FifoHandle q = fifoCreate(RELAYD_QUEUE_PATH, 0);
    ASSERT_NE(q, nullptr);
    int c = connectTo(kSocket);
    struct Case {
        uint32_t subId, count, words;
    };
    // words is the sub-id plus at most two parameters: a count of 2 gives 3, and 9 is cut to 2 and
    // gives 3 as well.
    const Case cases[] = {{25, 0, 1}, {7, 2, 3}, {4, 1, 2}, {5, 9, 3}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.subId);
        sendCommit(c, k.subId, k.count);
        FifoRecord* rec = nullptr;
        // The predicate itself takes the record, so serving stops at the first event.
        serveUntil([&] { return fifoRead(q, &rec, 0) == 0; });
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->kind, 64u);
        EXPECT_EQ(rec->count, k.words + 1);  // and the priority word
        EXPECT_EQ(rec->data[0], k.subId);
        if (k.words > 1) {
            EXPECT_EQ(rec->data[1], 11u);
        }
        evqMsgFree(rec);
    }
    // Sub-id 0 commits without sending an event, so the queue stays empty.
    sendCommit(c, 0);
    serveFor(20);
    FifoRecord* none = nullptr;
    EXPECT_EQ(fifoRead(q, &none, 0), FIFO_ERR_EMPTY);
    fifoDestroy(q);
    close(c);
}

TEST_F(Prefsd, AStalledClientDoesNotHoldUpOthersAndIsDroppedLater) {
    // Set before start() and short enough to run out within the 200 passes of serveUntil.
    st.partialTimeoutMs = 300;
    start();
    int stalled = connectTo(kSocket);
    uint32_t half = CFG_REQ_COMMIT;
    // Half of the 8-byte header: the type without the size.
    ASSERT_EQ(send(stalled, &half, 4, 0), 4);
    serveFor(20);
    st.shared->usb.ipAddr = 0x05050505;
    int other = connectTo(kSocket);
    sendCommit(other, 0);
    serveUntil([] { return storedUsbAddress(kBackup) == 0x05050505; });
    EXPECT_EQ(storedUsbAddress(kBackup), 0x05050505u);
    serveUntil([&] { return peerClosed(stalled); });
    EXPECT_TRUE(peerClosed(stalled));
    close(stalled);
    close(other);
}

TEST_F(Prefsd, BadHeadersCloseTheConnectionAndUnknownTypesAreIgnored) {
    start();
    int big = connectTo(kSocket);
    uint8_t pad[300] = {};
    // Announces 300 bytes and sends none, so the header alone has to close the connection.
    sendRequest(big, CFG_REQ_COMMIT, pad, 0, 300);
    serveUntil([&] { return peerClosed(big); });
    EXPECT_TRUE(peerClosed(big));
    close(big);

    int c = connectTo(kSocket);
    uint32_t word = 1;
    // Neither type gets a reply. The reset below uses the same connection, so its reply shows that
    // the 4 payload bytes were consumed and the next header was found.
    sendRequest(c, 2, &word, 4);
    sendRequest(c, 77, nullptr, 0);
    serveFor(20);
    char b;
    EXPECT_LT(recv(c, &b, 1, MSG_DONTWAIT), 0);  // no reply, still open
    EXPECT_EQ(errno, EAGAIN);
    // Reset types above 1 are refused by prefsd_resetPhoneConfig, which becomes status 7 with code
    // 5.
    CfgResetPayload r{2};
    sendRequest(c, CFG_REQ_RESET, &r, sizeof r);
    CfgReply rep{};
    serveFor(20);
    ASSERT_TRUE(readReply(c, rep));
    EXPECT_EQ(rep.status, 7u);
    EXPECT_EQ(rep.length, 4u);
    EXPECT_EQ(rep.code, 5u);
    close(c);
}

TEST_F(Prefsd, AFullTableLeavesNewcomersWaitingUntilASlotFrees) {
    start();
    // One more than the ten slots. The eleventh connect succeeds in the listen backlog, and its
    // commit waits in the socket until a slot is free.
    int fds[11];
    for (int& fd : fds)
        fd = connectTo(kSocket);
    serveUntil([&] { return st.clientCount == 10; });
    EXPECT_EQ(st.clientCount, 10);
    st.shared->usb.ipAddr = 0x0B0B0B0B;
    sendCommit(fds[10], 0);
    serveFor(20);
    EXPECT_NE(storedUsbAddress(kPrimary), 0x0B0B0B0Bu);
    close(fds[0]);
    serveUntil([] { return storedUsbAddress(kPrimary) == 0x0B0B0B0B; });
    EXPECT_EQ(storedUsbAddress(kPrimary), 0x0B0B0B0Bu);
    for (int i = 1; i < 11; ++i)
        close(fds[i]);
}

TEST_F(Prefsd, AHolderKilledWhileLockedDoesNotBlockTheNextCommit) {
    start();
    pid_t pid = fork();
    if (pid == 0) {
        // Takes semaphore 5 and exits without giving it back; SEM_UNDO does that in the kernel.
        // _exit skips the exit handlers and buffers inherited from the test process.
        sembuf b{5, -1, SEM_UNDO};
        semop(st.semid, &b, 1);
        _exit(0);
    }
    int status;
    // Waiting for the child makes sure the undo has happened before the copy.
    waitpid(pid, &status, 0);
    st.shared->usb.ipAddr = 0x0C0C0C0C;
    EXPECT_EQ(prefsd_copyRecord(st), PREFSD_OK);
    EXPECT_EQ(st.copy->usb.ipAddr, 0x0C0C0C0Cu);
}

TEST_F(Prefsd, ARemovedSemaphoreSetIsMadeAgainRatherThanCopyingUnlocked) {
    start();
    // The next lock finds st.semid gone, makes a new set and stores its id in st, with the sixteen
    // values back at 1 after the copy.
    semctl(st.semid, 0, IPC_RMID);
    st.shared->usb.ipAddr = 0x0D0D0D0D;
    EXPECT_EQ(prefsd_copyRecord(st), PREFSD_OK);
    EXPECT_EQ(st.copy->usb.ipAddr, 0x0D0D0D0Du);
    int semid = semget(ftok("/tmp", 'x'), 0, 0);
    EXPECT_EQ(semid, st.semid);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(semctl(semid, i, GETVAL), 1);
}

TEST(PrefsdPaths, ExportAndImportPathsMustLieInTheFileFolders) {
    // This test does not use the fixture, so it mounts its own /var and unmounts it at the end.
    ASSERT_EQ(mount("prefsdpaths-var", "/var", "tmpfs", 0, "mode=0755"), 0);
    mkdir("/var/tmp", 01777);
    mkdir("/var/log", 0755);
    mkdir("/var/tmp/sub", 0755);
    symlink("/etc", "/var/tmp/etclink");
    struct Case {
        const char* path;
        bool ok;
    };
    // The path through etclink passes the text check, but its folder resolves to /etc and is
    // refused. "/var/tmp/sub/../x" would end up inside /var/tmp and is refused all the same, for
    // its ".." component.
    const Case cases[] = {
        {"/var/tmp/config.bin", true},
        {"/var/log/export.cfg", true},
        {"/var/tmp/sub/x", true},
        {"/var/tmp", false},
        {"/var/tmp/", false},
        {"/var/tmpx/a", false},
        {"var/tmp/a", false},
        {"/etc/passwd", false},
        {"/var/tmp/../../etc/passwd", false},
        {"/var/tmp/sub/../x", false},
        {"/var/tmp/..", false},
        {"/var/tmp/etclink/passwd", false},
        {"/htdocs/log/none/x", false},  // its folder does not exist
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(prefsd_pathAllowed(c.path), c.ok) << c.path;
    EXPECT_FALSE(prefsd_pathAllowed(nullptr));
    umount("/var");
}

TEST_F(Prefsd, ExportReplacesALinkAtItsPathInsteadOfFollowingIt) {
    start();
    const char* victim = "/tmp/victim";
    int fd = open(victim, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(write(fd, "keep", 4), 4);
    close(fd);
    unlink("/var/tmp/out.cfg");
    // The link points out of the folder: exportCfgImage unlinks it and makes the new file in its
    // place, so the victim keeps its text.
    ASSERT_EQ(symlink(victim, "/var/tmp/out.cfg"), 0);
    ASSERT_EQ(prefsd_copyRecord(st), PREFSD_OK);
    ASSERT_EQ(exportCfgImage(st, *st.copy, "/var/tmp/out.cfg"), PREFSD_OK);
    auto v = readFile(victim);
    EXPECT_EQ(std::string(v.begin(), v.end()), "keep");
    struct stat sb;
    ASSERT_EQ(lstat("/var/tmp/out.cfg", &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    auto rec = std::make_unique<PhoneConfig>();
    cfgInitDefaults(*rec);
    EXPECT_EQ(importCfgImage(*rec, "/var/tmp/out.cfg"), PREFSD_OK);
    unlink("/var/tmp/out.cfg");
}

// "/var/tmp/" has 9 characters, and 115 more make 124. The string is a global, so the pointer
// taken from it stays valid.
const std::string kLongXmlPathText = "/var/tmp/" + std::string(115, 'x');
const char* const kLongXmlPath = kLongXmlPathText.c_str();

TEST_F(Prefsd, FileRequestsOutsideTheFoldersFailWithTheirCodes) {
    start();
    // The log reaches stderr too, so each row can check its own refusal.
    openlog("prefsd_test", LOG_PERROR, LOG_USER);
    int c = connectTo(kSocket);
    struct Case {
        uint32_t type;
        const char* path;
        uint32_t code;
        const char* logged;
    };
    // Refused exports carry code 4 and refused imports 3, whatever the reason, so the log line
    // tells the reasons apart.
    const Case cases[] = {
        {CFG_REQ_EXPORT, "/etc/exported", 4, "Configuration file path refused for request 3"},
        {CFG_REQ_IMPORT, "/etc/passwd", 3, "Configuration file path refused for request 4"},
        {CFG_REQ_XML_EXPORT, "/tmp/../etc/x", 4, "Configuration file path refused for request 8"},
        {CFG_REQ_XML_IMPORT, "relative.xml", 3, "Configuration file path refused for request 9"},
        {CFG_REQ_IMPORT, "/var/tmp/missing.cfg", 3,
         "Unable to open the import config file /var/tmp/missing.cfg"},
        // With the ".tmp" beside it, a path of 124 characters no longer fits.
        {CFG_REQ_XML_EXPORT, kLongXmlPath, 4, "Configuration file path refused for request 8"},
        {CFG_REQ_XML_IMPORT, kLongXmlPath, 3, "Configuration file path refused for request 9"},
        {CFG_REQ_XML_IMPORT, "/var/tmp/link.xml", 3, "Unable to open the xml file /var/tmp/link.xml"},
        {CFG_REQ_XML_IMPORT, "/var/tmp", 3, "Configuration file path refused for request 9"},
    };
    symlink("/etc/passwd", "/var/tmp/link.xml");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        // Captured for each row, so a message from an earlier row cannot satisfy this one.
        testing::internal::CaptureStderr();
        CfgReply rep = fileRequest(st, c, k.type, k.path, "phrase");
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rep.status, 7u);
        EXPECT_EQ(rep.code, k.code);
        EXPECT_NE(log.find(k.logged), std::string::npos) << log;
    }
    struct stat sb;
    EXPECT_NE(stat("/etc/exported", &sb), 0);
    EXPECT_NE(lstat(kLongXmlPath, &sb), 0);
    unlink("/var/tmp/link.xml");
    openlog("prefsd_test", 0, LOG_USER);
    close(c);
}

TEST_F(Prefsd, AnExportCarriesTheCredentialsOnlyOfProfilesThatMayExportThem) {
    useProductSettings();
    start();
    for (int i = 0; i < 2; ++i) {
        WlanProfile& p = st.shared->wlanProfiles[i];
        p.exportCredentials = static_cast<uint32_t>(i);  // profile 1 may, profile 0 not
        p.authMode = 1;
        std::strcpy(p.username, "alice-user");
        std::strcpy(p.password, "eap-password");
        std::strcpy(p.preSharedKey, "wpa-passphrase");
        p.keyFormat = CFG_KEYFMT_WEP_ASCII;
        p.wepTxKey = 2;
        for (WepKey& k : p.wepKeys) {
            k.keyLength = 40;
            std::strcpy(k.keyValue, "abcde");
        }
    }
    int c = connectTo(kSocket);
    CfgReply rep = fileRequest(st, c, CFG_REQ_EXPORT, "/var/tmp/creds.cfg", "phrase");
    ASSERT_EQ(rep.status, 6u);
    for (WlanProfile& p : st.shared->wlanProfiles)
        std::strcpy(p.username, "changed");
    rep = fileRequest(st, c, CFG_REQ_IMPORT, "/var/tmp/creds.cfg", "phrase");
    ASSERT_EQ(rep.status, 6u);

    const WlanProfile& kept = st.shared->wlanProfiles[1];
    EXPECT_STREQ(kept.username, "alice-user");
    EXPECT_STREQ(kept.password, "eap-password");
    EXPECT_STREQ(kept.preSharedKey, "wpa-passphrase");
    EXPECT_EQ(kept.keyFormat, CFG_KEYFMT_WEP_ASCII);
    EXPECT_EQ(kept.wepTxKey, 2u);
    EXPECT_STREQ(kept.wepKeys[3].keyValue, "abcde");
    EXPECT_EQ(kept.wepKeys[3].keyLength, 40u);

    // This import blanks the credentials of a profile whose export left them out: profile 0 does
    // not keep "changed". The XML import further down keeps them.
    const WlanProfile& cleared = st.shared->wlanProfiles[0];
    EXPECT_STREQ(cleared.username, "");
    EXPECT_STREQ(cleared.password, "");
    EXPECT_STREQ(cleared.preSharedKey, "");
    EXPECT_EQ(cleared.keyFormat, 0u);
    EXPECT_EQ(cleared.wepTxKey, 0u);
    for (const WepKey& k : cleared.wepKeys) {
        EXPECT_STREQ(k.keyValue, "");
        EXPECT_EQ(k.keyLength, 0u);
    }
    close(c);
    unlink("/var/tmp/creds.cfg");
}

TEST_F(Prefsd, AnImportLeavesItsFileAsItWasSoItCanBeImportedAgain) {
    useProductSettings();
    start();
    st.shared->usb.ipAddr = 0x0A0A0A0A;
    int c = connectTo(kSocket);
    ASSERT_EQ(fileRequest(st, c, CFG_REQ_EXPORT, "/var/tmp/again.cfg", "phrase").status, 6u);
    const auto exported = readFile("/var/tmp/again.cfg");
    const auto folderBefore = filesIn("/var/tmp");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Changed again in each round, so the second import also has to put the exported address
        // back.
        st.shared->usb.ipAddr = 0x0B0B0B0B;
        CfgReply rep = fileRequest(st, c, CFG_REQ_IMPORT, "/var/tmp/again.cfg", "phrase");
        EXPECT_EQ(rep.status, 6u);
        EXPECT_EQ(rep.code, 0u);
        EXPECT_EQ(st.shared->usb.ipAddr, 0x0A0A0A0Au);
        EXPECT_EQ(readFile("/var/tmp/again.cfg"), exported);
        EXPECT_EQ(filesIn("/var/tmp"), folderBefore);  // no plain copy left beside it
    }
    close(c);
    unlink("/var/tmp/again.cfg");
}

TEST_F(Prefsd, ASocketThatCannotBeBoundFailsTheStartUpAndIsClosed) {
    // prefsd announces readiness only after a start-up that succeeded.
    st.socketPath = "/tmp/no-such-folder/prefsd.sd";
    // LOG_NDELAY opens the log's descriptor now. Opened at the first message, it would fall
    // between the two counts and look like a leak.
    openlog("PREFSD", LOG_PID | LOG_CONS | LOG_NDELAY, LOG_USER);
    const int before = openDescriptors();
    EXPECT_EQ(prefsd_startUp(st), PREFSD_FAIL);
    EXPECT_EQ(st.listenFd, -1);
    // The count shows the socket was closed, not just forgotten in listenFd.
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(Prefsd, ARecordThatCouldNotBeLockedIsNotReportedAsFilled) {
    ASSERT_EQ(createShmCfg(st), PREFSD_OK);
    ASSERT_EQ(createSemaphores(st), PREFSD_OK);
    // The set is removed, and the one found under its key cannot be used.
    ASSERT_EQ(semctl(st.semid, 0, IPC_RMID), 0);
    // Two semaphores under the key that should lead to sixteen, so locking fails and no new set
    // can take the key.
    int planted = semget(ftok("/tmp", 'x'), 2, IPC_CREAT | 0600);
    ASSERT_GE(planted, 0);
    std::memset(st.shared, 0xAB, sizeof(PhoneConfig));
    EXPECT_EQ(loadPhoneConfig(st), PREFSD_NO_RECORD);
    // The 0xAB bytes are still there: loadPhoneConfig returned before its memcpy. PREFSD_FAIL
    // would have told the caller that defaults were filled in.
    EXPECT_EQ(st.shared->configVersion, 0xABABABABu);
    semctl(planted, 0, IPC_RMID);
}

TEST_F(Prefsd, AUserSettingsResetClearsTheUserBlocksAndKeepsTheRest) {
    int pf = open("/tmp/product.conf", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const char line[] = "prefsd.admin.defaultPassword=Pelmo\n";
    ASSERT_EQ(write(pf, line, sizeof line - 1), static_cast<ssize_t>(sizeof line - 1));
    close(pf);
    prodSet_setPath("/tmp/product.conf");
    start();
    // A reference into the shared segment, so the checks after the reset see what prefsd wrote
    // there.
    PhoneConfig& r = *st.shared;
    std::strcpy(r.misc.greetingMsg, "hello");
    std::strcpy(r.misc.adminPassword, "changed");
    r.syslog.trace_level[4] = 7;
    r.sccp.HalvaneRemotePort[0] = 2000;
    r.usb.ipAddr = 1;
    r.ui.brightness = 9;
    r.ui.settingsAccess = 0;
    std::strcpy(r.profileNames[1], "office");
    r.globalMode.ringVolume = 7;
    r.services.numOfServices = 3;
    r.wlanProfiles[2].authMode = 3;
    std::strcpy(r.wlanProfiles[2].ssid, "corp");
    r.networkProfiles[2].useStaticDhcp = 1;
    r.ui.contrast = 5;
    r.ui.backlightOn = 1;
    std::strcpy(r.ui.displayOnTime, "09:00");
    r.mfgVar.valid = MFGVAR_HWMAJ;
    int c = connectTo(kSocket);
    // Type 1, the user settings reset; type 0 would also remove the files under securityDir.
    CfgResetPayload p{1};
    sendRequest(c, CFG_REQ_RESET, &p, sizeof p);
    serveFor(5);
    CfgReply rep{};
    ASSERT_TRUE(readReply(c, rep));
    EXPECT_EQ(rep.status, 6u);
    EXPECT_STREQ(r.misc.greetingMsg, "hello");
    EXPECT_STREQ(r.misc.adminPassword, "Pelmo");
    EXPECT_EQ(r.syslog.trace_level[4], 7);
    EXPECT_EQ(r.sccp.HalvaneRemotePort[0], 0u);
    EXPECT_EQ(r.usb.ipAddr, 0x6401A8C0u);
    EXPECT_EQ(r.ui.brightness, 9);
    EXPECT_EQ(r.ui.settingsAccess, 1u);
    EXPECT_STREQ(r.profileNames[1], "");
    EXPECT_EQ(r.globalMode.ringVolume, 7);
    EXPECT_EQ(r.services.numOfServices, 0u);
    EXPECT_EQ(r.services.provisioning, 1u);
    // Profiles are the library's defaults on DHCP; the display keeps its
    // backlight, brightness and contrast; the manufacturing blocks stay.
    EXPECT_EQ(r.wlanProfiles[2].authMode, 0u);
    EXPECT_STREQ(r.wlanProfiles[2].ssid, "");
    EXPECT_EQ(r.wlanProfiles[2].index, 2u);
    EXPECT_STREQ(r.wlanProfiles[2].keyFile, WLAN_DEFAULT_KEY_FILE);
    EXPECT_EQ(r.networkProfiles[2].useStaticDhcp, 0u);
    EXPECT_EQ(r.ui.contrast, 5);
    EXPECT_EQ(r.ui.backlightOn, 1u);
    EXPECT_STREQ(r.ui.displayOnTime, "07:00");
    EXPECT_EQ(r.mfgVar.valid, uint32_t{MFGVAR_HWMAJ});
    EXPECT_EQ(storedUsbAddress(kPrimary), 0x6401A8C0u);  // and saved
    prodSet_setPath(nullptr);
    close(c);
}

TEST_F(Prefsd, ASyslogCommitReappliesPrefsdsOwnLogLevel) {
    start();
    st.shared->syslog.trace_level[TRACE_SLOT_PREFSD] = 5;
    int c = connectTo(kSocket);
    sendCommit(c, 0);
    serveFor(5);
    // setlogmask(0) reads the mask and does not change it. Sub-id 0 saves the record but leaves
    // the old mask.
    EXPECT_NE(setlogmask(0), 0x3F);
    sendCommit(c, CONFIG_SYSLOG_EVENT);
    serveFor(5);
    // Level 5 lets priorities 0 to 5 through: bits 0 to 5 set are 0x3F.
    EXPECT_EQ(setlogmask(0), 0x3F);
    close(c);
}

TEST_F(Prefsd, TheValidityTimerFiresAfterItsStartUpSetting) {
    unlink(st.validityFile);
    ASSERT_EQ(prefsd_startValidityTimer(st, 1), PREFSD_OK);
    struct stat sb;
    // The timer fires in its own thread after 1 second, so the test polls 50 times 0.1 s, at most
    // about 5 seconds.
    for (int i = 0; i < 50 && stat(st.validityFile, &sb) != 0; ++i)
        usleep(100000);
    prefsd_stopValidityTimer();
    ASSERT_EQ(stat(st.validityFile, &sb), 0);
    // writeTimeFile renames a finished file into place, so a file that can be seen has its 12
    // digits.
    EXPECT_EQ(sb.st_size, 12);
}

TEST(PrefsdTimer, WritesTheValidityFileFromTheSystemTime) {
    unlink("/tmp/validity_time");
    RTC_timer_callback_run("/tmp/validity_time");
    auto v = readFile("/tmp/validity_time");
    ASSERT_EQ(v.size(), 12u);  // MMDDhhmmYYYY
    std::string s(v.begin(), v.end());
    EXPECT_EQ(s.find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace

namespace {

void useXmlProductSettings() {
    useProductSettings();
    // Adds to the file that useProductSettings has just written, hence O_APPEND.
    int fd = open("/tmp/product.conf", O_WRONLY | O_APPEND);
    const char line[] = "prefsd.xmlcfg.wrapKey=.t$8gb41mxqz;pa72rkvoyhn3w519dc\n";
    ASSERT_EQ(write(fd, line, sizeof line - 1), static_cast<ssize_t>(sizeof line - 1));
    close(fd);
}

// The text inside an export, through the product's wrapping key.
std::string xmlTextOf(const char* path) {
    std::vector<uint8_t> c = readFile(path);
    EncCfgKey key;
    EXPECT_EQ(encCfgWrappingKey(key), 0);
    XmlCfgBuffer plain;
    EXPECT_EQ(encCfgOpen(path, key, c.data(), c.size(), plain), ENCCFG_OK);
    const uint8_t* text = nullptr;
    size_t len = 0;
    EXPECT_EQ(unwrapXmlData(path, plain.data, plain.len, &text, &len), 0);
    std::string s = text ? std::string(reinterpret_cast<const char*>(text), len) : "";
    xmlCfgBufferFree(plain);
    return s;
}

// Empties the queue and returns the first word of each event, which is its sub-id.
std::vector<uint32_t> drainEvents(FifoHandle q) {
    std::vector<uint32_t> ids;
    FifoRecord* rec = nullptr;
    while (fifoRead(q, &rec, 0) == 0) {
        ids.push_back(rec->data[0]);
        evqMsgFree(rec);
    }
    return ids;
}

}  // namespace

TEST_F(Prefsd, AnXmlExportImportsBackWithCredentialsOnlyWhereTheyMayGo) {
    useXmlProductSettings();
    start();
    FifoHandle q = fifoCreate(RELAYD_QUEUE_PATH, 0);
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 2; ++i) {
        WlanProfile& p = st.shared->wlanProfiles[i];
        // Profile 0 may not export its credentials, profile 1 may.
        p.exportCredentials = static_cast<uint32_t>(i);
        std::snprintf(p.username, sizeof p.username, "user-of-%d", i);
        std::snprintf(p.password, sizeof p.password, "secret-of-%d", i);
    }
    st.shared->syslog.remot_port = 1600;
    int c = connectTo(kSocket);
    CfgReply rep = fileRequest(st, c, CFG_REQ_XML_EXPORT, "/var/log/cfg.xml", "");
    ASSERT_EQ(rep.status, 6u);
    struct stat sb;
    ASSERT_EQ(lstat("/var/log/cfg.xml", &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_EQ(filesIn("/var/log"), std::vector<std::string>{"cfg.xml"});
    const auto exported = readFile("/var/log/cfg.xml");
    // The file itself shows no user name; xmlTextOf has to open it with the wrapping key first.
    EXPECT_EQ(std::string(exported.begin(), exported.end()).find("user-of"), std::string::npos);
    const std::string text = xmlTextOf("/var/log/cfg.xml");
    EXPECT_NE(text.find("<Username>user-of-1</Username>"), std::string::npos);
    EXPECT_EQ(text.find("user-of-0"), std::string::npos);
    EXPECT_EQ(text.find("secret-of-0"), std::string::npos);
    EXPECT_STREQ(st.shared->wlanProfiles[0].username, "user-of-0");  // the shared record keeps it
    // Drops events sent up to here, so the lists below belong to the imports.
    drainEvents(q);

    // The import has to put this name and the port below back, but leave the name of profile 0
    // alone, since the export carried none for it.
    std::strcpy(st.shared->wlanProfiles[1].username, "changed");
    std::strcpy(st.shared->wlanProfiles[0].username, "kept");
    st.shared->syslog.remot_port = 1700;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        rep = fileRequest(st, c, CFG_REQ_XML_IMPORT, "/var/log/cfg.xml", "");
        // The second import finds nothing to change.
        EXPECT_EQ(rep.status, round == 0 ? 6u : 7u);
        EXPECT_EQ(rep.code, round == 0 ? 0u : 3u);
        EXPECT_EQ(readFile("/var/log/cfg.xml"), exported);
        EXPECT_EQ(filesIn("/var/log"), std::vector<std::string>{"cfg.xml"});
        // The first round sends one event with sub-id 7; the second changes nothing and sends
        // none.
        EXPECT_EQ(drainEvents(q), round == 0 ? std::vector<uint32_t>{7} : std::vector<uint32_t>{});
    }
    EXPECT_STREQ(st.shared->wlanProfiles[1].username, "user-of-1");
    EXPECT_STREQ(st.shared->wlanProfiles[0].username, "kept");
    EXPECT_EQ(st.shared->syslog.remot_port, 1600);
    EXPECT_EQ(storedSyslogPort(kPrimary), 1600);
    fifoDestroy(q);
    close(c);
}

TEST_F(Prefsd, AnXmlImportWhoseSaveFailsAnswersFailureWithTheRecordChanged) {
    useXmlProductSettings();
    start();
    int c = connectTo(kSocket);
    ASSERT_EQ(fileRequest(st, c, CFG_REQ_XML_EXPORT, "/var/tmp/s.xml", "").status, 6u);
    st.shared->usb.ipAddr = 0x01010101;
    // The folder does not exist, so both partition writes fail after the import has changed the
    // record.
    st.primaryPartition = "/tmp/no-such-folder/mtdblock3";
    st.backupPartition = "/tmp/no-such-folder/mtdblock7";
    openlog("prefsd_test", LOG_PERROR, LOG_USER);
    testing::internal::CaptureStderr();
    CfgReply rep = fileRequest(st, c, CFG_REQ_XML_IMPORT, "/var/tmp/s.xml", "");
    std::string log = testing::internal::GetCapturedStderr();
    openlog("prefsd_test", 0, LOG_USER);
    EXPECT_EQ(rep.status, 7u);
    EXPECT_EQ(rep.code, 3u);
    EXPECT_NE(log.find("Unable to write the phone config after importing it"), std::string::npos) << log;
    // The record is not rolled back, so status 7 does not mean that nothing changed.
    EXPECT_NE(st.shared->usb.ipAddr, 0x01010101u);
    close(c);
    unlink("/var/tmp/s.xml");
}
