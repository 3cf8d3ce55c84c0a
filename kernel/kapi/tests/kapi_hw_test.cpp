// The kernel interface's hardware side on the virtual clock: interrupt
// lines raised by a model, busy waits, clocks, kernel memory with physical
// addresses, and registers whose accesses reach their model.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "kapi.h"

namespace {

class KapiHw : public ::testing::Test {
protected:
    void SetUp() override { kapi_clock_use_virtual(true); }
    void TearDown() override {
        for (unsigned int irq : {40u, 41u, 42u})
            if (kapi_irq_requested(irq))
                free_irq(irq, &calls);
        // Clears a failure count that a test may not have used up, so the next test's kmalloc is
        // not refused.
        kapi_kmalloc_fail(0, 0);
        kapi_clock_use_virtual(false);
    }
    // Static because its address doubles as the dev cookie: free_irq in TearDown has to name the
    // same pointer that request_irq was given.
    static std::vector<std::string> calls;
};
std::vector<std::string> KapiHw::calls;

// Records each call with whether it ran under the mask.
void recordIrq(int irq, void* dev, pt_regs*) {
    auto* v = static_cast<std::vector<std::string>*>(dev);
    unsigned long f;
    // save_flags only reads the mask state and leaves it as it is. Nonzero means interrupts are
    // masked, so the log entry shows the state the handler was entered with.
    save_flags(f);
    v->push_back(std::to_string(irq) + (f ? " masked" : " UNMASKED"));
}

// Raises line 41 from inside the handler of 40.
void chainIrq(int irq, void* dev, pt_regs* r) {
    recordIrq(irq, dev, r);
    kapi_irq_raise(41);
}

// The log is compared straight after the raise with no wait in between: with the mask free, the
// handler has finished by the time kapi_irq_raise returns.
TEST_F(KapiHw, RaisedLineRunsItsHandlerAtOnceUnderTheMask) {
    calls.clear();
    ASSERT_EQ(request_irq(40, recordIrq, SA_INTERRUPT, "test", &calls), 0);
    kapi_irq_raise(40);
    EXPECT_EQ(calls, std::vector<std::string>{"40 masked"});
    EXPECT_EQ(kapi_irq_handled(40), 1u);
    // Not running inside a handler any more: the mask is free again.
    unsigned long f;
    save_flags(f);
    EXPECT_EQ(f, 0u);
}

TEST_F(KapiHw, RequestRefusesBadLinesTakenLinesAndMissingHandlers) {
    // Valid lines end at NR_IRQS - 1, so NR_IRQS itself is the first number to be refused.
    EXPECT_EQ(request_irq(NR_IRQS, recordIrq, 0, "x", &calls), -EINVAL);
    EXPECT_EQ(request_irq(40, nullptr, 0, "x", &calls), -EINVAL);
    ASSERT_EQ(request_irq(40, recordIrq, 0, "x", &calls), 0);
    EXPECT_EQ(request_irq(40, recordIrq, 0, "y", &calls), -EBUSY);
    free_irq(40, &calls);
    EXPECT_FALSE(kapi_irq_requested(40));
    calls.clear();
    kapi_irq_raise(40);  // nobody asked for it: dropped
    EXPECT_TRUE(calls.empty());
    ASSERT_EQ(request_irq(40, recordIrq, 0, "x", &calls), 0);
    EXPECT_TRUE(calls.empty());  // an old raise is not delivered to a new handler
}

TEST_F(KapiHw, RaiseUnderTheRaisersMaskWaitsUntilTheMaskGoes) {
    calls.clear();
    ASSERT_EQ(request_irq(40, recordIrq, 0, "test", &calls), 0);
    unsigned long f;
    local_irq_save(f);
    kapi_irq_raise(40);
    EXPECT_TRUE(calls.empty());
    // Restoring the flags is what delivers the held raise: the handler has run to its end before
    // this call returns, and it still runs masked although the raiser has just let go.
    local_irq_restore(f);
    EXPECT_EQ(calls, std::vector<std::string>{"40 masked"});
}

// Disables are counted while raises are not. Two disables need two enables before the line opens,
// and the two raises made meanwhile collapse into a single handler call, delivered inside the
// second enable_irq.
TEST_F(KapiHw, DisabledLineKeepsOneRaiseAndDisablesNest) {
    calls.clear();
    ASSERT_EQ(request_irq(40, recordIrq, 0, "test", &calls), 0);
    disable_irq(40);
    disable_irq(40);
    kapi_irq_raise(40);
    kapi_irq_raise(40);
    EXPECT_FALSE(kapi_irq_enabled(40));
    enable_irq(40);
    EXPECT_TRUE(calls.empty());  // one disable still holds it
    enable_irq(40);
    EXPECT_TRUE(kapi_irq_enabled(40));
    EXPECT_EQ(calls, std::vector<std::string>{"40 masked"});
    enable_irq(40);  // unbalanced: logged, nothing changes
    EXPECT_TRUE(kapi_irq_enabled(40));
}

TEST_F(KapiHw, HandlerRaisingAnotherLineHasItRunAfterItselfNotInside) {
    calls.clear();
    ASSERT_EQ(request_irq(40, chainIrq, 0, "a", &calls), 0);
    ASSERT_EQ(request_irq(41, recordIrq, 0, "b", &calls), 0);
    kapi_irq_raise(40);
    EXPECT_EQ(calls, (std::vector<std::string>{"40 masked", "41 masked"}));
}

timer_list g_irqTimer;
// A timer callback gets just one unsigned long, so the line number travels in the timer's data
// field.
void raiseFromTimer(unsigned long irq) { kapi_irq_raise(static_cast<unsigned int>(irq)); }

TEST_F(KapiHw, LineRaisedByATimerRunsBeforeTheClockStepReturns) {
    calls.clear();
    ASSERT_EQ(request_irq(42, recordIrq, 0, "t", &calls), 0);
    init_timer(&g_irqTimer);
    g_irqTimer.function = raiseFromTimer;
    g_irqTimer.data = 42;
    g_irqTimer.expires = jiffies + 3;
    add_timer(&g_irqTimer);
    kapi_clock_advance(2);
    EXPECT_TRUE(calls.empty());
    kapi_clock_advance(1);
    EXPECT_EQ(calls, std::vector<std::string>{"42 masked"});
}

std::atomic<bool> g_flag{false};
void setFlag(int, void*, pt_regs*) { g_flag = true; }

// Sleeping with interrupts masked must let pending ones in, or a driver that waits for its own
// interrupt would never wake. The handler here sets only the flag and does not touch the wait
// queue, yet the sleep ends, so a caller has to check its condition again after each return.
TEST_F(KapiHw, RaiseHeldOffByTheMaskComesInAsTheHolderSleeps) {
    g_flag = false;
    ASSERT_EQ(request_irq(40, setFlag, 0, "s", &calls), 0);
    wait_queue_head_t wq;
    init_waitqueue_head(&wq);
    unsigned long f;
    local_irq_save(f);
    kapi_irq_raise(40);
    EXPECT_FALSE(g_flag);
    // Returns at once as woken: the handler ran, its change is the caller's to see.
    EXPECT_GT(kapi_sleep_on(&wq, 0, true), 0);
    EXPECT_TRUE(g_flag);
    local_irq_restore(f);
    kapi_waitqueue_destroy(&wq);
}

std::atomic<int> g_ticks{0};
void countTick(unsigned long) { ++g_ticks; }

// A tick is 10 ms. mdelay(25) crosses two ticks and leaves 5 ms over, and the ten udelay(500)
// calls add the other 5 ms, giving 30 ms and a third tick. The count of 2 after the first wait
// holds only if the clock starts less than 5 ms into a tick.
TEST_F(KapiHw, BusyWaitsMoveTheVirtualClockAndRunTimersUnlessMasked) {
    g_ticks = 0;
    unsigned long start = jiffies;
    unsigned long long us = kapi_clock_us();
    timer_list t;
    init_timer(&t);
    t.function = countTick;
    t.expires = start + 2;
    add_timer(&t);
    mdelay(25);
    EXPECT_EQ(kapi_clock_us() - us, 25000u);
    EXPECT_EQ(jiffies - start, 2u);
    EXPECT_EQ(g_ticks, 1);
    for (int i = 0; i < 10; ++i)
        udelay(500);
    EXPECT_EQ(jiffies - start, 3u);

    // With the mask held the time passes but the timer waits for the next step.
    t.expires = jiffies + 1;
    // The fired timer is queued again with just a new expiry. The 20 ms masked wait passes that
    // expiry, but unlike a held interrupt the timer does not run when the mask is restored; it
    // takes the next clock step.
    add_timer(&t);
    unsigned long f;
    local_irq_save(f);
    mdelay(20);
    local_irq_restore(f);
    EXPECT_EQ(g_ticks, 1);
    kapi_clock_advance(1);
    EXPECT_EQ(g_ticks, 2);
}

// Busy-waits 30 ms from inside a timer, under the mask the timer runs with.
void busyTick(unsigned long) {
    // Counted before the wait, so the count is already right while the clock is being moved from
    // inside the callback.
    ++g_ticks;
    mdelay(30);
}

// A one-tick step aims for 10 ms, but the timer it runs pushes the clock on by 30 ms. The step
// must not then set the clock to its own earlier target.
TEST_F(KapiHw, AClockStepThatATimerOvertookNeverMovesTheClockBack) {
    g_ticks = 0;
    const unsigned long long us = kapi_clock_us();
    timer_list t;
    init_timer(&t);
    t.function = busyTick;
    t.expires = jiffies + 1;
    add_timer(&t);
    kapi_clock_advance(1);
    EXPECT_EQ(g_ticks, 1);
    // The step's own end (10 ms) lies behind the timer's 30 ms wait.
    EXPECT_GE(kapi_clock_us() - us, 30000u);
    const unsigned long long after = kapi_clock_us();
    // Later waits count on from the overtaken time: one microsecond asked for is exactly one
    // microsecond gained, with nothing taken back for the overrun.
    udelay(1);
    EXPECT_EQ(kapi_clock_us(), after + 1);
}

// Rate and on/off state are separate: the rate set while the clock ran is still reported after
// ck_disable. Clock numbers below zero or from KAPI_NR_CLOCKS up give -EINVAL.
TEST_F(KapiHw, ClocksSwitchAndKeepTheirRate) {
    EXPECT_EQ(ck_enable(KAPI_NR_CLOCKS), -EINVAL);
    EXPECT_EQ(ck_disable(-1), -EINVAL);
    EXPECT_EQ(ck_enable(10), 0);
    EXPECT_TRUE(kapi_ck_enabled(10));
    EXPECT_EQ(ck_set_rate(10, 120000000), 0);
    EXPECT_EQ(ck_get_rate(10), 120000000);
    EXPECT_EQ(ck_disable(10), 0);
    EXPECT_FALSE(kapi_ck_enabled(10));
    EXPECT_EQ(ck_get_rate(10), 120000000);
}

TEST_F(KapiHw, KmallocGivesAlignedPhysicalAddressesAModelCanResolve) {
    // Live blocks are compared with this starting count, so memory held from elsewhere in the
    // process does not upset the test.
    size_t live = kapi_kmalloc_live();
    auto* big = static_cast<uint8_t*>(kmalloc(0x20000, GFP_KERNEL));
    auto* small = static_cast<uint8_t*>(kmalloc(100, GFP_ATOMIC));
    ASSERT_NE(big, nullptr);
    ASSERT_NE(small, nullptr);
    unsigned long pb = virt_to_phys(big), ps = virt_to_phys(small);
    // Blocks are aligned to their size rounded up to a power of two: 0x20000 bytes leave the low
    // 17 bits clear, and 100 bytes round up to 128, which leaves the low 7 clear. Both addresses
    // are used as plain numbers later, after the blocks are gone.
    EXPECT_EQ(pb & 0x1FFFFu, 0u);
    EXPECT_EQ(ps & 0x7Fu, 0u);
    EXPECT_LT(pb, 0x100000000ul);
    EXPECT_EQ(virt_to_phys(big + 0x10004), pb + 0x10004);
    // Offset 0x10000 plus length 0x10000 ends exactly at the block's 0x20000 bytes and resolves;
    // one byte more does not. The bound is the size asked for, not the rounded one, so offset 100
    // of the 100-byte block is already outside.
    EXPECT_EQ(kapi_phys_resolve(pb + 0x10000, 0x10000), big + 0x10000);
    EXPECT_EQ(kapi_phys_resolve(pb + 0x10000, 0x10001), nullptr);  // past the block
    EXPECT_EQ(kapi_phys_resolve(ps + 100, 1), nullptr);
    EXPECT_EQ(kapi_kmalloc_live(), live + 2);
    kfree(big);
    EXPECT_EQ(kapi_phys_resolve(pb, 4), nullptr);
    kfree(small);
    EXPECT_EQ(kapi_kmalloc_live(), live);
    EXPECT_EQ(kmalloc(KMALLOC_MAX + 1, GFP_KERNEL), nullptr);
}

TEST_F(KapiHw, KmallocFailsAsInjected) {
    // The first argument is how many calls still succeed, the second how many then fail: one
    // passes, two return null, and the fourth works again.
    kapi_kmalloc_fail(1, 2);
    void* a = kmalloc(16, GFP_KERNEL);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(kmalloc(16, GFP_KERNEL), nullptr);
    EXPECT_EQ(kmalloc(16, GFP_KERNEL), nullptr);
    void* b = kmalloc(16, GFP_KERNEL);
    EXPECT_NE(b, nullptr);
    kfree(a);
    kfree(b);
}

// Pages live in shared memory: a user maps only reserved ones, and sees what the kernel wrote.
TEST_F(KapiHw, PagesAreSharedMemoryAUserMapsOnlyWhereReserved) {
    const size_t live = kapi_kmalloc_live();
    // Order 2 means 2^2 = 4 pages, aligned as a whole to four pages. Only pages 1 and 2 get
    // reserved below, so a range that touches page 0 or 3 cannot be mapped.
    unsigned long a = __get_free_pages(GFP_KERNEL, 2);
    ASSERT_NE(a, 0u);
    auto* p = reinterpret_cast<uint8_t*>(a);
    const unsigned long phys = virt_to_phys(p);
    EXPECT_EQ(phys % (4 * PAGE_SIZE_K), 0u);
    EXPECT_EQ(kapi_phys_resolve(phys + 100, 8), p + 100);
    int fd = -1;
    loff_t off = -1;
    EXPECT_EQ(kapi_page_memfd(phys + PAGE_SIZE_K, PAGE_SIZE_K, &fd, &off), -EINVAL) << "not reserved";
    kapi_page_reserve(p + PAGE_SIZE_K);
    kapi_page_reserve(p + 2 * PAGE_SIZE_K);
    EXPECT_EQ(kapi_page_memfd(phys + PAGE_SIZE_K, 3 * PAGE_SIZE_K, &fd, &off), -EINVAL) << "the last is not";
    EXPECT_EQ(kapi_page_memfd(phys + 100, PAGE_SIZE_K, &fd, &off), -EINVAL) << "not on a page";
    // The returned offset is the range's place in the memory file. Page 1 of the block lies one
    // page in, and the caller owns the descriptor and closes it.
    ASSERT_EQ(kapi_page_memfd(phys + PAGE_SIZE_K, 2 * PAGE_SIZE_K, &fd, &off), 0);
    EXPECT_EQ(off, static_cast<loff_t>(PAGE_SIZE_K));
    std::memcpy(p + PAGE_SIZE_K + 8, "frame", 5);
    char seen[6] = {};
    ASSERT_EQ(pread(fd, seen, 5, static_cast<off_t>(off + 8)), 5);
    EXPECT_STREQ(seen, "frame");
    close(fd);
    kfree(p);  // not kmalloc's: refused and logged
    // The four pages count as one live block, and the refused kfree has not released it;
    // free_pages needs the same order the block was allocated with.
    EXPECT_EQ(kapi_kmalloc_live(), live + 1);
    free_pages(a, 2);
    EXPECT_EQ(kapi_kmalloc_live(), live);
    EXPECT_EQ(__get_free_pages(GFP_KERNEL, 6), 0u) << "more than 128 KiB";
}

// Logs each access as direction, width in bytes, offset and, for writes, the value. The log is how
// the tests see that an access reached the model rather than memory.
struct RegModel {
    std::vector<std::string> log;
    uint32_t value = 0x12345678;
};

uint32_t regRead(void* ctx, unsigned long off, int width) {
    auto* m = static_cast<RegModel*>(ctx);
    m->log.push_back("r" + std::to_string(width) + "@" + std::to_string(off));
    // The full 32 bits are returned whatever the width; the accessor cuts them down, so readw
    // yields 0x5678 out of 0x12345678.
    return m->value;
}

void regWrite(void* ctx, unsigned long off, int width, uint32_t v) {
    auto* m = static_cast<RegModel*>(ctx);
    m->log.push_back("w" + std::to_string(width) + "@" + std::to_string(off) + "=" + std::to_string(v));
}

const kapi_regs_ops kRegOps = {.read = regRead, .write = regWrite};

TEST_F(KapiHw, RegisterAccessesReachTheirModelWithOffsetAndWidth) {
    RegModel m;
    ASSERT_EQ(kapi_mmio_map_regs(0xFFFEC900ul, 0x100, &kRegOps, &m), 0);
    auto* base = static_cast<volatile uint8_t*>(ioremap(0xFFFEC900ul, 0x100));
    ASSERT_NE(base, nullptr);
    EXPECT_TRUE(kapi_is_reg(base));
    writel(7, base);
    writew(3, base + 0x18);
    writeb(1, base + 0x1C);
    EXPECT_EQ(readl(base + 4), 0x12345678u);
    EXPECT_EQ(readw(base + 0x18), 0x5678u);
    // Offsets count from the start of the mapped range and are logged in decimal: 0x18 appears as
    // 24 and 0x1C as 28.
    EXPECT_EQ(m.log, (std::vector<std::string>{"w4@0=7", "w2@24=3", "w1@28=1", "r4@4", "r2@24"}));

    // Plain memory beside it is plain memory.
    uint32_t mem[4] = {};
    ASSERT_EQ(kapi_mmio_map(0xE0000000ul, sizeof mem, mem), 0);
    // Four bytes into the mapping is the second 32-bit word, so the write lands in mem[1].
    auto* p = static_cast<volatile uint8_t*>(ioremap(0xE0000004ul, 4));
    EXPECT_FALSE(kapi_is_reg(p));
    writel(0xAABBCCDD, p);
    EXPECT_EQ(mem[1], 0xAABBCCDDu);
    kapi_mmio_unmap(0xE0000000ul);

    // Mapped again, the registers keep their place.
    kapi_mmio_unmap(0xFFFEC900ul);
    ASSERT_EQ(kapi_mmio_map_regs(0xFFFEC900ul, 0x100, &kRegOps, &m), 0);
    // A driver may keep the pointer it once got from ioremap, so mapping the same physical range
    // again must give the same address.
    EXPECT_EQ(ioremap(0xFFFEC900ul, 4), base);
    kapi_mmio_unmap(0xFFFEC900ul);
}

// The names differ, so the minor alone causes the refusal. The refused device can be registered
// later, once the holder has gone.
TEST_F(KapiHw, MiscDeviceWithATakenMinorIsRefused) {
    file_operations fops{};
    miscdevice a{237, "kapi_a", &fops};
    miscdevice b{237, "kapi_b", &fops};
    ASSERT_EQ(misc_register(&a), 0);
    EXPECT_EQ(misc_register(&b), -EBUSY);
    misc_deregister(&a);
    EXPECT_EQ(misc_register(&b), 0);
    misc_deregister(&b);
}

// A bus device of two registers; register 9 answers with an error.
struct I2cModel {
    uint8_t regs[2] = {};
    static int read(void* ctx, uint8_t reg, uint8_t* v) {
        auto* m = static_cast<I2cModel*>(ctx);
        // Checked before the array is touched; on an error the caller's byte stays unwritten.
        if (reg >= 2)
            return -EIO;
        *v = m->regs[reg];
        return 0;
    }
    static int write(void* ctx, uint8_t reg, uint8_t v) {
        auto* m = static_cast<I2cModel*>(ctx);
        if (reg >= 2)
            return -EIO;
        m->regs[reg] = v;
        return 0;
    }
};
const kapi_i2c_ops kI2cOps{I2cModel::read, I2cModel::write};

TEST_F(KapiHw, I2cReachesTheDeviceAtItsAddressAndNoneElsewhere) {
    I2cModel m;
    uint8_t v = 0xAA;
    EXPECT_EQ(omap1610_i2c_read(0x21, 0, &v), -ENODEV);
    EXPECT_EQ(v, 0xAA);
    ASSERT_EQ(kapi_i2c_attach(0x21, &kI2cOps, &m), 0);
    EXPECT_EQ(kapi_i2c_attach(0x21, &kI2cOps, &m), -EBUSY);
    // I2C device addresses have 7 bits, so 0x7F is the last and 0x80 is refused.
    EXPECT_EQ(kapi_i2c_attach(0x80, &kI2cOps, &m), -EINVAL);
    EXPECT_EQ(omap1610_i2c_write(0x21, 1, 0x5C), 0);
    EXPECT_EQ(m.regs[1], 0x5C);
    EXPECT_EQ(omap1610_i2c_read(0x21, 1, &v), 0);
    EXPECT_EQ(v, 0x5C);
    // The address is answered, so this is the model's own error passed through unchanged, distinct
    // from the -ENODEV of an address where nothing is attached.
    EXPECT_EQ(omap1610_i2c_read(0x21, 9, &v), -EIO);
    EXPECT_EQ(omap1610_i2c_write(0x22, 1, 0), -ENODEV);
    kapi_i2c_detach(0x21);
    EXPECT_EQ(omap1610_i2c_read(0x21, 1, &v), -ENODEV);
}

int answer7(inode*, file*, unsigned int, unsigned long) { return 7; }

TEST_F(KapiHw, CharacterDeviceOwnsItsMajorAndItsNode) {
    file_operations fops{};
    fops.ioctl = answer7;
    EXPECT_EQ(register_chrdev(KAPI_MAX_CHRDEV, "kapi_c", &fops), -EINVAL);
    // The name becomes a node directly under /dev, so a slash in it is refused.
    EXPECT_EQ(register_chrdev(200, "a/b", &fops), -EINVAL);
    ASSERT_EQ(register_chrdev(200, "kapi_c", &fops), 0);
    EXPECT_EQ(register_chrdev(200, "kapi_d", &fops), -EBUSY);  // the major
    EXPECT_EQ(register_chrdev(201, "kapi_c", &fops), -EBUSY);  // the node
    kapi_open_file* f = nullptr;
    ASSERT_EQ(kapi_open("/dev/kapi_c", 0, &f), 0);
    EXPECT_EQ(kapi_ioctl(f, 1, 0), 7);
    kapi_release(f);
    // Major and name must both match. The mismatch leaves the registration in place, which is why
    // the correct call after it still succeeds.
    EXPECT_EQ(unregister_chrdev(200, "kapi_d"), -EINVAL);
    EXPECT_EQ(unregister_chrdev(200, "kapi_c"), 0);
    EXPECT_EQ(kapi_open("/dev/kapi_c", 0, &f), -ENOENT);
    EXPECT_EQ(register_chrdev(200, "kapi_d", &fops), 0);
    EXPECT_EQ(unregister_chrdev(200, "kapi_d"), 0);
}

TEST_F(KapiHw, MajorZeroTakesTheHighestFreeMajor) {
    file_operations fops{};
    fops.ioctl = answer7;
    ASSERT_EQ(register_chrdev(KAPI_MAX_CHRDEV - 1, "kapi_top", &fops), 0);
    int major = register_chrdev(0, "kapi_dyn", &fops);
    // The top major is taken, so the next one down is given. With major 0 the return value is the
    // major itself, not 0, so callers must test for a negative result.
    EXPECT_EQ(major, static_cast<int>(KAPI_MAX_CHRDEV) - 2);
    EXPECT_EQ(register_chrdev(0, "kapi_dyn", &fops), -EBUSY);  // the node
    kapi_open_file* f = nullptr;
    ASSERT_EQ(kapi_open("/dev/kapi_dyn", 0, &f), 0);
    EXPECT_EQ(kapi_ioctl(f, 1, 0), 7);
    kapi_release(f);
    EXPECT_EQ(unregister_chrdev(static_cast<unsigned int>(major), "kapi_dyn"), 0);
    EXPECT_EQ(unregister_chrdev(KAPI_MAX_CHRDEV - 1, "kapi_top"), 0);
}

struct Started {
    completion ready;
    std::atomic<bool> ran{false};
};
int startThread(void* arg) {
    auto* s = static_cast<Started*>(arg);
    // Set before complete(), so a waiter that has been let through is sure to see it.
    s->ran = true;
    complete(&s->ready);
    return 0;
}

TEST_F(KapiHw, CompletionWaitEndsOnceTheThreadCompletesEvenIfItCameFirst) {
    Started s;
    init_completion(&s.ready);
    int id = kernel_thread(startThread, &s, 0);
    wait_for_completion(&s.ready);
    EXPECT_TRUE(s.ran);
    // The completion lives on this stack and the thread may still be inside complete() when the
    // wait ends, so the thread is joined before the completion is destroyed.
    kapi_thread_join(id);
    wait_for_completion(&s.ready);  // done stays done
    kapi_completion_destroy(&s.ready);
}

// A task entered with a uid keeps it until it leaves; after that the thread reports the process's
// effective uid again. A kernel thread reports 0 even when the tests do not run as root.
TEST_F(KapiHw, TaskUidIsTheOneItEnteredWithAndRootForKernelThreads) {
    task_struct* t = kapi_task_enter(getpid(), 1234);
    EXPECT_EQ(kapi_task_uid(kapi_current()), 1234u);
    kapi_task_leave(t);
    EXPECT_EQ(kapi_task_uid(kapi_current()), geteuid());
    struct Probe {
        static int run(void* out) {
            *static_cast<uid_t*>(out) = kapi_task_uid(kapi_current());
            return 0;
        }
    };
    // Starts at a value that is not the expected 0, so a probe that never ran would be noticed. It
    // is read only after the join, when the thread has finished writing it.
    uid_t seen = 99;
    int id = kernel_thread(Probe::run, &seen, 0);
    kapi_thread_join(id);
    EXPECT_EQ(seen, 0u);
}

}  // namespace
