// The journal and history: the keyed checksum, the text round trip, the
// add-on names, damaged lines, the seal, the item checks and the
// verification under cpulimit.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "ifl_fixture.h"

namespace {

// The bytes are big-endian, so 11 22 33 44 gives 0x11223344. The first byte is widened before its
// shift because 0x80 or more moved up 24 places does not fit a signed int. The caller must have
// four readable bytes at p.
uint32_t be(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

class Jnl : public IflTest {
protected:
    // Returns the new entry so that a test can set one more field in the same statement, as in
    // add(...)->target = ...
    FileInfo* add(ArchiveInfo* ai, const char* name, uint32_t type) {
        FileInfo* fi = jnl_addFile(ai, name);
        fi->type = type;
        return fi;
    }
    // A file under the root with its history entry.
    FileInfo* installed(ArchiveInfo* ai, const char* name, const std::string& data, uint32_t mode) {
        writeFile(root_ + name, data, static_cast<int>(mode));
        FileInfo* fi = add(ai, name, FT_FILE);
        fi->mode = mode;
        // The user id takes the upper 16 bits and the group id the lower 16, so 0x00010002 is user
        // 1, group 2.
        fi->owner = getuid() << 16 | getgid();
        // Taken from the data in memory and not from the file just written, so a later check
        // compares the disk with an independent value.
        fi->cksum = jnl_checksum(data.data(), data.size());
        return fi;
    }
};

// The expected values follow one formula: each 32-bit word is XORed with the key of its position
// and the results are added modulo 2^32.
TEST_F(Jnl, ChecksumEdgesEmptyZeroSumAndTheShortTail) {
    // The keys are read back from the checksum of zero words.
    const uint8_t zero8[8] = {};
    // A zero word XORed with its key is the key itself, so the first sum is k0 and the sum of two
    // words is k0 + k1. This holds as long as neither sum is 0, which would be given as 1.
    uint32_t k0 = jnl_checksum(zero8, 4);
    uint32_t k1 = jnl_checksum(zero8, 8) - k0;
    // Empty input adds nothing, and its sum of 0 becomes 1. That keeps 0 free as the answer for a
    // file that cannot be read, which the last check of this test expects.
    EXPECT_EQ(jnl_checksum(nullptr, 0), 1u);
    // Spells k0 in big-endian order, so that word XOR key is 0 and the whole sum is 0.
    const uint8_t w[4] = {uint8_t(k0 >> 24), uint8_t(k0 >> 16), uint8_t(k0 >> 8), uint8_t(k0)};
    EXPECT_EQ(jnl_checksum(w, 4), 1u) << "a sum of 0 is given as 1";
    const uint8_t five[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
    // The second word is not padded but overlaps the first: the words are 0x11223344 and
    // 0x22334455, the last four bytes of the input.
    EXPECT_EQ(jnl_checksum(five, 5), (be(five) ^ k0) + (be(five + 1) ^ k1)) << "the tail is bytes 1 to 4";
    const uint8_t three[3] = {0xAB, 0xCD, 0xEF};
    // Under four bytes there is nothing to overlap, so the bytes fill the low end of the word: AB
    // CD EF is read as 0x00ABCDEF.
    EXPECT_EQ(jnl_checksum(three, 3), 0xABCDEFu ^ k0);
    std::vector<uint8_t> big(8u << 20);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7 + 3);
    writeFile(root_ + "/big", std::string(big.begin(), big.end()));
    // The way the file is read must not show in the result: the keys have to run on over all 8 MiB
    // just as they do for one block in memory.
    EXPECT_EQ(jnl_fileChecksum((root_ + "/big").c_str()), jnl_checksum(big.data(), big.size()));
    EXPECT_EQ(jnl_fileChecksum((root_ + "/none").c_str()), 0u);
}

TEST_F(Jnl, SectionsWrittenAndParsedBackKeepEveryFieldButDeletes) {
    LoadInfo* li = jnl_newLoad("LD9.1-2.LOADS");
    ArchiveInfo* a = jnl_addArchive(li, "core.sbn");
    std::snprintf(a->hdr.loadId, sizeof a->hdr.loadId, "ID-CORE");
    FileInfo* f = add(a, "/usr/bin/tool", FT_FILE);
    f->cksum = 0xDEADBEEF, f->reserved = 7, f->flags = 8, f->mode = 0755, f->owner = 0x00010002;
    // Action 1 marks a delete. The entry stays in the list in memory but is left out when the
    // section is written, so six entries go in and five come back.
    add(a, "/etc/old", FT_FILE)->action = 1;
    add(a, "/usr/lib/libx.so", FT_LINK)->target = ifl_strdup("libx.so.1");
    add(a, "/audio", FT_DIR);
    add(a, "kernel", FT_VELK)->cksum = 0x12345678;
    add(a, "recovery", FT_VELKR)->cksum = 0x9ABCDEF0;
    ArchiveInfo* b = jnl_addArchive(li, "web.sbn");
    std::snprintf(b->hdr.loadId, sizeof b->hdr.loadId, "ID-WEB");
    add(b, "/htdocs", FT_DIR);

    std::string path = root_ + "/etc/loads.jrnl";
    FILE* fp = std::fopen(path.c_str(), "w");
    // The head with the load name and the list of archives is written by hand, as jnl_writeSection
    // writes just the section of one archive.
    std::fprintf(fp, "[%s]\n  core.sbn\n  web.sbn\n\n", li->name);
    jnl_writeSection(a, fp);
    jnl_writeSection(b, fp);
    std::fclose(fp);
    jnl_writeSection(a, nullptr);  // no stream: nothing
    auto text = readFile(path);
    std::string t(text.begin(), text.end());
    // After the name come checksum, reserved, flags, mode and owner, each as eight hex digits. The
    // mode is therefore not in octal: 0755 appears as 000001ED.
    EXPECT_NE(t.find("[core.sbn] [ID-CORE]\n  FT_FILE /usr/bin/tool             DEADBEEF 00000007 00000008 "
                     "000001ED 00010002\n"),
              std::string::npos) << t;
    EXPECT_NE(t.find("  FT_VELK  kernel                    12345678\n"), std::string::npos);
    EXPECT_NE(t.find("  FT_VELKR recovery                  9ABCDEF0\n"), std::string::npos);
    EXPECT_EQ(t.find("/etc/old"), std::string::npos) << "a delete is not journalled";

    LoadInfo* back = parse_load_info(path.c_str(), nullptr, 0);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->name, "LD9.1-2.LOADS");
    ASSERT_EQ(back->count, 2);
    ArchiveInfo* ba = back->first;
    EXPECT_STREQ(ba->name, "core.sbn");
    EXPECT_STREQ(ba->hdr.loadId, "ID-CORE");
    ASSERT_EQ(ba->files.count, 5);
    FileInfo* bf = ba->files.first;
    EXPECT_STREQ(bf->name, "/usr/bin/tool");
    EXPECT_EQ(bf->type, FT_FILE);
    EXPECT_EQ(bf->cksum, 0xDEADBEEFu);
    EXPECT_EQ(bf->reserved, 7u);
    EXPECT_EQ(bf->flags, 8u);
    EXPECT_EQ(bf->mode, 0755u);
    EXPECT_EQ(bf->owner, 0x00010002u);
    // The entries come back in the order they were written, so the walk along next meets the link,
    // the directory and then the kernel.
    EXPECT_STREQ(bf->next->target, "libx.so.1");
    EXPECT_EQ(bf->next->next->type, FT_DIR);
    EXPECT_EQ(bf->next->next->next->cksum, 0x12345678u);
    EXPECT_EQ(ba->files.last->type, FT_VELKR);
    // Parsing without damage leaves the status at 0, meaning not verified yet; jnl_verify turns it
    // into 1 or -1.
    EXPECT_EQ(ba->status, 0);
    EXPECT_STREQ(back->last->hdr.loadId, "ID-WEB");

    char cur[64], intr[128];
    EXPECT_EQ(jnl_currentLoad(path.c_str(), cur, sizeof cur), 0);
    EXPECT_STREQ(cur, "LD9.1-2.LOADS");
    EXPECT_EQ(jnl_currentLoad((root_ + "/none").c_str(), cur, sizeof cur), -1);
    // On failure the buffer is overwritten as well, so the name from the successful call does not
    // linger in it.
    EXPECT_STREQ(cur, "unknown");
    EXPECT_EQ(jnl_interruptedLoad(intr, sizeof intr), 0) << "the journal is still there";
    EXPECT_STREQ(intr, "LD9.1-2.LOADS");
    unlink(path.c_str());
    // With the journal gone the call fails and empties the buffer, whereas jnl_currentLoad puts
    // "unknown" there.
    EXPECT_EQ(jnl_interruptedLoad(intr, sizeof intr), -1);
    EXPECT_STREQ(intr, "");

    // Counted before both loads are freed. The entries reached through ba and bf belong to the
    // parsed load and must not be used after this.
    int before = ifl_allocCount();
    jnl_freeLoad(back);
    jnl_freeLoad(li);
    EXPECT_LT(ifl_allocCount(), before);
    EXPECT_EQ(parse_load_info((root_ + "/none").c_str(), nullptr, 0), nullptr);
}

TEST_F(Jnl, AddOnNamesAreRenamedAsTheyAreDownloaded) {
    // With noauth 0 a .BIN ending becomes .SBN, and with noauth 1 it stays. Names without that
    // ending get the version and the extension appended, even when they already end in .SBN.
    struct Row {
        const char* in;
        int noauth;
        const char* out;
    } rows[] = {
        {"tone.BIN", 0, "tone.SBN"},        {"tone", 0, "tone-9.1.2.SBN"},
        {"tone.SBN", 0, "tone.SBN-9.1.2.SBN"}, {"tone.zip", 0, "tone.zip-9.1.2.SBN"},
        {"tone.BIN", 1, "tone.BIN"},        {"tone", 1, "tone-9.1.2.BIN"},
    };
    for (const Row& r : rows) {
        // Must be set before the parse, because the new name is made while the section is read.
        Cfg.noAuth = r.noauth;
        std::string path = root_ + "/etc/addon.hist";
        // An add-on history has no load name or archive list at its head. It starts directly with
        // an archive section, and the last argument of 1 tells the parser so.
        writeFile(path, std::string("[") + r.in + "] [AOM1]\n  FT_DIR  /aom\n\n");
        LoadInfo* li = parse_load_info(path.c_str(), nullptr, 1);
        ASSERT_NE(li, nullptr);
        ASSERT_EQ(li->count, 1);
        EXPECT_STREQ(li->first->name, r.out) << r.in << " noauth " << r.noauth;
        EXPECT_EQ(li->first->addon, 1);
        EXPECT_EQ(li->first->files.count, 1);
        jnl_freeLoad(li);
    }
}

TEST_F(Jnl, ACorruptedLineDamagesOnlyItsArchive) {
    std::string path = root_ + "/etc/loads.hist";
    writeFile(path,
              "[L1]\n  a.sbn\n  b.sbn\n  c.sbn\n\n"
              "[a.sbn] [IDA]\n  FT_DIR  /a\n\n"
              "[b.sbn] [IDB]\n  FT_FILE /b 00000001\n  FT_LINK /l\n  FT_VELK k\n  FT_BOGUS /x\n"
              "[c.sbn]\n  FT_DIR  /after-bare-section\n\n"
              "  # a comment line\n");
    LoadInfo* li = parse_load_info(path.c_str(), nullptr, 0);
    ASSERT_NE(li, nullptr);
    std::string l = log();
    EXPECT_NE(l.find("checksum error"), std::string::npos) << "not sealed, read all the same";
    // The count includes the type word: a full FT_FILE line has seven words and this one has
    // three. A link and an image need three words and have two here.
    EXPECT_NE(l.find("ARCHIVE b.sbn corrupted, FILE /b argc < 7\n"), std::string::npos) << l;
    EXPECT_NE(l.find("ARCHIVE b.sbn corrupted, LINK /l argc < 3\n"), std::string::npos);
    EXPECT_NE(l.find("ARCHIVE b.sbn corrupted, k argc < 3\n"), std::string::npos);
    EXPECT_NE(l.find("ARCHIVE b.sbn corrupted, Unknown file type FT_BOGUS\n"), std::string::npos);
    ArchiveInfo* a = jnl_findArchive(li, "a.sbn");
    ArchiveInfo* b = jnl_findArchive(li, "b.sbn");
    ArchiveInfo* c = jnl_findArchive(li, "c.sbn");
    EXPECT_EQ(a->status, 0);
    // Damage found while parsing marks the archive at once, before any verification, and the
    // parser goes on with the next line.
    EXPECT_EQ(b->status, -1);
    EXPECT_EQ(c->status, 0);
    EXPECT_EQ(c->files.count, 0) << "a section without a load_ID is ignored";
    EXPECT_NE(jnl_findFile(b, "/after-bare-section"), nullptr) << "its entries go to the archive before";
    mkdir((root_ + "/a").c_str(), 0755);
    // The result covers the whole load, so b.sbn makes it 0, although a.sbn passes now that its
    // directory exists.
    EXPECT_EQ(jnl_verify(li, 0), 0);
    EXPECT_EQ(a->status, 1);
    jnl_freeLoad(li);
}

TEST_F(Jnl, TheSealIsTheChecksumInBothTimesAndAChangedByteBreaksIt) {
    std::string path = root_ + "/etc/loads.hist";
    writeFile(path, "[L2]\n  a.sbn\n\n[a.sbn] [IDA]\n  FT_DIR  /etc\n\n");
    ASSERT_EQ(jnl_seal(path.c_str()), 0);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The checksum has 32 bits while the file time may be wider, so just the low 32 bits are
    // compared.
    EXPECT_EQ(static_cast<uint32_t>(st.st_mtime), jnl_fileChecksum(path.c_str()));
    EXPECT_EQ(st.st_atime, st.st_mtime);
    EXPECT_EQ(jnl_sealOk(path.c_str()), 1);
    LoadInfo* li = parse_load_info(path.c_str(), nullptr, 0);
    EXPECT_EQ(log().find("checksum error"), std::string::npos);
    jnl_freeLoad(li);

    int fd = open(path.c_str(), O_WRONLY);
    // Offset 2 is the digit in "[L2]", so the load name becomes L3 and the file keeps its length.
    ASSERT_EQ(pwrite(fd, "3", 1, 2), 1);
    close(fd);
    // Writing moved the modification time, which alone would break the seal. Putting both old
    // times back leaves the changed byte as the sole difference.
    struct timespec keep[2] = {st.st_atim, st.st_mtim};
    utimensat(AT_FDCWD, path.c_str(), keep, 0);
    li = parse_load_info(path.c_str(), nullptr, 0);
    ASSERT_NE(li, nullptr) << "read after the error";
    EXPECT_NE(log().find(path + " checksum error\n"), std::string::npos);
    EXPECT_STREQ(li->name, "L3");
    jnl_freeLoad(li);
}

TEST_F(Jnl, EveryKindOfDamageIsFoundAndALinkToADirectoryPasses) {
    std::vector<uint8_t> img(3000);
    for (size_t i = 0; i < img.size(); ++i)
        img[i] = static_cast<uint8_t>(i * 13);
    // The image carries its own length as a big-endian word at offset 88: 0x00000BB8 is 3000, the
    // size of the vector.
    img[88] = 0, img[89] = 0, img[90] = 0x0B, img[91] = 0xB8;  // length 3000
    fillPartition(5, img);

    struct Row {
        const char* what;
        // A plain function pointer, so the lambdas capture nothing and are given the root. An
        // ASSERT that fails inside one leaves the lambda but not the loop.
        void (*damage)(const std::string& root);
    } rows[] = {
        {"intact", [](const std::string&) {}},
        {"content byte", [](const std::string& r) { writeFile(r + "/etc/f", "hellp", 0640); }},
        {"mode", [](const std::string& r) { chmod((r + "/etc/f").c_str(), 0644); }},
        {"owner", [](const std::string& r) { ASSERT_EQ(lchown((r + "/etc/f").c_str(), 1234, 5678), 0); }},
        {"link target", [](const std::string& r) {
             unlink((r + "/etc/l").c_str());
             ASSERT_EQ(symlink("other", (r + "/etc/l").c_str()), 0);
         }},
        {"a link for a file", [](const std::string& r) {
             // The link leads to the same content, mode and owner, so the damage shows only if the
             // check looks at the link itself and does not follow it.
             rename((r + "/etc/f").c_str(), (r + "/etc/f2").c_str());
             ASSERT_EQ(symlink("f2", (r + "/etc/f").c_str()), 0);
         }},
        {"directory gone", [](const std::string& r) { rmdir((r + "/audio").c_str()); }},
    };
    for (const Row& r : rows) {
        // Each row starts from a clean tree, since symlink and mkdir fail on names left by the row
        // before.
        std::string cmd = "rm -rf " + root_ + "/etc/f " + root_ + "/etc/f2 " + root_ + "/etc/l " + root_ +
                          "/audio " + root_ + "/real " + root_ + "/dirlink";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        LoadInfo* li = jnl_newLoad("L");
        ArchiveInfo* a = jnl_addArchive(li, "a.sbn");
        installed(a, "/etc/f", "hello", 0640);
        ASSERT_EQ(symlink("target", (root_ + "/etc/l").c_str()), 0);
        add(a, "/etc/l", FT_LINK)->target = ifl_strdup("target");
        mkdir((root_ + "/audio").c_str(), 0755);
        add(a, "/audio", FT_DIR);
        mkdir((root_ + "/real").c_str(), 0755);
        ASSERT_EQ(symlink("real", (root_ + "/dirlink").c_str()), 0);
        // Recorded as a directory but present as a link to one. The intact row proves that this
        // passes, so directories are checked through links, unlike files.
        add(a, "/dirlink", FT_DIR);
        add(a, "kernel", FT_VELK)->cksum = jnl_checksum(img.data(), img.size());
        // Has to come after the entries and checksums are recorded and before the verification, or
        // the damage would be recorded as the right state.
        r.damage(root_);
        bool intact = !std::strcmp(r.what, "intact");
        EXPECT_EQ(jnl_verify(li, 0), intact ? 1 : 0) << r.what << "\n" << log();
        EXPECT_EQ(a->status, intact ? 1 : -1) << r.what;
        jnl_freeLoad(li);
    }
    // The log() calls inside the loop run only when an expectation fails, so the messages of all
    // rows are still waiting here.
    std::string l = log();
    EXPECT_NE(l.find("ARCHIVE a.sbn corrupted, FILE /etc/f not ok\n"), std::string::npos);
    EXPECT_NE(l.find("ARCHIVE a.sbn corrupted, LINK /etc/l not ok\n"), std::string::npos);
    EXPECT_NE(l.find("ARCHIVE a.sbn corrupted, DIR /audio not ok\n"), std::string::npos);

    // An image byte.
    FileInfo k{};
    k.type = FT_VELK;
    k.cksum = jnl_checksum(img.data(), img.size());
    EXPECT_EQ(jnl_checkImage(&k), 1);
    // The last byte within the length, so a checksum that stopped early would miss it.
    img[2999] ^= 1;
    fillPartition(5, img);
    EXPECT_EQ(jnl_checkImage(&k), 0);
    img[2999] ^= 1;
    img[100] ^= 0x80;
    img.resize(3001);  // bytes past the length do not count
    fillPartition(5, img);
    k.cksum = jnl_checksum(img.data(), 3000);
    EXPECT_EQ(jnl_checkImage(&k), 1);
    // The length becomes 0x7F000BB8, over two billion bytes. The check must answer 0 instead of
    // reading beyond the partition.
    img[88] = 0x7F;  // a length past the partition
    fillPartition(5, img);
    EXPECT_EQ(jnl_checkImage(&k), 0);
    k.type = FT_VELKR;  // partition 4 is erased: length 0xFFFFFFFF
    EXPECT_EQ(jnl_checkImage(&k), 0);
    Cfg.osMode = 1;
    EXPECT_EQ(jnl_checkImage(&k), 1) << "the running recovery image is not checked";
}

TEST_F(Jnl, TheFilterPicksAddOnOrCoreArchives) {
    LoadInfo* li = jnl_newLoad("L");
    ArchiveInfo* core = jnl_addArchive(li, "core.sbn");
    ArchiveInfo* aom = jnl_addArchive(li, "aom.sbn");
    aom->addon = 1;
    add(aom, "/missing", FT_DIR);
    // Filter 2 takes the core archives and filter 1 the add-ons. An archive that is filtered out
    // keeps its status, so core.sbn still holds 1 after the second call.
    EXPECT_EQ(jnl_verify(li, 2), 1);
    EXPECT_EQ(aom->status, 0) << "not checked";
    EXPECT_EQ(jnl_verify(li, 1), 0);
    EXPECT_EQ(aom->status, -1);
    EXPECT_EQ(core->status, 1);
    jnl_freeLoad(li);
}

TEST_F(Jnl, AVerificationUnderALimitRunsCpulimitOnUsAndStopsIt) {
    // A stand-in that records its arguments and waits to be stopped.
    std::string rec = root_ + "/cpulimit.args";
    std::string fake = root_ + "/cpulimit";
    // The arguments go to a temporary file that is then renamed, so once the record exists it is
    // complete. The short sleep matters because the shell runs its trap only after the current
    // command ends.
    writeFile(fake,
              "#!/bin/sh\necho \"$@\" > " + rec + ".tmp && mv " + rec + ".tmp " + rec +
                  "\ntrap 'echo TERM >> " + rec + "; exit 0' TERM\nwhile :; do sleep 0.05; done\n",
              0755);
    jnl_setCpulimitPath(fake.c_str());
    LoadInfo* li = jnl_newLoad("L");
    ArchiveInfo* a = jnl_addArchive(li, "a.sbn");
    // Enough work that the child has started before the verification ends.
    std::string big(4u << 20, 'x');
    for (int i = 0; i < 6; ++i)
        installed(a, ("/etc/f" + std::to_string(i)).c_str(), big, 0644);
    // The stop can arrive before the script has written its record, so the verification is
    // repeated, up to 200 times, until the record exists.
    for (int tries = 0; tries < 200 && access(rec.c_str(), F_OK) != 0; ++tries) {
        EXPECT_EQ(jnl_verifyLimited(li, 0, 5), 1);
    }
    jnl_setCpulimitPath(nullptr);
    auto args = readFile(rec);
    std::string s(args.begin(), args.end());
    EXPECT_EQ(s.substr(0, s.find('\n')), "-p " + std::to_string(getpid()) + " -l 5 -z");
    // With no child left waitpid gives -1. A child still running would give 0, and one that ended
    // without being reaped would give its process id.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the child was reaped";
    std::string l = log();
    EXPECT_NE(l.find("cpulimit fork success\n"), std::string::npos);
    EXPECT_NE(l.find("stop cpulimit\n"), std::string::npos);

    // Under the recovery image, or with no share, nothing is started.
    Cfg.osMode = 1;
    EXPECT_EQ(jnl_verifyLimited(li, 0, 5), 1);
    Cfg.osMode = 0;
    EXPECT_EQ(jnl_verifyLimited(li, 0, 0), 1);
    // Each log() call must return only what was written since the one before, as the text read
    // above did contain cpulimit.
    EXPECT_EQ(log().find("cpulimit"), std::string::npos);

    // A cpulimit that cannot start: the child logs and kills itself.
    jnl_setCpulimitPath((root_ + "/absent").c_str());
    // The limit does not decide the outcome: the verification still passes when its helper cannot
    // be started.
    EXPECT_EQ(jnl_verifyLimited(li, 0, 5), 1);
    jnl_setCpulimitPath(nullptr);
    jnl_freeLoad(li);
}

// The stop reaches cpulimit even when it comes before the child's exec, where
// the program's handlers (which only record a signal) are still in place.
TEST_F(Jnl, AnInstantVerificationUnderALimitStillStopsTheChild) {
    std::string fake = root_ + "/cpulimit";
    // The exec makes sleep take over the process of the shell, so the signal sent to the child
    // reaches the sleep directly.
    writeFile(fake, "#!/bin/sh\nexec sleep 120\n", 0755);
    jnl_setCpulimitPath(fake.c_str());
    // Installed before the forks because a child inherits the handlers and keeps them until its
    // exec resets them to the default.
    ASSERT_EQ(ifl_installSignalHandlers(), 0);
    // A load without archives verifies at once, so the stop follows the fork as closely as
    // possible. Twenty rounds give the race several chances to show.
    LoadInfo* li = jnl_newLoad("L");
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(jnl_verifyLimited(li, 0, 5), 1);
    // A lost stop would wait for the stand-in's 120 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(100));
    EXPECT_EQ(ifl_pendingSignal(), 0) << "the stop was not taken by our own handler";
    // Handlers belong to the whole process, so the defaults are put back for the tests that run
    // after this one.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGSEGV})
        signal(sig, SIG_DFL);
    jnl_setCpulimitPath(nullptr);
    jnl_freeLoad(li);
}

}  // namespace
