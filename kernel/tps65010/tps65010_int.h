// tps65010 inside: the control block, the chip access layer, the control
// operations the device, the node and the threads call, and the node's
// command parser.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kapi.h"
#include "tps65010.h"

// The module's debug flag: when set, each operation logs its action at
// level 6 with its function and line.
extern uint8_t tps_dmsg;
#define TPS_DBG(fmt, ...)                                                          \
    do {                                                                           \
        if (tps_dmsg)                                                              \
            printk("<6>%s:%d: " fmt "\n", __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

// The control block, zeroed at load. Fields are guarded by the interrupt
// mask, except the busy word (atomic bit 0).
struct TpsMcb {
    unsigned long busy;           // bit 0: an ioctl is running
    int monThread;                // "tps65010t"
    wait_queue_head_t wlanWq;     // the "wlan" sequence's sleeps; woken at unload
    wait_queue_head_t monWq;      // woken by the interrupt, sleep requests and unload
    wait_queue_head_t debWq;      // the debounce sleeps
    uint32_t status;              // last debounced CHGSTATUS, REGSTATUS, DEFGPIO (bytes 0-2)
    int chgMode;                  // TpsChgMode values; 0 none yet
    int acStatus;                 // TpsAcStatus values
    int chgrResetCount;           // charger resets at taper time-out in this charge
    int sleepReq;                 // a big-sleep request for the thread to act on
    int intFloodCnt;
    int enableIrqDelay;           // monitor rounds before interrupt 167 is enabled again
    int rounds;                   // monitor rounds done
};
extern TpsMcb tps65010_mcb;

// ---- chip access (tpsreg.cpp) -------------------------------------------------
// The register's byte, or -EIO when the bus fails.
int TpsReadReg(uint8_t reg);
// Writes, reads back and compares, up to three times: 0, or -EIO after the
// third mismatch (each one logged).
int TpsWriteReg(uint8_t reg, uint8_t value);

// MASK1, MASK2, MASK3 as applied when the chip's interrupts are unmasked.
inline constexpr uint8_t kTpsMaskStart[3] = {0x00, 0x8C, 0x00};
extern uint8_t tps65010_int_mask[3];
void tps65010_set_int_mask(uint8_t reg, uint8_t mask, uint8_t value);
void tps65010_mask_interrupts(int reset);
void tps65010_unmask_interrupts();
void tps65010_charger_reset();
int TpsAcChgRate(int n);

// Maps the OMAP pins the board's rails hang on: 0 or -ENOMEM.
int tpsRails_map();
int TpsDspPwrCtrl(int on);
int TpsLedCtrl(int led, int mode, int onTime, int period);
int TpsScaleVcoreVol(int v);
int TpsAicPwrCtrl(int on);
// The last core-voltage selection; 0xFF: none yet.
extern int LastVcore;

enum TpsChgState { TPS_CHG_NONE = 0, TPS_CHG_FULL = 2, TPS_CHG_CHARGING = 7, TPS_CHG_SUSPENDED = 8,
                   TPS_CHG_NO_CHARGER = 9, TPS_CHG_ERROR = 10 };
enum TpsAcStatus { TPS_AC_NONE = 0, TPS_AC_DOCK = 1, TPS_AC_ADAPTER = 2, TPS_AC_ADAPTER_DOCK = 3 };

int TpsChgEnable(int on);
int TpsUsbChgCur(int on);
int TpsTaperCurr(int on);
int TpsUsbPwrCtrl(int on);
int TpsMaskVmainVcore(int on);
int TpsBusPwrCtrl(int on);
int TpsSdramPwrCtrl(int on);
int TpsWlanPwrCtrl(int on);
int TpsEnableLp(int on);
int TpsLcmPwrCtrl(int on, int level);  // level -1 keeps it
int TpsKpBlCtrl(int on, int level);
int TpsChgMode(int full);
int TpsSetInputSource(int battery);
int TpsContinuousMode(int mode);
int TpsWlanCtrlLine(int on);
int TpsPwrOff();  // the cookie for the boot loader, then SIGINT to process 1
void tpsRails_gpioStatus();  // logs GPIO1's interrupt, data and edge registers
// The "wlan 1" power-up sequence's delays in ticks (module parameters).
extern int d1, d2, d3;

// ---- monitor thread, interrupt and big sleep (tpsmon.cpp) ------------------
extern int iflood_thr;  // interrupts within one tick before the line is disabled
extern int usb_status;
int tpsMon_start();  // starts "tps65010t" and waits until it runs; 0 or -errno
void tps65010_isr(int irq, void* dev, pt_regs* regs);
void tpsMon_stop();
void wmSleepReqByApp(int on);
void wmWakeupByDriver(int driver, int awake);
void TpsSetBigSleepEnable(int on);
int TpsGetBigSleepEnable();

// ---- vibrator (tpsvib.cpp) -------------------------------------------------
struct TpsVibParms {
    int state;     // 1 vibrating
    long onTicks;  // 10 ms ticks
    long offTicks;
};
int TpsVibCtrl(int on, int onMs, int offMs);
int tpsVib_start();  // starts "vibrator_t" and waits until it runs; 0 or -errno
void tpsVib_stop();  // SIGKILL, wake, wait for its end
TpsVibParms tpsVib_parms();

// ---- "/proc/tps65010" (tpscmd.cpp, tpsproc.cpp) ----------------------------
inline constexpr size_t kTpsProcMaxWords = 1024;
enum TpsProcCmdId {
    TPS_PROC_READ, TPS_PROC_WRITE, TPS_PROC_VS, TPS_PROC_VIB, TPS_PROC_DSP, TPS_PROC_LED, TPS_PROC_AIC,
    TPS_PROC_LP, TPS_PROC_CHARGE, TPS_PROC_USB, TPS_PROC_BUS, TPS_PROC_SDRAM, TPS_PROC_WLAN, TPS_PROC_LDO1,
    TPS_PROC_LDO2, TPS_PROC_CR, TPS_PROC_MASK_VMAIN_VCORE, TPS_PROC_CHGRGE_CUR, TPS_PROC_SEL_INPUT_SRC,
    TPS_PROC_TPS_DMSG, TPS_PROC_GPIO3_DMSG, TPS_PROC_KEYPAD_DMSG, TPS_PROC_MPUIO_DMSG, TPS_PROC_LCM_DMSG,
    TPS_PROC_RNDIS_DMSG, TPS_PROC_CONT_MODE, TPS_PROC_GPIO_STATUS, TPS_PROC_POFF,
};
// The longest text a write takes: one page.
inline constexpr size_t kTpsProcMaxText = 4096;
// One checked command: its id, its word count and the numbers of its first
// four arguments (0 for those it does not have).
struct TpsProcCmd {
    TpsProcCmdId id;
    size_t words;
    int32_t arg[4];
};
// The module's number parser on a word of `len` bytes: blanks, a sign, then
// 0x and hexadecimal digits or decimal digits; anything else reads as 0.
// Values wrap at 32 bits.
int32_t tpsProc_number(const char* word, size_t len);
// Splits the text at blanks, tabs, CR and LF and checks it as one command:
// 0, or -EINVAL for more than 1,024 words, an unknown command or a wrong word
// count (the node then prints its usage text).
int tpsProc_parse(const char* text, size_t len, TpsProcCmd* out);
extern const char kTpsProcUsage[];
int tpsProc_create();  // 0 or -ENOMEM
void tpsProc_remove();
