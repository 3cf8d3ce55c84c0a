// WAV ring files as the media server converts them: the input is the file.
// Every result is one of the documented codes, a refused file leaves no raw
// file, and a converted one is never longer than the input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vx_audio.h"
#include "vxlog.h"

namespace {
void quietLog(int, const char*) {}
std::string g_dir;
void removeDir() {
    unlink((g_dir + "/ring.wav").c_str());
    unlink((g_dir + "/ring.raw").c_str());
    rmdir(g_dir.c_str());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_dir.empty()) {
        vxLogSetSink(quietLog);
        char tmpl[] = "/tmp/fuzz_wav.XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        g_dir = tmpl;
        atexit(removeDir);
    }
    const std::string wav = g_dir + "/ring.wav", raw = g_dir + "/ring.raw";
    unlink(raw.c_str());
    const int fd = open(wav.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size))
        abort();
    close(fd);
    char path[256];
    snprintf(path, sizeof path, "%s", wav.c_str());
    const int rc = wavToRaw(path, sizeof path);
    struct stat st {};
    const bool made = stat(raw.c_str(), &st) == 0;
    if (rc < -4 || rc > 0 || (rc != 0 && made) || (made && static_cast<size_t>(st.st_size) > size))
        abort();
    return 0;
}
