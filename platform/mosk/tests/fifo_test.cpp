// Named event queues: records cross processes intact, a full queue is the
// sender's to know, and reads block or not as asked.
#include "mosk_fifo.h"
#include "mosk_testns.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exercises the fifo calls on System V message queues that are found through name files under
// /tmp. A typical test makes a queue with the Fifo struct, sends through its handle or by path,
// often from a forked child, then reads the records back and frees them with evqMsgFree. Code in a
// child reports by exit status, which inChild or waitChild passes to the parent, where the gtest
// checks run. Tests that shrink a queue or put raw messages in it reach it with msgget on
// ftok(path, 'Q'), so the queue must have been created first. Tests use different names, so
// records left by one do not turn up in another.
std::string queuePath(const char* name) { return std::string("/tmp/fifo_test_") + name; }

// Runs fn in a child process; returns its exit status (or 255 when it died).
int inChild(const std::function<int()>& fn) {
    const pid_t pid = fork();
    // _exit skips destructors and exit handlers. A child that unwound normally would run the Fifo
    // destructor on its copy and destroy the queue the parent still uses.
    if (pid == 0)
        _exit(fn());
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return 255;
    // Only the low 8 bits of fn's result come through, so fn should return 0 to 254 to stay
    // distinct from the 255 used for a child that died.
    return WEXITSTATUS(st);
}

// Returns while the child still runs, so the parent can send or read meanwhile; the pid goes to
// waitChild, which reaps the child.
pid_t startChild(const std::function<int()>& fn) {
    const pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    return pid;
}

int waitChild(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return 255;
    return WEXITSTATUS(st);
}

// The content depends on count and seed alone, so sender and reader build the same words
// separately. Neighbouring words differ by 0x01010101, which makes a shifted or swapped word show:
// seed 1 gives 0x9e3779b9, then 0x9f387aba. Overflow wraps, as the arithmetic is unsigned.
std::vector<uint32_t> words(uint32_t count, uint32_t seed) {
    std::vector<uint32_t> w(count);
    for (uint32_t i = 0; i < count; ++i)
        w[i] = seed * 0x9e3779b9u + i * 0x01010101u;
    return w;
}

// Owns the queue for the length of a test. The destructor destroys it rather than closing it, also
// when a failed ASSERT returns early. Creation may fail and leave h null.
struct Fifo {
    explicit Fifo(const char* name) : path(queuePath(name)), h(fifoCreate(path.c_str(), 0)) {}
    ~Fifo() {
        if (h)
            fifoDestroy(h);
    }
    // Must stay declared before h: members are initialised in declaration order, and h's
    // initialiser reads path.
    std::string path;
    FifoHandle h;
};

TEST(Fifo, RecordsCarryExactlyTheirWordsAcrossProcesses) {
    Fifo q("roundtrip");
    ASSERT_NE(q.h, nullptr);
    // Runs from a record without words up to 64, the largest count accepted; 65 is refused in a
    // later test.
    const uint32_t counts[] = {0, 1, 2, 21, 63, 64};
    // The child sends all six records before the first read, so the queue must hold them at once:
    // 151 words plus six headers of 8 bytes, 652 bytes in all.
    const int rc = inChild([&] {
        for (uint32_t c : counts) {
            const auto w = words(c, c + 1);
            // The count also goes into the upper half of the kind, so a kind cut to 16 bits would
            // show: 21 words give 0x150009.
            if (fifoNameSend(q.path.c_str(), 0x10000u * c + 9, c, w.data(), 0) != FIFO_OK)
                return 1;
        }
        return 0;
    });
    ASSERT_EQ(rc, 0);
    for (uint32_t c : counts) {
        FifoRecord* r = nullptr;
        ASSERT_EQ(fifoRead(q.h, &r, 1), FIFO_OK);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->kind, 0x10000u * c + 9);
        ASSERT_EQ(r->count, c);
        const auto w = words(c, c + 1);
        for (uint32_t i = 0; i < c; ++i)
            EXPECT_EQ(r->data[i], w[i]) << "count " << c << " word " << i;
        for (uint32_t i = c; i < FIFO_MAX_WORDS; ++i)
            EXPECT_EQ(r->data[i], 0u) << "nothing past the count is carried";
        evqMsgFree(r);
    }
}

TEST(Fifo, AReaderInAnotherProcessGetsTheRecordsInOrder) {
    Fifo q("childreader");
    ASSERT_NE(q.h, nullptr);
    const pid_t reader = startChild([&] {
        // Opens the queue by name instead of using the inherited q.h, as an unrelated process
        // would have to.
        FifoHandle h = fifoCreate(q.path.c_str(), 0);
        if (!h)
            return 1;
        for (uint32_t i = 0; i < 100; ++i) {
            FifoRecord* r = nullptr;
            if (fifoRead(h, &r, 1) != FIFO_OK)
                return 2;
            // The verdict is worked out before the record is freed, because r must not be read
            // afterwards.
            const bool ok = r->kind == i && r->count == 2 && r->data[0] == i && r->data[1] == ~i;
            evqMsgFree(r);
            if (!ok)
                return 3;
        }
        // Closes only this handle; the queue itself belongs to the parent's q.
        fifoClose(h);
        return 0;
    });
    for (uint32_t i = 0; i < 100; ++i) {
        const uint32_t w[2] = {i, ~i};
        // The last argument lets the send wait for room, so a slow reader cannot make it fail with
        // FIFO_ERR_FULL.
        ASSERT_EQ(fifoSend(q.h, i, 2, w, 1), FIFO_OK);
    }
    EXPECT_EQ(waitChild(reader), 0);
}

TEST(Fifo, TheSenderKeepsItsBuffer) {
    Fifo q("copied");
    uint32_t w[3] = {1, 2, 3};
    ASSERT_EQ(fifoSend(q.h, 5, 3, w, 0), FIFO_OK);
    // Overwrites the words between send and read: a queue that kept a pointer to w would deliver
    // 0xdeadbeef below.
    w[0] = w[1] = w[2] = 0xdeadbeef;
    FifoRecord* r = nullptr;
    ASSERT_EQ(fifoRead(q.h, &r, 0), FIFO_OK);
    EXPECT_EQ(r->data[0], 1u);
    EXPECT_EQ(r->data[2], 3u);
    evqMsgFree(r);
}

TEST(Fifo, BadSendsAreRefusedAndQueueNothing) {
    Fifo q("refused");
    // Really holds 65 words, so the sends one over the limit point at valid memory and are refused
    // for their count alone.
    const auto big = words(FIFO_MAX_WORDS + 1, 7);
    // The sends run in the listed order while the array is initialised; the loop below only
    // compares results. The huge count guards the size arithmetic: in 32 bits, (2 + 0xffffffff) *
    // 4 wraps to 4, so a limit tested on the byte size would let it through. A null data pointer
    // is an error only when the count is not 0.
    struct Case {
        const char* what;
        int result;
        int expected;
    } cases[] = {
        {"65 words", fifoSend(q.h, 1, FIFO_MAX_WORDS + 1, big.data(), 0), FIFO_ERR_TOO_BIG},
        {"65 words by name", fifoNameSend(q.path.c_str(), 1, 65, big.data(), 0), FIFO_ERR_TOO_BIG},
        {"huge count", fifoSend(q.h, 1, 0xffffffffu, big.data(), 0), FIFO_ERR_TOO_BIG},
        {"words without data", fifoSend(q.h, 1, 2, nullptr, 0), FIFO_ERR_INVALID},
        {"no handle", fifoSend(nullptr, 1, 0, nullptr, 0), FIFO_ERR_INVALID},
        {"no name", fifoNameSend(nullptr, 1, 0, nullptr, 0), FIFO_ERR_INVALID},
        {"empty name", fifoNameSend("", 1, 0, nullptr, 0), FIFO_ERR_INVALID},
        {"queue never made", fifoNameSend("/tmp/fifo_test_nosuch", 1, 0, nullptr, 0),
         FIFO_ERR_NOQUEUE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, c.expected) << c.what;
    FifoRecord* r = nullptr;
    EXPECT_EQ(fifoRead(q.h, &r, 0), FIFO_ERR_EMPTY);
    EXPECT_EQ(r, nullptr);
}

TEST(Fifo, ANonBlockingReadOfAnEmptyQueueReturnsAtOnce) {
    Fifo q("nonblock");
    // Starts as a non-null pointer that is no record, so the null check below proves that fifoRead
    // itself clears r when the queue is empty.
    FifoRecord* r = reinterpret_cast<FifoRecord*>(&q);
    EXPECT_EQ(fifoRead(q.h, &r, 0), FIFO_ERR_EMPTY);
    EXPECT_EQ(r, nullptr);
    const uint32_t w = 42;
    ASSERT_EQ(fifoSend(q.h, 3, 1, &w, 0), FIFO_OK);
    ASSERT_EQ(fifoRead(q.h, &r, 0), FIFO_OK);
    EXPECT_EQ(r->data[0], 42u);
    evqMsgFree(r);
    EXPECT_EQ(fifoRead(q.h, &r, 0), FIFO_ERR_EMPTY);
}

TEST(Fifo, ABlockingReadWaitsForARecordPostedLater) {
    Fifo q("blocking");
    // Taken before the fork, since in the child these calls would name the child instead of the
    // waiting reader.
    const pid_t reader = getpid(), readerTid = gettid();
    const pid_t sender = startChild([&] {
        // Posted once the read waits.
        if (!moskTest_waitThreadSleeps(reader, readerTid))
            return 2;
        const uint32_t w = 77;
        return fifoNameSend(q.path.c_str(), 8, 1, &w, 0) == FIFO_OK ? 0 : 1;
    });
    FifoRecord* r = nullptr;
    ASSERT_EQ(fifoRead(q.h, &r, 1), FIFO_OK);
    EXPECT_EQ(r->kind, 8u);
    EXPECT_EQ(r->data[0], 77u);
    evqMsgFree(r);
    EXPECT_EQ(waitChild(sender), 0);
}

// Atomic because the handler adds to it on the reader thread while the test thread polls it.
std::atomic<int> gSignals{0};
void onSignal(int) { ++gSignals; }

TEST(Fifo, ASignalDoesNotEndABlockingRead) {
    Fifo q("signal");
    struct sigaction sa {};
    sa.sa_handler = onSignal;  // no SA_RESTART: msgrcv sees EINTR
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
    // 99 means that the read has not returned yet.
    std::atomic<int> result{99};
    std::atomic<pid_t> tid{0};
    std::thread reader([&] {
        FifoRecord* r = nullptr;
        // Published before the read starts, as the test thread needs the id to see this thread
        // sleep; 0 means not yet set.
        tid = gettid();
        result = fifoRead(q.h, &r, 1);
        evqMsgFree(r);
    });
    while (tid == 0)
        std::this_thread::yield();
    // Each signal reaches the read while it waits; the read takes it and waits again.
    for (int i = 0; i < 5 && result == 99; ++i) {
        EXPECT_TRUE(moskTest_waitThreadSleeps(getpid(), tid)) << i;
        // Taken before the signal is sent. Sleep alone proves nothing, as the thread may still be
        // in its first wait; a changed count shows that the handler ran in between.
        const int seen = gSignals;
        pthread_kill(reader.native_handle(), SIGUSR2);
        auto waitsAgain = [&] { return gSignals != seen && moskTest_threadSleeps(getpid(), tid); };
        // Polls for about 5 seconds at most, 5000 rounds of 1 ms, and stops early if the read has
        // ended.
        for (int w = 0; w < 5000 && result == 99 && !waitsAgain(); ++w)
            usleep(1000);
    }
    // Has to be checked before the send below, which lets the read finish and replace the 99.
    EXPECT_EQ(result.load(), 99) << "the read ended on a signal";
    ASSERT_EQ(fifoSend(q.h, 1, 0, nullptr, 0), FIFO_OK);
    reader.join();
    EXPECT_EQ(result.load(), FIFO_OK);
    sigaction(SIGUSR2, &old, nullptr);
}

TEST(Fifo, AFullQueueIsReportedToTheSenderAndLosesNothing) {
    Fifo q("full");
    // Room for exactly four records of four words: (2 + 4) * 4 bytes each.
    const int id = msgget(ftok(q.path.c_str(), 'Q'), 0);
    ASSERT_GE(id, 0) << "the queue's key is ftok(name, 'Q')";
    struct msqid_ds ds {};
    // IPC_SET writes owner and mode as well as the size limit, so the current values are fetched
    // first and only msg_qbytes is changed.
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    ds.msg_qbytes = 4 * 24;
    ASSERT_EQ(msgctl(id, IPC_SET, &ds), 0);

    // The sender, in its own process, sends until it is told the queue is full.
    const int accepted = inChild([&] {
        // Sends 0 to 3 fill the 96 bytes and the one with i = 4 is refused, so the child returns
        // 4. 200 stands for another error and 100 for a queue that never filled up.
        for (uint32_t i = 0; i < 50; ++i) {
            const uint32_t w[4] = {i, i + 1, i + 2, i + 3};
            const int rc = fifoNameSend(q.path.c_str(), 6, 4, w, 0);
            if (rc == FIFO_ERR_FULL)
                return static_cast<int>(i);
            if (rc != FIFO_OK)
                return 200;
        }
        return 100;
    });
    ASSERT_EQ(accepted, 4);
    // The nines tell the parent's record from the child's, whose first words are 0 to 3.
    const uint32_t w[4] = {9, 9, 9, 9};
    EXPECT_EQ(fifoSend(q.h, 6, 4, w, 0), FIFO_ERR_FULL);

    FifoRecord* r = nullptr;
    ASSERT_EQ(fifoRead(q.h, &r, 0), FIFO_OK);
    EXPECT_EQ(r->data[0], 0u);
    evqMsgFree(r);
    EXPECT_EQ(fifoSend(q.h, 6, 4, w, 0), FIFO_OK) << "room again after one read";
    // One 9 comes out although two were sent: the refused send left nothing behind, and the later
    // one queued after the child's records.
    for (uint32_t expect : {1u, 2u, 3u, 9u}) {
        ASSERT_EQ(fifoRead(q.h, &r, 0), FIFO_OK);
        EXPECT_EQ(r->data[0], expect);
        evqMsgFree(r);
    }
    EXPECT_EQ(fifoRead(q.h, &r, 0), FIFO_ERR_EMPTY);
}

TEST(Fifo, AWaitingSenderGetsInOnceTheReaderMakesRoom) {
    Fifo q("waitsend");
    const int id = msgget(ftok(q.path.c_str(), 'Q'), 0);
    struct msqid_ds ds {};
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    // Room for one record without words, which is just its 8-byte header, so the send below fills
    // the queue.
    ds.msg_qbytes = 8;
    ASSERT_EQ(msgctl(id, IPC_SET, &ds), 0);
    ASSERT_EQ(fifoSend(q.h, 1, 0, nullptr, 0), FIFO_OK);
    // The final 1 makes this send wait instead of returning FIFO_ERR_FULL. The kinds arrive as 1
    // then 2 whether the child sends before or after the first read.
    const pid_t sender =
        startChild([&] { return fifoNameSend(q.path.c_str(), 2, 0, nullptr, 1) == FIFO_OK ? 0 : 1; });
    FifoRecord* r = nullptr;
    ASSERT_EQ(fifoRead(q.h, &r, 1), FIFO_OK);
    EXPECT_EQ(r->kind, 1u);
    evqMsgFree(r);
    ASSERT_EQ(fifoRead(q.h, &r, 1), FIFO_OK);
    EXPECT_EQ(r->kind, 2u);
    evqMsgFree(r);
    EXPECT_EQ(waitChild(sender), 0);
}

TEST(Fifo, OpeningAnExistingQueueKeepsItsRecords) {
    Fifo q("reopen");
    const uint32_t w = 5;
    ASSERT_EQ(fifoSend(q.h, 4, 1, &w, 0), FIFO_OK);
    FifoHandle again = fifoCreate(q.path.c_str(), 0);
    ASSERT_NE(again, nullptr);
    FifoRecord* r = nullptr;
    ASSERT_EQ(fifoRead(again, &r, 0), FIFO_OK);
    EXPECT_EQ(r->data[0], 5u);
    evqMsgFree(r);
    fifoClose(again);
}

TEST(Fifo, ASenderFollowsAQueueMadeAnew) {
    const std::string path = queuePath("remade");
    FifoHandle sender = fifoCreate(path.c_str(), 0);
    ASSERT_NE(sender, nullptr);
    // A second handle on the same queue; destroying through it leaves sender holding a handle to a
    // queue that is gone.
    FifoHandle old = fifoCreate(path.c_str(), 0);
    ASSERT_EQ(fifoDestroy(old), FIFO_OK);
    EXPECT_EQ(fifoSend(sender, 1, 0, nullptr, 0), FIFO_ERR_NOQUEUE);
    Fifo q("remade");
    // The same handle that just got FIFO_ERR_NOQUEUE works again once the name has a new queue,
    // without being reopened.
    ASSERT_EQ(fifoSend(sender, 2, 0, nullptr, 0), FIFO_OK);
    FifoRecord* r = nullptr;
    ASSERT_EQ(fifoRead(q.h, &r, 0), FIFO_OK);
    EXPECT_EQ(r->kind, 2u);
    evqMsgFree(r);
    fifoClose(sender);
}

TEST(Fifo, ALinkAtTheNameIsNotFollowed) {
    const std::string target = queuePath("linktarget");
    const std::string link = queuePath("link");
    // symlink fails if the name exists, so a link left by an earlier run is removed first.
    unlink(link.c_str());
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    errno = 0;
    EXPECT_EQ(fifoCreate(link.c_str(), 0), nullptr);
    // The link dangles, so an open that followed it with O_CREAT would have created the target.
    EXPECT_EQ(access(target.c_str(), F_OK), -1) << "nothing made through the link";
    EXPECT_EQ(fifoNameSend(link.c_str(), 1, 0, nullptr, 0), FIFO_ERR_SYSTEM);
    unlink(link.c_str());
    EXPECT_EQ(fifoCreate(queuePath("flags").c_str(), 1), nullptr) << "unknown flags";
    // A pipe at the name is refused at once, by a sender as by a reader.
    const std::string pipePath = queuePath("pipe");
    unlink(pipePath.c_str());
    // Nobody opens the other end of this pipe, so a plain blocking open of it would hang the test.
    ASSERT_EQ(mkfifo(pipePath.c_str(), 0600), 0);
    EXPECT_EQ(fifoNameSend(pipePath.c_str(), 1, 0, nullptr, 0), FIFO_ERR_INVALID);
    EXPECT_EQ(fifoCreate(pipePath.c_str(), 0), nullptr);
    unlink(pipePath.c_str());
}

TEST(Fifo, AMalformedForeignMessageIsDroppedNotDelivered) {
    Fifo q("foreign");
    const int id = msgget(ftok(q.path.c_str(), 'Q'), 0);
    ASSERT_GE(id, 0);
    struct {
        long mtype;
        char text[600];
    } bad{};
    // msgsnd requires a type above 0.
    bad.mtype = 1;
    ASSERT_EQ(msgsnd(id, &bad, 5, 0), 0);     // shorter than a header
    // Sets the low byte of the count, the second header word, on a little-endian host. Three words
    // would need (2 + 3) * 4 = 20 bytes, but 8 are sent.
    bad.text[4] = 3;                          // count 3 but no words
    ASSERT_EQ(msgsnd(id, &bad, 8, 0), 0);
    ASSERT_EQ(msgsnd(id, &bad, 600, 0), 0);   // longer than any record
    const uint32_t w = 11;
    ASSERT_EQ(fifoSend(q.h, 2, 1, &w, 0), FIFO_OK);
    FifoRecord* r = nullptr;
    // A single read has to get past all three bad messages and return the good record behind them.
    ASSERT_EQ(fifoRead(q.h, &r, 1), FIFO_OK);
    EXPECT_EQ(r->kind, 2u);
    EXPECT_EQ(r->data[0], 11u);
    evqMsgFree(r);
    EXPECT_EQ(fifoRead(q.h, &r, 0), FIFO_ERR_EMPTY);
}

// Keys are only 32 bits of a file's device and inode, so two names can
// share one; the second name must not take over the first one's queue.
TEST(Fifo, ANameWhoseKeyAnotherQueueHoldsGetsAQueueOfItsOwn) {
    const std::string path = queuePath("collides");
    unlink(path.c_str());
    // The name file must exist before ftok can derive a key from it.
    const int made = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(made, 0);
    close(made);
    // Takes the key before fifoCreate can; IPC_EXCL makes this fail rather than share a queue that
    // already has it.
    const int other = msgget(ftok(path.c_str(), 'Q'), IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(other, 0) << "the other name's queue";
    FifoHandle h = fifoCreate(path.c_str(), 0);
    ASSERT_NE(h, nullptr);
    const uint32_t w = 21;
    // The child is given only the path, so it must find the name's own queue from that and not
    // from the key.
    EXPECT_EQ(inChild([&] { return fifoNameSend(path.c_str(), 6, 1, &w, 0) == FIFO_OK ? 0 : 1; }), 0);
    struct {
        long mtype;
        // Has room for the largest record, so msgrcv cannot fail for lack of space and make a
        // misdirected record look like an empty queue.
        uint32_t words[2 + FIFO_MAX_WORDS];
    } m{};
    EXPECT_LT(msgrcv(other, &m, sizeof m.words, 0, IPC_NOWAIT), 0) << "sent into the other queue";
    m.mtype = 1;
    m.words[0] = 99;
    // A well-formed record of kind 99 with no words: a read from the wrong queue would deliver it,
    // not drop it as malformed.
    ASSERT_EQ(msgsnd(other, &m, 8, 0), 0);  // the other name's own record
    FifoRecord* r = nullptr;
    ASSERT_EQ(fifoRead(h, &r, 0), FIFO_OK);
    EXPECT_EQ(r->kind, 6u);
    EXPECT_EQ(r->data[0], 21u);
    evqMsgFree(r);
    EXPECT_EQ(fifoRead(h, &r, 0), FIFO_ERR_EMPTY) << "read the other name's record";
    // The 8 bytes are still there, so fifoRead did not take the message and throw it away either.
    EXPECT_EQ(msgrcv(other, &m, sizeof m.words, 0, IPC_NOWAIT), 8);
    // Opened again (a restarted reader), the name keeps its own queue.
    FifoHandle again = fifoCreate(path.c_str(), 0);
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(fifoSend(h, 7, 0, nullptr, 0), FIFO_OK);
    ASSERT_EQ(fifoRead(again, &r, 0), FIFO_OK);
    EXPECT_EQ(r->kind, 7u);
    evqMsgFree(r);
    fifoClose(again);
    EXPECT_EQ(fifoDestroy(h), FIFO_OK);
    EXPECT_EQ(msgctl(other, IPC_RMID, nullptr), 0) << "the other queue stays";
}

// A name file left from another IPC namespace holds an id that may name an
// unrelated queue here: neither its senders nor its reader take that queue.
TEST(Fifo, ANameFileNamingAnUnrelatedQueueIsNotFollowed) {
    const std::string path = queuePath("stale");
    const int unrelated = msgget(0x5eed0001, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(unrelated, 0);
    const uint32_t record[2] = {0x31444951u, static_cast<uint32_t>(unrelated)};  // "QID1", id
    // O_TRUNC clears what an earlier run left, so the file holds just this record.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, record, sizeof record), static_cast<ssize_t>(sizeof record));
    close(fd);
    // Nothing has created this name's queue yet. The id in the file names a live queue, yet the
    // send must report that there is none.
    EXPECT_EQ(fifoNameSend(path.c_str(), 3, 0, nullptr, 0), FIFO_ERR_NOQUEUE);
    FifoHandle h = fifoCreate(path.c_str(), 0);
    ASSERT_NE(h, nullptr);
    // The same send now succeeds, as fifoCreate has given the name a queue that senders can find.
    ASSERT_EQ(fifoNameSend(path.c_str(), 4, 0, nullptr, 0), FIFO_OK);
    FifoRecord* r = nullptr;
    ASSERT_EQ(fifoRead(h, &r, 0), FIFO_OK);
    EXPECT_EQ(r->kind, 4u);
    evqMsgFree(r);
    struct msqid_ds ds {};
    ASSERT_EQ(msgctl(unrelated, IPC_STAT, &ds), 0);
    // Counts the messages waiting, so it covers both sends by name above.
    EXPECT_EQ(ds.msg_qnum, 0u) << "a record went into the unrelated queue";
    EXPECT_EQ(fifoDestroy(h), FIFO_OK);
    // Succeeds only if destroying h left the unrelated queue in place.
    EXPECT_EQ(msgctl(unrelated, IPC_RMID, nullptr), 0);
}

}  // namespace
