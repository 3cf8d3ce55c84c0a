/*
 * Runs one CAPF certificate operation, with requests, settings, GUI posts, waits and output going
 * through the callbacks in EnlistcOps. enlistc_decide turns the security settings into a plan, and
 * enlistc_run carries it out: prepare the server table, resolve the server, start the operation,
 * then poll until it ends or a signal arrives. The signal handler's stop word is tested between
 * steps, so cancelling happens in the main flow. Each exit of enlistc_run returns 0; success or
 * failure shows in the log, the GUI texts and the status messages instead.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "enlistc.h"
#include "mosk_gui.h"
#include "mosk_phrase.h"
#include "sec_capf_names.h"
#include "sec_log.h"

namespace {

constexpr const char* kProg = "enlistc";

// The attribute makes the compiler check arguments against the format: fmt is parameter 3 and the
// variable ones start at 4. It stands on a separate declaration because GCC does not take it in
// this place on a definition.
void lg(const EnlistcOps* ops, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void lg(const EnlistcOps* ops, int level, const char* fmt, ...) {
    char line[kSecLogMsgLen];
    va_list ap;
    va_start(ap, fmt);
    // Longer text is cut to the buffer and still ends in NUL, so a long line loses its tail but
    // cannot overrun.
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    ops->log(ops->ctx, level, line);
}

void out(const EnlistcOps* ops, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void out(const EnlistcOps* ops, const char* fmt, ...) {
    char line[kSecLogMsgLen];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    ops->print(ops->ctx, line);
}

// Posts the bare outcome word only for plans with guiTranslate 0, which enlistc_decide makes for
// the authentication string mode. Translating plans get just the texts sent through
// enlistc_statusToUI.
void postOutcome(const EnlistcOps* ops, const EnlistcPlan* plan, const char* text) {
    if (!plan->guiTranslate)
        ops->postGui(ops->ctx, GUIQ_CAPF_STATUS, text);
}

int failureEnd(const EnlistcOps* ops, const EnlistcPlan* plan) {
    postOutcome(ops, plan, "Failed");
    ops->addStatusMessage(ops->ctx, kEnlistcPhraseFailed);
    return 0;
}

void statusLine(const EnlistcOps* ops, const SecCapfStatusRec& st) {
    out(ops, "CAPF clnt: ip [%s], status: %02d (%s)\n", st.ip, st.status, capfStatusName(st.status));
}

// A signal ends the wait: the operation is cancelled from the main flow.
int cancelled(const EnlistcOps* ops, const EnlistcPlan* plan, volatile sig_atomic_t* stop) {
    lg(ops, SEC_EROR, "Received signal %d, exiting.\n", static_cast<int>(*stop));
    // A failed cancel is only logged; the user is still told that the operation was cancelled and
    // the run ends.
    if (ops->cancelCapf(ops->ctx) != 0)
        ops->dumpLastError(ops->ctx, "secReq_cancelCapf");
    enlistc_statusToUI(ops, plan, "LSC operation cancelled");
    return 0;
}

bool signalled(volatile sig_atomic_t* stop) { return stop && *stop != 0; }

// Finishes a successful update in a fixed order: tell the user, clear the schedule in the
// settings, then request the reset if the plan wants one. The settings must be written before the
// reset, which ends this process.
int updated(const EnlistcOps* ops, const EnlistcPlan* plan, const SecCapfStatusRec& st,
            volatile sig_atomic_t* stop) {
    lg(ops, SEC_GENR, "CAPF clnt: CERT UPDATE !!\n");
    lg(ops, SEC_GENR, "CAPF clnt: ip [%s], status: %02d (%s)\n", st.ip, st.status,
       capfStatusName(st.status));
    enlistc_statusToUI(ops, plan, "LSC operation complete");
    postOutcome(ops, plan, "Success");
    ops->addStatusMessage(ops->ctx, kEnlistcPhraseComplete);
    // The operation is no longer scheduled; the settings are read again so
    // that a change made while it ran is kept.
    SecuritySettings now{};
    if (!ops->getSecurity(ops->ctx, &now)) {
        lg(ops, SEC_EROR, "reading the security settings failed, capfAuthMode not reset\n");
    } else {
        // Mode 0 makes the next enlistc_decide take its "not scheduled" branch, so a finished
        // operation is not repeated merely because it was once scheduled. Only this field changes
        // in the freshly read record.
        now.capfAuthMode = 0;
        if (!ops->setSecurity(ops->ctx, &now))
            lg(ops, SEC_EROR, "writing the security settings failed\n");
    }
    // Set only when the enrolment was caused by a configuration that could not be decrypted; other
    // updates end here without a reset.
    if (!plan->resetAfter)
        return 0;
    lg(ops, SEC_GENR, "Reseting the phone to request a new configuration encrypted with new pub key");
    const int rc = ops->sendReset(ops->ctx);
    if (rc != 0) {
        lg(ops, SEC_EROR, "reset request to init could not be sent (%d), exiting\n", rc);
        return 0;
    }
    // The reset ends the process; a signal ends the wait before it.
    while (!signalled(stop))
        if (ops->sleepSec(ops->ctx, 100000) == 0)
            break;
    return 0;
}

}  // namespace

// Levels outside 0..7 are clamped first, which also keeps the shift in range. Level 3 gives (1 <<
// 4) - 1 = 15, bits 0 to 3; level 7 gives 255.
int enlistc_traceMask(int level) {
    if (level < 0)
        level = 0;
    if (level > 7)
        level = 7;
    return (1 << (level + 1)) - 1;
}

void enlistc_statusToUI(const EnlistcOps* ops, const EnlistcPlan* plan, const char* text) {
    if (!text || strcasecmp(text, "NONE") == 0)
        return;
    if (plan->guiTranslate) {
        char buf[GUI_PHRASE_TEXT_MAX];
        ops->postGui(ops->ctx, GUIQ_CAPF_STATUS_LOCAL, GUI_lookupPhrase(text, buf));
    } else {
        ops->postGui(ops->ctx, GUIQ_CAPF_STATUS, text);
    }
}

EnlistcPlan enlistc_decide(const EnlistcOps* ops, const SecuritySettings* s, const char* authStr,
                           uint32_t (*decryptStatus)(void* ctx)) {
    // Starting values are a translated run with default mode, automatic reason and no reset; the
    // cases below change only what differs. A capfAuthMode without its own case runs with exactly
    // these values.
    EnlistcPlan p{ENLISTC_RUN, AUTH_DEFAULT, CAPF_REQ_AUTO, 1, 0, 0};
    switch (s->capfAuthMode) {
    case 1:
        lg(ops, SEC_GENR, "Capf Operation scheduled with Authentication string\n");
        // The string must fit the request's field together with its NUL, so 63 characters pass and
        // 64 are refused, as are a null or empty string.
        if (!authStr || !authStr[0] || strlen(authStr) >= kEnlistcAuthMax) {
            lg(ops, SEC_EROR, "LSC update terminated:invalid auth string\n");
            p.action = ENLISTC_BAD_AUTH;
            return p;
        }
        p.reason = CAPF_REQ_MANUAL;
        p.guiTranslate = 0;
        p.useString = 1;
        break;
    case 0: {
        lg(ops, SEC_GENR, "Capf Operation is not scheduled.\n");
        if (s->encrConfig == 0) {
            lg(ops, SEC_GENR, "Config encryption is not enabled,so public key enrollment not required");
            p.action = ENLISTC_NOTHING;
            return p;
        }
        const uint32_t st = decryptStatus ? decryptStatus(ops->ctx) : 0;
        lg(ops, SEC_GENR, "Config file encryption is enabled and decryption Status=%2X\n", st);
        // Only these two results mean that the handset's key no longer serves for the encrypted
        // configuration. The same value then becomes the request's reason.
        if (st != CAPF_REQ_PKEY_MISMATCH && st != CAPF_REQ_DECR_FAILURE) {
            lg(ops, SEC_GENR, "Config encryption was successfull,so public key enrollment not required");
            p.action = ENLISTC_NOTHING;
            return p;
        }
        lg(ops, SEC_GENR, "Config file encryption is enabled and public key enrollment is required\n");
        p.reason = st;
        p.resetAfter = 1;
        break;
    }
    case 3:
        p.mode = AUTH_LSC_PRECED;
        break;
    case 4:
        p.mode = AUTH_MIC_PRECED;
        break;
    default:
        break;
    }
    lg(ops, SEC_GENR, "Connecting Capf Server with authmode=%d,reason=%d\n", static_cast<int>(p.mode),
       static_cast<int>(p.reason));
    return p;
}

int enlistc_run(const EnlistcOps* ops, const EnlistcPlan* plan, const SecuritySettings* s,
                const char* authStr, volatile sig_atomic_t* stop) {
    // vaultd's clear cancels a running operation: another enlistc's operation
    // is left alone, and the start below is refused instead.
    SecCapfStatusRec before{};
    // Reason -1 marks an operation still in progress, and a status above 0 is required as well.
    // When busy, both the clear here and the table entry further down are skipped.
    const bool busy = ops->getCapfStatus(ops->ctx, &before) == 0 && before.reason == -1 &&
                      before.status > 0;
    if (busy)
        lg(ops, SEC_WARN, "a CAPF operation is running (status %d), server table left as it is\n",
           before.status);
    else if (ops->clearCapf(ops->ctx) != 0)
        ops->dumpLastError(ops->ctx, "secReq_clearCapf");

    // The settings field may fill its array without a NUL, so the copy has one extra byte for the
    // terminator.
    char name[sizeof s->processNodeName + 1];
    memcpy(name, s->processNodeName, sizeof s->processNodeName);
    name[sizeof s->processNodeName] = '\0';
    char dotted[16] = {};
    if (ops->resolve(ops->ctx, name, dotted) != 0) {
        lg(ops, SEC_EROR, "Not able to resolve CAPF Server name : %s", name);
        postOutcome(ops, plan, "Failed");
        return 0;
    }
    out(ops, "Hostname : %s\n", dotted);

    lg(ops, SEC_DBUG, "**secReq_initiateCapf(mode=%d,resaon=%d)", static_cast<int>(plan->mode),
       static_cast<int>(plan->reason));
    SecCapfSrvrEntry e{};
    snprintf(e.ip, sizeof e.ip, "%s", dotted);
    e.port = static_cast<int32_t>(s->capfPort);
    e.priority = 0;
    // A failed set is logged but does not end the run; the result of the start request decides.
    if (!busy) {
        if (ops->setCapf(ops->ctx, &e) == 0) {
            lg(ops, SEC_DBUG, "%s: set CAPF, OK\n\n", kProg);
        } else {
            lg(ops, SEC_EROR, "%s: set CAPF, FAILED\n\n", kProg);
            ops->dumpLastError(ops->ctx, "secReq_setCapf");
        }
    }

    if (signalled(stop)) {  // nothing started yet: nothing to cancel
        lg(ops, SEC_EROR, "Received signal %d, exiting.\n", static_cast<int>(*stop));
        return 0;
    }
    if (ops->initiateCapf(ops->ctx, plan->mode, plan->reason, plan->useString ? authStr : nullptr) !=
        0) {
        lg(ops, SEC_EROR, "%s: start CAPF, FAILED\n\n", kProg);
        ops->dumpLastError(ops->ctx, "secReq_initiateCapf");
        // Zeroed so that the log line below has defined values when the status cannot be read; the
        // address then shows as "n/a".
        SecCapfStatusRec st{};
        const bool have = ops->getCapfStatus(ops->ctx, &st) == 0;
        lg(ops, SEC_EROR, "CAPF status: ip [%s], status: %02d (%s), reason: %0d (%s)\n",
           have && st.ip[0] ? st.ip : "n/a", st.status, capfStatusName(st.status), st.reason,
           capfEndReasonName(st.reason));
        return failureEnd(ops, plan);
    }
    lg(ops, SEC_GENR, "\n%s: start CAPF, OK\n\n", kProg);

    for (;;) {
        if (signalled(stop))
            return cancelled(ops, plan, stop);
        lg(ops, SEC_GENR, "Trying to get capf status........\n");
        SecCapfStatusRec st{};
        if (ops->getCapfStatus(ops->ctx, &st) != 0) {
            lg(ops, SEC_EROR, "%s: get CAPF status, FAILED\n\n", kProg);
            ops->dumpLastError(ops->ctx, "secReq_getCapfStatus");
            return failureEnd(ops, plan);
        }
        // Terminated here because the address is printed as a string in the cases below.
        st.ip[sizeof st.ip - 1] = '\0';
        lg(ops, SEC_GENR, "CAPF Status.reason=%d\n", st.reason);
        switch (st.reason) {
        case -1:
            out(ops, "CAPF clnt running: ip [%s], status: %02d (%s)\n", st.ip, st.status,
                capfStatusName(st.status));
            enlistc_statusToUI(ops, plan, capfStatusName(st.status));
            // The stop word is tested as well as the result, so a signal noted during a wait that
            // reports full length still cancels without another poll.
            if (ops->sleepSec(ops->ctx, kEnlistcPollSeconds) != 0 || signalled(stop))
                return cancelled(ops, plan, stop);
            continue;
        case 2:
            out(ops, "\n");
            out(ops, "CAPF clnt: finished, ** UNEXPECTED END **\n");
            statusLine(ops, st);
            enlistc_statusToUI(ops, plan, capfStatusName(st.status));
            ops->sleepSec(ops->ctx, 2);
            // Status 11 is a cancelled operation: its text has just been posted, so no failure is
            // added to it.
            if (st.status == kEnlistcStatusCancelled)
                return 0;
            return failureEnd(ops, plan);
        case 0:
            lg(ops, SEC_GENR, "CAPF clnt: finished, NO ACTION SCHEDULED\n");
            lg(ops, SEC_GENR, "CAPF clnt: ip [%s], status: %02d (%s)\n", st.ip, st.status,
               capfStatusName(st.status));
            enlistc_statusToUI(ops, plan, capfStatusName(st.status));
            ops->sleepSec(ops->ctx, 1);
            return failureEnd(ops, plan);
        case 1:
            return updated(ops, plan, st, stop);
        default:
            lg(ops, SEC_EROR, "CAPF clnt: ** invalid reason code ** %d\n", st.reason);
            return failureEnd(ops, plan);
        }
    }
}
