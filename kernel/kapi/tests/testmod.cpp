// kapitest: a misc device whose read blocks until a write brings data.
#include <cstdio>
#include <cstring>

#include "kapi.h"

namespace {

wait_queue_head_t g_wq;
char g_data[64];
size_t g_len = 0;
int bufsize = 64;

ssize_t tm_read(file*, char* ubuf, size_t count, loff_t*) {
    int rc = wait_event_interruptible(g_wq, g_len > 0);
    if (rc)
        return rc;
    unsigned long flags;
    local_irq_save(flags);
    size_t n = count < g_len ? count : g_len;
    char tmp[sizeof g_data];
    std::memcpy(tmp, g_data, n);
    local_irq_restore(flags);
    if (copy_to_user(ubuf, tmp, n))
        return -EFAULT;
    local_irq_save(flags);
    std::memmove(g_data, g_data + n, g_len - n);
    g_len -= n;
    local_irq_restore(flags);
    return static_cast<ssize_t>(n);
}

ssize_t tm_write(file*, const char* ubuf, size_t count, loff_t*) {
    size_t cap = static_cast<size_t>(bufsize) < sizeof g_data ? static_cast<size_t>(bufsize) : sizeof g_data;
    // Copied in first (the copy may sleep), then as much as fits taken under
    // the mask: the room is decided where no other writer can change it.
    char tmp[sizeof g_data];
    size_t want = count < cap ? count : cap;
    if (copy_from_user(tmp, ubuf, want))
        return -EFAULT;
    unsigned long flags;
    local_irq_save(flags);
    size_t room = cap > g_len ? cap - g_len : 0;
    size_t n = want < room ? want : room;
    std::memcpy(g_data + g_len, tmp, n);
    g_len += n;
    local_irq_restore(flags);
    wake_up_interruptible(&g_wq);
    return static_cast<ssize_t>(n);
}

unsigned int tm_poll(file* f, poll_table* pt) {
    poll_wait(f, &g_wq, pt);
    return (g_len ? POLLIN_K : 0u) | POLLOUT_K;
}

const file_operations kFops = [] {
    file_operations f{};
    f.read = tm_read;
    f.write = tm_write;
    f.poll = tm_poll;
    return f;
}();

// A second device that tells the positions its calls see: the one a read
// was given, the file's own, and the one the last write was given.
loff_t g_lastWritePos = -1;

ssize_t pos_read(file* f, char* ubuf, size_t count, loff_t* pos) {
    char text[64];
    int n = std::snprintf(text, sizeof text, "%lld %lld %lld", static_cast<long long>(*pos),
                          static_cast<long long>(f->f_pos), static_cast<long long>(g_lastWritePos));
    size_t len = static_cast<size_t>(n) < count ? static_cast<size_t>(n) : count;
    if (copy_to_user(ubuf, text, len))
        return -EFAULT;
    return static_cast<ssize_t>(len);
}

ssize_t pos_write(file*, const char*, size_t count, loff_t* pos) {
    g_lastWritePos = *pos;
    return static_cast<ssize_t>(count);
}

// Its ioctl 1 answers the user id of the task the call runs for.
int pos_ioctl(inode*, file*, unsigned int cmd, unsigned long) {
    return cmd == 1 ? static_cast<int>(kapi_task_uid(kapi_current())) : -ENOTTY;
}

const file_operations kPosFops = [] {
    file_operations f{};
    f.read = pos_read;
    f.write = pos_write;
    f.ioctl = pos_ioctl;
    return f;
}();

miscdevice g_misc{MISC_DYNAMIC_MINOR, "kapitest", &kFops};
miscdevice g_posMisc{MISC_DYNAMIC_MINOR, "kapitest_pos", &kPosFops};

int tm_init() {
    init_waitqueue_head(&g_wq);
    g_len = 0;
    g_lastWritePos = -1;
    int rc = misc_register(&g_misc);
    if (rc < 0)
        return rc;
    rc = misc_register(&g_posMisc);
    if (rc < 0)
        misc_deregister(&g_misc);
    return rc;
}

void tm_exit() {
    misc_deregister(&g_posMisc);
    misc_deregister(&g_misc);
}

}  // namespace

MODULE_PARM_INT(bufsize)
module_init(tm_init);
module_exit(tm_exit)
