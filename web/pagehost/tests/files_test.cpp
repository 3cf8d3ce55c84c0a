// The file port on the real task layer's workers, with the test as the engine:
// files under a folder that stands for the handset's root, and GNU tar.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pagehost.h"
#include "ph_tarcheck.h"
#include "tar_builder.h"

namespace {

using namespace std::chrono_literals;

// Tries the condition at least once and then about every millisecond for up to ten seconds. A
// timeout returns false instead of failing the test, so callers check the result. The steady clock
// keeps the limit independent of changes to the system time. The condition may have side effects,
// as the polls here do, and is not called again once it has returned true.
bool waitUntil(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A file that cannot be opened gives an empty string, so a comparison with expected content fails
// instead of crashing.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces existing content. The temporary stream is closed when the statement ends, so the data
// can be read back at once.
void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// The members are in the order of the callback's parameters, which the brace initialisation in
// capturePrompt relies on.
struct Prompt {
    int area;
    uint32_t flags;
    int priority, wait, style;
    uint32_t phrase;
    int value;
};
std::mutex gPromptMutex;   // guards gPrompts
std::vector<Prompt> gPrompts;
// Takes the lock because prompts can come from a worker while the test thread clears or reads the
// list.
int capturePrompt(int area, uint32_t flags, int priority, int wait, int style, uint32_t phrase, int value) {
    std::lock_guard<std::mutex> lock(gPromptMutex);
    gPrompts.push_back({area, flags, priority, wait, style, phrase, value});
    return 0;
}

std::mutex gLogMutex;   // guards gLog
std::string gLog;
// Drops the level and appends the text with a line end, so that a test can search all messages of
// a case at once.
void quietLog(int, const char* text) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLog += text;
    gLog += '\n';
}

// Plays the engine's part for the file port: an operation is queued and then polled until it is
// done. The helpers wait for completion before they return, so the connection has one operation
// under way at a time, and the temporary tree under root takes the place of the handset's file
// system.
class FilePort : public ::testing::Test {
protected:
    std::string root;
    static constexpr stcpConnection kConn = 3;

    void SetUp() override {
        // A local array is enough, because root takes a copy after mkdtemp has filled in the name.
        char tmpl[] = "/tmp/fileport-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        // mkdir creates one level at a time, so a parent has to come before its children in this
        // list.
        for (const char* d : {"/htdocs", "/htdocs/sub", "/var", "/var/log", "/etc", "/etc/preserve",
                              "/etc/tmpload"})
            ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
        // The two linked folders point at the real ones inside the temporary tree, so files
        // written to /var/log are fetched as /log.
        ASSERT_EQ(symlink((root + "/var/log").c_str(), (root + "/htdocs/log").c_str()), 0);
        ASSERT_EQ(symlink((root + "/etc/preserve").c_str(), (root + "/htdocs/preserve").c_str()), 0);
        writeFile(root + "/htdocs/index.html", "<p>home</p>");
        writeFile(root + "/var/log/messages", "system log line\n");
        writeFile(root + "/var/log/QDN001122334455.cfg", "export\n");
        writeFile(root + "/etc/preserve/kept.txt", "kept");
        // Both files lie outside the served folders: shadow must not be readable by any path, and
        // canary must keep its content whatever is uploaded.
        writeFile(root + "/etc/shadow", "root:secret\n");
        writeFile(root + "/etc/canary", "canary");
        phSetLogSink(quietLog);
        phFilesSetRoot(root.c_str(), nullptr);
        phFilesSetPrompt(capturePrompt);
        {
            std::lock_guard<std::mutex> lock(gPromptMutex);
            gPrompts.clear();
        }
        // The task layer supplies the workers of the file port, so it starts first and is shut
        // down last.
        ASSERT_EQ(StcpStartUp(), 0);
        ASSERT_EQ(SfStartUp(kRpConnections), 0);
    }
    void TearDown() override {
        // Shutdown comes before the prompt, the root and the log sink are reset, so that
        // operations still running do not lose them halfway.
        SfShutDown();
        StcpShutDown();
        phFilesSetPrompt(nullptr);
        phFilesSetRoot(nullptr, nullptr);
        phSetLogSink(nullptr);
        // rm removes symbolic links themselves and does not follow them, so links planted by a
        // test cannot lead it out of the tree.
        std::system(("rm -rf " + root).c_str());
    }

    // Open, read whole, close, as the engine does; the code of the first step that failed.
    RpErrorCode fetch(const std::string& path, std::string* body = nullptr, RpDataType* type = nullptr,
                      int* prot = nullptr) {
        // A code other than 0 here means that nothing was queued, so there is nothing to poll or
        // to close.
        RpErrorCode rc = SfQueueOpenRead(kConn, path.c_str());
        if (rc != 0)
            return rc;
        int done = 0;
        uint32_t size = 0;
        RpDataType t = eRpDataTypeNone;
        int p = 0;
        // The lambda stores each poll's answer in rc, done and the other locals. Those values
        // count only once done is set, and an open that failed is returned without a close.
        EXPECT_TRUE(waitUntil([&] {
            rc = SfPollOpenRead(kConn, &done, &size, &t, &p);
            return done != 0;
        }));
        if (rc != 0)
            return rc;
        if (type)
            *type = t;
        if (prot)
            *prot = p;
        std::string got;
        char buf[4096];
        // A result of 1 means that more data follows. Starting with 1 forces the first read, so an
        // empty file also goes through one read before the loop ends.
        for (int result = 1; result == 1;) {
            EXPECT_EQ(SfQueueRead(kConn, buf, sizeof buf), 0);
            uint32_t n = 0;
            EXPECT_TRUE(waitUntil([&] {
                rc = SfPollRead(kConn, &done, &result, &n);
                return done != 0;
            }));
            got.append(buf, n);
        }
        // The size announced at open has to match the bytes actually delivered.
        EXPECT_EQ(got.size(), size);
        if (body)
            *body = got;
        EXPECT_EQ(close(), 0);
        return 0;
    }

    RpErrorCode create(const std::string& name, int unpack) {
        RpErrorCode rc = SfQueueCreate(kConn, name.c_str(), unpack);
        if (rc != 0)
            return rc;
        int done = 0;
        EXPECT_TRUE(waitUntil([&] {
            rc = SfPollCreate(kConn, &done);
            return done != 0;
        }));
        return rc;
    }

    RpErrorCode write(const std::string& data) {
        // Only a pointer is passed on, so the bytes must stay alive until the poll reports
        // completion. Waiting inside this function ensures that, even when upload passes a
        // temporary piece.
        RpErrorCode rc = SfQueueWrite(kConn, data.data(), static_cast<uint32_t>(data.size()));
        if (rc != 0)
            return rc;
        int done = 0;
        uint32_t wrote = 0;
        EXPECT_TRUE(waitUntil([&] {
            rc = SfPollWrite(kConn, &done, &wrote);
            return done != 0;
        }));
        // A successful write takes the whole piece; a short count is a failure and is not
        // continued.
        if (rc == 0) {
            EXPECT_EQ(wrote, data.size());
        }
        return rc;
    }

    RpErrorCode close() {
        RpErrorCode rc = SfQueueClose(kConn);
        if (rc != 0)
            return rc;
        int done = 0;
        EXPECT_TRUE(waitUntil([&] {
            rc = SfPollClose(kConn, &done);
            return done != 0;
        }));
        return rc;
    }

    // An upload as the engine streams it; the first code that was not 0.
    RpErrorCode upload(const std::string& name, int unpack, const std::string& data, size_t piece) {
        RpErrorCode rc = create(name, unpack);
        if (rc != 0)
            return rc;
        // The last piece may be shorter: 14 bytes in pieces of 5 are sent as 5, 5 and 4. Empty
        // data causes no write at all, and the first failing write ends the loop.
        for (size_t at = 0; at < data.size() && rc == 0; at += piece)
            rc = write(data.substr(at, piece));
        // The file is closed after a failed write too, so that the connection is free for the next
        // operation. The write's code then takes precedence over that of the close.
        const RpErrorCode closed = close();
        return rc != 0 ? rc : closed;
    }

    std::string uploaded() {
        char name[256];
        SfUploadedFile(kConn, name, sizeof name);
        return name;
    }

    // Gives the paths below the folder in sorted order, with folders listed as entries of their
    // own. Symbolic links are listed but not entered, because their type is not DT_DIR. A folder
    // that cannot be opened gives an empty list.
    std::vector<std::string> listing(const std::string& dir) {
        std::vector<std::string> names;
        // A std::function is used so that the lambda can call itself by name for subfolders.
        std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& d,
                                                                               const std::string& rel) {
            // The deleter closes the folder on every way out, including the early return, where a
            // null handle is left alone.
            std::unique_ptr<DIR, int (*)(DIR*)> h(opendir(d.c_str()), closedir);
            if (!h)
                return;
            while (dirent* e = readdir(h.get())) {
                const std::string n = e->d_name;
                if (n == "." || n == "..")
                    continue;
                names.push_back(rel + n);
                if (e->d_type == DT_DIR)
                    walk(d + "/" + n, rel + n + "/");
            }
        };
        walk(dir, "");
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Paths resolve inside "/htdocs" and its two linked folders only, never through
// a link at the last component, and fit 255 bytes.
TEST_F(FilePort, PathsAreServedOrRefusedWithTheirCode) {
    const std::string name247(247, 'n');   // "/htdocs/" + 247 = 255 bytes
    writeFile(root + "/htdocs/" + name247, "long");
    // These links cover two kinds of escape: shadowlink and planted are links at the last
    // component, while out is a link in the middle of the path.
    ASSERT_EQ(symlink((root + "/etc/shadow").c_str(), (root + "/htdocs/shadowlink").c_str()), 0);
    ASSERT_EQ(symlink((root + "/etc").c_str(), (root + "/htdocs/out").c_str()), 0);
    ASSERT_EQ(symlink((root + "/etc/shadow").c_str(), (root + "/var/log/planted").c_str()), 0);
    // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the worker.
    ASSERT_EQ(mkfifo((root + "/htdocs/fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        RpErrorCode code;
        const char* body;
    };
    const Case cases[] = {
        {"/index.html", 0, "<p>home</p>"},
        {"/log/messages", 0, "system log line\n"},
        {"/log/QDN001122334455.cfg", 0, "export\n"},
        {"/preserve/kept.txt", 0, "kept"},
        {"/" + name247, 0, "long"},
        {"/" + name247 + "x", eSfNameTooLong, nullptr},
        {"/../etc/shadow", eSfNotFound, nullptr},
        {"/log/../../etc/shadow", eSfNotFound, nullptr},
        {"/%2e%2e/etc/shadow", eSfNotFound, nullptr},   // decoded once, by the engine only
        {"/shadowlink", eSfNotFound, nullptr},
        {"/log/planted", eSfNotFound, nullptr},
        {"/out/shadow", eSfNotFound, nullptr},
        {"/log", eSfNotFound, nullptr},                 // a folder
        {"/fifo", eSfNotFound, nullptr},                // opened without blocking, refused
        {"/", eSfNotFound, nullptr},
        {"/sub/", eSfNotFound, nullptr},
        {"/missing.html", eSfNotFound, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string body;
        EXPECT_EQ(fetch(c.path, &body), c.code);
        // Refused paths have no expected body; for them the code alone is compared.
        if (c.body) {
            EXPECT_EQ(body, c.body);
        }
    }
}

// Every file, a configuration export too, is protected, and has the type of
// its extension.
TEST_F(FilePort, FilesAreProtectedAndTyped) {
    struct Case {
        const char* name;
        RpDataType type;
    };
    // "a.GZ" is binary while the unknown ".exe" falls back to text, which shows that the extension
    // is matched without regard to case.
    const Case cases[] = {
        {"a.html", eRpDataTypeHtml}, {"a.js", eRpDataTypeJs},   {"a.gif", eRpDataTypeGif},
        {"a.png", eRpDataTypePng},   {"a.bmp", eRpDataTypeBmp}, {"a.xml", eRpDataTypeXml},
        {"a.txt", eRpDataTypeText},  {"a.csv", eRpDataTypeCsv}, {"a.cer", eRpDataTypeCert},
        {"a.cfg", eRpDataTypeBinary}, {"a.tar", eRpDataTypeBinary}, {"a.GZ", eRpDataTypeBinary},
        {"a.exe", eRpDataTypeText},  {"QDN001122334455.cfg", eRpDataTypeBinary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(root + "/var/log/" + c.name, "x");
        RpDataType type = eRpDataTypeNone;
        int prot = 0;
        ASSERT_EQ(fetch(std::string("/log/") + c.name, nullptr, &type, &prot), 0);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(prot, 1);
    }
}

// An upload is a new 0600 file named after the client's plain name, never
// replacing one, and only its own request sees it.
TEST_F(FilePort, UploadsAreNewFilesSeenOnlyByTheirRequest) {
    // Starts a new request on the connection, which also forgets the name of the previous upload.
    SfBeginRequest(kConn);
    ASSERT_EQ(upload("messages", 0, "uploaded bytes", 5), 0);
    const std::string first = uploaded();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(first.rfind("/htdocs/log/upload-", 0), 0u) << first;
    EXPECT_EQ(first.substr(first.size() - 9), "-messages");
    EXPECT_EQ(readFile(root + "/var/log/messages"), "system log line\n");
    EXPECT_EQ(readFile(root + first), "uploaded bytes");
    struct stat st {};
    ASSERT_EQ(stat((root + first).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The next numbers are planted links: they are passed over, their targets untouched.
    const size_t dash = first.find('-', strlen("/htdocs/log/upload-"));
    const int n = std::stoi(first.substr(strlen("/htdocs/log/upload-"), dash));
    // The names the next upload would try are taken by links to the canary. Opening one of them
    // for writing would overwrite the canary, so the port has to insist on a new file and move on
    // to a free number.
    for (int k = n + 1; k <= n + 3; k++)
        ASSERT_EQ(symlink((root + "/etc/canary").c_str(),
                          (root + "/var/log/upload-" + std::to_string(k) + "-messages").c_str()),
                  0);
    SfBeginRequest(kConn);
    ASSERT_EQ(upload("messages", 0, "second", 100), 0);
    const std::string second = uploaded();
    EXPECT_NE(second, first);
    EXPECT_EQ(readFile(root + second), "second");
    EXPECT_EQ(readFile(root + "/etc/canary"), "canary");

    // A request without a file sees no name.
    SfBeginRequest(kConn);
    EXPECT_EQ(uploaded(), "");

    struct Case {
        std::string name;
        RpErrorCode code;
    };
    // Two dots inside a name are refused here, although the archive check accepts "a..b" as a
    // member. The 240 character name fails on length because the prefix "/htdocs/log/upload-"
    // alone adds 19, which makes 259 and exceeds 255.
    const Case refused[] = {
        {"../x", eSfBadName},   {"a/b", eSfBadName},      {".x", eSfBadName},
        {"a\\b", eSfBadName},   {"a..b", eSfBadName},     {"x\x01y", eSfBadName},
        {"", eSfCreateFailed},  {std::string(240, 'u'), eSfNameTooLong},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // The refusal comes from the queue call itself, so no poll or close follows.
        EXPECT_EQ(SfQueueCreate(kConn, c.name.c_str(), 0), c.code);
        EXPECT_EQ(uploaded(), "");
    }
    // The uploads went to /var/log behind the "log" link, which listing does not enter, so the
    // folder must look just as SetUp left it.
    const std::vector<std::string> top = {"index.html", "log", "preserve", "sub"};
    EXPECT_EQ(listing(root + "/htdocs"), top);
}

// The pages' hooks: an archive the guard refuses is stored as a plain upload
// and nothing reaches /etc/tmpload; the served hook names a file read to its
// end, and not one closed before.
TEST_F(FilePort, TheUnpackGuardAndTheServedHook) {
    // The hooks are lambdas without captures, and such a lambda can still reach a static. It
    // outlives the test, so it is cleared first in case the test is repeated.
    static std::vector<std::string> served;
    served.clear();
    phFilesSetUnpackGuard([](stcpConnection) { return 0; });
    phFilesSetServedHook([](const char* path) { served.push_back(path); });
    // Unpacking clears this folder before it starts, so the survival of this file proves that the
    // guard stopped it in time.
    writeFile(root + "/etc/tmpload/kept", "k");
    SfBeginRequest(kConn);
    // Unpacking is requested, and 1024 zero bytes are the two empty blocks that end a tar archive,
    // so the guard is what turns this into a stored file.
    ASSERT_EQ(upload("load.tar", 1, std::string(1024, '\0'), 512), 0);
    const std::string stored = uploaded();
    EXPECT_EQ(stored.rfind("/htdocs/log/upload-", 0), 0u) << stored;
    EXPECT_EQ(listing(root + "/etc/tmpload"), std::vector<std::string>{"kept"});
    phFilesSetUnpackGuard(nullptr);

    ASSERT_EQ(fetch("/log/QDN001122334455.cfg"), 0);
    EXPECT_EQ(served, std::vector<std::string>{"/htdocs/log/QDN001122334455.cfg"});
    // The steps of fetch are done by hand here in order to stop early: 4 of the file's 16 bytes
    // are read before the close.
    ASSERT_EQ(SfQueueOpenRead(kConn, "/log/messages"), 0);
    int done = 0;
    uint32_t size = 0;
    RpDataType type = eRpDataTypeNone;
    int prot = 0;
    EXPECT_TRUE(waitUntil([&] { return SfPollOpenRead(kConn, &done, &size, &type, &prot) == 0 && done; }));
    char buf[4];
    ASSERT_EQ(SfQueueRead(kConn, buf, sizeof buf), 0);
    int result = 0;
    uint32_t n = 0;
    EXPECT_TRUE(waitUntil([&] { return SfPollRead(kConn, &done, &result, &n) == 0 && done; }));
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(served.size(), 1u) << "a download cut short counts as served";
    // TearDown does not reset this hook, so it is removed here and later tests do not add to the
    // list.
    phFilesSetServedHook(nullptr);
}

// The unpack stream's prompts: 0 at its start, then one per change of the
// whole percentage, the last 100, for any size of write.
TEST_F(FilePort, ProgressPromptsFollowTheWholePercentage) {
    tarb::Archive a;
    a.file("img/", "", '5');
    a.file("img/part.bin", std::string(300000, 'p'));
    const std::string tar = a.bytes();
    // The extra 420 bytes keep the archive's own bytes just below the full length. The writes
    // therefore end at 99 percent, and the final 100 has to come from the end of the upload.
    const uint32_t contentLength = static_cast<uint32_t>(tar.size() + 420);   // with the form's framing
    for (size_t piece : {size_t{997}, size_t{4096}, size_t{65536}, size_t{150000}}) {
        SCOPED_TRACE(piece);
        {
            std::lock_guard<std::mutex> lock(gPromptMutex);
            gPrompts.clear();
        }
        SfBeginRequest(kConn);
        SfSetContentLength(kConn, contentLength);
        ASSERT_EQ(upload("image.TAR", 1, tar, piece), 0);
        // Rebuilds the expected values from the sizes alone. With pieces of 997 bytes, three
        // writes make 2991 bytes, still 0 percent and no prompt, and the fourth reaches 1 percent.
        // Large pieces skip values, and the skipped percentages are not made up for.
        std::vector<int> want = {0};   // at the start
        uint64_t total = 0;
        int last = 0;
        for (size_t at = 0; at < tar.size(); at += piece) {
            total += std::min(piece, tar.size() - at);
            const int p = static_cast<int>(std::min<uint64_t>(100, total * 100 / contentLength));
            if (p != last)
                want.push_back(last = p);
        }
        // Covers the closing prompt, which is expected only when the writes have not reached 100
        // by themselves.
        if (last != 100)
            want.push_back(100);
        std::lock_guard<std::mutex> lock(gPromptMutex);
        std::vector<int> got;
        for (const Prompt& p : gPrompts) {
            EXPECT_EQ(p.area, 1);
            EXPECT_EQ(p.flags, 0u);
            EXPECT_EQ(p.priority, 0);
            EXPECT_EQ(p.wait, 0);
            EXPECT_EQ(p.style, 5);
            EXPECT_EQ(p.phrase, 7999u);
            got.push_back(p.value);
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(got.front(), 0);
        EXPECT_EQ(got.back(), 100);
        if (piece == 997) {   // each write under 1 %: every percentage once
            // The values 0 to 100 inclusive are 101 prompts.
            ASSERT_EQ(got.size(), 101u);
            for (int i = 0; i <= 100; i++)
                EXPECT_EQ(got[static_cast<size_t>(i)], i);
        }
    }
    // Without a recorded length there are no prompts, and a stored upload never has any.
    {
        std::lock_guard<std::mutex> lock(gPromptMutex);
        gPrompts.clear();
    }
    // The loop has recorded a length on this same connection, so the absence of prompts also shows
    // that a new request drops the old length.
    SfBeginRequest(kConn);
    ASSERT_EQ(upload("image.tar", 1, tar, 4096), 0);
    SfBeginRequest(kConn);
    SfSetContentLength(kConn, contentLength);
    ASSERT_EQ(upload("image.tar", 0, tar, 4096), 0);
    // Checked once for both uploads, since the list was cleared before the first of them.
    std::lock_guard<std::mutex> lock(gPromptMutex);
    EXPECT_TRUE(gPrompts.empty());
}

// Archives to unpack: good ones land in "/etc/tmpload"; any bad member stops
// the unpack and leaves the folder empty and everything outside it untouched.
TEST_F(FilePort, ArchivesAreUnpackedOrRefusedWithTheFolderEmpty) {
    // 70 characters, a slash and 79 more. A tar header's name field holds 100 bytes, so this name
    // needs a separate long name entry.
    const std::string long150 = std::string(70, 'd') + "/" + std::string(79, 'f');   // 150 characters
    struct Case {
        const char* what;
        std::function<void(tarb::Archive&)> build;
        // Listed in the sorted order that listing returns, with folders as entries of their own.
        // Parent folders appear even when the archive has no member for them.
        std::vector<std::string> tree;   // empty: refused
        const char* reason = nullptr;    // what the log says then
        size_t cut = 0;                  // bytes cut off the end
    };
    const Case cases[] = {
        {"a good tree",
         [](tarb::Archive& a) {
             a.file("img/", "", '5');
             a.file("img/kernel.bin", std::string(5000, 'k'));
             a.file("version.txt", "7.1\n");
         },
         {"img", "img/kernel.bin", "version.txt"}},
        {"a 150-character long name", [&](tarb::Archive& a) { a.longName(long150, "long"); },
         {std::string(70, 'd'), long150}},
        {"a pax path", [](tarb::Archive& a) { a.paxPath("deep/pax-named.bin", "pax"); },
         {"deep", "deep/pax-named.bin"}},
        {"../x",
         [](tarb::Archive& a) {
             // The valid member comes first, so it may already be written when the bad one is met,
             // and an empty folder afterwards shows that it was removed again.
             a.file("ok.txt", "fine");
             a.file("../x", "out");
         },
         {}, "member name is not a plain relative name"},
        {"/etc/x", [](tarb::Archive& a) { a.file("/etc/canary", "overwritten"); }, {}, "member name is not a plain relative name"},
        {"a symlink, then a file through it",
         [&](tarb::Archive& a) {
             // Refusing the link is what protects the canary: if the link were created, the next
             // member would be written through it into /etc.
             a.link("esc", root + "/etc", '2');
             a.file("esc/canary", "overwritten");
         },
         {}, "symbolic link member"},
        {"a hard link", [&](tarb::Archive& a) { a.link("hard", root + "/etc/canary", '1'); }, {}, "hard link member"},
        {"a device", [](tarb::Archive& a) { a.file("dev", "", '3'); }, {}, "device member"},
        {"a FIFO", [](tarb::Archive& a) { a.file("fifo", "", '6'); }, {}, "FIFO member"},
        {"a pax path holding ..", [](tarb::Archive& a) { a.paxPath("a/../../x", "out"); }, {}, "pax path is not a plain relative name"},
        {"a long name holding ..", [](tarb::Archive& a) { a.longName("a/" + std::string(120, 'b') + "/../../x", "o"); },
         {}, "long name is not a plain relative name"},
        {"a global header",
         [](tarb::Archive& a) {
             a.global("comment=x");
             a.file("ok.txt", "fine");
         },
         {}, "global pax header"},
        {"an archive cut short",
         [](tarb::Archive& a) {
             a.file("ok.txt", "fine");
             // Cutting 12000 bytes off the end reaches into the data of this member, so its header
             // promises more than the stream delivers.
             a.file("big.bin", std::string(20000, 'b'));
         },
         {}, "archive cut short", 12000},
        {"a bad checksum", [](tarb::Archive& a) { a.file("ok.txt", "fine"); a.corruptLastChecksum(); }, {}, "header checksum does not match"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tarb::Archive a;
        c.build(a);
        std::string tar = a.bytes();
        if (c.cut)
            tar.resize(tar.size() - c.cut);
        // A leftover from an earlier unpack must vanish in both outcomes: the good trees do not
        // list it, and a refusal leaves nothing.
        writeFile(root + "/etc/tmpload/stale", "from before");
        {
            std::lock_guard<std::mutex> lock(gLogMutex);
            gLog.clear();
        }
        SfBeginRequest(kConn);
        SfSetContentLength(kConn, static_cast<uint32_t>(tar.size()));
        // 1000 is not a multiple of the 512-byte tar block, so headers are split across writes.
        const RpErrorCode rc = upload("image.tar", 1, tar, 1000);
        EXPECT_EQ(listing(root + "/etc/tmpload"), c.tree);
        if (c.tree.empty()) {
            EXPECT_NE(rc, 0);
            std::lock_guard<std::mutex> lock(gLogMutex);
            EXPECT_NE(gLog.find(std::string("unpacking refused: ") + c.reason), std::string::npos) << gLog;
        } else {
            EXPECT_EQ(rc, 0);
        }
        EXPECT_EQ(readFile(root + "/etc/canary"), "canary");
        // A member "../x" taken from /etc/tmpload would land at /etc/x, and one more step up would
        // reach /x. Neither may exist.
        EXPECT_EQ(access((root + "/x").c_str(), F_OK), -1);
        EXPECT_EQ(access((root + "/etc/x").c_str(), F_OK), -1);
        // An archive sent for unpacking is reported under the client's own name with no stored
        // bytes, whether it was unpacked or refused.
        EXPECT_EQ(uploaded(), "image.tar");
        EXPECT_EQ(SfUploadedBytes(), 0u);
    }
    // The unpack folder is never where a plain upload goes, nor a form's
    // unmarked field: the archive is stored as it came.
    tarb::Archive a;
    a.file("ok.txt", "fine");
    SfBeginRequest(kConn);
    ASSERT_EQ(upload("image.tar", 0, a.bytes(), 512), 0);
    EXPECT_TRUE(listing(root + "/etc/tmpload").empty());
    EXPECT_EQ(readFile(root + uploaded()), a.bytes());
}

// The member check as a table of headers alone, including the cuts of a stream
// into pieces of one byte.
TEST(TarCheck, MembersAreCheckedWhicheverWayTheStreamIsCut) {
    tarb::Archive good;
    good.file("a/", "", '5');
    good.file("a/b", std::string(1500, 'x'));
    good.longName(std::string(200, 'l'), "y");
    good.paxPath("p/q", "z");
    const std::string bytes = good.bytes();
    // Pieces of 511 and 513 bytes shift against the 512-byte blocks by one byte each time, so
    // headers and data are cut at many different places.
    for (size_t piece : {size_t{1}, size_t{511}, size_t{513}, bytes.size()}) {
        SCOPED_TRACE(piece);
        PhTarCheck t;
        phTarInit(&t);
        std::string out;
        // The sink has no captures and gets its string through the context pointer. Returning 0
        // lets the feed go on.
        auto sink = [](void* ctx, const uint8_t* d, size_t n) {
            static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(d), n);
            return 0;
        };
        for (size_t at = 0; at < bytes.size(); at += piece)
            ASSERT_EQ(phTarFeed(&t, reinterpret_cast<const uint8_t*>(bytes.data()) + at,
                                std::min(piece, bytes.size() - at), sink, &out),
                      0)
                << t.reason;
        EXPECT_EQ(phTarFinish(&t), 0);
        // The long name and the pax header are entries of their own in the stream but belong to
        // the member that follows, so they do not add to the count of four.
        EXPECT_EQ(t.members, 4u);
        // Passed on up to the end blocks, which it writes itself.
        EXPECT_EQ(out, bytes.substr(0, out.size()));
    }
    struct Name {
        const char* name;
        bool safe;
    };
    // Two dots are refused only as a whole path component: "a..b" passes and "a/.." does not. A
    // leading "./" and the trailing slash of a folder are allowed, while an empty name is not.
    const Name names[] = {{"a", true},     {"a/b/", true},  {"./a", true},  {"a..b", true},
                          {"", false},     {"/a", false},   {"..", false},  {"a/..", false},
                          {"../a", false}, {"a/../b", false}};
    for (const Name& n : names)
        EXPECT_EQ(phTarNameSafe(n.name, strlen(n.name)), n.safe) << n.name;
}

}  // namespace
