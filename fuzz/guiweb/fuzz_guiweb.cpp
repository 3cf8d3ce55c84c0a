// The stand-in GUI's outside input: a web request's command text (first byte even) or the
// texts of its kept cards (first byte odd: call card, keys card and prompt split at NULs),
// each answered or drawn in full.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "gui_http.h"
#include "gui_screen.h"

namespace {

std::string gKeys;

int password(char* out, size_t size) {
    snprintf(out, size, "%s", "pw");
    return 0;
}

int sendKey(uint32_t, uint32_t, const char*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        GuiHttpService s;
        s.user = "admin";
        s.password = password;
        s.keysCard = [] { return gKeys; };
        s.sendKey = sendKey;
        s.nowMs = [] { return uint64_t{0}; };
        gKeys = "<card><keybindings><item id=\"A\" onpick=\"event=DIGIT5\">5</item></keybindings></card>";
        const std::string command = text.substr(0, text.find('\0'));
        char answer[999];
        size_t length = 0;
        guiHttp_answer(&s, command.c_str(), "admin", "pw", answer, sizeof answer, &length);
        if (length > sizeof answer)
            __builtin_trap();
        return 0;
    }
    const size_t a = text.find('\0');
    const size_t b = a == std::string::npos ? a : text.find('\0', a + 1);
    const std::string card = text.substr(0, a);
    const std::string keys = a == std::string::npos ? "" : text.substr(a + 1, b == std::string::npos ? b : b - a - 1);
    const std::string prompt = b == std::string::npos ? "" : text.substr(b + 1);
    GuiScreen screen;
    guiScreen_parse(card, keys, prompt, &screen);
    GuiScreenVars vars;
    guiScreen_vars(screen, &vars);
    auto bmp = std::make_unique<uint8_t[]>(GUI_SCREEN_BMP_BYTES);
    if (guiScreen_bmp(screen, bmp.get(), GUI_SCREEN_BMP_BYTES) != GUI_SCREEN_BMP_BYTES)
        __builtin_trap();
    return 0;
}
