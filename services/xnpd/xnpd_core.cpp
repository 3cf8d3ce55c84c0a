// xnpd's decisions on a clock passed in.
#include "xnpd_core.h"

#include <syslog.h>

#include "mosk_event.h"

// kXnpdHoldTime repeats the XNP_HOLD_TIME that frames carry, so the two must change together. At
// 179 s the next frame still comes a second before the hold time ends.
bool xnpd_intervalValid(long seconds) { return seconds > 4 && seconds < static_cast<long>(kXnpdHoldTime); }

void xnpd_start(XnpdCore* c, int xnpEnabled, uint64_t now) {
    c->enabled = c->active = xnpEnabled == 1;
    c->nextPeriodic = now + c->intervalMs;
}

namespace {

void configEvent(XnpdCore* c, uint32_t sub, const XnpdReads& r, uint64_t now) {
    switch (sub) {
    case CONFIG_NETWORK_USER_EVENT:
        syslog(LOG_INFO, "User configured network settings. Requesting init to restart");
        break;
    case CONFIG_STATUS_SELECTED_PROFILE_EVENT:
        // While disabled the link is not even read, so no burst is armed.
        if (!c->enabled)
            break;
        if (!r.linkUp(r.ctx)) {
            syslog(LOG_INFO, "link down event received from wlan manager");
            // Link-up sets neither flag again; that takes a network-up event, and until then only
            // the burst goes out.
            c->netUp = false;
            c->active = false;
        } else {
            syslog(LOG_INFO, "Wireless link is up. Initiating xnp linkup broadcast");
            // A link-up during a running burst starts it over at three, and the first frame is due
            // at once.
            c->burstLeft = kXnpdBurstFrames;
            c->nextBurst = now;
        }
        break;
    case CONFIG_MISC_EVENT: {
        syslog(LOG_DEBUG, "eventHandler(RELAYD_EVENT_CONFIG_MGR:CONFIG_MISC_EVENT)");
        // Compared with the present state, so a misc event about some other setting changes
        // nothing.
        bool on = r.xnpEnabled(r.ctx) == 1;
        if (c->enabled && !on) {
            c->enabled = false;
            syslog(LOG_INFO, "disabling xnp broadcasts");
            c->active = false;
            syslog(LOG_INFO, "xnpd_stop(): done");
        } else if (!c->enabled && on) {
            c->enabled = true;
            syslog(LOG_INFO, "enabling xnp broadcasts");
            // The deadline is not moved: if the network is up, the first frame comes when the
            // interval already running ends.
            c->active = true;
            syslog(LOG_INFO, "xnpd_start(): done");
        }
        break;
    }
    case CONFIG_SYSLOG_EVENT:
        r.applyLogMask(r.ctx);
        break;
    default:
        break;
    }
}

}  // namespace

void xnpd_event(XnpdCore* c, uint32_t eventClass, const uint32_t* data, uint32_t count, const XnpdReads& r,
                uint64_t now) {
    if (eventClass == RELAYD_EVENT_CONFIG_MGR) {
        if (count >= 1)
            configEvent(c, data[0], r, now);
        return;
    }
    if (eventClass != RELAYD_EVENT_NETWORK)
        return;
    if (count >= 2 && data[0] == 2 && data[1] == 1) {
        syslog(LOG_INFO, "network is up. Sending xnp at regular intervals");
        uint32_t a = 0;
        // An address of 0 is treated like a failed read, and the frame then goes out without an
        // Addresses field.
        c->hasAddress = r.ipAddress(r.ctx, &a) && a != 0;
        c->address = c->hasAddress ? a : 0;
        if (c->enabled)
            c->active = true;
        c->netUp = true;
    } else if (c->enabled) {
        // Clears active but not netUp; periodic frames need both.
        c->active = false;
    }
}

bool xnpd_due(XnpdCore* c, uint64_t now, uint64_t* next) {
    // A burst goes whenever announcements are enabled, up or not.
    if (c->burstLeft && !c->enabled)
        c->burstLeft = 0;
    if (c->burstLeft && now >= c->nextBurst) {
        --c->burstLeft;
        // The gap is counted from the moment of handing out, so a late caller still spaces the
        // frames a second apart.
        c->nextBurst = now + kXnpdBurstGapMs;
        *next = now;
        return true;
    }
    bool periodic = false;
    if (now >= c->nextPeriodic) {
        // Moves on even when nothing may be sent, so *next lies ahead and the caller does not
        // spin. It counts from now, not from the old deadline: one due at 60,000 but asked for at
        // 61,500 puts the next at 121,500, and missed intervals are not made up.
        c->nextPeriodic = now + c->intervalMs;
        periodic = c->enabled && c->active && c->netUp;
    }
    *next = c->burstLeft && c->nextBurst < c->nextPeriodic ? c->nextBurst : c->nextPeriodic;
    return periodic;
}
