// The diagnostics' slots: internal events and the start-up's table substitution.
#include <cerrno>
#include <cstring>
#include <mutex>

#include "voxhub.h"
#include "vx_audio.h"
#include "vx_dsp.h"
#include "vx_dspx.h"
#include "vx_mt.h"
#include "vx_impl.h"
#include "vxlog.h"

// Handles one internal event, either taken from a message or built by postInternalEventNow. It
// returns 0 in every case, so an unknown or malformed event is dropped and not reported as a
// failure.
int internalEvent(const void* body, size_t size) {
    VxInternalEvent ev{};
    // A short body leaves the rest of ev zero, and a long one is cut to the structure's size.
    memcpy(&ev, body, size < sizeof ev ? size : sizeof ev);
    switch (ev.event) {
        case 0: ToneDone(); return 0;
        case 2: {
            // The message travels inline in the event.
            if (ev.length < sizeof(DspMsg)) {
                vxLog(LOG_WARNING, "internal event 2 of %u bytes: no DSP message\n", ev.length);
                return 0;
            }
            DspMsg m;
            memcpy(&m, ev.text, sizeof m);
            // The result is dropped: the event counts as handled even if the reply could not be
            // queued.
            dspxReplyDsp(&m);
            return 0;
        }
        case 3:
        case 6: return 0;
        default: vxLog(LOG_DEBUG, "internal event %u ignored\n", ev.event); return 0;
    }
}

namespace {
// Set by tests before any sender runs; read by every thread that posts.
std::mutex gEventLock;
int (*gEventSend)(long, const void*, size_t) = nullptr;
}  // namespace

// Null restores mtQueuePost.
void dspxSetEventSender(int (*send)(long, const void*, size_t)) {
    std::lock_guard<std::mutex> g(gEventLock);
    gEventSend = send;
}

// Queues an event carrying one 32-bit value; 0, or -1 when the send fails.
int postInternalEvent(uint32_t kind, uint32_t value) {
    VxInternalEvent ev{};
    ev.event = kind;
    ev.length = sizeof value;
    memcpy(ev.text, &value, sizeof value);
    int (*send)(long, const void*, size_t);
    {
        std::lock_guard<std::mutex> g(gEventLock);
        // Copied under the lock, so that the send itself runs without it.
        send = gEventSend ? gEventSend : mtQueuePost;
    }
    // Only the used part is sent: 8 bytes ahead of the text plus the 4-byte value, 12 in all.
    if (send(VX_MTQ_INTERNAL, &ev, 8 + sizeof value) != 0) {
        if (errno == EAGAIN)
            vxLog(LOG_ERR, "***msgsnd message queue full at x%x!! \n\r", kind);
        else
            vxLog(LOG_ERR, "***msgsnd message queue error %d at x%x !! \n\r", errno, kind);
        return -1;
    }
    return 0;
}

// Runs the handler on the calling thread before returning, so a full queue cannot stop it. Kind 2
// does nothing useful here: the length of 4 is below a DspMsg and the event is dropped with a
// warning.
int postInternalEventNow(uint32_t kind, uint32_t value) {
    VxInternalEvent ev{};
    ev.event = kind;
    ev.length = sizeof value;
    memcpy(ev.text, &value, sizeof value);
    return internalEvent(&ev, 8 + sizeof value);
}

void vxDspxFill() {
    VxImpl m{};
    m.internalEvent = internalEvent;
    m.aecProcess = AECprocess;
    // Audio event 84's other sub-commands: the argument area is a DSPX request with its type word.
    m.dspxDispatch = [](const uint8_t* area, size_t size) {
        uint32_t type = 0;
        if (size >= sizeof type)
            memcpy(&type, area, sizeof type);
        // The request starts after the 4-byte type word. An area too short for that word is passed
        // on as an empty request, which AECprocess refuses and counts like any other short one.
        return size >= sizeof type ? AECprocess(static_cast<long>(type), area + sizeof type, size - sizeof type)
                                   : AECprocess(0, nullptr, 0);
    };
    // Always 0, so start-up goes on with the existing tables when nothing is substituted.
    m.paramPrepare = [] {
        paramSubstitution();
        return 0;
    };
    vxImplFill(m);
}
