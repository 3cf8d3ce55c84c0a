// Call-state bridge and variable stores in one shared file. Every access
// takes flock on the file, which the kernel drops when a holder dies, so a
// killed process never leaves the values locked.
#include "mosk_sig3.h"
#include <arpa/inet.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// Reads as the text SIG3 when the four bytes are viewed in little-endian order. A file of the
// right size without it is treated as empty by mapFile.
constexpr uint32_t kMagic = 0x33474953;  // "SIG3"

// The struct is the file format itself: processes map these bytes directly. mapFile resets the
// file only when its size or magic differs, so a reordering that keeps the total size would read
// old bytes under the new layout.
struct VarsFile {
    uint32_t magic;
    uint32_t version;
    Sig3State sig3;
    uint8_t store[GVAR_STORES][GVAR_STORE_BYTES];
    Sig3CosInfo cos;
    char guiText[4][GVAR_GUI_TEXT_BYTES];
};

// The GUI's text variables, in the order of guiText.
constexpr uint32_t kGuiTextIds[4] = {GVAR_GUI_TEXT_SOFTKEYS, GVAR_GUI_TEXT_TITLE,
                                     GVAR_GUI_TEXT_PROMPT, GVAR_GUI_TEXT_ITEMS};

// The position found in kGuiTextIds is used as the index into guiText, so both must keep the same
// order. An unknown id gives -1, which the text getter and setter turn into a refusal.
int guiTextSlot(uint32_t id) {
    for (int i = 0; i < 4; ++i)
        if (kGuiTextIds[i] == id)
            return i;
    return -1;
}

// flock belongs to the open file, which all threads of a process share through gFd, so it cannot
// keep two threads apart. This mutex does that, and it also guards gMap and gFd.
std::mutex gMapLock;
// Set only once the file is mapped and initialised, and then kept for the life of the process.
// Non-null therefore also means that gFd is open.
VarsFile* gMap = nullptr;
int gFd = -1;

// Descriptor 0 can be a real socket, so an absent one has to be -1 rather than the zero that
// clearing leaves. The current call and line indexes use -1 for none in the same way.
void sig3Defaults(Sig3State& s) {
    s = Sig3State{};
    s.primary.socket = -1;
    s.standby.socket = -1;
    for (auto& e : s.entries)
        e.socket = -1;
    s.currCallIndex = -1;
    s.currLineIndex = -1;
}

// Must run with gMapLock held. Sizing, mapping and the first defaults all happen under one flock,
// so another process starting at the same moment waits and then finds the finished values. A
// failure leaves gMap null, and the next access tries again.
bool mapFile() {
    if (gMap)
        return true;
    // O_NOFOLLOW refuses a symbolic link in the last part of the path, and O_CLOEXEC keeps the
    // descriptor out of programs started later.
    int fd = open(SIG3_VARS_PATH, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        syslog(LOG_ERR, "%s: cannot open: %m", SIG3_VARS_PATH);
        return false;
    }
    struct stat st;
    bool ok = flock(fd, LOCK_EX) == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // Cutting to 0 before growing discards the old bytes. Growing alone would keep the old
    // beginning, perhaps with a matching magic, and the defaults below would be skipped.
    if (ok && st.st_size != static_cast<off_t>(sizeof(VarsFile))) {
        // New or not ours: start from zero values.
        ok = ftruncate(fd, 0) == 0 && ftruncate(fd, sizeof(VarsFile)) == 0;
        if (ok && st.st_size != 0)
            syslog(LOG_WARNING, "%s had %lld bytes: values reset", SIG3_VARS_PATH,
                   static_cast<long long>(st.st_size));
    }
    void* p = ok ? mmap(nullptr, sizeof(VarsFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                 : MAP_FAILED;
    if (p == MAP_FAILED) {
        syslog(LOG_ERR, "%s: cannot map: %m", SIG3_VARS_PATH);
        flock(fd, LOCK_UN);
        close(fd);
        return false;
    }
    VarsFile* v = static_cast<VarsFile*>(p);
    // A new or reset file reads as zeros, so it fails this test and gets its defaults while the
    // lock is still held.
    if (v->magic != kMagic) {
        memset(v, 0, sizeof *v);
        v->magic = kMagic;
        v->version = 1;
        sig3Defaults(v->sig3);
    }
    // Only the lock is given up. The descriptor stays open because withVars locks through it on
    // each access.
    flock(fd, LOCK_UN);
    gMap = v;
    gFd = fd;
    return true;
}

// Takes the mutex first, then the file lock, and runs f on the mapping. f must not call anything
// that comes back here, because the mutex is not recursive, and it should be short, because other
// processes wait meanwhile. On false f has not run, so a getter's preset result stands.
template <typename F>
bool withVars(F f) {
    std::lock_guard<std::mutex> g(gMapLock);
    if (!mapFile())
        return false;
    while (flock(gFd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return false;
    }
    f(*gMap);
    flock(gFd, LOCK_UN);
    return true;
}

// Clears the whole field first, so nothing of a longer old text remains and the last byte is zero.
// A 16-byte field keeps at most 15 characters, and a null src leaves it empty.
void copyText(char* dst, size_t size, const char* src) {
    memset(dst, 0, size);
    if (src)
        strncpy(dst, src, size - 1);
}

// Unknown types get width 0, which getVar and setVar refuse.
size_t widthOf(uint32_t type) {
    switch (type) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 4;
    default: return 0;
    }
}

// index is a byte offset, not an element number: type 3 at index 8 reads bytes 8 to 11. memcpy
// lets both the offset and place be unaligned.
int getVar(int store, uint32_t type, uint32_t index, void* place) {
    size_t w = widthOf(type);
    // The width is taken from the store size instead of being added to index, so a huge index
    // cannot wrap round and pass. For type 3 the last valid index is GVAR_STORE_BYTES - 4.
    if (!w || !place || index > GVAR_STORE_BYTES - w)
        return -1;
    return withVars([&](VarsFile& v) { memcpy(place, &v.store[store][index], w); }) ? 0 : -1;
}

// Variables may overlap, since only offsets tell them apart: a one-byte write at 9 changes the
// second byte of a four-byte value at 8.
int setVar(int store, uint32_t type, uint32_t index, const void* value) {
    size_t w = widthOf(type);
    if (!w || !value || index > GVAR_STORE_BYTES - w)
        return -1;
    return withVars([&](VarsFile& v) { memcpy(&v.store[store][index], value, w); }) ? 0 : -1;
}

// place needs room for GVAR_GUI_TEXT_BYTES however short the text is, because the whole slot is
// copied.
int getGuiText(uint32_t id, void* place) {
    int slot = guiTextSlot(id);
    if (slot < 0 || !place)
        return -1;
    return withVars([&](VarsFile& v) {
               memcpy(place, v.guiText[slot], GVAR_GUI_TEXT_BYTES);
               static_cast<char*>(place)[GVAR_GUI_TEXT_BYTES - 1] = '\0';
           })
               ? 0
               : -1;
}

int setGuiText(uint32_t id, const void* value) {
    int slot = guiTextSlot(id);
    if (slot < 0 || !value)
        return -1;
    const char* text = static_cast<const char*>(value);
    // strnlen stops at the field size, so an unterminated input is not read further. A result
    // equal to that size means too long, and the old text is then kept instead of storing a cut
    // one.
    size_t n = strnlen(text, GVAR_GUI_TEXT_BYTES);
    if (n >= GVAR_GUI_TEXT_BYTES) {
        syslog(LOG_WARNING, "gui text %u not set: longer than %d bytes", id, GVAR_GUI_TEXT_BYTES - 1);
        return -1;
    }
    return withVars([&](VarsFile& v) { copyText(v.guiText[slot], GVAR_GUI_TEXT_BYTES, text); }) ? 0
                                                                                                : -1;
}

}  // namespace

int SIG3_setRegisterOk(uint32_t value) {
    return withVars([&](VarsFile& v) { v.sig3.registerOk = value; }) ? 0 : -1;
}

// A result of 0 stands for a stored 0 and for a failed access alike.
uint32_t SIG3_getRegisterOk(void) {
    uint32_t r = 0;
    withVars([&](VarsFile& v) { r = v.sig3.registerOk; });
    return r;
}

int SIG3GUI_setPrimaryHVM(uint32_t address, uint32_t port, uint32_t slot, int32_t socket) {
    return withVars([&](VarsFile& v) { v.sig3.primary = {address, port, slot, socket}; }) ? 0 : -1;
}

int SIG3GUI_setStandbyHVM(uint32_t address, uint32_t port, uint32_t slot) {
    return withVars([&](VarsFile& v) { v.sig3.standby = {address, port, slot, -1}; }) ? 0 : -1;
}

// Name, address and port change under one lock, so a reader cannot see the new name with the old
// address. A null name clears the stored one.
int SIG3GUI_setSRST(const char* name, uint32_t address, uint32_t port) {
    return withVars([&](VarsFile& v) {
               copyText(v.sig3.srstName, sizeof v.sig3.srstName, name);
               v.sig3.srstAddress = address;
               v.sig3.srstPort = port;
           })
               ? 0
               : -1;
}

// Replaces the whole entry, so a socket noted there before is lost.
int SIG3GUI_storeHVMEntry(uint32_t index, uint32_t address, uint32_t port) {
    if (index >= SIG3_SERVER_SLOTS)
        return -1;
    return withVars([&](VarsFile& v) { v.sig3.entries[index] = {address, port, index, -1}; }) ? 0
                                                                                              : -1;
}

int SIG3GUI_setSccpCosInfo(int32_t socket, uint32_t address, uint16_t port) {
    return withVars([&](VarsFile& v) { v.cos = {socket, address, port, 0}; }) ? 0 : -1;
}

// An untouched record is all zeros, which would look like descriptor 0, so it is reported with
// socket -1 instead. out is filled even when the access fails.
int SIG3GUI_getSccpCosInfo(Sig3CosInfo* out) {
    if (!out)
        return -1;
    Sig3CosInfo got{-1, 0, 0, 0};
    const bool ok = withVars([&](VarsFile& v) {
        if (v.cos.socket != 0 || v.cos.address != 0)
            got = v.cos;
    });
    *out = got;
    return ok ? 0 : -1;
}

int SIG3GUI_setTimeTemplate(const char* text) {
    return withVars([&](VarsFile& v) {
               copyText(v.sig3.timeTemplate, sizeof v.sig3.timeTemplate, text);
           })
               ? 0
               : -1;
}

int SIG3GUI_setDateTemplate(const char* text) {
    return withVars([&](VarsFile& v) {
               copyText(v.sig3.dateTemplate, sizeof v.sig3.dateTemplate, text);
           })
               ? 0
               : -1;
}

// text must hold 16 bytes. It is emptied first, so a failed read leaves an empty string.
int SIG3GUI_getTimeTemplate(char* text) {
    Sig3State s{};
    text[0] = 0;
    if (sig3_read(&s) != 0)
        return -1;
    snprintf(text, 16, "%.15s", s.timeTemplate);
    return 0;
}

int SIG3GUI_getDateTemplate(char* text) {
    Sig3State s{};
    text[0] = 0;
    if (sig3_read(&s) != 0)
        return -1;
    snprintf(text, 16, "%.15s", s.dateTemplate);
    return 0;
}

int SIG3GUI_setCurrCallIndex(int32_t index) {
    return withVars([&](VarsFile& v) { v.sig3.currCallIndex = index; }) ? 0 : -1;
}

int SIG3GUI_setCurrLineIndex(int32_t index) {
    return withVars([&](VarsFile& v) { v.sig3.currLineIndex = index; }) ? 0 : -1;
}

int setCurrentCallState(uint32_t state) {
    return withVars([&](VarsFile& v) { v.sig3.currentCallState = state; }) ? 0 : -1;
}

uint32_t getCurrentCallState(void) {
    uint32_t r = 0;
    withVars([&](VarsFile& v) { r = v.sig3.currentCallState; });
    return r;
}

uint32_t SIG3GUI_getPrimaryHVM(void) {
    uint32_t a = 0;
    withVars([&](VarsFile& v) { a = v.sig3.primary.address; });
    return ntohl(a);
}

uint32_t SIG3GUI_getStandbyHVM(void) {
    uint32_t a = 0;
    withVars([&](VarsFile& v) { a = v.sig3.standby.address; });
    return ntohl(a);
}

// Copies the state under a single lock, so its fields belong to the same moment, which a series of
// single getters cannot promise.
int sig3_read(Sig3State* out) {
    if (!out)
        return -1;
    return withVars([&](VarsFile& v) { *out = v.sig3; }) ? 0 : -1;
}

// For the text type i is a text id. For the others it is a byte offset into the GUI store.
int getGGuiVarVal(uint32_t t, uint32_t i, void* p) {
    return t == GVAR_GUI_TEXT_TYPE ? getGuiText(i, p) : getVar(GVAR_GUI, t, i, p);
}
int setGGuiVarVal(uint32_t t, uint32_t i, const void* p) {
    return t == GVAR_GUI_TEXT_TYPE ? setGuiText(i, p) : setVar(GVAR_GUI, t, i, p);
}
int getGNetutilVarVal(uint32_t t, uint32_t i, void* p) { return getVar(GVAR_NETUTIL, t, i, p); }
int setGNetutilVarVal(uint32_t t, uint32_t i, const void* p) { return setVar(GVAR_NETUTIL, t, i, p); }
int getGUtilVarVal(uint32_t t, uint32_t i, void* p) { return getVar(GVAR_UTIL, t, i, p); }
int setGUtilVarVal(uint32_t t, uint32_t i, const void* p) { return setVar(GVAR_UTIL, t, i, p); }
int getGSCCPVarVal(uint32_t t, uint32_t i, void* p) { return getVar(GVAR_SCCP, t, i, p); }
int setGSCCPVarVal(uint32_t t, uint32_t i, const void* p) { return setVar(GVAR_SCCP, t, i, p); }

// The empty callback is enough: reaching it opens and maps the file and writes defaults if it is
// new. Existing values stay.
int initGUtilVarStruct(void) { return withVars([](VarsFile&) {}) ? 0 : -1; }
int initGSCCPVarStruct(void) { return withVars([](VarsFile&) {}) ? 0 : -1; }

// Clears the SCCP store and the call state together. The other stores, the GUI texts and the cos
// record keep their values.
int resetGSCCPVarStruct(void) {
    return withVars([](VarsFile& v) {
               memset(v.store[GVAR_SCCP], 0, sizeof v.store[GVAR_SCCP]);
               sig3Defaults(v.sig3);
           })
               ? 0
               : -1;
}

int getBasicView(void) {
    uint8_t b = 0;
    return getGGuiVarVal(1, GVAR_GUI_BASIC_VIEW, &b) == 0 ? b : 0;
}

int setBasicView(int view) {
    uint8_t b = static_cast<uint8_t>(view);
    return setGGuiVarVal(1, GVAR_GUI_BASIC_VIEW, &b);
}

int GUI_getMuteStatus(void) {
    uint8_t b = 0;
    return getGGuiVarVal(1, GVAR_GUI_MUTE, &b) == 0 ? b : 0;
}

int GUI_setMuteStatus(int on) {
    uint8_t b = on ? 1 : 0;
    return setGGuiVarVal(1, GVAR_GUI_MUTE, &b);
}

int GUI_getDefaultAudioPath(void) {
    uint8_t b = 0;
    return getGGuiVarVal(1, GVAR_GUI_DEFAULT_AUDIO_PATH, &b) == 0 ? b : 0;
}

int GUI_setUseHVX(int on) {
    uint8_t b = on ? 1 : 0;
    return setGGuiVarVal(1, GVAR_GUI_USE_HVX, &b);
}

int GUI_getUseHVX(void) {
    uint8_t b = 0;
    return getGGuiVarVal(1, GVAR_GUI_USE_HVX, &b) == 0 ? b : 0;
}

// Looks only at the start of the text: blanks, an optional XML declaration, then the tag. Anything
// else before the tag, such as a comment, gives 0.
int SIG3GUI_IsGetDeviceCaps(const char* xml) {
    if (!xml)
        return 0;
    const char* p = xml;
    auto blanks = [&] {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
            ++p;
    };
    blanks();
    if (strncmp(p, "<?xml", 5) == 0) {
        const char* end = strstr(p, "?>");
        if (!end)
            return 0;
        p = end + 2;
        blanks();
    }
    static const char kTag[] = "<getDeviceCaps";
    if (strncmp(p, kTag, sizeof kTag - 1) != 0)
        return 0;
    // The name must end here, so a longer tag such as getDeviceCapsX is not taken for this one. A
    // text that stops right after the name is refused too.
    const char c = p[sizeof kTag - 1];
    return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

int SIG3GUI_GetDeviceCaps(char* buffer, size_t size) {
    static const char kCaps[] =
        "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n"
        "<deviceCaps version=\"1\">\n"
        "<display width=\"176\" height=\"220\" colors=\"65536\"/>\n"
        "<audio codecs=\"G.711u,G.711a,G.722,G.729\"/>\n"
        "<keys softkeys=\"4\" lines=\"6\"/>\n"
        "</deviceCaps>\n";
    if (!buffer || size == 0)
        return -1;
    // sizeof counts the closing zero, so a buffer that passes holds the complete text. A smaller
    // one gets an empty string, not a cut document, and the returned length leaves the zero out.
    if (size < sizeof kCaps) {
        buffer[0] = '\0';
        return -1;
    }
    memcpy(buffer, kCaps, sizeof kCaps);
    return static_cast<int>(sizeof kCaps - 1);
}
