// sccp_codec_peer HOST PORT: connects to a call server, sends a fixed set of messages built by
// the handset's codec, then decodes everything the server sends with the codec's decoder and
// prints one JSON line per message on stdout, until the server closes the connection.
#include "sccp.h"

#include "json_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Goes to stderr so that stdout carries nothing but the JSON lines the test parses. The prefix
// shows the priority as a bare number, and no line end is added, so one appears only when fmt
// brings its own.
void logToStderr(int priority, const char* fmt, va_list ap) {
    fprintf(stderr, "sccp[%d] ", priority);
    vfprintf(stderr, fmt, ap);
}

// ---- JSON output --------------------------------------------------------------------------

void jsonIp(Json& j, const char* k, uint32_t inMemory) {
    // The address is taken apart byte by byte in memory order, with no shifts, so the text is the
    // same on a little-endian and a big-endian host. Bytes C0 A8 01 02 in memory print as
    // 192.168.1.2.
    uint8_t b[4];
    memcpy(b, &inMemory, 4);
    char t[16];
    snprintf(t, sizeof t, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    j.str(k, t, sizeof t);
}

// Field names are the simulator's, so the test compares without a map.
using Printer = void (*)(Json& j, const SccpRxMsg& m);

// Shared by the four messages in kPrinters whose body is read as a single word: micro mode, reset,
// unregister ack and register token reject. They all come out under the same key, so only the id
// tells them apart.
void pWord(Json& j, const SccpRxMsg& m) { j.num("value", m.u.word.value); }

// Text members go to j.str with sizeof the member as the bound, here and in the printers below.
// That is the field's capacity only while the member is an array; turned into a pointer, it would
// pass the pointer's size instead.
void pRegisterAck(Json& j, const SccpRxMsg& m) {
    const SccpRegisterAckRec& r = m.u.registerAck;
    j.num("keepalive", r.keepAlive);
    j.str("date_template", r.dateTemplate, sizeof r.dateTemplate);
    j.num("secondary_keepalive", r.secondaryKeepAlive);
    j.num("protocol_version", r.protocolVersion);
    j.num("features", r.features);
}

void pStartTone(Json& j, const SccpRxMsg& m) {
    const SccpStartToneRec& r = m.u.startTone;
    j.num("tone", r.tone);
    j.num("direction", r.direction);
    j.num("line", r.line);
    j.num("call_ref", r.callRef);
}

void pSetRinger(Json& j, const SccpRxMsg& m) {
    const SccpSetRingerRec& r = m.u.setRinger;
    j.num("mode", r.ringMode);
    j.num("duration", r.ringDuration);
    j.num("line", r.line);
    j.num("call_ref", r.callRef);
}

void pSetLamp(Json& j, const SccpRxMsg& m) {
    j.num("stimulus", m.u.setLamp.stimulus);
    j.num("stimulus_instance", m.u.setLamp.instance);
    j.num("lamp_mode", m.u.setLamp.lampMode);
}

// Serves both the unicast and the multicast start message, and reads u.startMediaTx for either.
// The decoder therefore has to fill that one union member for both ids.
void pStartMediaTx(Json& j, const SccpRxMsg& m) {
    const SccpStartMediaTxRec& r = m.u.startMediaTx;
    j.num("conference_id", r.conferenceId);
    j.num("pass_through_id", r.passThruId);
    jsonIp(j, "remote_ip", r.remoteAddr);
    j.num("remote_port", r.remotePort);
    j.num("packet_ms", r.packetMs);
    j.num("payload_capability", r.payloadCapability);
    j.num("precedence", r.precedence);
    j.num("silence_suppression", r.silenceSuppression);
    j.num("max_frames_per_packet", r.maxFramesPerPacket);
    j.num("g723_bitrate", r.g723BitRate);
    j.num("call_ref", r.callRef);
    j.num("encryption_algorithm", r.encryptionAlgorithm);
    j.num("key_length", r.keyLength);
    j.num("salt_length", r.saltLength);
    // Key and salt are dumped at their full array size, not cut to key_length and salt_length, so
    // the test also sees the bytes beyond the stated lengths.
    j.hex("key", r.key, sizeof r.key);
    j.hex("salt", r.salt, sizeof r.salt);
    j.num("rfc2833_payload", r.rfc2833PayloadType);
    // The last three members are printed under numbered keys. pOpenRx has members with the same
    // names but prints them as word88, word92 and word96, so the keys can't be copied from one
    // printer to the other.
    j.num("word104", r.furtherWord);
    j.num("word108", r.extra1);
    j.num("word112", r.extra2);
}

// Used for the four stop and close messages in kPrinters, all of which are read through u.confIds.
void pConfIds(Json& j, const SccpRxMsg& m) {
    j.num("conference_id", m.u.confIds.conferenceId);
    j.num("pass_through_id", m.u.confIds.passThruId);
}

void pCallInfo(Json& j, const SccpRxMsg& m) {
    const SccpCallInfoRecord& r = m.u.callInfo;
    j.num("line", r.line);
    j.num("call_ref", r.callRef);
    j.num("call_type", r.callType);
    j.num("orig_redirect_reason", r.origRedirectReason);
    j.num("last_redirect_reason", r.lastRedirectReason);
    j.num("call_instance", r.callInstance);
    j.num("security_status", r.securityStatus);
    j.num("restriction", r.restrictBits);
    j.str("calling_number", r.callingNumber, sizeof r.callingNumber);
    j.str("alt_calling_number", r.altCallingNumber, sizeof r.altCallingNumber);
    j.str("called_number", r.calledNumber, sizeof r.calledNumber);
    j.str("orig_called_number", r.origCalledNumber, sizeof r.origCalledNumber);
    j.str("last_redirect_number", r.lastRedirectNumber, sizeof r.lastRedirectNumber);
    j.str("calling_voicemail", r.callingVoiceMailbox, sizeof r.callingVoiceMailbox);
    j.str("called_voicemail", r.calledVoiceMailbox, sizeof r.calledVoiceMailbox);
    j.str("orig_called_voicemail", r.origCalledVoiceMailbox, sizeof r.origCalledVoiceMailbox);
    j.str("last_redirect_voicemail", r.lastRedirectVoiceMailbox,
          sizeof r.lastRedirectVoiceMailbox);
    j.str("calling_name", r.callingName, sizeof r.callingName);
    j.str("called_name", r.calledName, sizeof r.calledName);
    j.str("orig_called_name", r.origCalledName, sizeof r.origCalledName);
    j.str("last_redirect_name", r.lastRedirectName, sizeof r.lastRedirectName);
}

void pForwardStat(Json& j, const SccpRxMsg& m) {
    const SccpForwardStatRec& r = m.u.forwardStat;
    j.num("active", r.active);
    j.num("line", r.lineNumber);
    j.num("fwd_all_active", r.fwdAllActive);
    j.str("fwd_all_number", r.fwdAllNumber, sizeof r.fwdAllNumber);
    j.num("fwd_busy_active", r.fwdBusyActive);
    j.str("fwd_busy_number", r.fwdBusyNumber, sizeof r.fwdBusyNumber);
    j.num("fwd_noanswer_active", r.fwdNoAnswerActive);
    j.str("fwd_noanswer_number", r.fwdNoAnswerNumber, sizeof r.fwdNoAnswerNumber);
}

void pSpeedDial(Json& j, const SccpRxMsg& m) {
    const SccpSpeedDialStatRec& r = m.u.speedDialStat;
    j.num("number", r.number);
    j.str("directory_number", r.dirNumber, sizeof r.dirNumber);
    j.str("display_name", r.displayName, sizeof r.displayName);
}

void pLineStat(Json& j, const SccpRxMsg& m) {
    const SccpLineStatRec& r = m.u.lineStat;
    j.num("line", r.lineNumber);
    j.str("directory_number", r.dirNumber, sizeof r.dirNumber);
    j.str("fq_name", r.fqName, sizeof r.fqName);
    j.str("label", r.label, sizeof r.label);
    j.num("display_options", r.displayOptions);
}

void pTimeDate(Json& j, const SccpRxMsg& m) {
    const SccpDefineTimeDateRec& r = m.u.timeDate;
    j.num("year", r.year);
    j.num("month", r.month);
    j.num("day_of_week", r.dayOfWeek);
    j.num("day", r.day);
    j.num("hour", r.hour);
    j.num("minute", r.minute);
    j.num("second", r.second);
    j.num("millisecond", r.milliseconds);
    j.num("system_time", r.systemTime);
}

// Builds the nested array as text and hands it over through j.raw, because it must land in the
// output as JSON and not as a quoted string.
void pButtonTemplate(Json& j, const SccpRxMsg& m) {
    const SccpButtonTemplateRec& r = m.u.buttonTemplate;
    j.num("offset", r.offset);
    j.num("count", r.count);
    j.num("total", r.total);
    std::string a = "[";
    // Walks the whole defs array whatever count says, so the list has kSccpButtonDefs elements in
    // every message. Compare it with a full-length list, not with count elements.
    for (uint32_t i = 0; i < kSccpButtonDefs; i++) {
        if (i)
            a += ", ";
        // Only numbers are inserted, so nothing needs escaping. An entry with instance 1 and type
        // 9 becomes {"instance": 1, "type": 9}.
        a += "{\"instance\": " + std::to_string(r.defs[i].instance) + ", \"type\": " +
             std::to_string(r.defs[i].type) + "}";
    }
    j.raw("buttons", a + "]");
}

void pVersion(Json& j, const SccpRxMsg& m) {
    j.str("version", m.u.version.text, sizeof m.u.version.text);
}

void pRegisterReject(Json& j, const SccpRxMsg& m) {
    j.str("text", m.u.registerReject.text, sizeof m.u.registerReject.text);
}

void pConnStatsReq(Json& j, const SccpRxMsg& m) {
    const SccpConnStatsReqRec& r = m.u.connStatsReq;
    j.str("directory_number", r.directoryNumber, sizeof r.directoryNumber);
    j.num("call_id", r.callId);
    j.num("processing_type", r.processingType);
}

void pSoftKeyTemplate(Json& j, const SccpRxMsg& m) {
    const SccpSoftKeyTemplateRec& r = m.u.softKeyTemplate;
    j.num("offset", r.offset);
    j.num("count", r.count);
    j.num("total", r.total);
    std::string a = "[";
    // The bound is r.entries, not the count printed above, and the second test keeps the index
    // inside the entry array should entries ever be larger than it.
    for (uint32_t i = 0; i < r.entries && i < kSccpSoftKeyTemplateMax; i++) {
        // Each key gets a Json of its own, so its label is written by the same str method as other
        // text. Json.s holds the members without the outer braces, which is why they are added
        // here.
        Json e;
        e.str("label", r.entry[i].label, sizeof r.entry[i].label);
        e.num("event", r.entry[i].eventCode);
        a += (i ? ", {" : "{") + e.s + "}";
    }
    j.raw("keys", a + "]");
}

void pSoftKeySets(Json& j, const SccpRxMsg& m) {
    const SccpSoftKeySetsRec& r = m.u.softKeySets;
    j.num("offset", r.offset);
    j.num("count", r.count);
    j.num("total", r.total);
    std::string a = "[";
    // Here count itself is the bound, capped at the array size: with a count above
    // kSccpSoftKeySetMax the loop stops at the maximum, while the count printed above still shows
    // the received value.
    for (uint32_t i = 0; i < r.count && i < kSccpSoftKeySetMax; i++) {
        a += i ? ", [" : "[";
        // All 16 indexes of a set are printed, whatever they hold, so each inner list has the same
        // length.
        for (int k = 0; k < 16; k++)
            a += (k ? ", " : "") + std::to_string(r.sets[i].templateIndex[k]);
        a += "]";
    }
    j.raw("template_indexes", a + "]");
}

void pSelectSoftKeys(Json& j, const SccpRxMsg& m) {
    const SccpSelectSoftKeysRec& r = m.u.selectSoftKeys;
    j.num("line", r.line);
    j.num("call_ref", r.callRef);
    j.num("set_index", r.setIndex);
    j.num("valid_mask", r.validMask);
}

void pCallState(Json& j, const SccpRxMsg& m) {
    const SccpCallStateRec& r = m.u.callState;
    j.num("state", r.state);
    j.num("line", r.line);
    j.num("call_ref", r.callRef);
    j.num("privacy", r.privacy);
    j.num("precedence_level", r.precedenceLevel);
    j.num("precedence_domain", r.precedenceDomain);
}

void pDisplayPrompt(Json& j, const SccpRxMsg& m) {
    const SccpDisplayPromptRec& r = m.u.displayPrompt;
    j.num("timeout", r.timeout);
    j.str("text", r.text, sizeof r.text);
    j.num("line", r.line);
    j.num("call_ref", r.callRef);
}

void pClearPrompt(Json& j, const SccpRxMsg& m) {
    j.num("line", m.u.clearPrompt.line);
    j.num("call_ref", m.u.clearPrompt.callRef);
}

// Prints both the plain and the priority notify. The record is zeroed before decoding, so a
// priority that the decoder leaves alone shows as 0.
void pNotify(Json& j, const SccpRxMsg& m) {
    j.num("timeout", m.u.notify.timeout);
    j.num("priority", m.u.notify.priority);
    j.str("text", m.u.notify.text, sizeof m.u.notify.text);
}

void pDialedNumber(Json& j, const SccpRxMsg& m) {
    j.str("number", m.u.dialedNumber.number, sizeof m.u.dialedNumber.number);
    j.num("line", m.u.dialedNumber.line);
    j.num("call_ref", m.u.dialedNumber.callRef);
}

void pUserData(Json& j, const SccpRxMsg& m) {
    const SccpUserToDeviceDataRec& r = m.u.userData;
    j.num("application_id", r.appId);
    j.num("line", r.line);
    j.num("call_ref", r.callRef);
    j.num("transaction_id", r.transactionId);
    // Printed from the record as it stands, even when data is null. In that case data_length may
    // be non-zero beside an empty data string.
    j.num("data_length", r.dataLength);
    j.num("sequence_flag", r.sequenceFlag);
    j.num("display_priority", r.displayPriority);
    j.num("conference_id", r.conferenceId);
    j.num("app_instance_id", r.appInstanceId);
    j.num("routing_id", r.routingId);
    // The payload is a pointer with a separate length, unlike the fixed arrays elsewhere, so
    // sizeof can't be used. The copy takes exactly dataLength bytes and gives them a terminating
    // zero; a null pointer becomes an empty string with length 0, so dataLength is never applied
    // to it.
    std::string d(reinterpret_cast<const char*>(r.data ? r.data : reinterpret_cast<const uint8_t*>("")),
                  r.data ? r.dataLength : 0);
    j.str("data", d.c_str(), d.size());
}

void pFeatureStat(Json& j, const SccpRxMsg& m) {
    const SccpFeatureStatRec& r = m.u.featureStat;
    j.num("instance", r.instance);
    j.num("feature_type", r.featureType);
    j.str("text", r.text, sizeof r.text);
    j.num("status", r.status);
}

void pDtmf(Json& j, const SccpRxMsg& m) {
    j.num("tone", m.u.dtmfTone.tone);
    j.num("conference_id", m.u.dtmfTone.conferenceId);
    j.num("stream", m.u.dtmfTone.stream);
}

void pServiceUrl(Json& j, const SccpRxMsg& m) {
    const SccpServiceUrlStatRec& r = m.u.serviceUrlStat;
    j.num("instance", r.instance);
    j.str("url", r.url, sizeof r.url);
    j.str("display_name", r.displayName, sizeof r.displayName);
}

void pCallSelect(Json& j, const SccpRxMsg& m) {
    j.num("mark", m.u.callSelectStat.mark);
    j.num("call_ref", m.u.callSelectStat.callRef);
}

void pBlfSubscribeRes(Json& j, const SccpRxMsg& m) {
    j.num("subscription_id", m.u.blfSubscribeRes.subscriptionId);
    j.num("status", m.u.blfSubscribeRes.status);
}

void pBlfStatus(Json& j, const SccpRxMsg& m) {
    j.num("subscription_id", m.u.blfStatus.subscriptionId);
    j.num("blf_status", m.u.blfStatus.blfStatus);
}

void pOpenRx(Json& j, const SccpRxMsg& m) {
    const SccpOpenRxChannelRec& r = m.u.openRxChannel;
    j.num("conference_id", r.conferenceId);
    j.num("pass_through_id", r.passThruId);
    j.num("packet_ms", r.packetMs);
    j.num("payload_capability", r.payloadCapability);
    j.num("echo_cancel", r.echoCancel);
    j.num("g723_bitrate", r.g723BitRate);
    j.num("call_ref", r.callRef);
    j.num("encryption_algorithm", r.encryptionAlgorithm);
    j.num("key_length", r.keyLength);
    j.num("salt_length", r.saltLength);
    j.hex("key", r.key, sizeof r.key);
    j.hex("salt", r.salt, sizeof r.salt);
    j.num("rfc2833_payload", r.rfc2833PayloadType);
    j.num("word88", r.furtherWord);
    j.num("word92", r.extra1);
    j.num("word96", r.extra2);
}

void pStartMcastRx(Json& j, const SccpRxMsg& m) {
    const SccpStartMcastRxRec& r = m.u.startMcastRx;
    j.num("conference_id", r.conferenceId);
    j.num("pass_through_id", r.passThruId);
    jsonIp(j, "multicast_ip", r.mcastAddr);
    j.num("port", r.port);
    j.num("packet_ms", r.packetMs);
    j.num("payload_capability", r.payloadCapability);
}

// One row of the dispatch table. The print function must read the union member that the decoder
// fills for this id, since the compiler can't check that the two belong together.
struct PrinterEntry {
    uint32_t v1Id;
    Printer print;
};

// To print a further message, add a row here; ids that share a record can share a printer. An id
// with no row is still reported, but with empty fields.
const PrinterEntry kPrinters[] = {
    {SCCP_REGISTER_ACK, pRegisterAck},       {SCCP_START_TONE, pStartTone},
    {SCCP_SET_RINGER, pSetRinger},           {SCCP_SET_LAMP, pSetLamp},
    {SCCP_SET_MICRO_MODE, pWord},            {SCCP_START_MEDIA_TX, pStartMediaTx},
    {SCCP_START_MCAST_TX, pStartMediaTx},    {SCCP_STOP_MEDIA_TX, pConfIds},
    {SCCP_STOP_MCAST_TX, pConfIds},          {SCCP_CLOSE_RX_CHANNEL, pConfIds},
    {SCCP_STOP_MCAST_RX, pConfIds},          {SCCP_CALL_INFO, pCallInfo},
    {SCCP_FORWARD_STAT, pForwardStat},       {SCCP_SPEEDDIAL_STAT, pSpeedDial},
    {SCCP_LINE_STAT, pLineStat},             {SCCP_DEFINE_TIME_DATE, pTimeDate},
    {SCCP_BUTTON_TEMPLATE, pButtonTemplate}, {SCCP_VERSION, pVersion},
    {SCCP_REGISTER_REJECT, pRegisterReject}, {SCCP_RESET, pWord},
    {SCCP_START_MCAST_RX, pStartMcastRx},    {SCCP_OPEN_RX_CHANNEL, pOpenRx},
    {SCCP_CONN_STATS_REQ, pConnStatsReq},    {SCCP_SOFTKEY_TEMPLATE, pSoftKeyTemplate},
    {SCCP_SOFTKEY_SETS, pSoftKeySets},       {SCCP_SELECT_SOFTKEYS, pSelectSoftKeys},
    {SCCP_CALL_STATE, pCallState},           {SCCP_DISPLAY_PROMPT, pDisplayPrompt},
    {SCCP_CLEAR_PROMPT, pClearPrompt},       {SCCP_DISPLAY_NOTIFY, pNotify},
    {SCCP_DISPLAY_PRI_NOTIFY, pNotify},      {SCCP_UNREGISTER_ACK, pWord},
    {SCCP_REGISTER_TOKEN_REJECT, pWord},     {SCCP_DIALED_NUMBER, pDialedNumber},
    {SCCP_USER_TO_DEVICE_DATA, pUserData},   {SCCP_USER_TO_DEVICE_DATA_V1, pUserData},
    {SCCP_FEATURE_STAT, pFeatureStat},       {SCCP_SEND_DTMF_TONE, pDtmf},
    {SCCP_SERVICE_URL_STAT, pServiceUrl},    {SCCP_CALL_SELECT_STAT, pCallSelect},
    {SCCP_BLF_SUBSCRIBE_RES, pBlfSubscribeRes}, {SCCP_BLF_STATUS, pBlfStatus},
};

// Linear search in which the first match wins, so a second row for the same id would never be
// reached. Returns nullptr for an unlisted id, which the caller has to test before calling.
Printer printerFor(uint32_t v1Id) {
    for (const PrinterEntry& e : kPrinters)
        if (e.v1Id == v1Id)
            return e.print;
    return nullptr;
}

// Callback that main hands to sccpFeed, with ctx pointing to main's SccpDecodeCtx; the cast relies
// on that pairing. One line is printed per call even if decoding fails, and the return value is 1
// either way, so a failure reaches the test only through the status field.
int onMessage(void* ctx, int, const uint8_t* msg, uint32_t len) {
    const SccpDecodeCtx& dctx = *static_cast<const SccpDecodeCtx*>(ctx);
    static SccpRxMsg out;   // large record: not on the stack
    // The static record still holds the previous message. Without the clearing, fields that this
    // message doesn't set would show old values.
    memset(&out, 0, sizeof out);
    const int st = sccpDecode(dctx, msg, len, out);
    Json j;
    uint32_t id = 0;
    // A message shorter than four bytes keeps id 0 instead of being read past its end. memcpy is
    // used because msg need not be aligned for a 32-bit read.
    if (len >= 4)
        memcpy(&id, msg, 4);
    j.num("id", id);
    j.num("v1", out.v1Id);
    j.raw("status", std::to_string(st));
    Json f;
    // The union is read only after a successful decode. A failed decode and an id without a
    // printer both give empty fields; status tells the two apart.
    if (st == SCCP_OK) {
        if (Printer p = printerFor(out.v1Id))
            p(f, out);
    }
    j.raw("fields", "{" + f.s + "}");
    printf("{%s}\n", j.s.c_str());
    // stdout is fully buffered when it is a pipe, so without the flush a test reading along would
    // wait for lines that are already printed.
    fflush(stdout);
    return 1;
}

// ---- What the handset sends -----------------------------------------------------------------

int sendAll(SccpLink& l) {
    SccpStationId st{};
    // Thirteen bytes are the 12 digits plus the terminating zero.
    memcpy(st.macDigits, "00A0C9123456", 13);
    const uint8_t ip[4] = {127, 0, 0, 1};
    memcpy(st.ipAddr, ip, 4);
    SccpCodecOptions opt{true, true};
    // Filled by position, as are opt above and dctx in main. Reordering the struct's members would
    // change what is sent without a compile error if the types still fit.
    SccpUserDataIds ids{7, 1, 42, 9, 1, 0, 2, 3, 4};
    SccpConnStatsReqRec req{};
    memcpy(req.directoryNumber, "1001", 5);
    req.callId = 42;
    req.processingType = 1;
    SccpJitterPegs pegs{};
    // Each byte holds its own index, modulo 256, so a shifted or shortened block is visible on the
    // receiving side.
    for (uint32_t i = 0; i < kSccpJitterPegSize; i++)
        pegs.bytes[i] = static_cast<uint8_t>(i);
    // Collects the results with a bitwise AND, which doesn't short-circuit: later messages are
    // still tried after a failure. It also means a sender must return exactly 0 or 1, as a result
    // of 2 would give 1 & 2 = 0 and count as failed.
    int ok = 1;
    ok &= SccpSendRegister(l, st, SCCP_SEC_ENCRYPTED);
    ok &= SccpSendCapabilities(l, opt);
    ok &= SccpSendAlarm(l, 2, "Name=QDN00A0C9123456 Load=x Last=y", 0x10800, 0x0100007F);
    ok &= SccpSendKeepAlive(l, 0);
    ok &= SccpSendKeypadButton(l, 15, 1, 42);
    ok &= SccpSendStimulus(l, 21, 2, 42, 5);
    ok &= SccpSendOffHook(l, 1, 42);
    ok &= SccpSendOffHookShort(l);
    ok &= SccpSendOnHook(l);
    ok &= SccpSendSpeedDialStatReq(l, 3);
    ok &= SccpSendLineStatReq(l, 2);
    ok &= SccpSendTimeDateReq(l);
    ok &= SccpSendButtonTemplateReq(l);
    ok &= SccpSendMcastRxAck(l, 1, 77);
    ok &= SccpSendOpenRxChannelAck(l, 0, ip, 16384, 55, 42);
    ok &= SccpStationConnectionStatMsg(l, req, pegs);
    ok &= SccpSendSoftKeySetReq(l);
    ok &= SccpSendSoftKeyEvent(l, 9, 1, 42);
    ok &= SccpSendSoftKeyTemplateReq(l);
    ok &= SccpSendRegisterTokenReq(l, 0, st);
    ok &= SccpSendHeadsetStatus(l, 2);
    ok &= SccpSendRegisterAvailLines(l, 2);
    // The length 4 counts the characters of the text without its terminating zero, unlike the
    // copies into st and req above, which include it.
    ok &= SccpSendDeviceToUserData(l, ids, "<x/>", 4);
    ok &= SccpSendDeviceToUserDataV1(l, ids, "<y/>", 4);
    ok &= SccpSendServiceUrlStatReq(l, 4);
    ok &= SccpSendFeatureStatReq(l, 5, 1);
    ok &= SccpSendPresenceSubscribe(l, 0x21, 3000, "2002");
    ok &= SccpSendUnregister(l);
    return ok;
}

}  // namespace

// Exit status 2 means bad arguments and 1 a failed connect or send. Everything is sent before the
// first read; replies that arrive meanwhile wait in the socket's receive buffer.
int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
        return 2;
    }
    // Installed before any other codec call so that messages logged while sending are caught too.
    sccp_setLogger(logToStderr);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
    // inet_pton takes dotted IPv4 text only, so a host name such as localhost is refused here. It
    // returns 0, not a negative value, for malformed text, hence the comparison with 1.
    if (inet_pton(AF_INET, argv[1], &sa.sin_addr) != 1) {
        fprintf(stderr, "bad address %s\n", argv[1]);
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The left side is tested first, so connect is never called with a failed descriptor, and
    // perror reports the errno of whichever call failed.
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        perror("connect");
        return 1;
    }
    static SccpLink link;
    link.sockets[0] = fd;
    if (!sendAll(link)) {
        fprintf(stderr, "a send failed\n");
        return 1;
    }
    // Must be set up once and then passed to every sccpFeed call, not recreated per read: TCP
    // keeps no message boundaries, so one message may be spread over several reads and one read
    // may hold several messages.
    static SccpRx rx;
    sccpRxInit(rx);
    SccpDecodeCtx dctx{16, 0};
    uint8_t buf[4096];
    for (;;) {
        // Zero means that the server has closed the connection, the normal end; a negative value
        // is a read error. Both leave the loop.
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        // Calls onMessage from inside, so the lines for this chunk are printed before the next
        // read reuses buf. After a negative result the loop ends, because the following bytes can
        // no longer be split into messages.
        if (sccpFeed(rx, 0, buf, static_cast<size_t>(n), onMessage, &dctx) < 0) {
            fprintf(stderr, "stream lost: refused frame\n");
            break;
        }
    }
    close(fd);
    return 0;
}
