// The FIPS 140-2 test pages: the upload of a test-request file, the test
// run by the security daemon ("rsa") or the media server ("srtp") on a
// thread of its own while the upload's reply is held, and the results page.
// Pages and forms run on the engine's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ph_site.h"

// The pages and forms of this module, for the site map.
const SitePage* fipsPages(size_t* count);

// What the test calls outside the server; tests give their own. Null
// entries (or a null table) take the platform's calls.
struct FipsHooks {
    int (*postAudio)(uint32_t code, size_t len, const char* text);   // sendAudioEventMsgQueue
    int (*initClient)();                 // secReq_initClient
    int (*fipsTest)(const char* path);   // secReq_fipsTest
    void (*closeClient)();               // secReq_closeClient
    void (*sleepMs)(uint32_t ms);        // the wait's clock; returns early at the stop
};
void fipsSetHooks(const FipsHooks* hooks);

// The folder uploads are stored in (its path ends in "/"; the file port's
// "/FS/log/" serves it) and the folder whose "*_results" files a new test
// removes (tests point them elsewhere; null restores "/htdocs/log/" and
// "/var/log").
void fipsSetPaths(const char* uploadDir, const char* resultsDir);

// The audio event that starts the media server's test.
constexpr uint32_t kFipsAudioEvent = 115;
// The test word: 5 while the media server's test runs, 2 when finished.
constexpr uint32_t kFipsTestRunning = 5;
constexpr uint32_t kFipsTestDone = 2;
// The wait for the test word: at most this many sleeps of this length.
constexpr int kFipsWaitRounds = 361;
constexpr uint32_t kFipsWaitMs = 5000;
// Test files from this size on are not shown.
constexpr long kFipsShowMax = 1024;

// Hands the request file at path to the component it names and waits for
// the test word to say finished. 0 when a test was sent and ended (or timed
// out), -1 when none could be sent.
int sendFIPSTestMsg(const char* path);

// The results file of a test file: its first 80 characters and "_results".
std::string fipsResultsPath(const std::string& input);

// The program's stop (before the engine is freed): the wait ends, and no
// held reply is answered afterwards.
void fipsEngineStopping();
// Joins the test thread (program end, tests); a thread still inside the
// security daemon's request is left to end with the program. The stop mark
// is cleared for a new engine.
void fipsPagesStop();
