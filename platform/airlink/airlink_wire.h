// Records between libairlink and the radio model (sim/airlinkd). Both ends
// are built together. Each record is one SOCK_SEQPACKET message: a header and
// a body whose size the receiver checks against the type's fixed size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace alw {

// Library socket and control socket, under AIRLINK_DIR (default "/tmp").
constexpr const char* kDefaultDir = "/tmp";
constexpr const char* kLibSocketName = "airlinkd.sock";
constexpr const char* kCtlSocketName = "airlinkctl.sock";
constexpr size_t kMaxMessage = 2048;
constexpr size_t kNameSize = 32;

enum MsgType : uint32_t {
    AL_REGISTER = 1,
    AL_DEINIT,
    AL_SUBSCRIBE,
    AL_ATTACH_EVENTS,
    AL_BANDWIDTH,
    AL_CALL_STATUS,
    AL_ADD_RX_CLASSIFIER,
    AL_ADD_TX_CLASSIFIER,
    AL_DEL_RX_CLASSIFIER,
    AL_DEL_TX_CLASSIFIER,
    AL_ADD_MCAST,
    AL_DEL_MCAST,
    AL_ACTIVE,
    AL_UPDATE_PROFILE,
    AL_GET_STATS,
    AL_GET_TXPOWER,
    AL_GET_LINK,      // the radio adapter kit's queries: no registration needed
    AL_GET_COUNTERS,
    AL_REQUEST_COUNT,
    // Daemon to library, on the event connection.
    AL_EVT_STATE = 100,
    AL_EVT_ADMISSION,
};

struct MsgHeader {
    uint32_t type;
    uint32_t length;  // body bytes after the header
};
static_assert(sizeof(MsgHeader) == 8);

// Every request is answered by a Reply of the same type, followed by the
// type's reply body (only AL_REGISTER, AL_GET_STATS and AL_GET_TXPOWER have one).
struct Reply {
    MsgHeader hdr;
    int32_t status;  // 0 or -1
};
static_assert(sizeof(Reply) == 12);

struct RegisterReq { char name[kNameSize]; };
struct RegisterRep { uint32_t session; };
struct SubscribeReq { uint32_t hasEvent; uint32_t hasAdmission; uint32_t flags; };
struct AttachReq { uint32_t session; };
struct BandwidthReq { uint32_t packetSize; uint32_t bandwidth; };
enum CallStatus : uint32_t { CS_RTP_IN, CS_RTP_OUT, CS_RX_MCAST, CS_TX_MCAST, CS_COUNT };
struct CallStatusReq { uint32_t which; uint32_t open; };
struct RxClassifierReq {
    uint32_t dstAddr, srcAddr, dstPort, srcPort;
    int32_t protocol, priority, id;
};
struct TxClassifierReq { uint32_t dstAddr, dstPort; int32_t priority, id; };
struct DelClassifierReq { int32_t id; };
struct McastReq { uint8_t mac[6]; uint8_t pad[2]; };
struct ActiveReq { uint32_t active; };
struct ProfileReq { uint8_t image[1184]; };
struct StatsRep { uint32_t counter[90]; };
struct TxPowerRep { float dBm; };

struct LinkRep {
    uint8_t bssid[6];
    uint8_t pad[2];
    int32_t channel, rssi, utilisation;
};
constexpr size_t kIfNameSize = 16;
struct CountersReq { char ifname[kIfNameSize]; };
constexpr size_t kRadioCounters = 21;
struct CountersRep { uint32_t counter[kRadioCounters]; };
static_assert(sizeof(LinkRep) == 20 && sizeof(CountersRep) == 84);

struct StateEvt { int32_t state; int32_t reason; };
struct AdmissionEvt { uint32_t granted; uint32_t packetSize; uint32_t bandwidth; };

static_assert(sizeof(RegisterReq) == 32 && sizeof(RxClassifierReq) == 28 &&
              sizeof(TxClassifierReq) == 16 && sizeof(McastReq) == 8 &&
              sizeof(ProfileReq) == 1184 && sizeof(StatsRep) == 360 &&
              sizeof(StateEvt) == 8 && sizeof(AdmissionEvt) == 12);

// Socket path in `out` for `name` under the directory AIRLINK_DIR names.
bool socketPath(const char* name, char* out, size_t size);

}  // namespace alw
