// logkeep's core, fed from a datagram socket of the bench's own (never the
// host's /dev/log): each line received, cleaned, formatted and written to a
// file with fdatasync, beside a bare write plus fdatasync of the same
// formatted line; and sent as a remote datagram to a UDP socket on loopback,
// beside a bare sendto of the same datagram.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lk_core.h"

namespace {

// The leading <13> is the priority field, four characters long; code that needs the text without
// it starts at kMsg + 4.
const char kMsg[] = "<13>Dec 27 12:00:00 dialcore[42]: registered with 10.0.0.5:2000 as line 1";

struct Dir {
    std::string path;
    Dir() {
        char t[] = "/tmp/lkbench-XXXXXX";
        path = mkdtemp(t) ? t : "/tmp";
    }
    ~Dir() {
        std::string cmd = "rm -rf '" + path + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
    }
};

// A bound receiving socket and an unbound sending one in the same process. The sender is not
// connected, so each send names the address.
struct DgramPair {
    int rx = -1, tx = -1;
    sockaddr_un addr{};
    explicit DgramPair(const std::string& path) {
        rx = socket(AF_UNIX, SOCK_DGRAM, 0);
        tx = socket(AF_UNIX, SOCK_DGRAM, 0);
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ~DgramPair() {
        close(rx);
        close(tx);
        unlink(addr.sun_path);
    }
    // Sends one line and reads it back on the same thread. A Unix datagram is already queued at
    // the receiver when sendto succeeds, so the blocking recv returns at once. The terminating NUL
    // is not sent.
    ssize_t roundTrip(char* buf, size_t cap) {
        sendto(tx, kMsg, sizeof kMsg - 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        return recv(rx, buf, cap, 0);
    }
};

struct Udp {
    int rx = -1, tx = -1;
    sockaddr_in to{};
    Udp() {
        rx = socket(AF_INET, SOCK_DGRAM, 0);
        tx = socket(AF_INET, SOCK_DGRAM, 0);
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still 0 here, so the kernel picks a free one. getsockname then writes it
        // back into `to`, which from there on serves as the destination address.
        bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof to);
        socklen_t len = sizeof to;
        getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len);
    }
    ~Udp() {
        close(rx);
        close(tx);
    }
    void send(const std::string& d) {
        sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        char sink[1100];
        // Takes the datagram off the queue so that the receive buffer does not fill up over many
        // iterations. MSG_DONTWAIT keeps the call from blocking if nothing is there.
        recv(rx, sink, sizeof sink, MSG_DONTWAIT);
    }
};

// Passed through lk_intake as an untyped pointer. Each benchmark sets only the member its own
// callback uses and leaves the other null.
struct Ctx {
    LkFile* file = nullptr;
    Udp* udp = nullptr;
};

void toFile(const LkMessage& m, void* c) {
    const char* text = lk_stripStamp(m.text.c_str());
    lk_fileWrite(*static_cast<Ctx*>(c)->file,
                 lk_localLine(lk_stamp(lk_now()), "handset", m.pri, text, false));
}

void toRemote(const LkMessage& m, void* c) {
    static_cast<Ctx*>(c)->udp->send(
        lk_remoteDatagram(m.pri, "QDN024D4B000001", lk_stripStamp(m.text.c_str())));
}

// Builds the line that toFile would write for kMsg, with the priority 13 given directly since the
// intake step is left out.
std::string formattedLine() {
    return lk_localLine(lk_stamp(lk_now()), "handset", 13, lk_stripStamp(kMsg + 4), false);
}

void BM_logkeepToFile(benchmark::State& st) {
    Dir d;
    // Declared after the directory, so it is destroyed first and its socket file is unlinked
    // before the directory goes.
    DgramPair sock(d.path + "/log");
    LkFile f;
    f.path = d.path + "/messages";
    f.limitBytes = 0;
    Ctx c{&f, nullptr};
    char buf[kLkRecvMax];
    for (auto _ : st) {
        ssize_t n = sock.roundTrip(buf, sizeof buf);
        lk_intake(buf, static_cast<size_t>(n), toFile, &c);
    }
    lk_fileClose(f);
    st.SetItemsProcessed(st.iterations());
}

void BM_bareWriteFdatasyncReference(benchmark::State& st) {
    Dir d;
    int fd = open((d.path + "/messages").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    for (auto _ : st) {
        // Formatted anew in each iteration, so this reference includes the cost of the time stamp
        // and formatting.
        std::string line = formattedLine();
        benchmark::DoNotOptimize(write(fd, line.data(), line.size()));
        fdatasync(fd);
    }
    close(fd);
    st.SetItemsProcessed(st.iterations());
}

void BM_logkeepToRemote(benchmark::State& st) {
    Dir d;
    DgramPair sock(d.path + "/log");
    Udp udp;
    Ctx c{nullptr, &udp};
    char buf[kLkRecvMax];
    for (auto _ : st) {
        ssize_t n = sock.roundTrip(buf, sizeof buf);
        lk_intake(buf, static_cast<size_t>(n), toRemote, &c);
    }
    st.SetItemsProcessed(st.iterations());
}

void BM_bareSendtoReference(benchmark::State& st) {
    Udp udp;
    // Built once before the loop, so only the send and the draining receive are timed.
    const std::string d = lk_remoteDatagram(13, "QDN024D4B000001", lk_stripStamp(kMsg + 4));
    for (auto _ : st)
        udp.send(d);
    st.SetItemsProcessed(st.iterations());
}

}  // namespace

// Waiting for the disk in fdatasync uses hardly any CPU time, so wall-clock time is what has to be
// measured.
BENCHMARK(BM_logkeepToFile)->UseRealTime();
BENCHMARK(BM_bareWriteFdatasyncReference)->UseRealTime();
BENCHMARK(BM_logkeepToRemote)->UseRealTime();
BENCHMARK(BM_bareSendtoReference)->UseRealTime();
