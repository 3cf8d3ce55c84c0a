// A porting layer on real loopback sockets and files under a folder: one
// thread polls the sockets and runs the engine (its init, the tick, every
// step), as a program's main loop would.
#pragma once

#include "httpkit.h"

#include <cstdint>
#include <string>

namespace loop {

struct Options {
    std::string root;                 // the file tree "/FS/" reaches; uploads go to root/log
    void (*setup)(RpHandle h) = nullptr;  // objects and users, on the loop thread before start
    RpConfig config{};
};

// Starts the loop on 127.0.0.1 and an ephemeral port; false when it failed.
bool start(const Options& options);
uint16_t port();
// Stops the engine and joins the thread.
void stop();

} // namespace loop
