// gui: the stand-in GUI process. Reads both GUI queues, logs every message,
// keeps the latest card and prompt, and owns the basic-screen variables.
#include "gui_sim.h"

#include "input_event.h"

#include "mosk_gui.h"
#include "mosk_init.h"
#include "mosk_task.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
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

void* readKeys(void*) {
    guiSim_readKeys(kInputKeypadNode, GUI_SIM_LOG);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    bool ready = argc > 1 && strcmp(argv[1], "-r") == 0;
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
    if (!SpawnTask("GuiPostMsg", readQueue, &readers[1]) || !SpawnTask("GuiKeys", readKeys, nullptr))
        return 1;
    syslog(LOG_INFO, "ready");
    if (ready)
        sendSignalToInit(SIGCONT);
    readQueue(&readers[0]);
    return 0;
}
