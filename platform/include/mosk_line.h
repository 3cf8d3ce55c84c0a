// Line data that the call-control program publishes for the GUI: the
// message-waiting indicator, the primary line's number and name, the numbers
// of the line buttons, and the line data's ring type. One small record file,
// "/var/tmp/linestate" (mode 0644, never followed through a link), read and
// written whole under a lock on the file; /var is fresh at each boot, so the
// values start empty each boot.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define LINE_STATE_PATH "/var/tmp/linestate"

enum { LINE_STATE_LINES = 6, LINE_NUMBER_MAX = 24, LINE_NAME_MAX = 40 };

struct LineStateRecord {
    uint32_t magic;            // "LNST"
    uint32_t version;          // 1
    uint32_t messageWaiting;   // 0 or 1
    int32_t ringType;          // the line data's ring (0 the built-in ring)
    char primaryNumber[LINE_NUMBER_MAX + 4];
    char primaryName[LINE_NAME_MAX + 4];
    char lineNumber[LINE_STATE_LINES][LINE_NUMBER_MAX + 4];
    uint32_t lineButtonDef[LINE_STATE_LINES];
};
static_assert(sizeof(LineStateRecord) == 280, "LineStateRecord layout");
static_assert(offsetof(LineStateRecord, primaryNumber) == 16, "LineStateRecord layout");
static_assert(offsetof(LineStateRecord, lineNumber) == 88, "LineStateRecord layout");
static_assert(offsetof(LineStateRecord, lineButtonDef) == 256, "LineStateRecord layout");

// Results: 0 done; -1 when the record file cannot be used (logged) or an
// argument is out of range. Texts longer than their field are cut.
int setMessageWaiting(uint32_t on);
int getMessageWaiting(void);                       // 0 also when the record cannot be read
int setPrimaryLineNumber(const char* number, const char* name);
// The primary line's directory number into text (size bytes, NUL-ended,
// cut to fit): 0, or -1 with text empty when the record cannot be read.
int getPrimaryLineNumber(char* text, size_t size);
int setMultiLineNumber(uint32_t index, const char* number);   // index 0..5
int setMultiLineButtonDef(uint32_t index, uint32_t type);     // index 0..5
int cleanAllLineNumber(void);                      // primary and every line number emptied
// Re-reads the line data: a missing or damaged record is made afresh, a good
// one is kept as it is. `mode` 0 is the only one the callers use.
int LD_reInit(int mode);
int LD_getRingType(void);                          // 0 also when the record cannot be read
int LD_setRingType(int ringType);
int lineState_read(LineStateRecord* out);

// Tests point the record at another file (NULL restores the default): 0, or
// -1 for a path that is not absolute.
int lineState_setPath(const char* path);
