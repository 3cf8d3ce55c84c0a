// Helpers shared by the modules of xmlcfg.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xml_cfg.h"

// Appends n bytes; false when memory runs out (the buffer keeps what it had).
bool xmlCfgAppend(XmlCfgBuffer& b, const void* p, size_t n);

// Writes data to path + ".tmp" (created afresh: 0600, O_EXCL, O_NOFOLLOW),
// syncs it and renames it over path; a failure removes the temporary file.
// True on success.
struct XmlCfgWriteMessages {
    const char* open;        // a format of one %s: the temporary file's path
    const char* rename;      // followed by ": " and the system's reason
    const char* unlink;      // the same
};
bool xmlCfgWriteWhole(const char* path, const uint8_t* data, size_t len,
                      const XmlCfgWriteMessages& msg);

// Reads up to max bytes of the regular file at path (never through a link,
// never blocking on a FIFO): 0, or -1 with errno.
int xmlCfgReadFile(const char* path, size_t max, XmlCfgBuffer& out);
