// The cookie module on an SRAM model in one process: the node's read, write
// and ioctl contract, and the one-shot set_cookie load.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>

#include "bootcookie.h"
#include "cookie_sram.h"
#include "kapi.h"

namespace {

// Reads the model's memory directly instead of through the module, so the tests check what was
// really stored. memcpy avoids an unaligned or aliased access.
uint32_t word(unsigned long addr) {
    uint32_t v;
    std::memcpy(&v, cookieSram_page() + (addr - kSramPage), sizeof v);
    return v;
}

void setWord(unsigned long addr, uint32_t v) { std::memcpy(cookieSram_page() + (addr - kSramPage), &v, sizeof v); }

// Each test starts with the module loaded and one node open. The model comes up with the magic set
// and the other words zero, as the first read test shows.
class CookieNode : public ::testing::Test {
protected:
    void SetUp() override {
        // The model must be in place before the load, because the module maps the SRAM in its
        // init.
        ASSERT_EQ(cookieSram_attachMemory(), 0);
        kapi_log_clear();
        ASSERT_EQ(kapi_module_load("bootcookie", ""), 0);
        ASSERT_EQ(kapi_open(kBootCookieNode, 0, &f_), 0);
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp failed, and f_ is then still null. The
        // order mirrors SetUp: file, module, memory.
        if (f_)
            kapi_release(f_);
        kapi_module_unload("bootcookie");
        cookieSram_detach();
    }
    // Opens the node afresh for each write, so the position of f_ is not disturbed.
    ssize_t writeText(const std::string& s) {
        kapi_open_file* f = nullptr;
        EXPECT_EQ(kapi_open(kBootCookieNode, 0, &f), 0);
        ssize_t rc = kapi_write(f, s.data(), s.size());
        kapi_release(f);
        return rc;
    }
    // A fresh open starts at position 0, which matters because the node gives its text only once
    // per open file. An error comes back as an empty string.
    std::string readAll() {
        kapi_open_file* f = nullptr;
        EXPECT_EQ(kapi_open(kBootCookieNode, 0, &f), 0);
        char buf[512] = {};
        ssize_t n = kapi_read(f, buf, sizeof buf - 1);
        kapi_release(f);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    kapi_open_file* f_ = nullptr;
};

TEST_F(CookieNode, ReadShowsTheFiveWordsWithTheirAddresses) {
    setWord(kBootCookieRetryCount, 3);
    // The lines follow the module's print order, not the address order: the lowest word,
    // velkr_no_mount, comes last.
    EXPECT_EQ(readAll(),
              "magic@0xD0001FF8            : 0xDEADBEEF\n"
              "bl_action@0xD0001FFC        : 0x00000000\n"
              "velk_retry_count@0xD0001FF4 : 0x00000003\n"
              "velk_action@0xD0001FF0      : 0x00000000\n"
              "velkr_no_mount@0xD0001FEC   : 0x00000000\n");
}

// Covers leading blanks, tab and CR LF as separators, hexadecimal and octal values, and ignored
// trailing words.
TEST_F(CookieNode, WritesSetTheirWordInEveryAcceptedForm) {
    struct Case {
        const char* text;
        unsigned long addr;
        uint32_t value;
    } cases[] = {
        {"bl_action 2", kBootCookieBlAction, 2},
        {"  bl_action\t0x10\n", kBootCookieBlAction, 16},
        {"velk_retry_count 010 trailing words", kBootCookieRetryCount, 8},
        {"velkr_no_mount\r\n1", kBootCookieNoMount, 1},
    };
    for (const auto& c : cases) {
        std::string t = c.text;
        EXPECT_EQ(writeText(t), static_cast<ssize_t>(t.size())) << t;
        EXPECT_EQ(word(c.addr), c.value) << t;
    }
    // The second case overwrote the 2 of the first, so the text must show 0x10.
    EXPECT_NE(readAll().find("bl_action@0xD0001FFC        : 0x00000010\n"), std::string::npos);
}

TEST_F(CookieNode, AWriteOfSixtyThreeBytesIsTakenAndOneOfSixtyFourRefused) {
    // 11 characters and 52 blanks make 63, the longest write taken; one more blank below makes 64.
    const std::string taken = "bl_action 3" + std::string(52, ' ');
    ASSERT_EQ(taken.size(), 63u);
    EXPECT_EQ(writeText(taken), 63);
    EXPECT_EQ(word(kBootCookieBlAction), 3u);
    const std::string refused = "bl_action 4" + std::string(53, ' ');
    EXPECT_EQ(writeText(refused), -EINVAL);
    // Still the 3 of the accepted write: the refused text carried a 4.
    EXPECT_EQ(word(kBootCookieBlAction), 3u);
}

TEST_F(CookieNode, RefusedWritesChangeNothing) {
    // Non-zero marks, so that a stray write of 0, 1 or 2 would show.
    setWord(kBootCookieBlAction, 5);
    setWord(kBootCookieAction, 9);
    const std::string refused[] = {
        "velk_action 1",       // settable only through the ioctl
        "magic 0",             // not a key
        "bl_action",           // no value
        "   ",                 // nothing
        "bl_action zz",        // no number
        "bl_action -1",        // a sign is no unsigned number
        "velk_retry_count +3",
        "bl_action 2" + std::string(53, ' '),  // 64 bytes
        std::string(64, ' ') + "",
        "bl_action " + std::string(60, '7'),  // 71 bytes
    };
    for (const auto& t : refused)
        EXPECT_EQ(writeText(t), -EINVAL) << '"' << t << '"';
    EXPECT_EQ(word(kBootCookieBlAction), 5u);
    // Proves that "velk_action 1" was refused without storing its value.
    EXPECT_EQ(word(kBootCookieAction), 9u);
    EXPECT_EQ(word(kBootCookieMagic), kBootCookieMagicValue);
}

// The second read returns 0 although most of the text was never fetched: the end depends on the
// position alone.
TEST_F(CookieNode, ShortReadReturnsItsCountThenEnd) {
    char buf[10];
    ASSERT_EQ(kapi_read(f_, buf, sizeof buf), 10);
    EXPECT_EQ(std::string(buf, 10), "magic@0xD0");
    EXPECT_EQ(kapi_read(f_, buf, sizeof buf), 0);
}

TEST_F(CookieNode, BadUserPointerGivesEfault) {
    // A page with no access rights makes each user copy fail.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    EXPECT_EQ(kapi_read(f_, static_cast<char*>(page), 100), -EFAULT);
    // Ten bytes stay under the length limit, so the write gets as far as the copy and fails there,
    // not with -EINVAL.
    EXPECT_EQ(kapi_write(f_, static_cast<char*>(page), 10), -EFAULT);
    EXPECT_EQ(kapi_ioctl(f_, kBootCookieGet, reinterpret_cast<unsigned long>(page)), -EFAULT);
    munmap(page, 4096);
}

TEST_F(CookieNode, IoctlsCopySixteenBytesFromTheActionWord) {
    // In address order: action, retry count, magic, bl_action. The third word repeats the magic
    // because Set overwrites it as well.
    uint32_t in[4] = {0x11, 0x22, kBootCookieMagicValue, 0x44};
    EXPECT_EQ(kapi_ioctl(f_, kBootCookieSet, reinterpret_cast<unsigned long>(in)), 0);
    EXPECT_EQ(word(kBootCookieAction), 0x11u);
    EXPECT_EQ(word(kBootCookieRetryCount), 0x22u);
    EXPECT_EQ(word(kBootCookieBlAction), 0x44u);
    // The word just below the block must stay untouched.
    EXPECT_EQ(word(kBootCookieNoMount), 0u);
    uint32_t out[4] = {};
    EXPECT_EQ(kapi_ioctl(f_, kBootCookieGet, reinterpret_cast<unsigned long>(out)), 0);
    EXPECT_EQ(std::memcmp(in, out, sizeof in), 0);
    // An unknown command is refused before its argument is used, so a null one does here.
    EXPECT_EQ(kapi_ioctl(f_, 0x1002, 0), -EINVAL);
}

// Leaves loading to each test, since here the result of the load is what is tested. A test whose
// load succeeds must unload the module itself.
class CookieLoad : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cookieSram_attachMemory(), 0);
        kapi_log_clear();
    }
    void TearDown() override { cookieSram_detach(); }
    std::string log() {
        char buf[4096];
        // The read returns the length, so the buffer needs no terminator.
        return std::string(buf, kapi_log_read(buf, sizeof buf));
    }
};

// The load must fail with -1 even though the write succeeded; the words in the model show that it
// took place.
TEST_F(CookieLoad, SetCookieWritesTheActionAndNeverStaysLoaded) {
    EXPECT_EQ(kapi_module_load("bootcookie", "set_cookie=1 bl_action=2 velk_retry_count=7"), -1);
    EXPECT_EQ(word(kBootCookieBlAction), 2u);
    EXPECT_EQ(word(kBootCookieRetryCount), 0u);  // bit 1 not given
    EXPECT_FALSE(kapi_module_loaded("bootcookie"));
    kapi_open_file* f = nullptr;
    // The failed load never got as far as creating the node.
    EXPECT_EQ(kapi_open(kBootCookieNode, 0, &f), -ENOENT);

    // Bit 1 alone selects the retry count, the counterpart of the first load.
    EXPECT_EQ(kapi_module_load("bootcookie", "set_cookie=2 velk_retry_count=7"), -1);
    EXPECT_EQ(word(kBootCookieRetryCount), 7u);
}

TEST_F(CookieLoad, WithoutTheMagicNothingIsWritten) {
    setWord(kBootCookieMagic, 0);
    // Both bits are set, so only the missing magic can have kept the two words at zero.
    EXPECT_EQ(kapi_module_load("bootcookie", "set_cookie=3 bl_action=2 velk_retry_count=7"), -1);
    EXPECT_EQ(word(kBootCookieBlAction), 0u);
    EXPECT_EQ(word(kBootCookieRetryCount), 0u);
    EXPECT_NE(log().find("Cookie is not initialized !!!\n"), std::string::npos);
}

TEST_F(CookieLoad, PlainLoadInstallsTheNodeAndUnloadRemovesIt) {
    ASSERT_EQ(kapi_module_load("bootcookie", ""), 0);
    EXPECT_NE(log().find("<6>velk_cookie installed\n"), std::string::npos);
    kapi_open_file* f = nullptr;
    ASSERT_EQ(kapi_open(kBootCookieNode, 0, &f), 0);
    kapi_release(f);
    kapi_module_unload("bootcookie");
    // The same open worked before the unload, so -ENOENT shows that the exit removed the node.
    EXPECT_EQ(kapi_open(kBootCookieNode, 0, &f), -ENOENT);
}

}  // namespace
