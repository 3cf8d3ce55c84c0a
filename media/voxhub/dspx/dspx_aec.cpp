// DSPX requests of the diagnostic tool: passed through to the DSP firmware or
// answered here. Every length is checked against what was received and what
// the target holds before anything is copied.
#include <cerrno>
#include <cstring>
#include <mutex>

#include "vx_audio.h"
#include "vx_dsp.h"
#include "vx_dspx.h"
#include "vx_jitrec.h"
#include "vx_mt.h"
#include "vxlog.h"

namespace {

// The requester, the open flag and the error count: the main thread's and, for
// audio event 84, the audio-event thread's, under gLock.
std::mutex gLock;
// Message type of the last accepted request, 0 for none. Replies go to this type plus 100.
long gRequester = 0;
// While set, an unknown host command returns 0 instead of counting as an error.
bool gOpen = false;
uint32_t gErrors = 0;
// Null stands for queueSend.
int (*gSend)(long, const void*, size_t) = nullptr;
// One request is served at a time (main thread, audio event 84): gServe guards gRequest.
std::mutex gServe;
DspxBody gRequest;

// Takes gLock itself, and the mutex is not recursive, so a caller must have released it. errno is
// set last, so that callers can return the result directly.
int fail() {
    std::lock_guard<std::mutex> g(gLock);
    ++gErrors;
    errno = DSPX_ERR;
    return -1;
}

// A DSP message as the reply: short answers in the operands, longer ones as data.
int replyFromDsp(const DspMsg& a, uint16_t application) {
    static DspxBody reply;  // under gServe
    memset(&reply, 0, DSPX_HEADER + 8);
    reply.destination = DSPX_DEST_REPLY;
    reply.application = application;
    reply.command = a.w0;
    // A w3 larger than the payload is cut to the payload's size, so the copy below never reads
    // past the message.
    const uint16_t got = a.w3 <= sizeof a.payload ? a.w3 : sizeof a.payload;
    // Up to 4 bytes fit the two operands and length stays 0: w3 4 sends 28 bytes. With w3 6 the
    // answer goes out as data, length 6, in 30 bytes.
    if (got < 5) {
        reply.op1 = a.payload[0];
        reply.op2 = a.payload[1];
        return fsendIPCResp(28, &reply);
    }
    reply.length = got;
    memcpy(reply.data, a.payload, got);
    // The static buffer keeps bytes of earlier replies, so the four after this one's data are
    // cleared.
    memset(reply.data + got, 0, 4);
    return fsendIPCResp(got + 24u, &reply);
}

// Both ranges are inclusive: 0x8123 passes, 0x8124 to 0x85FF do not.
bool passCommand(uint16_t c) { return (c >= 0x8100 && c <= 0x8123) || (c >= 0x8600 && c <= 0x8619); }

// Sends one request as a DSP transaction, with the request's destination as the message's object,
// and turns the answer into the reply. AECprocess holds gServe throughout, so other requests and
// dspxReplyDsp wait until the transaction has ended.
int passThrough(const DspxBody& r) {
    if (!passCommand(r.command)) {
        vxLog(LOG_ERR, "DSPX - command %x is not passed to the DSP\n\r", r.command);
        return fail();
    }
    if (r.length > DSPX_PASS_MAX) {
        vxLog(LOG_ERR, "DSPX - data length %u is more than a DSP message holds\n\r", r.length);
        return fail();
    }
    vxLog(LOG_INFO, "DSPX Entry-  (command x%x, op1 x%x, op2 x%x)\n\r ", r.command, r.op1, r.op2);
    vxLog(LOG_INFO, "DSPX - commandSend %x, dap %x, data length %d\n\r", r.command, r.destination,
          static_cast<int>(r.length));
    // Without data the operands, cut to 16 bits, become the payload: op1 5 and op2 7 go out as the
    // words 5 and 7, 4 bytes.
    uint16_t words[2] = {static_cast<uint16_t>(r.op1), static_cast<uint16_t>(r.op2)};
    const void* data = r.length ? static_cast<const void*>(r.data) : words;
    const uint16_t n = r.length ? static_cast<uint16_t>(r.length) : sizeof words;
    DspMsg a{};
    const int rc = wcTransData(r.command, r.destination, data, n, true, false, &a);
    // The success format has no place for the last argument, which then goes unused.
    vxLog(LOG_INFO, rc == 0 ? "DSPX - dsp fw command was sent %x ok\n\r" : "DSPX - dsp fw command was sent %x %s\n\r",
          r.command, "failed***");
    if (rc != 0)
        return fail();
    return replyFromDsp(a, r.application);
}

int diagControl(const DspxBody& r) {
    switch (r.op1) {
        // Forgets the requester, so dspxReplyDsp drops DSP messages until the next accepted
        // request records one.
        case 4096: {
            std::lock_guard<std::mutex> g(gLock);
            gRequester = 0;
            vxLog(LOG_INFO, "DSPX DIAG-Stop dspx, (command %x, op1 %x, op2 %x) ok\n\r ", r.command, r.op1, r.op2);
            return 0;
        }
        // An op2 of 1 selects sub-operation 1, any other value 2, both with the same mask.
        case 0: mtTraceMaskSet(r.op2 == 1 ? 1 : 2, 0x100047); break;
        // Only an op2 of exactly 1 opens. The braces release gLock before the log line below.
        case 15: {
            std::lock_guard<std::mutex> g(gLock);
            gOpen = r.op2 == 1;
            break;
        }
        default: vxLog(LOG_ERR, "DSPX DIAG- invlaid command parameter %d\n\r", static_cast<int>(r.op1)); return fail();
    }
    vxLog(LOG_INFO, "DSPX DIAG-(command %x, op1 %x, op2 %x) ok\n\r ", r.command, r.op1, r.op2);
    return 0;
}

// Folds any non-zero result into fail(), so that a failed hook is counted and sets errno.
int execHook(uint32_t hook, uint32_t operand) {
    const int rc = dspxExecHook(hook, operand);
    return rc == 0 ? 0 : fail();
}

// Runs the commands addressed to the host. Failures that pass through fail() are counted, while
// the results of speakerButtonSet and fsendIPCResp are returned as they are.
int host(const DspxBody& r) {
    switch (r.command) {
        case 0xDE01:
        case 0xDE02:
        case 0xDE03: {
            // The table's words must all be in the request.
            const uint32_t words = r.command == 0xDE01 ? 20 : 40;
            if (r.length < words * 2) {
                vxLog(LOG_ERR, "DSPX - table download of %u bytes, %u needed\n\r", r.length, words * 2);
                return fail();
            }
            // Sized for the larger tables: 0xDE01 needs 40 bytes and fills t[0] to t[19], the
            // other two need 80 and fill it all. Request bytes beyond that are ignored.
            int16_t t[40];
            memcpy(t, r.data, words * 2);
            eqTableDownload(r.command, t);
            return 0;
        }
        case 0xDE04:
        case 0xDE05:
        case 0xDE06: eqTablePrint(r.command); return 0;
        case 0xDE07: return diagControl(r);
        case 0xDE08:
        case 0xDE09: {
            // Static but not shared between threads at once, since host() runs under gServe. The
            // reply echoes the command and op1.
            static DspxBody reply;
            memset(&reply, 0, DSPX_HEADER + 4);
            reply.destination = DSPX_DEST_REPLY;
            reply.application = r.application;
            reply.command = r.command;
            reply.op1 = r.op1;
            return fsendIPCResp(24, &reply);
        }
        // Accepted without any action, so the tool gets no error for them.
        case 0xDE00:
        case 0xDE0A:
        case 0xDE0B:
        case 0xDE17:
        case 0xDE18: return 0;
        case 0xDE0E: return speakerButtonSet(static_cast<int>(r.op1), static_cast<int>(r.op2));
        case 0xDE0C: {
            const uint32_t mask = mtTraceMaskSet(r.op1, r.op2);
            vxLog(LOG_INFO, "DSPX TRAC- subop %d, %s %x --> tracemask %x\n\r", static_cast<int>(r.op1), "masks", r.op2,
                  mask);
            return 0;
        }
        case 0xDE0D: return execHook(r.op1, r.op2);
        case 0xDE0F: return jitterSetMemory(r.op1) == 0 ? 0 : fail();
        case 0xDE10: jitterSetStart(r.op1, r.op2); return 0;
        case 0xDE11: jitterSetStop(r.op1, r.op2); return 0;
        case 0xDE12:
            jitterEnable(r.op1 != 0);
            return 0;
        case 0xDE13: jitterCapture(); return 0;
        case 0xDE14: jitterConvert(); return 0;
        case 0xDE15: vxLog(LOG_INFO, "JITTER- Not Compiled into this build\n"); return 0;
        case 0xDE16:
            // Bit 0 wins over bit 1: op1 1 or 3 prints the parameter tables, 2 or 6 the
            // coefficients, 0 or 4 nothing.
            if (r.op1 & 1) {
                const AecTable* t = aecTables();
                for (int i = 0; i < 12; ++i) {
                    vxLog(LOG_INFO, "Parms Substitution Print -  Table %d  %s\n", i, t[i].name);
                    for (int k = 0; k < kAecWords; ++k)
                        vxLog(LOG_INFO, "%u\n", t[i].words[k]);
                }
            } else if ((r.op1 & 3) == 2) {
                for (uint32_t c = 0xDE04; c <= 0xDE06; ++c) {
                    vxLog(LOG_INFO, "Coefs Substitution Print -  Table %d,  %s\n", static_cast<int>(c - 0xDE04), "");
                    eqTablePrint(c);
                }
            }
            return 0;
        default: break;
    }
    {
        // The block ends the lock before fail() below, which takes gLock again.
        std::lock_guard<std::mutex> g(gLock);
        if (gOpen)
            return 0;
    }
    vxLog(LOG_ERR, "DSPHOSTHANDLE does not know dspx command %x\n\r", r.command);
    return fail();
}

int queueSend(long type, const void* body, size_t size) { return mtQueuePost(type, body, size); }

}  // namespace

// Forwards an unsolicited DSP message to the last requester, with application 0 because no request
// belongs to it. Having no requester is not an error.
int dspxReplyDsp(const DspMsg* m) {
    {
        std::lock_guard<std::mutex> g(gLock);
        if (gRequester == 0) {
            vxLog(LOG_DEBUG, "DSPX - no requester for DSP message %x\n\r", m->w0);
            return 0;
        }
    }
    // Taken only after gLock is released: AECprocess takes gServe first and gLock inside it, and
    // the opposite nesting here could deadlock. fsendIPCResp also needs gLock free.
    std::lock_guard<std::mutex> serve(gServe);
    return replyFromDsp(*m, 0);
}

// A null pointer brings back queueSend.
void dspxSetSender(int (*send)(long, const void*, size_t)) {
    std::lock_guard<std::mutex> g(gLock);
    gSend = send;
}

uint32_t dspxErrorCount() {
    std::lock_guard<std::mutex> g(gLock);
    return gErrors;
}

// The sender set through dspxSetSender survives the reset.
void dspxReset() {
    std::lock_guard<std::mutex> g(gLock);
    gRequester = 0;
    gOpen = false;
    gErrors = 0;
}

// Queues a reply for the current requester: a request of type 5 is answered with type 105. Length
// 0 sends nothing and succeeds, and a length above the body's size is cut to it.
int fsendIPCResp(size_t length, const DspxBody* reply) {
    if (length == 0)
        return 0;
    long type;
    int (*send)(long, const void*, size_t);
    {
        // Type and sender are copied under the lock and used outside it, so a slow send does not
        // hold up other users of gLock.
        std::lock_guard<std::mutex> g(gLock);
        type = gRequester + 100;
        send = gSend ? gSend : queueSend;
    }
    if (send(type, reply, length < sizeof *reply ? length : sizeof *reply) != 0) {
        if (errno == EAGAIN)
            vxLog(LOG_ERR, "AEC*** message queue full at x%x!! \n\r", 0u);
        else
            vxLog(LOG_ERR, "AEC*** message queue error %d at x%x !! \n\r", errno, 0u);
        return -1;
    }
    return 0;
}

// Entry for every request, from the queue or audio event 84. It checks the request, copies it to
// gRequest, records the requester and dispatches by destination. Types 3 to 100 are accepted,
// which puts replies at 103 to 200, apart from the requests.
int AECprocess(long type, const void* body, size_t size) {
    if (body == nullptr || size < DSPX_HEADER || type < 3 || type > 100) {
        vxLog(LOG_ERR, "DSPX - short request of %zu bytes\n\r", size);
        return fail();
    }
    // Held until the handler returns, because the handlers work on gRequest by reference and share
    // the static reply buffers.
    std::lock_guard<std::mutex> serve(gServe);
    DspxBody& r = gRequest;
    memcpy(&r, body, DSPX_HEADER);
    // The subtraction cannot wrap, since size was checked against the header above. With 10 bytes
    // after the header, a length of 12 is refused; a length of 8 is accepted and the last 2 bytes
    // are ignored.
    if (r.length > size - DSPX_HEADER || r.length > DSPX_DATA_MAX) {
        vxLog(LOG_ERR, "DSPX - data length %u, %zu received\n\r", r.length, size - DSPX_HEADER);
        return fail();
    }
    // Only length bytes are replaced. What follows them in gRequest is left from earlier requests,
    // so handlers must check r.length before reading data.
    memcpy(r.data, static_cast<const uint8_t*>(body) + DSPX_HEADER, r.length);
    {
        std::lock_guard<std::mutex> g(gLock);
        // Recorded before the destination is checked and before any handler runs, because replies
        // take their type from here.
        gRequester = type;
    }
    if (r.destination == DSPX_DEST_DSP || r.destination == DSPX_DEST_DSP2)
        return passThrough(r);
    if (r.destination != DSPX_DEST_HOST) {
        vxLog(LOG_ERR, "DSPX invalid dap %x, possible older version of aec? ; cmd %x, aid %x\n\r", r.destination,
              r.command, r.application);
        return fail();
    }
    return host(r);
}
