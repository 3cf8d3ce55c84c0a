// The enrolment program's configuration: built-in defaults (several from the
// manufacturing record and the WLAN MAC), then the configuration file, then
// the command line; the consistency check, the directory tree and the
// subject name file. One thread.
#pragma once

#include <cstdint>

#include "cfg_record.h"

struct SecKitLib;
struct SecKitCert;

constexpr int kGcTextLen = 128;
constexpr int kGcSubjLen = 32;
constexpr int kGcSubjSlots = 7;
constexpr int kGcValueMax = 63;   // longest value of a configuration line
constexpr int kGcLineMax = 255;   // longest configuration line
// Subject slots, in the name's order.
enum GcSubj { GC_SUBJ_C = 0, GC_SUBJ_ST, GC_SUBJ_L, GC_SUBJ_O, GC_SUBJ_OU, GC_SUBJ_EMAIL, GC_SUBJ_CN };
enum GcCaType { GC_CA_KEON = 1, GC_CA_VERISIGN = 2, GC_CA_MICROSOFT = 3 };

struct GC_config {
    int32_t configured;
    int32_t readOk;
    int32_t verifyMode;
    char baseDir[kGcTextLen];
    char workDir[kGcTextLen];
    char certDir[kGcTextLen];
    char keyDir[kGcTextLen];
    char miscDir[kGcTextLen];
    char infoFile[kGcTextLen];
    int32_t caType;
    char caUrl[kGcTextLen];
    char httpProxyUrl[kGcTextLen];
    char caIssuerName[kGcTextLen];
    int32_t fetchRetries;
    int32_t retrySeconds;
    char scepJurisdiction[32];
    char scepChallenge[kGcTextLen];  // a secret: never logged
    int32_t waitingPolls;
    char caTrustedCertFile[kGcTextLen];
    char caRecipientCertFile[kGcTextLen];
    char caRootCertFile[kGcTextLen];
    char phoneCertFile[kGcTextLen];
    char phoneKeyBaseName[kGcTextLen];
    char phoneNameFile[kGcTextLen];
    char phoneExtnFile[kGcTextLen];
    char allWellFile[kGcTextLen];
    char subjectText[kGcSubjSlots][kGcSubjLen];
    int32_t keyUsageEnable[5];
    int32_t extKeyUsageEnable[6];
    int32_t keyType;  // 1 RSA, 2 DSA
    int32_t keySize;
    int32_t hashType;  // 1 MD5, 2 SHA-1
    char ntpServer[kGcTextLen];
};

struct GC_args {
    int32_t keySize;  // 0: not given
    int32_t numCerts;
    int32_t cleanStart;
    int32_t info;
    int32_t debug;
    int32_t quiet;
    const char* configFile;  // null or "none": defaults only
    const char* logFile;
    const char* proxyUrl;
};

struct GC_nameSlot {
    int32_t present;
    const char* oid;
    int32_t oidLen;
    int32_t tag;  // 19 PrintableString, 22 IA5String
    char value[kGcSubjLen];
};
struct GC_name {
    int32_t configured;
    int32_t ready;
    GC_nameSlot slot[kGcSubjSlots];
};

// The application record: configured by GC_configApp.
struct GC_app {
    int32_t configured;
    int32_t libReady;  // GC_setup made the library context
    SecKitLib* lib;
    SecKitCert* phoneCert;  // the granted certificate, once loaded
};

// Tests: the manufacturing record and the WLAN MAC, each 0 when filled
// (null: the platform's calls).
using GcMfgReader = int (*)(MfgInfo* out);
using GcMacReader = int (*)(char* text);
void GC_setPlatformReaders(GcMfgReader mfg, GcMacReader mac);

int GC_initConfig(GC_config* cfg);
int GC_readConfig(GC_config* cfg, const char* path);
int GC_getArgs(int argc, char** argv, GC_args* args);
// The command line over the file: -k and -p.
void GC_applyArgs(GC_config* cfg, const GC_args* args);
int GC_configApp(const GC_config* cfg, GC_app* app);
void GC_initName(GC_name* name);
int GC_setName(const GC_config* cfg, GC_name* name);
int GC_createName(const GC_config* cfg, GC_app* app, const GC_name* name);
int GC_setupDirs(const GC_config* cfg);
// The library context of a configured record, its generator checked and
// seeded (GC_setupLibRandom); GC_cleanup releases it.
int GC_setup(const GC_config* cfg, GC_app* app);
void GC_cleanup(GC_app* app);

// Paths of the tree: baseDir/workDir[/]dir, and the files beside them.
enum GcDir { GC_DIR_CERT, GC_DIR_KEY, GC_DIR_MISC };
const char* GC_dirPath(const GC_config* cfg, GcDir which, char* out, unsigned size);
const char* GC_workPath(const GC_config* cfg, char* out, unsigned size);
