// The program: start-up, the main loop on mailbox 2500 and the stop.
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "airlink.h"
#include "cfg_record.h"
#include "mosk_cfg.h"
#include "pagehost.h"

namespace {

// The text goes in as an argument, not as the format, so a percent sign in an engine message is
// printed and not read as a conversion.
void engineLog(int priority, const char* text) { phLog(priority, "%s", text); }

// Port 80 has to open; 443 is tried only when the factory certificate is readable, and without it
// the engine starts on port 80 alone. A failed step after RpInitEngine stops the engine again and
// gives null.
RpHandle AllegroTaskInitPort(const PhSite* site) {
    RpConfig config{};
    config.log = engineLog;
    config.checkAccess = RpCheckAcess;
    config.externalCgi = site ? site->externalCgi : nullptr;
    RpHandle h = RpInitEngine(&config);
    if (!h)
        return nullptr;
    RpErrorCode rc = RpAddPort(h, 80, 0);
    if (rc == 0 && access(kPhFactoryCert, R_OK) == 0) {
        phLog(LOG_INFO, "AllegroTaskInitPort HTTPS(443)\n");
        rc = RpAddPort(h, 443, 1);
        phLog(LOG_DEBUG, "AllegroTaskInitPort 443 ret=%d", static_cast<int>(rc));
    } else if (rc == 0) {
        phLog(LOG_ERR,
              "Manufactering Installed Certifciated not found, HTTPS server functionality not "
              "available\n");
    }
    if (rc == 0 && site && site->count)
        rc = RpAddObjects(h, site->objects, site->count);
    if (rc == 0)
        rc = RpStartEngine(h);
    if (rc != 0) {
        RpStopEngine(h);
        return nullptr;
    }
    return h;
}

// Called before the engine goes: threads of the pages stop using it.
std::mutex gHookLock;
std::vector<void (*)()> gStopHooks;

void runStopHooks() {
    // The hooks run from a copy with the lock released, so a hook that calls phAtEngineStop does
    // not deadlock; one added that way is not run in this pass.
    std::vector<void (*)()> hooks;
    {
        std::lock_guard<std::mutex> lock(gHookLock);
        hooks = gStopHooks;
    }
    for (void (*hook)() : hooks)
        hook();
}

void writePidFile() {
    FILE* f = std::fopen(kPhPidFile, "we");
    if (!f) {
        std::fprintf(stderr, "Failed to open the syslog pid file\n: %s\n", std::strerror(errno));
        return;
    }
    std::fprintf(f, "%d\n", static_cast<int>(getpid()));
    std::fclose(f);
}

int stop(RpHandle h) {
    runStopHooks();
    RpStopEngine(h);
    wlanAPI_deinit();
    return 0;
}

}  // namespace

void phAtEngineStop(void (*hook)()) {
    std::lock_guard<std::mutex> lock(gHookLock);
    gStopHooks.push_back(hook);
}

int pagehostMain(const PhSite* site) {
    openlog("pagehost", LOG_PID | LOG_CONS, LOG_USER);
    applyTraceSlotLogMask(TRACE_SLOT_PAGEHOST);
    wlanAPI_init("pagehost");
    RpHandle h = AllegroTaskInitPort(site);
    // The handlers go in before the pid file is written, so a process that reads the pid there can
    // signal at once.
    phInstallSignals();
    writePidFile();
    if (!h)
        return 1;
    std::printf("The RomPager Embedded Web Server demo is operational and\n"
                "waiting for a browser connection.\n"
                "Enter \"Ctrl-C\" to terminate the demo.\n");
    std::fflush(stdout);
    registerAdminAccount(h);
    nameAdminRealm(h);
    if (RpFirstPass(h) != 0)
        return stop(h);
    usleep(500 * 1000);
    for (;;) {
        phWaitMailbox(kPhMailboxEngine);
        // Signals are served before the mailbox is read: a stop they ask for is posted as
        // kPhStopWord to this same mailbox and can be taken in the same pass.
        phServiceSignals(h);
        while (PendingInMailbox(kPhMailboxEngine) > 0) {
            const uint32_t word = ReadFromMailbox(kPhMailboxEngine);
            phTakeWord(word);
            if (word == kPhTickWord) {
                RpHandleTimer(h);
            } else if (word == kPhStopWord) {
                return stop(h);
            } else if (word != kPhEmptyWord) {
                // With the tick, stop and empty words ruled out, the word is taken as a connection
                // number.
                const int c = static_cast<int>(word);
                if (AllegroConnectionTask(h, c) != 0) {
                    phLog(LOG_ERR, "\nAllegroConnection Task failed on connection: %d\n", c);
                    return stop(h);
                }
            }
        }
    }
}
