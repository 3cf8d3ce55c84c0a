// The media server's diagnostics: the internal events of "/tmp/mqMT" and the
// substitution of the DSP parameter and equaliser tables from number files at
// start-up (main thread, before the other threads run).
#pragma once

#include <stddef.h>
#include <stdint.h>

enum : int { DSPX_PARMS = 450, DSPX_PARMS_USED = 360, DSPX_COEFS = 100 };

// One value a line of a number file (CR LF or LF lines): "!", "/" and "#" lines
// are comments; any other line with a digit, "+" or "-" gives the integer at
// the first of them. A value outside 16 bits is no valid entry. Returns the
// valid values found (at most `max` are stored).
size_t paramParseNumbers(const char* text, size_t size, uint16_t* out, size_t max);

// The files it reads (tests point them elsewhere); nullptr keeps a path.
void paramSetPaths(const char* mfginfo, const char* parms, const char* coefs);
// With the transducer bit of the manufacturing record, replaces the equaliser
// tables from a coefficient file of 100 valid values and the twelve parameter
// tables from the first 360 of a parameter file of 450; a short file changes
// nothing. 0, or -1 when no substitution was asked or a file was missing.
int paramSubstitution();

// The "/tmp/mqMT" type-2 handler: kind 0 a tone's end, 2 an unsolicited DSP
// message, 3 a PCM ring's end, 6 a telephone event's end.
int internalEvent(const void* body, size_t size);

// Sends one internal event to "/tmp/mqMT" without waiting: 0, or -1 logged.
int postInternalEvent(uint32_t kind, uint32_t value);
// Runs the handler at once on the caller's thread.
int postInternalEventNow(uint32_t kind, uint32_t value);
// Where postInternalEvent sends (tests); nullptr: "/tmp/mqMT".
void dspxSetEventSender(int (*send)(long type, const void* body, size_t size));

void vxDspxFill();

// ---- DSPX requests ("/tmp/mqMT" types 3..100) ------------------------------------------
enum : uint16_t { DSPX_DEST_HOST = 99, DSPX_DEST_DSP = 257, DSPX_DEST_DSP2 = 1538, DSPX_DEST_REPLY = 97 };
enum : int { DSPX_ERR = 1021, DSPX_HEADER = 20, DSPX_PASS_MAX = 80, DSPX_DATA_MAX = 8192 };

// The request and the reply after the message type.
struct DspxBody {
    uint16_t destination, application, command, reserved;
    uint32_t op1, op2, length;
    uint8_t data[DSPX_DATA_MAX];
};
static_assert(sizeof(DspxBody) == DSPX_HEADER + DSPX_DATA_MAX);

// Handles one request: 0, or -1 with errno 1021 (counted, no reply) for a short
// request, a data length past what was received or what the target holds, an
// unknown destination or command.
int AECprocess(long type, const void* body, size_t size);
// Sends `length` bytes of the reply to the last requester (its type + 100).
int fsendIPCResp(size_t length, const DspxBody* reply);
// Where replies go (tests); nullptr: "/tmp/mqMT".
void dspxSetSender(int (*send)(long type, const void* body, size_t size));
struct DspMsg;
// An unsolicited DSP message as a reply to the last requester; nothing without one.
int dspxReplyDsp(const DspMsg* m);
uint32_t dspxErrorCount();
void dspxReset();  // requester, open flag, error count (tests)

// Exec hook `hook` (0..12, 99) with its operand: 0, or -1 for an unknown hook
// or a test action not in this build.
int dspxExecHook(uint32_t hook, uint32_t operand);
// The pauses of hooks 5 and 9 (tests); nullptr: sleep.
void dspxSetPause(void (*pauseFn)(unsigned seconds));
int dspxTestCount();  // hook 5's test counter
