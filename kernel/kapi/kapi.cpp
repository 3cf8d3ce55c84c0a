// The host's implementation of the kernel module interface.
#include "kapi.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>


#undef jiffies

// The code lets drivers written against the kernel's calls run inside an ordinary process. Tasks
// are host threads that sleep on condition variables, the interrupt mask is one process-wide
// mutex, and nodes, modules, I/O regions and memory blocks are entries in maps. Loading a module
// runs its init, whose registrations kapi_open and the interrupt and timer code later call into.
// Sleeps, timers and both the real and the virtual clock share g_sched. The mask is taken before
// g_sched and before g_irqReg, and handlers and timer callbacks run with the mask held but neither
// of those locks.
struct task_struct {
    int id = 0;
    pid_t userPid = 0;
    uid_t uid = 0;
    uint64_t caps = 0;  // effective capabilities, bit n for capability n
    // When set, send_sig drops each signal but SIGKILL before it can mark the task or disturb its
    // sleep.
    bool onlyKill = false;
    // Atomic because signal_pending reads it without a lock. Once set it stays set for the task's
    // life, so later interruptible sleeps end early too.
    std::atomic<bool> sigpending{false};
    // Tells a real wake from a bare notify: advancing the clock also notifies the condition
    // variable, and without this flag that would end a sleep.
    bool woken = false;  // guarded by g_sched
    // The sleep it is in: guarded by g_sched.
    bool sleepInterruptible = false, sleepLimited = false;
    // In ticks; it has meaning only while sleepLimited is set.
    unsigned long sleepDue = 0;
    std::condition_variable cv;
    // Set by the task's own thread, read by tests: guarded by regLock().
    char comm[16] = {};
    int nice = 0;
};

// A wake empties the sleepers' list but leaves the pollers in place, so a poll callback is called
// again at the next wake.
struct kapi_waitq {
    std::vector<task_struct*> sleepers;                        // guarded by g_sched
    std::vector<std::pair<void (*)(void*), void*>> pollers;    // guarded by g_sched
};

// Carries the open file through a driver's poll method, so that poll_wait knows whose callback to
// put on the queue.
struct poll_table {
    kapi_open_file* owner = nullptr;
};

// Either fops or proc is the source of the operations; kapi_open looks at proc first.
struct KNode {
    const file_operations* fops = nullptr;  // for misc devices and explicit nodes
    proc_dir_entry* proc = nullptr;         // for /proc entries: fops read at open
    void* data = nullptr;
};

// One open of a node. The polled queues must outlive it, because kapi_release goes through them to
// take its callback out again.
struct kapi_open_file {
    std::vector<kapi_waitq*> polled;  // guarded by g_sched
    std::string path;
    const file_operations* fops = nullptr;
    inode ino;
    file f;
    void (*notify)(void*) = nullptr;
    void* notifyArg = nullptr;
};

namespace {

// The kernel's locks and condition variables live as long as the process:
// detached kernel threads may still wait on them while it exits.
// The scheduler's lock: sleepers, wakers, timers, the virtual clock.
std::mutex& g_sched = *new std::mutex;
// Registries: nodes, modules, parameters, MMIO regions, threads. Modules
// register from static constructors, so this lock is made on first use.
std::mutex& regLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// The interrupt mask, with the thread that holds it.
std::mutex& g_irq = *new std::mutex;
// The mask is a flag and not a count: a second irqTake on the same thread does nothing, and one
// irqDrop lets go however often it was taken. Nested sections therefore have to go through saved
// flags, as local_irq_save and local_irq_restore do.
thread_local bool t_irqHeld = false;

// Atomic since kapi_jiffies, kapi_clock_us and udelay look at it before they decide whether to
// take g_sched.
std::atomic<bool> g_virtual{false};
unsigned long long g_vus = 0;  // the virtual clock in microseconds; guarded by g_sched
constexpr unsigned long long kUsPerTick = 10000;
// Zero of the real clock: realJiffies, realDeadline and kapi_clock_us all count from here, so
// their values can be compared.
const auto g_boot = std::chrono::steady_clock::now();

// The task this thread acts as, set by kapi_task_enter or by kernel_thread; while it is null,
// kapi_current falls back to a task of the thread's own.
thread_local task_struct* t_task = nullptr;
// The task kapi_current made for a thread that entered none; it goes with the thread.
thread_local std::unique_ptr<task_struct> t_ownTask;
// Ids start at 1, which leaves 0 free for kapi_thread_find to mean that no thread has the name.
std::atomic<int> g_nextTask{1};

// Holds each task inside kapi_sleep_on, also those that sleep on no queue, which is how a clock
// step can reach them.
std::vector<task_struct*> g_sleeping;     // guarded by g_sched
// Counts each time a sleeper goes back to waiting, so a notify that does not end a sleep raises it
// as well.
unsigned long g_sleepWaits = 0;           // guarded by g_sched
// The timers belong to the drivers. One that is still listed must be deleted before its memory
// goes away.
std::vector<timer_list*> g_timers;        // guarded by g_sched
// Set while a callback runs with g_sched released. The timer has left g_timers by then, so this is
// what del_timer_sync has to look at.
timer_list* g_runningTimer = nullptr;     // guarded by g_sched
std::condition_variable& g_timerCv = *new std::condition_variable;      // wakes the timer thread
std::condition_variable& g_timerDoneCv = *new std::condition_variable;  // a running timer finished
std::once_flag g_timerThreadOnce;
bool g_hookStalled = false;               // guarded by g_sched
unsigned long g_hookTick = 0;             // last tick the hook ran for; guarded by g_sched
unsigned long g_hookCalls = 0;            // guarded by g_sched

// True when a is at or past b, also across the counter's wrap, as long as the two are less than
// half the range apart. With b = ULONG_MAX - 1 and a = 2 the difference is 4, so a counts as later
// although it is the smaller number.
bool after(unsigned long a, unsigned long b) { return static_cast<long>(a - b) >= 0; }

// Whole ticks of 10 ms since g_boot: 1234 ms gives tick 123.
unsigned long realJiffies() {
    auto d = std::chrono::steady_clock::now() - g_boot;
    return static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 10);
}

unsigned long vjiffiesLocked() { return static_cast<unsigned long>(g_vus / kUsPerTick); }

// For callers that hold g_sched. kapi_jiffies takes that lock itself in virtual mode, so calling
// it from there would deadlock.
unsigned long nowLocked() { return g_virtual ? vjiffiesLocked() : realJiffies(); }

// The moment a tick begins, the reverse of realJiffies: tick 123 begins 1230 ms after g_boot.
std::chrono::steady_clock::time_point realDeadline(unsigned long due) {
    return g_boot + std::chrono::milliseconds(static_cast<long long>(due) * 10);
}

void irqTake() {
    if (!t_irqHeld) {
        g_irq.lock();
        t_irqHeld = true;
    }
}
// Does nothing on a thread that does not hold the mask, so kapi_sleep_on can call it without
// asking first.
void irqDrop() {
    if (t_irqHeld) {
        t_irqHeld = false;
        g_irq.unlock();
    }
}

// ---- interrupt lines ------------------------------------------------------
struct IrqLine {
    // Null means the line is free: raises are then dropped and request_irq may take it.
    irq_handler_t handler = nullptr;
    void* dev = nullptr;
    const char* name = nullptr;
    int depth = 0;         // disable_irq nesting
    bool pending = false;  // raised while disabled or masked
    // Outlives free_irq, so the count can be read after a driver has gone; the next request_irq
    // starts it at 0.
    unsigned long handled = 0;
};
// The lines' registry; taken after the mask, never before it.
std::mutex& g_irqReg = *new std::mutex;
IrqLine g_lines[NR_IRQS];                // guarded by g_irqReg
// Set when a line has a raise it may deliver now (requested, enabled);
// cleared by the delivery loop when none is left.
std::atomic<bool> g_anyPending{false};
thread_local bool t_inIrq = false;

// A raise on a disabled line keeps pending set and becomes deliverable when depth returns to 0.
bool deliverable(const IrqLine& l) { return l.pending && l.handler && l.depth == 0; }

// Runs the handlers of every deliverable line, lowest first; returns how
// many ran. The caller holds the mask; a handler that raises a line leaves
// it to this loop.
int deliverPending() {
    // Inside a handler this returns at once, so handlers do not nest. The atomic flag spares the
    // common case the registry lock and a scan of the lines.
    if (t_inIrq || !g_anyPending.load())
        return 0;
    t_inIrq = true;
    int ran = 0;
    for (;;) {
        irq_handler_t h = nullptr;
        void* dev = nullptr;
        int irq = -1;
        {
            std::lock_guard<std::mutex> lk(g_irqReg);
            for (unsigned int i = 0; i < NR_IRQS && irq < 0; ++i) {
                IrqLine& l = g_lines[i];
                if (deliverable(l)) {
                    // Cleared before the handler runs, so a raise made during the handler asks for
                    // another run instead of being wiped. Being a flag, it folds several raises
                    // before delivery into one run.
                    l.pending = false;
                    ++l.handled;
                    h = l.handler;
                    dev = l.dev;
                    irq = static_cast<int>(i);
                }
            }
            if (irq < 0) {
                // Cleared under the same lock under which raises set it, so a raise from another
                // thread cannot fall between the scan and this store.
                g_anyPending = false;
                break;
            }
        }
        // Called with g_irqReg released, because a handler may raise, disable or enable lines,
        // which take that lock.
        h(irq, dev, nullptr);
        ++ran;
    }
    t_inIrq = false;
    return ran;
}

// Delivers what is pending now unless this thread holds the mask (then it
// happens when the thread lets it go).
void deliverSoon() {
    if (t_irqHeld)
        return;
    // Blocks while another thread holds the mask, so a raise waits for that thread's critical
    // section to end. If that thread delivers the line as it lets go, nothing is left to do here.
    irqTake();
    deliverPending();
    irqDrop();
}

// Runs every timer due at `now`; called with g_sched held, returns with it
// held. The mask is taken before a timer leaves the list, so a driver that
// deletes a timer with the mask held knows it will not run afterwards.
void runDueTimers(std::unique_lock<std::mutex>& lk, unsigned long now) {
    // Finds the first due timer in list order, not the one with the earliest expiry: timers that
    // are due in the same pass run in the order they were added.
    auto due = [&] {
        return std::find_if(g_timers.begin(), g_timers.end(), [&](timer_list* t) { return after(now, t->expires); });
    };
    // Remembers whether the caller came in with the mask, so that it is dropped below only if it
    // was taken here.
    const bool masked = t_irqHeld;
    for (;;) {
        if (due() == g_timers.end())
            return;
        // g_sched is let go before the mask is taken. A driver that holds the mask and calls
        // add_timer waits for g_sched, so taking them the other way round would deadlock.
        lk.unlock();
        irqTake();
        lk.lock();
        // Searched again since the list may have changed while g_sched was released; another
        // thread may have deleted or run the timer.
        auto it = due();
        if (it == g_timers.end()) {
            lk.unlock();
            if (!masked)
                irqDrop();
            lk.lock();
            return;
        }
        timer_list* t = *it;
        // Unlisted and marked not pending before the callback, so that the callback can arm the
        // timer again. It must choose a tick after `now`: one at or before it is due at once, and
        // this loop would run it again without end.
        g_timers.erase(it);
        t->kapi_pending = false;
        g_runningTimer = t;
        // Copied while g_sched is held, so nothing is read from the timer once its callback has
        // started, and the callback may release it.
        auto fn = t->function;
        auto data = t->data;
        lk.unlock();
        if (fn)
            fn(data);
        // Interrupts raised by the callback are handled here, before the mask goes.
        deliverPending();
        if (!masked)
            irqDrop();
        lk.lock();
        // Reset after the callback has returned and under g_sched, then announced, so a waiting
        // del_timer_sync sees the callback finished.
        g_runningTimer = nullptr;
        g_timerDoneCv.notify_all();
    }
}

// The timer interrupt's hook for the tick `now`: called with g_sched held,
// returns with it held; runs the hook under the mask unless stalled.
void runTickHook(std::unique_lock<std::mutex>& lk, unsigned long now) {
    // At most one run per tick. A real timer thread that wakes late, at tick 8 after tick 5, runs
    // the hook once and does not make up for 6 and 7.
    if (g_hookStalled || now == g_hookTick)
        return;
    g_hookTick = now;
    // Counts unstalled ticks, including those with no hook installed.
    ++g_hookCalls;
    // Without a hook the tick has nothing to do: the mask is left alone.
    if (!__atomic_load_n(&mxptmr_irq_callback, __ATOMIC_RELAXED))
        return;
    const bool masked = t_irqHeld;
    lk.unlock();
    irqTake();
    // The pointer is read again under the mask, as it may have been cleared since the first look.
    if (auto fn = mxptmr_irq_callback)
        fn();
    deliverPending();
    if (!masked)
        irqDrop();
    lk.lock();
}

// Moves the virtual clock by `us`, running the timers of each tick it
// crosses unless the caller holds the mask. Called with g_sched held.
void advanceUs(std::unique_lock<std::mutex>& lk, unsigned long long us) {
    // Goes from tick boundary to tick boundary, then to the target. From 25000 by 20000 the target
    // is 45000: the clock stops at 30000 and 40000, running ticks 3 and 4, and ends at 45000.
    const unsigned long long target = g_vus + us;
    for (;;) {
        unsigned long long next = (g_vus / kUsPerTick + 1) * kUsPerTick;
        if (next > target)
            break;
        // Set before the hook and the timers run, so they see the exact start of their tick.
        g_vus = next;
        // With the mask held time passes but no tick is handled. Timers that fall due stay listed
        // and run when a later advance crosses a boundary without the mask; the hook calls for
        // those ticks are not made up.
        if (!t_irqHeld) {
            runTickHook(lk, vjiffiesLocked());
            runDueTimers(lk, vjiffiesLocked());
        }
    }
    // A timer run above unlocks g_sched, so another advance (or a busy wait
    // inside that timer) may already be past target: time never goes back.
    g_vus = std::max(g_vus, target);
    // Every sleeper re-checks its deadline against the new time.
    for (auto* t : g_sleeping)
        t->cv.notify_all();
}

void timerThread() {
    std::unique_lock<std::mutex> lk(g_sched);
    for (;;) {
        if (g_virtual) {
            // In virtual mode this thread only waits: the thread that advances the clock runs the
            // timers itself. kapi_clock_use_virtual notifies it when the mode changes.
            g_timerCv.wait(lk);
            continue;
        }
        runTickHook(lk, realJiffies());
        runDueTimers(lk, realJiffies());
        // The timer interrupt comes every tick, timers or not.
        unsigned long next = realJiffies() + 1;
        // `next` is already the coming tick, so only an overdue timer can be earlier. Its deadline
        // has passed, the wait below returns at once and the loop runs it.
        for (auto* t : g_timers)
            if (!after(t->expires, next))
                next = t->expires;
        g_timerCv.wait_until(lk, realDeadline(next));
    }
}

void ensureTimerThread() {
    // The thread is detached and loops for the life of the process, so it must be started no more
    // than once.
    std::call_once(g_timerThreadOnce, [] { std::thread(timerThread).detach(); });
}

// Without a better source, root holds every capability and others none, as
// the kernel's traditional rule has it.
task_struct* newTask(pid_t userPid, uid_t uid, uint64_t caps) {
    // The caller owns the new task: kapi_task_leave or kapi_thread_join deletes it, or t_ownTask
    // does when its thread ends.
    auto* t = new task_struct;
    t->id = g_nextTask++;
    t->userPid = userPid;
    t->uid = uid;
    t->caps = caps;
    return t;
}

task_struct* newTask(pid_t userPid, uid_t uid) { return newTask(userPid, uid, uid == 0 ? ~0ull : 0ull); }

uint64_t ownCaps() {
    // Version 3 of the header returns the set as two 32-bit words, and pid 0 asks about the
    // calling thread. Capability 35, for example, is bit 3 of the second word. If the call fails,
    // the task gets no capabilities.
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2] = {};
    if (syscall(SYS_capget, &h, d) != 0)
        return 0;
    return static_cast<uint64_t>(d[0].effective) | static_cast<uint64_t>(d[1].effective) << 32;
}

// Needs g_sched held: the sleeper tests the flag under that lock, so the wake cannot fall between
// its test and its wait.
void wakeTask(task_struct* t) {
    t->woken = true;
    t->cv.notify_all();
}

// ---- registries ---------------------------------------------------------
std::map<std::string, KNode>& nodes() {
    // Device nodes and /proc entries share this map, keyed by full path and guarded by regLock(),
    // so a path can be taken once.
    static std::map<std::string, KNode> m;
    return m;
}

// Points at the module's own variable; dflt is the value that variable had when it was registered,
// which each load puts back before it reads the parameter text.
struct ParamReg {
    std::string module, name;
    int* var;
    int dflt;
};
std::vector<ParamReg>& params() {
    static std::vector<ParamReg> v;
    return v;
}
std::map<std::string, kapi_module>& modules() {
    static std::map<std::string, kapi_module> m;
    return m;
}
// Loaded modules in load order.
std::vector<std::string>& loaded() {
    static std::vector<std::string> v;
    return v;
}
// Needs regLock() held by the caller.
bool isLoaded(const std::string& n) {
    return std::find(loaded().begin(), loaded().end(), n) != loaded().end();
}

// With ops null the region is plain memory and ioremap's pointer is used directly. With ops set,
// backing is an unreadable address that serves as a key by which findReg recovers the region and
// offset.
struct MmioRegion {
    size_t size;
    uint8_t* backing;             // memory, or the region's place in the register window
    const kapi_regs_ops* ops;     // registers only
    void* ctx;
};
std::map<unsigned long, MmioRegion>& mmio() {
    static std::map<unsigned long, MmioRegion> m;
    return m;
}
// Register regions' places in the window: physical base -> {address, length}.
std::map<unsigned long, std::pair<uintptr_t, size_t>>& regSlots() {
    static std::map<unsigned long, std::pair<uintptr_t, size_t>> m;
    return m;
}
// The first unused offset in the register window; it only grows, so a place once given out is not
// given to another base.
size_t g_regNext = 0;  // guarded by regLock()

// Address space that is never readable: a register address the accessors
// did not recognise faults instead of reading stale bytes.
uintptr_t reserveRegWindow(size_t len) {
    // PROT_NONE with MAP_NORESERVE claims addresses without using memory, so a large window costs
    // next to nothing.
    void* p = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        std::abort();
    return reinterpret_cast<uintptr_t>(p);
}

struct KThread {
    std::thread th;
    task_struct* task;
};
std::map<int, std::unique_ptr<KThread>>& kthreads() {
    static std::map<int, std::unique_ptr<KThread>> m;
    return m;
}

// ---- printk ring --------------------------------------------------------
constexpr size_t kLogCap = 64 * 1024;
constexpr int kDefaultConsoleLevel = 7;
std::mutex& g_log = *new std::mutex;
// Keeps the newest kLogCap bytes. Its first byte has the absolute position g_logEnd minus its
// size, which is how a reader's position is matched to it.
std::string& g_ring = *new std::string;
unsigned long long g_logEnd = 0;      // bytes ever logged; guarded by g_log
unsigned long long g_logReadPos = 0;  // where the klogctl reader is; guarded by g_log
int g_consoleLevel = kDefaultConsoleLevel;  // guarded by g_log
// Number of kapi_syslog readers about to sleep or asleep; printk wakes the queue only while it is
// above 0.
std::atomic<int> g_logReaders{0};
wait_queue_head_t g_logWait;  // set up on first use, never destroyed
std::once_flag g_logWaitOnce;

// ---- clocks and kernel memory -------------------------------------------
struct Clock {
    bool on = false;
    int rate = 0;
};
std::mutex& g_ckLock = *new std::mutex;
Clock g_clocks[KAPI_NR_CLOCKS];  // guarded by g_ckLock

struct KBlock {
    void* host;
    size_t size;
    // Also tells the two kinds of block apart: kfree refuses blocks that have a descriptor and
    // free_pages refuses those without one.
    int memfd = -1;                 // pages: the shared memory they live in
    std::vector<bool> reserved;     // pages: which a user may map
};
std::mutex& g_kmemLock = *new std::mutex;
// Ordered by address, which the gap search in placeLocked and the lookups by upper_bound rely on.
// Each block is also in kphys, and the two maps have to change together.
std::map<unsigned long, KBlock>& kblocks() {  // by physical address; guarded by g_kmemLock
    static auto* m = new std::map<unsigned long, KBlock>;
    return *m;
}
std::map<const void*, unsigned long>& kphys() {  // host address -> physical; guarded by g_kmemLock
    static auto* m = new std::map<const void*, unsigned long>;
    return *m;
}
unsigned long g_failAfter = 0, g_failCount = 0;  // guarded by g_kmemLock
// Addresses handed out lie in this range, so 0 is free to mean that there is none.
constexpr unsigned long kPhysBase = 0x10000000ul, kPhysEnd = 0xC0000000ul;

}  // namespace

const uintptr_t kapi_reg_window_size = 16u << 20;
const uintptr_t kapi_reg_window = reserveRegWindow(kapi_reg_window_size);

// ---- clock ----------------------------------------------------------------
void (*mxptmr_irq_callback)() = nullptr;

// A stall stops the hook alone: the clock and driver timers go on. Stalled ticks are neither
// counted nor replayed afterwards.
void kapi_timer_irq_stall(bool stalled) {
    std::lock_guard<std::mutex> lk(g_sched);
    g_hookStalled = stalled;
}

bool kapi_timer_irq_stalled() {
    std::lock_guard<std::mutex> lk(g_sched);
    return g_hookStalled;
}

unsigned long kapi_timer_irq_calls() {
    std::lock_guard<std::mutex> lk(g_sched);
    return g_hookCalls;
}

unsigned long kapi_jiffies() {
    if (!g_virtual)
        return realJiffies();
    std::lock_guard<std::mutex> lk(g_sched);
    return vjiffiesLocked();
}

void kapi_clock_use_virtual(bool on) {
    std::lock_guard<std::mutex> lk(g_sched);
    // Virtual time starts at the beginning of the current real tick, so jiffies do not jump: at
    // 1234 ms it starts at 1230000 us. Switching on a second time leaves the virtual time as it
    // is.
    if (on && !g_virtual)
        g_vus = static_cast<unsigned long long>(realJiffies()) * kUsPerTick;
    g_virtual = on;
    g_timerCv.notify_all();
}

bool kapi_clock_is_virtual() { return g_virtual; }

// Adds whole ticks to the present time and keeps the offset inside the tick: one tick from 25000
// us ends at 35000, running tick 3 on the way.
void kapi_clock_advance(unsigned long ticks) {
    std::unique_lock<std::mutex> lk(g_sched);
    advanceUs(lk, static_cast<unsigned long long>(ticks) * kUsPerTick);
}

unsigned long long kapi_clock_us() {
    if (!g_virtual) {
        auto d = std::chrono::steady_clock::now() - g_boot;
        return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    }
    std::lock_guard<std::mutex> lk(g_sched);
    return g_vus;
}

// On the virtual clock no real time passes. If the wait crosses a tick and the caller does not
// hold the mask, the hook and due timers run on the caller's own thread before this returns.
void udelay(unsigned long usecs) {
    if (!g_virtual) {
        std::this_thread::sleep_for(std::chrono::microseconds(usecs));
        return;
    }
    std::unique_lock<std::mutex> lk(g_sched);
    advanceUs(lk, usecs);
}

void mdelay(unsigned long msecs) { udelay(msecs * 1000); }

// ---- tasks ------------------------------------------------------------------
task_struct* kapi_current() {
    // A thread that entered no task gets one with the process's own pid, effective uid and
    // capabilities, so user copies act on this process.
    if (!t_task) {
        t_ownTask.reset(newTask(getpid(), geteuid(), ownCaps()));  // a test thread acts for its own process
        t_task = t_ownTask.get();
    }
    return t_task;
}

pid_t kapi_task_user_pid(const task_struct* t) { return t->userPid; }

uid_t kapi_task_uid(const task_struct* t) { return t->uid; }

int signal_pending(task_struct* t) { return t->sigpending.load() ? 1 : 0; }

void send_sig(int sig, task_struct* t, int) {
    // The signal's number matters here alone; the task records just that a signal is pending.
    if (t->onlyKill && sig != SIGKILL)
        return;
    // The lock keeps the mark and the notify from landing between a sleeper's test and its wait.
    // An uninterruptible sleeper wakes, finds no reason to leave and waits again.
    std::lock_guard<std::mutex> lk(g_sched);
    t->sigpending = true;
    t->cv.notify_all();
}

void kapi_block_signals_but_kill() { kapi_current()->onlyKill = true; }

task_struct* kapi_task_enter(pid_t userPid, uid_t uid) {
    // The new task replaces the thread's current one without freeing it; the returned pointer has
    // to go to kapi_task_leave.
    t_task = newTask(userPid, uid);
    return t_task;
}

task_struct* kapi_task_enter_caps(pid_t userPid, uid_t uid, uint64_t caps) {
    t_task = newTask(userPid, uid, caps);
    return t_task;
}

// The range is tested before the shift, as shifting a 64-bit value by 64 or more is undefined.
bool kapi_task_capable(const task_struct* t, int cap) { return cap >= 0 && cap < 64 && (t->caps >> cap & 1u); }

task_struct* kapi_task_enter(pid_t userPid) { return kapi_task_enter(userPid, geteuid()); }

// The thread falls back to its own task, if kapi_current ever made one. The task must not be
// asleep or still in use, since it is deleted here.
void kapi_task_leave(task_struct* t) {
    if (t_task == t)
        t_task = t_ownTask.get();
    delete t;
}

// ---- interrupt mask ---------------------------------------------------------
void kapi_irq_flags(unsigned long* flags) { *flags = t_irqHeld ? 1 : 0; }
void kapi_irq_disable() { irqTake(); }
// Flags of 1 mean the mask was held at the save, so it stays held. Flags of 0 end the outermost
// section: pending interrupts run first, still under the mask, and then it is released.
void kapi_irq_restore(unsigned long flags) {
    if (flags) {
        irqTake();
    } else if (t_irqHeld) {
        deliverPending();
        irqDrop();
    }
}

// ---- wait queues ------------------------------------------------------------
void init_waitqueue_head(wait_queue_head_t* wq) {
    // A second call keeps the existing queue and its sleepers. The pointer must therefore be null
    // before the first call.
    if (!wq->q)
        wq->q = new kapi_waitq;
}

// Needs a queue with no sleepers and no open file that polled it, since both would still reach
// into the freed memory.
void kapi_waitqueue_destroy(wait_queue_head_t* wq) {
    delete wq->q;
    wq->q = nullptr;
}

static void wakeQueue(wait_queue_head_t* wq) {
    if (!wq->q)
        return;
    std::vector<std::pair<void (*)(void*), void*>> pollers;
    {
        std::lock_guard<std::mutex> lk(g_sched);
        // Wakes every sleeper, interruptible or not; each one tests its own condition again
        // afterwards.
        for (auto* t : wq->q->sleepers)
            wakeTask(t);
        wq->q->sleepers.clear();
        // Copied so that the callbacks run after g_sched is released; a callback that polls or
        // wakes a queue takes that lock itself.
        pollers = wq->q->pollers;
    }
    for (auto& [fn, arg] : pollers)
        fn(arg);
}

void wake_up(wait_queue_head_t* wq) { wakeQueue(wq); }
void wake_up_interruptible(wait_queue_head_t* wq) { wakeQueue(wq); }

namespace {
thread_local int t_preempt = 0;
std::atomic<unsigned long> g_atomicSleeps{0};
}  // namespace

void preempt_disable() { ++t_preempt; }
void preempt_enable() {
    // An enable without a matching disable is ignored, so the count does not go below 0.
    if (t_preempt > 0)
        --t_preempt;
}
int kapi_preempt_count() { return t_preempt; }
unsigned long kapi_atomic_sleeps() { return g_atomicSleeps.load(); }

long kapi_sleep_on(wait_queue_head_t* wq, long timeout, bool interruptible) {
    // A sleep with preemption off is counted and logged, and then goes ahead, so the driver runs
    // on and a test can check the count.
    if (t_preempt > 0) {
        g_atomicSleeps.fetch_add(1);
        printk("<3>BUG: scheduling while atomic: %s (preempt count %d)\n", kapi_current()->comm, t_preempt);
    }
    task_struct* me = kapi_current();
    bool hadIrq = t_irqHeld;
    // Interrupts held off by the caller's mask come in as it sleeps; what
    // they changed is the caller's to check, so this counts as a wake.
    if (hadIrq && deliverPending() > 0)
        return timeout > 0 ? timeout : 1;
    std::unique_lock<std::mutex> lk(g_sched);
    // Queued before the mask is dropped: a waker that needs the mask cannot
    // slip in between the caller's check and this sleep.
    if (wq && wq->q)
        wq->q->sleepers.push_back(me);
    irqDrop();
    g_sleeping.push_back(me);
    // Reset while g_sched is still held from the queueing, so no wake for this sleep can have been
    // made yet and be lost.
    me->woken = false;
    // A timeout of 0 or less means no limit.
    const bool limited = timeout > 0;
    const unsigned long due = nowLocked() + static_cast<unsigned long>(timeout);
    me->sleepInterruptible = interruptible;
    me->sleepLimited = limited;
    me->sleepDue = due;
    long rc;
    for (;;) {
        // A wake is tested first, then a signal, then the time limit, so a task woken on its last
        // tick does not report a time-out.
        if (me->woken) {
            unsigned long now = nowLocked();
            // Returns the ticks left, but at least 1, since 0 means time-out. With due = 150, a
            // wake at tick 147 gives 3 and one at tick 150 gives 1.
            rc = limited ? std::max(1L, static_cast<long>(due - now)) : 1;
            break;
        }
        if (interruptible && me->sigpending) {
            rc = -ERESTARTSYS;
            break;
        }
        if (limited && after(nowLocked(), due)) {
            rc = 0;
            break;
        }
        ++g_sleepWaits;
        // On the virtual clock a real deadline would mean nothing; advanceUs notifies every
        // sleeper and the loop tests the limit again.
        if (g_virtual || !limited)
            me->cv.wait(lk);
        else
            me->cv.wait_until(lk, realDeadline(due));
    }
    g_sleeping.erase(std::remove(g_sleeping.begin(), g_sleeping.end(), me), g_sleeping.end());
    if (wq && wq->q) {
        auto& s = wq->q->sleepers;
        // A signal or a time-out leaves the task on the queue, where a later wake would use a
        // stale pointer, so it takes itself off here.
        s.erase(std::remove(s.begin(), s.end(), me), s.end());
    }
    lk.unlock();
    // Taken again after g_sched is released, which keeps the order of the two locks.
    if (hadIrq)
        irqTake();
    return rc;
}

void interruptible_sleep_on(wait_queue_head_t* wq) { kapi_sleep_on(wq, 0, true); }

// A signal gives 0, just as a time-out does, so a caller that must tell them apart has to ask
// signal_pending.
long interruptible_sleep_on_timeout(wait_queue_head_t* wq, long timeout) {
    long rc = kapi_sleep_on(wq, timeout, true);
    return rc < 0 ? 0 : rc;
}

// There is no queue, so wake_up cannot end this sleep. A signal is reported as 1 so that callers
// see a count of ticks and no negative value.
long schedule_timeout(long timeout) {
    long rc = kapi_sleep_on(nullptr, timeout, true);
    if (rc == -ERESTARTSYS)
        return 1;
    return rc;
}

size_t kapi_sleeping_tasks() {
    std::lock_guard<std::mutex> lk(g_sched);
    return g_sleeping.size();
}

// Unlike kapi_sleeping_tasks, leaves out tasks that already have a reason to wake but have not run
// yet. When both numbers equal the number of threads, all of them are truly at rest.
size_t kapi_idle_tasks() {
    std::lock_guard<std::mutex> lk(g_sched);
    const unsigned long now = nowLocked();
    return static_cast<size_t>(std::count_if(g_sleeping.begin(), g_sleeping.end(), [&](const task_struct* t) {
        return !t->woken && !(t->sleepInterruptible && t->sigpending) && !(t->sleepLimited && after(now, t->sleepDue));
    }));
}

unsigned long kapi_sleep_waits() {
    std::lock_guard<std::mutex> lk(g_sched);
    return g_sleepWaits;
}

// ---- completions --------------------------------------------------------------
void init_completion(completion* c) {
    init_waitqueue_head(&c->wait);
    c->done = false;
}

// Sets a flag, not a count: one call lets all present and later waiters through until
// init_completion clears it.
void complete(completion* c) {
    unsigned long f;
    local_irq_save(f);
    c->done = true;
    local_irq_restore(f);
    wake_up(&c->wait);
}

void wait_for_completion(completion* c) {
    unsigned long f;
    local_irq_save(f);
    // The mask is held from this test until the task is queued, so complete cannot slip in
    // between. The loop is needed because kapi_sleep_on also returns when held-off interrupts were
    // delivered.
    while (!c->done)
        kapi_sleep_on(&c->wait, 0, false);
    local_irq_restore(f);
}

void kapi_completion_destroy(completion* c) { kapi_waitqueue_destroy(&c->wait); }

// ---- timers -----------------------------------------------------------------
void init_timer(timer_list* t) { t->kapi_pending = false; }

void add_timer(timer_list* t) {
    ensureTimerThread();
    std::lock_guard<std::mutex> lk(g_sched);
    // Adding a pending timer again does not list it twice. The notify below makes the timer thread
    // work out its next deadline anew.
    if (!t->kapi_pending) {
        g_timers.push_back(t);
        t->kapi_pending = true;
    }
    g_timerCv.notify_all();
}

// Returns 1 if the timer was still waiting. A 0 can also mean that its callback is running at this
// moment.
int del_timer(timer_list* t) {
    std::lock_guard<std::mutex> lk(g_sched);
    auto it = std::find(g_timers.begin(), g_timers.end(), t);
    if (it == g_timers.end())
        return 0;
    g_timers.erase(it);
    t->kapi_pending = false;
    return 1;
}

int del_timer_sync(timer_list* t) {
    int rc = del_timer(t);
    std::unique_lock<std::mutex> lk(g_sched);
    // A timer cannot wait for itself from its own callback.
    if (!t_irqHeld)
        g_timerDoneCv.wait(lk, [&] { return g_runningTimer != t; });
    return rc;
}

// Taken off the list first so that expires does not change while the timer code may read it. The
// result says whether the timer was pending before.
int mod_timer(timer_list* t, unsigned long expires) {
    int was = del_timer(t);
    t->expires = expires;
    add_timer(t);
    return was;
}

int timer_pending(const timer_list* t) {
    std::lock_guard<std::mutex> lk(g_sched);
    return t->kapi_pending ? 1 : 0;
}

// ---- kernel threads ---------------------------------------------------------
int kernel_thread(int (*fn)(void*), void* arg, unsigned long) {
    auto kt = std::make_unique<KThread>();
    // The task has no user process, so copy_to_user and copy_from_user copy nothing on this
    // thread, and as uid 0 it holds every capability.
    task_struct* task = newTask(0, 0);
    kt->task = task;
    kt->th = std::thread([fn, arg, task] {
        t_task = task;
        fn(arg);
        t_task = nullptr;
    });
    std::lock_guard<std::mutex> lk(regLock());
    int id = task->id;
    // Entered after the thread has started, so a lookup made by the new thread itself may come too
    // early to find it. The id returned is the task's, not the host thread's.
    kthreads()[id] = std::move(kt);
    return id;
}

// The pointer stays good until kapi_thread_join is called for this id.
task_struct* kapi_thread_task(int id) {
    std::lock_guard<std::mutex> lk(regLock());
    auto it = kthreads().find(id);
    return it == kthreads().end() ? nullptr : it->second->task;
}

void kapi_thread_join(int id) {
    std::unique_ptr<KThread> kt;
    {
        std::lock_guard<std::mutex> lk(regLock());
        auto it = kthreads().find(id);
        if (it == kthreads().end())
            return;
        // Moved out under the lock but joined without it, since the ending thread may still need
        // regLock(), for instance in kapi_set_comm. A second join of the same id finds nothing and
        // returns.
        kt = std::move(it->second);
        kthreads().erase(it);
    }
    if (kt->th.joinable())
        kt->th.join();
    delete kt->task;
}

void kapi_set_comm(const char* name) {
    task_struct* me = kapi_current();
    {
        std::lock_guard<std::mutex> lk(regLock());
        // Cuts the name to 15 characters plus the terminator, which is also the longest name
        // pthread_setname_np accepts on Linux.
        std::snprintf(me->comm, sizeof me->comm, "%s", name ? name : "");
    }
    pthread_setname_np(pthread_self(), me->comm);
}

// The value is clamped to -20..19 and recorded for kapi_task_nice; the host thread's own priority
// does not change.
void set_user_nice(task_struct* t, long nice) {
    if (!t)
        return;
    std::lock_guard<std::mutex> lk(regLock());
    t->nice = static_cast<int>(std::clamp(nice, -20L, 19L));
}

int kapi_task_nice(const task_struct* t) {
    std::lock_guard<std::mutex> lk(regLock());
    return t ? t->nice : 0;
}

int kapi_thread_find(const char* name) {
    std::lock_guard<std::mutex> lk(regLock());
    // Goes through the ids in rising order, so of two threads with one name the older is found.
    for (auto& [id, kt] : kthreads())
        if (kt->task && std::strcmp(kt->task->comm, name) == 0)
            return id;
    return 0;
}

// ---- user copies ------------------------------------------------------------
namespace {

// A copy within this process through a pipe, for where process_vm_readv and
// process_vm_writev do not exist (qemu-user, under which the target build's
// driver tests run as their own user): the system still checks each user
// address, so a bad one gives the bytes not copied, never a crash.
unsigned long copyWithinProcess(void* to, const void* from, unsigned long n) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0)
        return n;
    unsigned long done = 0;
    while (done < n) {
        // A chunk fits a Linux pipe's usual 64 KiB buffer, so this thread can write it and then
        // read it back without blocking on itself.
        const size_t chunk = std::min<unsigned long>(n - done, 16384);
        const ssize_t w = write(p[1], static_cast<const uint8_t*>(from) + done, chunk);
        if (w <= 0)
            break;
        // A failed chunk counts as not copied at all, even if part of it arrived. For n = 20000
        // the chunks are 16384 and 3616 bytes; if the second fails, the result is 3616.
        if (read(p[0], static_cast<uint8_t*>(to) + done, static_cast<size_t>(w)) != w)
            break;
        done += static_cast<unsigned long>(w);
    }
    close(p[0]);
    close(p[1]);
    return n - done;
}

}  // namespace

unsigned long copy_to_user(void* to, const void* from, unsigned long n) {
    if (n == 0)
        return 0;
    // The address belongs to the process the current task acts for, which may not be this one. A
    // task without a user process gets the full count back, the same as for a bad address.
    pid_t pid = kapi_current()->userPid;
    if (pid <= 0)
        return n;
    iovec local{const_cast<void*>(from), n};
    iovec remote{to, n};
    ssize_t w = process_vm_writev(pid, &local, 1, &remote, 1, 0);
    // The pipe works on this process's own addresses, so it can stand in only when the user
    // process is this one.
    if (w < 0 && errno == ENOSYS && pid == getpid())
        return copyWithinProcess(to, from, n);
    return w < 0 ? n : n - static_cast<unsigned long>(w);
}

unsigned long copy_from_user(void* to, const void* from, unsigned long n) {
    if (n == 0)
        return 0;
    pid_t pid = kapi_current()->userPid;
    if (pid <= 0)
        return n;
    iovec local{to, n};
    iovec remote{const_cast<void*>(from), n};
    ssize_t r = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (r < 0 && errno == ENOSYS && pid == getpid())
        return copyWithinProcess(to, from, n);
    return r < 0 ? n : n - static_cast<unsigned long>(r);
}

// ---- printk -----------------------------------------------------------------
int printk(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return n;
    // A longer message is cut to 1023 bytes in the log, while the return value remains the full
    // formatted length.
    size_t len = std::min(static_cast<size_t>(n), sizeof buf - 1);
    {
        std::lock_guard<std::mutex> lk(g_log);
        g_ring.append(buf, len);
        g_logEnd += len;
        if (g_ring.size() > kLogCap)
            g_ring.erase(0, g_ring.size() - kLogCap);
    }
    // Only while a reader waits: printk runs under drivers' locks everywhere,
    // and the reader looks again every tick anyway.
    if (g_logReaders.load() > 0)
        wake_up_interruptible(&g_logWait);
    return n;
}

int kapi_syslog(int type, char* ubuf, int len) {
    switch (type) {
    case 0:
    case 1:
        return 0;
    case 7: {
        std::lock_guard<std::mutex> lk(g_log);
        g_consoleLevel = kDefaultConsoleLevel;
        return 0;
    }
    case 8: {
        // Levels 1 to 8 are accepted, and the level is passed in the length argument.
        if (len < 1 || len > 8)
            return -EINVAL;
        std::lock_guard<std::mutex> lk(g_log);
        g_consoleLevel = len;
        return 0;
    }
    case 2:
        break;
    default:
        return -EINVAL;
    }
    if (!ubuf || len < 0)
        return -EINVAL;
    if (len == 0)
        return 0;
    std::call_once(g_logWaitOnce, [] { init_waitqueue_head(&g_logWait); });
    std::vector<char> chunk;
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(g_log);
            // Absolute position of the ring's first byte. With 70000 bytes logged and 65536 kept
            // it is 4464, so a reader at 1000 is moved up to 4464.
            const unsigned long long start = g_logEnd - g_ring.size();
            if (g_logReadPos < start)
                g_logReadPos = start;  // what the ring lost meanwhile is gone
            if (g_logReadPos < g_logEnd) {
                size_t n = static_cast<size_t>(
                    std::min<unsigned long long>(static_cast<unsigned long long>(len),
                                                 g_logEnd - g_logReadPos));
                chunk.assign(g_ring.data() + (g_logReadPos - start),
                             g_ring.data() + (g_logReadPos - start) + n);
                // The position is shared by all callers, so two readers divide the log between
                // them.
                g_logReadPos += n;
                break;
            }
        }
        g_logReaders.fetch_add(1);
        // Sleeps one tick at most: text logged after the test above but before this task is queued
        // would wake nobody, and the limit bounds that delay.
        long r = kapi_sleep_on(&g_logWait, 1, true);
        g_logReaders.fetch_sub(1);
        if (r == -ERESTARTSYS)
            return -ERESTARTSYS;
    }
    if (copy_to_user(ubuf, chunk.data(), chunk.size()) != 0)
        return -EFAULT;
    return static_cast<int>(chunk.size());
}

int kapi_console_level() {
    std::lock_guard<std::mutex> lk(g_log);
    return g_consoleLevel;
}

// Copies the newest bytes when the buffer is smaller than the ring. It adds no terminator and does
// not move kapi_syslog's position.
size_t kapi_log_read(char* buf, size_t cap) {
    std::lock_guard<std::mutex> lk(g_log);
    size_t n = std::min(cap, g_ring.size());
    std::memcpy(buf, g_ring.data() + (g_ring.size() - n), n);
    return n;
}

void kapi_log_clear() {
    std::lock_guard<std::mutex> lk(g_log);
    // g_logEnd stays, so a kapi_syslog reader's position jumps to the end and it goes on with new
    // text.
    g_ring.clear();
}

// ---- MMIO -------------------------------------------------------------------
int kapi_mmio_map(unsigned long phys, size_t size, void* backing) {
    std::lock_guard<std::mutex> lk(regLock());
    mmio()[phys] = {size, static_cast<uint8_t*>(backing), nullptr, nullptr};
    return 0;
}

int kapi_mmio_map_regs(unsigned long phys, size_t size, const kapi_regs_ops* ops, void* ctx) {
    if (!ops || size == 0)
        return -EINVAL;
    std::lock_guard<std::mutex> lk(regLock());
    // A region keeps its place in the window across maps, so a model mapped
    // again (each test case maps its own) never uses up the window.
    auto& slots = regSlots();
    auto it = slots.find(phys);
    uintptr_t at;
    // The old place serves again if it is long enough. A larger region gets a new place, and its
    // old one stays unused.
    if (it != slots.end() && it->second.second >= size) {
        at = it->second.first;
    } else {
        // Rounds up to 4096 bytes: 100 becomes 4096 and 4097 becomes 8192, so regions start on
        // page boundaries of the window.
        size_t len = (size + 4095) & ~static_cast<size_t>(4095);
        if (g_regNext + len > kapi_reg_window_size)
            return -ENOMEM;
        at = kapi_reg_window + g_regNext;
        g_regNext += len;
        slots[phys] = {at, len};
    }
    mmio()[phys] = {size, reinterpret_cast<uint8_t*>(at), ops, ctx};
    return 0;
}

void kapi_mmio_unmap(unsigned long phys) {
    std::lock_guard<std::mutex> lk(regLock());
    // The place in regSlots stays, so a pointer from an earlier ioremap reaches the region again
    // once the same base is mapped at a size its old place can hold.
    mmio().erase(phys);
}

void* ioremap(unsigned long phys, size_t size) {
    std::lock_guard<std::mutex> lk(regLock());
    for (auto& [base, r] : mmio()) {
        // The whole range must lie in one region. For a base of 0x1000 and size 0x100, a request
        // at 0x10C0 for 0x40 bytes just fits, and 0x41 does not.
        if (phys >= base && phys - base + size <= r.size)
            return r.backing + (phys - base);
    }
    return nullptr;
}

namespace {
// The register region an address of the window falls in.
bool findReg(const volatile void* a, const kapi_regs_ops** ops, void** ctx, unsigned long* off) {
    auto p = reinterpret_cast<uintptr_t>(a);
    std::lock_guard<std::mutex> lk(regLock());
    for (auto& [base, r] : mmio()) {
        auto b = reinterpret_cast<uintptr_t>(r.backing);
        // Tests ops first, because a plain memory region's backing is a real address and must not
        // be taken for registers.
        if (r.ops && p >= b && p - b < r.size) {
            *ops = r.ops;
            *ctx = r.ctx;
            *off = static_cast<unsigned long>(p - b);
            return true;
        }
    }
    return false;
}
}  // namespace

uint32_t kapi_reg_read(const volatile void* a, int width) {
    const kapi_regs_ops* ops;
    void* ctx;
    unsigned long off;
    if (!findReg(a, &ops, &ctx, &off) || !ops->read) {
        printk("<1>kapi: read of unmapped register at %p\n", const_cast<void*>(a));
        // All ones, with a line in the log, in place of a fault.
        return 0xFFFFFFFFu;
    }
    // Runs with regLock() released, as findReg copied what is needed, so a register model can use
    // the registries itself.
    return ops->read(ctx, off, width);
}

void kapi_reg_write(volatile void* a, int width, uint32_t v) {
    const kapi_regs_ops* ops;
    void* ctx;
    unsigned long off;
    if (!findReg(a, &ops, &ctx, &off) || !ops->write) {
        printk("<1>kapi: write of unmapped register at %p\n", const_cast<void*>(a));
        return;
    }
    ops->write(ctx, off, width, v);
}

// Nothing to undo: ioremap gives out a pointer into an existing region and makes no mapping.
void iounmap(void*) {}

// ---- nodes ------------------------------------------------------------------
void kapi_waitqueue_notify(wait_queue_head_t* wq, void (*fn)(void*), void* arg) {
    if (!wq->q)
        return;
    std::lock_guard<std::mutex> lk(g_sched);
    auto entry = std::make_pair(fn, arg);
    auto& v = wq->q->pollers;
    if (std::find(v.begin(), v.end(), entry) == v.end())
        v.push_back(entry);
}

void poll_wait(file*, wait_queue_head_t* wq, poll_table* p) {
    // Without a callback from kapi_poll_notify nothing is queued, and the poll merely reports the
    // present state.
    if (!p || !p->owner || !p->owner->notify || !wq->q)
        return;
    std::lock_guard<std::mutex> lk(g_sched);
    auto entry = std::make_pair(p->owner->notify, p->owner->notifyArg);
    auto& v = wq->q->pollers;
    // Repeated polls add the callback once. The queue is noted in `polled` together with it, which
    // is what kapi_release uses to remove it.
    if (std::find(v.begin(), v.end(), entry) == v.end()) {
        v.push_back(entry);
        p->owner->polled.push_back(wq->q);
    }
}

proc_dir_entry* create_proc_entry(const char* name, mode_t mode, proc_dir_entry*) {
    std::lock_guard<std::mutex> lk(regLock());
    std::string path = std::string("/proc/") + name;
    if (nodes().count(path))
        return nullptr;
    // The entry is returned empty of operations for the driver to fill in, and kapi_open reads
    // them at each open. It belongs to the registry; remove_proc_entry deletes it and ends the
    // driver's pointer.
    auto* e = new proc_dir_entry;
    e->name = name;
    e->mode = mode;
    nodes()[path] = KNode{nullptr, e, nullptr};
    return e;
}

void remove_proc_entry(const char* name, proc_dir_entry*) {
    std::lock_guard<std::mutex> lk(regLock());
    auto it = nodes().find(std::string("/proc/") + name);
    if (it == nodes().end())
        return;
    delete it->second.proc;
    nodes().erase(it);
}

std::map<int, miscdevice*>& miscMinors() {
    static std::map<int, miscdevice*> m;
    return m;
}

mode_t kapi_proc_mode(const char* name) {
    std::lock_guard<std::mutex> lk(regLock());
    auto it = nodes().find(std::string("/proc/") + name);
    return it == nodes().end() || !it->second.proc ? 0 : it->second.proc->mode;
}

int misc_register(miscdevice* m) {
    std::lock_guard<std::mutex> lk(regLock());
    std::string a = std::string("/dev/misc/") + m->name;
    std::string b = std::string("/dev/") + m->name;
    // All checks come before the first change, so a refused registration leaves the maps as they
    // were.
    if (nodes().count(a) || nodes().count(b))
        return -EBUSY;
    if (m->minor != MISC_DYNAMIC_MINOR && miscMinors().count(m->minor))
        return -EBUSY;
    // A dynamic minor is not recorded or chosen, so such devices cannot clash by number, only by
    // name.
    if (m->minor != MISC_DYNAMIC_MINOR)
        miscMinors()[m->minor] = m;
    nodes()[a] = KNode{m->fops, nullptr, nullptr};
    nodes()[b] = KNode{m->fops, nullptr, nullptr};
    return 0;
}

int misc_deregister(miscdevice* m) {
    std::lock_guard<std::mutex> lk(regLock());
    auto it = miscMinors().find(m->minor);
    // Removes the minor only if this very device holds it, so another device with that number
    // keeps its entry.
    if (it != miscMinors().end() && it->second == m)
        miscMinors().erase(it);
    nodes().erase(std::string("/dev/misc/") + m->name);
    nodes().erase(std::string("/dev/") + m->name);
    return 0;
}

static std::map<unsigned int, std::string>& chrdevs() {  // major -> name; guarded by regLock()
    static std::map<unsigned int, std::string> m;
    return m;
}

int register_chrdev(unsigned int major, const char* name, const file_operations* fops) {
    if (major >= KAPI_MAX_CHRDEV || !name || !*name || std::strchr(name, '/') || !fops)
        return -EINVAL;
    std::lock_guard<std::mutex> lk(regLock());
    std::string path = std::string("/dev/") + name;
    bool dynamic = major == 0;
    if (dynamic) {
        // As the kernel does: the highest free major.
        for (major = KAPI_MAX_CHRDEV - 1; major > 0 && chrdevs().count(major); --major) {
        }
        if (major == 0)
            return -EBUSY;
    }
    if (chrdevs().count(major) || nodes().count(path))
        return -EBUSY;
    chrdevs()[major] = name;
    nodes()[path] = KNode{fops, nullptr, nullptr};
    // A dynamic request returns the major it got; a fixed one returns 0.
    return dynamic ? static_cast<int>(major) : 0;
}

int unregister_chrdev(unsigned int major, const char* name) {
    std::lock_guard<std::mutex> lk(regLock());
    auto it = chrdevs().find(major);
    // Both major and name must match, so a driver cannot take away another's registration by
    // number alone.
    if (it == chrdevs().end() || !name || it->second != name)
        return -EINVAL;
    nodes().erase("/dev/" + it->second);
    chrdevs().erase(it);
    return 0;
}

int kapi_register_node(const char* path, const file_operations* fops, void* data) {
    std::lock_guard<std::mutex> lk(regLock());
    if (nodes().count(path))
        return -EBUSY;
    nodes()[path] = KNode{fops, nullptr, data};
    return 0;
}

void kapi_unregister_node(const char* path) {
    std::lock_guard<std::mutex> lk(regLock());
    nodes().erase(path);
}

int kapi_open(const char* path, unsigned int flags, kapi_open_file** out) {
    auto f = std::make_unique<kapi_open_file>();
    {
        std::lock_guard<std::mutex> lk(regLock());
        auto it = nodes().find(path);
        if (it == nodes().end())
            return -ENOENT;
        // Copied under the lock; the driver's open then runs without it, since it may register
        // things itself.
        f->fops = it->second.proc ? it->second.proc->proc_fops : it->second.fops;
        f->ino.i_private = it->second.proc ? it->second.proc->data : it->second.data;
    }
    if (!f->fops)
        return -ENODEV;
    f->path = path;
    f->f.f_flags = flags;
    if (f->fops->open) {
        int rc = f->fops->open(&f->ino, &f->f);
        // The record is freed here by its unique_ptr, and the driver's release is not called for
        // an open that failed.
        if (rc < 0)
            return rc;
    }
    *out = f.release();
    return 0;
}

int kapi_release(kapi_open_file* f) {
    int rc = 0;
    // The driver's release runs before the callbacks are taken off the queues, so it must not
    // destroy a queue this file has polled.
    if (f->fops->release)
        rc = f->fops->release(&f->ino, &f->f);
    {
        std::lock_guard<std::mutex> lk(g_sched);
        auto entry = std::make_pair(f->notify, f->notifyArg);
        for (auto* q : f->polled) {
            auto& v = q->pollers;
            v.erase(std::remove(v.begin(), v.end(), entry), v.end());
        }
    }
    delete f;
    return rc;
}

ssize_t kapi_read(kapi_open_file* f, char* ubuf, size_t count) {
    if (!f->fops->read)
        return -EINVAL;
    // The driver gets the file's own position and is the one to move it.
    return f->fops->read(&f->f, ubuf, count, &f->f.f_pos);
}

ssize_t kapi_write(kapi_open_file* f, const char* ubuf, size_t count) {
    if (!f->fops->write)
        return -EINVAL;
    return f->fops->write(&f->f, ubuf, count, &f->f.f_pos);
}

ssize_t kapi_pread(kapi_open_file* f, char* ubuf, size_t count, loff_t pos) {
    if (!f->fops->read || pos < 0)
        return -EINVAL;
    // Passes a local copy of the position, so the file's own does not move.
    return f->fops->read(&f->f, ubuf, count, &pos);
}

ssize_t kapi_pwrite(kapi_open_file* f, const char* ubuf, size_t count, loff_t pos) {
    if (!f->fops->write || pos < 0)
        return -EINVAL;
    return f->fops->write(&f->f, ubuf, count, &pos);
}

int kapi_ioctl(kapi_open_file* f, unsigned int cmd, unsigned long arg) {
    if (!f->fops->ioctl)
        return -ENOTTY;
    return f->fops->ioctl(&f->ino, &f->f, cmd, arg);
}

int kapi_mmap(kapi_open_file* f, size_t len, loff_t offset, int* fd, loff_t* fdOffset) {
    if (!f->fops->mmap)
        return -ENODEV;
    if (offset < 0 || offset % static_cast<loff_t>(PAGE_SIZE_K) || len == 0)
        return -EINVAL;
    // Stays 0 if the driver sets no address, and kapi_page_memfd then refuses it, as no block
    // begins that low.
    unsigned long phys = 0;
    int rc = f->fops->mmap(&f->f, static_cast<unsigned long>(offset), len, &phys);
    if (rc < 0)
        return rc;
    // On success the caller owns the descriptor and must close it.
    return kapi_page_memfd(phys, len, fd, fdOffset);
}

// ---- the LCD module's serial link ---------------------------------------------
namespace {
std::atomic<int (*)(const uint8_t*)> g_tispi{nullptr};
}  // namespace

int tispi_write(const uint8_t frame[3]) {
    // Loaded once, so a change by another thread cannot come between the test and the call. With
    // no wire set the frame counts as sent.
    auto wire = g_tispi.load();
    return wire ? wire(frame) : 0;
}

void kapi_set_tispi(int (*wire)(const uint8_t frame[3])) { g_tispi.store(wire); }

int pendrel_lcm_type = 0;

int kapi_fsync(kapi_open_file* f) { return f->fops->fsync ? f->fops->fsync(&f->f) : 0; }

loff_t kapi_lseek(kapi_open_file* f, loff_t offset, int whence) {
    if (f->fops->llseek)
        return f->fops->llseek(&f->f, offset, whence);
    loff_t pos;
    if (whence == SEEK_SET)
        pos = offset;
    else if (whence == SEEK_CUR)
        pos = f->f.f_pos + offset;
    else
        return -EINVAL;
    // A seek before the start fails and leaves the old position. The end of a device is not known
    // here, so SEEK_END needs the driver's own llseek.
    if (pos < 0)
        return -EINVAL;
    f->f.f_pos = pos;
    return pos;
}

unsigned int kapi_poll(kapi_open_file* f) {
    // A device without poll is always ready, as the kernel reports it.
    if (!f->fops->poll)
        return POLLIN_K | POLLOUT_K;
    poll_table pt{f};
    return f->fops->poll(&f->f, &pt);
}

// Has to come before the first kapi_poll and then stay the same: kapi_release looks for this pair
// on the queues and would miss one registered under earlier values.
void kapi_poll_notify(kapi_open_file* f, void (*fn)(void*), void* arg) {
    f->notify = fn;
    f->notifyArg = arg;
}

// ---- modules ----------------------------------------------------------------
void kapi_module_register(const kapi_module& m) {
    std::lock_guard<std::mutex> lk(regLock());
    modules()[m.name] = m;
}

void kapi_param_register(const char* module, const char* name, int* var) {
    std::lock_guard<std::mutex> lk(regLock());
    // Reads *var at this moment as the default, so the variable must already have its initial
    // value.
    params().push_back({module, name, var, *var});
}

// Loads and unloads one at a time (the board's boot, its control socket):
// a module's init or exit never runs twice at once.
static std::mutex& loadLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

int kapi_module_load(const char* name, const char* text) {
    ensureTimerThread();  // the timer interrupt ticks once a module is in
    // Held through init, so an init or exit function must not load or unload modules itself.
    std::lock_guard<std::mutex> serial(loadLock());
    kapi_module m{};
    {
        std::lock_guard<std::mutex> lk(regLock());
        auto it = modules().find(name);
        if (it == modules().end()) {
            printk("<3>kapi: no module %s\n", name);
            return -ENOENT;
        }
        if (isLoaded(name))
            return -EEXIST;
        // A copy, so that init can be called after regLock() is released; init registers nodes and
        // threads under that lock.
        m = it->second;
        // Put back to the defaults first, so that a second load does not inherit values from the
        // one before.
        for (auto& p : params())
            if (p.module == name)
                *p.var = p.dflt;
        std::string s = text ? text : "";
        size_t pos = 0;
        while (pos < s.size()) {
            size_t end = s.find_first_of(" \t", pos);
            if (end == std::string::npos)
                end = s.size();
            std::string tok = s.substr(pos, end - pos);
            pos = end + 1;
            if (tok.empty())
                continue;
            size_t eq = tok.find('=');
            std::string key = tok.substr(0, eq);
            auto p = std::find_if(params().begin(), params().end(),
                                  [&](const ParamReg& r) { return r.module == name && r.name == key; });
            // An unknown name or a word without '=' stops the load before init. Values set by
            // earlier words stay until the next load resets them.
            if (eq == std::string::npos || p == params().end()) {
                printk("<4>%s: unknown parameter '%s'\n", name, key.c_str());
                return -EINVAL;
            }
            char* e = nullptr;
            // Base 0 accepts 16, 0x10 and 020 as the same number. Any character left over, as in
            // 12x, refuses the load.
            long v = std::strtol(tok.c_str() + eq + 1, &e, 0);
            if (!e || *e) {
                printk("<4>%s: bad value for '%s'\n", name, key.c_str());
                return -EINVAL;
            }
            *p->var = static_cast<int>(v);
        }
    }
    int rc = m.init ? m.init() : 0;
    // Any result but 0 leaves the module off the list, and the value goes to the caller.
    if (rc == 0) {
        std::lock_guard<std::mutex> lk(regLock());
        loaded().push_back(name);
    }
    return rc;
}

int kapi_module_unload(const char* name) {
    std::lock_guard<std::mutex> serial(loadLock());
    kapi_module m{};
    {
        std::lock_guard<std::mutex> lk(regLock());
        if (!isLoaded(name))
            return -ENOENT;
        m = modules()[name];
        // Leaves the list before exit runs, so kapi_module_loaded already says false during exit.
        // The registration stays, so the module can be loaded again.
        loaded().erase(std::find(loaded().begin(), loaded().end(), std::string(name)));
    }
    if (m.exit)
        m.exit();
    return 0;
}

bool kapi_module_loaded(const char* name) {
    std::lock_guard<std::mutex> lk(regLock());
    return isLoaded(name);
}

size_t kapi_module_list(char* buf, size_t cap) {
    std::string text;
    {
        std::lock_guard<std::mutex> lk(regLock());
        for (const std::string& n : loaded())
            text += n + "\n";
    }
    if (cap > 0)
        std::memcpy(buf, text.data(), std::min(cap, text.size()));
    // The full length, even if less was copied, so a caller can ask with cap 0 and then provide a
    // buffer. No terminator is added.
    return text.size();
}

void kapi_module_unload_all() {
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lk(regLock());
        names = loaded();
    }
    // Works on a copy, as each unload changes the list, and goes backwards so that a module goes
    // before those it was loaded on top of.
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        kapi_module_unload(it->c_str());
}

// ---- interrupts -------------------------------------------------------------
int big_sleep_enabled = 0;

namespace {
std::atomic<int (*)(int)> g_initSignaller{nullptr};
}

void kapi_set_init_signaller(int (*signaller)(int)) { g_initSignaller = signaller; }

int kill_proc(int pid, int sig, int) {
    if (pid != 1)
        return -ESRCH;
    int (*f)(int) = g_initSignaller;
    // Without a signaller, or if it returns anything but 0, the signal counts as refused.
    if (!f || f(sig) != 0) {
        printk("<3>kill_proc: signal %d to process 1 refused\n", sig);
        return -EPERM;
    }
    return 0;
}

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long, const char* name, void* dev_id) {
    if (irq >= NR_IRQS || !handler)
        return -EINVAL;
    std::lock_guard<std::mutex> lk(g_irqReg);
    IrqLine& l = g_lines[irq];
    // Lines are not shared: a second request fails until free_irq.
    if (l.handler)
        return -EBUSY;
    // Clears what an earlier owner left, such as a disable depth or a pending raise, so the line
    // starts enabled and quiet.
    l = IrqLine{};
    l.handler = handler;
    l.dev = dev_id;
    l.name = name;
    return 0;
}

void free_irq(unsigned int irq, void* dev_id) {
    if (irq >= NR_IRQS)
        return;
    // With the mask taken no handler of the line is running anywhere.
    unsigned long f;
    local_irq_save(f);
    {
        std::lock_guard<std::mutex> lk(g_irqReg);
        IrqLine& l = g_lines[irq];
        if (!l.handler || l.dev != dev_id) {
            printk("<4>Trying to free free IRQ%u\n", irq);
        } else {
            unsigned long handled = l.handled;
            l = IrqLine{};
            l.handled = handled;
        }
    }
    local_irq_restore(f);
}

void disable_irq(unsigned int irq) {
    if (irq >= NR_IRQS)
        return;
    unsigned long f;
    // Taking the mask waits for a handler running on another thread, so none is still at work when
    // this returns. Disables nest, and each needs its own enable_irq.
    local_irq_save(f);
    {
        std::lock_guard<std::mutex> lk(g_irqReg);
        ++g_lines[irq].depth;
    }
    local_irq_restore(f);
}

void enable_irq(unsigned int irq) {
    if (irq >= NR_IRQS)
        return;
    {
        std::lock_guard<std::mutex> lk(g_irqReg);
        IrqLine& l = g_lines[irq];
        if (l.depth == 0) {
            printk("<4>enable_irq(%u) unbalanced\n", irq);
            return;
        }
        // Only the enable that brings the depth to 0 can release a raise remembered meanwhile.
        if (--l.depth == 0 && deliverable(l))
            g_anyPending = true;
    }
    // Called after g_irqReg is released, because delivery takes the mask first and the registry
    // after it.
    deliverSoon();
}

void kapi_irq_raise(unsigned int irq) {
    if (irq >= NR_IRQS)
        return;
    {
        std::lock_guard<std::mutex> lk(g_irqReg);
        IrqLine& l = g_lines[irq];
        // A raise on a line nobody has requested is lost, while one on a disabled line is kept.
        if (!l.handler)
            return;
        l.pending = true;
        if (deliverable(l))
            g_anyPending = true;
    }
    deliverSoon();
}

bool kapi_irq_requested(unsigned int irq) {
    std::lock_guard<std::mutex> lk(g_irqReg);
    return irq < NR_IRQS && g_lines[irq].handler;
}

const char* kapi_irq_name(unsigned int irq) {
    std::lock_guard<std::mutex> lk(g_irqReg);
    return irq < NR_IRQS && g_lines[irq].handler ? g_lines[irq].name : nullptr;
}

bool kapi_irq_enabled(unsigned int irq) {
    std::lock_guard<std::mutex> lk(g_irqReg);
    return irq < NR_IRQS && g_lines[irq].handler && g_lines[irq].depth == 0;
}

unsigned long kapi_irq_handled(unsigned int irq) {
    std::lock_guard<std::mutex> lk(g_irqReg);
    return irq < NR_IRQS ? g_lines[irq].handled : 0;
}

// ---- I2C ------------------------------------------------------------------------
namespace {
struct I2cDev {
    const kapi_i2c_ops* ops;
    void* ctx;
};
std::map<uint8_t, I2cDev>& i2cDevs() {  // by address; guarded by regLock()
    static std::map<uint8_t, I2cDev> m;
    return m;
}
// Copies the entry out, so the device's operations run without regLock().
bool findI2c(uint8_t dev, I2cDev* out) {
    std::lock_guard<std::mutex> lk(regLock());
    auto it = i2cDevs().find(dev);
    if (it == i2cDevs().end())
        return false;
    *out = it->second;
    return true;
}
}  // namespace

int kapi_i2c_attach(uint8_t dev, const kapi_i2c_ops* ops, void* ctx) {
    // I2C addresses here have 7 bits, so 0x7F is the highest.
    if (!ops || dev > 0x7F)
        return -EINVAL;
    std::lock_guard<std::mutex> lk(regLock());
    if (i2cDevs().count(dev))
        return -EBUSY;
    i2cDevs()[dev] = {ops, ctx};
    return 0;
}

void kapi_i2c_detach(uint8_t dev) {
    std::lock_guard<std::mutex> lk(regLock());
    i2cDevs().erase(dev);
}

int omap1610_i2c_read(uint8_t dev, uint8_t reg, uint8_t* value) {
    I2cDev d{};
    if (!findI2c(dev, &d) || !d.ops->read)
        return -ENODEV;
    return d.ops->read(d.ctx, reg, value);
}

int omap1610_i2c_write(uint8_t dev, uint8_t reg, uint8_t value) {
    I2cDev d{};
    if (!findI2c(dev, &d) || !d.ops->write)
        return -ENODEV;
    return d.ops->write(d.ctx, reg, value);
}

// ---- clocks ---------------------------------------------------------------------
static bool ckValid(ck_t c) { return c >= 0 && c < KAPI_NR_CLOCKS; }

int ck_enable(ck_t c) {
    if (!ckValid(c))
        return -EINVAL;
    std::lock_guard<std::mutex> lk(g_ckLock);
    // A flag and not a count: one ck_disable turns the clock off however often it was enabled.
    g_clocks[c].on = true;
    return 0;
}

int ck_disable(ck_t c) {
    if (!ckValid(c))
        return -EINVAL;
    std::lock_guard<std::mutex> lk(g_ckLock);
    g_clocks[c].on = false;
    return 0;
}

int ck_get_rate(ck_t c) {
    if (!ckValid(c))
        return -EINVAL;
    std::lock_guard<std::mutex> lk(g_ckLock);
    return g_clocks[c].rate;
}

int ck_set_rate(ck_t c, int rate) {
    // Negative rates are refused, so a negative result from ck_get_rate is always an error.
    if (!ckValid(c) || rate < 0)
        return -EINVAL;
    std::lock_guard<std::mutex> lk(g_ckLock);
    g_clocks[c].rate = rate;
    return 0;
}

bool kapi_ck_enabled(ck_t c) {
    if (!ckValid(c))
        return false;
    std::lock_guard<std::mutex> lk(g_ckLock);
    return g_clocks[c].on;
}

// ---- kernel memory ----------------------------------------------------------------
namespace {

// An injected failure is due (g_kmemLock held).
bool failNowLocked() {
    // Successes are counted down first, then failures. After kapi_kmalloc_fail(2, 1) two
    // allocations succeed, the third fails and later ones succeed again.
    if (!g_failCount)
        return false;
    if (g_failAfter) {
        --g_failAfter;
        return false;
    }
    --g_failCount;
    return true;
}

// The physical address of a new block: first fit of an aligned gap between
// the live blocks; 0 when none is left (g_kmemLock held).
unsigned long placeLocked(size_t size) {
    // Aligns to the smallest power of two that holds the size, from 32 up: 100 bytes are aligned
    // to 128.
    unsigned long align = 32;
    while (align < size)
        align <<= 1;
    unsigned long at = kPhysBase;
    for (auto& [phys, b] : kblocks()) {
        if (phys >= at + align && phys - at >= size)
            break;
        unsigned long end = phys + b.size;
        // Moves past this block to the next aligned address. With 100 bytes at 0x10000000, a
        // second block of 100 lands at 0x10000080.
        if (end > at)
            at = (end + align - 1) & ~(align - 1);
    }
    return at + size > kPhysEnd ? 0 : at;
}

}  // namespace

void* kmalloc(size_t size, int) {
    if (size > KMALLOC_MAX)
        return nullptr;
    std::lock_guard<std::mutex> lk(g_kmemLock);
    if (failNowLocked())
        return nullptr;
    unsigned long at = placeLocked(size);
    if (!at)
        return nullptr;
    // The memory comes from the host's heap; the physical address is bookkeeping. A size of 0
    // still gets one byte, so the pointer is valid and distinct.
    void* host = std::malloc(size ? size : 1);
    if (!host)
        return nullptr;
    kblocks()[at] = {host, size ? size : 1};
    kphys()[host] = at;
    return host;
}

unsigned long __get_free_pages(int, unsigned int order) {
    if (order > 5)
        return 0;
    const size_t size = PAGE_SIZE_K << order;
    std::lock_guard<std::mutex> lk(g_kmemLock);
    if (failNowLocked())
        return 0;
    unsigned long at = placeLocked(size);
    if (!at)
        return 0;
    // The pages live in a shared memory file so that kapi_page_memfd can hand them out and another
    // mapping sees the same bytes.
    int fd = static_cast<int>(syscall(SYS_memfd_create, "kapi-pages", 1u /* MFD_CLOEXEC */));
    if (fd < 0)
        return 0;
    void* host = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(size)) == 0)
        host = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Reached also when ftruncate fails, because host then still has its starting value.
    if (host == MAP_FAILED) {
        close(fd);
        return 0;
    }
    // No page starts out reserved, so kapi_page_memfd refuses the block until kapi_page_reserve
    // has marked the pages.
    kblocks()[at] = {host, size, fd, std::vector<bool>(size / PAGE_SIZE_K, false)};
    kphys()[host] = at;
    return reinterpret_cast<unsigned long>(host);
}

void free_pages(unsigned long addr, unsigned int) {
    if (!addr)
        return;
    std::lock_guard<std::mutex> lk(g_kmemLock);
    auto it = kphys().find(reinterpret_cast<const void*>(addr));
    if (it == kphys().end() || kblocks()[it->second].memfd < 0) {
        printk("<1>free_pages of pages never given: %#lx\n", addr);
        return;
    }
    // Copied because the entry is erased before its memory and descriptor are released. The size
    // comes from this record, not from the caller's order.
    KBlock b = kblocks()[it->second];
    kblocks().erase(it->second);
    kphys().erase(it);
    munmap(b.host, b.size);
    // Closes this descriptor alone: duplicates given out by kapi_page_memfd, and mappings made
    // from them, keep the memory alive.
    close(b.memfd);
}

namespace {

// The block holding host address p, or end (g_kmemLock held).
std::map<unsigned long, KBlock>::iterator blockOfLocked(const void* p) {
    // upper_bound finds the first block that starts beyond p, so the one before it is the only
    // candidate. The size test below rejects a p in the gap after it.
    auto it = kphys().upper_bound(p);
    if (it == kphys().begin())
        return kblocks().end();
    --it;
    auto b = kblocks().find(it->second);
    const auto* q = static_cast<const uint8_t*>(p);
    if (q >= static_cast<const uint8_t*>(it->first) + b->second.size)
        return kblocks().end();
    return b;
}

}  // namespace

void kapi_page_reserve(const void* page) {
    std::lock_guard<std::mutex> lk(g_kmemLock);
    auto b = blockOfLocked(page);
    if (b == kblocks().end() || b->second.memfd < 0)
        return;
    size_t off = static_cast<size_t>(static_cast<const uint8_t*>(page) - static_cast<uint8_t*>(b->second.host));
    // Any address inside a page marks that whole page.
    b->second.reserved[off / PAGE_SIZE_K] = true;
}

int kapi_page_memfd(unsigned long phys, size_t len, int* fd, loff_t* offset) {
    std::lock_guard<std::mutex> lk(g_kmemLock);
    auto it = kblocks().upper_bound(phys);
    if (it == kblocks().begin() || len == 0)
        return -EINVAL;
    --it;
    const KBlock& b = it->second;
    unsigned long off = phys - it->first;
    // off is compared with the size first, so b.size - off cannot wrap below zero.
    if (b.memfd < 0 || off % PAGE_SIZE_K || off > b.size || len > b.size - off)
        return -EINVAL;
    // Covers each page the range touches. With page size P, off = P and len = P + 1, pg runs over
    // 1 and 2.
    for (size_t pg = off / PAGE_SIZE_K; pg < (off + len + PAGE_SIZE_K - 1) / PAGE_SIZE_K; ++pg)
        if (!b.reserved[pg])
            return -EINVAL;
    int d = fcntl(b.memfd, F_DUPFD_CLOEXEC, 0);
    if (d < 0)
        return -errno;
    *fd = d;
    *offset = static_cast<loff_t>(off);
    return 0;
}

void kfree(const void* p) {
    if (!p)
        return;
    std::lock_guard<std::mutex> lk(g_kmemLock);
    auto it = kphys().find(p);
    // The exact start of a block is needed: a pointer into its middle is refused and logged, as
    // are blocks from __get_free_pages.
    if (it == kphys().end() || kblocks()[it->second].memfd >= 0) {
        printk("<1>kfree of a block kmalloc never gave: %p\n", p);
        return;
    }
    kblocks().erase(it->second);
    kphys().erase(it);
    std::free(const_cast<void*>(p));
}

unsigned long virt_to_phys(const volatile void* p) {
    std::lock_guard<std::mutex> lk(g_kmemLock);
    auto* a = const_cast<const void*>(static_cast<const volatile void*>(p));
    auto it = kphys().upper_bound(a);
    // An address outside all live blocks gives 0, which placeLocked hands to no block.
    if (it == kphys().begin())
        return 0;
    --it;
    const auto* base = static_cast<const uint8_t*>(it->first);
    const auto* q = static_cast<const uint8_t*>(a);
    const KBlock& b = kblocks()[it->second];
    if (q >= base + b.size)
        return 0;
    return it->second + static_cast<unsigned long>(q - base);
}

void* kapi_phys_resolve(unsigned long phys, size_t len) {
    std::lock_guard<std::mutex> lk(g_kmemLock);
    auto it = kblocks().upper_bound(phys);
    if (it == kblocks().begin())
        return nullptr;
    --it;
    // The reverse of virt_to_phys. The whole length must fit in one block, since neighbours by
    // physical address are not neighbours in host memory.
    unsigned long off = phys - it->first;
    if (off > it->second.size || len > it->second.size - off)
        return nullptr;
    return static_cast<uint8_t*>(it->second.host) + off;
}

void kapi_kmalloc_fail(unsigned long after, unsigned long count) {
    std::lock_guard<std::mutex> lk(g_kmemLock);
    g_failAfter = after;
    g_failCount = count;
}

size_t kapi_kmalloc_live() {
    std::lock_guard<std::mutex> lk(g_kmemLock);
    // Counts page blocks as well as those from kmalloc.
    return kblocks().size();
}

// ---- the board kernel's slab and task monitors ------------------------------
// Stand-ins: a run prints kapi's live blocks by size class and the kernel
// threads with their states into the kernel log.
namespace {
const char* maskedNote() { return t_irqHeld ? ", interrupts masked" : ""; }
}  // namespace

void init_slabmon(int delay) { printk("<6>slabmon: init, delay %d%s\n", delay, maskedNote()); }

void init_taskmon(int delay) { printk("<6>taskmon: init, delay %d%s\n", delay, maskedNote()); }

void do_slabmon_once() {
    std::map<size_t, size_t> bySize;  // size class (a power of two) -> blocks
    {
        std::lock_guard<std::mutex> lk(g_kmemLock);
        for (const auto& [phys, b] : kblocks()) {
            // Classes double from 32, so a block of 100 bytes is counted under 128.
            size_t c = 32;
            while (c < b.size)
                c <<= 1;
            ++bySize[c];
        }
    }
    size_t total = 0;
    for (const auto& [c, n] : bySize)
        total += n;
    printk("<6>slabmon: %zu blocks\n", total);
    for (const auto& [c, n] : bySize)
        printk("<6>slabmon: size-%zu %zu\n", c, n);
}

void do_taskmon_once() {
    std::vector<std::pair<int, task_struct*>> tasks;
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lk(regLock());
        for (auto& [id, kt] : kthreads()) {
            // The pointers are later only compared with g_sleeping and not followed, so a thread
            // joined meanwhile does no harm. Names are copied here, while regLock() protects them.
            tasks.emplace_back(id, kt->task);
            names.emplace_back(kt->task ? kt->task->comm : "");
        }
    }
    std::vector<bool> asleep;
    {
        std::lock_guard<std::mutex> lk(g_sched);  // printk may wake a reader: print after
        // "S" therefore means inside kapi_sleep_on; a thread blocked in any other way shows as
        // "R".
        for (auto& [id, t] : tasks)
            asleep.push_back(t && std::find(g_sleeping.begin(), g_sleeping.end(), t) != g_sleeping.end());
    }
    printk("<6>taskmon: %zu tasks\n", tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i)
        printk("<6>taskmon: %d %s %s\n", tasks[i].first, names[i].empty() ? "-" : names[i].c_str(),
               asleep[i] ? "S" : "R");
}
