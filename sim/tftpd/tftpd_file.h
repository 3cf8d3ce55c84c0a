// Where a download lives until it is whole and checked: a temporary of the
// daemon's own, then a copy beside the local path renamed over it, so the
// path holds the old file or the new one, never part of one.
#pragma once

#include <cstdint>
#include <climits>
#include <cstddef>

struct TftpdTemp {
    int fd = -1;             // open for writing
    char path[128] = {};     // VERIFY_FILE takes paths of up to 127 characters
    uint64_t bytes = 0;
};

// A new file in `dir` (O_EXCL, never through a link, mode 0600): 0, or the errno value.
int tftpdTemp_create(const char* dir, TftpdTemp* t);
// Appends (the reader's write): 0, or -1 with errno.
int tftpdTemp_write(TftpdTemp* t, const void* p, size_t n);
// Closes the descriptor, leaving the file.
int tftpdTemp_finish(TftpdTemp* t);
// Closes and removes.
void tftpdTemp_remove(TftpdTemp* t);

// Copies the regular file `from` (not a link) to a 0644 temporary in the
// folder of `to` and renames it over `to`. No folder on the way to `to` may
// be a link; `to` itself, when a link, is replaced, never followed.
// 0, or the errno value; on failure `to` is untouched.
int tftpdFile_install(const char* from, const char* to);
