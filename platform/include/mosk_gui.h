// GUI queues of the platform library: programs post GuiQueueMessages (a kind
// and an optional text) to the GUI process's queues by path. The library
// copies the text, so the caller may reuse its buffer at once. Prompts and
// status-log entries travel on "/var/tmp/XMLMSG" as kinds of their own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define GUI_QUEUE_XMLMSG "/var/tmp/XMLMSG"
#define GUI_QUEUE_POSTMSG "/var/tmp/POSTMSG"

enum {
    GUI_TEXT_MAX = 16384,  // longest text a message carries, without its NUL
};

// Kinds of GuiQueueMessage.
enum GuiQueueKind : uint32_t {
    GUIQ_EVENT = 51,
    GUIQ_CARD = 52,
    GUIQ_DYNAMIC_CARD = 53,
    GUIQ_DYNAMIC_KEYS_CARD = 54,
    GUIQ_CALL_ACTIVITY = 55,
    GUIQ_APP_STARTED = 56,
    GUIQ_DIAL_DONE = 57,
    GUIQ_CAPF_STATUS_LOCAL = 59,
    GUIQ_CERT_STATUS = 60,
    GUIQ_CAPF_STATUS = 61,
    GUIQ_LOCALE_CHANGED = 62,
    GUIQ_AUDIO_STATUS = 65,
    GUIQ_BATTERY_LEVEL = 67,
    GUIQ_OPEN_URL = 71,
    GUIQ_SPEEDDIAL_INDEX = 72,
    GUIQ_OPEN_DIRECTORY = 73,
    GUIQ_REGISTERED = 76,
    GUIQ_MEDIA_INFO = 77,
    GUIQ_STATUS_PROMPT = 78,   // the library's own: a status prompt (text form below)
    GUIQ_STATUS_MESSAGE = 79,  // the library's own: a status-log entry
    GUIQ_ALL_IDLE = 80,
    GUIQ_CALL_CLEARED = 81,
    GUIQ_BATTERY_OFFSET = 82,  // the new battery offset as decimal text (the media server)
    GUIQ_INCOMING_CALL = 84,
    GUIQ_WHISPER_CALL = 85,
    GUIQ_OFF_HOOK = 86,
    GUIQ_EXT_CARD = 90,        // the library's own: an XML card a call server pushed
    // The library's own screen requests (no text): the idle screen, the init card, the dial
    // screen, the soft-key selection screen.
    GUIQ_DO_IDLE = 91,
    GUIQ_DO_INIT_CARD = 92,
    GUIQ_DO_ON_DIAL = 93,
    GUIQ_DO_SOFTKEY_SELECT = 94,
    GUIQ_DISPLAY_MESSAGE = 95,  // the library's own: a message box, "TITLE\nTEXT"
};

// One message as the reader gets it. It crosses processes (a System V
// message after the type word): fixed-width fields.
struct GuiQueueMessage {
    uint32_t kind;
    uint32_t hasText;   // 0: posted with no text
    uint32_t length;    // text bytes before the NUL
    char text[GUI_TEXT_MAX + 1];
};
static_assert(offsetof(GuiQueueMessage, length) == 8, "GuiQueueMessage layout");
static_assert(offsetof(GuiQueueMessage, text) == 12, "GuiQueueMessage layout");

// Results (0 = queued).
enum {
    GUI_OK = 0,
    GUI_ERR_INVALID = -1,   // null path, text longer than GUI_TEXT_MAX
    GUI_ERR_NOQUEUE = -2,   // the GUI has not created the queue
    GUI_ERR_FULL = -3,      // the queue has no room; nothing was queued
    GUI_ERR_SYSTEM = -4,    // errno tells
    GUI_ERR_EMPTY = -5,     // non-blocking read found nothing
};

// Senders. `text` may be NULL (a message without text).
int SendMsgToGuiNamedQ(const char* queuePath, uint32_t kind, const char* text);
// A card on "/var/tmp/XMLMSG" (kinds 53, 54).
int postDynamicCard(const char* cardText, uint32_t kind);
// An XML card from outside (a call server's user-to-device data) for the GUI to show:
// GUIQ_EXT_CARD with the text on "/var/tmp/XMLMSG"; flags are accepted and not used.
int GUI_doExtPostCard(const char* xml, uint32_t flags);

// A status prompt: posted as GUIQ_STATUS_PROMPT with the text
// "area=A&flags=F&priority=P&wait=W&style=S&text=T" (or "&phrase=N" for the
// phrase form; the GUI looks the phrase up in its language). wait -1: no limit.
int SendStatusPromptMsgToGui(int area, uint32_t flags, int priority, int waitSeconds, int style,
                             const char* text);
int SendStatusPromptIdToGui(int area, uint32_t flags, int priority, int waitSeconds, int style,
                            uint32_t phraseId);
// The phrase form with a value for the phrase's placeholder (a percentage):
// "...&phrase=N&value=V".
int SendStatusPromptIdToGui2(int area, uint32_t flags, int priority, int waitSeconds, int style,
                             uint32_t phraseId, int value);
// Screen requests of the library's own (kinds 91..94 above, no text): the idle screen, the
// init card, the dial screen, the soft-key selection.
int doIdle(void);
int doInitCard(void);
int doOnDial(void);
int doSoftKeySelect(void);
// The prompt line's missed-call notice: "1 Missed Call" or "N Missed Calls" (size bytes at most).
int GUI_getMissedCallDisplay(char* text, size_t size, uint32_t count);
// Cuts for narrow rows, never inside a UTF-8 character. A cut text ends in "..." and keeps
// `limit` bytes with it; a name keeps its start, a number its end ("...5551234"), since the
// last digits tell numbers apart. Shorter texts stay as they are. limit at least 4.
void truncatenameinfo(char* text, int limit);
// Writes the number, cut as above, into buffer (size bytes; the result always ends in a NUL).
void truncatephonenumber(const char* number, char* buffer, size_t size, int limit);
// A message box for the user: GUIQ_DISPLAY_MESSAGE with "TITLE\nTEXT" on "/var/tmp/XMLMSG".
// A null title or text, or a title holding a newline (it would move the split), is
// GUI_ERR_INVALID; so is a message longer than GUI_TEXT_MAX.
int GUI_DisplayMessage(const char* title, const char* text);
// A status-log entry: GUIQ_STATUS_MESSAGE with "phrase=N&text=T" (phrase 0 or text empty: absent).
int GUI_AddStatusMessage(uint32_t phraseId, const char* text);

// Language and text encoding of the GUI (the stand-in has one: 0, English).
int GUI_getLanguage(void);
int GUI_InitEncodingTbl(int language);
// Puts the current language's form of a multi-language name in place, cut to
// `max` bytes before its NUL. The stand-in carries one language: only the cut.
int resolveMultiLangName(int mode, char* text, size_t max);

// Reader side, for the GUI process: creates (or opens) the queue at path.
// Returns a queue id >= 0, or a negative GUI_ERR_* value.
int guiQueueCreate(const char* queuePath);
// Takes the next message into *out. block 1 waits (through signals).
int guiQueueRead(int queueId, GuiQueueMessage* out, int block);
// Removes the queue (its messages are lost).
int guiQueueDestroy(int queueId);

// Requests to the GUI process over its stream socket GUI_HTTP_SOCKET: a command (such as
// "Screenshot", or the text of a command language the GUI defines), the caller's user name and
// password, and the room of the caller's answer buffer. The GUI answers a code and its bytes.
#define GUI_HTTP_SOCKET "/var/tmp/guihttp"
enum {
    GUI_HTTP_FAILED = 7,            // the code when no whole answer came in time
    GUI_HTTP_WAIT_MS = 10000,       // from the call to the whole answer
    GUI_HTTP_COMMAND_MAX = 16384,   // longest command, without its NUL
    GUI_HTTP_CREDENTIAL_MAX = 255,  // longest user name or password
    GUI_HTTP_ANSWER_MAX = 262144,   // largest answer room
};
constexpr uint32_t GUI_HTTP_MAGIC = 0x50545448;  // "HTTP"
// On the wire (host order): the request head, then the command, user and password bytes.
struct GuiHttpRequestHead {
    uint32_t magic;
    uint32_t commandLength;
    uint32_t userLength;
    uint32_t passwordLength;
    uint32_t answerRoom;
};
// The answer: its head, then `length` bytes (at most the request's answerRoom).
struct GuiHttpAnswerHead {
    uint32_t code;
    uint32_t length;
};
// Sends the request and waits GUI_HTTP_WAIT_MS at most for the whole answer. The answer's bytes
// go to `answer` (NUL-terminated when there is room after them). Returns the GUI's code (0..6),
// or GUI_HTTP_FAILED: the GUI's own 7 (credentials refused), no GUI, no answer in time, a bad
// answer, or a request that does not fit the limits above.
int GUI_Handle_HTTP_Post(const char* command, const char* user, const char* password,
                         char* answer, size_t answerSize);
// Tests: the clock of the wait (milliseconds of a monotonic clock, and a sleep); NULL restores
// the host's.
struct GuiHttpClock {
    uint64_t (*nowMs)(void);
    void (*sleepMs)(uint32_t ms);
};
void GUI_setHttpClock(const GuiHttpClock* clock);

// GUI side. The handler fills at most `room` bytes of `answer`, sets *length and returns the
// code; the password is only for comparing, never for logs.
typedef uint32_t (*GuiHttpHandler)(void* context, const char* command, const char* user,
                                   const char* password, char* answer, size_t room,
                                   size_t* length);
// Listens on GUI_HTTP_SOCKET (mode 0600, an old socket file replaced): the socket, or -1.
int GUI_httpListen(void);
// Takes one request from the listening socket and answers it. A peer that sends a bad or
// partial request within 2 s is dropped. 0 answered, -1 none or dropped.
int GUI_httpServeOne(int listenFd, GuiHttpHandler handler, void* context);
