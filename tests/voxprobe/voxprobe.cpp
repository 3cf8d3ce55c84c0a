// voxprobe: posts any audio event to the media server's queues and can await
// its reply; sends messages to the media server's own queue "/tmp/mqMT".
//
//   voxprobe [-t] [-c CLIENT] [-r] event CODE [WORD...]     words w0, w1, ...
//   voxprobe [-t] [-c CLIENT] text CODE PREFIXBYTES TEXT     prefix bytes as hex ("" for none)
//   voxprobe [-t] [-c CLIENT] file CODE PATH                 the body from a file
//   voxprobe mtq TYPE [WORD...]                              words after the type word
//   voxprobe mtq-text EVENT TEXT                             an internal event (type 2) with a text
//   voxprobe [-c CLIENT] open-eg CONF PASS CAP MS PORT [ADDR]  a receive channel (audio variable 3, code 34)
//   voxprobe [-c CLIENT] open-in CONF PASS ADDR PORT CAP MS [RFC2833]  a send channel (code 37, TOS 184),
//                                                            with a telephone-event payload type
//   voxprobe port                                            a free local RTP port (code 97): "port N"
//   voxprobe [-c CLIENT] close-eg CONF PASS                   closes a receive channel
//   voxprobe mtq-reply TYPE                                  awaits a message of TYPE on "/tmp/mqMT" (5 s)
//   voxprobe stats STREAM                                    the statistics report's voice-quality texts:
//                                                            "vq LAST MEAN MIN MAX VERSION OVERALL CURRENT
//                                                            MAXIMUM RUNS SEVERE", then "rx PACKETS TXOPEN",
//                                                            then "rtcp SESSIONS REPORTS BYES ACTIVE TAKEN
//                                                            DROPPED", then "rtt MS" (the smoothed RTCP
//                                                            round trip, 0 until a report came back)
//
// -t posts to the tone queue; -c sets the client id (type word); -r awaits the reply: w1 is
// replaced by a private queue's id and the reply is printed as "reply TYPE BYTES" and its
// bytes in hex (at most 5 s).
#include <arpa/inet.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <algorithm>
#include <string>
#include <vector>

#include "mosk_audio.h"
#include "voxhub.h"

namespace {

int usage() {
    fprintf(stderr,
            "usage: voxprobe [-t] [-c CLIENT] [-r] event CODE [WORD...]\n"
            "       voxprobe [-t] [-c CLIENT] text CODE PREFIXHEX TEXT\n"
            "       voxprobe [-t] [-c CLIENT] file CODE PATH\n"
            "       voxprobe mtq TYPE [WORD...]\n"
            "       voxprobe mtq-text EVENT TEXT\n"
            "       voxprobe open-eg CONF PASS CAP MS PORT [ADDR]\n"
            "       voxprobe open-in CONF PASS ADDR PORT CAP MS [RFC2833]\n"
            "       voxprobe port\n"
            "       voxprobe close-eg CONF PASS\n"
            "       voxprobe mtq-reply TYPE\n"
            "       voxprobe stats STREAM\n");
    return 2;
}

uint32_t number(const char* s) { return static_cast<uint32_t>(strtoll(s, nullptr, 0)); }

int queueOf(const char* path, int letter) {
    const key_t key = ftok(path, letter);
    return key == -1 ? -1 : msgget(key, 0);
}

struct Wire {
    long type;
    uint8_t body[VX_MTQ_BODY_MAX];
};

int awaitReply(int q, long type = 0) {
    auto w = std::make_unique<Wire>();
    for (int i = 0; i < 500; ++i) {
        const ssize_t n = msgrcv(q, w.get(), sizeof w->body, type, IPC_NOWAIT | MSG_NOERROR);
        if (n >= 0) {
            printf("reply %ld %zd\n", w->type, n);
            for (ssize_t j = 0; j < n; ++j)
                printf("%02x", w->body[j]);
            printf("\n");
            return 0;
        }
        usleep(10000);
    }
    fprintf(stderr, "voxprobe: no reply\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* queue = AUD_EVENT_QUEUE;
    long client = AUD_CLIENT_OTHER;
    bool wantReply = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (!strcmp(argv[i], "-t"))
            queue = AUD_TONE_QUEUE;
        else if (!strcmp(argv[i], "-r"))
            wantReply = true;
        else if (!strcmp(argv[i], "-c") && i + 1 < argc)
            client = strtol(argv[++i], nullptr, 0);
        else
            return usage();
    }
    AUD_setClientId(client);
    if (i < argc && !strcmp(argv[i], "port")) {
        printf("port %u\n", AUD_MT_RTPGetPortNumber());
        return 0;
    }
    if (i < argc && !strcmp(argv[i], "open-eg") && argc - i >= 6) {
        const uint16_t port = static_cast<uint16_t>(number(argv[i + 5]));
        const uint32_t addr = argc - i >= 7 ? inet_addr(argv[i + 6]) : 0;
        return AUD_MT_OpenEgressChannel(number(argv[i + 1]), number(argv[i + 2]), 1, number(argv[i + 3]),
                                        number(argv[i + 4]), &port, addr, 0, 0, 0, nullptr, nullptr, 0, 0, 0) == 0
                   ? 0
                   : 1;
    }
    if (i < argc && !strcmp(argv[i], "open-in") && argc - i >= 7) {
        return AUD_MT_OpenIngressChannel(number(argv[i + 1]), number(argv[i + 2]), 1, inet_addr(argv[i + 3]),
                                         static_cast<int16_t>(number(argv[i + 4])), number(argv[i + 5]),
                                         number(argv[i + 6]), 0, 184, 0, 0, 0, nullptr, nullptr,
                                         argc - i >= 8 ? number(argv[i + 7]) : 0, 0, 0) == 0
                   ? 0
                   : 1;
    }
    if (i + 2 < argc && !strcmp(argv[i], "close-eg"))
        return AUD_MT_CloseEgressChannel(number(argv[i + 1]), number(argv[i + 2]), 1) == 0 ? 0 : 1;
    if (i + 1 < argc && !strcmp(argv[i], "mtq-reply")) {
        const int q = queueOf(VX_MT_QUEUE, 'm');
        if (q < 0) {
            perror(VX_MT_QUEUE);
            return 1;
        }
        return awaitReply(q, strtol(argv[i + 1], nullptr, 0));
    }
    if (i + 1 < argc && !strcmp(argv[i], "stats")) {
        VxStreamReport r{};
        const int rc = AUD_MT_GetStreamStats(static_cast<int32_t>(strtol(argv[i + 1], nullptr, 0)), &r);
        if (rc != 0) {
            fprintf(stderr, "voxprobe: statistics not answered (%d)\n", rc);
            return 1;
        }
        auto t = [](const char* f) { return std::string(f, strnlen(f, 12)); };
        printf("vq %s %s %s %s %s %s %s %s %u %u\n", t(r.vqScores[0]).c_str(), t(r.vqScores[1]).c_str(),
               t(r.vqScores[2]).c_str(), t(r.vqScores[3]).c_str(), t(r.vqVersion).c_str(), t(r.lossRatios[0]).c_str(),
               t(r.lossRatios[1]).c_str(), t(r.lossRatios[2]).c_str(), r.vqCounters[0], r.vqCounters[1]);
        printf("rx %u %u\n", r.rxPackets, r.txOpen);
        printf("rtcp %u %u %u %u %u %u\n", r.rtcpSessions, r.txRtcp[0], r.txRtcp[1], r.txRtcp[5], r.rtcpWords[2],
               r.rtcpWords[3]);
        printf("rtt %u\n", r.txRtcp[4]);
        return 0;
    }
    if (i + 1 >= argc)
        return usage();
    const std::string cmd = argv[i];
    const uint32_t first = number(argv[i + 1]);
    i += 2;
    std::vector<uint8_t> body;
    if (cmd == "event" || cmd == "mtq") {
        for (; i < argc; ++i) {
            const uint32_t w = number(argv[i]);
            body.insert(body.end(), reinterpret_cast<const uint8_t*>(&w), reinterpret_cast<const uint8_t*>(&w) + 4);
        }
    } else if (cmd == "text" && i + 1 < argc) {
        for (const char* p = argv[i]; p[0] && p[1]; p += 2)
            body.push_back(static_cast<uint8_t>(strtoul(std::string(p, 2).c_str(), nullptr, 16)));
        body.insert(body.end(), argv[i + 1], argv[i + 1] + strlen(argv[i + 1]) + 1);
    } else if (cmd == "file" && i < argc) {
        FILE* f = fopen(argv[i], "rb");
        if (!f) {
            perror(argv[i]);
            return 1;
        }
        uint8_t b[AUD_EVENT_ARG_BYTES + 1];
        const size_t n = fread(b, 1, sizeof b, f);
        fclose(f);
        body.assign(b, b + n);
    } else if (cmd == "mtq-text" && i < argc) {
        VxInternalEvent ev{};
        ev.event = first;
        ev.length = static_cast<uint32_t>(strlen(argv[i]));
        memcpy(ev.text, argv[i], std::min<size_t>(ev.length, sizeof ev.text));
        const auto* p = reinterpret_cast<const uint8_t*>(&ev);
        body.assign(p, p + 8 + ev.length);
    } else {
        return usage();
    }

    if (cmd == "mtq" || cmd == "mtq-text") {
        const int q = queueOf(VX_MT_QUEUE, 'm');
        if (q < 0) {
            perror(VX_MT_QUEUE);
            return 1;
        }
        const uint32_t type = cmd == "mtq" ? first : VX_MTQ_INTERNAL;
        auto w = std::make_unique<Wire>();
        w->type = static_cast<long>(type);
        memcpy(w->body, body.data(), std::min(body.size(), sizeof w->body));
        if (msgsnd(q, w.get(), std::min(body.size(), sizeof w->body), IPC_NOWAIT) != 0) {
            perror("msgsnd");
            return 1;
        }
        return 0;
    }
    int reply = -1;
    if (wantReply) {
        reply = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        if (reply < 0) {
            perror("msgget");
            return 1;
        }
        if (body.size() < 8)
            body.resize(8);
        const uint32_t id = static_cast<uint32_t>(reply);
        memcpy(body.data() + 4, &id, 4);
    }
    AUD_setClientId(client);
    const int rc = AUD_postEventDataTo(queue, first, body.data(), body.size());
    if (rc != 0) {
        fprintf(stderr, "voxprobe: not posted\n");
        if (reply >= 0)
            msgctl(reply, IPC_RMID, nullptr);
        return 1;
    }
    if (reply < 0)
        return 0;
    const int r = awaitReply(reply);
    msgctl(reply, IPC_RMID, nullptr);
    return r;
}
