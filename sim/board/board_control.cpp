/*
 * Turns one line of text into a call on one of the board's models and gives the answer back as
 * text. Both ways in end at run(): tests call boardControl_run directly, while the socket's accept
 * thread hands each connection to serve(), which reads a line, runs it, writes the answer and
 * closes. Every connection has its own thread, so two commands can run at the same time.
 * boardControl_setPowerCut belongs before boardControl_start, since until then a power cut is
 * refused.
 */
#include "board_control.h"
#include "garp_node.h"
#include "pm_model.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bootcookie.h"
#include "cookie_sram.h"
#include "dsp_core.h"
#include "flash.h"
#include "gpio_banks.h"
#include "lcd_panel.h"
#include "rng_model.h"
#include "tps_chip.h"
#include "usb_gadget.h"
#include "board_listen.h"
#include "kapi.h"

namespace {

// -1 while the socket is not listening, which makes boardControl_stop harmless before a start or
// when called twice.
int g_fd = -1;
std::string g_path;
// Atomic because the installer and the connection threads reach it without a lock.
std::atomic<int (*)()> g_powerCut{nullptr};

// Dispatches on the first word. Commands whose arguments belong to a model pass on the rest of the
// line with its leading space, which is why the comparisons below look for " cut" and not "cut".
std::string run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "log") {
        std::vector<char> buf(64 * 1024);
        size_t n = kapi_log_read(buf.data(), buf.size());
        return std::string(buf.data(), n);
    }
    if (cmd == "printk") {
        // printk LEVEL TEXT: a kernel log line, as a driver would write it.
        int level = -1;
        std::string text;
        in >> level;
        std::getline(in, text);
        if (level < 0 || level > 7 || in.bad())
            return "error: printk LEVEL(0-7) TEXT\n";
        // getline keeps the space that ended the level. Just that one is dropped, so further
        // indentation in the text survives.
        if (!text.empty() && text[0] == ' ')
            text.erase(0, 1);
        printk("<%d>%s\n", level, text.c_str());
        return "ok\n";
    }
    if (cmd == "console") {
        return "console_loglevel " + std::to_string(kapi_console_level()) + "\n";
    }
    if (cmd == "modules") {
        std::vector<char> buf(4096);
        size_t n = kapi_module_list(buf.data(), buf.size());
        // The count is capped at the buffer's size, so the string never takes in bytes beyond it.
        return std::string(buf.data(), std::min(n, buf.size()));
    }
    if (cmd == "load") {
        std::string name, rest, p;
        in >> name;
        // Joins the parameters with single spaces, the form main also builds: "load m a=1   b=2"
        // passes "a=1 b=2".
        while (in >> p)
            rest += (rest.empty() ? "" : " ") + p;
        return std::to_string(kapi_module_load(name.c_str(), rest.c_str())) + "\n";
    }
    if (cmd == "unload") {
        std::string name;
        in >> name;
        return std::to_string(kapi_module_unload(name.c_str())) + "\n";
    }
    if (cmd == "cookie" || cmd == "cookie-magic") {
        uint8_t* page = cookieSram_page();
        if (!page)
            return "error: no cookie SRAM\n";
        // The page starts at address kSramPage, so subtracting that from a cookie address gives
        // the offset into it.
        uint8_t* cookie = page + (kBootCookieNoMount - kSramPage);
        if (cmd == "cookie-magic") {
            std::string how;
            in >> how;
            // The value is chosen before the word is checked, but nothing is written until the
            // check has passed.
            uint32_t m = how == "set" ? kBootCookieMagicValue : 0;
            if (how != "set" && how != "clear")
                return "error: cookie-magic set|clear\n";
            std::memcpy(page + (kBootCookieMagic - kSramPage), &m, sizeof m);
        }
        // Both commands reach this point, so cookie-magic answers with the words as they stand
        // after its write.
        BootCookie c{};
        std::memcpy(&c, cookie, sizeof c);
        char out[256];
        std::snprintf(out, sizeof out,
                      "velkr_no_mount 0x%08X\nvelk_action 0x%08X\nvelk_retry_count 0x%08X\nmagic 0x%08X\n"
                      "bl_action 0x%08X\n",
                      c.velkr_no_mount, c.velk_action, c.velk_retry_count, c.magic, c.bl_action);
        return out;
    }
    if (cmd == "dsp") {
        std::string rest;
        std::getline(in, rest);
        return dspCore_command(rest);
    }
    // These get the whole line, because the callee has to see which of the three words it was.
    if (cmd == "key" || cmd == "headset" || cmd == "hsbutton")
        return gpioBanks_input(line);
    if (cmd == "dpm") {
        std::string rest;
        std::getline(in, rest);
        return pmModel_command(rest);
    }
    if (cmd == "garp") {
        std::string rest;
        std::getline(in, rest);
        return garpNode_command(rest);
    }
    if (cmd == "kernel") {
        std::string extra;
        if (in >> extra)
            return "error: kernel takes no arguments\n";
        int big;
        {
            // The guard's scope covers only the read, so the mask is released before the strings
            // are built.
            kapi_mask_guard m;
            big = big_sleep_enabled;
        }
        return "big_sleep_enabled " + std::to_string(big) + "\npendrel_lcm_type " +
               std::to_string(pendrel_lcm_type) + "\n";
    }
    if (cmd == "power" || cmd == "charger") {
        std::string rest;
        std::getline(in, rest);
        if (cmd == "power" && rest.rfind(" cut after-flash", 0) == 0) {
            // 16 is the length of " cut after-flash". From "power cut after-flash 5" the stream
            // holds " 5"; reading a further word must fail, so "5 6" and "5x" are refused.
            std::istringstream args(rest.substr(16));
            long n = -1;
            std::string extra;
            if (!(args >> n) || (args >> extra) || n < 0 || n > 1000000)
                return "error: power cut after-flash N(0-1000000)\n";
            // The function is fetched when the cut is armed, so one installed later does not
            // change a cut already armed.
            flash_cutAfter(static_cast<int>(n), g_powerCut.load());
            return "ok\n";
        }
        if (cmd == "power" && rest == " cut") {
            int (*cut)() = g_powerCut.load();
            // A cut that works does not come back, so reaching the next line means a refusal. With
            // no function installed the answer is the text for ENOSYS.
            int rc = cut ? cut() : -ENOSYS;
            return std::string("error: power cut refused: ") + std::strerror(-rc) + "\n";
        }
        return cmd == "power" ? tpsChip_powerCommand(rest) : tpsChip_chargerCommand(rest);
    }
    if (cmd == "timer-irq" || cmd == "rng") {
        std::string how, extra;
        in >> how >> extra;
        if (cmd == "rng") {
            if (!how.empty())
                return "error: rng takes no arguments\n";
            return "words " + std::to_string(rngModel_state().words) + "\n";
        }
        if ((how != "stall" && how != "run") || !extra.empty())
            return "error: timer-irq stall|run\n";
        kapi_timer_irq_stall(how == "stall");
        return "ok\n";
    }
    if (cmd == "irq") {
        std::string line_, count, extra;
        in >> line_ >> count >> extra;
        char* e1 = nullptr;
        char* e2 = nullptr;
        unsigned long irq = std::strtoul(line_.c_str(), &e1, 10), n = std::strtoul(count.c_str(), &e2, 10);
        if (line_.empty() || count.empty() || *e1 || *e2 || !extra.empty() || irq >= NR_IRQS || n < 1 || n > 1000)
            return "error: irq LINE(0-255) COUNT(1-1000)\n";
        for (unsigned long i = 0; i < n; ++i)
            kapi_irq_raise(static_cast<unsigned int>(irq));
        return "ok\n";
    }
    if (cmd == "fb-png") {
        std::string path, extra;
        in >> path >> extra;
        if (path.empty() || path[0] != '/' || !extra.empty())
            return "error: fb-png /ABSOLUTE/FILE\n";
        int rc = lcdPanel_png(path.c_str());
        return rc < 0 ? std::string("error: ") + std::strerror(-rc) + "\n" : "ok\n";
    }
    if (cmd == "usb-gadget") {
        std::string rest;
        std::getline(in, rest);
        return usbGadget_command(rest);
    }
    if (cmd == "lcd") {
        std::string rest;
        std::getline(in, rest);
        return lcdPanel_command(rest);
    }
    if (cmd == "tps" || cmd == "gpio") {
        std::string rest;
        std::getline(in, rest);
        return cmd == "tps" ? tpsChip_command(rest) : gpioBanks_command(rest);
    }
    return "error: unknown command\n";
}

// Reads byte by byte until a newline, the end of input or 512 characters. Closing the socket tells
// the client that the answer is complete.
void serve(int fd) {
    std::string line;
    char c;
    while (line.size() < 512 && read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    std::string answer = run(line);
    const char* p = answer.data();
    size_t left = answer.size();
    while (left) {
        // A write may take only part of the answer, so the loop moves on by what was accepted. The
        // board's main ignores SIGPIPE, so a client that has gone shows up here as an error.
        ssize_t w = write(fd, p, left);
        if (w <= 0)
            break;
        p += w;
        left -= static_cast<size_t>(w);
    }
    close(fd);
}

}  // namespace

int boardControl_run(const char* command, char* out, unsigned long cap) {
    std::string a = run(command);
    // One byte is kept for the terminator: "ok\n" fits a cap of 4 whole, while a cap of 3 stores
    // "ok" and returns 2. With a cap of 0 nothing is written.
    size_t n = std::min(a.size(), static_cast<size_t>(cap ? cap - 1 : 0));
    std::memcpy(out, a.data(), n);
    if (cap)
        out[n] = '\0';
    return static_cast<int>(n);
}

void boardControl_setPowerCut(int (*cut)()) { g_powerCut.store(cut); }

int boardControl_start(const char* path) {
    int fd = boardListen(path, 8);
    if (fd < 0)
        return fd;
    g_fd = fd;
    g_path = path;
    // The thread takes its own copy of the descriptor, as boardControl_stop resets g_fd.
    std::thread([fd] {
        for (;;) {
            int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR)
                    continue;
                // Any other error ends the thread; this is also how it leaves after
                // boardControl_stop shuts the socket down.
                return;
            }
            std::thread(serve, c).detach();
        }
    }).detach();
    return 0;
}

void boardControl_stop() {
    if (g_fd >= 0) {
        // shutdown wakes the thread blocked in accept4, which close alone would not do.
        shutdown(g_fd, SHUT_RDWR);
        close(g_fd);
        unlink(g_path.c_str());
        g_fd = -1;
    }
}
