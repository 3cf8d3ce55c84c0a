// "/proc/tps65010": the register dump on read, one command per write.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "gpio3.h"
#include "tps65010_int.h"

namespace {

// Serves one proc entry: a read formats the whole register dump plus a few driver counters into a
// stack buffer, and a write runs one parsed command. A write goes from tps_proc_write through
// tpsProc_parse into a TpsProcCmd, which run dispatches to the chip, rail or flag operation. State
// shared with interrupt handlers and other threads is copied or set with interrupts masked, and is
// printed only after the mask is released. tpsProc_create must succeed before the entry is
// reachable, and g_entry remembers that for removal.
proc_dir_entry* g_entry = nullptr;

// Appends a piece only while the whole of it still fits the reader's buffer.
struct Dump {
    char* buf;
    size_t cap;
    size_t len = 0;
    // Once set, later pieces are dropped too, even shorter ones that would fit, so the text stays
    // an unbroken run of whole lines from the start.
    bool full = false;
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (full)
            return;
        // Callers must keep a formatted line below 96 characters: vsnprintf returns the
        // untruncated length, and that length is what gets copied.
        char piece[96];
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(piece, sizeof piece, fmt, ap);
        va_end(ap);
        if (n < 0 || len + static_cast<size_t>(n) > cap) {
            full = true;
            return;
        }
        std::memcpy(buf + len, piece, static_cast<size_t>(n));
        len += static_cast<size_t>(n);
    }
};

// The dump is delivered by a single read. The header alone is 42 bytes, so a count of 41 or less
// yields 0 bytes, which the reader sees as end of file.
ssize_t tps_proc_read(file*, char* ubuf, size_t count, loff_t* pos) {
    // Any later read at an advanced position reports end of file, which is what stops a reader
    // such as cat.
    if (*pos > 0)
        return 0;
    char text[1024];
    Dump d{text, count < sizeof text ? count : sizeof text};
    d.add("TPS65010 MODULE, dumping registers..     \n");
    // A register that cannot be read does not end the dump: TpsReadReg returns -EIO, which prints
    // as fffffffb.
    for (uint8_t r = kTpsFirstReg; r <= kTpsLastReg; ++r)
        d.add("reg %x=%x\n", r, static_cast<unsigned>(TpsReadReg(r)));
    uint32_t status;
    int chgMode, resets, ac;
    {
        unsigned long f;
        // One masked section copies all four values so they belong to the same moment; formatting
        // waits until interrupts are back.
        local_irq_save(f);
        status = tps65010_mcb.status;
        chgMode = tps65010_mcb.chgMode;
        resets = tps65010_mcb.chgrResetCount;
        ac = tps65010_mcb.acStatus;
        local_irq_restore(f);
    }
    // Three bytes are unpacked from one word: status 0x123456 prints 0x56, 0x34 and 0x12.
    d.add("chgstatus 0x%x, regstatus 0x%x, defgpio 0x%x\n", status & 0xFF, (status >> 8) & 0xFF,
          (status >> 16) & 0xFF);
    d.add("chg_mode = %d\n", chgMode);
    d.add("chgr_reset_count = %d\n", resets);
    d.add("ac_status = %d\n", ac);
    if (copy_to_user(ubuf, text, d.len))
        return -EFAULT;
    *pos += static_cast<loff_t>(d.len);
    return static_cast<ssize_t>(d.len);
}

// Another module's flag: its readers take the interrupt mask.
void setFlag(uint8_t* flag, int32_t v) {
    kapi_mask_guard m;
    *flag = static_cast<uint8_t>(v);
}

void gpioStatus() {
    tpsRails_gpioStatus();
    int thr, floods;
    {
        // Both numbers are taken under one mask and printed after it is dropped.
        kapi_mask_guard m;
        thr = iflood_thr;
        floods = tps65010_mcb.intFloodCnt;
    }
    printk("<6>iflood_thr = %d\n", thr);
    printk("<6>int_flood_cnt = 0x%x\n", static_cast<unsigned>(floods));
}

// 0 rail off; 1 the power-up sequence, in the writer's time; 2 and 3 the
// control line set and cleared.
void wlan(int32_t v) {
    wait_queue_head_t* wq = &tps65010_mcb.wlanWq;
    switch (v) {
    case 0: TpsWlanPwrCtrl(0); break;
    case 1:
        if (d1) {
            TpsWlanPwrCtrl(0);
            interruptible_sleep_on_timeout(wq, d1);
            TpsWlanPwrCtrl(1);
        }
        if (d2)
            interruptible_sleep_on_timeout(wq, d2);
        if (d3) {
            TpsWlanCtrlLine(1);
            interruptible_sleep_on_timeout(wq, d3);
            TpsWlanCtrlLine(0);
        }
        // Runs whatever the earlier waits were, so the write returns only after this last pause,
        // unless a wake-up or signal cuts it short.
        interruptible_sleep_on_timeout(wq, 140);
        break;
    case 2: TpsWlanCtrlLine(1); break;
    case 3: TpsWlanCtrlLine(0); break;
    default: break;
    }
}

// The commands' own results are not the writer's: a good write reports its
// byte count.
void run(const TpsProcCmd& c) {
    const int32_t* a = c.arg;
    switch (c.id) {
    case TPS_PROC_READ: {
        auto reg = static_cast<uint8_t>(a[0]);
        // A failed read is not singled out: -EIO prints here as 0fffffffb.
        printk("TPS65010 - REG %0x = 0%x\n", reg, static_cast<unsigned>(TpsReadReg(reg)));
        break;
    }
    case TPS_PROC_WRITE: TpsWriteReg(static_cast<uint8_t>(a[0]), static_cast<uint8_t>(a[1])); break;
    case TPS_PROC_VS: TpsScaleVcoreVol(a[0]); break;
    case TPS_PROC_VIB: TpsVibCtrl(a[0], a[1], a[2]); break;
    case TPS_PROC_DSP: TpsDspPwrCtrl(a[0]); break;
    case TPS_PROC_LED: TpsLedCtrl(a[0], a[1], a[2], a[3]); break;
    case TPS_PROC_AIC: TpsAicPwrCtrl(a[0]); break;
    case TPS_PROC_LP: TpsEnableLp(a[0]); break;
    case TPS_PROC_CHARGE: TpsChgEnable(a[0]); break;
    case TPS_PROC_USB: TpsUsbPwrCtrl(a[0]); break;
    case TPS_PROC_BUS: TpsBusPwrCtrl(a[0]); break;
    case TPS_PROC_SDRAM: TpsSdramPwrCtrl(a[0]); break;
    case TPS_PROC_WLAN: wlan(a[0]); break;
    case TPS_PROC_LDO1: TpsLcmPwrCtrl(a[0], 0); break;
    // Level 2 is fixed, so switching on puts 0xA0 in the upper half of VREGS1.
    case TPS_PROC_LDO2: TpsKpBlCtrl(a[0], 2); break;
    case TPS_PROC_CR: TpsAcChgRate(a[0]); break;
    case TPS_PROC_MASK_VMAIN_VCORE: TpsMaskVmainVcore(a[0]); break;
    case TPS_PROC_CHGRGE_CUR: TpsChgMode(a[0]); break;
    case TPS_PROC_SEL_INPUT_SRC: TpsSetInputSource(a[0]); break;
    // This driver's own flag is stored directly; the flags of other modules go through setFlag.
    case TPS_PROC_TPS_DMSG: tps_dmsg = static_cast<uint8_t>(a[0]); break;
    case TPS_PROC_GPIO3_DMSG: setFlag(&gpio3_dmsg, a[0]); break;
    case TPS_PROC_KEYPAD_DMSG: setFlag(&keypad_dmsg, a[0]); break;
    case TPS_PROC_MPUIO_DMSG: setFlag(&mpuio_dmsg, a[0]); break;
    case TPS_PROC_LCM_DMSG: setFlag(&lcm_dmsg, a[0]); break;
    case TPS_PROC_RNDIS_DMSG: setFlag(&rndis_dmsg, a[0]); break;
    case TPS_PROC_CONT_MODE: TpsContinuousMode(a[0]); break;
    case TPS_PROC_GPIO_STATUS: gpioStatus(); break;
    case TPS_PROC_POFF: TpsPwrOff(); break;
    }
}

ssize_t tps_proc_write(file*, const char* ubuf, size_t count, loff_t*) {
    // The user check comes first, so a non-root writer gets -EACCES even for an empty or oversized
    // write.
    if (kapi_task_uid(kapi_current()) != 0)
        return -EACCES;
    if (count == 0)
        return 0;
    // The kernel copies at most a page of text.
    if (count > kTpsProcMaxText) {
        printk("%s", kTpsProcUsage);
        return -EINVAL;
    }
    // Holds exactly count bytes with no terminator, so the length has to travel with the pointer
    // to the parser.
    auto* text = static_cast<char*>(kmalloc(count, GFP_KERNEL));
    if (!text)
        return -ENOMEM;
    if (copy_from_user(text, ubuf, count)) {
        kfree(text);
        return -EFAULT;
    }
    TpsProcCmd c{};
    int rc = tpsProc_parse(text, count, &c);
    // Freed before the result is tested, so the success and failure paths both release it; from
    // here on only c is used.
    kfree(text);
    if (rc < 0) {
        printk("%s", kTpsProcUsage);
        return -EINVAL;
    }
    run(c);
    return static_cast<ssize_t>(count);
}

const file_operations kProcFops = [] {
    file_operations f{};
    f.read = tps_proc_read;
    f.write = tps_proc_write;
    return f;
}();

}  // namespace

int tpsProc_create() {
    g_entry = create_proc_entry("tps65010", 0, nullptr);
    if (!g_entry)
        return -ENOMEM;
    // Until this assignment the entry exists without this driver's read and write handlers.
    g_entry->proc_fops = &kProcFops;
    return 0;
}

// Does nothing after a failed create or on a second call, because g_entry is null then.
void tpsProc_remove() {
    if (g_entry)
        remove_proc_entry("tps65010", nullptr);
    g_entry = nullptr;
}
