// The diagnostics' slots: internal events and the start-up's table substitution.
#include <cstring>

#include "voxhub.h"
#include "vx_audio.h"
#include "vx_dspx.h"
#include "vx_impl.h"
#include "vxlog.h"

int internalEvent(const void* body, size_t size) {
    VxInternalEvent ev{};
    memcpy(&ev, body, size < sizeof ev ? size : sizeof ev);
    switch (ev.event) {
        case 0: ToneDone(); return 0;
        case 2:
            // No DSPX requester can be waiting: the requests are not served in this build.
            vxLog(LOG_DEBUG, "internal event 2: no DSPX requester for the DSP message\n");
            return 0;
        case 3:
        case 6: return 0;
        default: vxLog(LOG_DEBUG, "internal event %u ignored\n", ev.event); return 0;
    }
}

void vxDspxFill() {
    VxImpl m{};
    m.internalEvent = internalEvent;
    m.aecProcess = AECprocess;
    m.paramPrepare = [] {
        paramSubstitution();
        return 0;
    };
    vxImplFill(m);
}
