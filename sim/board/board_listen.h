// A listening UNIX stream socket at `path` (a stale one is replaced).
#pragma once

// Returns the socket, or -errno.
int boardListen(const char* path, int backlog);
