// The firmware page's upload handed to imageflip: the tree the page unpacked
// is checked ("--dnonly") or installed from "local:DIR".
#pragma once

#include <cstddef>

// The one load description in dir: a plain file name ending ".LOADS" (upper
// case). 0 with its name; -1 none; -2 more than one; -3 dir is no folder or
// not an absolute, normalised path of at most 56 bytes without control
// characters (it becomes imageflip's download folder).
int fwh_findLoad(const char* dir, char* name, size_t size);

// imageflip's arguments for the tree: "-t local:DIR -l NAME --dnonly
// --nogui", without "--dnonly" to install. argv gets at most 8 pointers
// into buf (NULL-terminated). 0, or -1 when they do not fit.
int fwh_args(const char* imageflip, const char* dir, const char* name, int install, char** argv,
             char* buf, size_t size);

// check (install 0) or install the tree: imageflip run as a child (no
// shell), its exit status; 1 when the tree holds no single load or the run
// fails to start.
int fwh_run(const char* imageflip, const char* dir, int install);
