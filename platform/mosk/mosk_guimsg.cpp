// The user's message box (GUIQ_DISPLAY_MESSAGE): a title and a text in one
// message, split by the GUI at the first newline.
#include <syslog.h>

#include <cstring>
#include <string>

#include "mosk_gui.h"

int GUI_DisplayMessage(const char* title, const char* text) {
    if (!title || !text)
        return GUI_ERR_INVALID;
    if (strchr(title, '\n')) {
        syslog(LOG_ERR, "GUI_DisplayMessage: a title with a newline is refused");
        return GUI_ERR_INVALID;
    }
    const size_t titleLen = strlen(title);
    const size_t textLen = strlen(text);
    if (titleLen + 1 + textLen > GUI_TEXT_MAX) {
        syslog(LOG_ERR, "GUI_DisplayMessage: message of %zu bytes is too long", titleLen + 1 + textLen);
        return GUI_ERR_INVALID;
    }
    std::string message;
    message.reserve(titleLen + 1 + textLen);
    message.append(title, titleLen).append(1, '\n').append(text, textLen);
    return SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, GUIQ_DISPLAY_MESSAGE, message.c_str());
}
