// What the enrolment's unit tests share: a temporary folder with the product
// settings, a fixed manufacturing record and MAC, the logger on files of the
// folder, and the handset key's PKCS#1 file in pki.py's forms.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "encfile.h"
#include "gc_common.h"
#include "gc_config.h"
#include "gc_key.h"
#include "kit_peers.h"
#include "product_settings.h"

namespace gctest {

inline int fakeMfgKey(unsigned char out[kEncMfgInfoLen]) {
    for (unsigned i = 0; i < kEncMfgInfoLen; ++i) out[i] = static_cast<unsigned char>(0x47u ^ i);
    return 0;
}
inline int platformMfg(MfgInfo* out) {
    memset(out, 0, sizeof *out);
    memcpy(out->pid, "ZR-MoskG", 8);
    memcpy(out->sn, "FCH1234ABCD", 11);
    return 0;
}
inline int platformMac(char* text) {
    snprintf(text, 13, "001122AABBCC");
    return 0;
}
constexpr const char* kCn = "ZR-MoskG-QDN001122AABBCC";

class GcTree : public ::testing::Test {
protected:
    // Extra product settings (lines), set by a derived constructor.
    std::string settings_;

    void SetUp() override {
        char tmpl[] = "/tmp/gc_tree_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        const std::string conf = at("product.conf");
        ASSERT_EQ(system(("cp " + kitpeers::quote(HANDSET_PRODUCT_CONF) + " " + kitpeers::quote(conf) +
                          " && chmod 0600 " + kitpeers::quote(conf)).c_str()), 0);
        // A setting given here replaces the file's own (the first one read wins).
        for (size_t p = 0, q; (q = settings_.find('\n', p)) != std::string::npos; p = q + 1) {
            const std::string line = settings_.substr(p, q - p);
            const std::string key = line.substr(0, line.find('='));
            ASSERT_EQ(system(("sed -i '/^" + key + "=/d' " + kitpeers::quote(conf) + " && echo " +
                              kitpeers::quote(line) + " >> " + kitpeers::quote(conf)).c_str()), 0);
        }
        prodSet_setPath(conf.c_str());
        encfile_setMfgInfoSource(fakeMfgKey);
        GC_setPlatformReaders(platformMfg, platformMac);
        log_ = tmpfile();
        console_ = tmpfile();
        GC_setStdStreams(console_, log_);
        GC_setLogOptions(1, 1, 1);
        ASSERT_EQ(GC_initLog(at("gc.log").c_str()), 0);
    }
    void TearDown() override {
        GC_closeLog();
        GC_setStdStreams(nullptr, nullptr);
        GC_setLogOptions(0, 0, 0);
        fclose(log_);
        fclose(console_);
        GC_setPlatformReaders(nullptr, nullptr);
        encfile_setMfgInfoSource(nullptr);
        prodSet_setPath(nullptr);
        const std::string q = kitpeers::quote(root_);
        ASSERT_EQ(system(("chmod -R u+w " + q + " 2>/dev/null; rm -rf " + q).c_str()), 0);
    }
    std::string at(const std::string& n) const { return root_ + "/" + n; }
    std::string logText() {
        fflush(nullptr);
        return kitpeers::run("cat " + kitpeers::quote(at("gc.log")));
    }
    // The defaults with the tree in the folder, no work folder, RSA 1024.
    void treeConfig(GC_config* c) {
        ASSERT_EQ(GC_initConfig(c), 0);
        ASSERT_STREQ(c->subjectText[GC_SUBJ_CN], kCn);
        snprintf(c->baseDir, sizeof c->baseDir, "%s/dovrCert", root_.c_str());
        c->workDir[0] = '\0';
        c->caType = GC_CA_VERISIGN;
        c->keyType = 1;
        c->keySize = 1024;
        ASSERT_EQ(GC_setupDirs(c), 0);
    }
    // The key GC_genKey wrote as base.pem, base.pkcs1.der and base.pkcs8.der.
    void exportKey(const GC_config& c, const std::string& base) {
        char p[600];
        unsigned char* d = nullptr;
        unsigned int n = 0;
        ASSERT_EQ(ReadDataFromEncryptFile(&d, &n, GC_keyPath(&c, GC_KF_PKCS1, p, sizeof p)), 0);
        kitpeers::writeFile(base + ".pkcs1.der", kitpeers::Bytes(d, d + n), 0600);
        free(d);
        kitpeers::run("openssl rsa -inform DER -in " + kitpeers::quote(base + ".pkcs1.der") +
                      " -traditional -out " + kitpeers::quote(base + ".pem") + " 2>/dev/null");
        kitpeers::run("openssl pkcs8 -topk8 -nocrypt -in " + kitpeers::quote(base + ".pem") +
                      " -outform DER -out " + kitpeers::quote(base + ".pkcs8.der"));
    }
    std::string root_;
    FILE* log_ = nullptr;
    FILE* console_ = nullptr;
};

}  // namespace gctest
