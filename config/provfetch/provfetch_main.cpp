// "/bin/provfetch": one run of the download sequence on the handset's own
// channel, settings and security service.
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "airlink.h"
#include "devio.h"
#include "encfile.h"
#include "mosk_cfg.h"
#include "mosk_gui.h"
#include "mosk_init.h"
#include "mosk_midlet.h"
#include "mosk_status.h"
#include "provfetch.h"
#include "sec_req_api.h"
#include "tftp_client.h"

namespace {

// Adapts the handset's TFTP client, settings library, GUI queues, security service and device
// nodes to the PfOps table, then starts one download run on it. The adapters ignore the user
// pointer; they pass their callee's result on or turn it into the convention the table documents.
// The filled table is a constant of this program, handed out by pfPlatformOps. provfetch_main
// checks the arguments, prepares the WLAN library, the log and the child signal, and only then
// gives the table to pfRunSequence, whose result becomes the exit status.
int opGetFile(void*, const char* remote, const char* local, int kind, int* status) {
    return GetFileUsingTFTP(remote, local, 1, kind, 0, status);
}
int opCtlUpdate(void*, int* tftpStatus) { return secReq_CTLupdate(tftpStatus); }
int opSetMode(void*, int mode) { return secReq_setMode(mode); }
int opImport(void*, const char* path) { return importXMLPhoneConfig(path); }

// The datagram socket is only a handle for the interface ioctl; nothing is sent on it. It is
// closed before the result is checked, so a failing ioctl does not leak the descriptor.
int opGetMac(void*, uint8_t mac[6]) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "tiwlan0", sizeof ifr.ifr_name - 1);
    int rc = ioctl(fd, SIOCGIFHWADDR, &ifr);
    close(fd);
    if (rc != 0)
        return -1;
    std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return 0;
}

int opGetUI(void*, UISettings* out) { return getUISettings(out); }
int opSetUI(void*, const UISettings* in) { return setUISettings(in); }
int opGetSecurity(void*, SecuritySettings* out) { return getSecuritySettings(out); }
int opGetServices(void*, ServicesSettings* out) { return getServicesSettings(out); }
int opGetStatus(void*, StatusInfo* out) { return getStatusInfo(out); }
int opSetTftpStatus(void*, const StatusInfo* in) { return setTftpStatus(in); }
int opSetDecrypt(void*, uint32_t value) { return setCfgDecryptStatus(value); }
int opCommit(void*, uint32_t subId) { return sendCfgCommit(subId, 0, 0, 0); }
// The GUI calls report success as GUI_OK, while the table wants non-zero on success, so the
// comparison does the translation.
int opStatusMessage(void*, uint32_t phrase, const char* text) {
    return GUI_AddStatusMessage(phrase, text) == GUI_OK;
}
int opPostGui(void*, uint32_t kind) {
    return SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, kind, nullptr) == GUI_OK;
}
int opGetURL(void*, URLSettings* out) { return getURLSettings(out); }
int opSetURL(void*, const URLSettings* in) { return setURLSettings(in); }
int opGetGlobalMode(void*, GlobalModeSettings* out) { return getGlobalModeSettings(out); }
int opSetGlobalMode(void*, const GlobalModeSettings* in) { return setGlobalModeSettings(in); }
int opGetSCCP(void*, SCCPSettings* out) { return getSCCPSettings(out); }
int opSetSCCP(void*, const SCCPSettings* in) { return setSCCPSettings(in); }
// A negative index means no profile is selected: the result is then 0, a failure, and the profile
// is not read. The index is written in either case.
int opGetSelectedWlan(void*, WlanProfile* out, int* index) {
    *index = getSelectedProfileIndex();
    return *index < 0 ? 0 : getWlanProfileNew(out, nullptr, *index);
}
int opSetWlan(void*, const WlanProfile* in, int index) {
    return setWlanProfileNew(in, nullptr, index);
}
int opSetSecurity(void*, const SecuritySettings* in) { return setSecuritySettings(in); }
int opGetMisc(void*, MiscSettings* out) { return getMiscSettings(out); }
int opSetMisc(void*, const MiscSettings* in) { return setMiscSettings(in); }
int opSetServices(void*, const ServicesSettings* in) { return setServicesSettings(in); }
// The library call takes a whole status record, so a zeroed one carries the address, which stays
// in network order.
int opSetLoadServer(void*, uint32_t address) {
    StatusInfo st{};
    st.load_server = address;
    return setLoadServerStatus(&st);
}
int opDelEntity(void*, int type, const char* address) { return secReq_DelEntity(type, address); }
int opAddEntity(void*, int type, const char* address, const char* name, const char* certFile) {
    return secReq_AddEntity(type, address, name, certFile, nullptr, 0);
}
int opAddSrstEntity(void*, const char* address, const char* name, const char* certB64) {
    return secReq_AddSRSTEntityEx(address, name, certB64, nullptr, 0);
}
int opRestart(void*) { return SendRestartEventToInit(); }
int opZeroize(void*, const char* path) { return zeroizeLSCFile(path); }
// Only a failed open gives -1; a failed read counts as 0 bytes, like an empty node. No terminator
// is added, so the caller must go by the returned count.
int opGarpRead(void*, char* buf, size_t size) {
    int fd = devio_open("/proc/net/varlogarp", O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t n = devio_read(fd, buf, size);
    devio_close(fd);
    return n < 0 ? 0 : static_cast<int>(n);
}
// Written on the node itself: no shell between the text and the kernel.
int opGarpWrite(void*, const char* text) {
    return devio_writeText("/proc/net/varlogarp", text) < 0 ? -1 : 0;
}
int opGetNetwork(void*, NetworkSettings* out) { return getNetworkSettings(out); }
int opStatusPrompt(void*, uint32_t phrase) {
    return SendStatusPromptIdToGui(1, 0, 0, -1, 5, phrase);
}
int opInstallMidlet(void*, int index, const char* url, const char* vendor, const char* version) {
    return installMidletService(index, url, vendor, version);
}
int opUninstallMidlet(void*, const char* id) { return UninstallMidletService(id); }
int opUpdateServiceId(void*, int index, const char* id) { return updateServiceID(index, id); }
// The text is passed as an argument, not as the format, because it can hold percent signs taken
// from downloaded files.
void opLog(void*, int priority, const char* text) { syslog(priority, "%s", text); }

// Starts from an all-null table, so a member added to PfOps also needs an adapter and an
// assignment here, or calling it would jump through a null pointer.
PfOps platformOps() {
    PfOps o{};
    o.getFile = opGetFile;
    o.ctlUpdate = opCtlUpdate;
    o.setMode = opSetMode;
    o.importXml = opImport;
    o.getMac = opGetMac;
    o.getUI = opGetUI;
    o.setUI = opSetUI;
    o.getSecurity = opGetSecurity;
    o.getServices = opGetServices;
    o.getStatus = opGetStatus;
    o.setTftpStatus = opSetTftpStatus;
    o.setDecryptStatus = opSetDecrypt;
    o.commit = opCommit;
    o.statusMessage = opStatusMessage;
    o.postGui = opPostGui;
    o.getURL = opGetURL;
    o.setURL = opSetURL;
    o.getGlobalMode = opGetGlobalMode;
    o.setGlobalMode = opSetGlobalMode;
    o.getSCCP = opGetSCCP;
    o.setSCCP = opSetSCCP;
    o.getSelectedWlan = opGetSelectedWlan;
    o.setWlan = opSetWlan;
    o.setSecurity = opSetSecurity;
    o.getMisc = opGetMisc;
    o.setMisc = opSetMisc;
    o.setServices = opSetServices;
    o.setLoadServer = opSetLoadServer;
    o.delEntity = opDelEntity;
    o.addEntity = opAddEntity;
    o.addSrstEntity = opAddSrstEntity;
    o.restart = opRestart;
    o.zeroize = opZeroize;
    o.garpRead = opGarpRead;
    o.garpWrite = opGarpWrite;
    o.getNetwork = opGetNetwork;
    o.statusPrompt = opStatusPrompt;
    o.installMidlet = opInstallMidlet;
    o.uninstallMidlet = opUninstallMidlet;
    o.updateServiceId = opUpdateServiceId;
    o.log = opLog;
    return o;
}

const PfOps kPlatformOps = platformOps();

// A finished child wakes a sleeping parent.
void onChild(int) {}

}  // namespace

const PfOps* pfPlatformOps() { return &kPlatformOps; }

int provfetch_main(int argc, const char* const* argv) {
    // -l SECONDS: an installer child's time limit (tests shorten it).
    int64_t limitMs = 120000;
    for (int i = 1; i < argc; ++i) {
        // Stays null when no argument follows, which sends a trailing "-l" to the usage message.
        char* end = nullptr;
        long v = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : 0;
        // "30" gives 30 and a limit of 30000 ms. "30s" stops at the s, an empty value leaves end
        // at its start, and 0 or 3601 is out of range; all of these print the usage.
        if (std::strcmp(argv[i], "-l") == 0 && end && *end == '\0' && end != argv[i + 1] &&
            v > 0 && v <= 3600) {
            limitMs = static_cast<int64_t>(v) * 1000;
            ++i;
        } else {
            std::fprintf(stderr, "usage: provfetch [-l installer-limit-seconds]\n");
            return 2;
        }
    }
    wlanAPI_init("provfetch");
    openlog("PROVFETCH", LOG_PID | LOG_CONS | LOG_NDELAY, LOG_USER);
    applyTraceSlotLogMask(3);
    incrWlanActiveTimeStatus(60000);
    struct sigaction sa {};
    // The default action for SIGCHLD would not interrupt a sleep. An empty handler does, and
    // without SA_RESTART the interrupted call returns early.
    sa.sa_handler = onChild;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGCHLD, &sa, nullptr) != 0)
        syslog(LOG_ERR, "Unable to set the signal handler for SIGCHLD");
    SendStatusPromptIdToGui(1, 0, 0, -1, 5, PF_PHRASE_CONFIGURING);
    PfRun run;
    run.ops = pfPlatformOps();
    run.installLimitMs = limitMs;
    // Fields not set above keep the defaults of PfRun, such as the empty root. A result of -1 is
    // seen by the waiting parent as exit status 255.
    int rc = pfRunSequence(&run);
    if (rc != 0)
        return rc;
    wlanAPI_deinit();
    return 0;
}

int main(int argc, char** argv) { return provfetch_main(argc, argv); }
