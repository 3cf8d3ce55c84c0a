// Decoders of the messages the handset receives, into checked records.
//
// Fixed fields past the end of a shorter body read as zero, as older call servers send shorter
// forms of some messages; lengths and counts that reach past the body are refused.
#include "sccp.h"

#include <syslog.h>

#include <cstring>

namespace {

// A body with bounds: every read is checked, bytes past the end read as zero.
struct Body {
    // Decoders receive this by const reference and never touch the message pointer arithmetic
    // themselves. p is borrowed from the caller's message, so a Body must not outlive that buffer.
    const uint8_t* p;
    uint32_t len;

    // Goes through copy and memcpy, so the offset needs no alignment and a word cut off by the end
    // keeps the bytes that are there. With len 6, u32(4) takes bytes 4 and 5 and zeroes for the
    // other two. The value is in the host's byte order; nothing is swapped.
    uint32_t u32(uint32_t off) const {
        uint8_t b[4] = {};
        copy(off, b, 4);
        uint32_t v;
        memcpy(&v, b, 4);
        return v;
    }
    uint16_t u16(uint32_t off) const {
        uint8_t b[2] = {};
        copy(off, b, 2);
        uint16_t v;
        memcpy(&v, b, 2);
        return v;
    }
    uint8_t u8(uint32_t off) const { return off < len ? p[off] : 0; }
    // Clears dst first, then copies only what the body holds, so dst is fully written even when
    // off lies past the end. The test off < len must come before len - off, which would wrap
    // otherwise. With len 50, copy(40, dst, 16) copies 10 bytes and leaves 6 zeroes.
    void copy(uint32_t off, void* dst, uint32_t n) const {
        memset(dst, 0, n);
        if (off < len)
            memcpy(dst, p + off, len - off < n ? len - off : n);
    }
    // A fixed text field of `size` bytes into dst of at least size + 1, ended at its first NUL.
    void text(uint32_t off, char* dst, uint32_t size) const {
        copy(off, dst, size);
        // The field may fill all of its bytes without a NUL, so the terminator goes one past them.
        // This is why dst needs the extra byte.
        dst[size] = '\0';
    }
    // Clamped to the end, so a body shorter than its fixed words gives an empty range and the
    // strings read from it come out empty.
    const uint8_t* at(uint32_t off) const { return p + (off < len ? off : len); }
    const uint8_t* end() const { return p + len; }
};

using Decoder = int (*)(const SccpDecodeCtx&, const Body&, SccpRxMsg&);

// For messages where the id alone is enough; the record's other fields stay as sccpDecode cleared
// them.
int decNone(const SccpDecodeCtx&, const Body&, SccpRxMsg&) { return SCCP_OK; }

int decWord(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    m.u.word.value = b.u32(0);
    return SCCP_OK;
}

// Takes only the first byte, but stores it in the same word record that decWord fills.
int decKeypadTone(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    m.u.word.value = b.u8(0);
    return SCCP_OK;
}

int decRegisterAck(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    auto& r = m.u.registerAck;
    r.keepAlive = b.u32(0);
    b.text(4, r.dateTemplate, 16);
    r.secondaryKeepAlive = b.u32(12);
    // The word at 16 is read twice: whole here, and then by byte, with its first byte as the
    // version and its last, at 19, as the features.
    r.protocolWord = b.u32(16);
    r.protocolVersion = b.u8(16);
    r.features = b.u8(19);
    return SCCP_OK;
}

// This and the other brace-initialised records are filled by position, so the order of the fields
// in the struct must match the order of the words here. Reordering the struct would move values
// between fields without a compile error.
int decStartTone(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    m.u.startTone = {b.u32(0), b.u32(4), b.u32(8), b.u32(12)};
    return SCCP_OK;
}

int decSetRinger(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    m.u.setRinger = {b.u32(0), b.u32(4), b.u32(8), b.u32(12)};
    return SCCP_OK;
}

int decSetLamp(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    m.u.setLamp = {b.u32(0), b.u32(4), b.u32(8)};
    return SCCP_OK;
}

// The call server's key and salt lengths are u16: anything above the 16 bytes kept is cut.
void cutKeyLengths(uint16_t& key, uint16_t& salt) {
    // Logged before the cut so that the message shows the lengths as received. One line covers
    // both, even if only one is too long.
    if (key > 16 || salt > 16)
        sccp_log(LOG_WARNING, "|->media key length %u, salt length %u: cut to 16\n", key, salt);
    if (key > 16) key = 16;
    if (salt > 16) salt = 16;
}

// Also decodes the multicast form of the message, as the table gives both ids this function.
int decStartMediaTx(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    auto& r = m.u.startMediaTx;
    r.conferenceId = b.u32(0);
    r.passThruId = b.u32(4);
    r.remoteAddr = b.u32(8);
    r.remotePort = b.u32(12);
    r.packetMs = b.u32(16);
    r.payloadCapability = b.u32(20);
    r.precedence = b.u8(24);
    r.silenceSuppression = b.u32(28);
    r.maxFramesPerPacket = b.u32(32);
    r.g723BitRate = b.u32(36);
    r.callRef = b.u32(40);
    r.encryptionAlgorithm = b.u32(44);
    r.keyLength = b.u16(48);
    r.saltLength = b.u16(50);
    // All 16 bytes are kept whatever the length says; a reader must go by keyLength. The salt ends
    // at byte 83, and bytes 84 to 99 are skipped before the next word is read.
    b.copy(52, r.key, 16);
    b.copy(68, r.salt, 16);
    r.rfc2833PayloadType = b.u32(100);
    r.furtherWord = b.u32(104);
    r.extra1 = b.u32(108);
    r.extra2 = b.u32(112);
    // Has to follow the reads of both lengths, as it changes them in place. After it neither can
    // exceed the 16 bytes held in the record.
    cutKeyLengths(r.keyLength, r.saltLength);
    return SCCP_OK;
}

int decConfIds(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    m.u.confIds = {b.u32(0), b.u32(4)};
    return SCCP_OK;
}

// Every field has a fixed place here, so each offset is the previous one plus its width: 0 + 40 =
// 40, 40 + 24 = 64. Changing a width means moving everything after it. altCallingNumber is not in
// this form and stays empty.
int decCallInfo(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    auto& r = m.u.callInfo;
    r.messageId = SCCP_CALL_INFO;
    b.text(0, r.callingName, 40);
    b.text(40, r.callingNumber, 24);
    b.text(64, r.calledName, 40);
    b.text(104, r.calledNumber, 24);
    r.line = b.u32(128);
    r.callRef = b.u32(132);
    r.callType = b.u32(136);
    b.text(140, r.origCalledName, 40);
    b.text(180, r.origCalledNumber, 24);
    b.text(204, r.lastRedirectName, 40);
    b.text(244, r.lastRedirectNumber, 24);
    r.origRedirectReason = b.u32(268);
    r.lastRedirectReason = b.u32(272);
    b.text(276, r.callingVoiceMailbox, 24);
    b.text(300, r.calledVoiceMailbox, 24);
    b.text(324, r.origCalledVoiceMailbox, 24);
    b.text(348, r.lastRedirectVoiceMailbox, 24);
    r.callInstance = b.u32(372);
    r.securityStatus = b.u32(376);
    r.restrictBits = b.u32(380);
    return SCCP_OK;
}

// Version-2 strings follow the fixed words one after another.
struct Strings {
    const uint8_t* p;
    const uint8_t* end;
    uint32_t unicode;
    // limit counts bytes without the terminator, so dst must hold limit + 1.
    void next(char* dst, uint32_t limit) { p = sccpCopyString(p, end, dst, limit, unicode); }
};

// Fills the same record as decCallInfo, with messageId telling the two forms apart. The words come
// first here, then numbers, mailboxes and names, and names may run to 120 bytes instead of 40.
int decCallInfoV2(const SccpDecodeCtx& ctx, const Body& b, SccpRxMsg& m) {
    auto& r = m.u.callInfo;
    r.messageId = SCCP_CALL_INFO_V2;
    r.line = b.u32(0);
    r.callRef = b.u32(4);
    r.callType = b.u32(8);
    r.origRedirectReason = b.u32(12);
    r.lastRedirectReason = b.u32(16);
    r.callInstance = b.u32(20);
    r.securityStatus = b.u32(24);
    r.restrictBits = b.u32(28);
    Strings s{b.at(32), b.end(), ctx.unicode};
    s.next(r.callingNumber, 24);
    // This string is on the wire only from protocol version 16. Reading it for an older version,
    // or skipping it for a newer one, would shift every later string by one field.
    if (ctx.protocolVersion >= 16)
        s.next(r.altCallingNumber, 24);
    s.next(r.calledNumber, 24);
    s.next(r.origCalledNumber, 24);
    s.next(r.lastRedirectNumber, 24);
    s.next(r.callingVoiceMailbox, 24);
    s.next(r.calledVoiceMailbox, 24);
    s.next(r.origCalledVoiceMailbox, 24);
    s.next(r.lastRedirectVoiceMailbox, 24);
    s.next(r.callingName, 120);
    s.next(r.calledName, 120);
    s.next(r.origCalledName, 120);
    s.next(r.lastRedirectName, 120);
    return SCCP_OK;
}

int decForwardStat(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    auto& r = m.u.forwardStat;
    r.active = b.u32(0);
    r.lineNumber = b.u32(4);
    r.fwdAllActive = b.u32(8);
    b.text(12, r.fwdAllNumber, 24);
    r.fwdBusyActive = b.u32(36);
    b.text(40, r.fwdBusyNumber, 24);
    r.fwdNoAnswerActive = b.u32(64);
    b.text(68, r.fwdNoAnswerNumber, 24);
    return SCCP_OK;
}

int decSpeedDialStat(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    auto& r = m.u.speedDialStat;
    r.number = b.u8(0);
    b.text(4, r.dirNumber, 24);
    b.text(28, r.displayName, 40);
    return SCCP_OK;
}

// Gives the same record as the fixed form, but the strings are packed: a dirNumber of 4 characters
// puts displayName at byte 9, not at 28.
int decSpeedDialStatV2(const SccpDecodeCtx& ctx, const Body& b, SccpRxMsg& m) {
    auto& r = m.u.speedDialStat;
    r.number = b.u8(0);
    Strings s{b.at(4), b.end(), ctx.unicode};
    s.next(r.dirNumber, 24);
    s.next(r.displayName, 40);
    return SCCP_OK;
}

int decLineStat(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    auto& r = m.u.lineStat;
    r.lineNumber = b.u8(0);
    b.text(4, r.dirNumber, 24);
    b.text(28, r.fqName, 40);
    b.text(68, r.label, 40);
    r.displayOptions = b.u32(108);
    return SCCP_OK;
}

// displayOptions moves ahead of the strings in this form, since nothing after a packed string has
// a fixed offset.
int decLineStatV2(const SccpDecodeCtx& ctx, const Body& b, SccpRxMsg& m) {
    auto& r = m.u.lineStat;
    r.lineNumber = b.u8(0);
    r.displayOptions = b.u32(4);
    Strings s{b.at(8), b.end(), ctx.unicode};
    s.next(r.dirNumber, 24);
    s.next(r.fqName, 40);
    s.next(r.label, 40);
    return SCCP_OK;
}

int decTimeDate(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    auto& r = m.u.timeDate;
    r = {b.u32(0),  b.u32(4),  b.u32(8),  b.u32(12), b.u32(16),
         b.u32(20), b.u32(24), b.u32(28), b.u32(32)};
    return SCCP_OK;
}

int decButtonTemplate(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    auto& r = m.u.buttonTemplate;
    r.offset = b.u32(0);
    r.count = b.u32(4);
    r.total = b.u32(8);
    // Walks all the slots rather than count of them. Each definition is two bytes, so i = 2 reads
    // bytes 16 and 17, and slots past the end of the body become zero pairs.
    for (uint32_t i = 0; i < kSccpButtonDefs; ++i)
        r.defs[i] = {b.u8(12 + 2 * i), b.u8(13 + 2 * i)};
    return SCCP_OK;
}

int decVersion(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    b.text(0, m.u.version.text, 16);
    return SCCP_OK;
}

int decRegisterReject(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    b.text(0, m.u.registerReject.text, 33);
    return SCCP_OK;
}

int decConnStatsReq(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    auto& r = m.u.connStatsReq;
    b.text(0, r.directoryNumber, 24);
    r.callId = b.u32(24);
    r.processingType = b.u32(28);
    return SCCP_OK;
}

// count keeps the number as sent, while entries is the number held in the record. Loops over entry
// must use entries.
int decSoftKeyTemplate(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    auto& r = m.u.softKeyTemplate;
    r.offset = b.u32(0);
    r.count = b.u32(4);
    r.total = b.u32(8);
    r.entries = r.count < kSccpSoftKeyTemplateMax ? r.count : kSccpSoftKeyTemplateMax;
    // The whole entries must be present, at 20 bytes each after 12 bytes of header: 3 entries need
    // 72 bytes. Without this check a short body would give blank keys instead of an error.
    if (12 + 20ull * r.entries > b.len)
        return SCCP_ERR_OVERRUN;
    for (uint32_t i = 0; i < r.entries; ++i) {
        // An entry is a 16-byte label followed by its event word, so entry 1 has its label at 32
        // and its event code at 48.
        b.text(12 + 20 * i, r.entry[i].label, 16);
        r.entry[i].eventCode = b.u32(12 + 20 * i + 16);
    }
    return SCCP_OK;
}

int decSoftKeySets(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    auto& r = m.u.softKeySets;
    r.offset = b.u32(0);
    r.count = b.u32(4);
    r.total = b.u32(8);
    // Unlike the template decoder, a count above the maximum is refused, not cut. The 64-bit
    // product cannot wrap, so the comparison with the length holds for any count.
    if (r.count > kSccpSoftKeySetMax || 12 + 48ull * r.count > b.len)
        return SCCP_ERR_OVERRUN;
    // Runs over the maximum, not count, so sets beyond the body are written as zeroes. Each set
    // takes 48 bytes, 16 of template indexes and 16 u16 values: set 1 starts at 60 and its info at
    // 76.
    for (uint32_t i = 0; i < kSccpSoftKeySetMax; ++i) {
        const uint32_t base = 12 + 48 * i;
        b.copy(base, r.sets[i].templateIndex, 16);
        for (uint32_t k = 0; k < 16; ++k)
            r.sets[i].info[k] = b.u16(base + 16 + 2 * k);
    }
    return SCCP_OK;
}

int decSelectSoftKeys(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    // Only the low 16 bits of the last word are kept, so 0x12345678 is stored as 0x5678.
    m.u.selectSoftKeys = {b.u32(0), b.u32(4), b.u32(8), b.u32(12) & 0xFFFF};
    return SCCP_OK;
}

int decCallState(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    m.u.callState = {b.u32(0), b.u32(4), b.u32(8), b.u32(12), b.u32(16), b.u32(20)};
    return SCCP_OK;
}

int decDisplayPrompt(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    auto& r = m.u.displayPrompt;
    r.timeout = b.u32(0);
    b.text(4, r.text, 32);
    r.line = b.u32(36);
    r.callRef = b.u32(40);
    return SCCP_OK;
}

// line and callRef come before the text here, whereas the fixed form has them after it, at 36 and
// 40.
int decDisplayPromptV2(const SccpDecodeCtx& ctx, const Body& b, SccpRxMsg& m) {
    auto& r = m.u.displayPrompt;
    r.timeout = b.u32(0);
    r.line = b.u32(4);
    r.callRef = b.u32(8);
    Strings s{b.at(12), b.end(), ctx.unicode};
    s.next(r.text, 32);
    return SCCP_OK;
}

int decClearPrompt(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    m.u.clearPrompt = {b.u32(0), b.u32(4)};
    return SCCP_OK;
}

// Shares the notify record with the priority forms; having no priority on the wire, it reports 0.
int decNotify(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    auto& r = m.u.notify;
    r.timeout = b.u32(0);
    r.priority = 0;
    b.text(4, r.text, 32);
    return SCCP_OK;
}

int decNotifyV2(const SccpDecodeCtx& ctx, const Body& b, SccpRxMsg& m) {
    auto& r = m.u.notify;
    r.timeout = b.u32(0);
    r.priority = 0;
    Strings s{b.at(4), b.end(), ctx.unicode};
    s.next(r.text, 32);
    return SCCP_OK;
}

// The priority word pushes the text to 8, against 4 in the plain form.
int decPriNotify(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    auto& r = m.u.notify;
    r.timeout = b.u32(0);
    r.priority = b.u32(4);
    b.text(8, r.text, 32);
    return SCCP_OK;
}

int decPriNotifyV2(const SccpDecodeCtx& ctx, const Body& b, SccpRxMsg& m) {
    auto& r = m.u.notify;
    r.timeout = b.u32(0);
    r.priority = b.u32(4);
    Strings s{b.at(8), b.end(), ctx.unicode};
    s.next(r.text, 32);
    return SCCP_OK;
}

int decDialedNumber(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    auto& r = m.u.dialedNumber;
    b.text(0, r.number, 24);
    r.line = b.u32(24);
    r.callRef = b.u32(28);
    return SCCP_OK;
}

// Reads the five words common to both forms and checks the data that follows them; dataOff is
// where the caller's form has its data.
int userData(const Body& b, SccpRxMsg& m, uint32_t dataOff) {
    auto& r = m.u.userData;
    r.appId = b.u32(0);
    r.line = b.u32(4);
    r.callRef = b.u32(8);
    r.transactionId = b.u32(12);
    r.dataLength = b.u32(16);
    // The first test keeps the subtraction from wrapping when the body ends before the data. With
    // a body of 30 bytes and dataOff 20, a dataLength of 10 passes and 11 is refused.
    if (dataOff > b.len || r.dataLength > b.len - dataOff)
        return SCCP_ERR_OVERRUN;
    // Points into the received message, with no copy made, so the data is valid only as long as
    // the caller keeps that buffer. It is not NUL-terminated by this code; use dataLength.
    r.data = b.p + dataOff;
    return SCCP_OK;
}

int decUserData(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) { return userData(b, m, 20); }

// The five extra words sit between the common ones and the data, which moves the data from 20 to
// 40. They are stored before the check, so they are set even when the data is refused.
int decUserDataV1(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    auto& r = m.u.userData;
    r.sequenceFlag = b.u32(20);
    r.displayPriority = b.u32(24);
    r.conferenceId = b.u32(28);
    r.appInstanceId = b.u32(32);
    r.routingId = b.u32(36);
    return userData(b, m, 40);
}

int decFeatureStat(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    auto& r = m.u.featureStat;
    r.instance = b.u8(0);
    r.featureType = b.u8(4);
    b.text(8, r.text, 40);
    r.status = b.u32(48);
    return SCCP_OK;
}

// The status word precedes the text in this form, at 8 instead of 48.
int decFeatureStatV2(const SccpDecodeCtx& ctx, const Body& b, SccpRxMsg& m) {
    auto& r = m.u.featureStat;
    r.instance = b.u8(0);
    r.featureType = b.u8(4);
    r.status = b.u32(8);
    Strings s{b.at(12), b.end(), ctx.unicode};
    s.next(r.text, 40);
    return SCCP_OK;
}

int decSendDtmf(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    m.u.dtmfTone = {b.u32(0), b.u32(4), b.u32(8)};
    return SCCP_OK;
}

int decServiceUrl(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    auto& r = m.u.serviceUrlStat;
    r.instance = b.u32(0);
    b.text(4, r.url, 256);
    b.text(260, r.displayName, 40);
    return SCCP_OK;
}

int decServiceUrlV2(const SccpDecodeCtx& ctx, const Body& b, SccpRxMsg& m) {
    auto& r = m.u.serviceUrlStat;
    r.instance = b.u32(0);
    Strings s{b.at(4), b.end(), ctx.unicode};
    s.next(r.url, 256);
    s.next(r.displayName, 40);
    return SCCP_OK;
}

int decCallSelect(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    m.u.callSelectStat = {b.u32(0), b.u32(4)};
    return SCCP_OK;
}

// Bytes 4 to 11 lie between the two words and are not kept.
int decBlfSubscribeRes(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    m.u.blfSubscribeRes = {b.u32(0), b.u32(12)};
    return SCCP_OK;
}

// The word at 4 is skipped.
int decBlfStatus(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    m.u.blfStatus = {b.u32(0), b.u32(8)};
    return SCCP_OK;
}

// Same key handling as decStartMediaTx, at other offsets: the salt ends at byte 67 and reading
// resumes at 84.
int decOpenRxChannel(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    auto& r = m.u.openRxChannel;
    r.conferenceId = b.u32(0);
    r.passThruId = b.u32(4);
    r.packetMs = b.u32(8);
    r.payloadCapability = b.u32(12);
    r.echoCancel = b.u32(16);
    r.g723BitRate = b.u32(20);
    r.callRef = b.u32(24);
    r.encryptionAlgorithm = b.u32(28);
    r.keyLength = b.u16(32);
    r.saltLength = b.u16(34);
    b.copy(36, r.key, 16);
    b.copy(52, r.salt, 16);
    r.rfc2833PayloadType = b.u32(84);
    r.furtherWord = b.u32(88);
    r.extra1 = b.u32(92);
    r.extra2 = b.u32(96);
    cutKeyLengths(r.keyLength, r.saltLength);
    return SCCP_OK;
}

int decStartMcastRx(const SccpDecodeCtx&, const Body& b, SccpRxMsg& m) {
    m.u.startMcastRx = {b.u32(0), b.u32(4), b.u32(8), b.u32(12), b.u32(16), b.u32(20)};
    return SCCP_OK;
}

// A null decode marks an id that has no decoder; sccpDecode tests for it.
struct DecodeEntry {
    Decoder decode;
    uint32_t v1Id;   // 0: the id itself
};

// Builds the table indexed by message id. Ids not set here keep a null decoder from t{}. Setting
// an id twice keeps the last entry without a warning.
constexpr auto makeTable() {
    struct Table { DecodeEntry e[kSccpMsgIdLimit]; } t{};
    // Zero is resolved to the id here, so a stored v1Id can be used directly. A version-2 entry
    // names its older counterpart, letting users of the record treat both forms as one message.
    auto set = [&](uint32_t id, Decoder d, uint32_t v1 = 0) { t.e[id] = {d, v1 ? v1 : id}; };
    set(SCCP_KEYPAD_BUTTON, decKeypadTone);        // keypad tone request, made up locally
    set(SCCP_FORWARD_STAT_REQ, decWord);           // station requests answered from the cache
    set(SCCP_SPEEDDIAL_STAT_REQ, decWord);
    set(SCCP_LINE_STAT_REQ, decWord);
    set(SCCP_BUTTON_TEMPLATE_REQ, decNone);
    set(SCCP_SERVER_REQ, decNone);
    set(SCCP_REGISTER_ACK, decRegisterAck);
    set(SCCP_START_TONE, decStartTone);
    set(SCCP_STOP_TONE, decNone);
    set(SCCP_SET_RINGER, decSetRinger);
    set(SCCP_SET_LAMP, decSetLamp);
    set(SCCP_SET_SPEAKER_MODE, decNone);
    set(SCCP_SET_MICRO_MODE, decWord);
    set(SCCP_START_MEDIA_TX, decStartMediaTx);
    set(SCCP_STOP_MEDIA_TX, decConfIds);
    set(SCCP_CALL_INFO, decCallInfo);
    set(SCCP_FORWARD_STAT, decForwardStat);
    set(SCCP_SPEEDDIAL_STAT, decSpeedDialStat);
    set(SCCP_LINE_STAT, decLineStat);
    set(SCCP_CONFIG_STAT, decNone);
    set(SCCP_DEFINE_TIME_DATE, decTimeDate);
    set(SCCP_BUTTON_TEMPLATE, decButtonTemplate);
    set(SCCP_VERSION, decVersion);
    set(SCCP_DISPLAY_TEXT, decNone);
    set(SCCP_CLEAR_DISPLAY, decNone);
    set(SCCP_CAPABILITIES_REQ, decNone);
    set(SCCP_REGISTER_REJECT, decRegisterReject);
    set(SCCP_RESET, decWord);
    set(SCCP_KEEPALIVE_ACK, decNone);
    set(SCCP_START_MCAST_RX, decStartMcastRx);
    set(SCCP_START_MCAST_TX, decStartMediaTx);
    set(SCCP_STOP_MCAST_RX, decConfIds);
    set(SCCP_STOP_MCAST_TX, decConfIds);
    set(SCCP_OPEN_RX_CHANNEL, decOpenRxChannel);
    set(SCCP_CLOSE_RX_CHANNEL, decConfIds);
    set(SCCP_CONN_STATS_REQ, decConnStatsReq);
    set(SCCP_SOFTKEY_TEMPLATE, decSoftKeyTemplate);
    set(SCCP_SOFTKEY_SETS, decSoftKeySets);
    set(SCCP_SELECT_SOFTKEYS, decSelectSoftKeys);
    set(SCCP_CALL_STATE, decCallState);
    set(SCCP_DISPLAY_PROMPT, decDisplayPrompt);
    set(SCCP_CLEAR_PROMPT, decClearPrompt);
    set(SCCP_DISPLAY_NOTIFY, decNotify);
    set(SCCP_CLEAR_NOTIFY, decNone);
    set(SCCP_ACTIVATE_CALLPLANE, decNone);
    set(SCCP_DEACTIVATE_CALLPLANE, decNone);
    set(SCCP_UNREGISTER_ACK, decWord);
    set(SCCP_BACKSPACE_REQ, decNone);
    set(SCCP_REGISTER_TOKEN_ACK, decNone);
    set(SCCP_REGISTER_TOKEN_REJECT, decWord);
    set(SCCP_DIALED_NUMBER, decDialedNumber);
    set(SCCP_USER_TO_DEVICE_DATA, decUserData);
    set(SCCP_FEATURE_STAT, decFeatureStat);
    set(SCCP_DISPLAY_PRI_NOTIFY, decPriNotify);
    set(SCCP_CLEAR_PRI_NOTIFY, decNone);
    set(SCCP_SEND_DTMF_TONE, decSendDtmf);
    set(SCCP_SERVICE_URL_STAT, decServiceUrl);
    set(SCCP_CALL_SELECT_STAT, decCallSelect);
    set(SCCP_USER_TO_DEVICE_DATA_V1, decUserDataV1);
    set(SCCP_DISPLAY_NOTIFY_V2, decNotifyV2, SCCP_DISPLAY_NOTIFY);
    set(SCCP_DISPLAY_PRI_NOTIFY_V2, decPriNotifyV2, SCCP_DISPLAY_PRI_NOTIFY);
    set(SCCP_DISPLAY_PROMPT_V2, decDisplayPromptV2, SCCP_DISPLAY_PROMPT);
    set(SCCP_FEATURE_STAT_V2, decFeatureStatV2, SCCP_FEATURE_STAT);
    set(SCCP_LINE_STAT_V2, decLineStatV2, SCCP_LINE_STAT);
    set(SCCP_SERVICE_URL_STAT_V2, decServiceUrlV2, SCCP_SERVICE_URL_STAT);
    set(SCCP_SPEEDDIAL_STAT_V2, decSpeedDialStatV2, SCCP_SPEEDDIAL_STAT);
    set(SCCP_CALL_INFO_V2, decCallInfoV2, SCCP_CALL_INFO);
    set(SCCP_BLF_SUBSCRIBE_RES, decBlfSubscribeRes);
    set(SCCP_BLF_STATUS, decBlfStatus);
    return t;
}

// Evaluated at compile time, so an id at or above kSccpMsgIdLimit fails the build, and the table
// is ready before any code runs.
constexpr auto kDecoders = makeTable();

// Length of the UTF-8 sequence a lead byte starts (1 for a byte that starts none).
uint32_t utf8SeqLen(uint8_t lead) {
    // Each mask keeps the length bits and the zero after them: 0xC3 & 0xE0 is 0xC0, so 2 bytes;
    // 0xE2 & 0xF0 is 0xE0, so 3. A continuation byte such as 0x82 matches none and counts as 1.
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

}  // namespace

// Copies one string of at most limit bytes and returns where the next begins. dst needs limit + 1
// bytes and src must not be past end; when they are equal, dst becomes empty and end is returned.
const uint8_t* sccpCopyString(const uint8_t* src, const uint8_t* end, char* dst, uint32_t limit,
                              uint32_t unicode) {
    uint32_t n = 0;
    const uint8_t* p = src;
    while (p < end && *p && n < limit) {
        uint32_t seq = 1;
        // Without the unicode flag each byte stands alone, so the cut at limit may fall anywhere.
        if (unicode && *p > 128)
            seq = utf8SeqLen(*p);
        // limit counts bytes, not characters: with limit 24 and 23 bytes copied, a 2-byte sequence
        // stops the copy and the result is 23 bytes long. The second test keeps the reads below
        // from passing end.
        if (seq > limit - n || seq > static_cast<uint32_t>(end - p))
            break;   // never split a sequence
        bool whole = true;
        // A NUL inside a sequence is the end of the string, so the broken sequence is dropped and
        // the bytes of the next string are not drawn into this one.
        for (uint32_t i = 1; i < seq; ++i)
            whole = whole && p[i] != 0;
        if (!whole)
            break;
        memcpy(dst + n, p, seq);
        n += seq;
        p += seq;
    }
    dst[n] = '\0';
    // Past the string's own NUL, wherever the copy stopped.
    const void* nul = memchr(src, 0, static_cast<size_t>(end - src));
    // The search starts at src so that a cut string still leaves the cursor on the next one: 30
    // characters with limit 24 copy 24 bytes and return src + 31. With no NUL left the result is
    // end, which makes the following strings empty.
    return nul ? static_cast<const uint8_t*>(nul) + 1 : end;
}

// Entry point: clears the record, reads the id word and hands the rest to the table's decoder. The
// result is SCCP_OK or the error that stopped it; on an overrun, out may be partly filled.
int sccpDecode(const SccpDecodeCtx& ctx, const uint8_t* msg, uint32_t len, SccpRxMsg& out) {
    // Decoders set only the fields their form carries and rely on the rest being zero, so this
    // must come first. It also needs SccpRxMsg to stay a plain type that can be cleared by bytes.
    memset(&out, 0, sizeof out);
    // The id copy and len - 4 below depend on kSccpMinLength being at least 4.
    if (!msg || len < kSccpMinLength)
        return SCCP_ERR_SHORT;
    memcpy(&out.id, msg, 4);
    out.bodyLength = len - 4;
    // The range test must come first, as the id is from the wire and indexes the table. An unknown
    // message still leaves its id and bodyLength in out for the caller, with v1Id zero.
    if (out.id >= kSccpMsgIdLimit || !kDecoders.e[out.id].decode)
        return SCCP_ERR_UNKNOWN;
    const DecodeEntry& e = kDecoders.e[out.id];
    out.v1Id = e.v1Id;
    const Body body{msg + 4, len - 4};
    return e.decode(ctx, body, out);
}
