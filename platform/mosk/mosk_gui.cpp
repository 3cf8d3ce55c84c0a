// GUI queues: one System V message queue per path, keyed by ftok(path, 'G')
// of a file the GUI process creates. A message carries only the bytes of its
// text, so short messages stay short on the queue.
#include "mosk_gui.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int kProjectId = 'G';
constexpr long kType = 1;

// System V calls want a long type ahead of the payload; the sizes given to msgsnd and msgrcv leave
// mtype out.
struct GuiWire {
    long mtype;
    GuiQueueMessage msg;
};

// Looks up an existing queue and does not create one. Callers tell an id from an error by its
// sign, so the GUI_ERR codes must stay negative; 0 is a valid id.
int openQueue(const char* path) {
    key_t key = ftok(path, kProjectId);
    if (key == -1)
        return GUI_ERR_NOQUEUE;
    int id = msgget(key, 0);
    if (id < 0)
        return errno == ENOENT ? GUI_ERR_NOQUEUE : GUI_ERR_SYSTEM;
    return id;
}

// Queues one message without waiting. Null text and empty text differ for the reader: both have
// length 0, but only the latter sets hasText.
int post(const char* path, uint32_t kind, const char* text) {
    if (!path)
        return GUI_ERR_INVALID;
    // Looking one byte past the limit is enough to tell that a text is too long, without scanning
    // the rest. Such a text is refused, not cut.
    size_t len = text ? strnlen(text, GUI_TEXT_MAX + 1) : 0;
    if (len > GUI_TEXT_MAX) {
        syslog(LOG_ERR, "gui queue %s: text of kind %u longer than %d bytes not queued", path,
               kind, GUI_TEXT_MAX);
        return GUI_ERR_INVALID;
    }
    int id = openQueue(path);
    if (id < 0) {
        syslog(LOG_WARNING, "gui queue %s absent: message of kind %u not queued", path, kind);
        return id;
    }
    GuiWire* w = new (std::nothrow) GuiWire;
    if (!w)
        return GUI_ERR_SYSTEM;
    w->mtype = kType;
    w->msg.kind = kind;
    w->msg.hasText = text ? 1 : 0;
    w->msg.length = static_cast<uint32_t>(len);
    if (len)
        memcpy(w->msg.text, text, len);
    w->msg.text[len] = '\0';
    // Counts the terminator too: "abc" sends the bytes before text plus 4. guiQueueRead checks for
    // this same sum, so the two must change together.
    size_t size = offsetof(GuiQueueMessage, text) + len + 1;
    int rc = GUI_OK;
    // IPC_NOWAIT makes a full queue fail with EAGAIN, so a stalled GUI process does not hold up
    // the sender.
    while (msgsnd(id, w, size, IPC_NOWAIT) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN) {
            syslog(LOG_WARNING, "gui queue %s full: message of kind %u not queued", path, kind);
            rc = GUI_ERR_FULL;
        } else {
            syslog(LOG_ERR, "gui queue %s: message of kind %u not queued: %m", path, kind);
            rc = (errno == EIDRM || errno == EINVAL) ? GUI_ERR_NOQUEUE : GUI_ERR_SYSTEM;
        }
        break;
    }
    delete w;
    return rc;
}

}  // namespace



int GUI_doExtPostCard(const char* xml, uint32_t) {
    // post would accept null and queue a message without text, so a card without XML is stopped
    // here.
    if (!xml)
        return GUI_ERR_INVALID;
    return SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, GUIQ_EXT_CARD, xml);
}

int SendMsgToGuiNamedQ(const char* queuePath, uint32_t kind, const char* text) {
    return post(queuePath, kind, text);
}

int postDynamicCard(const char* cardText, uint32_t kind) {
    // Null becomes an empty string, so the message goes out with hasText set.
    return post(GUI_QUEUE_XMLMSG, kind, cardText ? cardText : "");
}

int SendStatusPromptMsgToGui(int area, uint32_t flags, int priority, int waitSeconds, int style,
                             const char* text) {
    // The longest result fits: 41 bytes of labels, 54 for the five numbers, 95 of text and the
    // terminator make 191. Raising the %.95s limit means checking this sum again.
    char buf[256];
    snprintf(buf, sizeof buf, "area=%d&flags=%u&priority=%d&wait=%d&style=%d&text=%.95s", area,
             flags, priority, waitSeconds, style, text ? text : "");
    return post(GUI_QUEUE_XMLMSG, GUIQ_STATUS_PROMPT, buf);
}

int SendStatusPromptIdToGui(int area, uint32_t flags, int priority, int waitSeconds, int style,
                            uint32_t phraseId) {
    char buf[160];
    snprintf(buf, sizeof buf, "area=%d&flags=%u&priority=%d&wait=%d&style=%d&phrase=%u", area,
             flags, priority, waitSeconds, style, phraseId);
    return post(GUI_QUEUE_XMLMSG, GUIQ_STATUS_PROMPT, buf);
}

int SendStatusPromptIdToGui2(int area, uint32_t flags, int priority, int waitSeconds, int style,
                             uint32_t phraseId, int value) {
    char buf[176];
    snprintf(buf, sizeof buf, "area=%d&flags=%u&priority=%d&wait=%d&style=%d&phrase=%u&value=%d",
             area, flags, priority, waitSeconds, style, phraseId, value);
    return post(GUI_QUEUE_XMLMSG, GUIQ_STATUS_PROMPT, buf);
}

int GUI_AddStatusMessage(uint32_t phraseId, const char* text) {
    // At most 7 + 10 + 6 + 255 bytes and the terminator, 279 in all.
    char buf[320];
    snprintf(buf, sizeof buf, "phrase=%u&text=%.255s", phraseId, text ? text : "");
    return post(GUI_QUEUE_XMLMSG, GUIQ_STATUS_MESSAGE, buf);
}

int GUI_getLanguage(void) { return 0; }

// Accepts just the 0 that GUI_getLanguage reports.
int GUI_InitEncodingTbl(int language) { return language == 0 ? 0 : -1; }

int resolveMultiLangName(int, char* text, size_t max) {
    if (!text)
        return -1;
    if (strnlen(text, max + 1) > max)
        text[max] = '\0';
    return 0;
}

// Returns the queue id, or a negative code. The file must exist before ftok, which derives the key
// from it; senders reach the same queue through the same path and kProjectId.
int guiQueueCreate(const char* queuePath) {
    if (!queuePath)
        return GUI_ERR_INVALID;
    int fd = open(queuePath, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return GUI_ERR_SYSTEM;
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!regular) {
        // fstat may have succeeded on something that is not a regular file, leaving errno without
        // a meaning for the caller.
        errno = EINVAL;
        return GUI_ERR_SYSTEM;
    }
    key_t key = ftok(queuePath, kProjectId);
    if (key == -1)
        return GUI_ERR_SYSTEM;
    // Without IPC_EXCL a queue that already exists is reused, along with messages still waiting on
    // it.
    int id = msgget(key, IPC_CREAT | 0600);
    return id < 0 ? GUI_ERR_SYSTEM : id;
}

// Hands over the next well-formed message, dropping malformed ones on the way. With block zero an
// empty queue gives GUI_ERR_EMPTY; otherwise the call waits, and goes on waiting after a signal.
int guiQueueRead(int queueId, GuiQueueMessage* out, int block) {
    if (!out || queueId < 0)
        return GUI_ERR_INVALID;
    GuiWire* w = new (std::nothrow) GuiWire;
    if (!w)
        return GUI_ERR_SYSTEM;
    int rc;
    for (;;) {
        ssize_t n = msgrcv(queueId, w, sizeof w->msg, 0, block ? 0 : IPC_NOWAIT);
        if (n < 0) {
            if (errno == EINTR && block)
                continue;
            rc = errno == ENOMSG ? GUI_ERR_EMPTY : GUI_ERR_SYSTEM;
            break;
        }
        size_t got = static_cast<size_t>(n);
        // The size is tested first, so a message too short for the header is dropped before its
        // length field is trusted. After that the length must account for each byte: length 3
        // needs exactly 4 bytes from text on.
        if (got < offsetof(GuiQueueMessage, text) + 1 || w->msg.length > GUI_TEXT_MAX ||
            got != offsetof(GuiQueueMessage, text) + w->msg.length + 1) {
            syslog(LOG_WARNING, "gui queue: dropped a malformed message of %zu bytes", got);
            continue;
        }
        // Copies only what arrived; the rest of out->text keeps its old content behind the
        // terminator.
        memcpy(out, &w->msg, got);
        out->text[out->length] = '\0';
        rc = GUI_OK;
        break;
    }
    delete w;
    return rc;
}

int guiQueueDestroy(int queueId) {
    return msgctl(queueId, IPC_RMID, nullptr) == 0 ? GUI_OK : GUI_ERR_SYSTEM;
}

// These four carry only a kind: the null text leaves hasText at 0.
int doIdle(void) { return post(GUI_QUEUE_XMLMSG, GUIQ_DO_IDLE, nullptr); }
int doInitCard(void) { return post(GUI_QUEUE_XMLMSG, GUIQ_DO_INIT_CARD, nullptr); }
int doOnDial(void) { return post(GUI_QUEUE_XMLMSG, GUIQ_DO_ON_DIAL, nullptr); }
int doSoftKeySelect(void) { return post(GUI_QUEUE_XMLMSG, GUIQ_DO_SOFTKEY_SELECT, nullptr); }

int GUI_getMissedCallDisplay(char* text, size_t size, uint32_t count) {
    if (!text || size == 0)
        return -1;
    // Only 1 takes the singular, so 0 gives "0 Missed Calls". A small buffer gets a cut but
    // terminated text.
    snprintf(text, size, "%u Missed Call%s", count, count == 1 ? "" : "s");
    return 0;
}

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx: 0xA9 & 0xC0 is 0x80, while a plain letter or a
// lead byte gives another value.
bool continuation(unsigned char c) { return (c & 0xC0u) == 0x80u; }

}  // namespace

// Shortens in place to at most limit bytes, dots included. A limit under 4 leaves the text as it
// is.
void truncatenameinfo(char* text, int limit) {
    if (!text || limit < 4)
        return;
    const size_t len = strlen(text);
    if (len <= static_cast<size_t>(limit))
        return;
    size_t keep = static_cast<size_t>(limit) - 3;
    // With limit 10 the cut starts at byte 7. If that byte continues a character, the cut moves
    // back to the lead byte, so no half character stays before the dots.
    while (keep > 0 && continuation(static_cast<unsigned char>(text[keep])))
        --keep;
    memcpy(text + keep, "...", 4);
}

// Keeps the end of the number: with limit 8, "0123456789" starts again at 10 - 5 = 5 and gives
// "...56789".
void truncatephonenumber(const char* number, char* buffer, size_t size, int limit) {
    if (!buffer || size == 0)
        return;
    buffer[0] = 0;
    if (!number)
        return;
    // A negative limit means as much as the buffer holds, and so does one too large for it.
    if (limit < 0 || static_cast<size_t>(limit) >= size)
        limit = static_cast<int>(size) - 1;
    const size_t len = strlen(number);
    if (len <= static_cast<size_t>(limit)) {
        snprintf(buffer, size, "%s", number);
        return;
    }
    // Three dots would leave no room for a digit, so here the first bytes are kept instead.
    if (limit < 4) {
        snprintf(buffer, size, "%.*s", limit, number);
        return;
    }
    size_t from = len - (static_cast<size_t>(limit) - 3);
    // Moves forward, not back as in truncatenameinfo, because the tail is kept; the result can
    // only get shorter and stays within limit.
    while (from < len && continuation(static_cast<unsigned char>(number[from])))
        ++from;
    snprintf(buffer, size, "...%s", number + from);
}
