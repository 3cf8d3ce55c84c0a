// gui: the stand-in GUI process. Reads both GUI queues, logs every message,
// keeps the latest card and prompt, owns the basic-screen variables and the screen's
// variables, and answers the web server's requests.
#include "gui_sim.h"
#include "gui_activity.h"
#include "gui_http.h"
#include "gui_screen.h"

#include "input_event.h"

#include "httpkit.h"
#include "mosk_cfg.h"
#include "mosk_event.h"
#include "mosk_gui.h"
#include "mosk_init.h"
#include "mosk_misc.h"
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
#include <mutex>
#include <string>

namespace {

struct Reader {
    const char* name;
    const char* path;
    int id;
};

void loadScreen(GuiScreen* out) { guiScreen_load(GUI_SIM_CARD, GUI_SIM_KEYS, GUI_SIM_PROMPT, out); }

// Both readers publish; the lock keeps one reader's values from mixing with the other's.
std::mutex gPublishLock;

void publishScreen() {
    std::lock_guard<std::mutex> g(gPublishLock);
    GuiScreen s;
    loadScreen(&s);
    if (guiScreen_publish(s) != 0)
        syslog(LOG_WARNING, "the screen's variables not all set");
}

bool changesScreen(uint32_t kind) {
    return kind == GUIQ_CARD || kind == GUIQ_DYNAMIC_CARD || kind == GUIQ_DYNAMIC_KEYS_CARD ||
           kind == GUIQ_STATUS_PROMPT;
}

void* readQueue(void* arg) {
    auto* r = static_cast<Reader*>(arg);
    auto m = std::make_unique<GuiQueueMessage>();
    for (;;) {
        int rc = guiQueueRead(r->id, m.get(), 1);
        if (rc == GUI_OK) {
            guiSim_record(r->name, *m, GUI_SIM_LOG);
            if (changesScreen(m->kind))
                publishScreen();
        } else if (rc != GUI_ERR_EMPTY) {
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

// The web administrator's password as the web server registers it: the stored one (its
// first kRpPasswordMax characters), else the product's default.
int adminPassword(char* out, size_t size) {
    MiscSettings misc{};
    out[0] = '\0';
    if (getMiscSettings(&misc) && misc.adminPassword[0])
        std::snprintf(out, size, "%.*s", static_cast<int>(kRpPasswordMax), misc.adminPassword);
    explicit_bzero(misc.adminPassword, sizeof misc.adminPassword);
    if (!out[0]) {
        char fallback[128] = {};
        if (lib_getProductSetting("prefsd.admin.defaultPassword", fallback, sizeof fallback) == 0)
            std::snprintf(out, size, "%.*s", static_cast<int>(kRpPasswordMax), fallback);
        explicit_bzero(fallback, sizeof fallback);
    }
    return out[0] ? 0 : -1;
}

std::string keptKeys() {
    std::string out;
    FILE* f = fopen(GUI_SIM_KEYS, "re");
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    while (out.size() < 65536 && (n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

void keyDelivered() { guiActivity_key(&g_activity, guiActivity_nowMs()); }

// Owned by the serving thread once it runs.
GuiHttpService g_http;

void* serveHttp(void*) {
    const int fd = GUI_httpListen();
    if (fd < 0)
        return nullptr;  // logged by the library
    for (;;)
        if (GUI_httpServeOne(fd, guiHttp_answer, &g_http) != 0)
            usleep(10000);  // a failing accept (no descriptors left) must not spin
    return nullptr;
}

// Keys another program marked (guictl key) start the idle time again.
int onStatusEvent(const EventRecord* r) {
    if (r->count >= 2 && r->data[0] == CONFIG_STATUS_UI_ACTIVE_EVENT && r->data[1] == 1)
        guiActivity_seen(&g_activity, guiActivity_nowMs());
    return 0;
}

int usage() {
    fprintf(stderr, "usage: gui [-r] [-i SECONDS] [-a USER]   (-i the UI's idle time, 1 to 3600, 10 by "
                    "default; -a the web requests' user, with the administrator's password)\n");
    return 2;
}

}  // namespace

// gui [-r] [-i SECONDS] [-a USER]: -r reports readiness to init; -i is the UI's idle time (10 s
// by default); -a takes web requests from USER with the web administrator's password.
int main(int argc, char** argv) {
    bool ready = false;
    int opt;
    while ((opt = getopt(argc, argv, "ri:a:")) != -1) {
        char* end = nullptr;
        long idle = 0;
        if (opt == 'r') {
            ready = true;
            continue;
        }
        if (opt == 'a') {
            if (!optarg[0] || strlen(optarg) > GUI_HTTP_CREDENTIAL_MAX)
                return usage();
            g_http.user = optarg;
            continue;
        }
        if (opt == 'i') {
            errno = 0;
            idle = strtol(optarg, &end, 10);
        }
        if (opt != 'i' || errno || !*optarg || *end || idle < 1 || idle > 3600)
            return usage();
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
    publishScreen();
    g_http.password = adminPassword;
    g_http.screen = loadScreen;
    g_http.keysCard = keptKeys;
    g_http.sendKey = guiSim_sendKey;
    g_http.keyDelivered = keyDelivered;
    g_http.nowMs = guiActivity_nowMs;
    if (!g_http.user)
        syslog(LOG_WARNING, "no user given (-a): web requests are refused");
    if (!SpawnTask("GuiPostMsg", readQueue, &readers[1]) || !SpawnTask("GuiKeys", readKeys, nullptr) ||
        !SpawnTask("GuiIdle", idleMarks, nullptr) || !SpawnTask("GuiHttp", serveHttp, nullptr))
        return 1;
    if (subscribeToEventManager(RELAYD_EVENT_CONFIG_MGR, onStatusEvent) != 0)
        syslog(LOG_WARNING, "no status events: keys of other programs do not hold the UI active");
    syslog(LOG_INFO, "ready");
    if (ready)
        sendSignalToInit(SIGCONT);
    readQueue(&readers[0]);
    return 0;
}
