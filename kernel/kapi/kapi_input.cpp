// The input core and its event nodes, written against kapi's own calls.
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "input_event.h"
#include "kapi.h"

namespace {
struct Reader;
}

// One number's node. Slots are never freed: an open that raced an
// unregister finds a slot marked gone, never freed memory.
struct kapi_input {
    bool used = false;
    // A slot counts as taken while dev is set, even with used still false: registration sets dev
    // first and unregistration clears it last.
    input_dev* dev = nullptr;
    char path[32] = {};
    std::vector<Reader*> readers;
};

namespace {

inline constexpr int kMaxDevices = 32;

struct Reader {
    kapi_input* slot = nullptr;
    bool gone = false;  // the device was unregistered
    InputEventRecord q[KAPI_EVDEV_QUEUE];
    // The ring holds count events starting at head, oldest first, and wraps at KAPI_EVDEV_QUEUE.
    size_t head = 0, count = 0;
    bool lossLogged = false;  // a line for this run of losses was logged
    wait_queue_head_t wq;
};

// Everything here is guarded by the interrupt mask.
kapi_input g_slots[kMaxDevices];
// Counted per reader: one event lost by two readers adds two.
unsigned long g_dropped = 0;

// Masks for the length of a scope, so early returns restore the saved state without code of their
// own.
struct Masked {
    unsigned long f;
    Masked() { local_irq_save(f); }
    ~Masked() { local_irq_restore(f); }
};

int slotNumber(const kapi_input* s) { return static_cast<int>(s - g_slots); }

int evdev_open(inode* ino, file* f) {
    auto* slot = static_cast<kapi_input*>(ino->i_private);
    auto* r = new Reader;
    r->slot = slot;
    init_waitqueue_head(&r->wq);
    {
        Masked m;
        // The check and the push_back share one masked section, so a reader is either on the list
        // before input_unregister_device walks it or is refused with -ENODEV.
        if (slot->used) {
            slot->readers.push_back(r);
            f->private_data = r;
            return 0;
        }
    }
    kapi_waitqueue_destroy(&r->wq);
    delete r;
    return -ENODEV;
}

int evdev_release(inode*, file* f) {
    auto* r = static_cast<Reader*>(f->private_data);
    {
        Masked m;
        // A gone reader is off the list already, and its slot may by now serve another device.
        if (!r->gone) {
            auto& v = r->slot->readers;
            v.erase(std::remove(v.begin(), v.end(), r), v.end());
        }
    }
    kapi_waitqueue_destroy(&r->wq);
    delete r;
    return 0;
}

ssize_t evdev_read(file* f, char* ubuf, size_t count, loff_t*) {
    auto* r = static_cast<Reader*>(f->private_data);
    if (count < sizeof(InputEventRecord))
        return -EINVAL;
    // Events queued before the device went away can still be read; -ENODEV comes once the queue is
    // empty.
    if (f->f_flags & O_NONBLOCK) {
        Masked m;
        if (r->count == 0)
            return r->gone ? -ENODEV : -EAGAIN;
    } else {
        int rc = wait_event_interruptible(r->wq, r->count > 0 || r->gone);
        if (rc)
            return rc;
    }
    // Events are staged here so that copy_to_user runs after the mask is lifted.
    InputEventRecord out[KAPI_EVDEV_QUEUE];
    size_t n = 0;
    {
        Masked m;
        // Rounded down to whole records: a buffer with room for two and a half takes at most two.
        size_t want = std::min(count / sizeof(InputEventRecord), KAPI_EVDEV_QUEUE);
        while (n < want && r->count > 0) {
            out[n++] = r->q[r->head];
            r->head = (r->head + 1) % KAPI_EVDEV_QUEUE;
            --r->count;
        }
        // A read ends the run of losses, so the next overflow logs a line again.
        r->lossLogged = false;
        if (n == 0)
            return -ENODEV;  // gone, nothing left
    }
    // Taken events are the reader's even when its buffer is bad, as the kernel's evdev does.
    if (copy_to_user(ubuf, out, n * sizeof(InputEventRecord)))
        return -EFAULT;
    return static_cast<ssize_t>(n * sizeof(InputEventRecord));
}

unsigned int evdev_poll(file* f, poll_table* pt) {
    auto* r = static_cast<Reader*>(f->private_data);
    poll_wait(f, &r->wq, pt);
    Masked m;
    // A gone device reports readable, which sends the poller into evdev_read to collect -ENODEV.
    return r->count > 0 || r->gone ? POLLIN_K | POLLRDNORM_K : 0u;
}

const file_operations kEvdevFops = [] {
    file_operations f{};
    f.open = evdev_open;
    f.release = evdev_release;
    f.read = evdev_read;
    f.poll = evdev_poll;
    return f;
}();

}  // namespace

int input_register_device(input_dev* dev) {
    if (!dev || !dev->name)
        return -EINVAL;
    kapi_input* slot = nullptr;
    {
        Masked m;
        if (dev->kapi)
            return -EINVAL;
        for (auto& s : g_slots)
            if (!s.used && !s.dev) {
                slot = &s;
                break;
            }
        if (!slot)
            return -EBUSY;
        slot->dev = dev;  // reserved; used once its node exists
        std::snprintf(slot->path, sizeof slot->path, "/dev/input/event%d", slotNumber(slot));
    }
    // The node is made outside the mask, with the slot only reserved. An open that arrives before
    // used is set gets -ENODEV, and input_event finds dev->kapi still null.
    int rc = kapi_register_node(slot->path, &kEvdevFops, slot);
    Masked m;
    if (rc < 0) {
        slot->dev = nullptr;
        return rc;
    }
    slot->used = true;
    dev->kapi = slot;
    printk("<6>input: %s as %s\n", dev->name, slot->path);
    return 0;
}

void input_unregister_device(input_dev* dev) {
    kapi_input* slot;
    {
        Masked m;
        slot = (dev ? dev->kapi : nullptr);
        if (!slot)
            return;
        // From here input_event drops this device's events and evdev_open refuses new readers, so
        // the list cannot grow again once it is cleared.
        dev->kapi = nullptr;
        slot->used = false;
        for (Reader* r : slot->readers) {
            r->gone = true;
            wake_up_interruptible(&r->wq);
        }
        slot->readers.clear();
    }
    // dev is still set while the node goes away, so no new device can claim this number and path
    // before the old node is removed.
    kapi_unregister_node(slot->path);
    Masked m;
    slot->dev = nullptr;  // the number is free again
}

void input_event(input_dev* dev, unsigned int type, unsigned int code, int value) {
    if (!dev || type > 31 || !test_bit(static_cast<int>(type), dev->evbit))
        return;
    // One timestamp serves all readers: 3250000 microseconds becomes 3 seconds and 250000
    // microseconds.
    unsigned long long us = kapi_clock_us();
    InputEventRecord e{static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000),
                       static_cast<uint16_t>(type), static_cast<uint16_t>(code), value};
    Masked m;
    auto* slot = dev->kapi;
    if (!slot)
        return;
    for (Reader* r : slot->readers) {
        if (r->count == KAPI_EVDEV_QUEUE) {
            // A full ring gives up its oldest event. With head 5 it moves to 6, and the write
            // index below, 6 + (KAPI_EVDEV_QUEUE - 1) modulo the size, lands on 5, the place just
            // freed.
            r->head = (r->head + 1) % KAPI_EVDEV_QUEUE;
            --r->count;
            ++g_dropped;
            if (!r->lossLogged) {
                printk("<4>input: %s: a reader fell behind, its oldest events are dropped\n", slot->path);
                r->lossLogged = true;
            }
        }
        r->q[(r->head + r->count) % KAPI_EVDEV_QUEUE] = e;
        ++r->count;
        wake_up_interruptible(&r->wq);
    }
}

// Gives the N of /dev/input/eventN, or -1 for a null or unregistered device.
int kapi_input_number(const input_dev* dev) {
    Masked m;
    auto* slot = (dev ? dev->kapi : nullptr);
    return slot ? slotNumber(slot) : -1;
}

unsigned long kapi_input_dropped() {
    Masked m;
    return g_dropped;
}
