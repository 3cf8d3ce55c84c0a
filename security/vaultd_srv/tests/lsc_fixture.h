// Private roots for vaultd's resources, keys and certificates from pki.py,
// and helpers that plant MIC and LSC files as their writers would.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "encfile.h"
#include "kit_peers.h"
#include "product_settings.h"
#include "sec_kit.h"
#include "sec_log.h"
#include "sec_log_capture.h"
#include "sec_res.h"

namespace lscfix {

using kitpeers::Bytes;

// The pool counts the kit's allocations only when installed before the first.
inline const int kPoolInstalled = secRes_installPool();

// One CA; identities A and B (the LSC before and after an update), the MIC
// and a key of none of them. Made once per process.
struct Files {
    std::string dir;
    Bytes certA, keyA, certB, keyB, micCert, micKey, otherKey, keyA8;
};

inline const Files& files() {
    static Files f = [] {
        Files r;
        char tmpl[] = "/tmp/vaultd_lsc_pki.XXXXXX";
        if (!mkdtemp(tmpl))
            return r;
        r.dir = tmpl;
        auto at = [&](const char* n) { return r.dir + "/" + n; };
        const bool ok =
            kitpeers::pki("cert " + at("ca") + " --ca --subject '/O=Example/CN=Test CAPF'") &&
            kitpeers::pki("cert " + at("a") + " --issuer " + at("ca") +
                          " --serial 0x0A01 --subject '/CN=SEP0011AA/OU=LSC/O=Example'") &&
            kitpeers::pki("cert " + at("b") + " --issuer " + at("ca") +
                          " --serial 0x0B02 --subject '/CN=SEP0011BB/OU=LSC/O=Example'") &&
            kitpeers::pki("cert " + at("mic") + " --issuer " + at("ca") +
                          " --serial 0x4D --subject '/CN=SEP0011MIC/OU=MIC/O=Example'") &&
            kitpeers::pki("key " + at("other"));
        if (!ok)
            return r;
        r.certA = kitpeers::readFile(at("a.der"));
        r.keyA = kitpeers::readFile(at("a.key.pkcs1.der"));
        r.keyA8 = kitpeers::readFile(at("a.key.pkcs8.der"));
        r.certB = kitpeers::readFile(at("b.der"));
        r.keyB = kitpeers::readFile(at("b.key.pkcs1.der"));
        r.micCert = kitpeers::readFile(at("mic.der"));
        r.micKey = kitpeers::readFile(at("mic.key.pkcs1.der"));
        r.otherKey = kitpeers::readFile(at("other.pkcs1.der"));
        return r;
    }();
    return f;
}

inline int fakeMfg(unsigned char out[kEncMfgInfoLen]) {
    for (unsigned i = 0; i < kEncMfgInfoLen; ++i)
        out[i] = static_cast<unsigned char>(i * 7 + 3);
    return 0;
}

inline Bytes sha1(const Bytes& b) {
    unsigned char d[kSecKitMaxDigestLen];
    unsigned n = 0;
    secKit_digest(SEC_KIT_SHA1, b.data(), b.size(), d, &n);
    return Bytes(d, d + n);
}

// The 42-byte hash file of a certificate and a plain key.
inline Bytes hashOf(const Bytes& cert, const Bytes& key) {
    Bytes h;
    h.push_back(1);
    const Bytes c = sha1(cert), k = sha1(key);
    h.insert(h.end(), c.begin(), c.end());
    h.push_back(2);
    h.insert(h.end(), k.begin(), k.end());
    return h;
}

inline mode_t modeOf(const std::string& path) {
    struct stat sb {};
    return lstat(path.c_str(), &sb) == 0 ? sb.st_mode & 07777 : 0;
}

inline bool exists(const std::string& path) {
    struct stat sb {};
    return lstat(path.c_str(), &sb) == 0;
}

// The resources over folders of the test; the log collected.
class Roots : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(files().certA.empty()) << "pki.py made no files";
        char tmpl[] = "/tmp/vaultd_lsc.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const std::string conf = dir_ + "/product.conf";
        ASSERT_TRUE(kitpeers::writeFile(conf, kitpeers::readFile(HANDSET_PRODUCT_CONF), 0600));
        prodSet_setPath(conf.c_str());
        encfile_setMfgInfoSource(fakeMfg);
        secRes_setRoots((dir_ + "/flash0sec").c_str(), (dir_ + "/varsec").c_str());
        secRes_setMicDir((dir_ + "/dovrCert").c_str());
        mkdir((dir_ + "/dovrCert").c_str(), 0755);
        mkdir((dir_ + "/dovrCert/certs").c_str(), 0755);
        mkdir((dir_ + "/dovrCert/keys").c_str(), 0755);
        ASSERT_EQ(secRes_createDirTree(), 0);
        setEmemSize(kSecPoolMaxKb);  // vaultd's own default
        secSetSyslog(1);
        secLog_setTestSink(secLogCaptureSink);
        secLogCaptureClear();
    }
    void TearDown() override {
        if (HasFailure()) {
            SecLogCapture& c = secLogCapture();
            std::lock_guard<std::mutex> g(c.lock);
            for (const auto& l : c.lines)
                fprintf(stderr, "log: %s\n", l.c_str());
        }
        secRes_resetHooks();
        secRes_setCipherList("");
        freeResources();
        secLog_setTestSink(nullptr);
        secSetSyslog(0);
        encfile_setMfgInfoSource(nullptr);
        prodSet_setPath(nullptr);
        secRes_setRoots(nullptr, nullptr);
        secRes_setMicDir(nullptr);
        kitpeers::run("rm -rf " + kitpeers::quote(dir_));
    }

    std::string lsc(const std::string& name) const { return dir_ + "/flash0sec/lsc0/" + name; }
    std::string cache() const { return dir_ + "/varsec/clntSessCache"; }

    // The LSC's three files (or their backups with suffix ".old") as the store writes them.
    void plantLsc(const Bytes& cert, const Bytes& key, const std::string& suffix = "",
                  const Bytes* hash = nullptr, mode_t mode = 0600) {
        ASSERT_TRUE(kitpeers::writeFile(lsc("phone.crt" + suffix), cert, mode));
        // The key's file key comes from the path it is read under: a backup is
        // written there and renamed, as the store makes its backups.
        const std::string keyPath = lsc("phoneKey.pvt");
        const bool keep = !suffix.empty() && exists(keyPath);
        if (keep) {
            ASSERT_EQ(rename(keyPath.c_str(), (keyPath + ".keep").c_str()), 0);
        }
        ASSERT_EQ(WriteDataToEncryptFile(key.data(), static_cast<unsigned>(key.size()),
                                         keyPath.c_str()), 0);
        if (!suffix.empty()) {
            ASSERT_EQ(rename(keyPath.c_str(), (keyPath + suffix).c_str()), 0);
        }
        if (keep) {
            ASSERT_EQ(rename((keyPath + ".keep").c_str(), keyPath.c_str()), 0);
        }
        ASSERT_TRUE(kitpeers::writeFile(lsc("hash" + suffix), hash ? *hash : hashOf(cert, key),
                                        mode));
    }

    void plantMic(const Bytes& cert, const Bytes& key) {
        ASSERT_TRUE(kitpeers::writeFile(dir_ + "/dovrCert/certs/phone.crt", cert, 0644));
        const std::string k = dir_ + "/dovrCert/keys/phoneKey.pvtPKCS1";
        ASSERT_EQ(WriteDataToEncryptFile(key.data(), static_cast<unsigned>(key.size()), k.c_str()),
                  0);
    }

    // The loaded identity's certificate bytes (empty when absent).
    static Bytes loadedCert(int which) {
        SecFile c{}, k{};
        if (secRes_identityBytes(which, &c, &k) != 0)
            return {};
        Bytes out(c.data, c.data + c.len);
        secFreeFile(&c);
        secFreeFile(&k);
        return out;
    }

    std::string dir_;
};

}  // namespace lscfix
