// The private site of the TFTP benches: mount, IPC and network namespaces of
// the program's own (tmpfs /tmp and /var, a loopback of its own, so it meets
// no real socket or server), Debian's in.tftpd serving a folder there, the
// TFTP daemon's server and workers in the process, and a bare lock-step
// RFC 1350 read as the reference.
#pragma once

#include <cstddef>
#include <string>

namespace tftpbench {

constexpr const char* kRoot = "/tmp/bench-root";   // what in.tftpd serves
constexpr const char* kOut = "/tmp/bench-out";     // where the bare reads write

[[noreturn]] void die(const char* what);
void writeFile(const std::string& path, const std::string& data);

// Enters the namespaces, calls writeFiles to fill kRoot and starts in.tftpd
// on it (stopped at exit). For a constructor of the bench program.
void enterSite(const char* program, void (*writeFiles)());

// Reads name from in.tftpd on loopback into path; true when it ended well.
bool bareRead(const char* name, const char* path, size_t* bytes);

// Starts the daemon once (waiting until in.tftpd serves probeName) and points
// this process's channel at it. The local paths it may write are under /tmp.
void startDaemon(const char* probeName);

}  // namespace tftpbench
