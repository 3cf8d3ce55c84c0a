// SCCP wire records shared by the handset's call control and by the test peers that speak to it.
//
// Every integer on the wire is little-endian, in both directions. A frame is
//   u32 length (bytes after the reserved word: message id plus body), u32 reserved (0 when sent),
//   u32 message id, body.
// Body offsets below count from the first byte after the message id. The records of what the
// handset sends are the wire layout itself (the handset is little-endian and sends them
// unchanged); the records of what it receives are checked records: texts end in NUL, lengths were
// checked against the frame, and version-2 messages arrive as their version-1 twins.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "SCCP records are sent in the host's byte order, which must be little-endian");

// ---- Framing ---------------------------------------------------------------------------------

constexpr uint32_t kSccpHeaderSize = 8;     // length word and reserved word
constexpr uint32_t kSccpMinLength = 4;      // a message id and no body
constexpr uint32_t kSccpMaxLength = 8192;   // larger length words are refused
constexpr int kSccpChannelCount = 3;        // 0 primary, 1 standby, 2 temporary

struct SccpFrameHeader {
    uint32_t length;      // message id plus body
    uint32_t reserved;    // 0 when sent, ignored when received
    uint32_t messageId;
};
static_assert(sizeof(SccpFrameHeader) == 12);
static_assert(offsetof(SccpFrameHeader, messageId) == 8);

// ---- Message ids -----------------------------------------------------------------------------

enum SccpMsgId : uint32_t {
    // sent by the handset
    SCCP_KEEPALIVE = 0x0000,
    SCCP_REGISTER = 0x0001,
    SCCP_KEYPAD_BUTTON = 0x0003,
    SCCP_STIMULUS = 0x0005,
    SCCP_OFFHOOK = 0x0006,
    SCCP_ONHOOK = 0x0007,
    SCCP_FORWARD_STAT_REQ = 0x0009,
    SCCP_SPEEDDIAL_STAT_REQ = 0x000A,
    SCCP_LINE_STAT_REQ = 0x000B,
    SCCP_TIMEDATE_REQ = 0x000D,
    SCCP_BUTTON_TEMPLATE_REQ = 0x000E,
    SCCP_CAPABILITIES_RES = 0x0010,
    SCCP_SERVER_REQ = 0x0012,
    SCCP_ALARM = 0x0020,
    SCCP_MCAST_RX_ACK = 0x0021,
    SCCP_OPEN_RX_CHANNEL_ACK = 0x0022,
    SCCP_CONN_STATS_RES = 0x0023,
    SCCP_SOFTKEY_SET_REQ = 0x0025,
    SCCP_SOFTKEY_EVENT = 0x0026,
    SCCP_UNREGISTER = 0x0027,
    SCCP_SOFTKEY_TEMPLATE_REQ = 0x0028,
    SCCP_REGISTER_TOKEN_REQ = 0x0029,
    SCCP_HEADSET_STATUS = 0x002B,
    SCCP_REGISTER_AVAIL_LINES = 0x002D,
    SCCP_DEVICE_TO_USER_DATA = 0x002E,
    SCCP_DEVICE_TO_USER_DATA_RES = 0x002F,
    SCCP_SERVICE_URL_STAT_REQ = 0x0033,
    SCCP_FEATURE_STAT_REQ = 0x0034,
    SCCP_DEVICE_TO_USER_DATA_V1 = 0x0041,
    SCCP_DEVICE_TO_USER_DATA_RES_V1 = 0x0042,
    SCCP_PRESENCE_SUBSCRIBE = 0x0048,

    // received by the handset
    SCCP_REGISTER_ACK = 0x0081,
    SCCP_START_TONE = 0x0082,
    SCCP_STOP_TONE = 0x0083,
    SCCP_SET_RINGER = 0x0085,
    SCCP_SET_LAMP = 0x0086,
    SCCP_SET_SPEAKER_MODE = 0x0088,
    SCCP_SET_MICRO_MODE = 0x0089,
    SCCP_START_MEDIA_TX = 0x008A,
    SCCP_STOP_MEDIA_TX = 0x008B,
    SCCP_CALL_INFO = 0x008F,
    SCCP_FORWARD_STAT = 0x0090,
    SCCP_SPEEDDIAL_STAT = 0x0091,
    SCCP_LINE_STAT = 0x0092,
    SCCP_CONFIG_STAT = 0x0093,
    SCCP_DEFINE_TIME_DATE = 0x0094,
    SCCP_BUTTON_TEMPLATE = 0x0097,
    SCCP_VERSION = 0x0098,
    SCCP_DISPLAY_TEXT = 0x0099,
    SCCP_CLEAR_DISPLAY = 0x009A,
    SCCP_CAPABILITIES_REQ = 0x009B,
    SCCP_REGISTER_REJECT = 0x009D,
    SCCP_SERVER_RES = 0x009E,
    SCCP_RESET = 0x009F,
    SCCP_KEEPALIVE_ACK = 0x0100,
    SCCP_START_MCAST_RX = 0x0101,
    SCCP_START_MCAST_TX = 0x0102,
    SCCP_STOP_MCAST_RX = 0x0103,
    SCCP_STOP_MCAST_TX = 0x0104,
    SCCP_OPEN_RX_CHANNEL = 0x0105,
    SCCP_CLOSE_RX_CHANNEL = 0x0106,
    SCCP_CONN_STATS_REQ = 0x0107,
    SCCP_SOFTKEY_TEMPLATE = 0x0108,
    SCCP_SOFTKEY_SETS = 0x0109,
    SCCP_SELECT_SOFTKEYS = 0x0110,
    SCCP_CALL_STATE = 0x0111,
    SCCP_DISPLAY_PROMPT = 0x0112,
    SCCP_CLEAR_PROMPT = 0x0113,
    SCCP_DISPLAY_NOTIFY = 0x0114,
    SCCP_CLEAR_NOTIFY = 0x0115,
    SCCP_ACTIVATE_CALLPLANE = 0x0116,
    SCCP_DEACTIVATE_CALLPLANE = 0x0117,
    SCCP_UNREGISTER_ACK = 0x0118,
    SCCP_BACKSPACE_REQ = 0x0119,
    SCCP_REGISTER_TOKEN_ACK = 0x011A,
    SCCP_REGISTER_TOKEN_REJECT = 0x011B,
    SCCP_DIALED_NUMBER = 0x011D,
    SCCP_USER_TO_DEVICE_DATA = 0x011E,
    SCCP_FEATURE_STAT = 0x011F,
    SCCP_DISPLAY_PRI_NOTIFY = 0x0120,
    SCCP_CLEAR_PRI_NOTIFY = 0x0121,
    SCCP_SEND_DTMF_TONE = 0x0128,
    SCCP_SERVICE_URL_STAT = 0x012F,
    SCCP_CALL_SELECT_STAT = 0x0130,
    SCCP_USER_TO_DEVICE_DATA_V1 = 0x013F,
    SCCP_DISPLAY_NOTIFY_V2 = 0x0143,
    SCCP_DISPLAY_PRI_NOTIFY_V2 = 0x0144,
    SCCP_DISPLAY_PROMPT_V2 = 0x0145,
    SCCP_FEATURE_STAT_V2 = 0x0146,
    SCCP_LINE_STAT_V2 = 0x0147,
    SCCP_SERVICE_URL_STAT_V2 = 0x0148,
    SCCP_SPEEDDIAL_STAT_V2 = 0x0149,
    SCCP_CALL_INFO_V2 = 0x014A,
    SCCP_BLF_SUBSCRIBE_RES = 0x0152,
    SCCP_BLF_STATUS = 0x0153,
};

constexpr uint32_t kSccpMsgIdLimit = 0x0154;   // ids decoded are below this

// ---- Records of the messages the handset sends (wire layout, id first) ----------------------

struct SccpIdOnlyMsg {               // keep-alive, off hook (short form), on hook, requests
    uint32_t id;
};
static_assert(sizeof(SccpIdOnlyMsg) == 4);

struct SccpWordMsg {                 // one-word bodies: 0x0A, 0x0B, 0x2B, 0x2D, 0x33
    uint32_t id;
    uint32_t value;
};
static_assert(sizeof(SccpWordMsg) == 8);

constexpr uint32_t kSccpDeviceTypeHandset = 365;
constexpr uint8_t kSccpRegisterProtocol = 16;

struct SccpRegisterMsg {
    uint32_t id;                     // 0x0001
    char deviceName[16];             // "QDN" and the 12 MAC digits
    uint32_t reserved;               // 0
    uint32_t instance;               // 1
    uint8_t ipAddr[4];               // as the address is held in memory
    uint32_t deviceType;             // 365
    uint32_t maxStreams;             // 0
    uint32_t activeStreams;          // 0
    uint8_t protocolVersion;         // 16
    uint8_t unknown;                 // 0
    uint8_t features1;               // 0x60
    uint8_t features2;               // 0x85 | 0x08 secure | 0x20 encrypted
    uint8_t reserved2[8];
    char macDigits[12];              // no terminator
};
static_assert(sizeof(SccpRegisterMsg) == 68);
static_assert(offsetof(SccpRegisterMsg, ipAddr) == 28);
static_assert(offsetof(SccpRegisterMsg, protocolVersion) == 44);
static_assert(offsetof(SccpRegisterMsg, features2) == 47);
static_assert(offsetof(SccpRegisterMsg, macDigits) == 56);

struct SccpKeypadButtonMsg {
    uint32_t id;                     // 0x0003
    uint32_t key;                    // 0..9, 14 star, 15 hash, 16 plus
    uint32_t line;
    uint32_t callRef;
};
static_assert(sizeof(SccpKeypadButtonMsg) == 16);

struct SccpStimulusMsg {
    uint32_t id;                     // 0x0005
    uint32_t stimulus;
    uint32_t instance;
    uint32_t callRef;
    uint32_t status;
};
static_assert(sizeof(SccpStimulusMsg) == 20);

struct SccpLineCallMsg {             // off hook with a call: line, call reference
    uint32_t id;
    uint32_t line;
    uint32_t callRef;
};
static_assert(sizeof(SccpLineCallMsg) == 12);

struct SccpFeatureStatReqMsg {
    uint32_t id;                     // 0x0034
    uint32_t instance;
    uint32_t blfOrDnd;               // 1 for button types 21 and 130
};
static_assert(sizeof(SccpFeatureStatReqMsg) == 12);

struct SccpCapability {
    uint32_t payloadCapability;
    uint32_t maxFramesPerPacket;
    uint8_t extra[8];
};
static_assert(sizeof(SccpCapability) == 16);

constexpr uint32_t kSccpCapabilitySlots = 18;

struct SccpCapabilitiesMsg {
    uint32_t id;                     // 0x0010
    uint32_t count;                  // 3, 8 or 11 (iLBC is never offered)
    SccpCapability caps[kSccpCapabilitySlots];   // unused entries zero
};
static_assert(sizeof(SccpCapabilitiesMsg) == 296);

struct SccpAlarmMsg {
    uint32_t id;                     // 0x0020
    uint32_t severity;
    char text[80];
    uint32_t param1;
    uint32_t param2;
};
static_assert(sizeof(SccpAlarmMsg) == 96);
static_assert(offsetof(SccpAlarmMsg, param1) == 88);

struct SccpMcastRxAckMsg {
    uint32_t id;                     // 0x0021
    uint32_t status;                 // 0 accepted, 1 failed
    uint32_t streamId;
};
static_assert(sizeof(SccpMcastRxAckMsg) == 12);

struct SccpOpenRxChannelAckMsg {
    uint32_t id;                     // 0x0022
    uint32_t status;                 // 0 ok, 1 failed
    uint8_t ipAddr[4];
    uint32_t port;
    uint32_t passThruId;
    uint32_t callRef;
};
static_assert(sizeof(SccpOpenRxChannelAckMsg) == 24);

constexpr uint32_t kSccpConnStatsTextMax = 600;

struct SccpConnStatsResHead {
    uint32_t id;                     // 0x0023
    char directoryNumber[24];
    uint32_t callId;
    uint32_t processingType;
    uint32_t packetsSent;            // jitter-peg record byte 8
    uint32_t octetsSent;             // 132
    uint32_t packetsReceived;        // 4
    uint32_t octetsReceived;         // 136
    uint32_t packetsLost;            // 24
    uint32_t jitter;                 // 12
    uint32_t latency;                // 60
    uint32_t textLength;
    // text follows
};
static_assert(sizeof(SccpConnStatsResHead) == 68);

struct SccpSoftKeyEventMsg {
    uint32_t id;                     // 0x0026
    uint32_t event;
    uint32_t line;
    uint32_t callRef;
};
static_assert(sizeof(SccpSoftKeyEventMsg) == 16);

struct SccpRegisterTokenReqMsg {
    uint32_t id;                     // 0x0029
    char deviceName[16];
    uint32_t reserved;               // 0
    uint32_t instance;               // 1
    uint8_t ipAddr[4];
    uint32_t deviceType;             // 365
};
static_assert(sizeof(SccpRegisterTokenReqMsg) == 36);

constexpr uint32_t kSccpUserDataMax = 2000;

struct SccpDeviceToUserDataHead {    // 0x002E and its response 0x002F
    uint32_t id;
    uint32_t appId;
    uint32_t line;
    uint32_t callRef;
    uint32_t transactionId;
    uint32_t dataLength;
    // data follows
};
static_assert(sizeof(SccpDeviceToUserDataHead) == 24);

struct SccpDeviceToUserDataV1Head {  // 0x0041 and its response 0x0042
    uint32_t id;
    uint32_t appId;
    uint32_t line;
    uint32_t callRef;
    uint32_t transactionId;
    uint32_t dataLength;
    uint32_t sequenceFlag;
    uint32_t displayPriority;
    uint32_t conferenceId;
    uint32_t appInstanceId;
    uint32_t routingId;
    // data follows
};
static_assert(sizeof(SccpDeviceToUserDataV1Head) == 44);

struct SccpPresenceSubscribeMsg {
    uint32_t id;                     // 0x0048
    uint32_t subscriptionId;
    uint32_t feature;                // 1
    uint32_t period;                 // 2800..3823
    char number[256];
};
static_assert(sizeof(SccpPresenceSubscribeMsg) == 272);

// ---- Checked records of the messages the handset receives ------------------------------------

struct SccpWordRec {                 // one-word bodies: keypad tone, reset, mic mode, unregister
    uint32_t value;                  // acknowledge, token reject wait, station requests' index
};

struct SccpRegisterAckRec {
    uint32_t keepAlive;              // s
    char dateTemplate[17];           // read from body 4 up to its first NUL, at most 16 bytes
    uint32_t secondaryKeepAlive;     // s
    uint32_t protocolWord;           // the word at body 16
    uint8_t protocolVersion;         // its low byte
    uint8_t features;                // body 19; bit 0 unicode
};

struct SccpStartToneRec { uint32_t tone, direction, line, callRef; };
struct SccpSetRingerRec { uint32_t ringMode, ringDuration, line, callRef; };
struct SccpSetLampRec { uint32_t stimulus, instance, lampMode; };

struct SccpStartMediaTxRec {         // unicast and multicast
    uint32_t conferenceId;
    uint32_t passThruId;
    uint32_t remoteAddr;             // as the address is held in memory
    uint32_t remotePort;
    uint32_t packetMs;
    uint32_t payloadCapability;
    uint32_t precedence;             // low byte of body 24
    uint32_t silenceSuppression;
    uint32_t maxFramesPerPacket;
    uint32_t g723BitRate;
    uint32_t callRef;
    uint32_t encryptionAlgorithm;
    uint16_t keyLength;              // checked: at most 16
    uint16_t saltLength;             // checked: at most 16
    uint8_t key[16];
    uint8_t salt[16];
    uint32_t rfc2833PayloadType;
    uint32_t furtherWord;
    uint32_t extra1;
    uint32_t extra2;
};

struct SccpConfIdsRec { uint32_t conferenceId, passThruId; };  // stop tx, close rx, stop mcast

// The normalised call information of both versions; these offsets are the record's own.
struct SccpCallInfoRecord {
    uint32_t messageId;
    uint32_t line;
    uint32_t callRef;
    uint32_t callType;               // 1 inbound, 2 outbound, 3 forwarded
    uint32_t origRedirectReason;
    uint32_t lastRedirectReason;
    uint32_t callInstance;
    uint32_t securityStatus;
    uint32_t restrictBits;           // 0 calling name, 1 calling number, 2 called name, 3 called number
    char callingNumber[25];
    char altCallingNumber[25];
    char calledNumber[25];
    char origCalledNumber[25];
    char lastRedirectNumber[25];
    char callingVoiceMailbox[25];
    char calledVoiceMailbox[25];
    char origCalledVoiceMailbox[25];
    char lastRedirectVoiceMailbox[25];
    char callingName[121];
    char calledName[121];
    char origCalledName[121];
    char lastRedirectName[121];
};
static_assert(offsetof(SccpCallInfoRecord, restrictBits) == 32);
static_assert(offsetof(SccpCallInfoRecord, callingNumber) == 36);
static_assert(offsetof(SccpCallInfoRecord, altCallingNumber) == 61);
static_assert(offsetof(SccpCallInfoRecord, lastRedirectVoiceMailbox) == 236);
static_assert(offsetof(SccpCallInfoRecord, callingName) == 261);
static_assert(offsetof(SccpCallInfoRecord, calledName) == 382);
static_assert(offsetof(SccpCallInfoRecord, lastRedirectName) == 624);
static_assert(sizeof(SccpCallInfoRecord) == 748);   // 745 bytes and alignment

struct SccpForwardStatRec {
    uint32_t active;
    uint32_t lineNumber;
    uint32_t fwdAllActive;
    char fwdAllNumber[25];
    uint32_t fwdBusyActive;
    char fwdBusyNumber[25];
    uint32_t fwdNoAnswerActive;
    char fwdNoAnswerNumber[25];
};

struct SccpSpeedDialStatRec {
    uint32_t number;                 // low byte of body 0
    char dirNumber[25];
    char displayName[41];
};

struct SccpLineStatRec {
    uint32_t lineNumber;             // low byte of body 0
    char dirNumber[25];
    char fqName[41];
    char label[41];
    uint32_t displayOptions;
};

struct SccpDefineTimeDateRec {
    uint32_t year, month, dayOfWeek, day, hour, minute, second, milliseconds, systemTime;
};

constexpr uint32_t kSccpButtonDefs = 42;
struct SccpButtonDef { uint8_t instance, type; };
struct SccpButtonTemplateRec {
    uint32_t offset, count, total;
    SccpButtonDef defs[kSccpButtonDefs];
};

struct SccpVersionRec { char text[17]; };
struct SccpRegisterRejectRec { char text[34]; };

struct SccpConnStatsReqRec {
    char directoryNumber[25];
    uint32_t callId;
    uint32_t processingType;
};

constexpr uint32_t kSccpSoftKeyTemplateMax = 48;
struct SccpSoftKeyTemplateEntry { char label[17]; uint32_t eventCode; };
struct SccpSoftKeyTemplateRec {
    uint32_t offset, count, total;
    uint32_t entries;                // entries present: min(count, 48); the count was checked
    SccpSoftKeyTemplateEntry entry[kSccpSoftKeyTemplateMax];
};

constexpr uint32_t kSccpSoftKeySetMax = 16;
struct SccpSoftKeySet {
    uint8_t templateIndex[16];
    uint16_t info[16];
};
static_assert(sizeof(SccpSoftKeySet) == 48);
struct SccpSoftKeySetsRec {
    uint32_t offset, count, total;   // count checked: at most 16
    SccpSoftKeySet sets[kSccpSoftKeySetMax];   // sets past the body are zero
};

struct SccpSelectSoftKeysRec { uint32_t line, callRef, setIndex, validMask; };

struct SccpCallStateRec {
    uint32_t state, line, callRef, privacy, precedenceLevel, precedenceDomain;
};

struct SccpDisplayPromptRec {
    uint32_t timeout;
    char text[33];
    uint32_t line;
    uint32_t callRef;
};

struct SccpClearPromptRec { uint32_t line, callRef; };

struct SccpDisplayNotifyRec {        // notify and priority notify
    uint32_t timeout;
    uint32_t priority;               // 0 for the plain notify
    char text[33];
};

struct SccpDialedNumberRec {
    char number[25];
    uint32_t line;
    uint32_t callRef;
};

struct SccpUserToDeviceDataRec {     // version 0 and 1
    uint32_t appId, line, callRef, transactionId, dataLength;
    uint32_t sequenceFlag, displayPriority, conferenceId, appInstanceId, routingId;   // 0 in v0
    const uint8_t* data;             // dataLength bytes inside the message (checked), not copied
};

struct SccpFeatureStatRec {
    uint32_t instance;               // low byte of body 0
    uint32_t featureType;            // low byte of body 4
    char text[41];
    uint32_t status;
};

struct SccpSendDtmfToneRec { uint32_t tone, conferenceId, stream; };

struct SccpServiceUrlStatRec {
    uint32_t instance;
    char url[257];
    char displayName[41];
};

struct SccpCallSelectStatRec { uint32_t mark, callRef; };
struct SccpBlfSubscribeResRec { uint32_t subscriptionId, status; };
struct SccpBlfStatusRec { uint32_t subscriptionId, blfStatus; };

struct SccpOpenRxChannelRec {
    uint32_t conferenceId;
    uint32_t passThruId;
    uint32_t packetMs;
    uint32_t payloadCapability;
    uint32_t echoCancel;
    uint32_t g723BitRate;
    uint32_t callRef;
    uint32_t encryptionAlgorithm;
    uint16_t keyLength;              // checked: at most 16
    uint16_t saltLength;             // checked: at most 16
    uint8_t key[16];
    uint8_t salt[16];
    uint32_t rfc2833PayloadType;
    uint32_t furtherWord;
    uint32_t extra1;
    uint32_t extra2;
};

struct SccpStartMcastRxRec {
    uint32_t conferenceId, passThruId, mcastAddr, port, packetMs, payloadCapability;
};

// One received message, decoded: `id` is what arrived, `v1Id` the id whose record `u` holds
// (the same id except for version-2 messages). Messages without a body leave `u` zero.
struct SccpRxMsg {
    uint32_t id;
    uint32_t v1Id;
    uint32_t bodyLength;
    union {
        SccpWordRec word;
        SccpRegisterAckRec registerAck;
        SccpStartToneRec startTone;
        SccpSetRingerRec setRinger;
        SccpSetLampRec setLamp;
        SccpStartMediaTxRec startMediaTx;
        SccpConfIdsRec confIds;
        SccpCallInfoRecord callInfo;
        SccpForwardStatRec forwardStat;
        SccpSpeedDialStatRec speedDialStat;
        SccpLineStatRec lineStat;
        SccpDefineTimeDateRec timeDate;
        SccpButtonTemplateRec buttonTemplate;
        SccpVersionRec version;
        SccpRegisterRejectRec registerReject;
        SccpConnStatsReqRec connStatsReq;
        SccpSoftKeyTemplateRec softKeyTemplate;
        SccpSoftKeySetsRec softKeySets;
        SccpSelectSoftKeysRec selectSoftKeys;
        SccpCallStateRec callState;
        SccpDisplayPromptRec displayPrompt;
        SccpClearPromptRec clearPrompt;
        SccpDisplayNotifyRec notify;
        SccpDialedNumberRec dialedNumber;
        SccpUserToDeviceDataRec userData;
        SccpFeatureStatRec featureStat;
        SccpSendDtmfToneRec dtmfTone;
        SccpServiceUrlStatRec serviceUrlStat;
        SccpCallSelectStatRec callSelectStat;
        SccpBlfSubscribeResRec blfSubscribeRes;
        SccpBlfStatusRec blfStatus;
        SccpOpenRxChannelRec openRxChannel;
        SccpStartMcastRxRec startMcastRx;
    } u;
};
