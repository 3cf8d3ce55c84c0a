// iflprobe: the updater's library in a device sandbox, for system tests.
//
//   iflprobe install LOAD DIR ARCHIVE[:HDRLEN]...   read the archives from DIR,
//                                                   install them as LOAD
//   iflprobe verify PCT [ROUNDS]                    check the history (read ROUNDS
//                                                   times into one load) under
//                                                   a CPU share of PCT %
//   iflprobe leds                                   the LEDs of an update
//   iflprobe screen CHARGER [PCT|off]...            start the progress screen,
//                                                   draw each PCT, "off" powers
//                                                   the display down
//   iflprobe shown-install LOAD DIR ARCHIVE...      install with the main
//                                                   progress callback and screen
// Messages go to standard output; the status is 0 for success or intact.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "egui.h"
#include "imageflip.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: iflprobe install LOAD DIR ARCHIVE[:HDRLEN]... | verify PCT [ROUNDS] | leds | "
                         "screen CHARGER [PCT|off]... | shown-install LOAD DIR ARCHIVE...\n");
    return 2;
}

int install(int argc, char** argv) {
    if (argc < 5)
        return usage();
    std::snprintf(Cfg.dnldDir, sizeof Cfg.dnldDir, "%s", argv[3]);
    LoadInfo* li = jnl_newLoad(argv[2]);
    for (int i = 4; i < argc; ++i) {
        char name[256];
        std::snprintf(name, sizeof name, "%s", argv[i]);
        char* colon = std::strchr(name, ':');
        uint32_t hdr = 0;
        if (colon) {
            *colon = '\0';
            hdr = static_cast<uint32_t>(std::strtoul(colon + 1, nullptr, 10));
        }
        ArchiveInfo* ai = jnl_addArchive(li, name);
        ai->hdrLen = hdr;
        int rc = upd_readArchive(ai);
        if (rc != 0) {
            std::printf("read %s: %d\n", name, rc);
            jnl_freeLoad(li);
            return 1;
        }
    }
    int rc = upd_installLoad(li);
    std::printf("result %d\n", rc);
    jnl_freeLoad(li);
    return rc == 0 ? 0 : 1;
}

int verify(int argc, char** argv) {
    if (argc < 3)
        return usage();
    int pct = std::atoi(argv[2]);
    int rounds = argc > 3 ? std::atoi(argv[3]) : 1;
    LoadInfo* li = parse_load_info(Cfg.histPath, nullptr, 0);
    if (!li) {
        std::printf("History parsing fail\n");
        return 1;
    }
    for (int i = 1; i < rounds; ++i)
        parse_load_info(Cfg.histPath, li, 0);
    int ok = jnl_verifyLimited(li, 0, pct);
    std::printf("%s\n", ok ? "intact" : "damaged");
    jnl_freeLoad(li);
    return ok ? 0 : 1;
}

int screen(int argc, char** argv) {
    if (argc < 3)
        return usage();
    const ProgScreenOps* ops = egui_screenOps();
    int rc = ops->start(std::atoi(argv[2]));
    std::printf("start %d\n", rc);
    if (rc != 1)
        return 1;
    for (int i = 3; i < argc; ++i) {
        if (!std::strcmp(argv[i], "off"))
            ops->power(0);
        else
            ops->draw(std::atoi(argv[i]));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    Cfg.out = stdout;
    if (ifl_setPaths("", "/dev", "/var") != 0)
        return 1;
    if (!std::strcmp(argv[1], "install"))
        return install(argc, argv);
    if (!std::strcmp(argv[1], "verify"))
        return verify(argc, argv);
    if (!std::strcmp(argv[1], "screen"))
        return screen(argc, argv);
    if (!std::strcmp(argv[1], "shown-install")) {
        ifl_setProgress(prog_main);
        prog_setScreen(egui_screenOps());
        prog_main(0, 0, 0);
        return install(argc, argv);
    }
    if (!std::strcmp(argv[1], "leds")) {
        ext_updateLeds();
        return 0;
    }
    return usage();
}
