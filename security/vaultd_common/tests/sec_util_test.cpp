/*
 * Checks the helpers of sec_util.h against real sockets, files and lookups: the list of free and
 * used elements, the blocking mode of descriptors, address and path checks, name resolution, and
 * loading, creating, replacing and deleting files. The file tests share a fixture that gives each
 * test a new directory under /tmp and removes it afterwards. Two tests capture standard output,
 * where the helpers log, and look for the name of the function that was called. The encrypted-file
 * test also sets a settings path and an encfile hook, and puts both back to null so that later
 * tests do not meet them.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "encfile.h"
#include "product_settings.h"
#include "sec_util.h"

namespace {

struct Item {
    SecListElem links;
    int id;
};

// After three gets a is the tail, c the head and b lies between. Deleting b makes a and c
// neighbours, so the tail's prev is the head. The next get returns b, the one free element, and
// puts it at the head; deleting a then leaves c as the tail.
TEST(SecListTest, UsedListRunsOldestFromTheTailAndFreedElementsComeBack) {
    SecList list;
    secListInit(&list);
    Item items[3] = {{{}, 0}, {{}, 1}, {{}, 2}};
    for (Item& it : items)
        secListAdd(&list, &it.links);
    EXPECT_EQ(list.freeCount, 3u);
    SecListElem* a = secListGet(&list);
    SecListElem* b = secListGet(&list);
    SecListElem* c = secListGet(&list);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(secListGet(&list), nullptr) << "none free";
    EXPECT_EQ(list.usedCount, 3u);
    EXPECT_EQ(list.usedTail, a);
    EXPECT_EQ(list.usedHead, c);
    secListDel(&list, b);
    EXPECT_EQ(list.usedCount, 2u);
    EXPECT_EQ(list.freeCount, 1u);
    EXPECT_EQ(list.usedTail->prev, list.usedHead);
    EXPECT_EQ(secListGet(&list), b);
    secListDel(&list, a);
    EXPECT_EQ(list.usedTail, c);
    secListDel(&list, c);
    secListDel(&list, b);
    EXPECT_EQ(list.usedCount, 0u);
    EXPECT_EQ(list.usedHead, nullptr);
    EXPECT_EQ(list.usedTail, nullptr);
    EXPECT_EQ(list.freeCount, 3u);
}

TEST(SecSockTest, BlockingModeIsSetAndRead) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(isBlocking(fd), 1);
    EXPECT_EQ(setNonBlocking(fd), 0);
    EXPECT_EQ(isBlocking(fd), 0);
    EXPECT_EQ(setBlocking(fd), 0);
    EXPECT_EQ(isBlocking(fd), 1);
    close(fd);
    // A bad descriptor also gives 0, so 0 from isBlocking does not prove that the descriptor is in
    // non-blocking mode.
    EXPECT_EQ(isBlocking(-1), 0);
    EXPECT_EQ(setBlocking(-1), 1);
    EXPECT_EQ(setNonBlocking(fd), 1) << "closed descriptor";
}

// Negative numbers are refused by the helper itself with "invalid sock", while 1000000 gets as far
// as fcntl and fails there because no such descriptor is open.
TEST(SecSockTest, ModeFailuresAreLoggedUnderTheCallersName) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(isBlocking(-1), 0);
    EXPECT_EQ(setNonBlocking(-2), 1);
    EXPECT_EQ(setBlocking(1000000), 1);
    // Ends the capture before the text checks, so that their own failure messages are printed and
    // not swallowed.
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(":EROR:isBlocking: invalid sock -1\n"), std::string::npos) << out;
    EXPECT_NE(out.find(":EROR:setNonBlocking: invalid sock -2\n"), std::string::npos) << out;
    EXPECT_NE(out.find(":EROR:setBlocking: fcntl() F_GETFL failed on sock 1000000\n"),
              std::string::npos) << out;
}

// Leading zeros are allowed up to a limit: 0001 passes as the last part, while 00011 is refused
// although its value, 11, is in range. A stray space, a trailing dot or a prefix length makes the
// text invalid too.
TEST(SecSockTest, DottedAddressesAndPaths) {
    const struct {
        const char* text;
        int ip;
    } cases[] = {
        {"10.0.0.1", 1},     {"255.255.255.255", 1}, {"0.0.0.0", 1},      {"010.000.000.0001", 1},
        {"10.0.0", 0},       {"10.0.0.256", 0},      {"10..0.1", 0},      {"10.0.0.1.", 0},
        {".10.0.0.1", 0},    {"10.0.0.1 ", 0},       {"a.b.c.d", 0},      {"", 0},
        {"10.0.0.1/24", 0},  {"1.2.3.4.5", 0},       {"010.000.000.00011", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(secIsIpAddr(c.text), c.ip) << c.text;
    EXPECT_EQ(secIsIpAddr(nullptr), 0);
    EXPECT_EQ(secIsPath("/tmp/x"), 1);
    EXPECT_EQ(secIsPath("host"), 0);
    EXPECT_EQ(secIsPath(nullptr), 0);
}

TEST(SecSockTest, LoopbackNamesResolveBothWays) {
    EXPECT_STREQ(secResolveName("localhost"), "127.0.0.1");
    // Null and failed lookups give an empty string, not a null pointer, so callers test for
    // emptiness.
    EXPECT_STREQ(secResolveName(nullptr), "");
    // The top-level name invalid is reserved and does not resolve, so this case does not depend on
    // the network.
    EXPECT_STREQ(secResolveName("no-such-host.invalid"), "");
    const std::string back = secResolveAddr("127.0.0.1");
    EXPECT_FALSE(back.empty());
    // A letter in front shows that a name came back and not the address as text. The cast is
    // needed because isalpha is undefined for negative char values.
    EXPECT_TRUE(isalpha(static_cast<unsigned char>(back[0])));
    EXPECT_STREQ(secResolveAddr("not an address"), "");
    EXPECT_STREQ(secResolveAddr(nullptr), "");
}

unsigned char gMfg[kEncMfgInfoLen];
// Gives fixed bytes, so writing and loading an encrypted file within one test see the same value.
int fakeMfg(unsigned char out[kEncMfgInfoLen]) {
    memcpy(out, gMfg, kEncMfgInfoLen);
    return 0;
}

class SecFileTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/sec_file_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        const std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const char* n) const { return dir + "/" + n; }
    void put(const std::string& p, const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the file is complete when
        // put returns. Existing contents are replaced.
        std::ofstream(p, std::ios::binary) << text;
    }
    std::string get(const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
};

TEST_F(SecFileTest, LoadedFileHoldsTheWholeFileUntilFreed) {
    // The length is given because the data has a zero byte in fourth place, where a plain C string
    // would end. The 10 bytes are the four binary ones, the five of " cert" and the literal's
    // closing zero.
    put(path("crt"), std::string("\x30\x82\x01\x00 cert", 10));
    SecFile f{};
    ASSERT_EQ(secLoadFile(path("crt").c_str(), &f), 0);
    EXPECT_EQ(f.len, 10u);
    EXPECT_EQ(memcmp(f.data, "\x30\x82\x01\x00 cert", 10), 0);
    secFreeFile(&f);
    EXPECT_EQ(f.data, nullptr);
    EXPECT_EQ(f.len, 0u);

    put(path("empty"), "");
    // An empty file is a load failure, although secGetFileSize reports 0 for one without an error.
    EXPECT_EQ(secLoadFile(path("empty").c_str(), &f), 1);
    EXPECT_EQ(secLoadFile(path("absent").c_str(), &f), 1);
    EXPECT_EQ(secLoadFile(nullptr, &f), 1);
    EXPECT_EQ(secFindFile(path("crt").c_str()), 0);
    EXPECT_EQ(secFindFile(path("absent").c_str()), 1);
}

TEST_F(SecFileTest, EncryptedFileLoadsItsPlainData) {
    const std::string conf = path("product.conf");
    // Works on a private copy, so the test leaves the original settings file alone.
    put(conf, get(HANDSET_PRODUCT_CONF));
    chmod(conf.c_str(), 0600);
    prodSet_setPath(conf.c_str());
    memset(gMfg, 0x5C, sizeof gMfg);
    encfile_setMfgInfoSource(fakeMfg);
    const std::string key = "-----KEY-----";
    ASSERT_EQ(WriteDataToEncryptFile(reinterpret_cast<const unsigned char*>(key.data()),
                                     static_cast<unsigned>(key.size()), path("pvt").c_str()),
              0);
    SecFile f{};
    ASSERT_EQ(secLoadEncFile(path("pvt").c_str(), &f), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f.data), f.len), key);
    secFreeFile(&f);
    put(path("plain"), key);
    // A file that was not written encrypted is refused; its raw contents are not handed back
    // instead.
    EXPECT_EQ(secLoadEncFile(path("plain").c_str(), &f), 1);
    EXPECT_EQ(secLoadEncFile(path("absent").c_str(), &f), 1);
    encfile_setMfgInfoSource(nullptr);
    prodSet_setPath(nullptr);
}

TEST_F(SecFileTest, LoadFailuresAreLoggedUnderTheLoadersName) {
    SecFile f{};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(secLoadFile(path("absent").c_str(), &f), 1);
    EXPECT_EQ(secLoadEncFile(nullptr, &f), 1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(":EROR:secLoadFile: file not found <" + path("absent") + ">\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find(":EROR:secLoadEncFile: NULL arg(s)\n"), std::string::npos) << out;
}

TEST_F(SecFileTest, CreateDeleteAndSize) {
    EXPECT_EQ(secCreateDir(path("d").c_str(), 0755), 0);
    EXPECT_EQ(secCreateDir(path("d").c_str(), 0755), 0) << "already there";
    // Missing parent directories are not created: x does not exist, so x/y fails.
    EXPECT_EQ(secCreateDir(path("x/y").c_str(), 0755), 1);
    EXPECT_EQ(secCreateDir(nullptr, 0755), 1);
    EXPECT_EQ(secCreateFile(path("f").c_str(), 0600), 0);
    struct stat st {};
    ASSERT_EQ(stat(path("f").c_str(), &st), 0);
    // 0600 has no group or other bits for a usual umask such as 022 to clear, so the mode can be
    // compared exactly.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(secCreateFile(path("x/f").c_str(), 0600), 1);
    EXPECT_EQ(secGetFileSize(path("f").c_str()), 0);
    put(path("f"), "12345");
    EXPECT_EQ(secGetFileSize(path("f").c_str()), 5);
    // Errors are negative numbers, which leaves 0 free to mean an empty file.
    EXPECT_EQ(secGetFileSize(path("absent").c_str()), -ENOENT);
    EXPECT_EQ(secGetFileSize(""), -22);
    EXPECT_EQ(secGetFileSize(nullptr), -22);
    EXPECT_EQ(secDelFile(path("f").c_str()), 0);
    EXPECT_EQ(secDelFile(path("f").c_str()), 0) << "absent counts as deleted";
    EXPECT_EQ(secDelFile(nullptr), 1);
    EXPECT_EQ(secDelFile(path("d").c_str()), 1) << "a directory is not unlinked";
}

TEST_F(SecFileTest, ReplaceCopiesOnlyOntoAnExistingDestination) {
    // 1300 is 2 * 512 + 276, so the copy has to handle two full blocks and a short last one.
    const std::string big(1300, 'b');  // more than two 512-byte blocks
    put(path("src"), big);
    put(path("dst"), "old contents that are longer than nothing");
    EXPECT_EQ(secReplaceFile(path("src").c_str(), path("dst").c_str()), 0);
    EXPECT_EQ(get(path("dst")), big);
    // Failures here are positive errno values, and the absent destination must not come into
    // being.
    EXPECT_EQ(secReplaceFile(path("src").c_str(), path("none").c_str()), ENOENT);
    EXPECT_NE(access(path("none").c_str(), F_OK), 0);
    EXPECT_EQ(secReplaceFile(path("absent").c_str(), path("dst").c_str()), ENOENT);
    EXPECT_EQ(secReplaceFile("", path("dst").c_str()), 22);
    EXPECT_EQ(secReplaceFile(path("src").c_str(), nullptr), 22);
    // The failed calls in between must not have emptied or changed the destination.
    EXPECT_EQ(get(path("dst")), big);
}

}  // namespace
