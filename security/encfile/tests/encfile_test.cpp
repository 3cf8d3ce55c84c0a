/*
 * Exercises the encrypted-file module through its calls: key derivation, the AES-CBC data calls,
 * the file format with its 8-byte header, and the helpers that replace, load and zeroize files.
 * The fixture gives each of its tests a fresh folder with an owner-only copy of the shipped
 * settings, and a known manufacturing block in gMfg that fakeMfg hands to the module. The settings
 * path and the block's source are process-wide state, so SetUp installs both before a test and
 * TearDown resets them. Cases that need a file size limit, another user or a crypto kit without
 * algorithms run in child processes, which keeps those changes out of the parent.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cfg_record.h"
#include "encfile.h"
#include "product_settings.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Input to every system key made through fakeMfg. Tests flip a bit in it to play another handset,
// so SetUp fills it anew each time.
unsigned char gMfg[kEncMfgInfoLen];
int fakeMfg(unsigned char out[kEncMfgInfoLen]) {
    memcpy(out, gMfg, kEncMfgInfoLen);
    return 0;
}
int failingMfg(unsigned char*) { return -1; }

Bytes readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The bytes follow from size and seed alone, so a test can rebuild the expected content instead of
// keeping it: pattern(10, 2) starts 62, 69, 76. As 7 is odd, values repeat only after 256 bytes,
// and swapped or shifted blocks show up.
Bytes pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(seed * 31u + i * 7u);
    return b;
}

std::string settingFromShippedFile(const std::string& name) {
    std::ifstream f(HANDSET_PRODUCT_CONF);
    std::string line;
    // rfind with position 0 looks only at the start of the line, so it is a prefix test. An
    // unopened file or an unknown name gives an empty string, which the callers' size checks or
    // key comparisons have to catch.
    while (std::getline(f, line))
        if (line.rfind(name + "=", 0) == 0)
            return line.substr(name.size() + 1);
    return {};
}

// Reads a header field byte by byte, independent of the host's byte order: 2C 01 00 00 gives 300.
// The caller must make sure that four bytes exist at off.
uint32_t le32(const Bytes& b, size_t off) {
    return static_cast<uint32_t>(b[off]) | static_cast<uint32_t>(b[off + 1]) << 8 |
           static_cast<uint32_t>(b[off + 2]) << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}

// Runs fn in a child process and returns its exit status (or -1).
template <typename Fn>
int inChild(Fn fn) {
    // Emptying the stdio buffers first keeps the child from inheriting pending output that could
    // then appear twice. The child leaves through _exit, so it neither returns into gtest nor runs
    // the parent's exit handlers.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(fn() & 0xFF);
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return -1;
    // An exit status carries only 8 bits, so the sign is restored here: -6 leaves the child as 250
    // and becomes -6 again. Results must fit -128 to 127, and -1 can also mean that the fork
    // failed or a signal ended the child.
    return static_cast<int8_t>(WEXITSTATUS(st));
}

constexpr uid_t kNobody = 65534;

class EncFileTest : public ::testing::Test {
protected:
    std::string dir;
    std::string conf;

    void SetUp() override {
        char tmpl[] = "/tmp/encfile_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // mkdtemp makes the folder 0700. The tests that drop to another user must still be able to
        // reach the files inside it.
        chmod(dir.c_str(), 0755);
        conf = dir + "/product.conf";
        writeAll(conf, readAll(HANDSET_PRODUCT_CONF));
        // The settings reader refuses a file with any group or other permission bit, and the mode
        // writeAll leaves depends on the umask. Without this step each system key derivation would
        // fail.
        ASSERT_EQ(chmod(conf.c_str(), 0600), 0);
        prodSet_setPath(conf.c_str());
        for (unsigned i = 0; i < kEncMfgInfoLen; ++i)
            gMfg[i] = static_cast<unsigned char>(0xA0u ^ i);
        encfile_setMfgInfoSource(fakeMfg);
    }
    void TearDown() override {
        prodSet_setPath(nullptr);
        encfile_setMfgInfoSource(nullptr);
        // The folder name comes from the mkdtemp template above, so it contains no quote that
        // could end the quoted argument early.
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const char* name) const { return dir + "/" + name; }
};

// One zero byte is encrypted after the data, and CBC padding then adds 1 to 16 bytes. So 14 bytes
// become 15 and fit one block, while 15 become 16 and need a second block for padding alone, which
// gives 32. For 1000 the sum is 1001, rounded up to 1008.
TEST_F(EncFileTest, WrittenDataReadsBackWithItsLengthsForEverySize) {
    const struct {
        uint32_t plain;
        uint32_t enc;
    } cases[] = {{0, 16}, {1, 16}, {14, 16}, {15, 32}, {16, 32}, {17, 32}, {30, 32}, {31, 48}, {32, 48},
                 {1000, 1008}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        const std::string p = path("key.pvt");
        const Bytes data = pattern(c.plain, c.plain);
        ASSERT_EQ(WriteDataToEncryptFile(data.data(), c.plain, p.c_str()), 0);
        const Bytes file = readAll(p);
        // The file is the plain length, the encrypted length, both 4 bytes little-endian, and then
        // the ciphertext.
        ASSERT_EQ(file.size(), 8u + c.enc);
        EXPECT_EQ(le32(file, 0), c.plain);
        EXPECT_EQ(le32(file, 4), c.enc);
        EXPECT_EQ(EncFile_encLenFor(c.plain), c.enc);

        unsigned char* out = nullptr;
        unsigned int len = 0;
        ASSERT_EQ(ReadDataFromEncryptFile(&out, &len, p.c_str()), 0);
        ASSERT_EQ(len, c.plain);
        EXPECT_EQ(Bytes(out, out + len), data);
        EXPECT_EQ(out[len], 0) << "the plain data is followed by its zero byte";
        // The buffer is one byte longer than the reported length because of the zero byte, and the
        // size given here has to cover it.
        EncFile_free(out, len + 1u);
    }
}

// Rebuilds the key without the module's own derivation and decrypts with the command line tool. A
// change to the block layout, the digest cut or the key order that still round-trips inside the
// module, but would orphan existing files, fails here.
TEST_F(EncFileTest, FileDecryptsWithOpensslAndIndependentlyDerivedKey) {
    const std::string p = path("phoneKey.pvt");
    const Bytes data = pattern(77, 3);
    ASSERT_EQ(WriteDataToEncryptFile(data.data(), 77, p.c_str()), 0);

    // The system-key block, built here from the shipped settings.
    unsigned char block[268] = {};
    const std::string p1 = settingFromShippedFile("encfile.syskey.piece1");
    const std::string p2 = settingFromShippedFile("encfile.syskey.piece2");
    const std::string p3 = settingFromShippedFile("encfile.syskey.piece3");
    ASSERT_EQ(p1.size(), 20u);
    ASSERT_EQ(p2.size(), 20u);
    ASSERT_EQ(p3.size(), 20u);
    // Layout of the 268 bytes: piece one at 0, manufacturing info at 20, piece two at 176, path at
    // 196 and piece three at 246. The path is copied last because its 72 bytes run over the third
    // piece. This test's path is shorter than 50 characters, so that piece stays whole here.
    memcpy(block, p1.data(), 20);
    memcpy(block + 20, gMfg, 156);
    memcpy(block + 176, p2.data(), 20);
    memcpy(block + 246, p3.data(), 20);
    memcpy(block + 196, p.data(), std::min<size_t>(p.size(), 72));
    writeAll(path("block"), Bytes(block, block + sizeof block));

    const Bytes file = readAll(p);
    writeAll(path("ct"), Bytes(file.begin() + 8, file.end()));
    // 36 hex digits are the first 18 bytes of the SHA-1 and 28 are the first 14 of the MD5, 32
    // bytes together. The first 16 serve as IV and the last 16 as AES key, so the key begins with
    // SHA-1 bytes 16 and 17. The -r form prints the digest first on its line, which lets cut take
    // it from column 1.
    const std::string script =
        "cd '" + dir + "' && sha=$(openssl dgst -sha1 -r block | cut -c1-36) && "
        "md5=$(openssl dgst -md5 -r block | cut -c1-28) && km=$sha$md5 && "
        "openssl enc -d -aes-128-cbc -iv $(echo $km | cut -c1-32) -K $(echo $km | cut -c33-64) "
        "-in ct -out pt";
    ASSERT_EQ(system(script.c_str()), 0);
    // The tool strips the padding but not the zero byte the module adds, so 77 bytes of data come
    // back as 78.
    Bytes expected = data;
    expected.push_back(0);
    EXPECT_EQ(readAll(path("pt")), expected);
}

// Key and IV both follow from path and manufacturing block, with no random part in the file. Equal
// input therefore gives equal output, and a difference can only come from the one thing a step
// changes.
TEST_F(EncFileTest, SameDataGivesOtherCiphertextUnderAnotherPathOrDevice) {
    const Bytes data = pattern(40, 9);
    ASSERT_EQ(WriteDataToEncryptFile(data.data(), 40, path("a").c_str()), 0);
    ASSERT_EQ(WriteDataToEncryptFile(data.data(), 40, path("b").c_str()), 0);
    const Bytes a = readAll(path("a"));
    const Bytes b = readAll(path("b"));
    ASSERT_EQ(a.size(), b.size());
    // Both headers say 40 and 48, so only the bytes after them can tell the two files apart.
    EXPECT_NE(Bytes(a.begin() + 8, a.end()), Bytes(b.begin() + 8, b.end()));

    gMfg[100] ^= 1;  // another handset's manufacturing record
    ASSERT_EQ(WriteDataToEncryptFile(data.data(), 40, path("a").c_str()), 0);
    EXPECT_NE(readAll(path("a")), a);

    // A file moved to another path no longer decrypts there. The format has no integrity
    // check: under the wrong key the padding is refused, but a few times in a thousand (the
    // key follows the random test folder) it passes and other bytes come out.
    gMfg[100] ^= 1;
    // The copy in a was made under the original record, which is back in place now, so the path is
    // the only thing that differs for this read.
    writeAll(path("moved"), a);
    unsigned char* out = nullptr;
    unsigned int len = 0;
    const int rc = ReadDataFromEncryptFile(&out, &len, path("moved").c_str());
    if (rc == 0) {
        EXPECT_FALSE(len == data.size() && memcmp(out, data.data(), len) == 0);
        EncFile_free(out, len + 1u);
    } else {
        EXPECT_EQ(rc, 1);
    }
}

TEST_F(EncFileTest, LongPathsOverwriteTheThirdPieceAndOnly72BytesCount) {
    // The checks inside are EXPECT because an ASSERT contains a plain return and cannot be used in
    // a lambda that returns a value.
    auto keyOf = [](const std::string& p) {
        unsigned char* k = nullptr;
        unsigned int n = 0;
        EXPECT_EQ(GetSystemEncryptKey(p.c_str(), &k, &n), 0);
        EXPECT_EQ(n, 32u);
        Bytes r(k, k + n);
        EncFile_free(k, n);
        return r;
    };
    const std::string base(72, 'x');
    // The two paths differ only after character 72, beyond what enters the key block. The next
    // check changes character 72 itself, the last one that counts.
    EXPECT_EQ(keyOf(base + "tail-one"), keyOf(base + "tail-two"));
    EXPECT_NE(keyOf(base.substr(0, 71) + "y"), keyOf(base));

    // A 60-character path covers the first 10 characters of the third piece.
    const std::string p60(60, 'p');
    const std::string p50(50, 'p');
    const Bytes k60 = keyOf(p60);
    const Bytes k50 = keyOf(p50);
    std::string piece3 = settingFromShippedFile("encfile.syskey.piece3");
    // In the key block the path starts at 196 and the third piece at 246. A 60-character path
    // fills 196 to 255 and hides the ten characters replaced here, so its key must stay the same.
    // A 50-character path ends at 245, just before the piece, so its key must change.
    piece3.replace(0, 10, "0123456789");
    const std::string alt = path("alt.conf");
    std::string text;
    for (const char* name : {"encfile.syskey.piece1", "encfile.syskey.piece2"})
        text += std::string(name) + "=" + settingFromShippedFile(name) + "\n";
    text += "encfile.syskey.piece3=" + piece3 + "\n";
    writeAll(alt, Bytes(text.begin(), text.end()));
    // Needed for the reader to accept the new settings file at all.
    chmod(alt.c_str(), 0600);
    prodSet_setPath(alt.c_str());
    EXPECT_EQ(keyOf(p60), k60);
    EXPECT_NE(keyOf(p50), k50);
}

TEST_F(EncFileTest, PhraseKeyIsSha1ThenMd5OfThePhrase) {
    unsigned char* k = nullptr;
    unsigned int n = 0;
    ASSERT_EQ(getEncryptKeyUsingPhrase("abc", &k, &n), 0);
    ASSERT_EQ(n, 32u);
    // SHA-1("abc") = a9993e36 4706816a ba3e2571 7850c26c 9cd0d89d,
    // MD5("abc") = 90015098 3cd24fb0 d6963f7d 28e17f72.
    const unsigned char expected[32] = {
        0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e, 0x25, 0x71, 0x78, 0x50, 0xc2,
        0x6c, 0x9c, 0xd0, 0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0, 0xd6, 0x96, 0x3f, 0x7d,
        0x28, 0xe1};
    EXPECT_EQ(Bytes(k, k + n), Bytes(expected, expected + 32));
    EncFile_free(k, n);

    EXPECT_EQ(getEncryptKeyUsingPhrase(nullptr, &k, &n), -1);
    EXPECT_EQ(getEncryptKeyUsingPhrase("", &k, &n), -1);
}

TEST_F(EncFileTest, SystemKeyFailsWithoutManufacturingInfoOrProductSettings) {
    unsigned char* k = nullptr;
    unsigned int n = 0;
    EXPECT_EQ(GetSystemEncryptKey(nullptr, &k, &n), -1);
    EXPECT_EQ(GetSystemEncryptKey("/x", nullptr, &n), -1);

    encfile_setMfgInfoSource(failingMfg);
    EXPECT_EQ(GetSystemEncryptKey("/x", &k, &n), -1);
    const Bytes data = pattern(8, 1);
    // The file call reports 1 where the key call reports -1. The key has to be made before the
    // file is created, which the access check below confirms.
    EXPECT_EQ(WriteDataToEncryptFile(data.data(), 8, path("f").c_str()), 1);
    EXPECT_NE(access(path("f").c_str(), F_OK), 0) << "nothing written without a key";
    char* pw = nullptr;
    EXPECT_EQ(ObtainCredProtectPassword(&pw), -1);
    encfile_setMfgInfoSource(fakeMfg);

    // Missing file, a piece of the wrong length, a file others can read.
    prodSet_setPath(path("missing").c_str());
    EXPECT_EQ(GetSystemEncryptKey("/x", &k, &n), -1);
    // This file sets only piece one, and to a single character. The lookup itself succeeds, so the
    // refusal has to come from the length check on the piece or from the absent other pieces.
    writeAll(path("short.conf"), Bytes{'e', 'n', 'c', 'f', 'i', 'l', 'e', '.', 's', 'y', 's', 'k',
                                       'e', 'y', '.', 'p', 'i', 'e', 'c', 'e', '1', '=', 'a', '\n'});
    chmod(path("short.conf").c_str(), 0600);
    prodSet_setPath(path("short.conf").c_str());
    EXPECT_EQ(GetSystemEncryptKey("/x", &k, &n), -1);
    // 0644 has bits within the 077 mask the settings reader tests, although owner and content are
    // unchanged.
    chmod(conf.c_str(), 0644);
    prodSet_setPath(conf.c_str());
    EXPECT_EQ(GetSystemEncryptKey("/x", &k, &n), -1);
    chmod(conf.c_str(), 0600);
    // The same path works again once the mode is back, as the settings file is opened anew for
    // each lookup and no earlier failure is remembered.
    EXPECT_EQ(GetSystemEncryptKey("/x", &k, &n), 0);
    EncFile_free(k, n);
}

TEST_F(EncFileTest, DefaultKeyInputIsTheConfigurationRecordsManufacturingInfo) {
    // With no source set, the module falls back to the shared configuration record, which does not
    // exist yet at this point.
    encfile_setMfgInfoSource(nullptr);
    unsigned char* k = nullptr;
    unsigned int n = 0;
    EXPECT_EQ(GetSystemEncryptKey("/flash0/sec/lsc0/phoneKey.pvt", &k, &n), -1)
        << "no configuration record in this IPC namespace";

    // The record as prefsd sets it up (private IPC namespace: nswrap).
    const int shmid = shmget(ftok("/tmp", 'y'), sizeof(PhoneConfig), IPC_CREAT | 0600);
    ASSERT_GE(shmid, 0);
    const int semid = semget(ftok("/tmp", 'x'), 16, IPC_CREAT | 0600);
    ASSERT_GE(semid, 0);
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(semctl(semid, i, SETVAL, 1), 0);
    auto* rec = static_cast<PhoneConfig*>(shmat(shmid, nullptr, 0));
    ASSERT_NE(rec, reinterpret_cast<PhoneConfig*>(-1));
    memset(rec, 0, sizeof *rec);
    memcpy(&rec->mfgInfo, gMfg, kEncMfgInfoLen);

    ASSERT_EQ(GetSystemEncryptKey("/flash0/sec/lsc0/phoneKey.pvt", &k, &n), 0);
    const Bytes fromRecord(k, k + n);
    EncFile_free(k, n);
    encfile_setMfgInfoSource(fakeMfg);
    ASSERT_EQ(GetSystemEncryptKey("/flash0/sec/lsc0/phoneKey.pvt", &k, &n), 0);
    // The record was zeroed except for mfgInfo, so equal keys show that this field, and nothing
    // else in the record, feeds the derivation.
    EXPECT_EQ(Bytes(k, k + n), fromRecord);
    EncFile_free(k, n);

    // System V segments and semaphores outlive the process. IPC_RMID is what removes them;
    // detaching alone would leave the record behind for a later run in the same namespace.
    shmdt(rec);
    shmctl(shmid, IPC_RMID, nullptr);
    semctl(semid, 0, IPC_RMID);
}

TEST_F(EncFileTest, ProtectionPasswordIsSixteenPrintableCharacters) {
    char* pw = nullptr;
    ASSERT_EQ(ObtainCredProtectPassword(&pw), 0);
    ASSERT_EQ(strlen(pw), 16u);
    for (int i = 0; i < 16; ++i) {
        // 33 to 126 is printable ASCII without the space. The second call must give the same
        // string, because the password is derived afresh and stored data would otherwise become
        // unreadable.
        EXPECT_GE(pw[i], 33);
        EXPECT_LE(pw[i], 126);
    }
    char* again = nullptr;
    ASSERT_EQ(ObtainCredProtectPassword(&again), 0);
    EXPECT_STREQ(pw, again);
    // 16 characters and the terminator.
    EncFile_free(pw, 17);
    EncFile_free(again, 17);
    EXPECT_EQ(ObtainCredProtectPassword(nullptr), -1);
}

// The length passed to these two calls is one less than the number of bytes processed: 31 encrypts
// 32 bytes, and 47 decrypts 48. The 32 input bytes are the 31 characters and their zero byte, and
// a full block of padding makes 48.
TEST_F(EncFileTest, DataCipherCodes) {
    unsigned char km[32] = {};
    unsigned char data[33] = "0123456789abcdef0123456789abcde";
    unsigned char* out = nullptr;
    unsigned int len = 0;
    EXPECT_EQ(EncryptData(nullptr, 4, km, 32, &out, &len), -1);
    EXPECT_EQ(EncryptData(data, 4, nullptr, 32, &out, &len), -1);
    EXPECT_EQ(DecryptData(nullptr, 15, km, 32, &out, &len), -1);

    ASSERT_EQ(EncryptData(data, 31, km, 32, &out, &len), 0);  // 32 bytes in, 48 out
    ASSERT_EQ(len, 48u);
    Bytes ct(out, out + len);
    free(out);
    ASSERT_EQ(DecryptData(ct.data(), 47, km, 32, &out, &len), 0);
    EXPECT_EQ(Bytes(out, out + len), Bytes(data, data + 32));
    free(out);

    // A change in the last ciphertext block garbles the whole block it decrypts to, which here
    // consists of nothing but padding.
    ct[47] ^= 0x5A;  // broken padding
    EXPECT_EQ(DecryptData(ct.data(), 47, km, 32, &out, &len), -7);
    // 40 stands for 41 bytes, which is no multiple of 16.
    EXPECT_EQ(DecryptData(ct.data(), 40, km, 32, &out, &len), -7) << "not whole blocks";
}

// One way to damage a well-formed file. make gets the intact bytes and returns a damaged copy, so
// the cases do not build on each other.
struct BadFile {
    const char* what;
    Bytes (*make)(const Bytes& good);
};

const BadFile kBadFiles[] = {
    {"empty", [](const Bytes&) { return Bytes{}; }},
    {"plain length only", [](const Bytes& g) { return Bytes(g.begin(), g.begin() + 4); }},
    {"header only", [](const Bytes& g) { return Bytes(g.begin(), g.begin() + 8); }},
    {"ciphertext cut short", [](const Bytes& g) { return Bytes(g.begin(), g.end() - 16); }},
    {"encrypted length not whole blocks",
     [](const Bytes& g) {
         Bytes b = g;
         // The intact value is 32, so 31 is stored.
         b[4] = static_cast<unsigned char>(b[4] - 1);
         return b;
     }},
    {"encrypted length beyond the file",
     [](const Bytes& g) {
         Bytes b = g;
         // This is the top byte of the little-endian length: 0x7F000020, close to 2 GiB. It stays
         // positive as a signed 32-bit number and is still a multiple of 16, so only a comparison
         // with the real file size can refuse it.
         b[7] = 0x7F;
         return b;
     }},
    {"plain length beyond the ciphertext",
     [](const Bytes& g) {
         Bytes b = g;
         // Stores 0x0140, or 320, against 32 bytes of ciphertext.
         b[0] = 0x40;
         b[1] = 0x01;
         return b;
     }},
    {"plain length beyond the decrypted data",
     [](const Bytes& g) {
         Bytes b = g;
         // 20 becomes 26, which is still below the encrypted length of 32 and so passes a check of
         // the header alone. Decryption yields 21 bytes, and only that result shows the length to
         // be too large.
         b[0] = static_cast<unsigned char>(b[0] + 6);
         return b;
     }},
    // In CBC the byte 16 before the end flips the last plaintext byte, the
    // pad length 12, into 0x3F: never valid padding, whatever the key.
    {"broken padding",
     [](const Bytes& g) {
         Bytes b = g;
         // In the 40-byte file this is byte 23, the end of the first ciphertext block, and its
         // change carries over to the last plaintext byte. The 21 encrypted bytes take 11 bytes of
         // padding, and 0x0B ^ 0x33 is 0x38, far above the block size of 16.
         b[b.size() - 17] ^= 0x33;
         return b;
     }},
};

TEST_F(EncFileTest, BadFilesFailAndStayAsTheyWere) {
    const std::string p = path("bad.pvt");
    const Bytes data = pattern(20, 5);  // E = 32: room for a larger stored length
    ASSERT_EQ(WriteDataToEncryptFile(data.data(), 20, p.c_str()), 0);
    const Bytes good = readAll(p);
    for (const BadFile& c : kBadFiles) {
        SCOPED_TRACE(c.what);
        const Bytes bad = c.make(good);
        writeAll(p, bad);
        unsigned char* out = nullptr;
        unsigned int len = 0;
        EXPECT_EQ(ReadDataFromEncryptFile(&out, &len, p.c_str()), 1);
        // A failed read must not hand out a buffer, as the caller would have no valid length to
        // free it with.
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(readAll(p), bad);
    }
    unsigned char* out = nullptr;
    unsigned int len = 0;
    EXPECT_EQ(ReadDataFromEncryptFile(&out, &len, path("absent").c_str()), 1);
    EXPECT_EQ(ReadDataFromEncryptFile(nullptr, &len, p.c_str()), 1);
}

// The caller gets, and later clears, the stored length and one byte more:
// what decryption gave beyond them must be zero.
TEST_F(EncFileTest, AStoredLengthShorterThanTheDataEndsItWithItsZeroByte) {
    const std::string p = path("short-length.pvt");
    const Bytes data = pattern(20, 9);
    ASSERT_EQ(WriteDataToEncryptFile(data.data(), 20, p.c_str()), 0);
    Bytes file = readAll(p);
    file[0] = 5;  // stored plain length 5 of the 20 bytes encrypted
    writeAll(p, file);
    unsigned char* out = nullptr;
    unsigned int len = 0;
    ASSERT_EQ(ReadDataFromEncryptFile(&out, &len, p.c_str()), 0);
    ASSERT_EQ(len, 5u);
    EXPECT_EQ(Bytes(out, out + 5), Bytes(data.begin(), data.begin() + 5));
    EXPECT_EQ(out[5], 0) << "the plain data is followed by its zero byte";
    // 21 bytes were decrypted, the 20 of data and their zero byte. Positions 5 to 20 are the 16
    // that must have been cleared.
    EXPECT_EQ(Bytes(out + 5, out + 21), Bytes(16, 0)) << "nothing beyond the stored length is left";
    EncFile_free(out, len + 1u);
}

// The key comes from the phrase alone, not from path or handset, so an exported file can be opened
// elsewhere. It also makes the wrong-phrase result the same in every run, unlike the moved-file
// case, whose key depends on a random folder.
TEST_F(EncFileTest, FileEncryptedInPlaceDecryptsInPlaceOnlyWithItsPhrase) {
    const std::string p = path("export.bin");
    const Bytes data = pattern(300, 11);
    writeAll(p, data);
    ASSERT_EQ(EncryptFile(p.c_str(), "pass phrase one"), 0);
    const Bytes enc = readAll(p);
    // 300 bytes and the zero byte make 301, padded to 304.
    ASSERT_EQ(enc.size(), 8u + 304u);
    EXPECT_EQ(le32(enc, 0), 300u);

    EXPECT_EQ(DecryptFile(p.c_str(), "another phrase"), 1);
    EXPECT_EQ(readAll(p), enc);
    EXPECT_EQ(DecryptFile(p.c_str(), ""), 1);
    EXPECT_EQ(DecryptFile(nullptr, "x"), 1);
    EXPECT_EQ(DecryptFile(path("absent").c_str(), "x"), 1);
    ASSERT_EQ(DecryptFile(p.c_str(), "pass phrase one"), 0);
    EXPECT_EQ(readAll(p), data);

    // A plain file is no EncFile: refused, left alone.
    EXPECT_EQ(DecryptFile(p.c_str(), "pass phrase one"), 1);
    // Read as a header, this pattern gives an encrypted length of 0x867F7871, which fits neither
    // the block size nor the file. A second decryption by mistake therefore does no damage.
    EXPECT_EQ(readAll(p), data);
}

// Each stage of EncryptFile has its own code: 22 for null arguments, -1 for reading, -2 for the
// key, -5 for opening the new file, and -6 to -8 for its three writes. The mode change, -4, needs
// another user and is tested further down.
TEST_F(EncFileTest, EncryptFileReadKeyAndWriteFailureCodes) {
    const std::string p = path("plain");
    writeAll(p, pattern(10, 2));
    EXPECT_EQ(EncryptFile(nullptr, "x"), 22);
    EXPECT_EQ(EncryptFile(p.c_str(), nullptr), 22);
    EXPECT_EQ(EncryptFile(path("absent").c_str(), "x"), -1);
    EXPECT_EQ(EncryptFile(p.c_str(), ""), -2);
    EXPECT_EQ(readAll(p), pattern(10, 2));
    // A device is never written: nothing is created beside it.
    EXPECT_EQ(EncryptFile("/dev/full", "x"), -5);

    // Writes stop at the plain length, after it (4 bytes), after the encrypted length.
    for (const auto& c : {std::pair<rlim_t, int>{0, -6}, {4, -7}, {8, -8}}) {
        writeAll(p, pattern(10, 2));
        const int rc = inChild([&] {
            // Going past the limit raises SIGXFSZ, which by default ends the process. Ignored, it
            // lets the write fail with an error that EncryptFile can turn into its code.
            signal(SIGXFSZ, SIG_IGN);
            // The limit is the number of bytes that still fit: 0 stops the first length, 4 lets it
            // through and stops the second, 8 lets the whole header through and stops the
            // ciphertext. Lowering the hard limit too cannot be undone without privilege, one more
            // reason for the child process.
            rlimit lim{c.first, c.first};
            setrlimit(RLIMIT_FSIZE, &lim);
            return EncryptFile(p.c_str(), "x");
        });
        EXPECT_EQ(rc, c.second);
    }
}

TEST_F(EncFileTest, EncryptFileThatCannotMakeItsNewFileFailsWithTheOpenCode) {
    // The longest name a folder takes leaves no room for the new file's name.
    const std::string p = path(std::string(255, 'k').c_str());
    const Bytes data = pattern(10, 2);
    writeAll(p, data);
    // writeAll reports no errors, so reading back proves that the file system took the
    // 255-character name. Otherwise the failures below could have the wrong cause.
    ASSERT_EQ(readAll(p), data);
    EXPECT_EQ(EncryptFile(p.c_str(), "x"), -5);
    EXPECT_EQ(readAll(p), data);
    EXPECT_EQ(WriteDataToEncryptFile(data.data(), 10, p.c_str()), 1);
    EXPECT_EQ(readAll(p), data);
}

TEST_F(EncFileTest, ModeChangeFailuresWithoutPrivilege) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to another user";
    const std::string p = path("root-owned");
    writeAll(p, pattern(10, 2));
    // Everyone may read the file, so the child gets past the read. Changing the mode is reserved
    // for the owner or root, and that is the step meant to fail.
    ASSERT_EQ(chmod(p.c_str(), 0444), 0);
    // The settings reader accepts root or the effective user as owner, but mode 0600 lets only the
    // owner open the file. Left with root, it would be unreadable for the child.
    ASSERT_EQ(chown(conf.c_str(), kNobody, kNobody), 0);  // the child's own settings file
    const int encRc = inChild([&] {
        // All three ids change, so root cannot be regained. 99 marks a failed drop and is none of
        // the module's codes.
        if (setresuid(kNobody, kNobody, kNobody) != 0)
            return 99;
        return EncryptFile(p.c_str(), "x");
    });
    EXPECT_EQ(encRc, -4);
    const Bytes data = pattern(4, 4);
    const int writeRc = inChild([&] {
        // The group goes first: after the user id is dropped, the right to change groups is gone.
        if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0)
            return 99;
        return WriteDataToEncryptFile(data.data(), 4, p.c_str());
    });
    EXPECT_EQ(writeRc, -1);
    EXPECT_EQ(readAll(p), pattern(10, 2));
}

TEST_F(EncFileTest, WriteFailsWhereNoFileCanBeMade) {
    const Bytes data = pattern(4, 4);
    EXPECT_EQ(WriteDataToEncryptFile(data.data(), 4, path("no/such/dir").c_str()), 1);
    EXPECT_EQ(WriteDataToEncryptFile(data.data(), 4, nullptr), 1);
    EXPECT_EQ(WriteDataToEncryptFile(data.data(), 4, "/dev/full"), 1);
}

// Run only in a process of its own (below) whose crypto kit offers no
// algorithm, hence disabled in a normal run.
TEST(EncFileNoAlgorithms, DISABLED_DigestAndCipherFailuresGiveTheirCodes) {
    // The parent test passes its folder in this variable. It already holds the settings copy, so
    // this case needs no fixture and leaves the cleanup to the parent.
    const char* dirEnv = getenv("ENCFILE_TEST_NO_ALGORITHMS");
    ASSERT_NE(dirEnv, nullptr) << "runs inside EncFileTest.WithoutAlgorithmsEveryStepFailsWithItsCode";
    const std::string d = dirEnv;
    prodSet_setPath((d + "/product.conf").c_str());
    // Both the settings and this source work here, so a failing derivation can only come from the
    // digests, which is why -2 is expected and not -1.
    encfile_setMfgInfoSource(fakeMfg);
    unsigned char* k = nullptr;
    unsigned int n = 0;
    EXPECT_EQ(getEncryptKeyUsingPhrase("abc", &k, &n), -2);
    EXPECT_EQ(GetSystemEncryptKey("/flash0/sec/lsc0/phoneKey.pvt", &k, &n), -2);
    char* pw = nullptr;
    EXPECT_EQ(ObtainCredProtectPassword(&pw), -1);
    unsigned char km[32] = {};
    unsigned char data[17] = "0123456789abcdef";
    unsigned char* out = nullptr;
    unsigned int len = 0;
    EXPECT_EQ(EncryptData(data, 15, km, 32, &out, &len), -2);
    // 15 stands for 16 bytes, a whole block. The length check passes, and the call gets as far as
    // the missing cipher.
    EXPECT_EQ(DecryptData(data, 15, km, 32, &out, &len), -2);
    const std::string p = d + "/file";
    EXPECT_EQ(WriteDataToEncryptFile(data, 16, p.c_str()), 1);
    writeAll(p, pattern(40, 1));
    EXPECT_EQ(ReadDataFromEncryptFile(&out, &len, p.c_str()), 1);
    EXPECT_EQ(EncryptFile(p.c_str(), "x"), -2);
    EXPECT_EQ(DecryptFile(p.c_str(), "x"), 1);
    EXPECT_EQ(readAll(p), pattern(40, 1));
    writeAll(d + "/child-ran", Bytes{1});  // the parent knows the filter found this case
}

TEST_F(EncFileTest, WithoutAlgorithmsEveryStepFailsWithItsCode) {
    // Only the base provider: no digest, no cipher.
    const std::string cnf = path("no-algorithms.cnf");
    // Once a provider is activated by name, OpenSSL 3 no longer loads the default one by itself.
    // base offers encoders and the like but no digest or cipher.
    const std::string text =
        "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
        "[provider_sect]\nbase = base_sect\n[base_sect]\nactivate = 1\n";
    writeAll(cnf, Bytes(text.begin(), text.end()));
    const std::string cnfEnv = "OPENSSL_CONF=" + cnf;
    const std::string dirEnv = "ENCFILE_TEST_NO_ALGORITHMS=" + dir;
    char self[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=EncFileNoAlgorithms.*";
    char alsoDisabled[] = "--gtest_also_run_disabled_tests";
    char* argv[] = {self, filter, alsoDisabled, nullptr};
    // The child is this namespaced binary again: it carries the wrapper's mark.
    char inside[] = "NSWRAP_INSIDE=1";
    // posix_spawn takes bare pointers, so both strings have to live until the call. These entries
    // are the child's entire environment; nothing is inherited from the parent.
    std::vector<char*> env = {const_cast<char*>(cnfEnv.c_str()),
                              const_cast<char*>(dirEnv.c_str()), inside, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self, nullptr, nullptr, argv, env.data()), 0);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    // A filter that matches no test can also end with status 0, so the exit status alone proves
    // little. The marker file checked next shows that the case really ran.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the child's checks failed";
    EXPECT_EQ(access(path("child-ran").c_str(), F_OK), 0) << "the child ran no checks";
}

TEST_F(EncFileTest, SmallFileHelpers) {
    const std::string p = path("blob");
    const Bytes b = pattern(33, 1);
    EXPECT_EQ(cryptSaveToFile(p.c_str(), b.data(), 33), 0);
    EXPECT_EQ(cryptFileSize(p.c_str()), 33u);
    // 0 stands for an absent file as well as an empty one.
    EXPECT_EQ(cryptFileSize(path("absent").c_str()), 0u);
    unsigned char* buf = nullptr;
    unsigned int len = 0;
    ASSERT_EQ(crptloadFile(p.c_str(), &buf, &len), 0);
    EXPECT_EQ(Bytes(buf, buf + len), b);
    EncFile_free(buf, len + 1u);
    EXPECT_EQ(crptloadFile(path("absent").c_str(), &buf, &len), -1);
    EXPECT_EQ(cryptSaveToFile(path("no/dir").c_str(), b.data(), 33), -1);
    EXPECT_EQ(cryptSaveToFile("/dev/full", b.data(), 33), -1) << "a device is never written";
    const int rc = inChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{10, 10};
        setrlimit(RLIMIT_FSIZE, &lim);
        return cryptSaveToFile(p.c_str(), b.data(), 33);
    });
    // -3 is a write that broke off, here after 10 of 33 bytes, as opposed to -1 for a file that
    // could not be created.
    EXPECT_EQ(rc, -3);
}

// The files of the folder, sorted.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list. readdir returns names in no fixed order,
    // hence the sort before callers compare with a literal list.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Each way the module writes a file, over an existing one.
struct Writer {
    const char* what;
    int (*write)(const std::string& path);
};
const Bytes kNewData = pattern(200, 5);
const Writer kWriters[] = {
    {"WriteDataToEncryptFile",
     [](const std::string& p) { return WriteDataToEncryptFile(kNewData.data(), 200, p.c_str()); }},
    {"EncryptFile", [](const std::string& p) { return EncryptFile(p.c_str(), "phrase"); }},
    {"DecryptFile", [](const std::string& p) { return DecryptFile(p.c_str(), "phrase"); }},
    {"cryptSaveToFile",
     [](const std::string& p) { return cryptSaveToFile(p.c_str(), kNewData.data(), 200); }},
};

// What is in the file before the writer runs: an EncFile for DecryptFile, plain data otherwise.
Bytes oldContentFor(const Writer& w, const std::string& p) {
    writeAll(p, kNewData);
    if (strcmp(w.what, "DecryptFile") == 0) {
        // Must use the same phrase as the DecryptFile entry in kWriters, or that writer would fail
        // before it writes anything.
        EXPECT_EQ(EncryptFile(p.c_str(), "phrase"), 0);
    }
    return readAll(p);
}

TEST_F(EncFileTest, WrittenFilesAreOwnerOnlyWhateverTheUmaskAndTheOldMode) {
    // With no mask the system removes no bits, so an owner-only result has to come from the module
    // itself. The old mode 0644 set below must not carry over either.
    const mode_t oldMask = umask(0);
    for (const Writer& w : kWriters) {
        SCOPED_TRACE(w.what);
        const std::string p = path("key.file");
        oldContentFor(w, p);
        ASSERT_EQ(chmod(p.c_str(), 0644), 0);
        ASSERT_EQ(w.write(p), 0);
        struct stat st {};
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"key.file", "product.conf"}))
            << "no temporary is left";
        unlink(p.c_str());

        // A new file too.
        if (strcmp(w.what, "WriteDataToEncryptFile") == 0 || strcmp(w.what, "cryptSaveToFile") == 0) {
            ASSERT_EQ(w.write(p), 0);
            ASSERT_EQ(stat(p.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            unlink(p.c_str());
        }
    }
    // The mask belongs to the whole process and would affect files made by later tests.
    umask(oldMask);
}

TEST_F(EncFileTest, AWriteThatFailsMidwayLeavesTheOldFileAsItWas) {
    for (const Writer& w : kWriters) {
        // The disk fills up after 20 bytes of the new file.
        SCOPED_TRACE(w.what);
        const std::string p = path("key.file");
        const Bytes before = oldContentFor(w, p);
        struct stat st0 {};
        ASSERT_EQ(stat(p.c_str(), &st0), 0);
        const int rc = inChild([&] {
            signal(SIGXFSZ, SIG_IGN);
            // Each writer has at least 200 bytes to put out, so 20 is reached midway in every
            // case. For an encrypted file that is the header and 12 bytes of ciphertext.
            rlimit lim{20, 20};
            setrlimit(RLIMIT_FSIZE, &lim);
            return w.write(p);
        });
        EXPECT_NE(rc, 0);
        EXPECT_EQ(readAll(p), before);
        struct stat st1 {};
        ASSERT_EQ(stat(p.c_str(), &st1), 0);
        // Replacing a file by renaming a new one over it changes the inode. The same number and
        // content together show that the old file was neither rewritten nor swapped.
        EXPECT_EQ(st1.st_ino, st0.st_ino) << "the old file itself, not a copy";
        EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"key.file", "product.conf"}))
            << "no temporary is left";
        unlink(p.c_str());
    }
}

TEST_F(EncFileTest, ALinkInPlaceOfTheFileIsReplacedAndItsTargetLeftAlone) {
    const std::string target = path("elsewhere");
    const Bytes other = pattern(50, 9);
    writeAll(target, other);
    const std::string p = path("key.file");
    ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
    ASSERT_EQ(WriteDataToEncryptFile(kNewData.data(), 200, p.c_str()), 0);
    EXPECT_EQ(readAll(target), other);
    struct stat st {};
    // lstat looks at the name itself. stat would follow a link and report a regular file even if
    // it were still there.
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    unsigned char* out = nullptr;
    unsigned int len = 0;
    ASSERT_EQ(ReadDataFromEncryptFile(&out, &len, p.c_str()), 0);
    EXPECT_EQ(Bytes(out, out + len), kNewData);
    EncFile_free(out, len + 1u);
}

TEST_F(EncFileTest, ZeroizeKeepsTheFileItsSizeAndItsInode) {
    const std::string p = path("phoneKey.pvt");
    // The size is no multiple of 32, so a loop that clears only whole blocks would leave the last
    // 8 bytes standing.
    const Bytes b = pattern(1000, 7);  // 31 blocks of 32 and a rest of 8
    writeAll(p, b);
    struct stat before {};
    ASSERT_EQ(stat(p.c_str(), &before), 0);
    ASSERT_EQ(zeroizeLSCFile(p.c_str()), 0);
    struct stat after {};
    ASSERT_EQ(stat(p.c_str(), &after), 0);
    // The zeros must land in the existing file. A new file renamed over it would read as zeros
    // too, but the old key bytes could remain on the disk.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, 1000);
    EXPECT_EQ(readAll(p), Bytes(1000, 0));
    EXPECT_EQ(zeroizeLSCFile(path("absent").c_str()), -1);
    EXPECT_EQ(zeroizeLSCFile(nullptr), -1);
}

}  // namespace

namespace {

Bytes hexBytes(const char* hex) {
    Bytes b;
    // Takes two digits at a time, so 7649 gives 0x76 and 0x49. The test of hex[i] first keeps
    // hex[i + 1] from being read past the terminator, and an odd last digit is dropped.
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        b.push_back(static_cast<unsigned char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return b;
}

}  // namespace

TEST(EncFileCipher, PlainCbcMatchesTheStandardVectorAndAddsOneBlockOfPadding) {
    // The first vector of the CBC-AES128 example: key, IV 00..0f, one block.
    const Bytes key = hexBytes("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes iv = hexBytes("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = hexBytes("6bc1bee22e409f96e93d7e117393172a");
    unsigned char* enc = nullptr;
    unsigned int encLen = 0;
    // Here the length is the true number of bytes, unlike EncryptData, and no zero byte is added.
    // 16 bytes fill their block, so the padding needs one of its own.
    ASSERT_EQ(EncFile_aes128Cbc(true, key.data(), iv.data(), plain.data(), 16, &enc, &encLen), 0);
    ASSERT_EQ(encLen, 32u);
    // The vector covers a single unpadded block; the second one holds only padding and is checked
    // by decrypting.
    EXPECT_EQ(Bytes(enc, enc + 16), hexBytes("7649abac8119b246cee98e9b12e9197d"));
    unsigned char* dec = nullptr;
    unsigned int decLen = 0;
    ASSERT_EQ(EncFile_aes128Cbc(false, key.data(), iv.data(), enc, encLen, &dec, &decLen), 0);
    EXPECT_EQ(Bytes(dec, dec + decLen), plain);
    EncFile_free(dec, decLen);
    // A cut ciphertext never decrypts; its kit reason is handed out.
    int kit = 0;
    // 31 bytes are not whole blocks. enc is freed only after this call because it still serves as
    // input.
    EXPECT_EQ(EncFile_aes128Cbc(false, key.data(), iv.data(), enc, 31, &dec, &decLen, &kit), -7);
    EXPECT_NE(kit, 0);
    EncFile_free(enc, encLen);
    EXPECT_EQ(EncFile_aes128Cbc(true, nullptr, iv.data(), plain.data(), 16, &enc, &encLen), -1);
}
