// The framebuffer subsystem: registration, the nodes and the standard calls,
// handed to the driver's operations with records copied from and to the
// caller.
#include "kapi_fb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

display fb_display[MAX_NR_CONSOLES];

namespace {

// A slot with a null info is free. The index into g_slots doubles as the framebuffer's node number
// and as the number in its device paths.
struct Slot {
    fb_info* info = nullptr;
    int opens = 0;
};
// The registered framebuffers and their open counts: guarded by g_fbLock.
std::mutex& g_fbLock = *new std::mutex;
Slot g_slots[FB_MAX];

// Relies on fbOpen having stored the pointer, so it is meaningful only for a file whose open
// succeeded.
fb_info* infoOf(file* f) { return static_cast<fb_info*>(f->private_data); }

int fbOpen(inode* ino, file* f) {
    auto* info = static_cast<fb_info*>(ino->i_private);
    std::lock_guard<std::mutex> lk(g_fbLock);
    // The order matters: null and the -1 left by unregister_framebuffer must be ruled out before
    // node indexes g_slots. The last test refuses an info whose slot is empty or belongs to
    // another framebuffer.
    if (!info || info->node < 0 || g_slots[info->node].info != info)
        return -ENODEV;
    // While this count is above zero unregister_framebuffer answers -EBUSY, which keeps the info
    // behind private_data registered for as long as the file is open.
    ++g_slots[info->node].opens;
    f->private_data = info;
    return 0;
}

int fbRelease(inode*, file* f) {
    fb_info* info = infoOf(f);
    std::lock_guard<std::mutex> lk(g_fbLock);
    if (info && info->node >= 0 && g_slots[info->node].opens > 0)
        --g_slots[info->node].opens;
    return 0;
}

// Reads are clipped to the end of the memory: with smem_len 4096, position 4000 and count 200, 96
// bytes are returned and the next read gives 0. A failed copy leaves the position where it was.
ssize_t fbRead(file* f, char* ubuf, size_t count, loff_t* pos) {
    fb_info* info = infoOf(f);
    const loff_t size = info->fix.smem_len;
    if (*pos < 0)
        return -EINVAL;
    if (*pos >= size)
        return 0;
    // The checks above leave size - *pos positive, so the cast to an unsigned type cannot wrap.
    size_t n = std::min(count, static_cast<size_t>(size - *pos));
    if (copy_to_user(ubuf, info->screen_base + *pos, n))
        return -EFAULT;
    *pos += static_cast<loff_t>(n);
    return static_cast<ssize_t>(n);
}

ssize_t fbWrite(file* f, const char* ubuf, size_t count, loff_t* pos) {
    fb_info* info = infoOf(f);
    const loff_t size = info->fix.smem_len;
    if (*pos < 0)
        return -EINVAL;
    // Returning 0 for a non-empty write could make a caller retry forever, so a full device is
    // reported as an error. A write that only partly fits is shortened instead.
    if (*pos >= size)
        return count ? -ENOSPC : 0;
    size_t n = std::min(count, static_cast<size_t>(size - *pos));
    if (copy_from_user(info->screen_base + *pos, ubuf, n))
        return -EFAULT;
    *pos += static_cast<loff_t>(n);
    return static_cast<ssize_t>(n);
}

int fbMmap(file* f, unsigned long offset, size_t len, unsigned long* phys) {
    fb_info* info = infoOf(f);
    // Rounds the length up to whole pages, since mappings are made in pages: with a 4096-byte
    // page, 5000 becomes 8192. The mask works only if the page size is a power of two.
    const unsigned long span = (info->fix.smem_len + PAGE_SIZE_K - 1) & ~(PAGE_SIZE_K - 1);
    // Testing offset first keeps span - offset from wrapping, and comparing len with that
    // difference avoids an overflow in offset + len.
    if (info->fix.smem_start % PAGE_SIZE_K || offset > span || len > span - offset)
        return -EINVAL;
    *phys = info->fix.smem_start + offset;
    return 0;
}

// A colour map from the caller's record into kernel memory (its entries too).
int cmapFromUser(unsigned long arg, fb_cmap* k, bool withValues) {
    fb_cmap u{};
    if (copy_from_user(&u, reinterpret_cast<const void*>(arg), sizeof u))
        return -EFAULT;
    // start and len are each bounded before they are added, so a huge start cannot wrap the sum
    // round to a small, acceptable value.
    if (u.len == 0 || u.len > FB_CMAP_MAX || u.start >= FB_CMAP_MAX || u.start + u.len > FB_CMAP_MAX)
        return -EINVAL;
    // This frees whatever k already holds, so k must come in zeroed. On success the caller owns
    // the arrays and has to free them.
    if (fb_alloc_cmap(k, u.len, u.transp != nullptr) < 0)
        return -ENOMEM;
    // Must follow the allocation, which resets start to 0.
    k->start = u.start;
    // Without values the arrays keep the zeroes from fb_alloc_cmap, ready for the driver to fill.
    if (withValues) {
        const size_t n = u.len * sizeof(uint16_t);
        if (copy_from_user(k->red, u.red, n) || copy_from_user(k->green, u.green, n) ||
            copy_from_user(k->blue, u.blue, n) || (u.transp && copy_from_user(k->transp, u.transp, n))) {
            fb_free_cmap(k);
            return -EFAULT;
        }
    }
    return 0;
}

int cmapToUser(const fb_cmap* k, unsigned long arg) {
    fb_cmap u{};
    // The record is read again only for its destination pointers. The length comes from k, so a
    // len changed by the caller in the meantime has no effect on the copy.
    if (copy_from_user(&u, reinterpret_cast<const void*>(arg), sizeof u))
        return -EFAULT;
    const size_t n = k->len * sizeof(uint16_t);
    if (copy_to_user(u.red, k->red, n) || copy_to_user(u.green, k->green, n) || copy_to_user(u.blue, k->blue, n) ||
        (u.transp && k->transp && copy_to_user(u.transp, k->transp, n)))
        return -EFAULT;
    return 0;
}

int fbIoctl(inode* ino, file* f, unsigned int cmd, unsigned long arg) {
    fb_info* info = infoOf(f);
    const fb_ops* ops = info->fbops;
    void* user = reinterpret_cast<void*>(arg);
    // Zeroed so that fields a driver leaves unset reach the caller as 0.
    fb_var_screeninfo var{};
    switch (cmd) {
    case FBIOGET_VSCREENINFO: {
        int rc = ops->fb_get_var ? ops->fb_get_var(&var, 0, info) : -EINVAL;
        if (rc)
            return rc;
        return copy_to_user(user, &var, sizeof var) ? -EFAULT : 0;
    }
    case FBIOPUT_VSCREENINFO: {
        if (copy_from_user(&var, user, sizeof var))
            return -EFAULT;
        // The driver may adjust the values it was given, so the record is copied back after
        // success. On an error the caller's record stays untouched.
        int rc = ops->fb_set_var ? ops->fb_set_var(&var, 0, info) : -EINVAL;
        if (rc)
            return rc;
        return copy_to_user(user, &var, sizeof var) ? -EFAULT : 0;
    }
    case FBIOGET_FSCREENINFO: {
        fb_fix_screeninfo fix{};
        int rc = ops->fb_get_fix ? ops->fb_get_fix(&fix, 0, info) : -EINVAL;
        if (rc)
            return rc;
        return copy_to_user(user, &fix, sizeof fix) ? -EFAULT : 0;
    }
    case FBIOPUTCMAP:
    case FBIOGETCMAP: {
        const bool put = cmd == FBIOPUTCMAP;
        fb_cmap k{};
        int rc = cmapFromUser(arg, &k, put);
        if (rc)
            return rc;
        auto op = put ? ops->fb_set_cmap : ops->fb_get_cmap;
        rc = op ? op(&k, 1, 0, info) : -EINVAL;
        if (rc == 0 && !put)
            rc = cmapToUser(&k, arg);
        // Reached whether the driver call succeeded or not. The early return above needs no free,
        // because cmapFromUser releases its own arrays when it fails.
        fb_free_cmap(&k);
        return rc;
    }
    case FBIOPAN_DISPLAY: {
        if (copy_from_user(&var, user, sizeof var))
            return -EFAULT;
        int rc = ops->fb_pan_display ? ops->fb_pan_display(&var, 0, info) : -EINVAL;
        if (rc)
            return rc;
        return copy_to_user(user, &var, sizeof var) ? -EFAULT : 0;
    }
    default:
        // Here the driver gets the caller's raw arg and must do its own copying, unlike in the
        // cases above.
        return ops->fb_ioctl ? ops->fb_ioctl(ino, f, cmd, arg, 0, info) : -EINVAL;
    }
}

const file_operations kFbFops = [] {
    file_operations o;
    o.open = fbOpen;
    o.release = fbRelease;
    o.read = fbRead;
    o.write = fbWrite;
    o.ioctl = fbIoctl;
    o.mmap = fbMmap;
    return o;
}();

void nodePaths(int n, char* a, char* b, size_t cap) {
    std::snprintf(a, cap, "/dev/fb%d", n);
    std::snprintf(b, cap, "/dev/fb/%d", n);
}

}  // namespace

// Takes the lowest free number, so one given up by unregister_framebuffer is reused. The lock is
// held throughout: an open arriving once the first node exists waits in fbOpen until slot and node
// number are set.
int register_framebuffer(fb_info* info) {
    if (!info || !info->fbops)
        return -EINVAL;
    std::lock_guard<std::mutex> lk(g_fbLock);
    int n = 0;
    while (n < FB_MAX && g_slots[n].info)
        ++n;
    if (n == FB_MAX)
        return -ENFILE;
    char a[32], b[32];
    nodePaths(n, a, b, sizeof a);
    if (kapi_register_node(a, &kFbFops, info) < 0)
        return -EBUSY;
    // Both paths exist or neither does, so a failure here takes the first one back.
    if (kapi_register_node(b, &kFbFops, info) < 0) {
        kapi_unregister_node(a);
        return -EBUSY;
    }
    g_slots[n] = {info, 0};
    info->node = n;
    printk("<6>fb%d: %s frame buffer device\n", n, info->modename);
    return 0;
}

int unregister_framebuffer(fb_info* info) {
    std::lock_guard<std::mutex> lk(g_fbLock);
    if (!info || info->node < 0 || info->node >= FB_MAX || g_slots[info->node].info != info)
        return -EINVAL;
    if (g_slots[info->node].opens > 0)
        return -EBUSY;
    char a[32], b[32];
    nodePaths(info->node, a, b, sizeof a);
    kapi_unregister_node(a);
    kapi_unregister_node(b);
    // Clearing the slot and setting node to -1 makes a later open fail with -ENODEV and a second
    // unregister with -EINVAL.
    g_slots[info->node] = {};
    info->node = -1;
    return 0;
}

// Old arrays are freed first, so cmap must be zeroed or hold arrays from kmalloc; uninitialised
// pointers would be passed to kfree. On failure it is left empty.
int fb_alloc_cmap(fb_cmap* cmap, uint32_t len, bool transp) {
    fb_free_cmap(cmap);
    if (len == 0 || len > FB_CMAP_MAX)
        return -EINVAL;
    const size_t n = len * sizeof(uint16_t);
    cmap->red = static_cast<uint16_t*>(kmalloc(n, GFP_KERNEL));
    cmap->green = static_cast<uint16_t*>(kmalloc(n, GFP_KERNEL));
    cmap->blue = static_cast<uint16_t*>(kmalloc(n, GFP_KERNEL));
    cmap->transp = transp ? static_cast<uint16_t*>(kmalloc(n, GFP_KERNEL)) : nullptr;
    if (!cmap->red || !cmap->green || !cmap->blue || (transp && !cmap->transp)) {
        // Some pointers may be null here, which kfree accepts.
        fb_free_cmap(cmap);
        return -ENOMEM;
    }
    std::memset(cmap->red, 0, n);
    std::memset(cmap->green, 0, n);
    std::memset(cmap->blue, 0, n);
    if (cmap->transp)
        std::memset(cmap->transp, 0, n);
    cmap->start = 0;
    cmap->len = len;
    return 0;
}

// Resetting the record afterwards makes a repeated call harmless.
void fb_free_cmap(fb_cmap* cmap) {
    kfree(cmap->red);
    kfree(cmap->green);
    kfree(cmap->blue);
    kfree(cmap->transp);
    *cmap = {};
}

// Copies only the indices both maps cover. From start 0, len 16 to start 8, len 16, lo is 8 and hi
// is 16, so source entries 8 to 15 land in target entries 0 to 7. Maps that do not overlap give lo
// >= hi and nothing is copied.
void fb_copy_cmap(const fb_cmap* from, fb_cmap* to) {
    uint32_t lo = std::max(from->start, to->start);
    uint32_t hi = std::min(from->start + from->len, to->start + to->len);
    for (uint32_t i = lo; i < hi; ++i) {
        to->red[i - to->start] = from->red[i - from->start];
        to->green[i - to->start] = from->green[i - from->start];
        to->blue[i - to->start] = from->blue[i - from->start];
        if (to->transp)
            to->transp[i - to->start] = from->transp ? from->transp[i - from->start] : 0;
    }
}

// The map is static and shared between callers, so it must not be passed to fb_free_cmap.
const fb_cmap* fb_default_cmap(uint32_t len) {
    // The 16 colours of a text console: dark, then bright.
    static uint16_t red[16] = {0, 0, 0, 0, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa,
                               0x5555, 0x5555, 0x5555, 0x5555, 0xffff, 0xffff, 0xffff, 0xffff};
    // Entry 6 has green at 0x5555 rather than 0xaaaa, which turns dark yellow into the usual
    // console brown.
    static uint16_t green[16] = {0, 0, 0xaaaa, 0xaaaa, 0, 0, 0x5555, 0xaaaa,
                                 0x5555, 0x5555, 0xffff, 0xffff, 0x5555, 0x5555, 0xffff, 0xffff};
    static uint16_t blue[16] = {0, 0xaaaa, 0, 0xaaaa, 0, 0xaaaa, 0, 0xaaaa,
                                0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff};
    static const fb_cmap map16{0, 16, red, green, blue, nullptr};
    (void)len;  // longer maps take the 16 and leave the rest as they are
    return &map16;
}

// Entry i goes to colour register start + i. A nonzero answer from setcolreg ends the loop;
// registers already set stay set and the result is still 0.
int fb_set_cmap(const fb_cmap* cmap, fb_setcolreg_t setcolreg, fb_info* info) {
    for (uint32_t i = 0; i < cmap->len; ++i) {
        unsigned t = cmap->transp ? cmap->transp[i] : 0;
        if (setcolreg(cmap->start + i, cmap->red[i], cmap->green[i], cmap->blue[i], t, info))
            break;
    }
    return 0;
}

int fb_get_cmap(fb_cmap* cmap, fb_getcolreg_t getcolreg, fb_info* info) {
    for (uint32_t i = 0; i < cmap->len; ++i) {
        unsigned r, g, b, t;
        // Stopping before the stores matters, as r, g, b and t may be unset when getcolreg
        // refuses. The remaining entries keep their earlier contents.
        if (getcolreg(cmap->start + i, &r, &g, &b, &t, info))
            break;
        cmap->red[i] = static_cast<uint16_t>(r);
        cmap->green[i] = static_cast<uint16_t>(g);
        cmap->blue[i] = static_cast<uint16_t>(b);
        if (cmap->transp)
            cmap->transp[i] = static_cast<uint16_t>(t);
    }
    return 0;
}
