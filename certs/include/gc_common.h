// The enrolment tool's logger and file helpers (obtaincred, libkeysmith).
// Single-threaded: the logger's state is process-wide and unguarded.
// Never hand a secret (password, key bytes) to the logger or GC_hexDump.
#pragma once

#include <cstddef>
#include <cstdio>

enum GcLogLevel { GC_DBUG = 0, GC_INFO = 1, GC_WARN = 2, GC_EROR = 3, GC_SYSL = 4 };

// -q, -i, -d. Quiet drops the console stream (it is standard output otherwise).
void GC_setLogOptions(int quiet, int infoOn, int debugOn);
// Tests: the streams that stand for standard output and standard error
// (null restores them). Call before GC_setLogOptions and GC_initLog.
void GC_setStdStreams(FILE* out, FILE* err);

int GC_initLog(const char* logFileName);
void GC_closeLog();
void GC_log(const char* file, int line, int level, int status, const char* text);
void GC_logPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void GC_fmtMsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void GC_hexDump(const char* label, const unsigned char* data, unsigned int len);
void GC_printVersion();
// Standard output, or the stream a test put in its place.
FILE* GC_stdout();
const char* GC_levelName(int level);

#define GC_LOG(level, status, text) GC_log(GC_SRCFILE, __LINE__, (level), (status), (text))
// A formatted line: the text goes through the pending text.
#define GC_LOGF(level, status, ...)                                        \
    do {                                                                   \
        GC_fmtMsg(__VA_ARGS__);                                            \
        GC_log(GC_SRCFILE, __LINE__, (level), (status), nullptr);          \
    } while (0)

// Files and directories. Each logs its outcome at debug level.
int GC_saveToFile(const unsigned char* data, unsigned int len, const char* path);
int GC_binToAscii(const unsigned char* data, unsigned int len, char* buf, const char* sep);
int GC_createFile(const char* path);
int GC_setPermission(const char* path, unsigned int mode);
int GC_deleteFile(const char* path);
int GC_createDir(const char* path);
int GC_deleteDir(const char* path);
int GC_deleteDirTree(const char* path);
int GC_findFile(const char* path);

// Whole-file reads: a new buffer the caller releases with GC_freeData
// (cleared first). 1799 null arguments, 1862 unreadable, 1792 memory short.
int GC_getBERdataFromFile(unsigned char** data, unsigned int* len, const char* path);
int GC_getBERdataFromEncFile(unsigned char** data, unsigned int* len, const char* path);
void GC_freeData(unsigned char* data, unsigned int len);

// Certificates and keys. Key types: 1 public (SubjectPublicKeyInfo), 2
// private (PKCS#8, or PKCS#1 as the security service keeps it). Keys come
// from EncFiles; their DER is released with GC_freeKeyBER (cleared first).
struct SecKitLib;
struct SecKitCert;
struct SecKitPkey;
constexpr int GC_KEY_PUBLIC = 1;
constexpr int GC_KEY_PRIVATE = 2;
int GC_loadCert(SecKitCert** cert, const char* path, SecKitLib* lib);
int GC_loadKey(int keyType, SecKitPkey** key, const char* path, SecKitLib* lib);
int GC_getKeyBER(int keyType, const SecKitPkey* key, unsigned char** data, unsigned int* len);
void GC_freeKeyBER(unsigned char* data, unsigned int len);
int GC_saveCertToFile(const SecKitCert* cert, const char* path);
// The MD5 fingerprint of the DER as "AA-BB-..." (size at least 48): 0, else 1.
int GC_certFingerprint(const SecKitCert* cert, char* buf, size_t size);
void GC_printCertInfo(const SecKitCert* cert, const char* label);
// An enrolment progress text to the GUI (kind 60 on "/var/tmp/XMLMSG"): 0, else 1.
int GC_postGuiText(const char* text);
// Tests: where the texts go instead (null: the GUI queue).
using GcGuiPoster = int (*)(const char* text);
void GC_setGuiPoster(GcGuiPoster poster);

// The certificate programs' seeding of the kit's generator: time, process
// times, the "mymacaddr" and "serialnum" texts, the time of day and one read
// of up to 1000 bytes from the hardware generator, mixed into the library
// context in that order (Init; Update leaves out "mymacaddr"). Only bytes
// actually read from the device are mixed. 0, else 1.
struct SecKitLib;
constexpr const char* kGcHwRngPath = "/dev/omap_rng";
constexpr unsigned kGcHwRngReadMax = 1000;
int RSA_InitRandomLinux(SecKitLib* lib);
int RSA_UpdateRandomLinux(SecKitLib* lib);
// Tests: the device read (null: kGcHwRngPath) and the mixer (null: the kit).
using GcRandomMixer = int (*)(SecKitLib* lib, const void* data, size_t len);
void GC_setHwRngPath(const char* path);
// A new library context's generator for both programs: every draw through
// the continuous test (secrng, over the kit's own generator behind the
// context), then seeded as above. Before the context's first draw: 0, else 1.
int GC_setupLibRandom(SecKitLib* lib);
// Tests: where the continuous test draws from (null: the kit's generator).
using GcRandSource = int (*)(unsigned char* out, unsigned int len);
void GC_setRandomSource(GcRandSource source);
void GC_setRandomMixer(GcRandomMixer mixer);
