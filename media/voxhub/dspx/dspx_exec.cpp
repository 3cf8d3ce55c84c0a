// The exec test hooks of DSPX command 0xDE0D: diagnostic dumps on demand. The
// hooks that send the microphone to the network or stall the main thread are
// only in a build with VOXHUB_EXEC_TEST_HOOKS.
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>

#include "vx_audio.h"
#include "vx_chan.h"
#include "vx_dsp.h"
#include "vx_dsppump.h"
#include "vx_dspx.h"
#include "vx_jitrec.h"
#include "vx_mt.h"
#include "vx_rtp.h"
#include "vxlog.h"

namespace {

// Under AECprocess's serving lock (main thread, audio event 84).
int gTestCount = 0;
// Null means the real sleep.
void (*gPause)(unsigned seconds) = nullptr;

// An overload beside the argument-less pause() of unistd.h; the argument picks this one.
void pause(unsigned seconds) {
    if (gPause)
        gPause(seconds);
    else
        sleep(seconds);
}

// An operand out of range selects channel 0 instead of failing.
int channelOf(uint32_t operand) { return operand < static_cast<uint32_t>(kRtpChannels) ? static_cast<int>(operand) : 0; }

// The same number serves as RTP channel and as DSP channel; the channel map is not consulted.
void fullDump(int c) {
    ethStatsLog();
    rtpSelectDump(0);
    rtpStatsDump(c);
    rtpCountersLog(c);
    dspChannelDump(static_cast<uint32_t>(c));
}

// Returns 0 or -1, and the -1 becomes a counted DSPX error in the caller's execHook. Actions left
// out of this build also report -1.
int testActions(int32_t action) {
    switch (action) {
        case 1:
#ifdef VOXHUB_EXEC_TEST_HOOKS
            vxLog(LOG_INFO, "exec-> Talk\n");
            return OpenHNHInCh(0, 16, 49, 0, 20, inet_addr("239.2.2.2"), 16418, 0) < 0 ? -1 : 0;
#else
            vxLog(LOG_ERR, "exec-> Talk is not in this build\n");
            return -1;
#endif
        case -3:
#ifdef VOXHUB_EXEC_TEST_HOOKS
            vxLog(LOG_INFO, "exec force libmt to select time out - sleep (1000) \n");
            // When reached through AECprocess, the serving lock stays held for all 1000 seconds,
            // so further requests wait as well.
            pause(1000);
            return 0;
#else
            vxLog(LOG_ERR, "exec- the select time-out test is not in this build\n");
            return -1;
#endif
        case 2:
            vxLog(LOG_INFO, " EXEC-  Enable EQ %d \n", 1);
            dspcallEQ(1);
            return 0;
        case 3:
            vxLog(LOG_INFO, " EXEC-  Disable EQ %d \n", 0);
            dspcallEQ(0);
            return 0;
        case 4:
            // A plain integer that dspxTestCount reads back; no semaphore is touched.
            gTestCount = 40;
            vxLog(LOG_INFO, "exec - semaphore Set. count = %d. \n", gTestCount);
            return 0;
        case 5:
            ++gTestCount;
            vxLog(LOG_INFO, "exec - semaphore up. count = %d. \n", gTestCount);
            return 0;
        // Every value without a case of its own lands here, 0 included, and acts as the talk stop.
        default:
            vxLog(LOG_INFO, " exec-> Hoot Talk Stop\n");
#ifdef VOXHUB_EXEC_TEST_HOOKS
            CloseHNHInCh(16, 49);
#endif
            return 0;
    }
}

}  // namespace

// Null restores the real sleep.
void dspxSetPause(void (*pauseFn)(unsigned seconds)) { gPause = pauseFn; }
int dspxTestCount() { return gTestCount; }

// Maps a hook number to one dump or test. The operand's meaning depends on the hook: a channel, a
// duration-like argument or an action number. An unknown hook gives -1.
int dspxExecHook(uint32_t hook, uint32_t operand) {
    switch (hook) {
        case 0: rtpCountersLog(channelOf(operand)); return 0;
        case 1:
            // Operands 0 to 2 dump that channel; any larger value dumps all three in turn.
            if (operand < 3)
                fullDump(static_cast<int>(operand));
            else
                for (int c = 0; c < 3; ++c)
                    fullDump(c);
            return 0;
        case 2:
            rtpSelectDump(0);
            selectLogPrint();
            return 0;
        case 3: rtpJitterLog(channelOf(operand)); return 0;
        case 4:
            // Operand 0 switches the tone off; any other value is handed on as the burst's last
            // argument.
            if (operand == 0)
                return mtDtmfOff() < 0 ? -1 : 0;
            vxLog(LOG_INFO, "EXEC- playing dtmf digit 1 at a burst\n");
            return mtDtmfBurst(1, 0, operand) < 0 ? -1 : 0;
        // The cast makes negative actions reachable: operand 0xFFFFFFFD arrives as -3.
        case 5: return testActions(static_cast<int32_t>(operand));
        case 6: vxLog(LOG_INFO, "exec-> Dump DSP memory, %d\n", static_cast<int>(operand)); return 0;
        case 7:
        case 8:
        case 99: return 0;
        case 9:
            // The debug flag suppresses only the mask print; the two-second pause happens either
            // way.
            if (!(debugFlags & 0x800000u))
                dspSignalMaskPrint();
            pause(2);
            return 0;
        case 10: ethStatsRead(); return 0;
        case 11: dspChannelDump(operand); return 0;
        case 12: chanPoolDump(); return 0;
        default: vxLog(LOG_ERR, "DSPX exec hook %u unknown\n\r", hook); return -1;
    }
}
