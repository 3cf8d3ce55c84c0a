// The enrolment program's flow: one enrolment run (GC_main), the run loop
// with its statistics, the packing of the certificate area onto its flash
// partition, and the exit and signal handling. One thread; the signal
// handler only notes the signal.
#pragma once

#include <cstdint>
#include <string>

#include "gc_config.h"

// GC_main's results besides the packing's own (any other non-zero value).
constexpr int kGcMainVerified = 0;   // an existing installation verified
constexpr int kGcMainFailed = 1;
constexpr int kGcMainInstalled = 2;  // enrolled, verified and packed

// The programs and paths of the packing and the clock setting; tests point
// them at their own (null restores the handset's).
struct GcTools {
    const char* ntpdate;
    const char* mksquashfs;
    const char* unsquashfs;
    const char* mount;
    const char* umount;
    const char* area;   // the flash area packed ("/flash1")
    const char* image;  // the image built before it is written
    const char* mtd;    // the partition it is written onto
    const char* mksquashfsLog;
    const char* writeLog;
    const char* mountLog;
};
void GC_setTools(const GcTools* tools);
const GcTools& GC_tools();

// argv[0] run without a shell; its standard output into out when given, its
// standard error into errPath when given (truncated). The wait status, or -1
// when it could not be started. A noted stop ends the child.
int GC_spawn(const char* const argv[], const char* errPath, std::string* out = nullptr);

// Whether the area is a mounted squashfs image.
bool GC_areaIsPacked(const char* area);

// The area packed into the image and written onto the partition, the tree
// deleted and the partition mounted on the area: the mount's wait status
// (0: mounted). Any earlier failure keeps the tree and leaves the partition
// as it was: a non-zero wait status, or -1.
int InstallCertToMtdBlock(const GC_config* cfg);

// One enrolment run: 0, 1, 2, or the packing's status.
int GC_main(const char* configFile, const char* logFile, int keyLen, const char* proxyUrl,
            int cleanStart);

// The run loop's statistics (times in seconds on GC_clock).
struct GC_runStats {
    int32_t tries;
    int32_t successes;
    int32_t failures;
    int64_t thisTime;
    int64_t minTime;
    int64_t maxTime;
    int64_t avgTime;
    int64_t totalTime;  // of the successful runs
};
using GcMainFn = int (*)(const char* configFile, const char* logFile, int keyLen,
                         const char* proxyUrl, int cleanStart);
// GC_main (or fn) run as the command line asks; stops early on a noted
// signal. The exit status: 0 when the last run succeeded, else 1.
int GC_runLoop(const GC_args* args, GcMainFn fn, GC_runStats* stats);
void GC_printRunSummary(const GC_args* args, const GC_runStats* stats);

// The handlers: the exit handler's work (registered with atexit by the
// program), and the signal handler, which only notes the signal.
void GC_exitHandler();
void GC_sigHandler(int sig);
void GC_tmoHandler(int sig);
int GC_signalNoted();  // the signal number, 0 when none
int GC_enrolmentRunning();
