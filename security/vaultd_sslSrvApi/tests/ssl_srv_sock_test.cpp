/*
 * Checks the server side of the local proxy socket. One test feeds a table of socket names to the
 * parser that turns a name into peer and local IPv4 endpoints. The other opens a real listener,
 * connects a client bound to an unrelated name and expects it to be refused, then closes the
 * listener and checks that its path is gone.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "sec_req_api.h"

namespace {

// The table expects little-endian hex: 6400000A holds the bytes 64 00 00 0A, which reversed give
// 10.0.0.100. Ports follow the same pattern, so BB01 becomes 0x01BB, or 443.
TEST(PrxyPath, FieldsGoIntoTheSocketAddressesAsPrinted) {
    struct Case {
        const char* path;
        int result;
        const char* peerIp;
        int peerPort;
        const char* localIp;
        int localPort;
    } cases[] = {
        {"/var/secServerPrxy0A00000A:D204:6400000A:BB01", 0, "10.0.0.10", 1234, "10.0.0.100", 443},
        {"/var/secServerPrxy00000000:0000:00000000:0000", 0, "0.0.0.0", 0, "0.0.0.0", 0},
        {"/var/secServerPrxyFFFFFFFF:FFFF:0100007F:5000", 0, "255.255.255.255", 65535, "127.0.0.1", 80},
        {"/var/secServerPrxy0A00000A:D204:6400000A", -1, nullptr, 0, nullptr, 0},
        {"/var/secServerPrxy0A00000A-D204:6400000A:BB01", -1, nullptr, 0, nullptr, 0},
        {"/var/secServerPrxy0A00000G:D204:6400000A:BB01", -1, nullptr, 0, nullptr, 0},
        {"/tmp/elsewhere0A00000A:D204:6400000A:BB01xxxx", -1, nullptr, 0, nullptr, 0},
        {"", -1, nullptr, 0, nullptr, 0},
    };
    for (const Case& c : cases) {
        sockaddr_in peer{}, local{};
        ASSERT_EQ(sec_server_parsePrxyPath(c.path, &peer, &local), c.result) << c.path;
        if (c.result != 0)
            continue;
        char ip[INET_ADDRSTRLEN];
        EXPECT_EQ(peer.sin_family, AF_INET);
        EXPECT_EQ(local.sin_family, AF_INET);
        EXPECT_STREQ(inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip), c.peerIp) << c.path;
        EXPECT_EQ(ntohs(peer.sin_port), c.peerPort) << c.path;
        EXPECT_STREQ(inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip), c.localIp) << c.path;
        EXPECT_EQ(ntohs(local.sin_port), c.localPort) << c.path;
    }
    sockaddr_in a{}, b{};
    EXPECT_EQ(sec_server_parsePrxyPath(nullptr, &a, &b), -1);
}

TEST(LocalServerSocket, OnlyProxyNamedPeersAreAccepted) {
    const std::string path = "/tmp/secServer.sd.0.1bb";
    const int sd = CreateServerLocalSocket(path.c_str(), 4);
    ASSERT_GE(sd, 0);
    // The connection completes before any accept call because the listener queues it. The caller
    // must close the returned descriptor and remove the socket file.
    auto dialFrom = [&](const char* name) {
        const int c = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un own{};
        own.sun_family = AF_UNIX;
        snprintf(own.sun_path, sizeof own.sun_path, "%s", name);
        // bind fails on a path that already exists, so a socket file left by an earlier run has to
        // go first.
        unlink(name);
        EXPECT_EQ(bind(c, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        snprintf(to.sun_path, sizeof to.sun_path, "%s", path.c_str());
        EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        return c;
    };
    // The proxy's names live under /var; in this test any folder will do
    // for the refusal, and the accepted name must carry the proxy prefix.
    const int bad = dialFrom("/tmp/notaproxy");
    sockaddr_in peer{}, local{};
    // The queued client is bound to a name outside the proxy prefix, so accept must report failure
    // and not a descriptor.
    EXPECT_EQ(sec_server_accept(sd, &peer, &local), -1);
    close(bad);
    unlink("/tmp/notaproxy");
    EXPECT_EQ(sec_server_close(-1), -1);
    EXPECT_EQ(sec_server_close(sd), sd);  // no vaultd: the close request fails, the path goes
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

}  // namespace
