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

// ---- tasks and signals --------------------------------------------------
struct task_struct;
task_struct* kapi_current();


// The pid of the user process the task stands for (0 for kernel threads).
pid_t kapi_task_user_pid(const task_struct* t);
int signal_pending(task_struct* t);
// Marks a signal pending on the task and wakes it wherever it sleeps.
void send_sig(int sig, task_struct* t, int priv);
// Blocks every signal but SIGKILL for the calling kernel thread.
void kapi_block_signals_but_kill();

// Binds the calling thread to a task acting for user process `pid`; the
// board does this for every device call it serves. Returns the task.
task_struct* kapi_task_enter(pid_t userPid);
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

// ---- wait queues and sleeping --------------------------------------------
struct kapi_waitq;
struct wait_queue_head_t {
    kapi_waitq* q = nullptr;
};
void init_waitqueue_head(wait_queue_head_t* wq);
void kapi_waitqueue_destroy(wait_queue_head_t* wq);
void wake_up(wait_queue_head_t* wq);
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

// ---- MMIO ---------------------------------------------------------------
// A hardware model maps `size` bytes of memory at physical address `phys`;
// drivers reach them through ioremap and the accessors below.
int kapi_mmio_map(unsigned long phys, size_t size, void* backing);
void kapi_mmio_unmap(unsigned long phys);
void* ioremap(unsigned long phys, size_t size);
void iounmap(void* addr);
inline uint8_t readb(const volatile void* a) { return *static_cast<const volatile uint8_t*>(a); }
inline uint16_t readw(const volatile void* a) { return *static_cast<const volatile uint16_t*>(a); }
inline uint32_t readl(const volatile void* a) { return *static_cast<const volatile uint32_t*>(a); }
inline void writeb(uint8_t v, volatile void* a) { *static_cast<volatile uint8_t*>(a) = v; }
inline void writew(uint16_t v, volatile void* a) { *static_cast<volatile uint16_t*>(a) = v; }
inline void writel(uint32_t v, volatile void* a) { *static_cast<volatile uint32_t*>(a) = v; }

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

inline constexpr int MISC_DYNAMIC_MINOR = 255;
struct miscdevice {
    int minor = MISC_DYNAMIC_MINOR;
    const char* name = nullptr;
    const file_operations* fops = nullptr;
};
// Creates "/dev/misc/<name>" (and "/dev/<name>").
int misc_register(miscdevice* m);
int misc_deregister(miscdevice* m);

// A character device at an explicit path (the board's own MTD devices).
int kapi_register_node(const char* path, const file_operations* fops, void* data);
void kapi_unregister_node(const char* path);

// The device calls as the board serves them, by path and open file.
struct kapi_open_file;
int kapi_open(const char* path, unsigned int flags, kapi_open_file** out);
int kapi_release(kapi_open_file* f);
ssize_t kapi_read(kapi_open_file* f, char* ubuf, size_t count);
ssize_t kapi_write(kapi_open_file* f, const char* ubuf, size_t count);
int kapi_ioctl(kapi_open_file* f, unsigned int cmd, unsigned long arg);
loff_t kapi_lseek(kapi_open_file* f, loff_t offset, int whence);
// Readiness as the driver's poll reports it (POLLIN_K | POLLOUT_K), and a
// registration to hear when it may have changed (a wake on a polled queue).
unsigned int kapi_poll(kapi_open_file* f);
void kapi_poll_notify(kapi_open_file* f, void (*fn)(void*), void* arg);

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
