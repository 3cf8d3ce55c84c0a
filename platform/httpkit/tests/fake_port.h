// An in-memory porting layer for the engine's tests: clients are sessions
// whose bytes the test feeds in pieces of a chosen size; files live in a
// map. Every call but wake() and waitWake() belongs to the engine's thread.
#pragma once

#include "httpkit.h"

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fake {

struct Session {
    int conn = -1;
    std::string toServer;
    size_t readPos = 0;
    size_t chunk = 512;           // at most this many bytes per receive
    bool clientClosed = false;
    std::string fromServer;
    bool serverClosed = false;
    bool aborted = false;
    std::vector<std::thread::id> sendThreads;
};

struct File {
    std::string data;
    uint64_t size = 0;
};

void reset();
// A client connects: placed into the lowest connection waiting for one.
int connect(size_t chunk = 512, uint32_t remoteIp = 0x0100000a, uint16_t localPort = 80);
void feed(int session, const std::string& bytes);
void closeClient(int session);
Session& session(int s);

std::map<std::string, File>& files();
void discardWrites(bool on);      // uploads keep their size only
// What the file port did, in order ("create:NAME", "write:N", "close:NAME");
// tests add their own marks beside them.
std::vector<std::string>& events();

// Steps every woken connection until none is left.
void run(RpHandle h);
// Any thread: waits until a wake-up is pending (or the time passes).
bool waitWake(int ms);

} // namespace fake
