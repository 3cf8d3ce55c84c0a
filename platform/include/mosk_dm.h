// Device management: the datagrams relayd's device-management server takes
// on "/var/tmp/dm_server_socket" and sends to its registered clients, and
// the library's client calls (registration, display, big sleep, LED).
#pragma once

#include <stddef.h>
#include <stdint.h>

#define DM_SERVER_PATH "/var/tmp/dm_server_socket"
// Each registering process gets a folder of its own below this one; both are
// root's only (0700).
#define DM_CLIENT_ROOT "/var/tmp/dm_clients"

// `DmCommand`: u32 id (its category is id >> 20), u32 0, then arguments.
inline constexpr size_t DM_MAX_WORDS = 13;
inline constexpr size_t DM_MAX_BYTES = 4 * DM_MAX_WORDS;  // 52
inline constexpr uint32_t DM_MAX_CLIENTS = 40;
struct DmCommand {
    uint32_t id;
    uint32_t zero;  // 0 in all the server sends; it never reads it
    uint32_t arg[DM_MAX_WORDS - 2];
};
static_assert(sizeof(DmCommand) == DM_MAX_BYTES);

enum : uint32_t {
    DM_REGISTER = 0x100001,      // mask, 10 reserved words: 52 bytes
    DM_REGISTER_ACK = 0x100002,  // 0, client number 1 to 40
    DM_RESULT = 0x200010,        // 0, code (category 2)
    DM_REREAD_INPUTS = 0x200012,
    DM_POWER_RAIL_FIRST = 0x400030,  // .. 0x400038: on/off
    DM_POWER_RAIL_LCD = 0x400035,
    DM_POWER_RAIL_BACKLIGHT = 0x400036,  // also a DM_DISPLAY sub-command
    DM_POWER_RAIL_LAST = 0x400038,
    DM_VIBRATOR = 0x800040,          // on/off, on ms, off ms
    DM_LED_OFF = 0x2000060,          // led, on time, off time
    DM_LED_BLINK = 0x2000061,
    DM_FB_IOCTL = 0x4000070,         // request (0x4000071 alike)
    DM_FB_IOCTL2 = 0x4000071,
    DM_FB_NO_DEVICE = 0x4000074,     // DM_RESULT codes
    DM_FB_IOCTL_FAILED = 0x4000075,
    DM_WATCHER_FAILED = 0x8000088,
    DM_BIG_SLEEP_START = 0x10000090,  // answer {id, 0, status}, category 0x100
    DM_BIG_SLEEP_CANCEL = 0x10000091,
    DM_BIG_SLEEP_QUERY = 0x10000099,  // 0x1000009a; answer {id, 0, 0x1000009a, value}
    DM_BIG_SLEEP_QUERY_ARG = 0x1000009a,
    DM_DISPLAY = 0x100000b0,          // sub-command, value
    DM_DISPLAY_POWER = 0x100000b1,    // 1 on, 0 off
    DM_DISPLAY_LEVEL = 0x100000b3,    // backlight level 0-255
    DM_INPUT_AC = 0x200000a0,         // {id, 0, state}, category 0x200
    DM_INPUT_USB = 0x200000a1,
    DM_INPUT_HEADSET = 0x200000a2,
    DM_INPUT_DOCKING = 0x200000a3,
    DM_INPUT_FULL = 0x200000a8,
    DM_INPUT_CHARGING = 0x200000a9,
    DM_INPUT_SUSPENDED = 0x200000aa,
    DM_INPUT_NO_CHARGER = 0x200000ab,
    DM_INPUT_CHARGE_ERROR = 0x200000ac,
    DM_INPUT_CHARGER_LINE = 0x200000ae,
};
inline constexpr uint32_t dmCategory(uint32_t id) { return id >> 20; }

// A registered client: its socket, bound at "<folder>/client<N>_socket".
struct DmClient {
    int fd;
    int number;
    char folder[80];
    char path[108];
};

extern "C" {
// Registers with category mask `mask` from the folder DM_CLIENT_ROOT/<pid>-<tag>
// (tag: letters, digits, '-' and '_', at most 16): binds "temp_socket" there,
// sends DM_REGISTER, waits at most timeoutMs for DM_REGISTER_ACK and binds
// the client socket the server named. 0, or -errno (-ETIMEDOUT without an
// answer, -ECONNREFUSED / -ENOENT without a server); nothing is left behind
// on failure.
int dmClient_register(DmClient* c, uint32_t mask, const char* tag, int timeoutMs);
// One datagram from the server: its length, 0 when timeoutMs passed (-1 waits
// for ever), or -errno.
int dmClient_recv(DmClient* c, DmCommand* out, int timeoutMs);
// Sends words (8 to 52 bytes) to the server from the client's socket.
int dmClient_send(DmClient* c, const void* words, size_t bytes);
// Closes the socket and removes it and the folder.
void dmClient_close(DmClient* c);
// Sends words to the server from an unnamed socket: 0 once the server's
// socket took it, -errno otherwise.
int dmSend(const void* words, size_t bytes);

// Display control (DM_DISPLAY): sub-command DM_DISPLAY_POWER or
// DM_POWER_RAIL_BACKLIGHT with 1 on / 0 off, DM_DISPLAY_LEVEL with a level.
// The server gives no answer: 0 once it took the command, -1 without a server.
int lcmPowerCtrl(uint32_t id, uint32_t on);
// Big sleep (DM_BIG_SLEEP_START or _CANCEL): the server's status (0, or -99
// when the power chip refused); -1 without a server or an answer in 2 s, or
// for another id.
int putEnvVariable(uint32_t id);
// The LED (DM_LED_OFF, DM_LED_BLINK) with its led, on and off times in ms.
// From a client: the DM_LED datagram (0 sent, -1 without a server). Inside
// the server (dm_setInServer(1)): the power chip's LED command directly
// (tps_ioctl 22's result), so the server never sends to itself.
int dm_led_ctrl(uint32_t id, uint32_t led, uint32_t onMs, uint32_t offMs);
// Called by the device-management server for its own process.
void dm_setInServer(int on);
}  // extern "C"
