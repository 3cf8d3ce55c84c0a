// The call-state bridge between call control and the GUI (SIG3_, SIG3GUI_)
// and the variable stores that the GUI, the network utilities and the phone
// library share. Both live in one file, "/var/tmp/sig3vars", mapped shared by
// every process of the handset and guarded by a lock on the file; /var is
// fresh at each boot, so the values start at zero each boot.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define SIG3_VARS_PATH "/var/tmp/sig3vars"

enum { SIG3_SERVER_SLOTS = 5, SIG3_NAME_MAX = 128, GVAR_STORE_BYTES = 4096 };

struct Sig3Server {
    uint32_t address;   // network order
    uint32_t port;
    uint32_t slot;
    int32_t socket;     // -1 none
};
static_assert(sizeof(Sig3Server) == 16, "Sig3Server layout");

// What the bridge publishes (a copy through sig3_read).
struct Sig3State {
    uint32_t registerOk;
    uint32_t currentCallState;
    Sig3Server primary;
    Sig3Server standby;
    Sig3Server entries[SIG3_SERVER_SLOTS];
    char srstName[SIG3_NAME_MAX];
    uint32_t srstAddress;
    uint32_t srstPort;
    char timeTemplate[16];
    char dateTemplate[16];
    int32_t currCallIndex;   // the call slot the screen acts on, -1 none
    int32_t currLineIndex;   // the selected line button, -1 none
};
static_assert(sizeof(Sig3State) == 8 + 16 * 7 + 128 + 8 + 32 + 8, "Sig3State layout");
static_assert(offsetof(Sig3State, srstName) == 120, "Sig3State layout");

// Results: 0 done, -1 the shared file could not be used (logged).
int SIG3_setRegisterOk(uint32_t value);
uint32_t SIG3_getRegisterOk(void);       // 0 also when the file cannot be used
int SIG3GUI_setPrimaryHVM(uint32_t address, uint32_t port, uint32_t slot, int32_t socket);
int SIG3GUI_setStandbyHVM(uint32_t address, uint32_t port, uint32_t slot);
int SIG3GUI_setSRST(const char* name, uint32_t address, uint32_t port);
int SIG3GUI_storeHVMEntry(uint32_t index, uint32_t address, uint32_t port);  // index 0..4
int SIG3GUI_setTimeTemplate(const char* text);
int SIG3GUI_setDateTemplate(const char* text);
// Fill a 16-byte text with the call server's time and date templates ("" when unreadable).
int SIG3GUI_getTimeTemplate(char* text);
int SIG3GUI_getDateTemplate(char* text);
int setCurrentCallState(uint32_t state);
// The call slot and the line button the GUI's keys act on (-1 none; both -1 after a reset).
int SIG3GUI_setCurrCallIndex(int32_t index);
int SIG3GUI_setCurrLineIndex(int32_t index);
uint32_t getCurrentCallState(void);
// The primary and the standby call server's address as the bridge published it, in host byte
// order; 0 when none was set or the shared file cannot be used.
uint32_t SIG3GUI_getPrimaryHVM(void);
uint32_t SIG3GUI_getStandbyHVM(void);
int sig3_read(Sig3State* out);
// The plain or TLS connection to the call server that the network's class of
// service follows: its socket, the server's address (network order) and its
// SCCP port. -1 socket when none was set.
struct Sig3CosInfo {
    int32_t socket;
    uint32_t address;
    uint16_t port;
    uint16_t pad;
};
int SIG3GUI_setSccpCosInfo(int32_t socket, uint32_t address, uint16_t port);
int SIG3GUI_getSccpCosInfo(struct Sig3CosInfo* out);

// Variable stores: each is GVAR_STORE_BYTES bytes addressed by byte offset.
// type 1 reads or writes one byte, 2 a u16, 3 a u32, at `index`; the GUI store also has type 4
// (its text variables, below). Results: 0
// done, -1 for a bad type or offset or when the shared file cannot be used.
enum GVarStore { GVAR_GUI = 0, GVAR_NETUTIL = 1, GVAR_UTIL = 2, GVAR_SCCP = 3, GVAR_STORES = 4 };
int getGGuiVarVal(uint32_t type, uint32_t index, void* place);
int setGGuiVarVal(uint32_t type, uint32_t index, const void* value);
int getGNetutilVarVal(uint32_t type, uint32_t index, void* place);
int setGNetutilVarVal(uint32_t type, uint32_t index, const void* value);
int getGUtilVarVal(uint32_t type, uint32_t index, void* place);
int setGUtilVarVal(uint32_t type, uint32_t index, const void* value);
int getGSCCPVarVal(uint32_t type, uint32_t index, void* place);
int setGSCCPVarVal(uint32_t type, uint32_t index, const void* value);
// Makes the stores usable by this process (the file is created on first use).
int initGUtilVarStruct(void);
int initGSCCPVarStruct(void);
// Clears the phone library's store and the bridge's published values.
int resetGSCCPVarStruct(void);

// GUI values kept in the GUI store (byte offsets): the basic screen's two
// active flags, the view, the mute status. The GUI owns them.
enum { GVAR_GUI_BASIC_ACTIVE0 = 0, GVAR_GUI_BASIC_ACTIVE1 = 1, GVAR_GUI_BASIC_VIEW = 2,
       GVAR_GUI_MUTE = 3, GVAR_GUI_DEFAULT_AUDIO_PATH = 4, GVAR_GUI_USE_HVX = 5,
       // The user's saved ring file name, NUL-terminated (the media server plays it).
       GVAR_GUI_RING_NAME = 64, GVAR_GUI_RING_NAME_BYTES = 81,
       // The index of the selected item of the shown list, a u32 (type 3).
       GVAR_GUI_SELECTED_ITEM = 1168 };
// GUI text variables, read and written with type 4 and the variable's number as the index
// (GUI store only). Each is a NUL-terminated text of at most GVAR_GUI_TEXT_BYTES - 1 bytes; a
// read fills GVAR_GUI_TEXT_BYTES bytes of `place`. A longer text is refused, and so is any other
// number. 656 holds the shown list's items, each ended by a tab.
enum { GVAR_GUI_TEXT_SOFTKEYS = 110, GVAR_GUI_TEXT_TITLE = 510, GVAR_GUI_TEXT_PROMPT = 540,
       GVAR_GUI_TEXT_ITEMS = 656, GVAR_GUI_TEXT_BYTES = 1024, GVAR_GUI_TEXT_TYPE = 4 };
int getBasicView(void);
int setBasicView(int view);
int GUI_getMuteStatus(void);
int GUI_setMuteStatus(int on);
// Device capabilities asked for by a call server's user-to-device data: the request is an XML
// text whose first element (after blanks and an XML declaration) is <getDeviceCaps>; the answer
// is our own document <deviceCaps version="1"> naming the display, codecs and keys. The answer's
// length, or -1 when it does not fit in size bytes (the buffer then holds an empty text).
int SIG3GUI_IsGetDeviceCaps(const char* xml);
int SIG3GUI_GetDeviceCaps(char* buffer, size_t size);
// The audio path the user chose as the default (7 a Bluetooth headset; 0 also when unread).
int GUI_getDefaultAudioPath(void);
// The small-office call-server mode as the GUI shows it (0 or 1).
int GUI_setUseHVX(int on);
int GUI_getUseHVX(void);
