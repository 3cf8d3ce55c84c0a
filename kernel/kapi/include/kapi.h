// kapi: the module interface of the handset's kernel, as the handset's
// drivers use it. The drivers are written against these calls only; on the
// build host the calls are served by this layer inside the board process (or
// inside a driver unit test), on the target by the kernel itself.
//
// User memory is the memory of the task on whose behalf a call runs: the
// program that opened the device. copy_to_user/copy_from_user reach it with
// process_vm_writev/readv, so a bad pointer gives -EFAULT as on the target.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// ---- errors ------------------------------------------------------------
// The kernel's own: a blocking call interrupted by a signal.
inline constexpr int ERESTARTSYS = 512;
// An ioctl code the driver does not know (the caller sees errno 515).
inline constexpr int ENOIOCTLCMD = 515;

// ---- clock: jiffies at HZ 100 -------------------------------------------
inline constexpr unsigned long HZ = 100;
unsigned long kapi_jiffies();
#define jiffies (kapi_jiffies())

// Real clock (the board) or virtual clock (driver unit tests). On the virtual
// clock nothing moves until kapi_clock_advance(), which runs every timer and
// wakes every sleeper that falls due, tick by tick, before it returns.
void kapi_clock_use_virtual(bool on);
bool kapi_clock_is_virtual();
void kapi_clock_advance(unsigned long ticks);

// Busy waits. On the virtual clock they move the clock by their length (and
// run the timers that fall due, unless the caller holds the interrupt mask:
// those run at the next step), so a driver's boot waits take no real time.
void udelay(unsigned long usecs);
void mdelay(unsigned long msecs);
// Microseconds on the clock in use (the virtual one counts delays too).
unsigned long long kapi_clock_us();

// ---- tasks and signals --------------------------------------------------
struct task_struct;
task_struct* kapi_current();


// The pid of the user process the task stands for (0 for kernel threads).
pid_t kapi_task_user_pid(const task_struct* t);
// The user id it acts with: the caller's effective uid when its device
// connection was made (0 for kernel threads, the process's own for a test
// thread), what a driver checks before a privileged operation.
uid_t kapi_task_uid(const task_struct* t);
int signal_pending(task_struct* t);
// Marks a signal pending on the task and wakes it wherever it sleeps.
void send_sig(int sig, task_struct* t, int priv);
// A signal to a process of the handset. Only process 1 is served: through
// the signaller the board installs (the platform's guarded one, which
// refuses outside a device sandbox); 0, or -EPERM when none is installed or
// it refuses, -ESRCH for another pid.
int kill_proc(int pid, int sig, int priv);
void kapi_set_init_signaller(int (*signaller)(int sig));
// Blocks every signal but SIGKILL for the calling kernel thread.
void kapi_block_signals_but_kill();

// Binds the calling thread to a task acting for user process `pid` with user
// id `uid`; the board does this for every device call it serves. Returns the
// task. Without `uid`, the task has this process's own effective uid.
task_struct* kapi_task_enter(pid_t userPid, uid_t uid);
task_struct* kapi_task_enter(pid_t userPid);
// With the caller's effective capabilities (bit n for capability n); the
// others give root every capability and any other user none.
task_struct* kapi_task_enter_caps(pid_t userPid, uid_t uid, uint64_t caps);
bool kapi_task_capable(const task_struct* t, int cap);
void kapi_task_leave(task_struct* t);

// ---- interrupt masking --------------------------------------------------
// One mask for the whole kernel: timers and interrupt handlers run with it
// held, drivers take it to guard state shared with them. Sleeping releases
// it and takes it back on waking, as the kernel's scheduler does.
// save_flags(f) records whether the caller has it, cli() takes it,
// restore_flags(f) goes back to what was recorded.
void kapi_irq_flags(unsigned long* flags);
void kapi_irq_disable();
void kapi_irq_restore(unsigned long flags);
#define save_flags(f) kapi_irq_flags(&(f))
#define cli() kapi_irq_disable()
#define sti() kapi_irq_restore(0)
#define restore_flags(f) kapi_irq_restore(f)
#define local_irq_save(f) (kapi_irq_flags(&(f)), kapi_irq_disable())
#define local_irq_restore(f) kapi_irq_restore(f)
// The mask held for a scope (and given back as it was found).
struct kapi_mask_guard {
    unsigned long flags;
    kapi_mask_guard() { local_irq_save(flags); }
    ~kapi_mask_guard() { local_irq_restore(flags); }
    kapi_mask_guard(const kapi_mask_guard&) = delete;
    kapi_mask_guard& operator=(const kapi_mask_guard&) = delete;
};

// Preemption held off on the calling thread (nesting). The interrupt mask
// already keeps other threads out on the host; the count catches a sleep
// inside a section that must not be split ("scheduling while atomic").
void preempt_disable();
void preempt_enable();
int kapi_preempt_count();       // the calling thread's
unsigned long kapi_atomic_sleeps();  // sleeps attempted with preemption held off

// ---- wait queues and sleeping --------------------------------------------
struct kapi_waitq;
struct wait_queue_head_t {
    kapi_waitq* q = nullptr;
};
void init_waitqueue_head(wait_queue_head_t* wq);
void kapi_waitqueue_destroy(wait_queue_head_t* wq);
void wake_up(wait_queue_head_t* wq);
// Calls fn(arg) at every wake of the queue from now on, until it is destroyed
// (the board re-evaluates a socket's readiness so).
void kapi_waitqueue_notify(wait_queue_head_t* wq, void (*fn)(void*), void* arg);
void wake_up_interruptible(wait_queue_head_t* wq);

// Sleeps until woken, a signal, or `timeout` ticks (0: no limit). Returns the
// ticks left (at least 1) when woken, 0 on time-out, -ERESTARTSYS on a signal.
long kapi_sleep_on(wait_queue_head_t* wq, long timeout, bool interruptible);
void interruptible_sleep_on(wait_queue_head_t* wq);
long interruptible_sleep_on_timeout(wait_queue_head_t* wq, long timeout);
// Sleeps `timeout` ticks unless a signal comes; returns the ticks left.
long schedule_timeout(long timeout);
// The number of tasks asleep right now: a test steps the virtual clock only
// once the task it means is asleep.
size_t kapi_sleeping_tasks();
// How often a sleeping task has settled (again) into its wait, having found no reason to wake.
// After a change a sleeper must look at (a clock step, a wake), a test waits for this to grow to
// know the sleeper looked and slept on, instead of waiting a fixed time.
unsigned long kapi_sleep_waits();
// The tasks asleep with no reason to wake: not woken, no signal for an
// interruptible sleep, its time not yet due. When it equals the number of
// threads a test runs, they are all at rest until the next wake or tick.
size_t kapi_idle_tasks();

// Sleeps until `cond` holds; -ERESTARTSYS when a signal comes first.
// The condition is checked with interrupts masked, so a waker that takes the
// mask before it changes the condition and wakes the queue is never missed.
#define wait_event_interruptible(wq, cond)                                  \
    ({                                                                      \
        int kapi_rc_ = 0;                                                   \
        unsigned long kapi_fl_;                                             \
        local_irq_save(kapi_fl_);                                           \
        for (;;) {                                                          \
            if (cond)                                                       \
                break;                                                      \
            if (kapi_sleep_on(&(wq), 0, true) == -ERESTARTSYS && !(cond)) { \
                kapi_rc_ = -ERESTARTSYS;                                    \
                break;                                                      \
            }                                                               \
        }                                                                   \
        local_irq_restore(kapi_fl_);                                        \
        kapi_rc_;                                                           \
    })

// A one-shot event another task waits for (a kernel thread's start).
struct completion {
    wait_queue_head_t wait;
    bool done = false;  // guarded by the interrupt mask
};
void init_completion(completion* c);
void complete(completion* c);
// Sleeps (signals do not end it) until complete() has been called.
void wait_for_completion(completion* c);
void kapi_completion_destroy(completion* c);

// ---- atomic bit operations ------------------------------------------------
inline int test_and_set_bit(int nr, volatile unsigned long* addr) {
    unsigned long m = 1ul << nr;
    return (__atomic_fetch_or(addr, m, __ATOMIC_SEQ_CST) & m) != 0;
}
inline void set_bit(int nr, volatile unsigned long* addr) { __atomic_fetch_or(addr, 1ul << nr, __ATOMIC_SEQ_CST); }
inline void clear_bit(int nr, volatile unsigned long* addr) { __atomic_fetch_and(addr, ~(1ul << nr), __ATOMIC_SEQ_CST); }
inline int test_bit(int nr, const volatile unsigned long* addr) {
    return (__atomic_load_n(addr, __ATOMIC_SEQ_CST) >> nr) & 1ul;
}

// ---- the timer interrupt's hook -------------------------------------------
// The board kernel calls this hook (when set) at every tick of either clock,
// with the interrupt mask held; a driver sets and clears it with the mask held.
extern void (*mxptmr_irq_callback)();
// Stops (true) and restarts the hook's calls: a hung kernel, for the board.
void kapi_timer_irq_stall(bool stalled);
bool kapi_timer_irq_stalled();
unsigned long kapi_timer_irq_calls();  // ticks the hook was called for

// ---- the board kernel's slab and task monitors ------------------------------
// Each run prints into the kernel log: the slab monitor kapi's live blocks by
// size class ("slabmon: size-N COUNT"), the task monitor the kernel threads
// with their states ("taskmon: ID NAME S|R"). Init notes the delay given.
void init_slabmon(int delay);
void init_taskmon(int delay);
void do_slabmon_once();
void do_taskmon_once();

// ---- kernel timers ------------------------------------------------------
struct timer_list {
    unsigned long expires = 0;
    unsigned long data = 0;
    void (*function)(unsigned long) = nullptr;
    bool kapi_pending = false;  // owned by kapi
};
void init_timer(timer_list* t);
void add_timer(timer_list* t);
int del_timer(timer_list* t);
int del_timer_sync(timer_list* t);
int mod_timer(timer_list* t, unsigned long expires);
int timer_pending(const timer_list* t);

// ---- kernel threads -----------------------------------------------------
// Starts fn(arg) on a kernel thread of its own; returns its id (> 0).
int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags);
// Waits for the kernel thread `id` to end (unloading waits for its threads).
void kapi_thread_join(int id);
task_struct* kapi_thread_task(int id);
// A kernel thread's name ("comm", at most 15 characters) and nice value
// (-20 to 19, 0 at start), as the thread sets them for itself.
void kapi_set_comm(const char* name);
void set_user_nice(task_struct* t, long nice);
int kapi_task_nice(const task_struct* t);
// The id of the running kernel thread of that name (0: none), for tests.
int kapi_thread_find(const char* name);

// ---- user copies --------------------------------------------------------
// Both return the number of bytes NOT copied (0 on success).
unsigned long copy_to_user(void* to, const void* from, unsigned long n);
unsigned long copy_from_user(void* to, const void* from, unsigned long n);
// Unit tests without a user process: the calling test process is the user.

// ---- printk -------------------------------------------------------------
// Messages keep their level markers ("<0>" to "<7>"); the ring keeps the
// newest 64 KiB.
int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Copies the ring's text (oldest first) into buf; returns its length.
size_t kapi_log_read(char* buf, size_t cap);
void kapi_log_clear();
// The kernel log calls of klogctl(2) for the caller's task: 0 close and 1
// open (nothing to do), 2 a blocking read of what came since the last read
// into the user buffer (-ERESTARTSYS on a signal), 7 console output back on,
// 8 the console level (1 to 8; -EINVAL otherwise). Other types -EINVAL.
int kapi_syslog(int type, char* ubuf, int len);
// The console level that type 8 set (7 at boot, 7 again after type 7).
int kapi_console_level();

// ---- MMIO ---------------------------------------------------------------
// A hardware model maps `size` bytes of memory at physical address `phys`
// (kapi_mmio_map), or a block of registers whose every access calls the
// model (kapi_mmio_map_regs); drivers reach both through ioremap and the
// accessors below. ioremap of registers gives an address in a window that
// no plain access may touch (it is not readable memory): the accessors
// recognise it and call the model on the accessing thread, with no kapi lock
// held, so a model may raise interrupts or take the mask from its callback.
struct kapi_regs_ops {
    // offset from the region's physical base; width 1, 2 or 4 bytes
    uint32_t (*read)(void* ctx, unsigned long offset, int width);
    void (*write)(void* ctx, unsigned long offset, int width, uint32_t value);
};
int kapi_mmio_map(unsigned long phys, size_t size, void* backing);
int kapi_mmio_map_regs(unsigned long phys, size_t size, const kapi_regs_ops* ops, void* ctx);
void kapi_mmio_unmap(unsigned long phys);
void* ioremap(unsigned long phys, size_t size);
void iounmap(void* addr);

extern const uintptr_t kapi_reg_window;       // base of the register window
extern const uintptr_t kapi_reg_window_size;
inline bool kapi_is_reg(const volatile void* a) {
    return reinterpret_cast<uintptr_t>(a) - kapi_reg_window < kapi_reg_window_size;
}
uint32_t kapi_reg_read(const volatile void* a, int width);
void kapi_reg_write(volatile void* a, int width, uint32_t v);

inline uint8_t readb(const volatile void* a) {
    return kapi_is_reg(a) ? static_cast<uint8_t>(kapi_reg_read(a, 1)) : *static_cast<const volatile uint8_t*>(a);
}
inline uint16_t readw(const volatile void* a) {
    return kapi_is_reg(a) ? static_cast<uint16_t>(kapi_reg_read(a, 2)) : *static_cast<const volatile uint16_t*>(a);
}
inline uint32_t readl(const volatile void* a) {
    return kapi_is_reg(a) ? kapi_reg_read(a, 4) : *static_cast<const volatile uint32_t*>(a);
}
inline void writeb(uint8_t v, volatile void* a) {
    if (kapi_is_reg(a))
        kapi_reg_write(a, 1, v);
    else
        *static_cast<volatile uint8_t*>(a) = v;
}
inline void writew(uint16_t v, volatile void* a) {
    if (kapi_is_reg(a))
        kapi_reg_write(a, 2, v);
    else
        *static_cast<volatile uint16_t*>(a) = v;
}
inline void writel(uint32_t v, volatile void* a) {
    if (kapi_is_reg(a))
        kapi_reg_write(a, 4, v);
    else
        *static_cast<volatile uint32_t*>(a) = v;
}

// ---- interrupts -----------------------------------------------------------
// Handlers run with the interrupt mask held, on the thread that raised the
// line, or, when that thread holds the mask itself, as soon as it lets the
// mask go (restore, the start of a sleep, the end of a timer). A disabled
// line keeps one raise pending and delivers it when enabled again; disables
// nest, as the kernel's do. A line nobody requested drops its raises.
inline constexpr unsigned int NR_IRQS = 256;
#ifndef SA_INTERRUPT  // glibc's <signal.h> has the kernel's value
#define SA_INTERRUPT 0x20000000  // a fast handler
#endif
inline constexpr unsigned long SA_SHIRQ = 0x04000000ul;
struct pt_regs;
using irq_handler_t = void (*)(int irq, void* dev_id, pt_regs* regs);
// 0, -EINVAL (bad line or no handler) or -EBUSY (the line is taken).
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name, void* dev_id);
void free_irq(unsigned int irq, void* dev_id);
// disable_irq waits for a handler running on another thread.
void disable_irq(unsigned int irq);
void enable_irq(unsigned int irq);

// The board kernel enters its deep low-power state while this is set (the
// power chip's driver owns it; written under the interrupt mask).
extern int big_sleep_enabled;

// For hardware models and tests: raise a line; its state.
void kapi_irq_raise(unsigned int irq);
bool kapi_irq_requested(unsigned int irq);
// The name the line was requested with (the requester's string; nullptr when free).
const char* kapi_irq_name(unsigned int irq);
bool kapi_irq_enabled(unsigned int irq);       // requested and not disabled
unsigned long kapi_irq_handled(unsigned int irq);  // handler calls since boot

// ---- I2C bus of the board -------------------------------------------------
// The board kernel's I2C calls: one byte from, or to, register `reg` of the
// device at 7-bit address `dev`. 0, -ENODEV when no device answers at the
// address, or the device's own error (-EIO).
int omap1610_i2c_read(uint8_t dev, uint8_t reg, uint8_t* value);
int omap1610_i2c_write(uint8_t dev, uint8_t reg, uint8_t value);

// For hardware models: a device on the bus. Its calls run on the calling
// thread with no kapi lock held, as register accesses do.
struct kapi_i2c_ops {
    int (*read)(void* ctx, uint8_t reg, uint8_t* value);
    int (*write)(void* ctx, uint8_t reg, uint8_t value);
};
int kapi_i2c_attach(uint8_t dev, const kapi_i2c_ops* ops, void* ctx);  // -EBUSY when taken
void kapi_i2c_detach(uint8_t dev);

// ---- clocks of the board ----------------------------------------------------
// The board kernel's clock switches and rates, by clock number.
using ck_t = int;
inline constexpr int KAPI_NR_CLOCKS = 64;
int ck_enable(ck_t clk);   // 0, or -EINVAL for an unknown clock
int ck_disable(ck_t clk);
int ck_get_rate(ck_t clk);  // Hz as last set (0 until then); -EINVAL unknown
int ck_set_rate(ck_t clk, int rate);
bool kapi_ck_enabled(ck_t clk);  // for models

// ---- the LCD module's serial link ----------------------------------------------
// tispi_write sends one 3-byte frame to the LCD module; the board installs
// the wire (nothing is sent without one). 0, or the wire's error.
int tispi_write(const uint8_t frame[3]);
void kapi_set_tispi(int (*wire)(const uint8_t frame[3]));

// Board-kernel variables: which LCD module is fitted (2 Wintek, 3 EDT,
// 4 Wistron, other Jemi), set by the board before the drivers load; the boot
// logo, 220 rows of 176 RGB565 pixels, bottom row first.
extern int pendrel_lcm_type;
inline constexpr int KAPI_LOGO_WIDTH = 176, KAPI_LOGO_HEIGHT = 220;
extern const uint16_t initial_logo[KAPI_LOGO_WIDTH * KAPI_LOGO_HEIGHT];

// ---- kernel memory ------------------------------------------------------------
// kmalloc gives blocks of at most KMALLOC_MAX bytes (larger requests fail,
// as the kernel's do), each with a 32-bit physical address of its own,
// aligned to its size rounded up to a power of two as the kernel's page
// allocator aligns them, so that a model of a bus master (the DSP's MMU) can
// resolve what a driver hands it.
inline constexpr int GFP_ATOMIC = 0x20;
inline constexpr int GFP_KERNEL = 0x1f0;
inline constexpr size_t KMALLOC_MAX = 128 * 1024;
void* kmalloc(size_t size, int flags);
void kfree(const void* p);
unsigned long virt_to_phys(const volatile void* p);
// The host address of [phys, phys + len) when it lies in one live block.
void* kapi_phys_resolve(unsigned long phys, size_t len);
// Failure injection: after `after` more successful allocations, the next
// `count` fail. kapi_kmalloc_fail(0, 0) ends it.
void kapi_kmalloc_fail(unsigned long after, unsigned long count);
size_t kapi_kmalloc_live();  // blocks allocated and not freed

// Contiguous DMA-able pages (2^order of them, at most KMALLOC_MAX bytes), with
// a physical address as kmalloc's. They live in shared memory, so a user
// program can map them (the frame memory) and a model sees what it writes.
inline constexpr unsigned long PAGE_SIZE_K = 4096;
unsigned long __get_free_pages(int flags, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
// Marks a page as one a user may map (the kernel's mem_map_reserve).
void kapi_page_reserve(const void* page);
// The shared memory holding [phys, phys + len) of reserved pages, for a
// user mapping: a descriptor (the caller's to close) and the offset in it.
// -EINVAL when the range is not in reserved pages of one block.
int kapi_page_memfd(unsigned long phys, size_t len, int* fd, loff_t* offset);

// ---- files, /proc entries and misc devices --------------------------------
struct inode {
    void* i_private = nullptr;
};
struct file {
    loff_t f_pos = 0;
    unsigned int f_flags = 0;
    void* private_data = nullptr;
};
struct poll_table;
void poll_wait(file* f, wait_queue_head_t* wq, poll_table* p);
inline constexpr unsigned int POLLIN_K = 0x0001;
inline constexpr unsigned int POLLOUT_K = 0x0004;
inline constexpr unsigned int POLLRDNORM_K = 0x0040;

struct file_operations {
    ssize_t (*read)(file*, char* ubuf, size_t count, loff_t* pos) = nullptr;
    ssize_t (*write)(file*, const char* ubuf, size_t count, loff_t* pos) = nullptr;
    int (*ioctl)(inode*, file*, unsigned int cmd, unsigned long arg) = nullptr;
    unsigned int (*poll)(file*, poll_table*) = nullptr;
    int (*open)(inode*, file*) = nullptr;
    int (*release)(inode*, file*) = nullptr;
    loff_t (*llseek)(file*, loff_t offset, int whence) = nullptr;
    // A user mapping of len bytes at offset: the driver gives the physical
    // start of memory it owns (reserved pages), or a negative error.
    int (*mmap)(file*, unsigned long offset, size_t len, unsigned long* phys) = nullptr;
    // Writes what the device holds back to its medium; none: nothing to do.
    int (*fsync)(file*) = nullptr;
};

struct proc_dir_entry {
    const char* name = nullptr;
    mode_t mode = 0;
    const file_operations* proc_fops = nullptr;
    void* data = nullptr;
};
// Creates "/proc/<name>"; nullptr when the name is taken.
proc_dir_entry* create_proc_entry(const char* name, mode_t mode, proc_dir_entry* parent);
void remove_proc_entry(const char* name, proc_dir_entry* parent);
// The mode a /proc entry was created with (0 when there is none).
mode_t kapi_proc_mode(const char* name);

inline constexpr int MISC_DYNAMIC_MINOR = 255;
struct miscdevice {
    int minor = MISC_DYNAMIC_MINOR;
    const char* name = nullptr;
    const file_operations* fops = nullptr;
};
// Creates "/dev/misc/<name>" (and "/dev/<name>"); -EBUSY when the name or
// the fixed minor is taken.
int misc_register(miscdevice* m);
int misc_deregister(miscdevice* m);

// A character device at a fixed major (1 to 254), named by the driver: its
// node is "/dev/<name>", as the handset's root filesystem holds it for that
// major. 0, -EINVAL for a bad major or name, -EBUSY when the major or the
// node is taken. Major 0 asks for the highest free one and returns it. Unregistering needs the name it was registered with.
inline constexpr unsigned int KAPI_MAX_CHRDEV = 255;
int register_chrdev(unsigned int major, const char* name, const file_operations* fops);
int unregister_chrdev(unsigned int major, const char* name);

// A character device at an explicit path (the board's own MTD devices).
int kapi_register_node(const char* path, const file_operations* fops, void* data);
void kapi_unregister_node(const char* path);

// The device calls as the board serves them, by path and open file.
struct kapi_open_file;
int kapi_open(const char* path, unsigned int flags, kapi_open_file** out);
int kapi_release(kapi_open_file* f);
ssize_t kapi_read(kapi_open_file* f, char* ubuf, size_t count);
ssize_t kapi_write(kapi_open_file* f, const char* ubuf, size_t count);
// pread and pwrite: the driver sees `pos`; the file's position stays.
ssize_t kapi_pread(kapi_open_file* f, char* ubuf, size_t count, loff_t pos);
ssize_t kapi_pwrite(kapi_open_file* f, const char* ubuf, size_t count, loff_t pos);
int kapi_ioctl(kapi_open_file* f, unsigned int cmd, unsigned long arg);
// A shared mapping of the device's memory: the descriptor to map (the
// caller's to close) and the offset in it; -ENODEV without a driver mmap.
int kapi_mmap(kapi_open_file* f, size_t len, loff_t offset, int* fd, loff_t* fdOffset);
loff_t kapi_lseek(kapi_open_file* f, loff_t offset, int whence);
int kapi_fsync(kapi_open_file* f);
// Readiness as the driver's poll reports it (POLLIN_K | POLLOUT_K), and a
// registration to hear when it may have changed (a wake on a polled queue).
unsigned int kapi_poll(kapi_open_file* f);
void kapi_poll_notify(kapi_open_file* f, void (*fn)(void*), void* arg);

// ---- input devices -----------------------------------------------------------
// A driver's input device: the event types it posts (bit t of evbit for type
// t, 0 to 31). Registering makes "/dev/input/eventN", N the lowest number
// free (0 to 31), so devices registered at boot get numbers in their order.
// Every reader of the node gets each event posted after its open, stamped
// with the clock's time (kapi_clock_us), as 16-byte InputEventRecords
// (kernel/include/input_event.h). An event of a type the device did not
// declare is dropped, as the kernel's input core drops it. Each reader queues
// at most KAPI_EVDEV_QUEUE events; when it falls behind the oldest go, with
// one log line for each run of losses. After the device is unregistered its
// readers read what is queued, then -ENODEV.
struct kapi_input;
struct input_dev {
    const char* name = nullptr;
    unsigned long evbit[1] = {0};
    kapi_input* kapi = nullptr;  // owned by kapi while registered
};
inline constexpr size_t KAPI_EVDEV_QUEUE = 64;
// 0, -EINVAL without a name or when registered already, -EBUSY when every
// number is taken.
int input_register_device(input_dev* dev);
void input_unregister_device(input_dev* dev);
// May be called from interrupt handlers, timers and threads, masked or not.
void input_event(input_dev* dev, unsigned int type, unsigned int code, int value);
// N of the device's node, -1 when it is not registered.
int kapi_input_number(const input_dev* dev);
// Events dropped from readers' queues since boot.
unsigned long kapi_input_dropped();

// ---- modules and parameters ---------------------------------------------
struct kapi_module {
    const char* name;
    int (*init)();
    void (*exit)();
};
void kapi_module_register(const kapi_module& m);
void kapi_param_register(const char* module, const char* name, int* var);

// Loads a module with parameters "name=value name=value"; returns its init's
// result (a module whose init fails is not loaded).
int kapi_module_load(const char* name, const char* params);
int kapi_module_unload(const char* name);
bool kapi_module_loaded(const char* name);
// The loaded modules in load order, one name a line, into buf (cut at cap);
// returns the text's full length.
size_t kapi_module_list(char* buf, size_t cap);
void kapi_module_unload_all();

#ifndef KBUILD_MODNAME
#define KBUILD_MODNAME "kmodule"
#endif

#define KAPI_CAT2_(a, b) a##b
#define KAPI_CAT_(a, b) KAPI_CAT2_(a, b)

// module_init / module_exit register the module under KBUILD_MODNAME.
#define module_init(fn) \
    static int (*const kapi_module_init_fn_)() = fn
#define module_exit(fn)                                                               \
    namespace {                                                                       \
    struct KapiModuleReg_ {                                                           \
        KapiModuleReg_() { kapi_module_register({KBUILD_MODNAME, kapi_module_init_fn_, fn}); } \
    } const kapi_module_reg_;                                                         \
    }
// An integer module parameter.
#define MODULE_PARM_INT(var)                                                         \
    namespace {                                                                      \
    struct KAPI_CAT_(KapiParam_, var) {                                              \
        KAPI_CAT_(KapiParam_, var)() { kapi_param_register(KBUILD_MODNAME, #var, &var); } \
    } const KAPI_CAT_(kapi_param_, var);                                             \
    }
#define MODULE_LICENSE(x)
#define MODULE_DESCRIPTION(x)
