// XNP frames: building one with its checksum and parsing one, each beside a
// memcpy of the same bytes; and a frame sent on a link-access socket through
// devio, the board's device server and lapsock (on a device whose transmit
// is an AF_PACKET send on "lo") beside a bare AF_PACKET sendto of the same
// Ethernet frame on "lo". Needs CAP_NET_RAW for the last two.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devio.h"
#include "devio_server.h"
#include "kapi.h"
#include "kapi_net.h"
#include "lapsock.h"
#include "xnp_frame.h"

namespace {

// Measures the cost of making, reading and sending one fixed frame. This function supplies the
// sample contents and builtFrame turns them into bytes, which the parse, copy and both send
// benchmarks share. The device path needs boardUp first: it opens the raw socket, starts the
// device server, loads the socket module and registers g_dev, whose transmit function writes to
// that raw socket. That state is global and set up once per process, because the registered device
// refers to it.
XnpInfo info() {
    XnpInfo i{};
    const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    xnp_deviceId(mac, i.deviceId);
    std::strcpy(i.portId, "Port 0");
    i.capabilities = XNP_CAPABILITIES;
    std::strcpy(i.version, "LOAD-ZR-1.2.3-45");
    std::strcpy(i.platform, "ZR-MoskG-HS");
    i.hasAddress = true;
    i.address = htonl(0x0A000105);
    return i;
}

std::vector<uint8_t> builtFrame() {
    std::vector<uint8_t> f(XNP_MAX_FRAME);
    // The buffer starts at the largest frame size and is cut to the length the builder returns, so
    // later users see only bytes that were written.
    f.resize(xnp_buildFrame(info(), f.data(), f.size()));
    return f;
}

void BM_xnpBuildFrame(benchmark::State& st) {
    const XnpInfo i = info();
    uint8_t out[XNP_MAX_FRAME];
    size_t n = 0;
    for (auto _ : st) {
        n = xnp_buildFrame(i, out, sizeof out);
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(n));
}

void BM_xnpParseFrame(benchmark::State& st) {
    const auto f = builtFrame();
    XnpParsed p;
    for (auto _ : st) {
        // Both the result and the parsed structure are marked as used; otherwise the compiler
        // could drop work whose outcome nobody reads.
        benchmark::DoNotOptimize(xnp_parseFrame(f.data(), f.size(), &p));
        benchmark::DoNotOptimize(p);
    }
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(f.size()));
}

void BM_memcpyFrameReference(benchmark::State& st) {
    const auto f = builtFrame();
    uint8_t out[XNP_MAX_FRAME];
    for (auto _ : st) {
        std::memcpy(out, f.data(), f.size());
        benchmark::DoNotOptimize(out);
        // Makes the compiler treat memory as observed, so the copy has to be done on each pass.
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(f.size()));
}

// ---- sending -------------------------------------------------------------
const uint8_t kDest[6] = {0x01, 0x00, 0x0C, 0xCC, 0xCC, 0xCC};

int g_loFd = -1;
int g_loIndex = 0;
net_device g_dev;
bool g_boardUp = false;

int loXmit(sk_buff* skb, net_device*) {
    // The socket is bound to "lo", so plain send needs no address. The result is kept before the
    // buffer is released, and the buffer is released whether or not the send worked.
    ssize_t n = send(g_loFd, skb->data, skb->len, 0);
    kfree_skb(skb);
    return n < 0 ? NET_XMIT_DROP : NET_XMIT_SUCCESS;
}

int openLo() {
    // With protocol 0 a packet socket receives nothing, so frames looped back by "lo" do not pile
    // up in its queue.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_ll sa{};
    sa.sll_family = AF_PACKET;
    sa.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool boardUp() {
    if (g_boardUp)
        return true;
    g_loFd = openLo();
    g_loIndex = static_cast<int>(if_nametoindex("lo"));
    if (g_loFd < 0 || g_loIndex <= 0)
        return false;
    std::string sock = "/tmp/bench_xnpd." + std::to_string(getpid()) + ".sock";
    if (devioServer_start(sock.c_str()) != 0)
        return false;
    setenv("DEVIO_SOCKET", sock.c_str(), 1);
    if (kapi_module_load("lapsock", "") != 0)
        return false;
    // Fills in the general Ethernet settings first, so the fields assigned below are not
    // overwritten by it.
    ether_setup(&g_dev);
    std::strcpy(g_dev.name, "lo");
    // Uses the host's own index for "lo", the same number the benchmark later puts in the
    // destination address.
    g_dev.ifindex = g_loIndex;
    g_dev.flags = IFF_UP_K;
    g_dev.mtu = 1500;
    g_dev.hard_start_xmit = loXmit;
    if (register_netdev(&g_dev) != 0)
        return false;
    // Set only after every step has worked, so a failed attempt is not taken for a running board.
    g_boardUp = true;
    return true;
}

void BM_lapSendtoThroughDevio(benchmark::State& st) {
    if (!boardUp()) {
        st.SkipWithError("no board (needs CAP_NET_RAW)");
        return;
    }
    const auto f = builtFrame();
    int fd = devio_socket(LAP_FAMILY, SOCK_DGRAM, 0x1D00);
    LapClientOption o{};
    o.idLen = 5;
    o.protocol = 0x1D00;
    // The same five bytes end the hand-made header in BM_packetSendtoReference, so both paths
    // carry the same protocol id.
    const uint8_t id[5] = {0x00, 0x00, 0x0C, 0x20, 0x00};
    std::memcpy(o.id, id, 5);
    if (fd < 0 || devio_setsockopt(fd, SOL_LAP, LAP_OPT_SNAP_CLIENT, &o, sizeof o) != 0) {
        st.SkipWithError("no link-access socket");
        return;
    }
    LapAddress to{};
    to.family = LAP_FAMILY;
    to.ifindex = g_loIndex;
    std::memcpy(to.addr, kDest, 6);
    for (auto _ : st)
        if (devio_sendto(fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
            st.SkipWithError("send failed");
    devio_close(fd);
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(f.size()));
}

void BM_packetSendtoReference(benchmark::State& st) {
    int fd = openLo();
    if (fd < 0) {
        st.SkipWithError("no AF_PACKET socket (needs CAP_NET_RAW)");
        return;
    }
    const auto f = builtFrame();
    std::vector<uint8_t> eth(kDest, kDest + 6);
    const uint8_t src[6] = {0x02, 0, 0, 0, 0, 1};
    eth.insert(eth.end(), src, src + 6);
    // The length covers 3 LLC bytes and 5 SNAP bytes besides the frame. A 100-byte frame gives
    // 108, written high byte first as 0x00 0x6C, and 122 bytes in all with the 14-byte Ethernet
    // header.
    auto len = static_cast<uint16_t>(f.size() + 8);
    eth.insert(eth.end(), {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0xAA, 0xAA, 0x03, 0x00, 0x00,
                           0x0C, 0x20, 0x00});
    eth.insert(eth.end(), f.begin(), f.end());
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    to.sll_halen = 6;
    std::memcpy(to.sll_addr, kDest, 6);
    for (auto _ : st)
        if (sendto(fd, eth.data(), eth.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
            st.SkipWithError("send failed");
    close(fd);
    // Counts the frame without its headers, as the device path does, so the two rates can be
    // compared.
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(f.size()));
}

}  // namespace

BENCHMARK(BM_xnpBuildFrame);
BENCHMARK(BM_memcpyFrameReference);
BENCHMARK(BM_xnpParseFrame);
// Both send benchmarks go by wall clock, so time spent waiting counts as well as the caller's own
// CPU time.
BENCHMARK(BM_lapSendtoThroughDevio)->UseRealTime();
BENCHMARK(BM_packetSendtoReference)->UseRealTime();
