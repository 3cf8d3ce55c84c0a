// dspprobe: a client of "/dev/misc/dsp" as the media server uses it (open
// read-write, non-blocking and asynchronous, pread and pwrite with a uio
// descriptor, ioctls), driven by one command a line on standard input; it
// answers each with one line on standard output.
//
//   open | start | stop | quit
//   read-msg                      msg RC W0 W1 W2 W3 PAYLOAD-WORD0
//   wait-msg N                    read-msg until a message comes, N tries 10 ms apart
//   post W0 W1 W2 [PAYLOAD-HEX]   post RC
//   store CH CTRL PAYLOAD-HEX     store RC   (an egress frame for DSP channel CH)
//   status CH                     status RC  (egress frames not yet delivered)
//   poll                          poll RC EVENT
//   poll-until-signal             poll RC EVENT a line per poll, until one gives 8
// SIGINT ends a blocking poll (no restart); the driver answers it with 8.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "devio.h"
#include "dspchan.h"

namespace {

int g_fd = -1;

void onSigint(int) {}

bool unhex(const std::string& s, std::vector<uint8_t>& out) {
    out.clear();
    if (s.size() % 2)
        return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        char b[3] = {s[i], s[i + 1], 0};
        char* e = nullptr;
        unsigned long v = std::strtoul(b, &e, 16);
        if (!e || *e)
            return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

unsigned long num(const std::string& s) { return std::strtoul(s.c_str(), nullptr, 0); }

long rdwr(bool write, uint32_t offset, uio_iovec* iov, uint32_t iovcnt, uint32_t bytes) {
    uio u{iov, iovcnt, offset, bytes, 0, write ? 1u : 0u, 0};
    ssize_t rc = write ? devio_pwrite(g_fd, &u, bytes, offset) : devio_pread(g_fd, &u, bytes, offset);
    return rc < 0 ? -errno : rc;
}

std::string readMsg() {
    DspMsg m{};
    uio_iovec iov{&m, sizeof m, 0};
    long rc = rdwr(false, dspIoOffset(DSP_IOTYPE_MSG, 0), &iov, 1, sizeof m);
    char line[128];
    std::snprintf(line, sizeof line, "msg %ld %04x %04x %04x %04x %04x", rc, m.w0, m.w1, m.w2, m.w3, m.payload[0]);
    return line;
}

std::string run(const std::string& text) {
    std::istringstream in(text);
    std::string cmd;
    in >> cmd;
    std::vector<std::string> a;
    for (std::string w; in >> w;)
        a.push_back(w);
    if (cmd == "open") {
        g_fd = devio_open(kDspDevice, O_RDWR | O_NONBLOCK | O_ASYNC);
        return "open " + std::to_string(g_fd < 0 ? -errno : 0);
    }
    if (cmd == "start" || cmd == "stop") {
        int rc = devio_ioctl(g_fd, cmd == "start" ? DSP_IOCTL_START : DSP_IOCTL_STOP, 0ul);
        return cmd + " " + std::to_string(rc < 0 ? -errno : rc);
    }
    if (cmd == "read-msg")
        return readMsg();
    if (cmd == "wait-msg" && a.size() == 1) {
        std::string r;
        for (unsigned long i = 0; i < num(a[0]); ++i) {
            r = readMsg();
            if (r.rfind("msg -", 0) != 0)
                break;
            usleep(10000);
        }
        return r;
    }
    if (cmd == "post" && (a.size() == 3 || a.size() == 4)) {
        std::vector<uint8_t> payload;
        if (a.size() == 4 && (!unhex(a[3], payload) || payload.size() > sizeof(DspMsg::payload)))
            return "post bad-payload";
        DspMsg m{};
        m.magic = kDspMsgMagic;
        m.length = static_cast<uint16_t>(16 + payload.size());
        m.w0 = static_cast<uint16_t>(num(a[0]));
        m.w1 = static_cast<uint16_t>(num(a[1]));
        m.w2 = static_cast<uint16_t>(num(a[2]));
        m.w3 = static_cast<uint16_t>(payload.size());
        std::memcpy(m.payload, payload.data(), payload.size());
        uio_iovec iov{&m, sizeof m, 0};
        return "post " + std::to_string(rdwr(true, dspIoOffset(DSP_IOTYPE_MSG, 0), &iov, 1, sizeof m));
    }
    if (cmd == "store" && a.size() == 3) {
        std::vector<uint8_t> payload;
        if (!unhex(a[2], payload) || payload.size() > kDspFramePayloadMax)
            return "store bad-payload";
        DspFrameHeader h{};
        h.length = static_cast<uint16_t>(payload.size());
        payload.resize((payload.size() + 3) & ~size_t{3});
        uio_iovec iov[2] = {{&h, sizeof h, 0}, {payload.data(), static_cast<uint32_t>(payload.size()), 0}};
        auto bytes = static_cast<uint32_t>(sizeof h + payload.size());
        // The DSP channel travels in the iovec-count word.
        return "store " + std::to_string(rdwr(true, dspIoOffset(DSP_IOTYPE_FRAME, static_cast<uint32_t>(num(a[1]))),
                                              iov, static_cast<uint32_t>(num(a[0])), bytes));
    }
    if (cmd == "status" && a.size() == 1) {
        uint32_t word = 0;
        uio_iovec iov{&word, 4, 0};
        return "status " +
               std::to_string(rdwr(false, dspIoOffset(DSP_IOTYPE_EGRESS_STATUS, static_cast<uint32_t>(num(a[0]))),
                                   &iov, 1, 4));
    }
    if (cmd == "poll" || cmd == "poll-until-signal") {
        std::string out;
        for (;;) {
            DspPollEvent ev{};
            int rc = devio_ioctl(g_fd, DSP_IOCTL_POLL, &ev);
            std::string line = "poll " + std::to_string(rc < 0 ? -errno : rc) + " " + std::to_string(ev.event);
            if (cmd == "poll" || rc < 0 || ev.event == DSP_EVENT_ABORT)
                return out + line;
            out += line + "\n";
        }
    }
    return "error: unknown command " + text;
}

// A line of standard input; a signal while waiting for it is no end.
bool readLine(std::string& line) {
    line.clear();
    for (;;) {
        char c;
        ssize_t n = read(0, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return !line.empty();
        if (c == '\n')
            return true;
        line += c;
    }
}

}  // namespace

int main() {
    struct sigaction sa{};
    sa.sa_handler = onSigint;  // no SA_RESTART: a blocking call sees EINTR
    sigaction(SIGINT, &sa, nullptr);
    std::string line;
    while (readLine(line)) {
        if (line == "quit")
            break;
        std::string out = run(line) + "\n";
        if (write(1, out.data(), out.size()) < 0)
            return 1;
    }
    return 0;
}
