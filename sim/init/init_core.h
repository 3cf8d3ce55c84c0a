// The parts of the sandbox's init that need no process 1: the start list,
// the checks on a received request, and the journal's line format.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mosk_init.h"

namespace siminit {

// One line of the start list.
struct StartEntry {
    std::string program;            // absolute path inside the sandbox
    std::vector<std::string> args;  // argv[1..]
    bool waitReady = false;         // wait for the daemon's SIGCONT
    int waitSeconds = 10;           // time limit of that wait
    bool respawn = false;           // start it again when it exits
    int line = 0;                   // line number in the list, for the journal
    bool recovery = false;          // in the list's "[recovery]" section
};

struct StartListError {
    int line;
    std::string reason;
};

// Parses the whole list. Bad lines are reported and left out; the rest is kept.
void initStart_parse(const std::string& text, std::vector<StartEntry>& entries,
                     std::vector<StartListError>& errors);

enum class ReqCheck {
    Ok,
    BadSize,    // body not 40 bytes
    BadMtype,   // neither 254 nor 255
    BadLength,  // length outside 0..32
    BadAction,  // not one of init's action bits
};

// A request that passed the checks, with its data decoded by action.
struct InitRequest {
    long mtype = 0;
    int32_t action = 0;
    int32_t length = 0;
    uint8_t data[INIT_MSG_DATA_MAX] = {};
    const char* name = "";  // init's name of the action
    bool hasPid = false;    // data begins (or, for network events, ends) with a pid
    int32_t pid = 0;
    std::string ifname;     // network events only
    bool hasFlag = false;   // charging update only
    int32_t flag = 0;
};

// body/size: what msgrcv returned after the type word.
ReqCheck initReq_check(long mtype, const uint8_t* body, size_t size, InitRequest& out);
const char* initReq_checkName(ReqCheck c);
// The action's name, or nullptr for a value that is not one of init's actions.
const char* initReq_actionName(int32_t action);

// Journal line pieces. A line is "<UTC time> <event> key=value ...", where a
// value with blanks, quotes or control bytes is double-quoted with \" \\ and
// \xNN escapes (so shlex.split reads it back).
std::string initJournal_quote(const std::string& value);
std::string initJournal_time();  // "2026-12-21T20:50:01.123456Z"
std::string initJournal_hex(const uint8_t* data, size_t n);

// Name of a signal for the journal ("SIGCONT"), or "SIG<n>".
std::string initSig_name(int sig);

// The boot loader's check of a firmware image in loadbuild's format: the
// magic "HSIM", a big-endian length at byte 88 (96 up to the partition's
// size) and at byte 92 the CRC-32 of the image with those 4 bytes zero.
enum class ImageCheck { Whole, Erased, BadMagic, BadLength, BadCrc };
ImageCheck initBoot_checkImage(const uint8_t* data, size_t size);
const char* initBoot_checkName(ImageCheck c);
// A whole image of length bytes (at least 96): the factory image a new
// partition 5 and 4 begin with.
std::vector<uint8_t> initBoot_makeImage(size_t length);

}  // namespace siminit
