// LinuxEnablerSvc: the device-management agent, the kit's service with the
// handset's glue: its start-up from the WavelinkSettings block, the device
// properties, and the hook results shown in the GUI and played as a tone.
#include <syslog.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "dmkit.h"
#include "enc_core.h"
#include "mosk_audio.h"
#include "mosk_cfg.h"
#include "mosk_gui.h"

namespace {

const EncSettingsOps kSettings = {.get = getWavelinkSettings, .set = setWavelinkSettings};

// Passed as ctx to the hook callbacks that need the service. It lives on main's stack, so main
// must join the hook thread before it returns.
struct Agent {
    DmkService* svc;
    char target[ENC_TARGET_MAX];
};

int setProp(void* ctx, const char* name, const char* value) {
    return dmk_setProperty(static_cast<DmkService*>(ctx), name, value);
}

// The kit asks for the device properties after each connect.
void onProperties(DmkService* svc, void*) {
    // A failed read is only logged. The properties are still set, because the first four do not
    // come from the block.
    WavelinkSettings w{};
    if (!getWavelinkSettings(&w))
        syslog(LOG_ERR, ENC_SETTINGS_FAILED);
    char line[ENC_MODEL_MAX];
    const bool read = dmk_fileReadLine("model.dat", line, sizeof line) == DMK_OK;
    char model[ENC_MODEL_MAX];
    // A null line, passed when model.dat could not be read, makes enc_modelName fall back to its
    // default text.
    enc_modelName(read ? line : nullptr, model, sizeof model);
    enc_setProperties(w, dmk_versionText(), model, setProp, svc);
    enc_storeVersion(kSettings, dmk_versionText());
}

const EncHookOps kHooks = {
    .next = [](void* ctx, DmkHookMsg* out) { return dmk_hookNext(static_cast<Agent*>(ctx)->svc, out); },
    .runUpdate = [](void* ctx, int override) {
        Agent* a = static_cast<Agent*>(ctx);
        return dmk_runUpdate(a->svc, a->target, override);
    },
    .display = GUI_DisplayMessage,
    .playTone = AUD_Play_Tone_File,
    .hasHandler = [](void* ctx) { return dmk_hasMessageHandler(static_cast<Agent*>(ctx)->svc); },
    .passMessage = [](void* ctx, const char* text) { dmk_passMessage(static_cast<Agent*>(ctx)->svc, text); },
    .sleepMs = [](void*, uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); },
    .ctx = nullptr,
};

void hookThread(void* ctx) {
    // kHooks is constant and has a null ctx, so the thread fills in its own copy with the Agent
    // that main passed.
    EncHookOps ops = kHooks;
    ops.ctx = ctx;
    enc_hookLoop(ops);
}

}  // namespace

int main(int argc, char** argv) {
    openlog("LinuxEnablerSvc", LOG_NDELAY, LOG_DAEMON);
    syslog(LOG_DEBUG, "main()\n");
    // Must come before any thread is started: new threads inherit the blocked SIGCHLD. A thread
    // with it unblocked could take the signal, and the reaper's sigwait would not see it.
    enc_startReaper(nullptr);
    enc_applyLogMask();
    syslog(LOG_INFO, "Wavelink enabler started.....");

    WavelinkSettings w{};
    if (!getWavelinkSettings(&w)) {
        syslog(LOG_ERR, ENC_SETTINGS_FAILED);
        return -1;
    }
    enc_logConfig(w);
    Agent agent{};
    // The same choice as enablerctl's: an unusable alternate falls back to the server.
    if (enc_chooseTarget(w, agent.target, sizeof agent.target) != 0) {
        syslog(LOG_ERR, "Wavelink Avalanche Server not configured");
        return -1;
    }
    syslog(LOG_INFO, "wavelink Avalanche server =%s", agent.target);

    // Done before the service is created, so the service starts after the old files are removed. A
    // failure gives a warning only and the start-up goes on.
    const int cleared = enc_clearFolder(ENC_CONFIG_FOLDER);
    syslog(LOG_DEBUG, "Clearing all Wavelink properties");
    if (cleared < 0)
        syslog(LOG_WARNING, "the property folder was not cleared");

    agent.svc = dmk_serviceCreate();
    if (!agent.svc || dmk_serviceSetServer(agent.svc, agent.target) != DMK_OK) {
        syslog(LOG_ERR, "the server target %s is not usable", agent.target);
        return -1;
    }
    dmk_serviceSetPropertyCallback(agent.svc, onProperties, nullptr);
    // Stays -1 when dmk_serviceInit fails. The service is then destroyed without a hook thread
    // having been started.
    int status = -1;
    if (dmk_serviceInit(agent.svc, argc, argv) == DMK_OK) {
        int count = 0;
        char** args = enc_copyArgs(argc, argv, &count);
        DmkThread hooks{};
        dmk_threadStart(&hooks, hookThread, &agent);
        status = dmk_serviceRun(agent.svc) == DMK_OK ? 0 : -1;
        dmk_serviceStop(agent.svc);  // the hook thread ends also when the run never started
        // The hook thread uses agent.svc until enc_hookLoop returns, so the join has to come
        // before dmk_serviceDestroy.
        dmk_threadJoin(&hooks);
        enc_freeArgs(args);
    }
    dmk_serviceDestroy(agent.svc);
    return status;
}
