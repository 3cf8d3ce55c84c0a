/*
 * Prints requests and replies as readable log text. Both dump functions copy the header, print it,
 * and then choose by request type which body fields to show. Bodies are read at fixed byte
 * offsets, so the numbers here must change together with the message structures, and a length test
 * stands before each group of reads. Number-to-name helpers add a word beside the raw value. A raw
 * hex dump may follow, except for the two messages that carry secrets.
 */
#include <cstdio>
#include <cstring>

#include "sec_capf_names.h"
#include "sec_err.h"
#include "sec_log.h"
#include "sec_req.h"

namespace {

// The position is the request type, so a new name must go at its own number: CAPF_START, for
// example, is entry 14. A type beyond the end is handled in secReqTypeName.
const char* const kTypeNames[] = {
    "UNKNOWN", "SET_MODE", "CTL_UPDATE", "CTL_DELETE", "LOOKUP_SRVR", "VERIFY_FILE",
    "CTL_INFO", "CERT_INFO", "ADD_ENTITY", "DEL_ENTITY", "CTL_ITEM", "CAPF_CLEAR", "CAPF_SET",
    "CAPF_GET", "CAPF_START", "CAPF_CANCEL", "CAPF_STATUS", "RAND_BYTES",
    "SERVER_SOCKET_LISTEN", "SEC_REQ_SERVER_SOCKET_CLOSE",
};

// Indexed by result number. Two words appear twice, OK at 0 and 7 and FAILED at 1 and 5, so the
// number printed beside the word is what tells them apart.
const char* const kResultNames[] = {
    "OK", "FAILED", "WAITING", "ABORTED", "FAILED_NO_CTL", "FAILED", "OK_INITIAL", "OK",
    "UPDATED", "SECURE", "NONSECURE", "NOT_FOUND", "VFY_SUCCESS", "VFY_FAILED",
    "VFY_DECR_SUCCESS", "FILE_NOT_ENCR", "PKEY_MISMATCH", "DECR_FAILED",
};

const char* modeText(uint32_t m) {
    switch (m) {
    case 0: return "NONE";
    case 1: return "AUTH";
    case 2: return "ENCR";
    default: return "unknown";
    }
}

const char* srvrText(uint32_t t) {
    switch (t) {
    case 1: return "TFTP";
    case 2: return "HVM";
    case 3: return "SRST";
    case 4: return "CAPF";
    case 5: return "HTTPS";
    default: return "unknown";
    }
}

// A text field printed only up to its end, even when it holds no NUL.
void field(char* out, size_t outSize, const unsigned char* p, size_t width) {
    // The search for the end stops at the field's width, so an unterminated field is not read past
    // its edge. The precision passed to snprintf then limits the copy to the same count, and the
    // output is always ended.
    const size_t n = strnlen(reinterpret_cast<const char*>(p), width);
    snprintf(out, outSize, "%.*s", static_cast<int>(n), reinterpret_cast<const char*>(p));
}

uint32_t u32At(const unsigned char* p, size_t off) {
    uint32_t v = 0;
    // Copied byte by byte because the offset may not be aligned for a direct read. The value is in
    // the machine's own byte order, and the caller must already know that four bytes are there.
    memcpy(&v, p + off, sizeof v);
    return v;
}

bool noBodyType(uint32_t t) {
    // CTL_UPDATE, CTL_DELETE, CTL_INFO, CAPF_CLEAR, CAPF_CANCEL and CAPF_STATUS in the table
    // above. They carry nothing to decode, and listing them keeps the dump from calling them
    // unknown.
    return t == 2 || t == 3 || t == 6 || t == 11 || t == 15 || t == 16;
}

const char* entityText(uint32_t t) {
    switch (t) {
    case 1: return "SRST";
    case 2: return "HTTPS_ROOT";
    case 3: return "HTTPS_SRVR";
    case 4: return "HTTPS_CLNT";
    default: return "unknown";
    }
}

const char* certText(uint32_t c) { return c == 0 ? "MIC" : c == 1 ? "LSC" : "unknown"; }

const char* authText(uint32_t m) {
    // The range is tested first, so the lookup is called only with a mode between the two limits.
    return m >= AUTH_DEFAULT && m <= AUTH_MIC_PRECED ? capfAuthModeName(m) : "unknown";
}

const char* reasonText(uint32_t r) {
    switch (r) {
    case 1: return "MANUAL";
    case 2: return "AUTO";
    case 3: return "PKEY_MISMATCH";
    case 4: return "DECR_FAILURE";
    default: return "unknown";
    }
}

const char* roleText(int32_t r) {
    switch (r) {
    case 0: return "SAST";
    case 1: return "HVM";
    case 2: return "HVM-TFTP";
    case 3: return "TFTP";
    case 4: return "CAPF";
    case 7: return "HTTPS";
    // The numbers have a gap: 5 and 6 end up here too, as does a negative role.
    default: return "unknown/invalid";
    }
}

const char* endText(int32_t r) { return capfEndReasonName(r); }

const char* orNa(const char* text) { return text[0] ? text : "n/a"; }

// A binary field of a reply: its length word and the bytes in hex, "n/a"
// when the length is out of range.
void hexLine(const char* label, const unsigned char* p, size_t off, size_t width, size_t lenOff) {
    const uint32_t n = u32At(p, lenOff);
    // The length comes from the message itself, so it is compared with the field's width before it
    // is used as a loop bound.
    if (n == 0 || n > width) {
        secPrintf("   %-10s : n/a\n", label);
        return;
    }
    // Holds 80 bytes as hex plus the end mark. A caller's width must not exceed 80; the widths
    // used in this file are 20 and 32.
    char hex[2 * 80 + 1] = {};
    for (uint32_t i = 0; i < n; ++i)
        snprintf(hex + 2 * i, 3, "%02X", p[off + i]);
    secPrintf("   %-10s : (%u) %s\n", label, n, hex);
}

void textLine(const char* label, const unsigned char* p, size_t off, size_t width) {
    // Larger than the widest field passed in, 80 bytes, so no text is cut.
    char text[600];
    field(text, sizeof text, p + off, width);
    secPrintf("   %-10s : %s\n", label, orNa(text));
}

}  // namespace

// The parameter is unsigned, so a negative type turns into a huge number, misses the table and
// gives "UNKNOWN". The midlet type lies outside the table and is matched by itself.
const char* secReqTypeName(uint32_t type) {
    if (type < sizeof kTypeNames / sizeof kTypeNames[0])
        return kTypeNames[type];
    if (type == SEC_REQ_MIDLET_VERIFY)
        return "MIDLET_VERIFY";
    return "UNKNOWN";
}

const char* secResultName(uint32_t result) {
    if (result < sizeof kResultNames / sizeof kResultNames[0])
        return kResultNames[result];
    return "???";
}

// Prints one request. A null pointer or a message shorter than the header gives a short note,
// still framed by the BEGIN and END lines.
void dumpSecReq(const void* req, size_t length, bool withHex) {
    const auto* p = static_cast<const unsigned char*>(req);
    secPrintf("BEGIN SEC REQ:\n");
    if (!p || length < sizeof(SecReqHdr)) {
        secPrintf("   *** null/bad req ***\n");
        secPrintf("END SEC REQ\n");
        return;
    }
    SecReqHdr h{};
    memcpy(&h, p, sizeof h);
    secPrintf("   req-type     : %d (%s)\n", h.type, secReqTypeName(h.type));
    // The id is shown whole and split into the process and sequence numbers packed in it.
    secPrintf("   req-id       : %d (pid:%d/seq:%d) \n", static_cast<int>(h.id),
              static_cast<int>(secReqIdPid(h.id)), static_cast<int>(secReqIdSeq(h.id)));
    secPrintf("   clnt-pid     : %d \n", static_cast<int>(h.pid));
    secPrintf("   max-sec      : %d (%s)\n", static_cast<int>(h.maxSec),
              h.maxSec ? "timeout" : "no timeout");
    bool hex = true;
    // Shared by the text fields below and large enough for the widest, the 512-byte signature.
    char text[600];
    switch (h.type) {
    case SEC_REQ_SET_MODE:
        // Body fields start at offset 16, behind the header, so one four-byte word needs 20 bytes.
        // The other limits follow the same sum. A shorter message prints just its header lines.
        if (length >= 20) {
            secPrintf("  SEC MODE REQ:\n");
            secPrintf("   requested mode : %d (%s)\n", static_cast<int>(u32At(p, 16)),
                      modeText(u32At(p, 16)));
        }
        break;
    case SEC_REQ_LOOKUP_SRVR:
        if (length >= sizeof(SecLookupReq)) {
            secPrintf("  LOOKUP REQ:\n");
            field(text, sizeof text, p + 20, kSecSrvrNameLen);
            secPrintf("   srvr name     : %s\n", text);
            secPrintf("   srvr type     : %d (%s)\n", static_cast<int>(u32At(p, 16)),
                      srvrText(u32At(p, 16)));
        }
        break;
    case SEC_REQ_CAPF_START:
        hex = false;  // the authentication string stays out of the log
        // The hex flag is cleared before this test, so a truncated request is kept out of the raw
        // dump as well.
        if (length >= 24) {
            secPrintf("  CAPF START REQ:\n");
            secPrintf("   auth mode   : %d (%s)\n", static_cast<int>(u32At(p, 16)),
                      authText(u32At(p, 16)));
            secPrintf("   init reason : %d (%s)\n", static_cast<int>(u32At(p, 20)),
                      reasonText(u32At(p, 20)));
            secPrintf("   (to avoid exposure, auth string is not printed)\n");
        }
        break;
    case SEC_REQ_VERIFY_FILE:
        // 16 for the header, two names of 128 and the flag word at 272 make 276.
        if (length >= 276) {
            secPrintf("  VERIFY REQ:\n");
            field(text, sizeof text, p + 16, 128);
            secPrintf("   file path     : %s\n", text);
            field(text, sizeof text, p + 144, 128);
            secPrintf("   expected name : %s\n", text);
            // Only the value 1 reads as yes. Anything else means that the sender made no statement
            // about encryption.
            secPrintf("   expect encr   : %s\n", u32At(p, 272) == 1 ? "yes" : "don't know");
        }
        break;
    case SEC_REQ_CERT_INFO:
        if (length >= 20) {
            secPrintf("  CERT INFO REQ:\n");
            secPrintf("   cert type : %d (%s)\n", static_cast<int>(u32At(p, 16)),
                      certText(u32At(p, 16)));
        }
        break;
    case SEC_REQ_ADD_ENTITY:
        if (length >= 256) {
            secPrintf("  ADD ENTITY REQ:\n");
            secPrintf("   type       : %d (%s)\n", static_cast<int>(u32At(p, 16)),
                      entityText(u32At(p, 16)));
            field(text, sizeof text, p + 20, 20);
            secPrintf("   ipAddr     : %s\n", orNa(text));
            field(text, sizeof text, p + 40, 64);
            secPrintf("   dnsName    : %s\n", orNa(text));
            field(text, sizeof text, p + 104, 128);
            secPrintf("   certFile   : %s\n", orNa(text));
            // The buffer still holds the certificate file name. Clearing it makes a request
            // without a hash print "n/a" instead of that name.
            text[0] = '\0';
            if (u32At(p, 232) == 1)
                for (int i = 0; i < 16; ++i)
                    snprintf(text + 2 * i, 3, "%02X", p[236 + i]);
            secPrintf("   certHash   : %s\n", orNa(text));
            secPrintf("   persist    : %s\n", u32At(p, 252) == 1 ? "yes" : "no");
        }
        break;
    case SEC_REQ_DEL_ENTITY:
        if (length >= 40) {
            secPrintf("  DEL ENITYT REQ:\n");
            secPrintf("   type       : %d (%s)\n", static_cast<int>(u32At(p, 16)),
                      entityText(u32At(p, 16)));
            field(text, sizeof text, p + 20, 20);
            // An empty address is shown as a request to delete every entry of the type.
            secPrintf("   ipAddr     : %s\n", text[0] ? text : "(delete all)");
        }
        break;
    case SEC_REQ_CTL_ITEM:
        if (length >= 20) {
            secPrintf("  CTL ITEM REQ:\n");
            secPrintf("   item index : %d\n", static_cast<int>(u32At(p, 16)));
        }
        break;
    case SEC_REQ_CAPF_SET:
        // The last word printed is at 104 and ends at 108. The limit of 112 covers one further
        // word, which is not shown.
        if (length >= 112) {
            secPrintf("  CAPF SET REQ:\n");
            field(text, sizeof text, p + 16, 20);
            secPrintf("   ip       : %s\n", text);
            field(text, sizeof text, p + 36, 64);
            secPrintf("   dns      : %s\n", text);
            secPrintf("   port     : %d\n", static_cast<int>(u32At(p, 100)));
            secPrintf("   priority : %d\n", static_cast<int>(u32At(p, 104)));
        }
        break;
    case SEC_REQ_CAPF_GET:
        if (length >= 20) {
            secPrintf("  CAPF GET REQ:\n");
            secPrintf("   index   : %d\n", static_cast<int>(u32At(p, 16)));
        }
        break;
    case SEC_REQ_MIDLET_VERIFY:
        // 16 + 128 + 512 + 4 = 660, where the last four bytes follow the signature and are not
        // printed. The signature is shown as text up to its first zero byte.
        if (length >= 660) {
            secPrintf("  Midlet Verify REQ:\n");
            field(text, sizeof text, p + 16, 128);
            secPrintf("   filename : %s\n", text);
            field(text, sizeof text, p + 144, 512);
            secPrintf("   signature : %s\n", text);
        }
        break;
    case SEC_REQ_RAND_BYTES:
        if (length >= sizeof(SecRandReq)) {
            secPrintf("  GET RAND BYTES REQ:\n");
            secPrintf("   num bytes : %d\n", static_cast<int>(u32At(p, 16)));
        }
        break;
    default:
        if (!noBodyType(h.type))
            secPrintf("   *** unknown req type *** \n");
        break;
    }
    // Both must agree: the caller asks for the hex, and the message type allows it. The dump
    // covers the whole message, header included.
    if (hex && withHex) {
        secPrintf("  REQ DUMP (%d b):\n", static_cast<int>(length));
        secHexDump(p, length);
    }
    secPrintf("END SEC REQ\n");
}

// Prints one reply. The header carries the status, the error class and a text, and the body starts
// at offset 84.
void dumpSecRep(const void* rep, size_t length, bool withHex) {
    const auto* p = static_cast<const unsigned char*>(rep);
    secPrintf("BEGIN SEC REP:\n");
    if (!p || length < sizeof(SecRepHdr)) {
        secPrintf("   *** null/bad rep ***\n");
        secPrintf("END SEC REP\n");
        return;
    }
    SecRepHdr h{};
    memcpy(&h, p, sizeof h);
    char desc[kSecDescLen];
    // The description is copied through the bounded helper, so one that fills its field without an
    // end mark cannot run on into the body.
    field(desc, sizeof desc, reinterpret_cast<const unsigned char*>(h.desc), sizeof h.desc);
    secPrintf("   req-type     : %d (%s)\n", h.type, secReqTypeName(h.type));
    secPrintf("   req-id       : %d (pid:%d/seq:%d) \n", static_cast<int>(h.id),
              static_cast<int>(secReqIdPid(h.id)), static_cast<int>(secReqIdSeq(h.id)));
    secPrintf("   status       : %d (%s) \n", h.status, secResultName(h.status));
    secPrintf("   errcode      : %d (%s)\n", static_cast<int>(h.errClass),
              secErr_codeName(h.errClass));
    // A subcode has meaning only within its class, so both numbers are needed to find its name.
    secPrintf("   sub-errcode  : %d (%s)\n", static_cast<int>(h.subcode),
              secErr_subcodeName(h.errClass, h.subcode));
    secPrintf("   err-desc     : <%s>\n", desc);
    bool hex = true;
    char text[600];
    // A reply that is only a header, such as the one badSize leaves, skips the switch and so is
    // not reported as an unknown type.
    if (length > sizeof(SecRepHdr)) {
        switch (h.type) {
        case SEC_REQ_LOOKUP_SRVR:
            // The type is at 84, the name at 88 and the result behind the 64-byte name, at 152.
            if (length >= sizeof(SecLookupRep)) {
                secPrintf("  LOOKUP REP:\n");
                field(text, sizeof text, p + 88, kSecSrvrNameLen);
                secPrintf("   srvr name     : %s\n", text);
                secPrintf("   srvr type     : %d (%s)\n", static_cast<int>(u32At(p, 84)),
                          srvrText(u32At(p, 84)));
                secPrintf("   lookup result : %d (%s)\n", static_cast<int>(u32At(p, 152)),
                          secResultName(u32At(p, 152)));
            }
            break;
        case SEC_REQ_RAND_BYTES:
            hex = false;  // the random data stays out of the log
            // As with the CAPF start request, the flag is already cleared here, so even a reply
            // too short to decode is not dumped in hex.
            if (length >= 88) {
                secPrintf("  GET RAND BYTES REP:\n");
                secPrintf("   num bytes : %d\n", static_cast<int>(u32At(p, 84)));
                secPrintf("   (to avoid exposure, rand data is not printed)\n");
            }
            break;
        case SEC_REQ_VERIFY_FILE:
            // 84 + 128 + 128 + 4 = 344. The result is the last word, at 340.
            if (length >= 344) {
                secPrintf("  VERIFY REP:\n");
                field(text, sizeof text, p + 84, 128);
                secPrintf("   file path     : %s\n", text);
                field(text, sizeof text, p + 212, 128);
                secPrintf("   expected name : %s\n", text);
                secPrintf("   vfy result    : %d (%s)\n", static_cast<int>(u32At(p, 340)),
                          secResultName(u32At(p, 340)));
            }
            break;
        case SEC_REQ_CTL_INFO:
            if (length >= 312) {
                secPrintf("  CTL INFO REP:\n");
                secPrintf("   has CTL    : %s\n", u32At(p, 84) ? "YES" : "NO");
                secPrintf("   valid      : %s\n", u32At(p, 88) ? "YES" : "NO");
                secPrintf("   entries    : %d\n", static_cast<int>(u32At(p, 92)));
                // The length word comes after the bytes it describes: 20 bytes at 96, their length
                // at 116. The serial follows the same scheme, with 32 bytes at 272 and the length
                // at 304.
                hexLine("hash", p, 96, 20, 116);
                textLine("signer", p, 120, 80);
                textLine("issuer", p, 204, 64);
                hexLine("serial", p, 272, 32, 304);
                secPrintf("   timestamp  : %u\n", u32At(p, 308));
            }
            break;
        case SEC_REQ_CERT_INFO:
            // The start matches the CTL summary, but the issuer is 80 wide here, not 64. That
            // moves the serial to 288 and the two dates to the end.
            if (length >= 332) {
                secPrintf("  CERT INFO REP:\n");
                secPrintf("   cert type  : %d (%s)\n", static_cast<int>(u32At(p, 84)),
                          certText(u32At(p, 84)));
                secPrintf("   has cert   : %s\n", u32At(p, 88) ? "YES" : "NO");
                secPrintf("   valid      : %s\n", u32At(p, 92) ? "YES" : "NO");
                hexLine("hash", p, 96, 20, 116);
                textLine("subject", p, 120, 80);
                textLine("issuer", p, 204, 80);
                hexLine("serial", p, 288, 32, 320);
                secPrintf("   not before : %u (seconds, gmtime)\n", u32At(p, 324));
                secPrintf("   not after  : %u (seconds, gmtime)\n", u32At(p, 328));
            }
            break;
        case SEC_REQ_CTL_ITEM:
            // The limit is the size of the full reply, although the fields printed here end at
            // 196.
            if (length >= 452) {
                // Read as a signed number, so an invalid role of -1 prints as -1 and not as a huge
                // value.
                int32_t role = 0;
                memcpy(&role, p + 92, sizeof role);
                secPrintf("  CTL ITEM REP:\n");
                secPrintf("   item index  : %d\n", static_cast<int>(u32At(p, 84)));
                secPrintf("   has item    : %s\n", u32At(p, 88) ? "YES" : "NO");
                secPrintf("   item type   : %d (%s)\n", role, roleText(role));
                field(text, sizeof text, p + 96, 32);
                secPrintf("   ip addr     : %s\n", text[0] ? text : "(n/a)");
                field(text, sizeof text, p + 128, 64);
                secPrintf("   dns name    : %s\n", text[0] ? text : "(n/a)");
                secPrintf("   has cert    : %s\n", u32At(p, 192) ? "YES" : "NO");
            }
            break;
        case SEC_REQ_CAPF_GET:
            if (length >= 184) {
                secPrintf("  CAPF GET REP:\n");
                secPrintf("   index    : %d\n", static_cast<int>(u32At(p, 84)));
                // The entry starts at 88, behind the index, and its valid flag lies 92 bytes into
                // it, at 180. That makes it the last word of the 184.
                secPrintf("   valid    : %d\n", static_cast<int>(u32At(p, 88 + 92)));
                field(text, sizeof text, p + 88, 20);
                secPrintf("   ip       : %s\n", text);
                field(text, sizeof text, p + 108, 64);
                secPrintf("   dns      : %s\n", text);
                secPrintf("   port     : %d\n", static_cast<int>(u32At(p, 172)));
                secPrintf("   priority : %d\n", static_cast<int>(u32At(p, 176)));
            }
            break;
        case SEC_REQ_CAPF_STATUS:
            if (length >= 112) {
                int32_t reason = 0;
                // Signed like the role above, because the end reason is printed with its sign and
                // looked up as a signed number.
                memcpy(&reason, p + 108, sizeof reason);
                secPrintf("  CAPF STATUS REP:\n");
                field(text, sizeof text, p + 84, 20);
                secPrintf("   ip      : %s\n", text);
                secPrintf("   status  : %d\n", static_cast<int>(u32At(p, 104)));
                secPrintf("   reason  : %d (%s)\n", reason, endText(reason));
            }
            break;
        case SEC_REQ_MIDLET_VERIFY:
            // The echoed signature fills 212 to 723 and its length word is at 724, which puts the
            // result at 728. The signature is left out of the text lines but does appear in the
            // hex dump.
            if (length >= 732) {
                secPrintf("  Midlet Verify REP:\n");
                field(text, sizeof text, p + 84, 128);
                secPrintf("   filename : %s\n", text);
                secPrintf("   vfy result : %d (%s)\n", static_cast<int>(u32At(p, 728)),
                          secResultName(u32At(p, 728)));
            }
            break;
        case SEC_REQ_CTL_UPDATE:
            if (length >= 88) {
                secPrintf("  CTL UPDATE REP:\n");
                secPrintf("   update result  : %d (%s)\n", static_cast<int>(u32At(p, 84)),
                          secResultName(u32At(p, 84)));
            }
            break;
        default:
            // Reached only when a body is present, for a type that has no layout above. The raw
            // dump below can still show its bytes.
            secPrintf("   *** unknown rep type *** \n");
            break;
        }
    }
    // Header lines are printed whatever the flags say; these two govern the raw bytes alone.
    if (hex && withHex) {
        secPrintf("  REP DUMP (%d b):\n", static_cast<int>(length));
        secHexDump(p, length);
    }
    secPrintf("END SEC REP\n");
}
