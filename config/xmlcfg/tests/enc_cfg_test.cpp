// The EncCfgFile container and the XmlCfgWrapper: layout, a fresh file key
// from the key source, each damage with its result, and the file forms with
// the product's wrapping key. These tests have no board: their file keys
// come from the host's generator (the device's own test: enc_cfg_dev_test).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "cfg_crc32.h"
#include "encfile.h"
#include "product_settings.h"
#include "xmlcfg_test_util.h"

using namespace xmlcfgtest;

namespace {

// Reads a container's length field independently of the code under test. The caller must ensure
// that at + 3 lies inside b.
uint32_t be32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Overwrites a length field in place, so the container keeps its size and just the stated length
// becomes wrong.
void putBe32(Bytes& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}

// Uses EXPECT_EQ because googletest's ASSERT macros return without a value and so cannot stand in
// a function that returns one. After a failed seal the returned bytes may be empty or incomplete.
Bytes seal(const Bytes& plain, const EncCfgKey& key = testKey()) {
    XmlCfgBuffer c;
    EXPECT_EQ(encCfgSeal(key, plain.data(), plain.size(), c), ENCCFG_OK);
    Bytes out(c.data, c.data + c.len);
    xmlCfgBufferFree(c);
    return out;
}

// The result of opening, and the plain bytes on success.
int open(const Bytes& c, Bytes* plain = nullptr, const EncCfgKey& key = testKey()) {
    XmlCfgBuffer p;
    int r = encCfgOpen("test.cfg", key, c.data(), c.size(), p);
    if (plain)
        plain->assign(p.data, p.data + p.len);
    // Checked on every failed open made through this helper, so the damage tests need to compare
    // just the result code.
    if (r != ENCCFG_OK) {
        EXPECT_EQ(p.len, 0u);
    }
    xmlCfgBufferFree(p);
    return r;
}

// Calls the AES routine directly with the key and IV split at byte 16, so a container can be taken
// apart or built without encCfgSeal and encCfgOpen.
Bytes cipher(bool enc, const uint8_t* key32, const Bytes& in) {
    unsigned char* out = nullptr;
    unsigned int len = 0;
    EXPECT_EQ(EncFile_aes128Cbc(enc, key32, key32 + 16, in.data(), unsigned(in.size()), &out, &len), 0);
    Bytes b(out, out + len);
    EncFile_free(out, len);
    return b;
}

// A generator that counts, so the file key is known (and never repeats).
uint8_t gNextByte = 0;
// After a reset to 0, the first 32-byte key is 0 to 31 and the next one 32 to 63. A test that
// expects known bytes must therefore reset gNextByte first.
int countingSource(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i)
        out[i] = gNextByte++;
    return 0;
}
int failingSource(uint8_t*, size_t) { return -1; }
// A short count is a failure as well, since a partly filled key must not be used.
int hostSource(uint8_t* out, size_t n) { return getrandom(out, n, 0) == static_cast<ssize_t>(n) ? 0 : -1; }

// Every test of the program, the export and import ones too.
struct HostKeys : ::testing::Environment {
    // Without a source, sealing would read the random-number device, which these tests do not
    // have.
    void SetUp() override { encCfg_setKeySource(hostSource); }
};
// The initialiser registers the environment before main runs, so its SetUp comes before the first
// test. googletest takes ownership of the object and deletes it, so nothing here may do so.
[[maybe_unused]] ::testing::Environment* const kHostKeys = ::testing::AddGlobalTestEnvironment(new HostKeys);

class EncCfg : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so a counting or failing source, or a settings path, does
    // not leak into the next test.
    void TearDown() override {
        encCfg_setKeySource(hostSource);
        prodSet_setPath(nullptr);
    }
};

}  // namespace

TEST_F(EncCfg, AContainerHoldsTheFileKeyFromTheSourceWrappedThenTheData) {
    gNextByte = 0;
    encCfg_setKeySource(countingSource);
    const Bytes plain = {'h', 'e', 'l', 'l', 'o'};
    const Bytes c = seal(plain);
    // The 32-byte key is a whole number of blocks and gains a full block of padding, giving 48;
    // the 5 data bytes are padded to 16. That makes 72 bytes, with the second length at 4 + 48 =
    // 52 and the data from 56.
    ASSERT_EQ(c.size(), 4u + 48 + 4 + 16);
    EXPECT_EQ(be32(c, 0), 48u);
    EXPECT_EQ(be32(c, 52), 16u);
    // Unwrapping by hand shows that the stored key is the source's output, unchanged and in order,
    // which a round trip alone would not show.
    const Bytes fileKey = cipher(false, testKey().bytes, Bytes(c.begin() + 4, c.begin() + 52));
    ASSERT_EQ(fileKey.size(), 32u);
    for (unsigned i = 0; i < 32; ++i)
        EXPECT_EQ(fileKey[i], i);
    EXPECT_EQ(cipher(false, fileKey.data(), Bytes(c.begin() + 56, c.end())), plain);
    Bytes back;
    EXPECT_EQ(open(c, &back), ENCCFG_OK);
    EXPECT_EQ(back, plain);
}

TEST_F(EncCfg, TwoSealsOfOneTextDifferAndBothOpen) {
    // Both seals use the same text and wrapping key, so the fresh file key is what makes the
    // containers differ.
    const Bytes plain(1000, 'x');
    const Bytes a = seal(plain), b = seal(plain);
    EXPECT_NE(a, b);
    Bytes pa, pb;
    EXPECT_EQ(open(a, &pa), ENCCFG_OK);
    EXPECT_EQ(open(b, &pb), ENCCFG_OK);
    EXPECT_EQ(pa, plain);
    EXPECT_EQ(pb, plain);
}

// A failing source must stop the seal before anything is appended, hence the length of 0.
TEST_F(EncCfg, AGeneratorThatFailsFailsTheKey) {
    encCfg_setKeySource(failingSource);
    XmlCfgBuffer c;
    const uint8_t plain[4] = {1, 2, 3, 4};
    EXPECT_EQ(encCfgSeal(testKey(), plain, sizeof plain, c), ENCCFG_KEY_FAILED);
    EXPECT_EQ(c.len, 0u);
}

TEST_F(EncCfg, EachDamageGivesItsResultAndNoData) {
    // 100 bytes are padded to 112, so the container has 4 + 48 + 4 + 112 = 168 bytes.
    const Bytes good = seal(Bytes(100, 'p'));
    const size_t dataEnd = good.size();
    // damage takes the container by value, so each case starts from an unharmed copy. It is a
    // plain function pointer, so the lambdas may not capture anything and get the size as an
    // argument.
    struct Case {
        const char* what;
        Bytes (*damage)(Bytes, size_t);
        int result;
    };
    // In the last two cases the changed byte ends the last block but one. The wrapped key's pad
    // length goes from 16 to 0x90, and the data's from 12 (112 - 100) to 0x8C; both exceed the 16
    // that a block allows.
    const Case cases[] = {
        {"empty", [](Bytes, size_t) { return Bytes{}; }, ENCCFG_LOAD_FAILED},
        {"a key length of 49",
         [](Bytes b, size_t) { putBe32(b, 0, 49); return b; }, ENCCFG_LOAD_FAILED},
        {"a key length past any file",
         [](Bytes b, size_t) { putBe32(b, 0, 0xFFFFFFF0u); return b; }, ENCCFG_LOAD_FAILED},
        {"a data length of 0", [](Bytes b, size_t) { putBe32(b, 52, 0); return b; },
         ENCCFG_LOAD_FAILED},
        {"a data length above 2 MiB",
         [](Bytes b, size_t) { putBe32(b, 52, 2097153); return b; }, ENCCFG_LOAD_FAILED},
        {"cut inside the key", [](Bytes b, size_t) { b.resize(30); return b; }, ENCCFG_LOAD_FAILED},
        {"cut inside the data", [](Bytes b, size_t n) { b.resize(n - 1); return b; },
         ENCCFG_LOAD_FAILED},
        // Flipping the top bit of a byte flips it in the next block's plain
        // text: here the pad length of the last block, which then can never
        // be valid, whatever the key.
        {"a damaged wrapped key", [](Bytes b, size_t) { b[4 + 31] ^= 0x80; return b; },
         ENCCFG_UNWRAP_FAILED},
        {"damaged data", [](Bytes b, size_t n) { b[n - 17] ^= 0x80; return b; },
         ENCCFG_DECRYPT_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(open(c.damage(good, dataEnd)), c.result);
    }
    // With another key the unwrapped bytes are noise. To pass, the last block would have to be
    // sixteen bytes of value 16, as no other padding leaves 32 of the 48 bytes.
    EncCfgKey other = testKey();
    other.bytes[0] ^= 1;
    EXPECT_EQ(open(good, nullptr, other), ENCCFG_UNWRAP_FAILED);
    // A wrapped key that decrypts, but to anything other than 32 bytes.
    Bytes shortKey = cipher(true, testKey().bytes, Bytes(20, 'k'));
    // 20 bytes are padded to 32, so the length field says 32 and the layout checks pass.
    // Unwrapping succeeds but yields 20 bytes, so the refusal comes from the check of the key's
    // size.
    Bytes odd = shortKey;
    const uint32_t n = uint32_t(shortKey.size());
    odd.insert(odd.begin(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    // Copies the data length together with the data, so this container is wrong in its key alone.
    odd.insert(odd.end(), good.begin() + 52, good.end());
    EXPECT_EQ(open(odd), ENCCFG_UNWRAP_FAILED);
    // Bytes past the data are not the container's.
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_EQ(open(longer), ENCCFG_OK);
}

TEST(XmlWrapper, TheWrapperCarriesMagicCrcAndLengthAndEachFaultIsRefused) {
    const std::string text = "<a/>";
    XmlCfgBuffer w;
    ASSERT_EQ(wrapXmlData(reinterpret_cast<const uint8_t*>(text.data()), text.size(), w), 0);
    Bytes good(w.data, w.data + w.len);
    xmlCfgBufferFree(w);
    XmlCfgWrapperHeader h;
    // Copied into a header object rather than read through a cast pointer, as the byte vector
    // promises no suitable alignment for it.
    std::memcpy(&h, good.data(), sizeof h);
    EXPECT_EQ(h.magic, kXmlCfgMagic);
    EXPECT_EQ(h.crc, computeCrc32(text.data(), text.size()));
    EXPECT_EQ(h.length, 4u);
    const uint8_t* t = nullptr;
    size_t n = 0;
    ASSERT_EQ(unwrapXmlData("x", good.data(), good.size(), &t, &n), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t), n), text);

    struct Case {
        const char* what;
        Bytes (*damage)(Bytes);
        const char* logged;
    };
    // The header takes 12 bytes, with the length at 8 and the text from 12. Cutting to 10 bytes
    // therefore ends inside the length field, and changing byte 13 alters the second character of
    // the text while the stored CRC stays the same.
    const Case cases[] = {
        {"short", [](Bytes b) { b.resize(3); return b; }, "Unable to read xml magic"},
        {"magic", [](Bytes b) { b[0] ^= 1; return b; }, "Configuration xml magic incorrect: 2d464733"},
        {"no length", [](Bytes b) { b.resize(10); return b; }, "Unable to read xml data length"},
        {"too long",
         [](Bytes b) { uint32_t l = 131073; std::memcpy(&b[8], &l, 4); return b; },
         "Data length is too long: 131073"},
        {"text cut", [](Bytes b) { b.pop_back(); return b; }, "holds 3 of its 4 bytes of text"},
        {"text changed", [](Bytes b) { b[13] ^= 1; return b; }, " CRC32 failed for x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case keeps an earlier case's message from satisfying this one.
        LogCapture log;
        Bytes b = c.damage(good);
        EXPECT_EQ(unwrapXmlData("x", b.data(), b.size(), &t, &n), -1);
        std::string got = log.take();
        EXPECT_NE(got.find(c.logged), std::string::npos) << got;
        // This closing message is expected for every fault, including those found before any CRC
        // is computed.
        EXPECT_NE(got.find("Import XML checksum failed:x"), std::string::npos) << got;
    }
    // One character above the limit, the smallest size that must be refused.
    std::string big(kXmlCfgMaxText + 1, ' ');
    XmlCfgBuffer none;
    EXPECT_EQ(wrapXmlData(reinterpret_cast<const uint8_t*>(big.data()), big.size(), none), -1);
}

namespace {

// Removes the old file first, so a link left at the path is not followed and the mode applies to a
// new file. A failed ASSERT leaves this helper only; the calling test goes on.
void writeFile(const char* path, const std::string& s, mode_t mode = 0600) {
    unlink(path);
    // The leading :: is needed, since the helper named open in this namespace hides the system
    // call.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, s.data(), s.size()), ssize_t(s.size()));
    close(fd);
}

std::string readFile(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST_F(EncCfg, TheFileFormsUseTheProductKeyAndWriteTheirOutputWhole) {
    writeFile("/tmp/product.conf", "prefsd.xmlcfg.wrapKey=.t$8gb41mxqz;pa72rkvoyhn3w519dc\n");
    prodSet_setPath("/tmp/product.conf");
    EncCfgKey key;
    ASSERT_EQ(encCfgWrappingKey(key), 0);
    // Both strings are built with an explicit length of 32, so the closing NUL is compared as part
    // of the key.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key.bytes), 32),
              std::string(".t$8gb41mxqz;pa72rkvoyhn3w519dc\0", 32));

    const std::string plain = "<VarloMoskPhoneConfig/>\n";
    writeFile("/tmp/plain.xml", plain);
    ASSERT_EQ(writeEncCfgToFile("/tmp/plain.xml", "/tmp/sealed.cfg"), ENCCFG_OK);
    struct stat sb;
    ASSERT_EQ(stat("/tmp/sealed.cfg", &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    // The temporary name must be gone once the container is in place.
    EXPECT_NE(access("/tmp/sealed.cfg.tmp", F_OK), 0);
    // A link where the output goes is replaced, its target left alone.
    writeFile("/tmp/victim", "keep");
    unlink("/tmp/opened.xml");
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/opened.xml"), 0);
    ASSERT_EQ(readEncCfgFile("/tmp/sealed.cfg", "/tmp/opened.xml"), ENCCFG_OK);
    EXPECT_EQ(readFile("/tmp/opened.xml"), plain);
    EXPECT_EQ(readFile("/tmp/victim"), "keep");

    EXPECT_EQ(writeEncCfgToFile("/tmp/absent.xml", "/tmp/x.cfg"), ENCCFG_LOAD_FAILED);
    EXPECT_EQ(readEncCfgFile("/tmp/absent.cfg", "/tmp/x.xml"), ENCCFG_LOAD_FAILED);
    // A directory at the output path cannot be replaced by a file, so the failure comes at the
    // write, after a successful seal.
    mkdir("/tmp/adir", 0700);
    EXPECT_EQ(writeEncCfgToFile("/tmp/plain.xml", "/tmp/adir"), ENCCFG_WRITE_FAILED);
    EXPECT_EQ(readEncCfgFile("/tmp/sealed.cfg", "/tmp/no/such/folder.xml"), ENCCFG_WRITE_FAILED);
    // Nine characters instead of 31. The same bad setting gives a different result in each
    // direction: a key failure when sealing and an unwrap failure when opening.
    writeFile("/tmp/product.conf", "prefsd.xmlcfg.wrapKey=too short\n");
    EXPECT_EQ(writeEncCfgToFile("/tmp/plain.xml", "/tmp/x.cfg"), ENCCFG_KEY_FAILED);
    EXPECT_EQ(readEncCfgFile("/tmp/sealed.cfg", "/tmp/x.xml"), ENCCFG_UNWRAP_FAILED);
}
