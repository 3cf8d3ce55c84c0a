// The configuration record, the message lines, the counting allocator and
// the progress hook.
#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "imageflip.h"

static const char* const kIflModule = "progress";

IflCfg Cfg;

namespace {

// One run of imageflip is one thread; the count is atomic only so that a
// test's helper thread may allocate too.
std::atomic<int> gAllocCnt{0};
IflProgressFn gProgress = nullptr;

int join(char* out, const char* a, const char* b) {
    int n = std::snprintf(out, 64, "%s%s", a, b);
    return n < 0 || n >= 64 ? -1 : 0;
}

}  // namespace

int ifl_setPaths(const char* root, const char* dev, const char* var) {
    if (!dev || !*dev)
        dev = "/dev";
    int bad = 0;
    bad |= join(Cfg.rootPrefix, root, "");
    bad |= join(Cfg.devPrefix, dev, "");
    bad |= join(Cfg.blockPrefix, dev, "");
    bad |= join(Cfg.varPrefix, var, "");
    bad |= join(Cfg.jrnlPath, root, "/etc/loads.jrnl");
    bad |= join(Cfg.histPath, root, "/etc/loads.hist");
    bad |= join(Cfg.addonHistPath, root, "/etc/addon.hist");
    bad |= join(Cfg.mfgPart, dev, "/mtdblock/1");
    bad |= join(Cfg.workDir, var, "/upgtmp");
    bad |= join(Cfg.dnldDir, var, "/fwdnld");
    bad |= join(Cfg.altDnldDir, root, "/fwdnld");
    // Beside the journal on the main root, where the recovery image finds it
    // as "/sysroot/etc/upgtmp.sh".
    bad |= join(Cfg.scriptPath, root, "/etc/upgtmp.sh");
    return bad ? -1 : 0;
}

void ifl_msg(int place, const char* module, int prio, const char* fmt, ...) {
    char text[1024];
    int n = std::snprintf(text, sizeof text, "[%d@%s]: ", place, module);
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text + n, sizeof text - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
    if (Cfg.useSyslog) {
        syslog(prio, "%s", text);
        return;
    }
    FILE* out = Cfg.out ? Cfg.out : stderr;
    std::fputs(text, out);
    std::fflush(out);
}

void* ifl_calloc(size_t n, size_t size) {
    void* p = std::calloc(n, size);
    if (p)
        ++gAllocCnt;
    return p;
}

char* ifl_strdup(const char* s) {
    size_t n = std::strlen(s) + 1;
    char* p = static_cast<char*>(ifl_calloc(1, n));
    if (p)
        std::memcpy(p, s, n);
    return p;
}

void ifl_free(void* p) {
    if (!p)
        return;
    --gAllocCnt;
    std::free(p);
}

int ifl_allocCount() { return gAllocCnt.load(); }

void ifl_setProgress(IflProgressFn fn) { gProgress = fn; }

void ifl_progress(int event, int type, uint32_t value) {
    // Every event is traced (debug), the installation's also with a callback.
    if (!gProgress || event >= 4)
        IFL_LOG(LOG_DEBUG, "progress event %d type %d value %u\n", event, type, value);
    if (gProgress)
        gProgress(event, type, value);
}
