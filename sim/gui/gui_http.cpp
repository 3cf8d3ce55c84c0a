/*
 * Answers one web request at a time: it checks the user and password, then returns either a
 * picture of the screen or the result of a short list of commands. Command text passes through
 * three stages, each of which can stop it: all lines are parsed, all picks are turned into key
 * events, and only then are keys sent in order. The service object carries the callbacks that
 * reach the rest of the GUI and the count of failed logins, which lives on from request to request
 * without a lock, so one thread must serve them all.
 */
#include "gui_http.h"
#include "gui_screen.h"
#include "gui_sim.h"

#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr uint32_t kRefused = 7;
constexpr size_t kPasswordRoom = 256;

// Takes decimal of one to three digits or 0x with one or two hex digits, so "0x1F" gives 31 and
// "007" gives 7, while "256" and a bare "0x" are refused. The length limits keep v far from
// overflow, and *out is written only on success.
bool number(const std::string& s, uint32_t* out) {
    uint32_t v = 0;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        if (s.size() > 4)
            return false;
        for (size_t i = 2; i < s.size(); ++i) {
            const char c = s[i];
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0)
                return false;
            v = v * 16 + static_cast<uint32_t>(d);
        }
    } else {
        if (s.empty() || s.size() > 3)
            return false;
        for (char c : s) {
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + static_cast<uint32_t>(c - '0');
        }
    }
    if (v > 255)
        return false;
    *out = v;
    return true;
}

bool plainId(const std::string& s) {
    if (s.empty() || s.size() > GUI_COMMAND_ID_MAX)
        return false;
    for (char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-'))
            return false;
    return true;
}

// The next blank-separated token from `at`; the blanks after it are skipped.
std::string token(const std::string& line, size_t* at) {
    // find gives npos for the last token, and min turns that into the end of the line. At the end
    // of the line the token is empty.
    const size_t end = std::min(line.find(' ', *at), line.size());
    std::string t = line.substr(*at, end - *at);
    *at = end;
    while (*at < line.size() && line[*at] == ' ')
        ++*at;
    return t;
}

// Returns null for a good line, else a fixed text that the caller may keep. *c may be partly
// filled when a line is refused.
const char* parseLine(const std::string& line, GuiCommand* c) {
    if (line.empty())
        return "empty line";
    for (char ch : line)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
            return "control character";
    // A leading blank would make token return an empty command name.
    if (line[0] == ' ')
        return "blank before the command";
    size_t at = 0;
    const std::string name = token(line, &at);
    if (name == "key") {
        c->kind = GuiCommand::Key;
        if (at >= line.size() || !number(token(line, &at), &c->event))
            return "EVENT is a number 0..255";
        if (at < line.size() && !number(token(line, &at), &c->value))
            return "VALUE is a number 0..255";
        if (at < line.size()) {
            // TEXT is the rest of the line with its inner and trailing blanks kept: "key 5 1 hi
            // there" gives event 5, value 1 and text "hi there".
            c->text = line.substr(at);
            if (c->text.size() > GUI_COMMAND_TEXT_MAX)
                return "TEXT is at most 80 bytes";
        }
        // token has already skipped trailing blanks, so "key 5 " gets here with nothing left to
        // parse and only the last character shows the blank.
        if (!line.empty() && line.back() == ' ' && c->text.empty())
            return "blank after the command";
        return nullptr;
    }
    if (name == "pick") {
        c->kind = GuiCommand::Pick;
        if (at >= line.size())
            return "pick needs an item id";
        c->id = token(line, &at);
        if (!plainId(c->id))
            return "ID is 1..64 letters, digits, '_' or '-'";
        // The first test catches a second word, as in "pick a b"; the second catches "pick a ",
        // where token has used up the blank.
        if (at < line.size() || line.back() == ' ')
            return "pick takes one id";
        return nullptr;
    }
    return "unknown command (key, pick)";
}

// Compares every byte whatever the first difference, so the time tells nothing of where it is.
bool sameText(const char* a, const char* b) {
    const size_t la = strlen(a), lb = strlen(b);
    // Unequal lengths set diff before the loop, so a text that is only the start of the other does
    // not match. Past its end the shorter one counts as 0 bytes.
    unsigned diff = la != lb;
    const size_t n = la > lb ? la : lb;
    for (size_t i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>(i < la ? a[i] : 0) ^
                static_cast<unsigned char>(i < lb ? b[i] : 0);
    return diff == 0;
}

// The lock ends on the first request at or after its time, which also clears the count, so the
// user again has the full number of tries. lockLogged limits the warning to one per lock however
// many requests arrive.
bool lockedOut(GuiHttpService& s, uint64_t now) {
    if (s.lockedUntilMs == 0)
        return false;
    if (now >= s.lockedUntilMs) {
        s.fails = 0;
        s.lockedUntilMs = 0;
        s.lockLogged = false;
        return false;
    }
    if (!s.lockLogged) {
        s.lockLogged = true;
        syslog(LOG_WARNING, "web requests refused for %d s after %d wrong credentials",
               GUI_HTTP_LOCK_MS / 1000, GUI_HTTP_FAILS_MAX);
    }
    return true;
}

void noteFailure(GuiHttpService& s, uint64_t now) {
    // The window starts at its first failure and does not slide. Failures at 0, 10, 20, 30 and 40
    // s lock requests out until 70 s; had the fifth come at 61 s, it would have started a new
    // window with a count of 1.
    if (s.fails == 0 || now - s.windowStartMs > GUI_HTTP_FAIL_WINDOW_MS) {
        s.fails = 0;
        s.windowStartMs = now;
    }
    if (++s.fails >= GUI_HTTP_FAILS_MAX)
        s.lockedUntilMs = now + GUI_HTTP_LOCK_MS;
}

bool credentialsGood(GuiHttpService& s, const char* user, const char* password) {
    const uint64_t now = s.nowMs ? s.nowMs() : 0;
    // Checked before the pair, so requests made during a lock neither add to the count nor
    // lengthen the lock.
    if (lockedOut(s, now))
        return false;
    // A service without a user or password is refused here and below without noteFailure, as the
    // caller guessed nothing wrong.
    if (!s.user || !s.user[0] || !s.password) {
        syslog(LOG_WARNING, "web request refused: the GUI was given no credentials");
        return false;
    }
    char expected[kPasswordRoom] = {};
    const bool have = s.password(expected, sizeof expected) == 0 && expected[0];
    const bool good = have && sameText(user ? user : "", s.user) &&
                      sameText(password ? password : "", expected);
    // Wipes the password on every path out; explicit_bzero is used because a plain memset of a
    // dying buffer may be optimized away.
    explicit_bzero(expected, sizeof expected);
    if (!have) {
        syslog(LOG_WARNING, "web request refused: no password to check against");
        return false;
    }
    if (!good) {
        noteFailure(s, now);
        syslog(LOG_NOTICE, "web request refused: wrong user name or password");
        return false;
    }
    return true;  // as the web engine's count, a right pair does not end it
}

// Returns the number of bytes written, without a terminating NUL, or 0 when the answer does not
// fit whole. A null why gives the short form without an error.
size_t putAnswer(char* answer, size_t room, int done, int line, const char* why) {
    char out[512];
    int n;
    if (why) {
        n = std::snprintf(out, sizeof out,
                          "<ExecuteResponse done=\"%d\"><Error line=\"%d\">%s</Error></ExecuteResponse>",
                          done, line, why);
    } else {
        n = std::snprintf(out, sizeof out, "<ExecuteResponse done=\"%d\"/>", done);
    }
    if (n < 0 || static_cast<size_t>(n) >= sizeof out || static_cast<size_t>(n) > room)
        return 0;
    memcpy(answer, out, static_cast<size_t>(n));
    return static_cast<size_t>(n);
}

// The reasons go into the answer unescaped: each is one of this file's texts or guiSim's,
// none holding "<" or "&".
uint32_t runCommands(GuiHttpService& s, const char* command, char* answer, size_t room,
                     size_t* length) {
    std::vector<GuiCommand> cmds;
    int bad = 0;
    const char* why = nullptr;
    if (guiCommand_parse(command, &cmds, &bad, &why) != 0) {
        *length = putAnswer(answer, room, 0, bad, why);
        return 0;
    }
    // Every pick is resolved before any key goes, so a bad id sends nothing.
    std::string keys;
    // A flag of its own, since an empty card is a valid result and must not be read again for each
    // pick.
    bool keysRead = false;
    for (size_t i = 0; i < cmds.size(); ++i) {
        GuiCommand& c = cmds[i];
        if (c.kind != GuiCommand::Pick)
            continue;
        if (!keysRead) {
            keys = s.keysCard ? s.keysCard() : std::string();
            keysRead = true;
        }
        char text[GUI_COMMAND_TEXT_MAX + 1] = {};
        const char* reason = "";
        if (guiSim_itemEvent(keys.c_str(), c.id.c_str(), 0, false, &c.event, &c.value, text,
                             sizeof text, &reason) != 0) {
            *length = putAnswer(answer, room, 0, static_cast<int>(i) + 1, reason);
            return 0;
        }
        // From here a pick looks like a key command, and the sending loop treats both alike.
        c.text = text;
    }
    int done = 0;
    for (const GuiCommand& c : cmds) {
        const int rc = s.sendKey ? s.sendKey(c.event, c.value, c.text.empty() ? nullptr : c.text.c_str())
                                 : -1;
        // Keys already sent stay sent. If the third is refused, the answer says done="2" and
        // line="3"; commands and lines match one to one because empty lines are errors.
        if (rc != 0) {
            syslog(LOG_WARNING, "web command: key event 0x%x not taken (%d)", c.event, rc);
            *length = putAnswer(answer, room, done, done + 1, "dialcore's queue refused the key");
            return 0;
        }
        if (s.keyDelivered)
            s.keyDelivered();
        ++done;
    }
    *length = putAnswer(answer, room, done, 0, nullptr);
    return 0;
}

}  // namespace

int guiCommand_parse(const char* text, std::vector<GuiCommand>* out, int* badLine,
                     const char** why) {
    out->clear();
    *badLine = 0;
    *why = nullptr;
    const std::string all = text ? text : "";
    std::vector<std::string> lines;
    size_t from = 0;
    // A final newline leaves from at the end and adds no line, so "key 1\n" is one line, but "key
    // 1\n\n" has an empty second line, which parseLine refuses.
    while (from < all.size()) {
        const size_t nl = all.find('\n', from);
        std::string line = all.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        if (nl == std::string::npos)
            break;
        from = nl + 1;
    }
    if (lines.empty()) {
        *badLine = 1;
        *why = "no command";
        return -1;
    }
    if (lines.size() > GUI_COMMAND_LINES_MAX) {
        *badLine = GUI_COMMAND_LINES_MAX + 1;
        *why = "at most 16 lines";
        return -1;
    }
    // Parsed into a local list and moved out only when every line is good, so a failure leaves
    // *out empty.
    std::vector<GuiCommand> cmds(lines.size());
    for (size_t i = 0; i < lines.size(); ++i)
        if (const char* reason = parseLine(lines[i], &cmds[i])) {
            *badLine = static_cast<int>(i) + 1;
            *why = reason;
            return -1;
        }
    *out = std::move(cmds);
    return 0;
}

uint32_t guiHttp_answer(void* context, const char* command, const char* user,
                        const char* password, char* answer, size_t room, size_t* length) {
    auto& s = *static_cast<GuiHttpService*>(context);
    *length = 0;
    if (!credentialsGood(s, user, password))
        return kRefused;
    // Only the exact word matches; anything else goes to the command parser, which reports it as a
    // bad line.
    if (!strcmp(command, "Screenshot")) {
        if (room < GUI_SCREEN_BMP_BYTES) {
            *length = putAnswer(answer, room, 0, 1, "the picture does not fit this answer");
            return 0;
        }
        // Value-initialized, so without a screen callback the picture is that of an empty screen.
        auto screen = std::make_unique<GuiScreen>();
        if (s.screen)
            s.screen(screen.get());
        *length = guiScreen_bmp(*screen, reinterpret_cast<uint8_t*>(answer), room);
        return 0;
    }
    return runCommands(s, command, answer, room, length);
}
