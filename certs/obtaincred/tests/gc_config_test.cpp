// The enrolment configuration: defaults, file, command line, check, tree and
// the subject name file (read back with openssl).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "certs_status.h"
#include "gc_common.h"
#include "gc_config.h"
#include "kit_peers.h"
#include "product_settings.h"
#include "sec_kit.h"

using kitpeers::quote;
using kitpeers::run;

namespace {

// The platform readers are plain functions without a context argument, so the tests steer them
// through these globals. SetUp restores all three before each test.
const char* gPid = "ZR-MoskG";
const char* gMac = "001122AABBCC";
bool gMfgOk = true;

// Stands in for the manufacturing record. On failure it returns before touching the output, so the
// caller gets no partial record.
int fakeMfg(MfgInfo* out) {
    if (!gMfgOk)
        return -1;
    // The copies below add no terminator of their own, so this zero fill is what ends a value
    // shorter than its field.
    memset(out, 0, sizeof *out);
    memcpy(out->pid, gPid, strnlen(gPid, sizeof out->pid));  // no NUL when it fills the field
    // The 11 characters of the serial number. They turn up again as the default SCEP challenge.
    memcpy(out->sn, "FCH1234ABCD", 11);
    return 0;
}
// A null gMac plays a failed read: the text is made empty and -1 returned. A short value such as
// "0011" is returned as a success, which leaves its length for the caller to judge.
int fakeMac(char* text) {
    if (!gMac) {
        text[0] = '\0';
        return -1;
    }
    // The buffer limit of 13 is the 12 hex digits of a MAC plus the terminator.
    snprintf(text, 13, "%s", gMac);
    return 0;
}

// Each test gets a temporary directory with its own product settings, fake platform readers and
// log file. Console output goes to a temporary stream of its own, so that console() can compare it
// exactly.
class GcConfig : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gc_config_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        const std::string conf = at("product.conf");
        // The CA host is the only product setting given. The default CA URL is built from it, so
        // the file has to be in place before GC_initConfig runs.
        write(conf, "obtaincred.ca.host=ca.test.example\n");
        ASSERT_EQ(chmod(conf.c_str(), 0600), 0);
        prodSet_setPath(conf.c_str());
        gPid = "ZR-MoskG";
        gMac = "001122AABBCC";
        gMfgOk = true;
        // Installed before a test calls GC_initConfig, which takes the common name and the
        // challenge from these readers.
        GC_setPlatformReaders(fakeMfg, fakeMac);
        log_ = tmpfile();
        console_ = tmpfile();
        GC_setStdStreams(console_, log_);
        GC_setLogOptions(1, 1, 1);
        ASSERT_EQ(GC_initLog(at("gc.log").c_str()), 0);
    }
    // The log is closed and the streams detached before the FILE handles are closed. Readers and
    // settings path go back to null, so that nothing points into this test's data afterwards.
    void TearDown() override {
        GC_closeLog();
        GC_setStdStreams(nullptr, nullptr);
        GC_setLogOptions(0, 0, 0);
        fclose(log_);
        fclose(console_);
        GC_setPlatformReaders(nullptr, nullptr);
        prodSet_setPath(nullptr);
        ASSERT_EQ(system(("rm -rf " + quote(root_)).c_str()), 0);
    }
    std::string at(const std::string& n) const { return root_ + "/" + n; }
    // Binary mode writes the text byte for byte, so the rows control carriage returns, tabs and a
    // missing last line feed themselves.
    void write(const std::string& path, const std::string& text) {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    std::string logText() {
        // A null argument flushes all open output streams, so log lines still held in a buffer
        // reach the file before cat reads it.
        fflush(nullptr);
        return run("cat " + quote(at("gc.log")));
    }
    GC_config defaults() {
        GC_config c;
        EXPECT_EQ(GC_initConfig(&c), 0);
        // GC_initConfig prints the MAC banner. Reading it here throws it away, so a later
        // console() call sees just what the test itself caused.
        console();
        return c;
    }
    // What reached the console stream since the last call.
    std::string console() {
        // The stream is written by the library and read here through the same FILE, and C requires
        // a flush and a reposition between the two.
        fflush(console_);
        rewind(console_);
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, console_)) > 0) s.append(buf, n);
        // ftruncate shortens the file but does not move the stream's position. Without this rewind
        // the next output would start at the old offset and leave a gap of zero bytes before it.
        rewind(console_);
        if (ftruncate(fileno(console_), 0) != 0) ADD_FAILURE();
        return s;
    }
    std::string root_;
    FILE* log_ = nullptr;
    FILE* console_ = nullptr;
};

}  // namespace

// The defaults: the tree, the CA URL from the product setting, the challenge and the common name.
TEST_F(GcConfig, DefaultsFromTheManufacturingRecordAndTheMac) {
    GC_config c;
    console();
    ASSERT_EQ(GC_initConfig(&c), 0);
    EXPECT_EQ(console(), "***********8888Phone MAC=001122AABBCC\n");
    EXPECT_EQ(c.configured, 1);
    // The name is the product id, then "-QDN", then the MAC: 8 + 4 + 12 = 24 characters.
    EXPECT_STREQ(c.subjectText[GC_SUBJ_CN], "ZR-MoskG-QDN001122AABBCC");
    EXPECT_STREQ(c.subjectText[GC_SUBJ_O], "Varlo Systems Inc.");
    EXPECT_STREQ(c.subjectText[GC_SUBJ_OU], "EVRBU");
    EXPECT_STREQ(c.scepChallenge, "FCH1234ABCD");
    // The scheme and the path are fixed by the defaults, and the host comes from the settings file
    // written in SetUp.
    EXPECT_STREQ(c.caUrl, "http://ca.test.example/certsrv/mscep/mscep.dll");
    EXPECT_EQ(c.caType, 3);
    EXPECT_EQ(c.keySize, 2048);
    EXPECT_EQ(c.hashType, 2);
    EXPECT_EQ(c.fetchRetries, 2);
    EXPECT_EQ(c.retrySeconds, 5);
    // Six 32-bit values compared as one block of 24 bytes, so the zeros at the end are checked as
    // well.
    const int32_t eku[6] = {1, 1, 2, 0, 0, 0};
    EXPECT_EQ(memcmp(c.extKeyUsageEnable, eku, sizeof eku), 0);
    char p[512];
    // Just the path text is built here. The default tree lies outside the temporary directory, so
    // this test does not create it.
    EXPECT_STREQ(GC_dirPath(&c, GC_DIR_CERT, p, sizeof p), "/flash1/dovrCert/certs");
    EXPECT_STREQ(GC_dirPath(&c, GC_DIR_MISC, p, sizeof p), "/flash1/dovrCert/misc");
    // workDir is empty by default, which leaves the base directory with a trailing slash.
    EXPECT_STREQ(GC_workPath(&c, p, sizeof p), "/flash1/dovrCert/");
    GC_app app{};
    EXPECT_EQ(GC_setup(&c, &app), 1);  // not configured yet
    // GC_configApp checks the configuration and sets app.configured. GC_setup refuses with 1
    // before this call and is expected to succeed after it.
    EXPECT_EQ(GC_configApp(&c, &app), 0);
    EXPECT_EQ(app.configured, 1);
    // The path names a file that does not exist, so GC_setup has to bring up the library's random
    // generator without the hardware source. It is set before the call because setup is where that
    // source is used.
    GC_setHwRngPath((root_ + "/no_rng").c_str());
    ASSERT_EQ(GC_setup(&c, &app), 0);
    EXPECT_EQ(app.libReady, 1);
    // Two draws of 32 bytes must differ. With a working generator the chance of equal draws is 1
    // in 2 to the power of 256, so the check does not fail at random.
    unsigned char a[32], b[32];
    EXPECT_EQ(secKit_libRandomDraw(a, sizeof a), 0);
    EXPECT_EQ(secKit_libRandomDraw(b, sizeof b), 0);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    GC_cleanup(&app);
    EXPECT_EQ(app.lib, nullptr);
    GC_setHwRngPath(nullptr);
    // Type 4 is refused although app was configured before, so GC_setup checks the type itself and
    // does not rely on the earlier check.
    c.caType = 4;
    EXPECT_EQ(GC_setup(&c, &app), 1);
    EXPECT_NE(logText().find("GC_setup: unsupported CA type"), std::string::npos);
}

// The common name's sources: a blank in the product id, a long id, no MAC, no record.
TEST_F(GcConfig, CommonNameCases) {
    // init is the expected result of GC_initConfig, and check is the log text with which
    // GC_configApp refuses. The two differ: a missing MAC gives init 0 and is still refused by the
    // check.
    struct Row {
        const char* what;
        const char* pid;
        const char* mac;
        bool mfg;
        int init;
        const char* cn;
        const char* check;  // the check's refusal, or null
    };
    // A blank ends the product id, so "ZR-MoskG HS" gives the same name as "ZR-MoskG". The
    // 16-character model would make 16 + 4 + 12 = 32 characters and is refused with kGcErrBadKey,
    // as is a short MAC. A missing source is not an error for GC_initConfig, but it leaves the
    // name empty and the key settings unset, so the check stops at the key type.
    const std::vector<Row> rows = {
        {"a blank in the pid", "ZR-MoskG HS", "001122AABBCC", true, 0, "ZR-MoskG-QDN001122AABBCC", nullptr},
        {"a 16-character model", "ZR-MoskG-ABCDEFG", "001122AABBCC", true, kGcErrBadKey, "", "phone's 'common name' not set"},
        {"no MAC", "ZR-MoskG", nullptr, true, 0, "", "keyType not valid"},
        {"a short MAC", "ZR-MoskG", "0011", true, kGcErrBadKey, "", "phone's 'common name' not set"},
        {"no manufacturing record", "ZR-MoskG", "001122AABBCC", false, 0, "", "keyType not valid"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        gPid = r.pid;
        gMac = r.mac;
        gMfgOk = r.mfg;
        GC_config c;
        console();
        EXPECT_EQ(GC_initConfig(&c), r.init);
        const std::string out = console();
        // With a failed MAC read this message is the whole console output, and it has no line feed
        // at its end.
        if (!r.mac) {
            EXPECT_EQ(out, "********************Reading WLAN Mac Address  failed");
        }
        EXPECT_STREQ(c.subjectText[GC_SUBJ_CN], r.cn);
        GC_app app{};
        EXPECT_EQ(GC_configApp(&c, &app), r.check ? 1 : 0);
        if (r.check) {
            EXPECT_NE(logText().find(r.check), std::string::npos);
        }
        // Even a file that sets the key settings leaves the empty name refused.
        if (r.cn[0] == '\0') {
            c.keyType = 1;
            c.keySize = 2048;
            c.hashType = 2;
            EXPECT_EQ(GC_configApp(&c, &app), 1);
        }
    }
}

// The configuration file: keys, values, refusals with their texts, and what the check says after.
TEST_F(GcConfig, ConfigurationFileTable) {
    // 63 and 64 characters lie on either side of the longest value accepted, and 300 is beyond the
    // longest line of 255.
    const std::string v63(63, 'v'), v64(64, 'v'), long300(300, 'x');
    // status and logLine describe the reading of the file. app and appLine describe the check that
    // follows, which runs only when status is 0. An empty text means that no line is looked for.
    struct Row {
        const char* what;
        std::string text;
        int status;
        std::string logLine;
        std::function<void(const GC_config&)> check;
        int app;  // GC_configApp's result after a good file
        std::string appLine;
    };
    const std::vector<Row> rows = {
        {"comments and blanks only", "# a comment\n\n   \n\t# another\n", 0, "done procssing",
         [](const GC_config& c) { EXPECT_EQ(c.keySize, 2048); }, 0, ""},
        {"ca-url without ca-type", "ca-url http://ca/x\n", kGcErrBadArg,
         "GC_readConfig: need all or none: ca-type, ca-url", nullptr, 0, ""},
        {"key-len 4096", "key-len 4096\n", kGcErrBadArg, "GC_readConfig: invalid key size <4096>",
         nullptr, 0, ""},
        {"key-len 1024", "key-len 1024\n", 0, "", [](const GC_config& c) { EXPECT_EQ(c.keySize, 1024); },
         0, "GC_configApp: using small keySize <1024>"},
        {"key-type dsa", "key-type dsa\n", 0, "", nullptr, 1, "GC_configApp: DSA keyType not supported"},
        {"hash-type md5", "hash-type md5\n", 0, "", nullptr, 0, "GC_configApp: using MD5, not SHA1"},
        {"a key with extra characters in its first word",
         "ca-typeXYZ keon\nca-url\t  http://ca.example/certsrv/mscep/mscep.dll  \t\r\n", 0, "",
         [](const GC_config& c) {
             // The word "ca-typeXYZ" is taken as ca-type, and keon is type 1. In the URL line the
             // tab and blanks before the value and the blanks, tab and carriage return after it
             // are stripped.
             EXPECT_EQ(c.caType, 1);
             EXPECT_STREQ(c.caUrl, "http://ca.example/certsrv/mscep/mscep.dll");
         }, 0, ""},
        {"a 63-character value", "ntp-server " + v63 + "\n", 0, "",
         [v63](const GC_config& c) { EXPECT_EQ(std::string(c.ntpServer), v63); }, 0, ""},
        {"a 64-character value", "# one\nntp-server " + v64 + "\n", kGcErrBadArg,
         "GC_readConfig: ERROR line 2 of", nullptr, 0, ""},
        {"a line over 255 characters", "# " + long300 + "\n", kGcErrBadArg,
         "GC_readConfig: ERROR line 1 of", nullptr, 0, ""},
        {"base-dir /etc", "base-dir /etc\n", kGcErrBadArg, "invalid base dir </etc>", nullptr, 0, ""},
        {"base-dir through ..", "base-dir /flash1/../etc\n", kGcErrBadArg, "invalid base dir", nullptr, 0, ""},
        {"base-dir under /flash1", "base-dir /flash1/enrol\n", 0, "",
         [](const GC_config& c) { EXPECT_STREQ(c.baseDir, "/flash1/enrol"); }, 0, ""},
        {"cert-dir ../x", "cert-dir ../x\n", kGcErrBadArg, "invalid name for cert-dir <../x>", nullptr, 0, ""},
        {"a file name with a folder", "phone-cert-file sub/phone.crt\n", kGcErrBadArg,
         "invalid name for phone-cert-file", nullptr, 0, ""},
        {"the challenge", "scep-challenge Sesame-77\n", 0,
         "getParamValue: got param <scep-challenge> value <****>",
         [](const GC_config& c) { EXPECT_STREQ(c.scepChallenge, "Sesame-77"); }, 0, ""},
        {"an unknown key after a comment", "# c\nfoo bar\n", kGcErrBadArg,
         "GC_readConfig: ERROR line 2 of", nullptr, 0, ""},
        {"a key without a value", "http-proxy-url\n", kGcErrBadArg, "getValue: no value", nullptr, 0, ""},
        {"an empty value", "work-dir   \n", 0, "getParamValue: empty value for param <work-dir>",
         [](const GC_config& c) { EXPECT_STREQ(c.workDir, ""); }, 0, ""},
        {"a last line without a line feed", "phone-cert-file mine.crt", 0, "",
         [](const GC_config& c) { EXPECT_STREQ(c.phoneCertFile, "mine.crt"); }, 0, ""},
        {"an unknown CA type", "ca-type acme\nca-url http://x/y\n", kGcErrBadArg,
         "GC_readConfig: invalid CA type <acme>", nullptr, 0, ""},
        {"an unknown hash", "hash-type sha256\n", kGcErrBadArg, "invalid hash type <sha256>", nullptr, 0, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Fresh defaults for each row, so a value set by one file cannot carry over into the next
        // row's checks.
        GC_config c = defaults();
        write(at("obtaincred.cfg"), r.text);
        const long before = static_cast<long>(logText().size());
        EXPECT_EQ(GC_readConfig(&c, at("obtaincred.cfg").c_str()), r.status);
        // readOk must follow the status in both directions, so a refused file may not leave it at
        // 1.
        EXPECT_EQ(c.readOk, r.status == 0 ? 1 : 0);
        if (r.check)
            r.check(c);
        if (r.status == 0) {
            // A zeroed application state for each row, so GC_configApp's result depends on the
            // configuration alone.
            GC_app app{};
            EXPECT_EQ(GC_configApp(&c, &app), r.app);
        }
        const std::string added = logText().substr(static_cast<size_t>(before));
        for (const std::string& want : {r.logLine, r.appLine}) {
            if (!want.empty()) {
                EXPECT_NE(added.find(want), std::string::npos) << added;
            }
        }
        // Checked for every row, though one row alone writes this challenge. Its value has to
        // appear in the log as asterisks.
        EXPECT_EQ(added.find("Sesame-77"), std::string::npos);
    }
    GC_config c = defaults();
    // A named file that is absent is an error, while a null path means that there is no file to
    // read and counts as a successful read.
    EXPECT_EQ(GC_readConfig(&c, at("missing.cfg").c_str()), kGcErrFile);
    EXPECT_EQ(GC_readConfig(&c, nullptr), 0);
    EXPECT_EQ(c.readOk, 1);
    // The challenge's default is never logged either.
    EXPECT_EQ(logText().find("FCH1234ABCD"), std::string::npos);
}

// The command line: options, their ranges, the configuration file's presence.
TEST_F(GcConfig, CommandLineTable) {
    // The option -f is refused when its file does not exist, so one real file is needed. A comment
    // is enough, as GC_getArgs is tested without reading the configuration.
    write(at("present.cfg"), "# nothing\n");
    const std::string present = at("present.cfg");
    // ret is 1 for refused options and also for -h and -v, which print and stop. usage tells the
    // cases apart: -v and a missing configuration file return 1 without the usage text.
    struct Row {
        std::vector<std::string> argv;
        int ret;
        std::function<void(const GC_args&)> check;
        bool usage;
    };
    // The number of certificates is accepted from 1 to 1000, tested at 0, 1000 and 1001. An option
    // that needs a value refuses both the end of the line and a following option, as in "-p -i".
    // With "-f none" configFile stays null, and -q together with -d leaves debug at 0.
    const std::vector<Row> rows = {
        {{}, 0, [](const GC_args& a) {
             EXPECT_EQ(a.numCerts, 1);
             EXPECT_STREQ(a.logFile, "stdout");
             EXPECT_EQ(a.configFile, nullptr);
             EXPECT_EQ(a.keySize, 0);
         }, false},
        {{"-h"}, 1, nullptr, true},
        {{"-v"}, 1, nullptr, false},
        {{"-n", "0"}, 1, nullptr, true},
        {{"-n", "1001"}, 1, nullptr, true},
        {{"-n", "1000", "-k", "1024", "-c", "-i"}, 0, [](const GC_args& a) {
             EXPECT_EQ(a.numCerts, 1000);
             EXPECT_EQ(a.keySize, 1024);
             EXPECT_EQ(a.cleanStart, 1);
             EXPECT_EQ(a.info, 1);
         }, false},
        {{"-k", "4096"}, 1, nullptr, true},
        {{"-f", "none"}, 0, [](const GC_args& a) { EXPECT_EQ(a.configFile, nullptr); }, false},
        {{"-f", "/nonexistent/obtaincred.cfg"}, 1, nullptr, false},
        {{"-f", present, "-p", "http://proxy:3128", "-l", "none"}, 0, [present](const GC_args& a) {
             EXPECT_EQ(std::string(a.configFile), present);
             EXPECT_STREQ(a.proxyUrl, "http://proxy:3128");
             EXPECT_STREQ(a.logFile, "none");
         }, false},
        {{"-q", "-d"}, 0, [](const GC_args& a) {
             EXPECT_EQ(a.quiet, 1);
             EXPECT_EQ(a.debug, 0);
         }, false},
        {{"-l"}, 1, nullptr, true},
        {{"-p", "-i"}, 1, nullptr, true},
        {{"extra"}, 1, nullptr, true},
        {{"-x"}, 1, nullptr, true},
    };
    for (const Row& r : rows) {
        // The first word takes the place of the program name, so the options start at index 1 as
        // in a real main.
        std::vector<std::string> words = {"obtaincred"};
        words.insert(words.end(), r.argv.begin(), r.argv.end());
        // The pointers refer to the strings in words, which is complete by now. Adding a word
        // later could move the strings and leave these pointers dangling.
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        // The array ends in a null pointer as C requires for argv, and the count passed below does
        // not include it.
        argv.push_back(nullptr);
        SCOPED_TRACE(testing::PrintToString(words));
        // Left uninitialised on purpose of the first row's checks: GC_getArgs has to fill in the
        // defaults itself.
        GC_args a;
        console();
        EXPECT_EQ(GC_getArgs(static_cast<int>(words.size()), argv.data(), &a), r.ret);
        const std::string out = console();
        // Compares presence with expectation, so a usage text printed when none is due fails as
        // well.
        EXPECT_EQ(out.find(" usage:  obtaincred.vxr  [options]\n\r") != std::string::npos, r.usage);
        if (r.usage || r.argv == std::vector<std::string>{"-v"}) {
            EXPECT_NE(out.find(" obtaincred  Version: 1.0, built with <CertC-2.0.1/CryptoC-5.2.2>\n\r"),
                      std::string::npos);
        }
        if (r.check)
            r.check(a);
    }
    GC_config c = defaults();
    // The values are given by position: the key size comes first and the proxy URL last.
    GC_args a{1024, 1, 0, 0, 0, 0, nullptr, "stdout", "http://proxy:3128"};
    // A key size and a proxy given on the command line replace those of the configuration, here
    // 2048 by 1024.
    GC_applyArgs(&c, &a);
    EXPECT_EQ(c.keySize, 1024);
    EXPECT_STREQ(c.httpProxyUrl, "http://proxy:3128");
}

// The tree is made in order; the subject name file holds the slots in order with their string types.
TEST_F(GcConfig, TreeAndSubjectNameFile) {
    GC_config c = defaults();
    // The base directory is moved into the temporary one before GC_setupDirs creates anything.
    snprintf(c.baseDir, sizeof c.baseDir, "%s/dovrCert", root_.c_str());
    snprintf(c.workDir, sizeof c.workDir, "w1");
    snprintf(c.subjectText[GC_SUBJ_C], kGcSubjLen, "US");
    snprintf(c.subjectText[GC_SUBJ_EMAIL], kGcSubjLen, "pki@example.com");
    ASSERT_EQ(GC_setupDirs(&c), 0);
    // find lists directories in no fixed order, so the output is sorted before it is compared.
    EXPECT_EQ(run("cd " + quote(root_) + " && find dovrCert -type d | sort"),
              "dovrCert\ndovrCert/w1\ndovrCert/w1/certs\ndovrCert/w1/keys\ndovrCert/w1/misc\n");
    GC_name n;
    GC_initName(&n);
    EXPECT_EQ(GC_createName(&c, nullptr, &n), kGcErrBadArg);  // slots not set
    ASSERT_EQ(GC_setName(&c, &n), 0);
    GC_app app{};
    ASSERT_EQ(GC_createName(&c, &app, &n), 0);
    const std::string file = c.baseDir + std::string("/w1/misc/phone_name.ber");
    const std::string asn = run("openssl asn1parse -inform DER -in " + quote(file));
    // The expected order is country, organization, unit, e-mail and common name. The e-mail
    // address is an IA5String because its @ is not in the PrintableString character set.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"countryName", "PRINTABLESTRING   :US"},
        {"organizationName", "PRINTABLESTRING   :Varlo Systems Inc."},
        {"organizationalUnitName", "PRINTABLESTRING   :EVRBU"},
        {"emailAddress", "IA5STRING         :pki@example.com"},
        {"commonName", "PRINTABLESTRING   :ZR-MoskG-QDN001122AABBCC"}};
    // Each search starts where the previous value was found, so an attribute that is present but
    // out of order is not found and fails the test.
    size_t pos = 0;
    for (const auto& [type, value] : want) {
        const size_t t = asn.find(":" + type, pos);
        ASSERT_NE(t, std::string::npos) << type << "\n" << asn;
        const size_t v = asn.find(value, t);
        // "prim:" and the blank after it are 6 characters, so the string type must stand exactly
        // there in the first line after the attribute's name. This keeps a later attribute's value
        // from being accepted for this one.
        EXPECT_EQ(v, asn.find("prim:", t + 1) + 6) << value << "\n" << asn;
        pos = v;
    }
    size_t count = 0;
    // There must be one OBJECT line per expected attribute, so an empty subject slot may not leave
    // an entry in the file.
    for (size_t p = 0; (p = asn.find("OBJECT", p)) != std::string::npos; ++p) ++count;
    EXPECT_EQ(count, want.size());

    // The character & is not allowed in a PrintableString, so the organization cannot be encoded
    // with the type its attribute uses.
    snprintf(c.subjectText[GC_SUBJ_O], kGcSubjLen, "A&B");
    // The slots hold what GC_setName took from the configuration, so it has to run again after the
    // text changes. It accepts the value, and the refusal comes from GC_createName.
    ASSERT_EQ(GC_setName(&c, &n), 0);
    EXPECT_EQ(GC_createName(&c, &app, &n), kGcErrTagMismatch);
    EXPECT_NE(logText().find("value tag is incompatible with attr type for <A&B>"), std::string::npos);

    // A zeroed configuration has an empty base directory, which is refused before anything is
    // created.
    GC_config empty{};
    EXPECT_EQ(GC_setupDirs(&empty), kGcErrBadArg);
    EXPECT_NE(logText().find("GC_setupDirs: base dir not configured"), std::string::npos);
    // The parent "nofolder" does not exist, and GC_setupDirs does not create missing levels above
    // the base directory.
    snprintf(c.baseDir, sizeof c.baseDir, "%s/nofolder/deeper", root_.c_str());
    EXPECT_NE(GC_setupDirs(&c), 0);
    EXPECT_NE(logText().find("GC_setupDirs: base-dir creation failed"), std::string::npos);
}
