// gui: the stand-in GUI process. Reads both GUI queues, logs every message,
// keeps the latest card and prompt, and owns the basic-screen variables.
#include "gui_sim.h"
#include "gui_activity.h"

#include "input_event.h"

#include "mosk_event.h"
#include "mosk_gui.h"
#include "mosk_init.h"
#include "mosk_status.h"
#include "mosk_task.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct Reader {
    const char* name;
    const char* path;
    int id;
};

void* readQueue(void* arg) {
    auto* r = static_cast<Reader*>(arg);
    auto m = std::make_unique<GuiQueueMessage>();
    for (;;) {
        int rc = guiQueueRead(r->id, m.get(), 1);
        if (rc == GUI_OK)
            guiSim_record(r->name, *m, GUI_SIM_LOG);
        else if (rc != GUI_ERR_EMPTY) {
            syslog(LOG_ERR, "queue %s unreadable: %m", r->path);
            sleep(1);
        }
    }
    return nullptr;
}

GuiActivity g_activity;

void* readKeys(void*) {
    guiSim_readKeys(kInputKeypadNode, GUI_SIM_LOG, &g_activity);
    return nullptr;
}

void* idleMarks(void*) {
    guiActivity_run(&g_activity);
    return nullptr;
}

// Keys another program marked (guictl key) start the idle time again.
int onStatusEvent(const EventRecord* r) {
    if (r->count >= 2 && r->data[0] == CONFIG_STATUS_UI_ACTIVE_EVENT && r->data[1] == 1)
        guiActivity_seen(&g_activity, guiActivity_nowMs());
    return 0;
}

}  // namespace

// gui [-r] [-i SECONDS]: -r reports readiness to init; -i is the UI's idle time (10 s by default).
int main(int argc, char** argv) {
    bool ready = false;
    int opt;
    while ((opt = getopt(argc, argv, "ri:")) != -1) {
        char* end = nullptr;
        long idle = 0;
        if (opt == 'r') {
            ready = true;
            continue;
        }
        if (opt == 'i') {
            errno = 0;
            idle = strtol(optarg, &end, 10);
        }
        if (opt != 'i' || errno || !*optarg || *end || idle < 1 || idle > 3600) {
            fprintf(stderr, "usage: gui [-r] [-i SECONDS]   (the UI's idle time, 1 to 3600, 10 by default)\n");
            return 2;
        }
        g_activity.idleMs = static_cast<uint64_t>(idle) * 1000;
    }
    g_activity.setUi = setUIActiveStatus;
    openlog("GUI", LOG_NDELAY, LOG_USER);
    static Reader readers[2] = {{"XMLMSG", GUI_QUEUE_XMLMSG, -1}, {"POSTMSG", GUI_QUEUE_POSTMSG, -1}};
    for (auto& r : readers) {
        r.id = guiQueueCreate(r.path);
        if (r.id < 0) {
            syslog(LOG_ERR, "queue %s not created: %m", r.path);
            return 1;
        }
    }
    if (guiSim_setBasicScreen() != 0)
        syslog(LOG_WARNING, "basic-screen variables not set");
    if (!SpawnTask("GuiPostMsg", readQueue, &readers[1]) || !SpawnTask("GuiKeys", readKeys, nullptr) ||
        !SpawnTask("GuiIdle", idleMarks, nullptr))
        return 1;
    if (subscribeToEventManager(RELAYD_EVENT_CONFIG_MGR, onStatusEvent) != 0)
        syslog(LOG_WARNING, "no status events: keys of other programs do not hold the UI active");
    syslog(LOG_INFO, "ready");
    if (ready)
        sendSignalToInit(SIGCONT);
    readQueue(&readers[0]);
    return 0;
}
