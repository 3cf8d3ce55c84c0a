// The board's side of the device calls: serves platform/devio's requests on a
// UNIX socket, each call on a task that acts for the calling process.
#pragma once

// Listens on `path` and serves in threads of its own. Returns 0 or -errno.
int devioServer_start(const char* path);
void devioServer_stop();
