/*
 * Keeps named power objects in memory and turns the big-sleep enable into a count and a duration.
 * For a device call, dpmIoctl copies the parameter block and dpmCall reads the caller's strings
 * and arrays, then takes g_lock to check or change g_dpm. Separately, a timer runs pmModel_sample,
 * which compares the enable with g_sleeping under g_sleepLock and books each change into g_sleep;
 * a read of the proc node formats that record. No function here holds both locks at once.
 */
#include "pm_model.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kapi.h"

namespace {

constexpr size_t kHistoryMax = 256;  // the newest selections kept

// The maps link by name: a policy lists DPM_TASK_STATES classes, a class lists 1 to DPM_CLASS_MAX
// points, a point holds DPM_OPT_PARAMS integers. Links are checked at creation, and objects are
// only ever dropped all together, so no link dangles.
struct Dpm {
    std::map<std::string, std::vector<int>> points;
    std::map<std::string, std::vector<std::string>> classes;
    std::map<std::string, std::vector<std::string>> policies;
    // Empty while no policy is selected.
    std::string active;
    std::vector<std::pair<unsigned long long, std::string>> history;  // board µs, policy
};

// The power manager's objects; one lock, taken by the device calls and the control command.
std::mutex g_lock;
Dpm g_dpm;

// The big-sleep record: written by the tick's sample, read by "/proc/pm"; g_sleepLock.
std::mutex g_sleepLock;
PmSleepRecord g_sleep{};
bool g_sleeping = false;
// Meaningful only while g_sleeping is true.
unsigned long long g_sleepSinceUs = 0;

timer_list g_tick;
bool g_ticking = false;  // guarded by g_sleepLock
miscdevice g_dev;
proc_dir_entry* g_tod = nullptr;
proc_dir_entry* g_pm = nullptr;

// Copies a user string of at most DPM_NAME_MAX bytes with its end; -EFAULT or -EINVAL.
// Chunks stop at page ends, so a short name at the end of a mapping is read whole.
int userName(const char* u, std::string* out) {
    if (!u)
        return -EINVAL;
    // The terminating zero must fit too, so the longest name accepted is DPM_NAME_MAX - 1 bytes.
    char buf[DPM_NAME_MAX];
    size_t have = 0;
    while (have < sizeof buf) {
        uintptr_t at = reinterpret_cast<uintptr_t>(u + have);
        // For a string starting 4090 bytes into a page the first chunk is at most 6 bytes; a zero
        // found there ends the loop before the next page is touched.
        size_t chunk = std::min(sizeof buf - have, static_cast<size_t>(4096 - (at % 4096)));
        if (copy_from_user(buf + have, u + have, chunk))
            return -EFAULT;
        void* end = std::memchr(buf + have, 0, chunk);
        have += chunk;
        if (end) {
            out->assign(buf, static_cast<size_t>(static_cast<char*>(end) - buf));
            return out->empty() ? -EINVAL : 0;
        }
    }
    return -EINVAL;  // too long
}

// Copies the pointer array first, then each string. n is checked before it becomes a size_t, and
// on an error out may already hold the earlier names.
int userNames(const char* const* u, int n, std::vector<std::string>* out) {
    if (!u || n < 1)
        return -EINVAL;
    std::vector<const char*> ptrs(static_cast<size_t>(n));
    if (copy_from_user(ptrs.data(), u, sizeof(const char*) * ptrs.size()))
        return -EFAULT;
    for (const char* p : ptrs) {
        std::string s;
        if (int rc = userName(p, &s))
            return rc;
        out->push_back(s);
    }
    return 0;
}

// Points, classes and policies share one name space, so a class cannot take the name of a point.
bool taken(const std::string& name) {
    return g_dpm.points.count(name) || g_dpm.classes.count(name) || g_dpm.policies.count(name);
}

// Reads all user memory before taking g_lock, so no user copy runs under the lock. A bad argument
// is therefore reported ahead of a duplicate or unknown name.
int dpmCall(int function, const DpmParam& p) {
    std::string name;
    std::vector<std::string> names;
    if (function != DPM_INIT && function != DPM_TERMINATE)
        if (int rc = userName(p.name, &name))
            return rc;
    std::vector<int> params(DPM_OPT_PARAMS);
    if (function == DPM_CREATE_OPT) {
        if (!p.params || copy_from_user(params.data(), p.params, sizeof(int) * params.size()))
            return p.params ? -EFAULT : -EINVAL;
    } else if (function == DPM_CREATE_CLASS) {
        // Bounds the count before userNames allocates by it.
        if (p.count < 1 || p.count > DPM_CLASS_MAX)
            return -EINVAL;
        if (int rc = userNames(p.names, p.count, &names))
            return rc;
    } else if (function == DPM_CREATE_POLICY) {
        if (int rc = userNames(p.names, DPM_TASK_STATES, &names))
            return rc;
    }
    std::lock_guard<std::mutex> l(g_lock);
    switch (function) {
    case DPM_INIT:
        return 0;
    case DPM_TERMINATE:
        // The history is left alone here; only pmModel_reset drops it.
        g_dpm.points.clear();
        g_dpm.classes.clear();
        g_dpm.policies.clear();
        g_dpm.active.clear();
        return 0;
    case DPM_CREATE_OPT:
        if (taken(name))
            return -EEXIST;
        g_dpm.points[name] = params;
        return 0;
    case DPM_CREATE_CLASS:
        if (taken(name))
            return -EEXIST;
        // Every name is checked before the insert, so a refused class leaves nothing behind.
        for (const auto& n : names)
            if (!g_dpm.points.count(n))
                return -ENOENT;
        g_dpm.classes[name] = names;
        return 0;
    case DPM_CREATE_POLICY:
        if (taken(name))
            return -EEXIST;
        for (const auto& n : names)
            if (!g_dpm.classes.count(n))
                return -ENOENT;
        g_dpm.policies[name] = names;
        return 0;
    case DPM_SET_POLICY:
        if (!g_dpm.policies.count(name))
            return -ENOENT;
        g_dpm.active = name;
        g_dpm.history.emplace_back(kapi_clock_us(), name);
        // Each call adds one entry, so dropping one is enough: the 257th selection pushes out the
        // first. Selecting the active policy again is recorded too.
        if (g_dpm.history.size() > kHistoryMax)
            g_dpm.history.erase(g_dpm.history.begin());
        return 0;
    default:
        return -EINVAL;
    }
}

int dpmIoctl(inode*, file*, unsigned int cmd, unsigned long arg) {
    DpmParam p{};
    if (copy_from_user(&p, reinterpret_cast<const void*>(arg), sizeof p))
        return -EFAULT;
    int rc = dpmCall(static_cast<int>(cmd), p);
    if (rc)
        printk("<6>dpm: function %u refused: %d\n", cmd, rc);
    return rc;
}

int todIoctl(inode*, file*, unsigned int cmd, unsigned long arg) {
    if (cmd != 0)
        return -EINVAL;
    // Whole seconds, rounded down: 2999999 µs gives 2.
    int seconds = static_cast<int>(kapi_clock_us() / 1000000);
    return copy_to_user(reinterpret_cast<void*>(arg), &seconds, sizeof seconds) ? -EFAULT : 0;
}

ssize_t pmRead(file*, char* ubuf, size_t count, loff_t* pos) {
    std::string text = pmModel_pmText();
    // Returning 0 at or past the end is what tells the reader the file is finished.
    if (*pos < 0 || static_cast<size_t>(*pos) >= text.size())
        return 0;
    size_t n = std::min(count, text.size() - static_cast<size_t>(*pos));
    if (copy_to_user(ubuf, text.data() + *pos, n))
        return -EFAULT;
    *pos += static_cast<loff_t>(n);
    return static_cast<ssize_t>(n);
}

const file_operations kDpmFops = [] {
    file_operations f{};
    f.ioctl = dpmIoctl;
    return f;
}();
const file_operations kTodFops = [] {
    file_operations f{};
    f.ioctl = todIoctl;
    return f;
}();
const file_operations kPmFops = [] {
    file_operations f{};
    f.read = pmRead;
    return f;
}();

void tick(unsigned long) {
    // Has to come before the lock below, since pmModel_sample takes g_sleepLock itself and the
    // mutex is not recursive.
    pmModel_sample();
    std::lock_guard<std::mutex> l(g_sleepLock);
    // Checked under the lock pmModel_detach clears it with, so a tick that runs late cannot re-arm
    // the timer after that.
    if (g_ticking)
        mod_timer(&g_tick, jiffies + 1);
}

}  // namespace

// Acts only when the enable differs from g_sleeping, so a sleep spanning many ticks counts as one
// entry, and a pulse between two samples is not seen.
void pmModel_sample() {
    int on;
    {
        // The mask covers just this read and is released before g_sleepLock is taken.
        kapi_mask_guard m;
        on = big_sleep_enabled;
    }
    unsigned long long now = kapi_clock_us();
    std::lock_guard<std::mutex> l(g_sleepLock);
    if (on && !g_sleeping) {
        g_sleeping = true;
        g_sleepSinceUs = now;
        ++g_sleep.entries;
    } else if (!on && g_sleeping) {
        g_sleeping = false;
        // Entered at 1000000 µs and seen off at 1250000 µs, a sleep adds 250 ms.
        g_sleep.totalMs += (now - g_sleepSinceUs) / 1000;
    }
}

PmSleepRecord pmModel_sleepRecord() {
    std::lock_guard<std::mutex> l(g_sleepLock);
    PmSleepRecord r = g_sleep;
    // A sleep still running is added to the copy alone; adding it to g_sleep would count it again
    // when the sleep ends.
    if (g_sleeping)
        r.totalMs += (kapi_clock_us() - g_sleepSinceUs) / 1000;
    return r;
}

std::string pmModel_pmText() {
    // Fetched before the lock below because pmModel_sleepRecord locks g_sleepLock too.
    PmSleepRecord r = pmModel_sleepRecord();
    bool now;
    {
        std::lock_guard<std::mutex> l(g_sleepLock);
        now = g_sleeping;
    }
    char text[160];
    std::snprintf(text, sizeof text, "bigsleep entered: %lu\nbigsleep time ms: %llu\nbigsleep now: %d\n", r.entries,
                  r.totalMs, now ? 1 : 0);
    return text;
}

std::string pmModel_command(const std::string& args) {
    std::istringstream in(args);
    std::string extra;
    if (in >> extra)
        return "error: dpm takes no arguments\n";
    std::lock_guard<std::mutex> l(g_lock);
    std::ostringstream out;
    unsigned long long now = kapi_clock_us();
    char line0[48];
    // 12345678 µs prints as 12.345: whole seconds, then the milliseconds left over.
    std::snprintf(line0, sizeof line0, "now %llu.%03llu\n", now / 1000000, now / 1000 % 1000);
    out << line0 << "points " << g_dpm.points.size() << "\nclasses " << g_dpm.classes.size() << "\npolicies "
        << g_dpm.policies.size() << "\nactive " << (g_dpm.active.empty() ? "-" : g_dpm.active) << "\n";
    for (const auto& [us, name] : g_dpm.history) {
        char line[96];
        std::snprintf(line, sizeof line, "set %llu.%03llu %s\n", us / 1000000, us / 1000 % 1000, name.c_str());
        out << line;
    }
    return out.str();
}

// Leaves the timer running, so if the enable is still set the next sample counts a fresh entry.
void pmModel_reset() {
    {
        std::lock_guard<std::mutex> l(g_lock);
        g_dpm = Dpm{};
    }
    std::lock_guard<std::mutex> l(g_sleepLock);
    g_sleep = PmSleepRecord{};
    g_sleeping = false;
}

int pmModel_attach() {
    g_dev = miscdevice{};
    g_dev.name = "dpm";
    g_dev.fops = &kDpmFops;
    if (int rc = misc_register(&g_dev))
        return rc;
    g_tod = create_proc_entry("velk_tod", 0444, nullptr);
    g_pm = create_proc_entry("pm", 0444, nullptr);
    if (!g_tod || !g_pm) {
        pmModel_detach();
        return -EEXIST;
    }
    g_tod->proc_fops = &kTodFops;
    g_pm->proc_fops = &kPmFops;
    init_timer(&g_tick);
    // The handler must be in place before mod_timer arms the timer.
    g_tick.function = tick;
    {
        std::lock_guard<std::mutex> l(g_sleepLock);
        g_ticking = true;
        mod_timer(&g_tick, jiffies + 1);
    }
    return 0;
}

void pmModel_detach() {
    {
        // The flag goes down first and the lock is released before del_timer_sync, which waits for
        // a running tick; that tick needs g_sleepLock, so holding it across the wait would
        // deadlock.
        std::lock_guard<std::mutex> l(g_sleepLock);
        g_ticking = false;
    }
    del_timer_sync(&g_tick);
    if (g_tod)
        remove_proc_entry("velk_tod", nullptr);
    if (g_pm)
        remove_proc_entry("pm", nullptr);
    g_tod = g_pm = nullptr;
    if (g_dev.name)
        misc_deregister(&g_dev);
    // Clears the name tested above, so a second detach does not deregister again.
    g_dev = miscdevice{};
}
