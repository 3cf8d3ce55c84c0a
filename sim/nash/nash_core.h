// The recovery image's script runner, as far as the deferred-install script
// needs it: "mkdir -p", "rm -rf", "mv -f" and "ln -s" lines whose paths lie
// below "/sysroot". Anything else, and any path that would leave it, is
// refused line by line.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// The words of one line, with the shell's single quotes, double quotes and
// backslashes taken off. false: an unclosed quote.
bool nash_split(const std::string& line, std::vector<std::string>* words);

// Runs the script's lines; "/sysroot" in the script's paths is the folder
// sysroot. Errors name the line on err. 0 when every line worked; else the
// number of lines that failed (each failed line is skipped, as with --force).
int nash_run(FILE* script, const std::string& sysroot, FILE* err);
