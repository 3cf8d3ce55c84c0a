// The stand-in GUI's answers to the web server's requests on GUI_HTTP_SOCKET: "Screenshot", and
// the commands of its own small language, each request checked against one user and password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct GuiScreen;

// One command line, checked. "key EVENT [VALUE [TEXT]]" sends the GUI event as `guictl key`
// does; "pick ID" presses the item of the kept keys card with that id, as `guictl pick` does.
struct GuiCommand {
    enum Kind { Key, Pick } kind = Key;
    uint32_t event = 0, value = 0;
    std::string text;   // key: up to 80 bytes, may be empty
    std::string id;     // pick
};
enum { GUI_COMMAND_LINES_MAX = 16, GUI_COMMAND_TEXT_MAX = 80, GUI_COMMAND_ID_MAX = 64 };

// Parses the whole command text: lines ended by "\n" (or "\r\n"; the last line's end may be
// left out), tokens split by blanks. 0 with the commands, or -1 with the 1-based line and the
// reason; nothing is taken from a text with any bad line.
int guiCommand_parse(const char* text, std::vector<GuiCommand>* out, int* badLine,
                     const char** why);

// What a request may use. The pair: `user` (null or empty refuses every request) and the
// password that `password` fills in (0, or -1 when there is none to check against). The
// lock-out fields belong to the one thread that serves the requests.
struct GuiHttpService {
    const char* user = nullptr;
    int (*password)(char* out, size_t size) = nullptr;
    void (*screen)(GuiScreen* out) = nullptr;               // the screen as now kept
    std::string (*keysCard)() = nullptr;                     // the kept keys card, for pick
    int (*sendKey)(uint32_t event, uint32_t value, const char* text) = nullptr;
    void (*keyDelivered)() = nullptr;                        // the UI's activity; may be null
    uint64_t (*nowMs)() = nullptr;                           // monotonic milliseconds

    uint32_t fails = 0;          // wrong pairs since windowStartMs
    uint64_t windowStartMs = 0;
    uint64_t lockedUntilMs = 0;  // 0: not locked out
    bool lockLogged = false;
};
// After this many wrong pairs within the window, every request is refused for the lock time.
enum { GUI_HTTP_FAILS_MAX = 5, GUI_HTTP_FAIL_WINDOW_MS = 60000, GUI_HTTP_LOCK_MS = 30000 };

// The GuiHttpHandler of GUI_httpServeOne, with `context` a GuiHttpService. Wrong credentials,
// or a request while locked out: 7 and no bytes. "Screenshot": 0 and the BMP. Anything else
// is run as commands: 0 and "<ExecuteResponse done="N"/>", or, for a bad line or a key not
// taken, "<ExecuteResponse done="N"><Error line="L">reason</Error></ExecuteResponse>".
uint32_t guiHttp_answer(void* context, const char* command, const char* user,
                        const char* password, char* answer, size_t room, size_t* length);
