// The trees the firmware stand-ins look at: every entry below a folder with
// its kind and, for a regular file, its SHA-256 digest.
#pragma once

#include <string>
#include <vector>

struct FwEntry {
    std::string name;     // relative to the folder, "/" between components
    bool regular = false;
    std::string digest;   // lower-case hex; regular files only
};

// Walks dir without following links; false when it cannot be read.
bool fwWalk(const std::string& dir, std::vector<FwEntry>* out);
// Hex SHA-256 of a file, "" when it cannot be read.
std::string fwDigest(const std::string& path);
// 0 when dir holds "manifest.sha256" (sha256sum's lines: digest, two
// blanks, name) naming every other regular file exactly once with its right
// digest and the tree holds nothing but folders and regular files; 1
// otherwise, with the reason in *why.
int fwCheckTree(const std::string& dir, std::string* why);
// Asks the sandbox's init for a restart after `seconds` and waits for it;
// 1 outside a sandbox, when the request fails or no restart comes in 60 s.
int fwRestartAfter(const char* name, unsigned seconds);
