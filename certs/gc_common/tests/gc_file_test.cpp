#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "certs_status.h"
#include "encfile.h"
#include "gc_common.h"
#include "product_settings.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void spit(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

int fakeMfg(unsigned char out[kEncMfgInfoLen]) {
    for (unsigned i = 0; i < kEncMfgInfoLen; ++i) out[i] = (unsigned char)(0x5Au ^ i);
    return 0;
}

// A private folder per test (with its own product settings for EncFiles); the logger quiet on a scratch stream.
class GcFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gc_file_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        conf_ = root_ + "/product.conf";
        spit(conf_, slurp(HANDSET_PRODUCT_CONF));
        ASSERT_EQ(chmod(conf_.c_str(), 0600), 0);
        prodSet_setPath(conf_.c_str());
        encfile_setMfgInfoSource(fakeMfg);
        sink_ = tmpfile();
        GC_setStdStreams(sink_, sink_);
        GC_setLogOptions(0, 0, 0);
    }
    void TearDown() override {
        GC_setStdStreams(nullptr, nullptr);
        fclose(sink_);
        prodSet_setPath(nullptr);
        encfile_setMfgInfoSource(nullptr);
        std::string cmd = "chmod -R u+rwx '" + root_ + "' && rm -rf '" + root_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string at(const std::string& name) { return root_ + "/" + name; }
    std::string root_;
    std::string conf_;
    FILE* sink_ = nullptr;
};

// A save replaces the file whole; a read-only file becomes 0644, a kept one keeps its mode.
TEST_F(GcFile, SaveWritesTheWholeFileAndKeepsOrMendsItsMode) {
    std::string p = at("phone.cer");
    const unsigned char a[] = {1, 2, 3};
    ASSERT_EQ(GC_saveToFile(a, 3, p.c_str()), 0);
    EXPECT_EQ(slurp(p), std::string("\x01\x02\x03", 3));
    chmod(p.c_str(), 0400);
    ASSERT_EQ(GC_saveToFile(a, 1, p.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(slurp(p), "\x01");
    chmod(p.c_str(), 0600);
    ASSERT_EQ(GC_saveToFile(a, 2, p.c_str()), 0);
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // No temporary is left beside the file.
    EXPECT_EQ(GC_deleteFile(p.c_str()), 0);
    EXPECT_EQ(GC_deleteFile(conf_.c_str()), 0);
    EXPECT_EQ(rmdir(root_.c_str()), 0);
    mkdir(root_.c_str(), 0700);
}

// A link at the path is replaced by the file; its target is never written.
TEST_F(GcFile, SaveNeverWritesThroughALink) {
    std::string outside = at("outside");
    spit(outside, "keep");
    std::string p = at("phone.cer");
    ASSERT_EQ(symlink(outside.c_str(), p.c_str()), 0);
    const unsigned char a[] = {'n', 'e', 'w'};
    ASSERT_EQ(GC_saveToFile(a, 3, p.c_str()), 0);
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(slurp(p), "new");
    EXPECT_EQ(slurp(outside), "keep");
    // createFile refuses a link as well.
    std::string l2 = at("l2");
    ASSERT_EQ(symlink(outside.c_str(), l2.c_str()), 0);
    EXPECT_EQ(GC_createFile(l2.c_str()), ELOOP);
    EXPECT_EQ(slurp(outside), "keep");
}

// A save into a folder that does not exist fails with 1 and leaves nothing.
TEST_F(GcFile, SaveIntoAMissingFolderFails) {
    const unsigned char a[] = {1};
    EXPECT_EQ(GC_saveToFile(a, 1, at("none/x").c_str()), 1);
    EXPECT_EQ(GC_saveToFile(a, 1, nullptr), 1);
}

// Hex text with and without a separator; bad arguments give 1.
TEST_F(GcFile, BinToAscii) {
    const unsigned char d[] = {0xab, 0x01, 0xf0};
    char buf[16];
    ASSERT_EQ(GC_binToAscii(d, 3, buf, "-:"), 0);
    EXPECT_STREQ(buf, "AB-01-F0");
    ASSERT_EQ(GC_binToAscii(d, 3, buf, ""), 0);
    EXPECT_STREQ(buf, "AB01F0");
    EXPECT_EQ(GC_binToAscii(nullptr, 3, buf, "-"), 1);
    EXPECT_EQ(GC_binToAscii(d, 3, nullptr, "-"), 1);
}

// Create, find, chmod and delete: a missing path is success where the helpers say so.
TEST_F(GcFile, CreateFindChmodAndDelete) {
    std::string f = at("f");
    EXPECT_EQ(GC_findFile(f.c_str()), 1);
    EXPECT_EQ(GC_createFile(f.c_str()), 0);
    EXPECT_EQ(GC_findFile(f.c_str()), 0);
    EXPECT_EQ(GC_setPermission(f.c_str(), 0640), 0);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(GC_setPermission(at("missing").c_str(), 0600), 0);
    EXPECT_EQ(GC_setPermission(nullptr, 0600), 0);
    EXPECT_EQ(GC_createFile(""), 1);
    EXPECT_EQ(GC_createFile(nullptr), 1);
    EXPECT_EQ(GC_createFile(at("none/x").c_str()), ENOENT);
    EXPECT_EQ(GC_deleteFile(f.c_str()), 0);
    EXPECT_EQ(GC_findFile(f.c_str()), 1);
    EXPECT_EQ(GC_deleteFile(f.c_str()), 0);
}

// Directories: 0700, an existing one is success, a non-empty one is kept.
TEST_F(GcFile, CreateAndDeleteDirs) {
    std::string d = at("d");
    EXPECT_EQ(GC_createDir(d.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(GC_createDir(d.c_str()), 0);
    EXPECT_EQ(GC_createDir(""), 1);
    EXPECT_EQ(GC_createDir(at("none/x").c_str()), ENOENT);
    spit(d + "/f", "x");
    EXPECT_EQ(GC_createDir((d + "/f").c_str()), EEXIST);
    EXPECT_EQ(GC_deleteDir(d.c_str()), 0);
    EXPECT_EQ(GC_findFile(d.c_str()), 0);
    unlink((d + "/f").c_str());
    EXPECT_EQ(GC_deleteDir(d.c_str()), 0);
    EXPECT_EQ(GC_findFile(d.c_str()), 1);
    EXPECT_EQ(GC_deleteDir(d.c_str()), 0);
}

// A tree with read-only folders and a link to an outside folder goes; the outside stays.
TEST_F(GcFile, DeleteTreeRemovesLinksWithoutEnteringThem) {
    std::string outside = at("outside");
    mkdir(outside.c_str(), 0700);
    spit(outside + "/precious", "keep");
    std::string t = at("tree");
    mkdir(t.c_str(), 0700);
    mkdir((t + "/certs").c_str(), 0700);
    mkdir((t + "/certs/deep").c_str(), 0700);
    spit(t + "/certs/deep/a.cer", "a");
    spit(t + "/b", "b");
    ASSERT_EQ(symlink(outside.c_str(), (t + "/certs/link").c_str()), 0);
    chmod((t + "/certs/deep").c_str(), 0500);
    chmod(t.c_str(), 0500);
    EXPECT_EQ(GC_deleteDirTree(t.c_str()), 0);
    EXPECT_EQ(GC_findFile(t.c_str()), 1);
    EXPECT_EQ(slurp(outside + "/precious"), "keep");
    // A link in place of the tree is removed; what it points at stays.
    ASSERT_EQ(symlink(outside.c_str(), t.c_str()), 0);
    EXPECT_EQ(GC_deleteDirTree(t.c_str()), 0);
    struct stat st;
    EXPECT_NE(lstat(t.c_str(), &st), 0);
    EXPECT_EQ(slurp(outside + "/precious"), "keep");
    // A missing tree is success.
    EXPECT_EQ(GC_deleteDirTree(t.c_str()), 0);
}

// Whole-file reads and their statuses; the EncFile form through the module.
TEST_F(GcFile, LoadersReadWholeFilesWithTheirStatuses) {
    std::string p = at("cert.der");
    spit(p, std::string("\x30\x03\x02\x01\x05", 5));
    unsigned char* data = nullptr;
    unsigned int len = 0;
    ASSERT_EQ(GC_getBERdataFromFile(&data, &len, p.c_str()), 0);
    EXPECT_EQ(std::string((char*)data, len), std::string("\x30\x03\x02\x01\x05", 5));
    GC_freeData(data, len);
    EXPECT_EQ(GC_getBERdataFromFile(&data, &len, at("missing").c_str()), kGcErrFile);
    EXPECT_EQ(GC_getBERdataFromFile(nullptr, &len, p.c_str()), kGcErrBadArg);
    EXPECT_EQ(GC_getBERdataFromFile(&data, &len, root_.c_str()), kGcErrFile);
    spit(at("empty"), "");
    ASSERT_EQ(GC_getBERdataFromFile(&data, &len, at("empty").c_str()), 0);
    EXPECT_EQ(len, 0u);
    GC_freeData(data, len);

    std::string e = at("key.enc");
    const unsigned char key[] = {0x30, 0x82, 0x01, 0x00, 0x42};
    ASSERT_EQ(WriteDataToEncryptFile(key, sizeof key, e.c_str()), 0);
    ASSERT_EQ(GC_getBERdataFromEncFile(&data, &len, e.c_str()), 0);
    EXPECT_EQ(std::string((char*)data, len), std::string((const char*)key, sizeof key));
    GC_freeData(data, len);
    EXPECT_EQ(GC_getBERdataFromEncFile(&data, &len, p.c_str()), kGcErrFile);
    EXPECT_EQ(GC_getBERdataFromEncFile(&data, nullptr, p.c_str()), kGcErrBadArg);
}

}  // namespace
