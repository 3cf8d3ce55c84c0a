// capf_codec_peer HOST PORT: connects to a CAPF server, sends every message the phone sends,
// built by the phone's codec, then decodes everything the server sends with the codec's getters
// and prints one JSON line per message on stdout, until the server closes the connection.
// A header the codec refuses is printed as {"header_error": ...} and ends it with status 3.
#include "capf_msg.h"

#include "json_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The test builds the same bytes: b[i] = (i * mul + add) & 0xFF.
Bytes pattern(size_t n, unsigned mul, unsigned add) {
    // The mask wraps values at 256: pattern(300, 7, 1) starts 1, 8, 15, and its byte 37 is 260 &
    // 0xFF = 4. With 255 for both numbers the bytes count down: 255, 254, 253.
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>((i * mul + add) & 0xFF);
    return b;
}

const char kDev[] = "QDN00A0C9123456";
const Bytes kLsc = pattern(300, 7, 1), kMic = pattern(500, 11, 2), kSig = pattern(128, 255, 255),
            kPub = pattern(140, 1, 0x30), kData = pattern(64, 3, 0);

// ---- what the phone sends -----------------------------------------------------------------

struct Out {
    // The list belongs to the entry until main has built the message and frees it; null stands for
    // a message without elements.
    uint8_t type;
    uint32_t sessionId;
    CapfIe* list;
};

// Returns the reason element as the head of the list, with the text added behind it when one is
// given. If the first element could not be made, the text is skipped and null is returned.
CapfIe* reasonList(uint8_t reason, const char* text = nullptr) {
    CapfIe* head = capfIeAddReason(nullptr, reason);
    if (head && text)
        capfIeAddReasonText(head, text);
    return head;
}

std::vector<Out> phoneMessages() {
    std::vector<Out> out;
    // AUTH_RES as a signed authentication builds it: 7, 13, 4, 6, 11, 1
    CapfIe* auth = capfIeAddVersion(nullptr, kCapfPhoneVersion);
    // auth stays the head that is sent, while last takes each call's result and is handed to the
    // next one. The last result, the reason's, is dropped because nothing follows it.
    CapfIe* last = capfIeAddDeviceName(auth, kDev);
    last = capfIeAddCert(last, CAPF_CERT_MIC, kMic.data(), kMic.size());
    last = capfIeAddData(last, kSig.data(), kSig.size());
    last = capfIeAddAuthStr(last, "123456");
    capfIeAddReason(last, CAPF_REASON_PKEY_MISMATCH);
    out.push_back({CAPF_MSG_AUTH_RES, 0, auth});
    out.push_back({CAPF_MSG_AUTH_RES, 0x11111111, reasonList(2, kCapfTextAddIe)});
    // The same session id is used for one success and two failures, so these three differ only in
    // their element: a public key or a reason.
    out.push_back({CAPF_MSG_KEY_GEN_RES, 0xA5A5A5A5,
                   capfIeAddPubKey(nullptr, kPub.data(), kPub.size())});
    out.push_back({CAPF_MSG_KEY_GEN_RES, 0xA5A5A5A5, reasonList(CAPF_REASON_KEY_GEN_FAILED)});
    out.push_back({CAPF_MSG_KEY_GEN_RES, 0xA5A5A5A5, reasonList(CAPF_REASON_FAILURE)});
    out.push_back({CAPF_MSG_ENCRYPT_RES, 0xFFFFFFFF, capfIeAddData(nullptr, kData.data(), 64)});
    out.push_back({CAPF_MSG_ENCRYPT_RES, 1, reasonList(2, kCapfTextEncrypt)});
    // Sends just the first 20 bytes of the 64-byte pattern, whereas the encrypt answer above
    // carries all of it.
    out.push_back({CAPF_MSG_DECRYPT_RES, 2, capfIeAddData(nullptr, kData.data(), 20)});
    out.push_back({CAPF_MSG_DECRYPT_RES, 3, reasonList(4, kCapfTextMissingInfo)});
    out.push_back({CAPF_MSG_STORE_CERT_RES, 4, reasonList(CAPF_REASON_SUCCESS)});
    out.push_back({CAPF_MSG_STORE_CERT_RES, 5, reasonList(16, kCapfTextCertKind)});
    // Two certificates and a success reason in one message; the second goes through the call for a
    // further certificate, and both additions start from the head.
    CapfIe* certs = capfIeAddCert(nullptr, CAPF_CERT_LSC, kLsc.data(), kLsc.size());
    capfIeAddMoreCert(certs, CAPF_CERT_MIC, kMic.data(), kMic.size());
    capfIeAddReason(certs, CAPF_REASON_SUCCESS);
    out.push_back({CAPF_MSG_FETCH_CERT_RES, 6, certs});
    out.push_back({CAPF_MSG_FETCH_CERT_RES, 7, reasonList(CAPF_REASON_NO_CERT)});
    CapfIe* part = capfIeAddCert(nullptr, CAPF_CERT_LSC, kLsc.data(), kLsc.size());
    // Here the result is kept, since the text has to be added to the reason and not to the
    // certificate at the head.
    CapfIe* r = capfIeAddReason(part, CAPF_REASON_FAILURE);
    capfIeAddReasonText(r, kCapfTextCertIncomplete);
    out.push_back({CAPF_MSG_FETCH_CERT_RES, 8, part});
    out.push_back({CAPF_MSG_DEL_CERT_RES, 9, reasonList(CAPF_REASON_SUCCESS)});
    out.push_back({CAPF_MSG_END_SESSION, 10, reasonList(CAPF_REASON_USER_END)});
    out.push_back({CAPF_MSG_REQ_IN_PROGRESS, 11, nullptr});
    out.push_back({CAPF_MSG_STATUS, 12, reasonList(18, kCapfTextKeyGenBusy)});
    out.push_back({CAPF_MSG_STATUS, 13, reasonList(19, kCapfTextCryptoBusy)});
    out.push_back({CAPF_MSG_ABORT_RES, 14, nullptr});
    return out;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as failure too, otherwise the loop could spin without moving on.
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// 0 complete, 1 end of stream before anything, -1 cut or failed
int readAll(int fd, uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        // The count tells a close between messages from one inside a message: with no byte read
        // yet the result is 1, after even a single byte it is -1.
        if (r == 0)
            return got == 0 ? 1 : -1;
        if (r < 0)
            return -1;
        got += static_cast<size_t>(r);
    }
    return 0;
}

// ---- what the server sends ------------------------------------------------------------------

void errorTag(std::string& errors, int tag) {
    // Builds the inside of a JSON array: tags 4 and 11 become "4, 11".
    errors += errors.empty() ? "" : ", ";
    errors += std::to_string(tag);
}

void printMessage(const CapfHdr& h, const uint8_t* body, size_t n) {
    Json j;
    const char* name = capfMsgTypeName(h.msgType);
    j.num("type", h.msgType);
    j.str("name", name ? name : "?");
    j.num("session_id", h.sessionId);
    j.num("body_length", h.bodyLen);
    std::string errors;
    // Turns a getter's result into a decision to print. A malformed element puts its tag in the
    // error list, and an absent one leaves neither a field nor an error.
    auto check = [&](int r, int tag) {
        if (r == CAPF_FIND_MALFORMED)
            errorTag(errors, tag);
        return r == CAPF_FIND_OK;
    };
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    const char* t = nullptr;
    const uint8_t* p = nullptr;
    const uint8_t* q = nullptr;
    uint16_t l = 0, m = 0;
    // The getters are tried by tag, 1 to 13, whatever the message type. They share the variables
    // above, so each value has to be printed before the next call overwrites it.
    if (check(capfIeGetReason(body, n, &u8), 1))
        j.num("reason", u8);
    if (check(capfIeGetReasonText(body, n, &t), 2))
        j.str("reason_text", t);
    if (check(capfIeGetOption(body, n, &u8), 3))
        j.num("option", u8);
    uint8_t count = 0;
    // The list is printed whole or not at all: if one certificate cannot be read, the ones before
    // it are dropped and tag 4 is reported. A count of 0 prints an empty array.
    if (check(capfIeGetCertCount(body, n, &count), 4)) {
        std::string list = "[";
        bool ok = true;
        for (unsigned i = 0; i < count; i++) {
            uint8_t kind = 0;
            if (capfIeGetCert(body, n, i, &kind, &p, &l) != CAPF_FIND_OK) {
                ok = false;
                break;
            }
            // The std::string in the middle makes the + signs join text; two plain literals could
            // not be added.
            list += (i ? ", " : "") + std::string("[") + std::to_string(kind) + ", \"" +
                    Json::hexOf(p, l) + "\"]";
        }
        if (ok)
            j.raw("certs", list + "]");
        else
            errorTag(errors, 4);
    }
    if (check(capfIeGetStrings(body, n, &p, &l, &q, &m), 5))
        j.raw("strings", "[\"" + Json::hexOf(p, l) + "\", \"" + Json::hexOf(q, m) + "\"]");
    if (check(capfIeGetData(body, n, &p, &l), 6))
        j.hex("data", p, l);
    if (check(capfIeGetVersion(body, n, &u8), 7))
        j.num("version", u8);
    if (check(capfIeGetAuthType(body, n, &u8), 8))
        j.num("auth_type", u8);
    if (check(capfIeGetPubKey(body, n, &p, &l), 9))
        j.hex("pubkey", p, l);
    if (check(capfIeGetKeySize(body, n, &u16), 10))
        j.num("key_size", u16);
    if (check(capfIeGetAuthStr(body, n, &t), 11))
        j.str("auth_str", t);
    if (check(capfIeGetWait(body, n, &u16), 12))
        j.num("wait", u16);
    if (check(capfIeGetDeviceName(body, n, &t), 13))
        j.str("device_name", t);
    // Depends on the message type alone, so the codec's own answer for the key size is printed
    // whether or not key_size was found above. The wait below works the same way.
    if (h.msgType == CAPF_MSG_KEY_GEN_REQ)
        j.num("key_size_asked", capfKeySizeOf(body, n));
    if (h.msgType == CAPF_MSG_RETRY_LATER)
        j.num("wait_seconds", capfWaitOf(body, n));
    // Present on each line, as [] when nothing was malformed, so a reader need not test for the
    // field.
    j.raw("errors", "[" + errors + "]");
    printf("{%s}\n", j.s.c_str());
    // Output to a pipe is held back in blocks; the flush lets a reader see the message while the
    // connection is still open.
    fflush(stdout);
}

}  // namespace

// Exit status 0 means the server closed between messages, 1 a failed connection, send or read, 2
// bad arguments and 3 a refused header.
int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: capf_codec_peer HOST PORT\n");
        return 2;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &a.sin_addr) != 1) {
        fprintf(stderr, "capf_codec_peer: bad address %s\n", argv[1]);
        return 2;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        perror("capf_codec_peer: connect");
        return 1;
    }
    int one = 1;
    // Turns off Nagle's algorithm, so small messages leave at once instead of waiting for earlier
    // ones to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Everything is sent before anything is read; what the server sends meanwhile waits in the
    // socket's buffer.
    for (const Out& o : phoneMessages()) {
        uint8_t* msg = nullptr;
        size_t len = 0;
        int r = capfMsgBuild(o.type, o.sessionId, o.list, &msg, &len);
        // Freed on success and failure alike, and before the write, so the message must hold its
        // own bytes by then.
        capfIeFree(o.list);
        if (r != CAPF_BUILD_OK || !writeAll(fd, msg, len)) {
            fprintf(stderr, "capf_codec_peer: cannot send type %d (%d)\n", o.type, r);
            return 1;
        }
        capfFree(msg);
    }
    for (;;) {
        uint8_t hdr[kCapfHdrLen];
        int r = readAll(fd, hdr, sizeof hdr);
        // Only here is an end of stream the normal finish, because the next message has not begun.
        if (r == 1)
            break;
        if (r < 0) {
            fprintf(stderr, "capf_codec_peer: header cut\n");
            return 1;
        }
        // Zeroed first, so a field the parser does not set prints as 0 in the error line.
        CapfHdr h{};
        int hr = capfMsgParseHdr(hdr, &h);
        if (hr != CAPF_HDR_OK) {
            printf("{\"header_error\": \"%s\", \"protocol\": %d, \"body_length\": %d}\n",
                   hr == CAPF_HDR_BAD_PROTO ? "protocol" : "length", h.protoId, h.bodyLen);
            fflush(stdout);
            close(fd);
            return 3;
        }
        Bytes body(h.bodyLen);
        // Any result but 0 is a cut here, including an end of stream before the first byte, since
        // the header has promised a body. A length of 0 skips the read and prints a message
        // without elements.
        if (h.bodyLen && readAll(fd, body.data(), body.size()) != 0) {
            fprintf(stderr, "capf_codec_peer: body cut\n");
            return 1;
        }
        printMessage(h, body.data(), body.size());
    }
    close(fd);
    return 0;
}
