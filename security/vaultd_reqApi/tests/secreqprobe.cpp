// Sandbox helper of the system tests: sends one request through the client
// library and prints its result and the last error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mosk_status.h"
#include "sec_err.h"
#include "sec_log.h"
#include "sec_req_api.h"

namespace {

// Each byte becomes two uppercase digits with sep put in front of it, except before the first, so
// nothing trails: bytes 0A FF with ":" give "0A:FF". n of 0 gives an empty string.
std::string hexOf(const uint8_t* p, uint32_t n, const char* sep) {
    std::string s;
    // Room for a one-character separator, two digits and the NUL. A longer sep would make snprintf
    // cut off digits.
    char b[4];
    for (uint32_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%s%02X", i ? sep : "", p[i]);
        s += b;
    }
    return s;
}

// The summary's fields, named as openssl x509 prints them where it has them.
void printCertInfo(const CertInfo& i) {
    printf("certType=%u\nhasCert=%u\nisValid=%u\n", i.certType, i.hasCert, i.isValid);
    // A length beyond the array counts as 0, so hexOf cannot read past the field; the line then
    // shows an empty value instead of a shortened one.
    const uint32_t fp = i.fingerprintLength <= sizeof i.fingerprint ? i.fingerprintLength : 0;
    const uint32_t sn = i.serialLength <= sizeof i.serial ? i.serialLength : 0;
    printf("md5 Fingerprint=%s\n", hexOf(i.fingerprint, fp, ":").c_str());
    printf("serial=%s\n", hexOf(i.serial, sn, "").c_str());
    // The precision stops the read at the field's end even when the text fills it without a NUL.
    // The length is printed as received, beside the text, so a test can compare the two.
    printf("subject=%.*s\nsubjectLength=%u\n", static_cast<int>(sizeof i.subject), i.subject,
           i.subjectLength);
    printf("issuer=%.*s\nissuerLength=%u\n", static_cast<int>(sizeof i.issuer), i.issuer,
           i.issuerLength);
    printf("notBefore=%u\nnotAfter=%u\n", i.notBefore, i.notAfter);
}

// Keeps the same bounds as printCertInfo, but the hash is printed without colons.
void printCtlInfo(const CtlInfo& i) {
    const uint32_t hl = i.hashLength <= sizeof i.hash ? i.hashLength : 0;
    const uint32_t sl = i.signerSerialLength <= sizeof i.signerSerial ? i.signerSerialLength : 0;
    printf("hasCtl=%u\nvalid=%u\nentries=%u\n", i.hasCtl, i.valid, i.entries);
    printf("md5=%s\n", hexOf(i.hash, hl, "").c_str());
    printf("signerName=%.*s\nsignerNameLength=%u\n", static_cast<int>(sizeof i.signerName),
           i.signerName, i.signerNameLength);
    printf("signerIssuer=%.*s\nsignerIssuerLength=%u\n",
           static_cast<int>(sizeof i.signerIssuer), i.signerIssuer, i.signerIssuerLength);
    printf("signerSerial=%s\ntimestamp=%u\n", hexOf(i.signerSerial, sl, "").c_str(),
           i.timestamp);
}

// Prints the item whether or not it was found; a reader has to look at found before using the
// other fields.
void printCtlItem(const CtlItem& i) {
    printf("index=%d\nfound=%u\nrole=%d\n", i.index, i.found, i.role);
    printf("ip=%.*s\ndns=%.*s\nhasCert=%u\nsubject=%.*s\n", static_cast<int>(sizeof i.ip),
           i.ip, static_cast<int>(sizeof i.dnsName), i.dnsName, i.hasCert,
           static_cast<int>(sizeof i.subject), i.subject);
}

// A request of the header and `body` sent as it is; the reply's bytes.
int rawRequest(uint8_t type, const void* body, size_t bodyLen, void* rep, size_t repSize,
               int* repLen) {
    // From here the slot belongs to this function and goes back through freeSecReq on each path
    // where it was obtained.
    SecReqSlot* s = allocSecReq();
    *repLen = 0;
    // Callers print the reply even after a failure, so it has to hold zeros when nothing arrives.
    memset(rep, 0, repSize);
    if (!s)
        return -1;
    // The body goes right behind the space kept for the header. The caller must keep bodyLen
    // within the slot's request buffer; the callers here pass nothing or one four-byte index.
    if (bodyLen)
        memcpy(s->req + sizeof(SecReqHdr), body, bodyLen);
    // The length counts the header too, so a request without a body still has reqLen equal to
    // sizeof(SecReqHdr).
    s->reqLen = static_cast<int>(sizeof(SecReqHdr) + bodyLen);
    int rc = sendSecReq(s, type, 60);
    if (rc == 0)
        rc = recvSecRep(s);
    *repLen = s->repLen;
    // A short reply leaves the rest of rep zero and a long one is cut to repSize, while *repLen
    // keeps the full length, so the printed len reveals either case.
    if (s->repLen > 0)
        memcpy(rep, s->rep, std::min(static_cast<size_t>(s->repLen), repSize));
    freeSecReq(s);
    return rc;
}

void printHdr(const SecRepHdr& h, int len) {
    printf("status=%u class=%u subcode=%u desc=<%.*s> len=%d\n", h.status, h.errClass, h.subcode,
           static_cast<int>(sizeof h.desc), h.desc, len);
}

// Prints the closing line that tests parse. rc goes into the text and not into the return value,
// which stays 0.
int report(int rc, long ms) {
    const SecErrRecord e = secErr_getLast();
    printf("rc=%d err=%u/%u <%s> ms=%ld\n", rc, e.errClass, e.subcode, e.desc, ms);
    return 0;
}

}  // namespace

// Picks the command by its name together with the argument count. The exit code is 2 for bad usage
// and 0 once a command has run, even if the request failed, so a test must read the rc= line.
int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: secreqprobe raw TYPE MAXSEC LEN | setmode M | lookup NAME TYPE | "
                        "ctlupdate | delentity TYPE [IP] | certinfo N | fips PATH | "
                        "fipsstatus [TESTWORD] | midlet PATH SIG [SIGLEN] | verify PATH NAME ENC | "
                        "ctlupdate nodl | ctldelete | ctlinfo | ctlitem N | "
                        "addentity TYPE IP|- CERTPATH | capfset IP|- DNS|- PORT PRIO | "
                        "capfget N | capfstatus | capfclear | capfstart MODE REASON STR|- | capfcancel\n");
        return 2;
    }
    // The client socket is named after the program: two probes at once need two names.
    const char* name = getenv("SECREQPROBE_NAME");
    // Has to come before the first request, because the socket takes its name from here. An empty
    // variable counts as unset.
    secLog_setProgName(name && *name ? name : "secreqprobe");
    // The steady clock keeps the measured time right if the wall clock is set during a request.
    const auto t0 = std::chrono::steady_clock::now();
    auto ms = [&] {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - t0).count());
    };
    const char* cmd = argv[1];
    int rc = -100;
    if (!strcmp(cmd, "raw") && argc == 5) {
        SecReqSlot* s = allocSecReq();
        // LEN is taken as given and no body is written, so a test can announce a length that does
        // not suit the type.
        s->reqLen = atoi(argv[4]);
        rc = sendSecReq(s, atoi(argv[2]), atoi(argv[3]));
        if (rc == 0)
            rc = recvSecRep(s);
        freeSecReq(s);
    } else if (!strcmp(cmd, "setmode") && argc == 3) {
        rc = secReq_setMode(atoi(argv[2]));
    } else if (!strcmp(cmd, "lookup") && argc == 4) {
        rc = secReq_LookupSrvr(argv[2], atoi(argv[3]));
    } else if (!strcmp(cmd, "ctlupdate") && argc == 2) {
        // Starts at 0 because it is printed whatever the call returns.
        int tftp = 0;
        rc = secReq_CTLupdate(&tftp);
        printf("tftp=%d\n", tftp);
    } else if (!strcmp(cmd, "ctlupdate") && argc == 3 && !strcmp(argv[2], "nodl")) {
        // The file is already in place: no download, and nothing removed first.
        SecCtlUpdRep rep{};
        int len = 0;
        // A null body with length 0 makes rawRequest skip its copy, so the header goes alone.
        rc = rawRequest(SEC_REQ_CTL_UPDATE, nullptr, 0, &rep, sizeof rep, &len);
        printHdr(rep.hdr, len);
        printf("result=%u\n", rep.result);
    } else if (!strcmp(cmd, "ctldelete") && argc == 2) {
        rc = secReq_CTLdelete();
    } else if (!strcmp(cmd, "ctlinfo") && argc == 2) {
        SecCtlInfoRep rep{};
        int len = 0;
        rc = rawRequest(SEC_REQ_CTL_INFO, nullptr, 0, &rep, sizeof rep, &len);
        printHdr(rep.hdr, len);
        printCtlInfo(rep.info);
    } else if (!strcmp(cmd, "ctlitem") && argc == 3) {
        // Sent as given: the library call refuses a negative index itself.
        const int32_t index = atoi(argv[2]);
        SecCtlItemRep rep{};
        int len = 0;
        // The index travels as the four bytes of an int32_t in host order; "-1" is sent as FF FF
        // FF FF.
        rc = rawRequest(SEC_REQ_CTL_ITEM, &index, sizeof index, &rep, sizeof rep, &len);
        printHdr(rep.hdr, len);
        printCtlItem(rep.item);
    } else if (!strcmp(cmd, "addentity") && argc == 5) {
        // "-" for no address: an SRST authority entry.
        rc = secReq_AddEntity(atoi(argv[2]), strcmp(argv[3], "-") ? argv[3] : nullptr, nullptr,
                              argv[4], nullptr, 0);
    } else if (!strcmp(cmd, "delentity") && argc >= 3) {
        rc = secReq_DelEntity(atoi(argv[2]), argc > 3 ? argv[3] : nullptr);
    } else if (!strcmp(cmd, "certinfo") && argc == 3) {
        CertInfo info{};
        rc = secReq_obtainCredInfo(static_cast<uint32_t>(atoi(argv[2])), &info);
        // Unlike ctlinfo, a failed call prints no fields, just the line from report.
        if (rc == 0)
            printCertInfo(info);
    } else if (!strcmp(cmd, "fips") && argc == 3) {
        rc = secReq_fipsTest(argv[2]);
        // Read after the test, so it shows the state the test left behind.
        printf("fipsTestStatus=%u\n", getFIPSTestStatus());
    } else if (!strcmp(cmd, "fipsstatus") && argc <= 3) {
        // The words of the status record; a value given is the test word's,
        // as the web server sets it before a test.
        rc = argc == 3 ? setFIPSTestStatus(static_cast<uint32_t>(atoi(argv[2]))) : 0;
        // Both words are read after any set above, so the output already reflects a value given on
        // the command line.
        printf("fipsModeStatus=%u\nfipsTestStatus=%u\n", getFIPSModeStatus(), getFIPSTestStatus());
    } else if (!strcmp(cmd, "midlet") && (argc == 4 || argc == 5)) {
        // No client call exists for it: the request is put together here.
        SecReqSlot* s = allocSecReq();
        SecMidletReq rq{};
        // A path too long for the field is cut, and it always ends in a NUL.
        snprintf(rq.path, sizeof rq.path, "%s", argv[2]);
        // The field need not end in a NUL: the length says where the text ends.
        memcpy(rq.signature, argv[3], std::min(strlen(argv[3]), sizeof rq.signature));
        // SIGLEN changes the announced length and not the bytes copied: SIG "abcd" with SIGLEN 9
        // sends four characters, zeros after them, and sigLen 9.
        rq.sigLen = argc == 5 ? static_cast<uint32_t>(atoi(argv[4]))
                              : static_cast<uint32_t>(strlen(argv[3]));
        // rq is laid out as the whole message, but just the part behind the header is copied; the
        // slot's header bytes are not touched here.
        memcpy(s->req + sizeof(SecReqHdr), reinterpret_cast<const unsigned char*>(&rq) +
               sizeof(SecReqHdr), sizeof rq - sizeof(SecReqHdr));
        s->reqLen = sizeof rq;
        rc = sendSecReq(s, SEC_REQ_MIDLET_VERIFY, 60);
        if (rc == 0)
            rc = recvSecRep(s);
        // Zeroed first, so when a shorter reply is copied in, the fields it does not reach print
        // as 0 or empty.
        SecMidletRep rep{};
        memcpy(&rep, s->rep, s->repLen > 0 && static_cast<size_t>(s->repLen) < sizeof rep
                                  ? static_cast<size_t>(s->repLen) : sizeof rep);
        printf("repLen=%d status=%u class=%u sub=%u desc=<%.*s> result=%u path=%.*s sigLen=%u\n",
               s->repLen, rep.hdr.status, rep.hdr.errClass, rep.hdr.subcode,
               static_cast<int>(sizeof rep.hdr.desc), rep.hdr.desc, rep.result,
               static_cast<int>(sizeof rep.path), rep.path, rep.sigLen);
        // Comes after the printf, which still reads s->repLen from the slot.
        freeSecReq(s);
    } else if (!strcmp(cmd, "verify") && argc == 5) {
        // No library call sends it: the request is built here.
        SecReqSlot* s = allocSecReq();
        SecVerifyReq rq{};
        snprintf(rq.path, sizeof rq.path, "%s", argv[2]);
        snprintf(rq.expectedName, sizeof rq.expectedName, "%s", argv[3]);
        // Passed on as a number, not reduced to 0 or 1, so a test can send other values as well.
        rq.encrypted = static_cast<uint32_t>(atoi(argv[4]));
        // As for midlet, the copy starts behind the header while reqLen counts the header in.
        memcpy(s->req + sizeof(SecReqHdr), reinterpret_cast<const unsigned char*>(&rq) +
               sizeof(SecReqHdr), sizeof rq - sizeof(SecReqHdr));
        s->reqLen = sizeof rq;
        rc = sendSecReq(s, SEC_REQ_VERIFY_FILE, 30);
        if (rc == 0)
            rc = recvSecRep(s);
        SecVerifyRep rep{};
        memcpy(&rep, s->rep, s->repLen > 0 && static_cast<size_t>(s->repLen) < sizeof rep
                                  ? static_cast<size_t>(s->repLen) : sizeof rep);
        printf("status=%u result=%u class=%u subcode=%u desc=<%.*s> len=%d\n", rep.hdr.status,
               rep.result, rep.hdr.errClass, rep.hdr.subcode,
               static_cast<int>(sizeof rep.hdr.desc), rep.hdr.desc, s->repLen);
        freeSecReq(s);
    } else if (!strcmp(cmd, "capfset") && argc == 6) {
        SecCapfSrvrEntry e{};
        // "-" becomes an empty string here, and the entry is still sent with the field blank.
        snprintf(e.ip, sizeof e.ip, "%s", strcmp(argv[2], "-") ? argv[2] : "");
        snprintf(e.dns, sizeof e.dns, "%s", strcmp(argv[3], "-") ? argv[3] : "");
        e.port = atoi(argv[4]);
        e.priority = atoi(argv[5]);
        rc = secReq_setCapf(&e);
    } else if (!strcmp(cmd, "capfget") && argc == 3) {
        SecCapfSrvrEntry e{};
        rc = secReq_getCapf(static_cast<uint32_t>(atoi(argv[2])), &e);
        // Printed even when the call failed; the entry was zeroed, so fields the call did not fill
        // show as empty or 0. The precisions bound how much text is read.
        printf("ip=%.20s\ndns=%.64s\nport=%d\npriority=%d\nvalid=%u\n", e.ip, e.dns, e.port,
               e.priority, e.valid);
    } else if (!strcmp(cmd, "capfstatus") && argc == 2) {
        SecCapfStatusRec st{};
        rc = secReq_getCapfStatus(&st);
        printf("ip=%.20s\nstatus=%d\nreason=%d\n", st.ip, st.status, st.reason);
    } else if (!strcmp(cmd, "capfclear") && argc == 2) {
        rc = secReq_clearCapf();
    } else if (!strcmp(cmd, "capfstart") && argc == 5) {
        // "-" is passed as nullptr here, not as the empty string that capfset uses.
        rc = secReq_initiateCapf(static_cast<uint32_t>(atoi(argv[2])),
                                 static_cast<uint32_t>(atoi(argv[3])),
                                 strcmp(argv[4], "-") ? argv[4] : nullptr);
    } else if (!strcmp(cmd, "capfcancel") && argc == 2) {
        rc = secReq_cancelCapf();
    } else {
        // A known command with the wrong number of arguments ends up here too, since each branch
        // tests argc along with the name.
        fprintf(stderr, "secreqprobe: bad command\n");
        return 2;
    }
    // The time is taken as the argument is evaluated, and report fetches the last error before the
    // client is closed.
    report(rc, ms());
    secReq_closeClient();
    return 0;
}
