#include "gui_sim.h"

#include "mosk_fifo.h"
#include "mosk_gui.h"
#include "mosk_sig3.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex gLogLock;

// Written aside and renamed, so a reader never sees half a card.
void keepFile(const char* path, const char* text, size_t len) {
    std::string tmp = std::string(path) + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    bool ok = write(fd, text, len) == static_cast<ssize_t>(len);
    close(fd);
    if (ok)
        rename(tmp.c_str(), path);
    else
        unlink(tmp.c_str());
}

}  // namespace

int guiSim_sendKey(uint32_t event, uint32_t value, const char* text) {
    uint32_t kw = (value << 24) | ((event & 255u) << 16) | 9u;
    uint32_t data[21] = {};
    data[0] = kw;
    if (text)
        memcpy(&data[1], text, strnlen(text, 80));
    return fifoNameSend("/var/tmp/skcpque", kw, 21, data, 0);
}

void guiSim_record(const char* queueName, const GuiQueueMessage& m, const char* logPath) {
    std::string line = std::string(queueName) + " kind=" + std::to_string(m.kind);
    if (m.hasText) {
        line += " text=";
        for (uint32_t i = 0; i < m.length; ++i) {
            char c = m.text[i];
            if (c == '\n')
                line += "\\n";
            else if (c == '\\')
                line += "\\\\";
            else
                line += c;
        }
    }
    line += '\n';
    {
        std::lock_guard<std::mutex> g(gLogLock);
        int fd = open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ssize_t w = write(fd, line.data(), line.size());
            (void)w;
            close(fd);
        }
    }
    if (m.kind == GUIQ_DYNAMIC_CARD)
        keepFile(GUI_SIM_CARD, m.text, m.length);
    else if (m.kind == GUIQ_DYNAMIC_KEYS_CARD)
        keepFile(GUI_SIM_KEYS, m.text, m.length);
    else if (m.kind == GUIQ_STATUS_PROMPT)
        keepFile(GUI_SIM_PROMPT, m.text, m.length);
}

int guiSim_setBasicScreen() {
    uint8_t one = 1;
    return setGGuiVarVal(1, GVAR_GUI_BASIC_ACTIVE0, &one) == 0 &&
                   setGGuiVarVal(1, GVAR_GUI_BASIC_ACTIVE1, &one) == 0
               ? 0
               : -1;
}
