// tftpprobe: the TFTP client channel from a shell, for system tests.
//
//   tftpprobe get REMOTE LOCAL [WAIT [KIND [OPTION]]]   "result=R status=S"
//   tftpprobe dhcp                                      "result=R addr=A"
//   tftpprobe load-server ADDR                          the status record's TFTP server
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include "mosk_status.h"
#include "tftp_client.h"

namespace {

// Exit code 2 marks a bad command line, apart from the 1 of a failed load-server.
int usage() {
    std::fprintf(stderr,
                 "usage: tftpprobe get REMOTE LOCAL [WAIT [KIND [OPTION]]] | dhcp | "
                 "load-server ADDR\n");
    return 2;
}

}  // namespace

// get and dhcp exit with 0 even when the call fails, so a script must read the printed result.
int main(int argc, char** argv) {
    openlog("tftpprobe", LOG_PID, LOG_USER);
    if (argc >= 4 && argc <= 7 && !strcmp(argv[1], "get")) {
        // atoi turns text that is not a number into 0.
        const int wait = argc > 4 ? atoi(argv[4]) : 1;
        const int kind = argc > 5 ? atoi(argv[5]) : 0;
        const int option = argc > 6 ? atoi(argv[6]) : 0;
        // Stays visible as -2 in the output if the call never writes a status.
        int status = -2;
        const int r = GetFileUsingTFTP(argv[2], argv[3], wait, kind, option, &status);
        std::printf("result=%d status=%d\n", r, status);
        return 0;
    }
    if (argc == 2 && !strcmp(argv[1], "dhcp")) {
        NetworkSettings lease{};
        static_assert(sizeof lease == kDhcpLeaseLen);
        const int r = getdhcpinfo(&lease);
        char text[INET_ADDRSTRLEN] = "none";
        if (r == 0)
            inet_ntop(AF_INET, &lease.my_ip_addr, text, sizeof text);
        std::printf("result=%d addr=%s\n", r, text);
        return 0;
    }
    if (argc == 3 && !strcmp(argv[1], "load-server")) {
        StatusInfo st{};
        // Takes a dotted IPv4 address only, no host name, and stores it in network byte order.
        if (inet_pton(AF_INET, argv[2], &st.load_server) != 1)
            return usage();
        // Nonzero means success here, so it is turned into the 0 or -1 that the other commands
        // print.
        const int ok = setLoadServerStatus(&st);
        std::printf("result=%d\n", ok ? 0 : -1);
        return ok ? 0 : 1;
    }
    return usage();
}
