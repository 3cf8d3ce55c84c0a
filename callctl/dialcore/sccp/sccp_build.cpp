// Builders and senders of every message the handset sends. Each builder takes the values it
// sends; which call, line or key they are is the caller's choice.
#include "sccp.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace {

// Turns the caller's values into complete outgoing messages and sends them. A builder lays a
// record over the start of SccpOutMsg through this template, which clears it and sets the id and
// length, and then fills in its fields; messages with trailing text or data go through
// startWithData, which checks the size first. A sender builds the message on its own stack and
// passes it through sendBuilt to SccpSendMessage, on channel 0 unless the caller names one.
// Nothing is kept between calls, so the message depends only on the arguments.
template <class T>
T* start(SccpOutMsg& m, uint32_t id) {
    static_assert(sizeof(T) <= sizeof m.bytes);
    // Only the record is cleared, not the whole buffer. Builders rely on this: a field they do not
    // set goes out as zero, while bytes after the record hold leftovers until they are written.
    memset(m.bytes, 0, sizeof(T));
    m.length = sizeof(T);
    auto* rec = reinterpret_cast<T*>(m.bytes);
    // The id is the first word of the message, copied as it lies in memory without a byte swap,
    // like the other words written here.
    memcpy(rec, &id, 4);
    return rec;
}

// Copies a text into a fixed field, cut to fit and NUL-padded.
void putText(char* field, size_t size, const char* text) {
    // Clearing first and copying at most size - 1 characters keeps the last byte NUL, so an
    // 80-byte field holds at most 79 characters. A null text leaves the field empty.
    memset(field, 0, size);
    if (text)
        strncpy(field, text, size - 1);
}

// The record is a plain byte array with no promised alignment, so the word is copied out rather
// than read through a pointer. The offset is in bytes and must not exceed 256, the last full word
// of the 260.
uint32_t rdPeg(const SccpJitterPegs& p, size_t off) {
    uint32_t v;
    memcpy(&v, p.bytes + off, 4);
    return v;
}

// Formats into a fixed field; a longer text is cut to fit, as the field demands.
__attribute__((format(printf, 3, 4))) void formatCut(char* out, size_t size, const char* fmt,
                                                     ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(out, size, fmt, ap);
    va_end(ap);
}

// Passes on SccpSendMessage's result: 1 when the whole frame went out, else 0. The length counts
// id and body, as that call expects.
int sendBuilt(SccpLink& l, const SccpOutMsg& m, int channel) {
    return SccpSendMessage(l, m.bytes, m.length, channel);
}

// Head plus a data field of `dataBytes` bytes; fails when the frame would be too long.
template <class Head>
Head* startWithData(SccpOutMsg& m, uint32_t id, uint32_t dataBytes, int& status) {
    // The head is subtracted from the limit instead of being added to dataBytes, because that sum
    // could wrap for a huge length and pass the check. On refusal the message is left untouched.
    if (dataBytes > kSccpMaxLength - sizeof(Head)) {
        status = SCCP_ERR_TOO_LONG;
        return nullptr;
    }
    Head* h = start<Head>(m, id);
    // Replaces the head-only length set by start. The data bytes are not cleared, so the caller
    // must write all of them directly after the head, or leftover stack contents would be sent.
    m.length = static_cast<uint32_t>(sizeof(Head)) + dataBytes;
    status = SCCP_OK;
    return h;
}

}  // namespace

// The prefix, twelve digits and the NUL fill the 16 bytes exactly. The precision stops the read
// after twelve characters, so a longer string cannot push the name past its field.
void sccpDeviceName(const SccpStationId& id, char out[16]) {
    memset(out, 0, 16);
    snprintf(out, 16, "QDN%.12s", id.macDigits);
}

int sccpBuild_idOnly(SccpOutMsg& m, uint32_t id) {
    start<SccpIdOnlyMsg>(m, id);
    return SCCP_OK;
}

int sccpBuild_word(SccpOutMsg& m, uint32_t id, uint32_t value) {
    start<SccpWordMsg>(m, id)->value = value;
    return SCCP_OK;
}

// The security mode only changes features2: 0x85 for nonsecure, 0x8D for authenticated and 0xAD
// for encrypted, which carries both added bits.
int sccpBuild_register(SccpOutMsg& m, const SccpStationId& st, uint32_t securityMode) {
    auto* r = start<SccpRegisterMsg>(m, SCCP_REGISTER);
    sccpDeviceName(st, r->deviceName);
    r->instance = 1;
    memcpy(r->ipAddr, st.ipAddr, 4);
    r->deviceType = kSccpDeviceTypeHandset;
    r->protocolVersion = kSccpRegisterProtocol;
    r->features1 = 0x60;
    r->features2 = 0x85;
    // Compares against nonsecure, so any other value sets this bit, including one outside the
    // enum.
    if (securityMode != SCCP_SEC_NONSECURE)
        r->features2 |= 0x08;
    if (securityMode == SCCP_SEC_ENCRYPTED)
        r->features2 |= 0x20;
    // The record's field decides how much is copied, so it must not grow beyond the 13 bytes of
    // SccpStationId::macDigits.
    memcpy(r->macDigits, st.macDigits, sizeof r->macDigits);
    return SCCP_OK;
}

int sccpBuild_keypadButton(SccpOutMsg& m, uint32_t key, uint32_t line, uint32_t callRef) {
    auto* r = start<SccpKeypadButtonMsg>(m, SCCP_KEYPAD_BUTTON);
    r->key = key;
    r->line = line;
    r->callRef = callRef;
    return SCCP_OK;
}

int sccpBuild_stimulus(SccpOutMsg& m, uint32_t stimulus, uint32_t instance, uint32_t callRef,
                       uint32_t status) {
    auto* r = start<SccpStimulusMsg>(m, SCCP_STIMULUS);
    r->stimulus = stimulus;
    r->instance = instance;
    r->callRef = callRef;
    r->status = status;
    return SCCP_OK;
}

int sccpBuild_offHook(SccpOutMsg& m, uint32_t line, uint32_t callRef) {
    auto* r = start<SccpLineCallMsg>(m, SCCP_OFFHOOK);
    r->line = line;
    r->callRef = callRef;
    return SCCP_OK;
}

// The message has the full record's size however many codecs are listed; unused entries stay zero
// and count tells how many are valid. The result is 3 entries, 8 with lbrCodec, or 11 with
// wideband as well.
int sccpBuild_capabilities(SccpOutMsg& m, const SccpCodecOptions& opt) {
    auto* r = start<SccpCapabilitiesMsg>(m, SCCP_CAPABILITIES_RES);
    uint32_t n = 0;
    // Appends at n without checking for room, so the caps array must hold the longest list built
    // below, which is 11 entries.
    auto add = [&](uint32_t cap, uint32_t frames, uint8_t extra0) {
        r->caps[n].payloadCapability = cap;
        r->caps[n].maxFramesPerPacket = frames;
        r->caps[n].extra[0] = extra0;
        ++n;
    };
    add(4, 40, 0);
    add(2, 40, 0);
    add(257, 40, 0);
    if (opt.lbrCodec) {
        add(11, 60, 0);
        add(12, 60, 0);
        add(15, 60, 0);
        add(16, 60, 0);
        add(25, 40, 0);
        // Wideband counts only inside the lbrCodec branch; set alone, it adds nothing.
        if (opt.wideband) {
            add(6, 40, 0);
            add(7, 40, 0);
            add(8, 40, 0);
        }
        // No iLBC (86): the DSP here has no coder for it, and a call
        // server that picked it would get a stream that cannot open.
    }
    r->count = n;
    return SCCP_OK;
}

// A text too long for its field is cut without an error, and a null text gives an empty field, so
// the result is SCCP_OK either way.
int sccpBuild_alarm(SccpOutMsg& m, uint32_t severity, const char* text, uint32_t param1,
                    uint32_t param2) {
    auto* r = start<SccpAlarmMsg>(m, SCCP_ALARM);
    r->severity = severity;
    putText(r->text, sizeof r->text, text);
    r->param1 = param1;
    r->param2 = param2;
    return SCCP_OK;
}

void sccpAlarmWaitingText(char out[80], const uint8_t serverAddr[4]) {
    formatCut(out, 80, "27: Waiting for Registering From %u.%u.%u.%u", serverAddr[0],
             serverAddr[1], serverAddr[2], serverAddr[3]);
}

void sccpAlarmStationText(char out[80], const char* deviceName, const char* loadName,
                          const char* lastError) {
    char load[64] = {};
    if (loadName) {
        // Works on a copy because the extension is cut in place and the caller's name is const.
        // Only the part after the last dot goes: "load.2.bin" becomes "load.2".
        strncpy(load, loadName, sizeof load - 1);
        if (char* dot = strrchr(load, '.'))
            *dot = '\0';
    }
    // The whole line is limited to 79 characters, so a long load name costs the end of the line
    // first, which is the last error. Null names print as empty.
    formatCut(out, 80, "Name=%s Load=%s Last=%s", deviceName ? deviceName : "", load,
             lastError ? lastError : "");
}

int sccpBuild_mcastRxAck(SccpOutMsg& m, uint32_t status, uint32_t streamId) {
    auto* r = start<SccpMcastRxAckMsg>(m, SCCP_MCAST_RX_ACK);
    r->status = status;
    r->streamId = streamId;
    return SCCP_OK;
}

// The address is copied byte for byte, while the port goes out as a whole 32-bit word with the
// value given.
int sccpBuild_openRxChannelAck(SccpOutMsg& m, uint32_t status, const uint8_t ipAddr[4],
                               uint32_t port, uint32_t passThruId, uint32_t callRef) {
    auto* r = start<SccpOpenRxChannelAckMsg>(m, SCCP_OPEN_RX_CHANNEL_ACK);
    r->status = status;
    memcpy(r->ipAddr, ipAddr, 4);
    r->port = port;
    r->passThruId = passThruId;
    r->callRef = callRef;
    return SCCP_OK;
}

// Fixed point with `fracBits` fraction bits as a decimal with four places.
static void formatFixed(char* out, size_t size, uint32_t value, uint32_t fracBits) {
    // For value 10240 with 12 fraction bits, whole is 10240 >> 12 = 2 and the rest is 2048, giving
    // 2048 * 10000 >> 12 = 5000, so the text is "2.5000". Further digits are dropped, not rounded.
    // The product is 64 bits wide because more than 18 fraction bits would overflow 32.
    const uint32_t whole = value >> fracBits;
    const uint64_t frac = (static_cast<uint64_t>(value & ((1u << fracBits) - 1)) * 10000) >>
                          fracBits;
    // The zero padding carries the value: a fraction of 100 must print as ".0100", since ".100"
    // would read ten times larger.
    snprintf(out, size, "%u.%04u", whole, static_cast<unsigned>(frac));
}

// Formats the quality part of the statistics from the raw counters. The four MLQK values have 12
// fraction bits and the CCR and ICR values 16, so a word must be paired with its own scale: 18432
// at offset 196 prints as 4.5000, while 32768 at offset 212 prints as 0.5000.
void sccpConnStatsText(char* out, size_t outSize, const SccpJitterPegs& pegs) {
    char v[8][24];
    formatFixed(v[0], sizeof v[0], rdPeg(pegs, 196), 12);
    formatFixed(v[1], sizeof v[1], rdPeg(pegs, 200), 12);
    formatFixed(v[2], sizeof v[2], rdPeg(pegs, 204), 12);
    formatFixed(v[3], sizeof v[3], rdPeg(pegs, 208), 12);
    formatFixed(v[5], sizeof v[5], rdPeg(pegs, 212), 16);
    formatFixed(v[6], sizeof v[6], rdPeg(pegs, 216), 16);
    formatFixed(v[7], sizeof v[7], rdPeg(pegs, 220), 16);
    // MLQKvr is the constant "0.95" and not a counter, which is why v[4] is neither filled nor
    // printed. CS and SCS are printed as signed numbers.
    snprintf(out, outSize,
             "MLQK=%s;MLQKav=%s;MLQKmn=%s;MLQKmx=%s;MLQKvr=%s;CCR=%s;ICR=%s;ICRmx=%s;"
             "CS=%d;SCS=%d",
             v[0], v[1], v[2], v[3], "0.95", v[5], v[6], v[7],
             static_cast<int>(rdPeg(pegs, 188)), static_cast<int>(rdPeg(pegs, 192)));
}

int sccpBuild_connStats(SccpOutMsg& m, const SccpConnStatsReqRec& req,
                        const SccpJitterPegs& pegs) {
    // The text is formatted before the message is started because its length decides the frame's
    // size. The buffer limits it to kSccpConnStatsTextMax characters.
    char text[kSccpConnStatsTextMax + 1];
    sccpConnStatsText(text, sizeof text, pegs);
    const auto textLen = static_cast<uint32_t>(strlen(text));
    int status;
    auto* r = startWithData<SccpConnStatsResHead>(m, SCCP_CONN_STATS_RES, textLen, status);
    if (!r)
        return status;
    // Copies as many bytes as the response field has, so the request's field must be at least that
    // large.
    memcpy(r->directoryNumber, req.directoryNumber, sizeof r->directoryNumber);
    r->callId = req.callId;
    r->processingType = req.processingType;
    // The counters do not lie in the order of the response fields: packets sent is at 8 but
    // received at 4, while octets sent is at 132 and received at 136.
    r->packetsSent = rdPeg(pegs, 8);
    r->octetsSent = rdPeg(pegs, 132);
    r->packetsReceived = rdPeg(pegs, 4);
    r->octetsReceived = rdPeg(pegs, 136);
    r->packetsLost = rdPeg(pegs, 24);
    r->jitter = rdPeg(pegs, 12);
    r->latency = rdPeg(pegs, 60);
    r->textLength = textLen;
    // Written without a terminator; textLength is what tells the receiver where the text ends.
    memcpy(m.bytes + sizeof(SccpConnStatsResHead), text, textLen);
    return SCCP_OK;
}

int sccpBuild_softKeyEvent(SccpOutMsg& m, uint32_t event, uint32_t line, uint32_t callRef) {
    auto* r = start<SccpSoftKeyEventMsg>(m, SCCP_SOFTKEY_EVENT);
    r->event = event;
    r->line = line;
    r->callRef = callRef;
    return SCCP_OK;
}

// Names the station with the same device name, instance, address and type as the register message,
// but carries no protocol version, features or MAC digits.
int sccpBuild_registerTokenReq(SccpOutMsg& m, const SccpStationId& st) {
    auto* r = start<SccpRegisterTokenReqMsg>(m, SCCP_REGISTER_TOKEN_REQ);
    sccpDeviceName(st, r->deviceName);
    r->instance = 1;
    memcpy(r->ipAddr, st.ipAddr, 4);
    r->deviceType = kSccpDeviceTypeHandset;
    return SCCP_OK;
}

namespace {

// A template because the plain and the version-1 heads are separate types that share these four
// field names.
template <class Head>
void putIds(Head* h, const SccpUserDataIds& ids) {
    h->appId = ids.appId;
    h->line = ids.line;
    h->callRef = ids.callRef;
    h->transactionId = ids.transactionId;
}

// For a new request the five extra fields are not written and stay at the zeros left by start,
// even when ids holds values for them.
void putV1Ids(SccpDeviceToUserDataV1Head* h, const SccpUserDataIds& ids, bool response) {
    putIds(h, ids);
    if (response) {   // the request's own values are echoed; a new request starts a sequence
        h->sequenceFlag = ids.sequenceFlag;
        h->displayPriority = ids.displayPriority;
        h->conferenceId = ids.conferenceId;
        h->appInstanceId = ids.appInstanceId;
        h->routingId = ids.routingId;
    }
}

// Data without terminator, at most 2000 bytes.
template <class Head>
int buildUserData(SccpOutMsg& m, uint32_t id, const SccpUserDataIds& ids, const char* data,
                  uint32_t dataLength) {
    // A nonzero length with null data is refused with the same status as an oversized one. Length
    // 0 is allowed with or without a pointer and gives a message of the head alone.
    if (dataLength > kSccpUserDataMax || (dataLength && !data))
        return SCCP_ERR_TOO_LONG;
    int status;
    Head* h = startWithData<Head>(m, id, dataLength, status);
    if (!h)
        return status;
    // Chosen at compile time because putV1Ids accepts only the version-1 head; an ordinary if
    // would not compile for the other one.
    if constexpr (std::is_same_v<Head, SccpDeviceToUserDataV1Head>)
        putV1Ids(h, ids, false);
    else
        putIds(h, ids);
    h->dataLength = dataLength;
    // With length 0 the pointer may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (dataLength)
        memcpy(m.bytes + sizeof(Head), data, dataLength);
    return SCCP_OK;
}

// Text with its terminator; the length word counts the terminator.
template <class Head>
int buildUserDataRes(SccpOutMsg& m, uint32_t id, const SccpUserDataIds& ids, const char* text) {
    char doc[512];
    // A null or empty text is answered with the default document, whose buffer has room even for
    // the longest two numbers. Since doc is local, the text has to be copied into the message
    // before returning.
    if (!text || !*text) {
        sccpUserDataResponseDoc(doc, sizeof doc, ids.appId, ids.transactionId);
        text = doc;
    }
    // The search stops at kSccpMaxLength, so an unterminated text is not read without end; it
    // yields one more than the limit and is refused below. "abc" gives 4, its terminator included.
    const size_t len = strnlen(text, kSccpMaxLength) + 1;
    if (len > kSccpMaxLength)
        return SCCP_ERR_TOO_LONG;
    const auto dataLength = static_cast<uint32_t>(len);
    int status;
    // Applies the tighter limit, since text and head together must fit the frame; the check above
    // covers the text alone.
    Head* h = startWithData<Head>(m, id, dataLength, status);
    if (!h)
        return status;
    if constexpr (std::is_same_v<Head, SccpDeviceToUserDataV1Head>)
        putV1Ids(h, ids, true);
    else
        putIds(h, ids);
    h->dataLength = dataLength;
    memcpy(m.bytes + sizeof(Head), text, dataLength);
    return SCCP_OK;
}

}  // namespace

// The two numbers form the name in the first item, so appId 7 and transactionId 12 give
// "SCCP_XML_7_12". Output longer than outSize is cut but still terminated.
void sccpUserDataResponseDoc(char* out, size_t outSize, uint32_t appId, uint32_t transactionId) {
    snprintf(out, outSize,
             "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\r\n"
             "<VarloIPPhoneResponse>\r\n"
             "\t<ResponseItem Status=\"0\" Data=\"\" URL=\"PushFile:SCCP_XML_%u_%u\"/>\r\n"
             "\t<ResponseItem Status=\"0\" Data=\"\" URL=\"\"/>\r\n"
             "\t<ResponseItem Status=\"0\" Data=\"\" URL=\"\"/>\r\n"
             "</VarloIPPhoneResponse>\r",
             appId, transactionId);
}

int sccpBuild_deviceToUserData(SccpOutMsg& m, const SccpUserDataIds& ids, const char* data,
                               uint32_t dataLength) {
    return buildUserData<SccpDeviceToUserDataHead>(m, SCCP_DEVICE_TO_USER_DATA, ids, data,
                                                   dataLength);
}

// Uses the same head as the request, but the text takes its terminator along and an empty one is
// replaced by the default document.
int sccpBuild_deviceToUserDataRes(SccpOutMsg& m, const SccpUserDataIds& ids, const char* text) {
    return buildUserDataRes<SccpDeviceToUserDataHead>(m, SCCP_DEVICE_TO_USER_DATA_RES, ids, text);
}

int sccpBuild_deviceToUserDataV1(SccpOutMsg& m, const SccpUserDataIds& ids, const char* data,
                                 uint32_t dataLength) {
    return buildUserData<SccpDeviceToUserDataV1Head>(m, SCCP_DEVICE_TO_USER_DATA_V1, ids, data,
                                                     dataLength);
}

int sccpBuild_deviceToUserDataResV1(SccpOutMsg& m, const SccpUserDataIds& ids,
                                    const char* text) {
    return buildUserDataRes<SccpDeviceToUserDataV1Head>(m, SCCP_DEVICE_TO_USER_DATA_RES_V1, ids,
                                                        text);
}

int sccpBuild_featureStatReq(SccpOutMsg& m, uint32_t instance, uint32_t blfOrDnd) {
    auto* r = start<SccpFeatureStatReqMsg>(m, SCCP_FEATURE_STAT_REQ);
    r->instance = instance;
    r->blfOrDnd = blfOrDnd;
    return SCCP_OK;
}

// The feature word is fixed at 1, and a number too long for its field is cut without an error.
int sccpBuild_presenceSubscribe(SccpOutMsg& m, uint32_t subscriptionId, uint32_t period,
                                const char* number) {
    auto* r = start<SccpPresenceSubscribeMsg>(m, SCCP_PRESENCE_SUBSCRIBE);
    r->subscriptionId = subscriptionId;
    r->feature = 1;
    r->period = period;
    putText(r->number, sizeof r->number, number);
    return SCCP_OK;
}

// ---- Senders ---------------------------------------------------------------------------------

int SccpSendKeepAlive(SccpLink& l, int channel) {
    SccpOutMsg m;
    sccpBuild_idOnly(m, SCCP_KEEPALIVE);
    return sendBuilt(l, m, channel);
}

int SccpSendRegister(SccpLink& l, const SccpStationId& st, uint32_t securityMode) {
    SccpOutMsg m;
    sccpBuild_register(m, st, securityMode);
    return sendBuilt(l, m, 0);
}

int SccpSendKeypadButton(SccpLink& l, uint32_t key, uint32_t line, uint32_t callRef) {
    SccpOutMsg m;
    sccpBuild_keypadButton(m, key, line, callRef);
    return sendBuilt(l, m, 0);
}

int SccpSendStimulus(SccpLink& l, uint32_t stimulus, uint32_t instance, uint32_t callRef,
                     uint32_t status) {
    SccpOutMsg m;
    sccpBuild_stimulus(m, stimulus, instance, callRef, status);
    return sendBuilt(l, m, 0);
}

int SccpSendOffHook(SccpLink& l, uint32_t line, uint32_t callRef) {
    SccpOutMsg m;
    sccpBuild_offHook(m, line, callRef);
    return sendBuilt(l, m, 0);
}

// Sends the same id as SccpSendOffHook, but as a bare id without the line and call words, so the
// message is shorter.
int SccpSendOffHookShort(SccpLink& l) {
    SccpOutMsg m;
    sccpBuild_idOnly(m, SCCP_OFFHOOK);
    return sendBuilt(l, m, 0);
}

int SccpSendOnHook(SccpLink& l) {
    SccpOutMsg m;
    sccpBuild_idOnly(m, SCCP_ONHOOK);
    return sendBuilt(l, m, 0);
}

int SccpSendSpeedDialStatReq(SccpLink& l, uint32_t instance) {
    SccpOutMsg m;
    sccpBuild_word(m, SCCP_SPEEDDIAL_STAT_REQ, instance);
    return sendBuilt(l, m, 0);
}

int SccpSendLineStatReq(SccpLink& l, uint32_t line) {
    SccpOutMsg m;
    sccpBuild_word(m, SCCP_LINE_STAT_REQ, line);
    return sendBuilt(l, m, 0);
}

int SccpSendTimeDateReq(SccpLink& l) {
    SccpOutMsg m;
    sccpBuild_idOnly(m, SCCP_TIMEDATE_REQ);
    return sendBuilt(l, m, 0);
}

int SccpSendButtonTemplateReq(SccpLink& l) {
    SccpOutMsg m;
    sccpBuild_idOnly(m, SCCP_BUTTON_TEMPLATE_REQ);
    return sendBuilt(l, m, 0);
}

int SccpSendCapabilities(SccpLink& l, const SccpCodecOptions& opt) {
    SccpOutMsg m;
    sccpBuild_capabilities(m, opt);
    return sendBuilt(l, m, 0);
}

int SccpSendAlarm(SccpLink& l, uint32_t severity, const char* text, uint32_t param1,
                  uint32_t param2) {
    SccpOutMsg m;
    sccpBuild_alarm(m, severity, text, param1, param2);
    return sendBuilt(l, m, 0);
}

int SccpSendMcastRxAck(SccpLink& l, uint32_t status, uint32_t streamId) {
    SccpOutMsg m;
    sccpBuild_mcastRxAck(m, status, streamId);
    // Logged before the send, so the line records the attempt and does not prove that the frame
    // went out.
    sccp_log(LOG_INFO, "<-|MRxAck[%i]=%d\n", static_cast<int>(streamId),
             static_cast<int>(status));
    return sendBuilt(l, m, 0);
}

int SccpSendOpenRxChannelAck(SccpLink& l, uint32_t status, const uint8_t ipAddr[4],
                             uint32_t port, uint32_t passThruId, uint32_t callRef) {
    SccpOutMsg m;
    sccpBuild_openRxChannelAck(m, status, ipAddr, port, passThruId, callRef);
    sccp_log(LOG_INFO, "<-|OpenRxChnAck: %d %d %d\n", static_cast<int>(passThruId),
             static_cast<int>(port), static_cast<int>(status));
    return sendBuilt(l, m, 0);
}

int SccpStationConnectionStatMsg(SccpLink& l, const SccpConnStatsReqRec& req,
                                 const SccpJitterPegs& pegs) {
    SccpOutMsg m;
    // A failed build and a failed send both return 0, so the caller cannot tell them apart.
    if (sccpBuild_connStats(m, req, pegs) != SCCP_OK)
        return 0;
    return sendBuilt(l, m, 0);
}

int SccpSendSoftKeySetReq(SccpLink& l) {
    SccpOutMsg m;
    sccpBuild_idOnly(m, SCCP_SOFTKEY_SET_REQ);
    return sendBuilt(l, m, 0);
}

int SccpSendSoftKeyEvent(SccpLink& l, uint32_t event, uint32_t line, uint32_t callRef) {
    SccpOutMsg m;
    sccpBuild_softKeyEvent(m, event, line, callRef);
    return sendBuilt(l, m, 0);
}

int SccpSendUnregister(SccpLink& l) {
    SccpOutMsg m;
    sccpBuild_idOnly(m, SCCP_UNREGISTER);
    return sendBuilt(l, m, 0);
}

int SccpSendSoftKeyTemplateReq(SccpLink& l) {
    SccpOutMsg m;
    sccpBuild_idOnly(m, SCCP_SOFTKEY_TEMPLATE_REQ);
    return sendBuilt(l, m, 0);
}

int SccpSendRegisterTokenReq(SccpLink& l, int channel, const SccpStationId& st) {
    SccpOutMsg m;
    sccpBuild_registerTokenReq(m, st);
    char name[16];
    // Built a second time for the log only; the message already carries its own copy.
    sccpDeviceName(st, name);
    sccp_log(LOG_DEBUG, "REGTOKEN:%s\n", name);
    return sendBuilt(l, m, channel);
}

int SccpSendHeadsetStatus(SccpLink& l, uint32_t mode) {
    SccpOutMsg m;
    sccpBuild_word(m, SCCP_HEADSET_STATUS, mode);
    return sendBuilt(l, m, 0);
}

int SccpSendRegisterAvailLines(SccpLink& l, uint32_t lineButtons) {
    SccpOutMsg m;
    // Values outside 1 to 6 become 1 rather than the nearest limit: 6 stays 6, but 0 and 9 both
    // send 1.
    sccpBuild_word(m, SCCP_REGISTER_AVAIL_LINES,
                   lineButtons < 1 || lineButtons > 6 ? 1 : lineButtons);
    return sendBuilt(l, m, 0);
}

int SccpSendDeviceToUserData(SccpLink& l, const SccpUserDataIds& ids, const char* data,
                             uint32_t dataLength) {
    SccpOutMsg m;
    if (sccpBuild_deviceToUserData(m, ids, data, dataLength) != SCCP_OK)
        return 0;
    // The data has no terminator, so the precision bounds the print. Logging after the build
    // matters: by then the length is within the limit, and null data can only come with length 0.
    sccp_log(LOG_INFO, "<-|UserData<%u:%u:%u:%u:%.*s>\n", ids.appId, ids.line, ids.callRef,
             ids.transactionId, static_cast<int>(dataLength), data ? data : "");
    return sendBuilt(l, m, 0);
}

int SccpSendDeviceToUserDataRes(SccpLink& l, const SccpUserDataIds& ids, const char* text) {
    SccpOutMsg m;
    if (sccpBuild_deviceToUserDataRes(m, ids, text) != SCCP_OK)
        return 0;
    uint32_t len;
    // Read back from the built message because the builder may have used the default document,
    // whose length the caller does not know. The offset 20 must stay in step with the place of
    // dataLength in the head.
    memcpy(&len, m.bytes + 20, 4);
    sccp_log(LOG_INFO, "<-|DtoUResID<%u:%u:%u:%u:%u>\n", ids.appId, ids.line, ids.callRef,
             ids.transactionId, len);
    return sendBuilt(l, m, 0);
}

int SccpSendDeviceToUserDataV1(SccpLink& l, const SccpUserDataIds& ids, const char* data,
                               uint32_t dataLength) {
    SccpOutMsg m;
    if (sccpBuild_deviceToUserDataV1(m, ids, data, dataLength) != SCCP_OK)
        return 0;
    // Unlike the plain version's log line, this one also prints the length ahead of the data.
    sccp_log(LOG_INFO, "<-|UserDataVer1<%u-%u:%u:%u:%u:%.*s>\n", ids.appId, ids.line,
             ids.callRef, ids.transactionId, dataLength, static_cast<int>(dataLength),
             data ? data : "");
    return sendBuilt(l, m, 0);
}

int SccpSendDeviceToUserDataResV1(SccpLink& l, const SccpUserDataIds& ids, const char* text) {
    SccpOutMsg m;
    if (sccpBuild_deviceToUserDataResV1(m, ids, text) != SCCP_OK)
        return 0;
    uint32_t len;
    // Relies on dataLength lying at the same offset in the version-1 head as in the plain one.
    memcpy(&len, m.bytes + 20, 4);
    sccp_log(LOG_INFO, "<-|DtoUResVer1ID<%u:%u:%u:%u:%u:%u:%u:%u>\n", ids.appId, ids.line,
             ids.callRef, ids.transactionId, len, ids.sequenceFlag, ids.displayPriority,
             ids.conferenceId);
    return sendBuilt(l, m, 0);
}

int SccpSendServiceUrlStatReq(SccpLink& l, uint32_t index) {
    SccpOutMsg m;
    sccpBuild_word(m, SCCP_SERVICE_URL_STAT_REQ, index);
    return sendBuilt(l, m, 0);
}

int SccpSendFeatureStatReq(SccpLink& l, uint32_t instance, uint32_t blfOrDnd) {
    SccpOutMsg m;
    sccpBuild_featureStatReq(m, instance, blfOrDnd);
    return sendBuilt(l, m, 0);
}

int SccpSendPresenceSubscribe(SccpLink& l, uint32_t subscriptionId, uint32_t period,
                              const char* number) {
    SccpOutMsg m;
    sccpBuild_presenceSubscribe(m, subscriptionId, period, number);
    return sendBuilt(l, m, 0);
}
