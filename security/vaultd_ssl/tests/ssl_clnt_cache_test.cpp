/*
 * Tests the TLS client's session cache, first with made-up sessions stored and looked up directly,
 * then with real handshakes against an openssl server. The cache is global to the process, so the
 * fixture closes it and opens it again in a fresh directory for each test. Closing and reopening
 * also plays the part of a restart, after which only the file's SCCP entries can come back. A fake
 * clock sets the age of the entries, and with it which one gives way when the table is full.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kit_peers.h"
#include "sec_kit.h"
#include "sec_res.h"
#include "ssl_clnt_cache.h"

using kitpeers::Bytes;

namespace {

// Whole seconds. It needs no atomic, since no thread is started here.
time_t gNow = 1800000000;
time_t fakeNow() { return gNow; }

// Builds a session that can be told apart by its tag: the tag fills the id, so id[0] of a lookup's
// result shows which session came back. The master key uses the tag XOR 0x5A, so it differs
// between tags and from the id.
SecKitTlsSession session(unsigned char tag, uint32_t version = 0x0303) {
    SecKitTlsSession s{};
    s.version = version;
    s.idLen = 32;
    memset(s.id, tag, 32);
    s.masterKeyLen = 48;
    memset(s.masterKey, tag ^ 0x5A, 48);
    s.suite = 0x002F;
    s.extendedMasterSecret = 1;
    return s;
}

class ClntCache : public ::testing::Test {
protected:
    // The roots come before clpCacheInit, which looks for its file under them. The clpCacheExit in
    // between drops whatever an earlier test left in memory.
    void SetUp() override {
        char tmpl[] = "/tmp/clnt_cache.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        secRes_setRoots((dir_ + "/flash").c_str(), dir_.c_str());
        gNow = 1800000000;
        clpCache_setClock(fakeNow);
        clpCacheExit();
        ASSERT_EQ(clpCacheInit(), 0);
    }
    void TearDown() override {
        clpCacheExit();
        clpCache_setClock(nullptr);
        kitpeers::run("rm -rf " + kitpeers::quote(dir_));
    }
    std::string file() const { return dir_ + "/clntSessCache"; }
    int used() const {
        int n = 0;
        for (int i = 0; i < kClpCacheEntries; ++i) {
            ClpCacheEntry e{};
            clpCache_entry(i, &e);
            // A port of -1 marks an empty entry.
            n += e.port != -1;
        }
        return n;
    }
    // Writes the file by hand: 4 bytes of version, 4 of count, then the raw entries. The count is
    // independent of the number of entries written, so a test can make the header promise more
    // than there is.
    void writeCache(uint32_t version, int32_t count, int entries, int appType = 1) {
        Bytes b(8);
        memcpy(b.data(), &version, 4);
        memcpy(b.data() + 4, &count, 4);
        for (int i = 0; i < entries; ++i) {
            ClpCacheEntry e{};
            snprintf(e.host, sizeof e.host, "10.0.0.%d", i + 1);
            e.port = 2443;
            e.appType = static_cast<uint8_t>(appType);
            e.version = 0x0303;
            e.sessionIdLength = 32;
            e.masterKeyLength = 48;
            // Entry i is dated 1000 + i, so a loaded entry shows which one it was and that its
            // date was kept.
            e.lastUsed = 1000 + static_cast<uint32_t>(i);
            const auto* p = reinterpret_cast<const unsigned char*>(&e);
            b.insert(b.end(), p, p + sizeof e);
        }
        ASSERT_TRUE(kitpeers::writeFile(file(), b, 0600));
    }
    std::string dir_;
};

TEST_F(ClntCache, AnSccpSessionIsWrittenToAnOwnerOnlyFileOfVersionCountAndEntries) {
    const SecKitTlsSession s = session(1);
    ClntProxyConnInfo info{};
    snprintf(info.subject, sizeof info.subject, "/CN=callserver");
    ASSERT_EQ(clpCacheStore("10.1.1.1", 2443, CLNT_PROXY_APP_SCCP, s, &info, "t"), 0);
    ASSERT_EQ(clpCacheStore("10.1.1.2", 443, CLNT_PROXY_APP_HTTPS_TLS1, session(2), &info, "t"),
              0);
    struct stat sb {};
    ASSERT_EQ(stat(file().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    const Bytes b = kitpeers::readFile(file());
    ASSERT_EQ(b.size(), 8u + sizeof(ClpCacheEntry));  // only the SCCP entry
    uint32_t version = 0, count = 0;
    memcpy(&version, b.data(), 4);
    memcpy(&count, b.data() + 4, 4);
    EXPECT_EQ(version, 1u);
    EXPECT_EQ(count, 1u);
    ClpCacheEntry e{};
    memcpy(&e, b.data() + 8, sizeof e);
    EXPECT_STREQ(e.host, "10.1.1.1");
    EXPECT_EQ(e.port, 2443);
    EXPECT_EQ(e.appType, 1);
    // The suite 0x002F is kept as two bytes with the high one first, as TLS sends it.
    EXPECT_EQ(e.suite[0], 0x00);
    EXPECT_EQ(e.suite[1], 0x2F);
    EXPECT_EQ(e.extendedMasterSecret, 1);
    EXPECT_EQ(e.lastUsed, static_cast<uint32_t>(gNow));
    EXPECT_EQ(memcmp(e.masterKey, s.masterKey, 48), 0);
    EXPECT_STREQ(e.info.subject, "/CN=callserver");
}

TEST_F(ClntCache, TypesTwoAndThreeToOneServerKeepTwoEntries) {
    // Host and port are equal in both stores, so only the application type keeps them apart. The
    // last lookup shows that the port counts as well.
    ASSERT_EQ(clpCacheStore("h", 443, CLNT_PROXY_APP_HTTPS_SSL3, session(1), nullptr, "t"), 0);
    ASSERT_EQ(clpCacheStore("h", 443, CLNT_PROXY_APP_HTTPS_TLS1, session(2), nullptr, "t"), 0);
    EXPECT_EQ(used(), 2);
    SecKitTlsSession got{};
    ASSERT_EQ(clpCacheLookup("h", 443, CLNT_PROXY_APP_HTTPS_SSL3, &got, nullptr), 0);
    EXPECT_EQ(got.id[0], 1);
    ASSERT_EQ(clpCacheLookup("h", 443, CLNT_PROXY_APP_HTTPS_TLS1, &got, nullptr), 0);
    EXPECT_EQ(got.id[0], 2);
    EXPECT_NE(clpCacheLookup("h", 444, CLNT_PROXY_APP_HTTPS_TLS1, &got, nullptr), 0);
}

TEST_F(ClntCache, TheLeastRecentlyUsedNonSccpEntryMakesRoomAndSccpEntriesNeverDo) {
    // 31 HTTPS servers, oldest first, and one SCCP server older than all.
    ASSERT_EQ(clpCacheStore("sccp", 2443, CLNT_PROXY_APP_SCCP, session(99), nullptr, "t"), 0);
    // With the SCCP entry these fill all 32 places, each one second younger than the one before,
    // so h0 is the oldest that may be replaced.
    for (int i = 0; i < 31; ++i) {
        ++gNow;
        ASSERT_EQ(clpCacheStore(("h" + std::to_string(i)).c_str(), 443, CLNT_PROXY_APP_CAPF,
                                session(static_cast<unsigned char>(i)), nullptr, "t"),
                  0);
    }
    ++gNow;
    SecKitTlsSession got{};
    // A successful lookup renews the entry's last use, which leaves h1 as the oldest.
    ASSERT_EQ(clpCacheLookup("h0", 443, CLNT_PROXY_APP_CAPF, &got, nullptr), 0);  // h0 now newest
    ++gNow;
    ASSERT_EQ(clpCacheStore("new", 443, CLNT_PROXY_APP_CAPF, session(200), nullptr, "t"), 0);
    EXPECT_EQ(clpCacheLookup("h1", 443, CLNT_PROXY_APP_CAPF, &got, nullptr), 1);
    EXPECT_EQ(clpCacheLookup("h0", 443, CLNT_PROXY_APP_CAPF, &got, nullptr), 0);
    EXPECT_EQ(clpCacheLookup("sccp", 2443, CLNT_PROXY_APP_SCCP, &got, nullptr), 0);

    // All 32 SCCP: a non-SCCP session has nowhere to go; an SCCP one replaces the oldest.
    clpCacheFlush();
    for (int i = 0; i < 32; ++i) {
        ++gNow;
        ASSERT_EQ(clpCacheStore(("s" + std::to_string(i)).c_str(), 2443, CLNT_PROXY_APP_SCCP,
                                session(static_cast<unsigned char>(i)), nullptr, "t"),
                  0);
    }
    // No entry may give way to a web session here, so the store reports 1 and changes nothing.
    EXPECT_EQ(clpCacheStore("web", 443, CLNT_PROXY_APP_HTTPS_TLS1, session(1), nullptr, "t"), 1);
    EXPECT_EQ(clpCacheStore("s32", 2443, CLNT_PROXY_APP_SCCP, session(7), nullptr, "t"), 0);
    EXPECT_EQ(clpCacheLookup("s0", 2443, CLNT_PROXY_APP_SCCP, &got, nullptr), 0)
        << "an SCCP lookup falls back to the last SCCP session";
    // The id is that of the session just stored for s32, not the 0 that s0 had: its own entry was
    // replaced.
    EXPECT_EQ(got.id[0], 7);
    EXPECT_EQ(used(), 32);
}

TEST_F(ClntCache, AnUnseenCallServerIsOfferedTheLastSccpSessionAndOtherTypesNothing) {
    ASSERT_EQ(clpCacheStore("10.1.1.1", 2443, CLNT_PROXY_APP_SCCP, session(5), nullptr, "t"), 0);
    SecKitTlsSession got{};
    // Neither host nor port matches the stored entry; for SCCP the last session is offered anyway.
    ASSERT_EQ(clpCacheLookup("10.9.9.9", 3000, CLNT_PROXY_APP_SCCP, &got, nullptr), 0);
    EXPECT_EQ(got.id[0], 5);
    EXPECT_EQ(clpCacheLookup("10.9.9.9", 3000, CLNT_PROXY_APP_CAPF, &got, nullptr), 1);
}

TEST_F(ClntCache, StoringTheSameSessionAgainChangesNeitherLastUsedNorTheFile) {
    ASSERT_EQ(clpCacheStore("cs", 2443, CLNT_PROXY_APP_SCCP, session(3), nullptr, "t"), 0);
    struct stat before {};
    ASSERT_EQ(stat(file().c_str(), &before), 0);
    gNow += 100;
    ASSERT_EQ(clpCacheStore("cs", 2443, CLNT_PROXY_APP_SCCP, session(3), nullptr, "t"), 0);
    ClpCacheEntry e{};
    ASSERT_EQ(clpCache_entry(0, &e), 0);
    // Still the time of the first store, although the clock has moved on by 100 seconds.
    EXPECT_EQ(e.lastUsed, static_cast<uint32_t>(gNow - 100));
    struct stat after {};
    ASSERT_EQ(stat(file().c_str(), &after), 0);
    // The inode serves as the sign of a rewrite: the test expects a rewritten file to be a new
    // one, as the last check confirms.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was rewritten";
    // Another master key is a new session: stored, dated now, file rewritten.
    SecKitTlsSession other = session(3);
    // The id stays the same and one bit of the key changes, so the comparison of sessions must
    // include the master key.
    other.masterKey[0] ^= 1;
    ASSERT_EQ(clpCacheStore("cs", 2443, CLNT_PROXY_APP_SCCP, other, nullptr, "t"), 0);
    ASSERT_EQ(clpCache_entry(0, &e), 0);
    EXPECT_EQ(e.lastUsed, static_cast<uint32_t>(gNow));
    ASSERT_EQ(stat(file().c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
}

TEST_F(ClntCache, ADamagedFileIsDeletedAtStartAndTheCacheStartsEmpty) {
    struct Row {
        const char* what;
        uint32_t version;
        int32_t count;
        int entries;
    };
    // The last row promises two entries and holds one; the other rows have a version or count that
    // is not accepted. Each of them costs the whole file, even where a complete entry is present.
    const Row rows[] = {{"version 2", 2, 1, 1}, {"count 0", 1, 0, 0}, {"count -3", 1, -3, 0},
                        {"entry cut", 1, 2, 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The cache is closed before the file is replaced, so that the next init reads the new
        // one.
        clpCacheExit();
        writeCache(r.version, r.count, r.entries);
        ASSERT_EQ(clpCacheInit(), 0);
        EXPECT_EQ(access(file().c_str(), F_OK), -1);
        EXPECT_EQ(used(), 0);
    }
}

TEST_F(ClntCache, AFileOfFortySccpEntriesLoadsTheFirst32WithTheirLastUsed) {
    clpCacheExit();
    writeCache(1, 40, 40);
    ASSERT_EQ(clpCacheInit(), 0);
    EXPECT_EQ(used(), 32);
    ClpCacheEntry e{};
    ASSERT_EQ(clpCache_entry(31, &e), 0);
    EXPECT_STREQ(e.host, "10.0.0.32");
    EXPECT_EQ(e.lastUsed, 1031u);
    // Index 32 lies behind the 32 ordinary entries and holds the last SCCP session, the one
    // offered to unseen servers. It is not filled from the file.
    ASSERT_EQ(clpCache_entry(32, &e), 0);
    EXPECT_EQ(e.port, -1) << "loading leaves the last SCCP entry empty";
}

TEST_F(ClntCache, An8021xConnectionNeitherStoresNorReuses) {
    EXPECT_EQ(clpCacheStore("ap", 443, CLNT_PROXY_APP_802_1X, session(1), nullptr, "t"), 1);
    EXPECT_EQ(used(), 0);
    SecKitTlsSession got{};
    EXPECT_EQ(clpCacheLookup("ap", 443, CLNT_PROXY_APP_802_1X, &got, nullptr), 1);
}

TEST_F(ClntCache, FlushEmptiesEveryEntryAndTheUninitialisedCacheTakesNothing) {
    ASSERT_EQ(clpCacheStore("cs", 2443, CLNT_PROXY_APP_SCCP, session(3), nullptr, "t"), 0);
    clpCacheFlushAndDelete();
    EXPECT_EQ(used(), 0);
    EXPECT_EQ(access(file().c_str(), F_OK), -1);
    SecKitTlsSession got{};
    // Any SCCP lookup would find the last session if it were still kept, so a miss shows that the
    // flush dropped that one too.
    EXPECT_EQ(clpCacheLookup("x", 1, CLNT_PROXY_APP_SCCP, &got, nullptr), 1);
    ClpCacheEntry e{};
    ASSERT_EQ(clpCache_entry(0, &e), 0);
    EXPECT_EQ(e.version, 0xFFFFFFFFu);
    // An emptied entry is dated 604800 seconds, or seven days, before now.
    EXPECT_EQ(e.lastUsed, static_cast<uint32_t>(gNow - 604800));
    EXPECT_EQ(deleteCacheEntry(nullptr), 1);
    clpCacheExit();
    EXPECT_EQ(clpCacheStore("cs", 2443, CLNT_PROXY_APP_SCCP, session(3), nullptr, "t"), 1);
}

// ---- against a real server ---------------------------------------------------------------

int acceptAll(SecKitTls*, SecKitCert* const*, int count, int*) { return count > 0 ? 1 : 0; }

// The parameter is the version flag given to openssl s_server. One certificate is made for the
// whole suite, while server, context and cache are new for each run.
class ClntCacheResume : public ClntCache, public ::testing::WithParamInterface<const char*> {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/clnt_cache_pki.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        pki_ = tmpl;
        ASSERT_TRUE(kitpeers::pki("cert " + pki_ + "/srv --subject '/CN=callserver'"));
    }
    static void TearDownTestSuite() { kitpeers::run("rm -rf " + kitpeers::quote(pki_)); }
    // The server stops before the base class removes the directory that holds its log.
    void TearDown() override {
        server_.stop();
        secKit_tlsCtxFree(ctx_);
        ClntCache::TearDown();
    }
    // One handshake on a new connection: 1 resumed, 0 full, -1 failed.
    int handshake(bool offer) {
        SecKitTls* tls = secKit_tlsNew(ctx_);
        const int fd = kitpeers::connectLoopback(server_.port());
        if (!tls || fd < 0 || secKit_tlsSetFd(tls, fd) != 0)
            return -1;
        // The session has to be set before the connect, because the ClientHello carries the offer.
        if (offer)
            clpCacheGet(tls, "127.0.0.1", server_.port(), CLNT_PROXY_APP_SCCP, nullptr, "t");
        int rc = -1;
        if (secKit_tlsConnect(tls) == 1) {
            rc = secKit_tlsSessionReused(tls);
            // Only a full handshake yields a new session to store; a resumed one came from the
            // cache.
            if (!rc)
                clpCachePut(tls, "127.0.0.1", server_.port(), CLNT_PROXY_APP_SCCP, nullptr, "t");
            secKit_tlsShutdown(tls);
        }
        secKit_tlsFree(tls);
        close(fd);
        return rc;
    }
    static std::string pki_;
    kitpeers::SServer server_;
    SecKitTlsCtx* ctx_ = nullptr;
};
std::string ClntCacheResume::pki_;

TEST_P(ClntCacheResume, ASessionRebuiltFromTheCacheResumesAlsoAfterARestart) {
    // Server and client are both held to one suite, the one a stored session would name again.
    // Security level 0 is there for the TLS 1.0 run.
    ASSERT_TRUE(server_.start({"-cert", pki_ + "/srv.pem", "-key", pki_ + "/srv.key.pem",
                               GetParam(), "-cipher", "AES128-SHA:@SECLEVEL=0"},
                              dir_ + "/s_server.log"));
    ctx_ = secKit_tlsClientCtxNew(nullptr, acceptAll, nullptr);
    ASSERT_NE(ctx_, nullptr);
    ASSERT_EQ(secKit_tlsCtxSetCiphers(ctx_, "AES128-SHA"), 0);
    // Nothing is offered, so the handshake is full and fills the cache for the next one.
    EXPECT_EQ(handshake(false), 0);
    EXPECT_EQ(handshake(true), 1) << server_.output();
    clpCacheExit();  // a restart: only the file is left
    ASSERT_EQ(clpCacheInit(), 0);
    EXPECT_EQ(handshake(true), 1) << server_.output();
    clpCacheFlushAndDelete();
    // The client still makes its offer call, but with memory and file both emptied there is
    // nothing to resume, so the handshake is full again.
    EXPECT_EQ(handshake(true), 0);
}

// Both versions can resume by session id and master key, the fields that a cache entry holds.
INSTANTIATE_TEST_SUITE_P(Versions, ClntCacheResume, ::testing::Values("-tls1_2", "-tls1"));

}  // namespace
