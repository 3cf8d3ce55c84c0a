// The update of one load up to its installation: the description from the
// load's folder or the server root, archives skipped by load_ID, the memory
// check, and the downloads removed when an archive fails.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ifl_fixture.h"

namespace {

std::string gSrv;
std::vector<std::string> gRemotes;

int srvGet(const char* remote, const char* local, int* status) {
    gRemotes.push_back(remote);
    FILE* in = std::fopen((gSrv + "/" + remote).c_str(), "rb");
    *status = in ? 0 : 2;  // "File not found"
    if (!in)
        return 0;
    FILE* out = std::fopen(local, "wb");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
        std::fwrite(buf, 1, n, out);
    std::fclose(in);
    std::fclose(out);
    return 0;
}
int srvServer(uint32_t) { return 1; }
int headerOnly(const char* path, int* hdr) { return ext_headerLength(path, hdr); }
const ExtFetchOps kSrv = {srvGet, srvServer, headerOnly};

// Released hardware (bit 15 clear) with no WLAN profile enabled.
int hwElem(uint32_t, uint32_t* v) {
    *v = 2;
    return 1;
}
int hwInfo(MfgInfo*) { return 0; }
int hwProfile(int, int* enabled, uint32_t*) {
    *enabled = 0;
    return 1;
}
const ExtHwSource kHw = {hwElem, hwInfo, hwProfile};

class Load : public IflTest {
protected:
    void SetUp() override {
        IflTest::SetUp();
        gSrv = root_ + "/srv";
        mkdir(gSrv.c_str(), 0755);
        mkdir((gSrv + "/L-1").c_str(), 0755);
        gRemotes.clear();
        ext_setFetchOps(&kSrv);
        ext_setHwSource(&kHw);
        writeFile(root_ + "/meminfo", "MemFree: 65536 kB\nCached: 0 kB\n");
        writeFile(root_ + "/uptime", "50.00 10.00\n");
        meminfo_ = root_ + "/meminfo";
        uptime_ = root_ + "/uptime";
        upd_setMemSources(meminfo_.c_str(), uptime_.c_str(), kNoDirs);
        Cfg.dnOnly = 1;
    }
    void TearDown() override {
        ext_setFetchOps(nullptr);
        ext_setHwSource(nullptr);
        upd_setMemSources(nullptr, nullptr, nullptr);
        IflTest::TearDown();
    }
    // An archive on the server (dir "" is the root) with one file.
    void archive(const std::string& dir, const std::string& name, const std::string& id) {
        build("srv/" + dir + name, R"("load_id": ")" + id +
                                       R"(", "entries": [{"type": 8, "name": "/usr/share/)" + name +
                                       R"(", "text": "x"}])");
    }
    void description(const std::string& dir, const std::string& archives) {
        build("srv/" + dir + "L-1.LOADS", R"("description": {"directives": [["SW_CAP", "VSFIX"]], "archives": )" +
                                              archives + R"(, "lines": ["# the archives of L-1, listed in the order they install"]})");
    }
    bool inDownloads(const std::string& name) {
        struct stat st{};
        return stat((std::string(Cfg.dnldDir) + "/" + name).c_str(), &st) == 0;
    }
    static constexpr const char* kNoDirs[] = {nullptr};
    std::string meminfo_, uptime_;
};

// A description only at the server root is found on the second try, and
// the archives then come from the root too.
TEST_F(Load, ADescriptionAtTheRootIsFoundAndItsArchivesFetchedThere) {
    archive("", "core.sbn", "CORE-1");
    description("", R"([["core.sbn", 100, "CORE-1"]])");
    ASSERT_EQ(upd_updateLoad("L-1.LOADS", nullptr), 0) << log();
    EXPECT_EQ(gRemotes, (std::vector<std::string>{"L-1/L-1.LOADS", "L-1.LOADS", "core.sbn"}));
    EXPECT_TRUE(inDownloads("core.sbn"));
}

// An archive whose load_ID is installed and verified is not fetched; the
// others come from the load's folder.
TEST_F(Load, InstalledArchivesAreSkippedByLoadId) {
    archive("L-1/", "web.sbn", "WEB-2");
    description("L-1/", R"([["core-renamed.sbn", 100, "CORE-1"], ["web.sbn", 50, "WEB-2"]])");
    LoadInfo* hist = jnl_newLoad("L-0.LOADS");
    ArchiveInfo* h = jnl_addArchive(hist, "core.sbn");
    std::strcpy(h->hdr.loadId, "CORE-1");
    h->status = 1;
    ASSERT_EQ(upd_updateLoad("L-1.LOADS", hist), 0) << log();
    EXPECT_EQ(gRemotes, (std::vector<std::string>{"L-1/L-1.LOADS", "L-1/web.sbn"}));
    jnl_freeLoad(hist);
}

// A failing archive ends the update with its code and removes what was
// downloaded for the load: an unknown type, a missing archive, another load_ID.
TEST_F(Load, AFailingArchiveRemovesTheDownloads) {
    Cfg.dnOnly = 0;
    Cfg.keepDownloads = 0;
    archive("L-1/", "a.sbn", "A-1");
    archive("L-1/", "other.sbn", "OTHER");
    const struct {
        const char* archives;
        int rc;
    } cases[] = {
        {R"([["a.sbn", 10, "A-1"], ["notes.txt", 5, null]])", -6},
        {R"([["a.sbn", 10, "A-1"], ["missing.sbn", 5, "M"]])", -2},
        {R"([["a.sbn", 10, "A-1"], ["other.sbn", 5, "NOT-OTHER"]])", -1},
    };
    for (const auto& c : cases) {
        description("L-1/", c.archives);
        EXPECT_EQ(upd_updateLoad("L-1.LOADS", nullptr), c.rc) << c.archives << "\n" << log();
        EXPECT_FALSE(inDownloads("a.sbn")) << c.archives;
        EXPECT_FALSE(inDownloads("other.sbn")) << c.archives;
        EXPECT_FALSE(inDownloads("L-1.LOADS")) << c.archives;
    }
}

// Too little memory once the memchk uptime is reached: -5 before any archive.
TEST_F(Load, LowMemoryAfterTheUptimeFailsBeforeAnyArchive) {
    archive("L-1/", "a.sbn", "A-1");
    description("L-1/", R"([["a.sbn", 10, "A-1"]])");
    writeFile(meminfo_, "MemFree: 3000 kB\nCached: 0 kB\n");
    Cfg.memchkUptime = 40;
    EXPECT_EQ(upd_updateLoad("L-1.LOADS", nullptr), -5);
    EXPECT_EQ(gRemotes, (std::vector<std::string>{"L-1/L-1.LOADS"}));
    Cfg.memchkUptime = 0;  // not asked for: goes on, the archive in flash
    ASSERT_EQ(upd_updateLoad("L-1.LOADS", nullptr), 0) << log();
    struct stat st{};
    EXPECT_EQ(stat((std::string(Cfg.altDnldDir) + "/a.sbn").c_str(), &st), 0);
}

// A load name that is not plain is refused before any request.
TEST_F(Load, ANameThatIsNotPlainIsRefused) {
    EXPECT_EQ(upd_updateLoad("../L-1.LOADS", nullptr), -1);
    EXPECT_TRUE(gRemotes.empty());
}

}  // namespace
