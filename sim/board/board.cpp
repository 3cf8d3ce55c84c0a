// board: the handset's board in the device sandbox. It loads the kernel
// modules in boot order, hosts the hardware models (cookie SRAM, NOR flash,
// the voice DSP, the power chip, the GPIO banks, the USB controller),
// serves the device calls of platform/devio, and answers a control socket
// for tests (sim/board/boardctl).
//
//   board [--devio PATH] [--control PATH] [--sram FILE] [--flash DIR]
//         [--lcm-type N] [MODULE | MODULE.param=value]...
//
// Once its modules are loaded and its sockets listen it tells init it is
// ready with SIGCONT (only inside a device sandbox). SIGTERM or SIGINT stops it.
#include <fcntl.h>
#include <sys/reboot.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "board_control.h"
#include "cookie_sram.h"
#include "board_net.h"
#include "garp_node.h"
#include "devio_server.h"
#include "dsp_core.h"
#include "klog_dev.h"
#include "pm_model.h"
#include "dspfw_model.h"
#include "devio_wire.h"
#include "flash.h"
#include "gpio_banks.h"
#include "kapi.h"
#include "lcd_panel.h"
#include "intc_model.h"
#include "rng_model.h"
#include "watchdog_model.h"
#include "mosk_init.h"
#include "tps_chip.h"
#include "usb_gadget.h"
#include "usb_model.h"

namespace {

void mkdirsFor(const std::string& path) {
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/') {
            std::string d = path.substr(0, i);
            mkdir(d.c_str(), 0755);
        }
    }
}

struct ModuleLoad {
    std::string name;
    std::string params;
};

// A power cut: reboot(2) inside the sandbox's PID namespace ends every
// process of the handset at once and devroot boots it again. Never outside.
int powerCut() {
    if (!initInDeviceSandbox()) {
        printk("<3>board: power cut refused outside a device sandbox\n");
        return -EPERM;
    }
    ::reboot(RB_AUTOBOOT);
    int e = errno;
    printk("<3>board: power cut: reboot(2): %s\n", std::strerror(e));
    return -e;
}

// The watchdog's reset line: the whole handset restarts, as at a power cut.
void watchdogReset() {
    std::fprintf(stderr, "board: watchdog reset\n");
    powerCut();
}

int usage() {
    std::fprintf(stderr,
                 "usage: board [--devio PATH] [--control PATH] [--sram FILE] [--flash DIR] [--lcm-type N] "
                 "[MODULE | MODULE.param=value]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string devioPath = kDevioSocket;
    std::string controlPath = kBoardControlSocket;
    std::string sramFile;
    std::string flashDir = "/dev";
    std::vector<ModuleLoad> loads;
    int lcmType = 0;  // Jemi

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        if (a == "--devio") {
            if (!value(devioPath))
                return usage();
        } else if (a == "--control") {
            if (!value(controlPath))
                return usage();
        } else if (a == "--sram") {
            if (!value(sramFile))
                return usage();
        } else if (a == "--flash") {
            if (!value(flashDir))
                return usage();
        } else if (a == "--lcm-type") {
            std::string t;
            char* end = nullptr;
            if (!value(t) || t.empty() || (lcmType = static_cast<int>(std::strtol(t.c_str(), &end, 10)), *end))
                return usage();
        } else if (a.empty() || a[0] == '-') {
            return usage();
        } else if (auto dot = a.find('.'); dot != std::string::npos) {
            std::string mod = a.substr(0, dot);
            auto it = loads.end();
            for (auto j = loads.begin(); j != loads.end(); ++j)
                if (j->name == mod)
                    it = j;
            if (it == loads.end())
                return usage();  // a parameter names a module listed before it
            it->params += (it->params.empty() ? "" : " ") + a.substr(dot + 1);
        } else {
            loads.push_back({a, ""});
        }
    }

    signal(SIGPIPE, SIG_IGN);
    // Blocked before any thread starts, so that every thread inherits the
    // mask and a stop request waits for sigwait below, whenever it comes.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    // The board stands in for hardware, which a busy host never starves: its threads (the
    // device server, the DSP's 10 ms tick) inherit a raised priority, so a program reading a
    // 20 ms frame ring through them keeps up as it would on the handset. Failing is harmless.
    if (setpriority(PRIO_PROCESS, 0, -10) != 0)
        printk("<6>board: priority not raised: %s\n", std::strerror(errno));

    // The power chip's power-off signals init through the platform's guard.
    kapi_set_init_signaller(sendSignalToInit);
    boardControl_setPowerCut(powerCut);
    int rc = sramFile.empty() ? cookieSram_attachMemory() : (mkdirsFor(sramFile), cookieSram_attach(sramFile.c_str()));
    if (rc < 0) {
        std::fprintf(stderr, "board: cookie SRAM %s: %s\n", sramFile.c_str(), std::strerror(-rc));
        return 1;
    }
    if ((rc = dspCore_attach()) < 0 || (rc = dspFw_attach()) < 0) {
        std::fprintf(stderr, "board: DSP: %s\n", std::strerror(-rc));
        return 1;
    }
    if ((rc = tpsChip_attach()) < 0 || (rc = gpioBanks_attach()) < 0) {
        std::fprintf(stderr, "board: power chip and GPIO: %s\n", std::strerror(-rc));
        return 1;
    }
    if ((rc = rngModel_attach()) < 0 || (rc = watchdogModel_attach(watchdogReset)) < 0 || (rc = intcModel_attach()) < 0) {
        std::fprintf(stderr, "board: random-number generator, watchdog and interrupt controller: %s\n", std::strerror(-rc));
        return 1;
    }
    if ((rc = usbGadget_attach()) < 0) {
        std::fprintf(stderr, "board: USB gadget: %s\n", std::strerror(-rc));
        return 1;
    }
    if ((rc = lcdPanel_attach(lcmType)) < 0) {
        std::fprintf(stderr, "board: display: %s\n", std::strerror(-rc));
        return 1;
    }
    if ((rc = usbModel_attach()) < 0) {
        std::fprintf(stderr, "board: USB controller: %s\n", std::strerror(-rc));
        return 1;
    }
    int parts = flash_attach(flashDir.c_str());
    printk("<6>board: %d flash partitions under %s\n", parts, flashDir.c_str());
    if ((rc = klogDev_attach()) < 0)
        printk("<3>board: no kernel log device: %d\n", rc);
    int devs = boardNet_attach();
    printk("<6>board: %d network devices\n", devs);
    if ((rc = garpNode_attach()) < 0)
        printk("<3>board: no gratuitous-ARP switch: %d\n", rc);
    if ((rc = pmModel_attach()) < 0)
        printk("<3>board: no power manager: %d\n", rc);

    for (const auto& l : loads) {
        int mrc = kapi_module_load(l.name.c_str(), l.params.c_str());
        printk("<6>board: load %s %s: %d\n", l.name.c_str(), l.params.c_str(), mrc);
    }

    mkdirsFor(devioPath);
    mkdirsFor(controlPath);
    if ((rc = devioServer_start(devioPath.c_str())) < 0) {
        std::fprintf(stderr, "board: %s: %s\n", devioPath.c_str(), std::strerror(-rc));
        return 1;
    }
    if ((rc = boardControl_start(controlPath.c_str())) < 0) {
        std::fprintf(stderr, "board: %s: %s\n", controlPath.c_str(), std::strerror(-rc));
        return 1;
    }

    // Outside a device sandbox this is a logged no-op.
    sendSignalToInit(SIGCONT);

    int sig = 0;
    while (sigwait(&stops, &sig) != 0) {
    }

    boardControl_stop();
    devioServer_stop();
    kapi_module_unload_all();
    pmModel_detach();
    garpNode_detach();
    boardNet_detach();
    klogDev_detach();
    flash_detach();
    usbModel_detach();
    lcdPanel_detach();
    usbGadget_detach();
    gpioBanks_detach();
    tpsChip_detach();
    dspFw_detach();
    dspCore_detach();
    cookieSram_detach();
    return 0;
}
