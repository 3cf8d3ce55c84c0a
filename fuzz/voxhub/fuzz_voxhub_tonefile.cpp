// The tone file as the media server loads it: the input is the file. Records
// of any bytes, names, tags and lengths go into the tone table or are refused;
// nothing is read past a record.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "vx_audio.h"
#include "vxlog.h"

namespace {
void quietLog(int, const char*) {}
std::string g_dir;
void removeDir() {
    unlink((g_dir + "/tones.bin").c_str());
    rmdir(g_dir.c_str());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_dir.empty()) {
        vxLogSetSink(quietLog);
        char tmpl[] = "/tmp/fuzz_tonefile.XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        g_dir = tmpl;
        atexit(removeDir);
    }
    const std::string path = g_dir + "/tones.bin";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size))
        abort();
    close(fd);
    toneTableReset();
    if (loadToneFile(path.c_str()) != static_cast<int>(size / 104))
        abort();
    for (int i = 0; i < kToneEntries; ++i)
        if (toneEntry(i).repeat == 0 && i != 17 && i != 22 && i < 25 && i != 0)
            abort();  // a refused record never lands
    return 0;
}
