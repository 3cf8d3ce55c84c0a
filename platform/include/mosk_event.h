// The event manager's client: producers post EventRecords with a priority
// word into relayd's named queue; subscribers read relayd's broadcast from
// its UNIX stream socket and get the records of their classes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define RELAYD_QUEUE_PATH "/var/tmp/relaydque"
#define RELAYD_SOCKET_PATH "/var/tmp/relaydsoc"

// Event classes, one bit each.
enum : uint32_t {
    RELAYD_EVENT_AC = 1,
    RELAYD_EVENT_BATTERY = 4,
    RELAYD_EVENT_USB = 8,
    RELAYD_EVENT_DOCKING = 16,
    RELAYD_EVENT_HEADSET = 32,
    RELAYD_EVENT_CONFIG_MGR = 64,
    RELAYD_EVENT_WLAN = 128,
    RELAYD_EVENT_NETWORK = 256,
};

// Configuration sub-ids: data word 0 of a class-64 record.
enum : uint32_t {
    CONFIG_NETWORK_USER_EVENT = 3,
    CONFIG_SCCP_EVENT = 4,
    CONFIG_MISC_EVENT = 5,
    CONFIG_SYSLOG_EVENT = 7,
    CONFIG_USB_EVENT = 13,
    CONFIG_TONES_EVENT = 14,
    CONFIG_STATUS_SELECTED_PROFILE_EVENT = 15,
    CONFIG_STATUS_RTP_STREAMS_EVENT = 20,
    CONFIG_STATUS_DSP_CHANNELS_EVENT = 21,
    CONFIG_STATUS_UI_ACTIVE_EVENT = 22,
    CONFIG_STATUS_DSP_ACTIVE_EVENT = 24,
    CONFIG_GLOBAL_MODE_EVENT = 25,
    CONFIG_POWERWISE_DISABLE_EVENT = 26,
    CONFIG_WAVELINK_EVENT = 37,
};

// Priority word of a queued record: 1 is high, any other value normal.
enum : uint32_t {
    RELAYD_PRIORITY_NORMAL = 0,
    RELAYD_PRIORITY_HIGH = 1,
};

enum : uint32_t {
    EVENT_MAX_DATA = 64,       // data words of a record on the socket
    EVENT_MAX_SEND_DATA = 63,  // data words a producer may post (plus the priority word)
    EVENT_HEAD_BYTES = 8,
};

// A record as relayd broadcasts it: the head, then `count` data words (8 +
// 4 * count bytes on the wire, no separator between records). Words are in
// host byte order. The same layout as a named-queue record.
struct EventRecord {
    uint32_t eventClass;  // exactly one class bit
    uint32_t count;       // data words that follow
    uint32_t data[EVENT_MAX_DATA];
};
static_assert(offsetof(EventRecord, count) == 4);
static_assert(offsetof(EventRecord, data) == EVENT_HEAD_BYTES);
static_assert(sizeof(EventRecord) == EVENT_HEAD_BYTES + 4 * EVENT_MAX_DATA);

// Registration: a subscriber sends a message beginning with RELAYD_REG_TEXT;
// relayd answers on the same socket with a 24-byte record: class 64, count 4,
// then RELAYD_REG_ACK_TEXT padded with zero bytes to 16.
#define RELAYD_REG_TEXT "RELAYD_REG"
#define RELAYD_REG_ACK_TEXT "RELAYD_REG_ACK"
inline constexpr size_t RELAYD_REG_ACK_BYTES = 24;

extern "C" {

// Called on the subscription's own thread for each record whose class is in
// the mask; the record is valid only during the call. The result is unused.
typedef int (*EventCallback)(const EventRecord* record);

// Subscribes to the classes of mask: connects to relayd's socket (the first
// attempt before returning, then in the background until relayd is there),
// reads records and calls callback for those of the mask, and connects again
// whenever relayd restarts. 0 when subscribed; -1 (errno EINVAL) for a zero
// mask or no callback; -2 when the subscription's thread cannot start.
int subscribeToEventManager(uint32_t mask, EventCallback callback);

// As above, and on every connection sends RELAYD_REG_TEXT; relayd's answer
// is consumed here and never reaches the callback.
int subscribeToEventManagerWithAck(uint32_t mask, EventCallback callback);

// Ends every subscription of callback and waits for its thread (never call it
// from that callback). Returns how many ended.
int unsubscribeFromEventManager(EventCallback callback);

// Posts {eventClass, count + 1, data[0..count-1], priority} to relayd's queue.
// 0 when queued, else a FIFO_ERR_* value of mosk_fifo.h (count above 63 is
// FIFO_ERR_TOO_BIG, no relayd queue FIFO_ERR_NOQUEUE, a full one FIFO_ERR_FULL).
int sendEventToRelayd(uint32_t eventClass, uint32_t count, const uint32_t* data, uint32_t priority);

// Attempts of this process's subscriptions to connect to relayd that failed (no socket, refused,
// or the registration not sent) since the process started; tests wait on it to know that a
// subscriber has tried while relayd was away.
uint32_t eventFailedConnects(void);

// relayd's registration answer, and the test for it.
void eventMakeRegAck(EventRecord* record);
bool eventIsRegAck(const EventRecord* record);

}  // extern "C"
