#include "gui_sim.h"

#include "devio.h"
#include "input_event.h"
#include "mosk_fifo.h"
#include "mosk_gui.h"
#include "mosk_sig3.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex gLogLock;

void appendLine(const char* logPath, const std::string& line) {
    std::lock_guard<std::mutex> g(gLogLock);
    int fd = open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t w = write(fd, line.data(), line.size());
        (void)w;
        close(fd);
    }
}

// Digits, "*" and "#" are digit events with the character; the send key
// takes the phone off hook, the end key puts it on hook.
constexpr uint32_t kEvDigit = 0x17, kEvSendKey = 0x03, kEvOnHookKey = 0x0E;
struct KeyMapEntry {
    int column, row;
    uint32_t event, value;
};
constexpr KeyMapEntry kKeyMap[] = {
    {0, 0, kEvDigit, '1'}, {1, 0, kEvDigit, '2'}, {2, 0, kEvDigit, '3'},
    {0, 1, kEvDigit, '4'}, {1, 1, kEvDigit, '5'}, {2, 1, kEvDigit, '6'},
    {0, 2, kEvDigit, '7'}, {1, 2, kEvDigit, '8'}, {2, 2, kEvDigit, '9'},
    {0, 3, kEvDigit, '*'}, {1, 3, kEvDigit, '0'}, {2, 3, kEvDigit, '#'},
    {3, 0, kEvSendKey, 0}, {3, 1, kEvOnHookKey, 0},
};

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
    appendLine(logPath, line);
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

bool guiSim_keyEvent(int bit, uint32_t* event, uint32_t* value) {
    for (const KeyMapEntry& k : kKeyMap)
        if (keypadKeyBit(k.column, k.row) == 1u << bit) {
            *event = k.event;
            *value = k.value;
            return true;
        }
    return false;
}

void guiSim_readKeys(const char* node, const char* logPath) {
    bool told = false;
    for (;;) {
        int fd = devio_open(node, O_RDONLY);
        if (fd < 0) {
            if (!told)
                syslog(LOG_WARNING, "no keypad device %s: %m; keys stay off until it comes", node);
            told = true;
            sleep(1);
            continue;
        }
        told = false;
        syslog(LOG_INFO, "keys from %s", node);
        for (;;) {
            InputEventRecord recs[8];
            ssize_t n = devio_read(fd, recs, sizeof recs);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;  // the device went away: open it again
            for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof recs[0]); ++i) {
                const InputEventRecord& e = recs[i];
                char line[80];
                std::snprintf(line, sizeof line, "INPUT type=%u code=%u value=%d\n", e.type, e.code, e.value);
                appendLine(logPath, line);
                if (e.type != kEvTypeKeys || e.code != 1 || e.value <= 0)
                    continue;
                for (int bit = 0; bit < 27; ++bit) {
                    uint32_t event = 0, value = 0;
                    if ((static_cast<uint32_t>(e.value) & (1u << bit)) && guiSim_keyEvent(bit, &event, &value) &&
                        guiSim_sendKey(event, value, nullptr) != 0)
                        syslog(LOG_WARNING, "key event 0x%x not taken", event);
                }
            }
        }
        devio_close(fd);
    }
}
