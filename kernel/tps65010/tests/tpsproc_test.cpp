// "/proc/tps65010": the register dump, the commands a write runs, the
// refusals, and the module's number parser.
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <thread>
#include <tuple>

#include "gpio3.h"
#include "tps_fixture.h"

namespace {

using Node = TpsTest;

// Sends command lines to the proc node and checks the chip model's registers, the GPIO banks, the
// debug flags and the log. A command runs inside the write call, so its direct effect can be read
// once the call returns. Rows of a command table share one loaded driver and chip: a row starts
// from the registers the rows before it left. The clock is moved by hand just for wlan 1, which
// sleeps. The parser case needs no driver and calls tpsProc_number() directly.
TEST_F(Node, DumpListsEveryRegisterWithTheValueTheChipHolds) {
    tpsChip_setReg(TPS_LED2_PER, 0x9C);
    std::string text = procRead();
    std::vector<std::string> lines = {"TPS65010 MODULE, dumping registers..     \n"};
    for (uint8_t r = kTpsFirstReg; r <= kTpsLastReg; ++r) {
        char line[32];
        std::snprintf(line, sizeof line, "reg %x=%x\n", r, tpsChip_reg(r));
        lines.push_back(line);
    }
    for (const char* l : {"chgstatus 0x0, regstatus 0x0, defgpio 0x0\n", "chg_mode = 0\n", "chgr_reset_count = 0\n",
                          "ac_status = 0\n"})
        lines.push_back(l);
    std::string want;
    for (const std::string& l : lines)
        want += l;
    EXPECT_EQ(text, want);
    EXPECT_NE(text.find("reg b=9c\n"), std::string::npos);
    // A short buffer takes whole lines only, as far as they fit.
    std::string fits;
    for (size_t i = 0; i < lines.size() && fits.size() + lines[i].size() <= 60; ++i)
        fits += lines[i];
    EXPECT_EQ(procRead(60), fits);
    EXPECT_LT(fits.size(), 60u);
}

TEST_F(Node, CommandsRunTheirOperationAndReportTheByteCount) {
    struct Case {
        const char* text;
        std::vector<std::pair<uint8_t, uint8_t>> regs;
        std::function<void()> check;
    };
    // Rows build on each other: read 0x0d prints the 0x31 that vs 2 left. For led, 20 is 0x14 and
    // gives 0x94 with bit 7 set; -1 is stored as 0 in the low seven bits, so with bit 7 it reads
    // 0x80. write 1 5 logs three failures, leaves the register at 0 and still returns the byte
    // count.
    const Case cases[] = {
        {"write 0x0c 8", {{TPS_VDCDC1, 0x08}}, nullptr},
        {"write 0xD 0x4D\n", {{TPS_VDCDC2, 0x4D}}, nullptr},
        {"led 0 1 10 20", {{TPS_LED1_ON, 0x0A}, {TPS_LED1_PER, 0x94}}, nullptr},
        {"  led\t1 2 -1 0x7F\r\n", {{TPS_LED2_ON, 0x80}, {TPS_LED2_PER, 0x7F}}, nullptr},
        {"vs 1", {{TPS_VDCDC2, 0x11}}, nullptr},
        {"vs 2 and more words", {{TPS_VDCDC2, 0x31}}, nullptr},
        {"read 0x0d", {}, [] { EXPECT_NE(klog().find("TPS65010 - REG d = 031\n"), std::string::npos) << klog(); }},
        {"dsp 0", {{TPS_DEFGPIO, 0x11}},
         [] {
             EXPECT_FALSE(dspCore_state().powered);
             EXPECT_EQ(dspCore_state().phase, DSP_CORE_RESET);
         }},
        {"dsp 1", {{TPS_DEFGPIO, 0x10}}, [] { EXPECT_TRUE(dspCore_state().powered); }},
        {"aic 1", {}, [] { EXPECT_EQ(gpioBanks_bank(3).dataOut, 1u << 5); }},
        {"aic 7", {}, [] { EXPECT_EQ(gpioBanks_bank(3).dataOut, 1u << 5); }},  // refused inside: still a good write
        {"write 1 5", {{TPS_CHGSTATUS, 0x00}}, [] { EXPECT_EQ(count(klog(), "TpsWriteReg 0x1 failed"), 3u); }},
        // Last: the vibrator thread changes VDCDC2 on its own.
        {"vib 1 100 20000",
         {},
         [] {
             TpsVibParms p = tpsVib_parms();
             EXPECT_EQ(p.state, 1);
             EXPECT_EQ(p.onTicks, 50);
             EXPECT_EQ(p.offTicks, 1000);
         }},
        {"vib 0 0 0", {}, [] { EXPECT_EQ(tpsVib_parms().state, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Keeps the log checks of a row to its own messages, such as the three failures of write 1
        // 5.
        kapi_log_clear();
        std::string text = c.text;
        EXPECT_EQ(procWrite(text), static_cast<ssize_t>(text.size()));
        for (auto [r, v] : c.regs)
            EXPECT_EQ(tpsChip_reg(r), v) << "register " << int(r);
        if (c.check)
            c.check();
        EXPECT_EQ(klog().find("illegal cmd"), std::string::npos);
    }
}

TEST_F(Node, BadCommandsPrintTheUsageAndChangeNothing) {
    std::string many = "vs";
    for (int i = 0; i < 1024; ++i)
        many += " 1";
    const char* const cases[] = {
        "read",            // word count
        "read 1 2",        //
        "write 0x0c",      //
        "led 0 1 10",      //
        "vib 1 2",         //
        "vs",              //
        "dsp",             //
        "lp",              //
        "charge",          // no value
        "gpio_status 1",   //
        "tps_dmsg",        //
        "nosuch 1",        //
        "DSP 0",           // names are exact
        " \t\r\n",         // no word at all
        "dsp\0 0",         // a NUL is not a blank
    };
    uint8_t before[kTpsLastReg + 1];
    for (uint8_t r = kTpsFirstReg; r <= kTpsLastReg; ++r)
        before[r] = tpsChip_reg(r);
    std::vector<std::string> texts(std::begin(cases), std::end(cases));
    // Taken from the table, this text would end at the NUL as plain dsp. The explicit length of 6
    // keeps the NUL, the blank and the 0. Index 14 must follow the row if the table changes.
    texts[14] = std::string("dsp\0 0", 6);
    texts.push_back(many);  // 1,025 words
    // Apart from its length this is a good command, dsp 0 with trailing blanks: 5 +
    // (kTpsProcMaxText - 4) bytes is one over the limit.
    texts.push_back("dsp 0" + std::string(kTpsProcMaxText - 4, ' '));  // a byte over a page
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        kapi_log_clear();
        EXPECT_EQ(procWrite(t), -EINVAL);
        EXPECT_NE(klog().find(kTpsProcUsage), std::string::npos);
    }
    for (uint8_t r = kTpsFirstReg; r <= kTpsLastReg; ++r)
        EXPECT_EQ(tpsChip_reg(r), before[r]) << int(r);
    // 1,024 words are one command.
    many.resize(many.size() - 2);
    // Cutting the last two characters leaves vs with 1,023 values; the first one is used and the
    // others are ignored.
    EXPECT_EQ(procWrite(many), static_cast<ssize_t>(many.size()));
    EXPECT_EQ(tpsChip_reg(TPS_VDCDC2), 0x10);
    EXPECT_EQ(procWrite(""), 0);
}

TEST_F(Node, EachCommandReachesItsRegisterPinOrFlag) {
    // From the chip's reset values: CHGCONFIG 0x1B after the load, VDCDC1
    // 0x32, VREGS1 0x88, DEFGPIO 0x00.
    struct Case {
        const char* text;
        std::vector<std::pair<uint8_t, uint8_t>> regs;
    };
    // Rows for one register add up. CHGCONFIG goes from 0x1B to 0x1A with charge 0, to 0x12 with
    // cr 2 and to 0x1E with chgrge_cur 1; that row also sets DEFGPIO to 0x20, which sel_input_src
    // 1 keeps and raises to 0x64.
    const Case cases[] = {
        {"lp 1", {{TPS_VDCDC1, 0x3A}}},
        {"charge 0 extra words", {{TPS_CHGCONFIG, 0x1A}}},
        {"cr 2", {{TPS_CHGCONFIG, 0x12}}},
        {"ldo1 0", {{TPS_VREGS1, 0x80}}},
        {"ldo2 1", {{TPS_VREGS1, 0xA0}}},
        {"mask_vmain_vcore 1", {{TPS_MASK2, 0x8F}}},
        {"chgrge_cur 1", {{TPS_CHGCONFIG, 0x1E}, {TPS_DEFGPIO, 0x20}}},
        {"sel_input_src 1", {{TPS_DEFGPIO, 0x64}}},
        {"usb 1", {}},
        {"bus 1", {}},
        {"sdram 1", {}},
        {"cont_mode 1", {}},
        {"wlan 2", {}},
        {"wlan 7", {}},  // nothing
        {"gpio3_dmsg 1", {}},
        {"keypad_dmsg 2", {}},
        {"mpuio_dmsg 3", {}},
        {"lcm_dmsg 4", {}},
        {"rndis_dmsg 5", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(procWrite(c.text), static_cast<ssize_t>(std::strlen(c.text)));
        for (auto [r, v] : c.regs)
            EXPECT_EQ(tpsChip_reg(r), v) << "register " << int(r);
    }
    // Compares the whole bank after all rows, so a pin raised by mistake, such as the WLAN rail on
    // bit 2, would fail here.
    EXPECT_EQ(gpioBanks_bank(3).dataOut, (1u << 3) | (1u << 1));
    EXPECT_EQ(gpioBanks_mpuio().output & (1u << 14), 1u << 14);
    EXPECT_EQ(gpioBanks_bank(1).dataOut & (1u << 15), 1u << 15);
    EXPECT_EQ(gpioBanks_bank(2).dataOut & 1u, 1u);
    {
        kapi_mask_guard m;
        // Five different values, so that two swapped flags would show. The flags are globals that
        // outlive the case, hence the reset to 0 below.
        EXPECT_EQ((std::vector<int>{gpio3_dmsg, keypad_dmsg, mpuio_dmsg, lcm_dmsg, rndis_dmsg}),
                  (std::vector<int>{1, 2, 3, 4, 5}));
        gpio3_dmsg = keypad_dmsg = mpuio_dmsg = lcm_dmsg = rndis_dmsg = 0;
    }
    kapi_log_clear();
    EXPECT_EQ(procWrite("gpio_status"), 11);
    std::string log = klog();
    for (const char* line : {"<6>GPIO_IRQENABLE1_REG = ", "<6>GPIO_DATAIN_REG = ", "<6>GPIO_EDGE_CTRL2_REG = ",
                             "<6>iflood_thr = 3\n", "<6>int_flood_cnt = 0x0\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(procWrite("wlan 3"), 6);
    EXPECT_EQ(gpioBanks_bank(2).dataOut & 1u, 0u);
    EXPECT_EQ(procWrite("wlan 0"), 6);
    EXPECT_EQ(procWrite("tps_dmsg 1"), 10);
    EXPECT_EQ(tps_dmsg, 1);
}

TEST_F(Node, WlanOneRunsItsSequenceInTheWritersTime) {
    // d1 = d2 = d3 = 20: rail off 20 ticks, on, 20 ticks, the control line
    // high 20 ticks, then 140 ticks: 200 in all.
    ASSERT_EQ(procWrite("wlan 2"), 6);
    ASSERT_EQ(procWrite("wlan 3"), 6);
    // Raises the SDRAM rail, bit 1 of the same bank as the WLAN rail, so that the end of the case
    // can show the sequence leaves it alone.
    ASSERT_EQ(procWrite("sdram 1"), 7);
    std::atomic<bool> done{false};
    // wlan 1 sleeps inside the write while this thread advances the clock; a write made from here
    // would not return.
    std::thread writer([&] {
        EXPECT_EQ(procWrite("wlan 1"), 6);
        done = true;
    });
    const unsigned long t0 = kapi_jiffies();
    struct Seen {
        long tick;
        bool rail, line;
    };
    std::vector<Seen> seen;
    ASSERT_TRUE(eventually([] { return kapi_idle_tasks() == 3 && kapi_sleeping_tasks() == 3; }));
    while (!done && kapi_jiffies() - t0 < 400) {
        OmapGpioBank b3 = gpioBanks_bank(3), b2 = gpioBanks_bank(2);
        long t = static_cast<long>(kapi_jiffies() - t0);
        bool rail = b3.dataOut & (1u << 2), line = b2.dataOut & 1u;
        if (seen.empty() || seen.back().rail != rail || seen.back().line != line)
            seen.push_back({t, rail, line});
        kapi_clock_advance(1);
        // At rest again: the writer asleep once more, or done.
        ASSERT_TRUE(eventually([&] {
            // Another tick before the writer sleeps again would shift its later deadlines. While
            // it runs the command there are three tasks at rest, the driver's two threads and the
            // writer; once it is done, two remain.
            size_t idle = kapi_idle_tasks(), asleepNow = kapi_sleeping_tasks();
            return (idle == 3 && asleepNow == 3) || (done && idle == 2 && asleepNow == 2);
        }));
    }
    writer.join();
    EXPECT_EQ(static_cast<long>(kapi_jiffies() - t0), 200);
    ASSERT_EQ(seen.size(), 4u);
    std::vector<std::tuple<long, bool, bool>> got;
    for (const Seen& s : seen)
        got.emplace_back(s.tick, s.rail, s.line);
    EXPECT_EQ(got, (std::vector<std::tuple<long, bool, bool>>{
                       {0, false, false}, {20, true, false}, {40, true, true}, {60, true, false}}));
    EXPECT_EQ(gpioBanks_bank(3).dataOut & (1u << 1), 1u << 1);  // the SDRAM rail is left
}

TEST_F(Node, OnlyRootWritesAndAnyoneReads) {
    std::atomic<ssize_t> rc{0};
    std::string dump;
    std::thread t([&] {
        // Makes this thread a task of user 1000; the test's own thread keeps its rights.
        task_struct* task = kapi_task_enter(getpid(), 1000);
        rc = procWrite("dsp 0");
        dump = procRead();
        kapi_task_leave(task);
    });
    t.join();
    // procWrite() returns -ENOENT when the open fails, so -EACCES comes from the write itself.
    EXPECT_EQ(rc, -EACCES);
    EXPECT_TRUE(tpsChip_dspSupply());
    EXPECT_EQ(dump.rfind("TPS65010 MODULE", 0), 0u);
}

TEST_F(Node, TextThatCannotBeCopiedOrHeldIsRefused) {
    kapi_open_file* f = nullptr;
    ASSERT_EQ(kapi_open(kTpsProcNode, O_WRONLY, &f), 0);
    EXPECT_EQ(kapi_write(f, reinterpret_cast<const char*>(16), 5), -EFAULT);
    kapi_kmalloc_fail(0, 1);
    EXPECT_EQ(kapi_write(f, "dsp 0", 5), -ENOMEM);
    kapi_kmalloc_fail(0, 0);
    // dsp 0 is a good command: the supply still being on shows that the refusal came before it
    // ran.
    EXPECT_TRUE(tpsChip_dspSupply());
    kapi_release(f);
}

TEST(TpsNumber, ParsesSignsHexAndDecimalAndReadsTheRestAsZero) {
    struct Case {
        const char* word;
        int32_t value;
    };
    // Values wrap to 32 bits: 4294967297 is 2^32 + 1 and gives 1, 2147483648 gives INT32_MIN.
    // Parsing stops at the first character that does not fit, so 12abc is 12 and 0X1F, with its
    // capital X, is 0. A leading zero does not mean octal: 010 is 10.
    const Case cases[] = {
        {"8", 8},           {"0x0c", 12},        {"0xAbC", 0xABC}, {"-12", -12},       {"+7", 7},
        {"-0x10", -16},     {"12abc", 12},       {"abc", 0},       {"0x", 0},          {"0X1F", 0},
        {"", 0},            {"-", 0},            {" \t5", 5},      {"010", 10},        {"0xffffffff", -1},
        {"4294967297", 1},  {"2147483648", INT32_MIN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tpsProc_number(c.word, std::strlen(c.word)), c.value) << c.word;
    // The word's length bounds it, not a terminator.
    EXPECT_EQ(tpsProc_number("1234", 2), 12);
}

}  // namespace
