// The phone status feed (/PhoneStatusX.xml). The stream statistics can
// block in the platform library for as long as the media server takes, so
// the reply is held and built on a thread: the engine serves others
// meanwhile, and after 10 s the reply is a 500 while the worker runs to its
// end and its result is dropped.
#include <sys/time.h>
#include <syslog.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cfg_record.h"
#include "mosk_audio.h"
#include "mosk_cfg.h"
#include "mosk_misc.h"
#include "mosk_sig3.h"
#include "mosk_status.h"
#include "pagehost.h"
#include "status_cgi.h"
#include "status_report.h"

namespace {

uint64_t hostNowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}
void hostSleepMs(uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

const PhoneStatusHooks kDefaults = {AUD_MT_GetStreamStats, AUD_MT_ResetStreamStat, hostNowMs,
                                    hostSleepMs};
// gHookLock guards gHooks (set by tests between requests, read by the threads).
std::mutex gHookLock;
PhoneStatusHooks gHooks = kDefaults;
PhoneStatusHooks hooks() {
    std::lock_guard<std::mutex> lock(gHookLock);
    return gHooks;
}

// The trace number: starts at a random value, goes on by one per feed.
std::atomic<uint32_t> gTrace{[] {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<uint32_t>(tv.tv_usec) * 2654435761u;
}()};

// One feed's work: the worker's result, which the waiting thread takes or
// drops. Its lock guards done and xml.
struct Work {
    std::mutex lock;
    bool done = false;
    std::string xml;
};

constexpr int kSlots = kRpConnections;
// gKitLock guards gKitGone (set at the program's stop before the engine is
// freed), the threads and the slots; threads make their kit calls under it.
// A slot is the answer of its connection's held feed: the engine thread
// opens it (a new generation) when it holds the reply, the waiting thread
// fills it and completes only while its generation is current, and the
// repeated call of the hook takes it on the engine thread.
struct Slot {
    uint64_t generation = 0;
    bool ready = false;
    bool ok = false;
    std::string xml;
};
std::mutex gKitLock;
bool gKitGone = false;
Slot gSlots[kSlots];
std::string gSent[kSlots];   // engine thread: the body being sent
uint64_t gGeneration = 0;
struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
};
std::vector<Task> gTasks;

const char* callStateName(uint32_t state) {
    static const char* const kNames[] = {
        "Null",       "Idle",         "OffHook",  "OnHook",   "RingOut",       "RingIn",
        "Connected",  "Busy",         "Congestion", "Hold",   "CallWaiting",   "CallTransfer",
        "CallPark",   "Proceed",      "CallRemoteMultiline", "InvalidNumber", "HoldRevert",
        "Whisper"};
    const int32_t s = static_cast<int32_t>(state);
    return s >= -1 && s <= 15 ? kNames[s + 1] : "Whisper";
}

std::string guiText(uint32_t id) {
    char text[GVAR_GUI_TEXT_BYTES] = {};
    if (getGGuiVarVal(GVAR_GUI_TEXT_TYPE, id, text) != 0)
        text[0] = '\0';
    return text;
}

std::string buildXml(int page, const PhoneStatusHooks& h) {
    const uint32_t trace = gTrace.fetch_add(1) % 100000u;
    phLog(LOG_ALERT, ">>> Trace Number: %05u\n", trace);
    char head[128];
    std::snprintf(head, sizeof head,
                  "<?xml version='1.0' encoding='iso-8859-1'?> <PhoneStatus> <TraceNum>%05u"
                  "</TraceNum>",
                  trace);
    std::string x = head;
    const bool all = page == -1;
    if (page <= 1)
        x += std::string(" <CallState>") + callStateName(getCurrentCallState()) + "</CallState>";
    if (page < 1 || page == 2) {
        std::string keys = guiText(GVAR_GUI_TEXT_SOFTKEYS);
        x += " <SoftKeys>" + cgiXmlText(keys.empty() ? "HOME PAGE" : keys.c_str()) + "</SoftKeys>";
    }
    if (page < 1 || page == 3) {
        char load[32] = {};
        getCurrentLoadInfo(load, sizeof load, 0);
        x += " <Version>" + cgiXmlText(load) + "</Version>";
    }
    if (page < 1 || page == 4) {
        SecuritySettings sec{};
        getSecuritySettings(&sec);
        x += " <PhoneSecurityMode>" + std::to_string(sec.deviceSecurityMode) +
             "</PhoneSecurityMode> <CallSecurityMode>" +
             std::to_string(getCurrentCallSecurityMode()) + "</CallSecurityMode>";
    }
    if (page == 5 || all) {
        uint32_t selected = 0;
        getGGuiVarVal(3, GVAR_GUI_SELECTED_ITEM, &selected);
        x += " <Display> <Title>" + cgiXmlText(guiText(GVAR_GUI_TEXT_TITLE).c_str()) +
             "</Title> <Prompt>" + cgiXmlText(guiText(GVAR_GUI_TEXT_PROMPT).c_str()) +
             "</Prompt> <Selected>" + std::to_string(selected & 0xFF) + "</Selected>";
        const std::string items = guiText(GVAR_GUI_TEXT_ITEMS);
        size_t from = 0;
        for (size_t tab; (tab = items.find('\t', from)) != std::string::npos; from = tab + 1)
            x += " <Item>" + cgiXmlText(items.substr(from, tab - from).c_str()) + "</Item>";
        x += "</Display>";
    }
    if (page < 1 || page == 6) {
        StreamReport s{};
        h.streamStats(0, s.bytes);
        char rtp[600];
        std::snprintf(rtp, sizeof rtp,
                      "<RTPStat> <ActiveRTP>%d</ActiveRTP> <RcvrCodec>%s</RcvrCodec> <SenderCodec>%s"
                      "</SenderCodec> <RcvrSize>%d</RcvrSize> <SenderSize>%d</SenderSize> "
                      "<RcvrPackets>%d</RcvrPackets> <SenderPackets>%d</SenderPackets> <AvgJitter>"
                      "%d</AvgJitter> <MaxJitter>%d</MaxJitter> <RcvrDiscarded>%d</RcvrDiscarded> "
                      "<RcvrLostPackets>%d</RcvrLostPackets></RTPStat>",
                      s.signedWord(100), s.xmlText(160).c_str(), s.xmlText(116).c_str(),
                      s.signedWord(148), s.signedWord(104), s.signedWord(152), s.signedWord(108),
                      s.signedWord(180), s.signedWord(188), s.signedWord(172), s.signedWord(176));
        x += rtp;
        x += "<MOSStat> <MOSLQK>" + s.xmlText(216) + "</MOSLQK> <AvgMOSLQK>" + s.xmlText(228) +
             "</AvgMOSLQK> <MinMOSLQK>" + s.xmlText(240) + "</MinMOSLQK> <MaxMOSLQK>" +
             s.xmlText(252) + "</MaxMOSLQK> <MOSLQKVersion>" + s.xmlText(264) +
             "</MOSLQKVersion></MOSStat>";
    }
    x += "</PhoneStatus>";
    return x;
}

// Waits for the worker for at most the limit, then completes the held reply.
void waitTask(RpHandle h, int connection, uint64_t generation, int page,
              std::shared_ptr<std::atomic<bool>> finished) {
    const PhoneStatusHooks hk = hooks();
    auto work = std::make_shared<Work>();
    std::thread worker([work, page, hk] {
        std::string xml = buildXml(page, hk);
        std::lock_guard<std::mutex> lock(work->lock);
        work->xml = std::move(xml);
        work->done = true;
    });
    const uint64_t start = hk.nowMs();
    bool done = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(work->lock);
            done = work->done;
        }
        if (done || hk.nowMs() - start >= kPhoneStatusWaitMs)
            break;
        hk.sleepMs(5);
    }
    std::string xml;
    if (done) {
        std::lock_guard<std::mutex> lock(work->lock);
        xml = std::move(work->xml);
    } else {
        phLog(LOG_DEBUG, "Phone Status Response timeout. Sending cancel to %d", connection);
        phLog(LOG_ERR,
              "/PhoneStatusX.xml: Timedout: AUD_MT_GetStreamStats() Response in %d sec out %d sec \n",
              static_cast<int>(start / 1000), static_cast<int>(hk.nowMs() / 1000));
        hk.resetStats();
    }
    {
        std::lock_guard<std::mutex> kit(gKitLock);
        Slot& slot = gSlots[connection];
        if (!gKitGone && slot.generation == generation && !slot.ready) {
            slot.ready = true;
            slot.ok = done;
            slot.xml = std::move(xml);
            RpCompleteDelayedFunction(h, connection);
        }
    }
    // A late result goes with the worker's shared state.
    worker.join();
    *finished = true;
}

int pageOf(const char* argument, uint32_t length) {
    const std::string arg = argument ? std::string(argument, strnlen(argument, length)) : "";
    const size_t at = arg.find("page=");
    if (at == std::string::npos)
        return 0;
    const std::string v = arg.substr(at + 5);
    if (v.compare(0, 3, "all") == 0)
        return -1;
    return std::atoi(v.substr(0, 6).c_str());
}

}  // namespace

RpErrorCode HandlePhoneStatus(RpHandle h, RpCgi* cgi) {
    const int connection = RpGetConnection(h);
    std::lock_guard<std::mutex> kit(gKitLock);
    const bool repeated = cgi->state == eRpCgiMore;
    cgi->state = eRpCgiComplete;
    cgi->dataType = eRpDataTypeXml;
    if (gKitGone || connection < 0 || connection >= kSlots) {
        cgi->responseCode = eRpCgiServerError;
        return eRpNoError;
    }
    Slot& slot = gSlots[connection];
    // The repeated call at the completion: the answer the thread left. A
    // first call never takes what an earlier request's thread left.
    if (repeated) {
        if (!slot.ready) {
            cgi->responseCode = eRpCgiServerError;
            return eRpNoError;
        }
        gSent[connection] = std::move(slot.xml);
        const bool ok = slot.ok;
        slot = Slot{slot.generation, false, false, {}};
        cgi->responseCode = ok ? eRpCgiSendBody : eRpCgiServerError;
        cgi->body = ok ? gSent[connection].c_str() : nullptr;
        cgi->bodyLength = ok ? static_cast<uint32_t>(gSent[connection].size()) : 0;
        return eRpNoError;
    }
    // Threads that have answered are joined as new ones start.
    for (auto it = gTasks.begin(); it != gTasks.end();) {
        if (*it->finished) {
            it->thread.join();
            it = gTasks.erase(it);
        } else {
            ++it;
        }
    }
    if (RpInitiateDelayedFunction(h) != connection) {
        cgi->responseCode = eRpCgiServerError;
        return eRpNoError;
    }
    slot = Slot{++gGeneration, false, false, {}};
    const int page = pageOf(cgi->argument, cgi->argumentLength);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    gTasks.push_back({std::thread(waitTask, h, connection, slot.generation, page, finished),
                      finished});
    cgi->responseCode = eRpCgiSendBody;
    return eRpNoError;
}

void phoneStatusSetHooks(const PhoneStatusHooks* h) {
    std::lock_guard<std::mutex> lock(gHookLock);
    gHooks = kDefaults;
    if (h && h->streamStats)
        gHooks.streamStats = h->streamStats;
    if (h && h->resetStats)
        gHooks.resetStats = h->resetStats;
    if (h && h->nowMs)
        gHooks.nowMs = h->nowMs;
    if (h && h->sleepMs)
        gHooks.sleepMs = h->sleepMs;
}

void phoneStatusEngineStopping() {
    std::vector<Task> tasks;
    {
        std::lock_guard<std::mutex> kit(gKitLock);
        gKitGone = true;
        tasks.swap(gTasks);
    }
    // A worker waiting for the media server is released.
    hooks().resetStats();
    for (Task& t : tasks)
        t.thread.join();
}

void phoneStatusStop() {
    std::vector<Task> tasks;
    {
        std::lock_guard<std::mutex> kit(gKitLock);
        tasks.swap(gTasks);
    }
    for (Task& t : tasks)
        t.thread.join();
}
