// prefput: the engineer's console editor of the settings. Each editor reads
// a block through the platform library's accessors, asks for every field
// showing its current value, and writes the block back with its setter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "cfg_console.h"

// The console the prompts use: answers from `in`, prompts and messages on
// `out`. Secrets are read with echo off when `in` is a terminal.
struct PpConsole {
    FILE* in;
    FILE* out;
};

inline constexpr size_t kPpLineMax = 80;  // characters of one answer

// Answers of the prompts: the value was kept or replaced, or the console failed
// (the message is printed; the editor stops and writes nothing).
enum PpResult : int {
    PP_OK = 0,
    PP_CONSOLE_ERROR = -1,
};

// --- parsers (pure; 0 on success, -1 on a bad text) ------------------------
int pp_parseNumber(const char* text, int64_t min, int64_t max, int64_t* out);
int pp_parseHex(const char* text, uint32_t* out);
int pp_parseFloat(const char* text, float* out);
int pp_parseAddr(const char* text, uint8_t out[4]);
// Trims leading and trailing white space in place; returns the text.
char* pp_trim(char* line);

// --- prompt forms ----------------------------------------------------------
// Prints the prompt, reads one line (at most kPpLineMax characters, the rest
// of a longer line dropped), trims it. An empty line keeps the value.
int pp_readLine(const PpConsole& con, const char* prompt, char* line, size_t size, bool secret);

// Each keeps the value on an empty answer and on a bad one (after its message).
int pp_askNumber(const PpConsole& con, const char* name, int64_t min, int64_t max, int64_t* value);
int pp_askU32(const PpConsole& con, const char* name, uint32_t* value);
int pp_askHex(const PpConsole& con, const char* name, uint32_t* value);
int pp_askFloat(const PpConsole& con, const char* name, float* value);
// text: cut to width - 1 characters. hidden: null for a plain text, else the
// label shown for the current value ("<hidden>"); typing the label keeps it.
int pp_askText(const PpConsole& con, const char* name, char* text, size_t width,
               const char* hidden);
int pp_askAddr(const PpConsole& con, const char* name, void* addr4);

// Asks every element of one field of a shared table (cfg_console.h).
int pp_askField(const PpConsole& con, const CfgField& f, void* block);
int pp_askFields(const PpConsole& con, const CfgFieldList& list, void* block);

// --- editors and actions ---------------------------------------------------
// Each returns 0 when it succeeded (or had nothing to do), 1 when it failed.
int pp_editWlan(const PpConsole& con);
int pp_editNetworkProfile(const PpConsole& con);
int pp_editSccp(const PpConsole& con);
int pp_editMisc(const PpConsole& con);
int pp_editSyslog(const PpConsole& con);
int pp_editUi(const PpConsole& con);
int pp_editUrl(const PpConsole& con);
int pp_editNetwork(const PpConsole& con);
int pp_editUsb(const PpConsole& con);
int pp_editGlobalMode(const PpConsole& con);
int pp_editStatus(const PpConsole& con);
int pp_editSecurity(const PpConsole& con);
int pp_editWavelink(const PpConsole& con);
int pp_factoryDefaults(const PpConsole& con);
int pp_userDefaults(const PpConsole& con);
int pp_networkDefaults(const PpConsole& con);
int pp_importBinary(const PpConsole& con);
int pp_exportBinary(const PpConsole& con);
int pp_importXml(const PpConsole& con);
int pp_exportXml(const PpConsole& con);

extern const char* const kPrefputUsage;

// The actions the switches choose (bit n: action n of the table, which is
// also the order they run in). -1 when a switch is unknown or none is given.
int prefput_parseArgs(int argc, const char* const* argv, uint32_t* actions);
// Runs the chosen actions in their order: 0 when every one succeeded, else 1.
int prefput_run(const PpConsole& con, uint32_t actions);
