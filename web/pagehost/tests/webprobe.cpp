// pagehost with the tests' own pages:
//   /open       an open page;
//   /Secret     the administrator's page, showing the connection's endpoints;
//   /StreamingStatisticsX  an open feed whose reply is held until SIGUSR1
//               releases the oldest held one (a feed, so port 80 serves it);
//   /PhoneStatusX.xml  an open feed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <cstdio>
#include <deque>
#include <mutex>

#include "pagehost.h"

namespace {

sem_t gRelease;
std::mutex gHeldMutex;               // guards gHeld and gEngine
std::deque<int> gHeld;
RpHandle gEngine = nullptr;

const char* endpoints(RpHandle h, int) {
    static char text[128];
    sockaddr_in peer{}, local{};
    if (phConnectionAddresses(RpGetConnection(h), &peer, &local) != 0)
        return "none";
    char p[INET_ADDRSTRLEN], l[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &peer.sin_addr, p, sizeof p);
    inet_ntop(AF_INET, &local.sin_addr, l, sizeof l);
    std::snprintf(text, sizeof text, "peer=%s:%u local=%s:%u engine-port=%u", p,
                  ntohs(peer.sin_port), l, ntohs(local.sin_port), RpGetLocalPort(h));
    return text;
}

void holdReply(RpHandle h) {
    const int c = RpInitiateDelayedFunction(h);
    if (c < 0)
        return;
    std::lock_guard<std::mutex> lock(gHeldMutex);
    gEngine = h;
    gHeld.push_back(c);
}

void* releaser(void*) {
    for (;;) {
        while (sem_wait(&gRelease) != 0) {
        }
        int c = -1;
        RpHandle h = nullptr;
        {
            std::lock_guard<std::mutex> lock(gHeldMutex);
            if (gHeld.empty())
                continue;
            c = gHeld.front();
            gHeld.pop_front();
            h = gEngine;
        }
        RpCompleteDelayedFunction(h, c);
    }
}

void onRelease(int) { sem_post(&gRelease); }

const RpDynamicText kEndpoints = {endpoints, 0};
const RpItem kOpenItems[] = {{eRpItemStatic, "<p>open page</p>"}, {eRpItemEnd, nullptr}};
const RpItem kSecretItems[] = {{eRpItemStatic, "<p>secret page "},
                               {eRpItemDynamic, &kEndpoints},
                               {eRpItemStatic, "</p>"},
                               {eRpItemEnd, nullptr}};
const RpItem kHoldItems[] = {{eRpItemStatic, "<p>released</p>"}, {eRpItemEnd, nullptr}};
const char kStatus[] = "<?xml version=\"1.0\"?><PhoneStatus>ok</PhoneStatus>";

const RpObject kObjects[] = {
    {"/open", eRpObjectPage, 0, kOpenItems, nullptr, nullptr, nullptr, nullptr, eRpDataTypeNone,
     nullptr, 0},
    {"/Secret", eRpObjectPage, 1, kSecretItems, nullptr, nullptr, nullptr, nullptr,
     eRpDataTypeNone, nullptr, 0},
    {"/StreamingStatisticsX", eRpObjectPage, 0, kHoldItems, holdReply, nullptr, nullptr, nullptr,
     eRpDataTypeNone, nullptr, 0},
    {"/PhoneStatusX.xml", eRpObjectData, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
     eRpDataTypeXml, kStatus, sizeof kStatus - 1},
};

}  // namespace

int main() {
    sem_init(&gRelease, 0, 0);
    struct sigaction sa {};
    sa.sa_handler = onRelease;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    pthread_t t;
    pthread_create(&t, nullptr, releaser, nullptr);
    pthread_detach(t);
    const PhSite site = {kObjects, sizeof kObjects / sizeof kObjects[0], nullptr};
    return pagehostMain(&site);
}
