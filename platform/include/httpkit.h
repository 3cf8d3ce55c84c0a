// The web-server kit: a single-threaded HTTP engine with no I/O of its own.
// Every socket and file operation is a queue call into the porting layer
// (the Stcp* and Sf* calls below, defined by the program that links the
// kit); the layer wakes the engine when a result is ready and the engine
// polls it. Connections 0 to 23 are stepped on one thread.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int32_t RpErrorCode;
typedef int stcpConnection;

enum {
    kRpConnections = 24,
    kRpRealms = 8,
    kRpUsers = 8,
    kRpMaxPorts = 5,
    kRpUserNameMax = 31,
    kRpPasswordMax = 32,
};

// Engine codes.
enum : RpErrorCode {
    eRpNoError = 0,
    eRpBadConnection = -1001,   // a connection number outside 0..23
    eRpNotReady = -1002,        // no engine, or not started
    eRpBadArgument = -1003,
    eRpNoRoom = -1004,          // table full
    eRpPortFailure = -1005,     // a port call failed at start
};

// Port codes the engine tells apart (the TCP and file ports' own).
enum : RpErrorCode {
    eStcpPeerClosed = -1115,
    eSfBadName = -1203,       // an upload name that is not a plain name (400)
    eSfNotFound = -1205,
    eSfNameTooLong = -1208,   // a path the file port cannot hold (InputTooLarge)
};

// Data types: the numbers the CGI record carries; 14 and 47 are fixed.
enum RpDataType : uint8_t {
    eRpDataTypeNone = 0,
    eRpDataTypeHtml = 1,
    eRpDataTypeText = 2,
    eRpDataTypeGif = 3,
    eRpDataTypeJpeg = 4,
    eRpDataTypePng = 5,
    eRpDataTypeCss = 6,
    eRpDataTypeJs = 7,
    eRpDataTypeBinary = 8,
    eRpDataTypeCert = 9,
    eRpDataTypeBmp = 10,
    eRpDataTypeCsv = 11,
    eRpDataTypeXml = 14,
    eRpDataTypeOther = 47,      // named by text (RpCgi::namedType)
};

struct RpEngine;
typedef RpEngine* RpHandle;

// ---------------------------------------------------------------------------
// Porting layer: defined by the program, called by the engine on its thread.
// Each Queue call starts an operation; its Poll call reports done (1) or not
// yet (0). When an operation finishes the layer calls RpPortWakeEngine (or
// posts the connection to the engine's loop) so that the engine steps it.
RpErrorCode StcpStartUp(void);
RpErrorCode StcpSetPorts(int count, const uint16_t* ports, const uint8_t* secure);
RpErrorCode StcpOpenPassive(stcpConnection c);
RpErrorCode StcpQueryConnection(stcpConnection c, int* done, uint32_t* remoteIp,
                                uint32_t* localIp, uint16_t* localPort);
RpErrorCode StcpReceive(stcpConnection c);
RpErrorCode StcpPollReceive(stcpConnection c, int* done, const char** data, uint16_t* length);
RpErrorCode StcpQueueSend(stcpConnection c, const char* data, uint16_t length);
RpErrorCode StcpPollSend(stcpConnection c, int* done);
RpErrorCode StcpCloseConnection(stcpConnection c);
RpErrorCode StcpPollClose(stcpConnection c, int* done);
RpErrorCode StcpAbortConnection(stcpConnection c);
RpErrorCode StcpShutDown(void);

RpErrorCode SfStartUp(int count);
RpErrorCode SfShutDown(void);
RpErrorCode SfQueueOpenRead(stcpConnection c, const char* path);
RpErrorCode SfPollOpenRead(stcpConnection c, int* done, uint32_t* size, RpDataType* type,
                           int* isProtected);
// name: the file name the client sent, as sent; unpack: the file item's flag.
RpErrorCode SfQueueCreate(stcpConnection c, const char* name, int unpack);
RpErrorCode SfPollCreate(stcpConnection c, int* done);
RpErrorCode SfQueueRead(stcpConnection c, char* buffer, uint32_t length);
RpErrorCode SfPollRead(stcpConnection c, int* done, int* result, uint32_t* bytesRead);
RpErrorCode SfQueueWrite(stcpConnection c, const char* data, uint32_t length);
RpErrorCode SfPollWrite(stcpConnection c, int* done, uint32_t* bytesWritten);
RpErrorCode SfQueueClose(stcpConnection c);
RpErrorCode SfPollClose(stcpConnection c, int* done);

// The one wake-up: any thread; the engine's loop then steps connection c.
void RpPortWakeEngine(stcpConnection c);

// The engine's type for a file name's extension (plain text when unknown).
RpDataType RpDataTypeForName(const char* name);
const char* RpDataTypeText(RpDataType t);

// ---------------------------------------------------------------------------
// Objects and items.
typedef const char* (*RpTextGet)(RpHandle h, int row);
typedef void (*RpTextSet)(RpHandle h, const char* value, int row);
typedef uint32_t (*RpU32Get)(RpHandle h, int row);
typedef void (*RpU32Set)(RpHandle h, uint32_t value, int row);
typedef int (*RpBoolGet)(RpHandle h, int row);
typedef void (*RpBoolSet)(RpHandle h, int value, int row);
typedef void (*RpRepeatRange)(RpHandle h, int* first, int* last, int* step);
typedef void (*RpPageFn)(RpHandle h);

enum RpConversion : uint8_t {
    eRpConvPlain = 0,      // text as posted (getText/setText)
    eRpConvDotted = 1,     // IPv4 address "a.b.c.d", a word in network order (getU32/setU32)
    eRpConvUnsigned = 2,   // decimal 0..4294967295 (getU32/setU32)
    eRpConvExtAscii = 3,   // printable ASCII and Latin-1 only (getText/setText)
};

enum RpItemKind : uint8_t {
    eRpItemEnd = 0,
    eRpItemStatic,      // data: const char* HTML
    eRpItemDynamic,     // data: RpDynamicText
    eRpItemFormStart,   // data: RpFormStart
    eRpItemFormEnd,     // data: none
    eRpItemText,        // data: RpTextField
    eRpItemPassword,    // data: RpTextField
    eRpItemHidden,      // data: RpTextField
    eRpItemSubmit,      // data: RpButton
    eRpItemReset,       // data: RpButton
    eRpItemCheckbox,    // data: RpCheckbox
    eRpItemRadio,       // data: RpChoice
    eRpItemSelect,      // data: RpChoice
    eRpItemTextArea,    // data: RpTextArea
    eRpItemFile,        // data: RpFileField
    eRpItemRepeat,      // data: RpRepeatGroup
    eRpItemGroup,       // data: const RpItem* (ended by eRpItemEnd)
};

struct RpItem {
    RpItemKind kind;
    const void* data;
};

struct RpDynamicText {
    RpTextGet get;
    uint8_t markup;     // 1: inserted as it is (the getter escapes what it inserts)
};

struct RpFormStart {
    const char* action; // the form object's URL
};

// Names may hold one "?", replaced by the row index inside a repeat group.
struct RpTextField {
    const char* name;
    RpConversion conversion;
    uint16_t size;
    uint16_t maxLength;  // 0: no limit of its own
    RpTextGet getText;
    RpTextSet setText;
    RpU32Get getU32;
    RpU32Set setU32;
};

struct RpButton {
    const char* name;
    const char* label;
};

struct RpCheckbox {
    const char* name;
    RpBoolGet get;
    RpBoolSet set;      // an unticked box is set to 0 when the form is processed
};

// Radio buttons and selects offer options 1..count; get and set use 0..count-1.
struct RpChoice {
    const char* name;
    const char* const* options;
    uint16_t count;
    RpU32Get get;
    RpU32Set set;
};

struct RpTextArea {
    const char* name;
    uint16_t rows;
    uint16_t cols;
    uint16_t maxLength;
    RpTextGet get;
    RpTextSet set;
};

struct RpFileField {
    const char* name;
    uint16_t size;
    uint8_t unpack;     // 1: the file port unpacks the upload (an archive) as it arrives
};

struct RpRepeatGroup {
    RpRepeatRange range; // first, last, step: 1-based, inclusive; rows get index - 1
    const RpItem* items;
};

enum RpObjectKind : uint8_t {
    eRpObjectPage = 0,       // items rendered after prepare
    eRpObjectForm = 1,       // URL-encoded post
    eRpObjectFormMultipart = 2,
    eRpObjectData = 3,       // fixed bytes (images)
};

struct RpObject {
    const char* url;
    RpObjectKind kind;
    uint16_t access;         // realm mask, 0 open
    const RpItem* items;     // page
    RpPageFn prepare;        // page: before the items; may redirect or hold
    RpPageFn process;        // form: after every field's setter
    const char* resultPage;  // form: served after processing unless redirected
    const RpItem* formItems; // form: the fields it takes (usually the page's items)
    RpDataType type;         // data
    const void* data;
    uint32_t length;
};

// ---------------------------------------------------------------------------
// External CGI: the record of one request, given to the program's hook.
enum : uint8_t { eRpCgiGet = 1, eRpCgiHead = 2, eRpCgiPost = 3 };
enum : uint8_t { eRpCgiMore = 1, eRpCgiComplete = 2 };
enum : uint8_t {
    eRpCgiSendBody = 0,
    eRpCgiNoContent = 2,
    eRpCgiRedirect = 3,      // body: the location
    eRpCgiNotModified = 4,
    eRpCgiCredentials = 5,   // body: the realm text
    eRpCgiNotCgi = 6,        // the engine goes on with its own objects
    eRpCgiServerError = 7,
};

struct RpCgi {
    uint8_t method;
    const char* path;
    char* argument;          // the query, or the posted body (NUL-terminated)
    uint32_t argumentLength;
    const char* userName;    // "" when absent
    const char* password;    // "" when absent
    uint8_t state;           // set by the hook: 1 call again, 2 complete; 1 on a repeated call
    uint8_t responseCode;
    const char* body;
    uint32_t bodyLength;
    RpDataType dataType;
    const char* namedType;   // for eRpDataTypeOther
    int64_t modificationDate;
};

// ---------------------------------------------------------------------------
// Engine calls (engine thread unless said otherwise).
struct RpConfig {
    uint64_t (*nowMs)(void* ctx);               // monotonic milliseconds; NULL: CLOCK_MONOTONIC
    void* clockCtx;
    void (*log)(int priority, const char* text); // NULL: syslog
    int (*checkAccess)(RpHandle h, uint16_t access);   // RpCheckAcess; NULL: RpCheckRealmAccess
    RpErrorCode (*externalCgi)(RpHandle h, RpCgi* cgi); // RpExternalCgi; NULL: none
    int (*random)(void* out, size_t length);    // 0 on success; NULL: getrandom
};

RpHandle RpInitEngine(const RpConfig* config);
RpErrorCode RpAddPort(RpHandle h, uint16_t port, int secure);
RpErrorCode RpAddObjects(RpHandle h, const RpObject* objects, size_t count);
RpErrorCode RpStartEngine(RpHandle h);
RpErrorCode RpStopEngine(RpHandle h);   // also frees the engine
RpErrorCode RpSetRealmName(RpHandle h, int realm, const char* name);
RpErrorCode RpSetRealmLevel(RpHandle h, int realm, int level); // 0 open, 2 password
RpErrorCode RpAddUser(RpHandle h, const char* name, const char* password, uint8_t realms,
                      uint32_t ipRestriction, uint32_t timeoutSeconds);
RpErrorCode RpFirstPass(RpHandle h);
RpErrorCode RpHandleTimer(RpHandle h);
RpErrorCode AllegroConnectionTask(RpHandle h, stcpConnection c);

// The realm check behind an access hook: open word or realm, or a known
// user whose credentials match one of the word's realms; otherwise a 401
// challenge naming the object's realm is set and 0 returned.
int RpCheckRealmAccess(RpHandle h, uint16_t access);

// Current request (engine thread, or a held connection's own thread).
int RpGetConnection(RpHandle h);
uint32_t RpGetContentLength(RpHandle h);
int RpGetKeepAlive(RpHandle h);
uint32_t RpGetRemoteIpAddress(RpHandle h);  // network order
uint32_t RpGetLocalIpAddress(RpHandle h);   // network order
uint16_t RpGetLocalPort(RpHandle h);
const char* RpGetHostName(RpHandle h);      // "" when absent
const char* RpGetUserName(RpHandle h);      // "" when absent
const char* RpGetPassword(RpHandle h);      // "" when absent
const char* RpGetSubmitButtonValue(RpHandle h);
const char* RpGetRequestPath(RpHandle h);
const char* RpGetQueryString(RpHandle h);
int RpGetIndexValues(RpHandle h, uint32_t* values, int max);
const char* RpGetUrlState(RpHandle h);
uint8_t RpGetMethod(RpHandle h);            // eRpCgiGet/Head/Post

// Replies: a redirect (302, or 303 after a post) or another object as the
// next page. On a held connection these may come from any thread.
void RpSetRedirect(RpHandle h, const char* url);
void RpSetNextPage(RpHandle h, const char* url);

// From a prepare or process function (engine thread): answer with an error
// status (400..599) and its page with the text, HTML-escaped, in place of
// the object; with no text (null), a page's own items are rendered under
// that status. The connection stays open.
void RpSetErrorStatus(RpHandle h, int status, const char* text);
// From a process function: the program refuses a field's value as the
// engine refuses a bad one, with 400 ErrorItem naming the field and the text.
void RpSetErrorItem(RpHandle h, const char* field, const char* text);

// Delayed replies. Initiate holds the current request's reply (engine thread)
// and gives its connection; the others may be called from any thread:
// SetCurrentConnection names the connection this thread's redirect calls
// apply to (it returns the previous one), Complete lets the engine send it.
// A CGI hook may hold its reply too: at the completion the engine calls the
// hook again (state 1) on its own thread and answers the record it fills.
int RpInitiateDelayedFunction(RpHandle h);
int RpSetCurrentConnection(RpHandle h, int c);
void RpCompleteDelayedFunction(RpHandle h, int c);

// HTML escaping for getters of markup texts: writes at most size - 1 bytes
// and the terminator; returns the length written.
size_t RpHtmlEscape(const char* in, char* out, size_t size);
