// NOR flash as the MTD layer shows it: reads of the partition, writes that
// can only clear bits, erases of whole blocks back to 0xFF, and locks that
// make a block refuse writes and erases.
#include "flash.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kapi.h"

namespace {

// One partition file and its lock state. An fd of -1 marks a number with no file behind it.
// flash_attach fills the fields before it registers the node, because a call can arrive as soon as
// the node exists.
struct Partition {
    int number = 0;
    int fd = -1;
    uint32_t size = 0;
    std::string node;
    std::vector<bool> locked;  // per erase block
    // Makes the lock check and the change that follows one step, and keeps two writes from mixing
    // their read-modify-write.
    std::mutex lock;
};

Partition g_parts[kFlashPartitions + 1];

// The armed power cut, written by the control socket's thread and spent by
// the device calls: both under g_cutLock.
std::mutex g_cutLock;
int g_cutLeft = 0;
int (*g_cutFn)() = nullptr;

// Before an erase or write: 0 to go on, else the error that stops it (the
// power was to go; in the sandbox the cut does not return).
int cutInstead() {
    // The callback is copied out and called after g_cutLock is released, since a cut that called
    // flash_cutLeft would otherwise deadlock.
    int (*cut)() = nullptr;
    {
        std::lock_guard<std::mutex> lk(g_cutLock);
        // With 2 armed, the first operation lowers the count to 1 and goes on; the second lowers
        // it to 0 and is cut. The count then stays 0, so later operations pass.
        if (g_cutLeft == 0 || --g_cutLeft != 0)
            return 0;
        cut = g_cutFn;
    }
    printk("<4>flash: power cut instead of a flash operation\n");
    if (cut)
        cut();
    return -EIO;
}

Partition* partOf(file* f) { return static_cast<Partition*>(f->private_data); }

// flash_attach registers each node with the address of its g_parts entry, the type partOf casts
// private_data back to.
int flash_open(inode* ino, file* f) {
    f->private_data = ino->i_private;
    return 0;
}

bool anyLocked(Partition& p, uint64_t start, uint64_t len) {
    if (len == 0)
        return false;
    // The last block comes from the last byte, not the end: start 0xFFFF with length 2 checks
    // blocks 0 and 1, while a range ending on a boundary does not index the block after it. The
    // caller holds the partition's lock.
    for (uint64_t b = start / kFlashEraseSize; b <= (start + len - 1) / kFlashEraseSize; ++b)
        if (p.locked[static_cast<size_t>(b)])
            return true;
    return false;
}

ssize_t flash_read(file* f, char* ubuf, size_t count, loff_t* pos) {
    Partition& p = *partOf(f);
    if (*pos >= static_cast<loff_t>(p.size))
        return 0;
    // A read past the end is shortened: at size 0x20000 and position 0x1FFF0, a 64-byte request
    // gives 16 bytes.
    size_t n = std::min(count, static_cast<size_t>(p.size - static_cast<uint32_t>(*pos)));
    std::vector<uint8_t> buf(n);
    ssize_t r = pread(p.fd, buf.data(), n, static_cast<off_t>(*pos));
    if (r < 0)
        return -EIO;
    if (copy_to_user(ubuf, buf.data(), static_cast<unsigned long>(r)))
        return -EFAULT;
    *pos += r;
    return r;
}

ssize_t flash_write(file* f, const char* ubuf, size_t count, loff_t* pos) {
    Partition& p = *partOf(f);
    // At the end there is no room, which is an error for data but not for an empty write. A write
    // that starts before the end is shortened instead.
    if (*pos >= static_cast<loff_t>(p.size))
        return count ? -ENOSPC : 0;
    size_t n = std::min(count, static_cast<size_t>(p.size - static_cast<uint32_t>(*pos)));
    std::vector<uint8_t> data(n), cells(n);
    if (copy_from_user(data.data(), ubuf, n))
        return -EFAULT;
    // The cut is counted before the lock check, so a write that a locked block would refuse spends
    // a count too.
    if (int e = cutInstead())
        return e;
    std::lock_guard<std::mutex> lk(p.lock);
    if (anyLocked(p, static_cast<uint64_t>(*pos), n))
        return -EROFS;
    // The old cells are needed for the AND below: writing 0x0F over 0xF0 leaves 0x00, and an erase
    // is what brings ones back.
    if (pread(p.fd, cells.data(), n, static_cast<off_t>(*pos)) != static_cast<ssize_t>(n))
        return -EIO;
    // Programming NOR cells only takes bits from 1 to 0.
    for (size_t i = 0; i < n; ++i)
        cells[i] &= data[i];
    if (pwrite(p.fd, cells.data(), n, static_cast<off_t>(*pos)) != static_cast<ssize_t>(n))
        return -EIO;
    *pos += static_cast<loff_t>(n);
    return static_cast<ssize_t>(n);
}

loff_t flash_llseek(file* f, loff_t offset, int whence) {
    Partition& p = *partOf(f);
    // -1 marks an unknown whence, which the next check refuses. A position equal to the size is
    // allowed, and reads there return 0.
    loff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->f_pos : whence == SEEK_END ? static_cast<loff_t>(p.size) : -1;
    if (base < 0 || base + offset < 0 || base + offset > static_cast<loff_t>(p.size))
        return -EINVAL;
    f->f_pos = base + offset;
    return f->f_pos;
}

int eraseRange(Partition& p, uint32_t start, uint32_t len) {
    // The 64-bit sum keeps start 0xFFFF0000 with length 0x10000 from wrapping to 0 and passing. A
    // range refused here spends nothing of an armed cut.
    if (start % kFlashEraseSize || len % kFlashEraseSize || len == 0 ||
        static_cast<uint64_t>(start) + len > p.size)
        return -EINVAL;
    if (int e = cutInstead())
        return e;
    std::lock_guard<std::mutex> lk(p.lock);
    if (anyLocked(p, start, len))
        return -EROFS;
    std::vector<uint8_t> ff(len, 0xFF);
    if (pwrite(p.fd, ff.data(), len, static_cast<off_t>(start)) != static_cast<ssize_t>(len))
        return -EIO;
    return 0;
}

// An empty range is accepted and changes nothing, unlike an erase. Locks live in memory alone, so
// each attach sets them afresh.
int setLock(Partition& p, uint64_t start, uint64_t len, bool on) {
    if (start % kFlashEraseSize || len % kFlashEraseSize || start + len > p.size)
        return -EINVAL;
    std::lock_guard<std::mutex> lk(p.lock);
    for (uint64_t b = start / kFlashEraseSize; b < (start + len) / kFlashEraseSize; ++b)
        p.locked[static_cast<size_t>(b)] = on;
    return 0;
}

int flash_ioctl(inode*, file* f, unsigned int cmd, unsigned long arg) {
    Partition& p = *partOf(f);
    void* user = reinterpret_cast<void*>(arg);
    switch (cmd) {
    case MEMGETINFO: {
        mtd_info_user info{};
        info.type = MTD_NORFLASH;
        info.flags = MTD_CAP_NORFLASH;
        info.size = p.size;
        info.erasesize = kFlashEraseSize;
        info.writesize = 1;
        return copy_to_user(user, &info, sizeof info) ? -EFAULT : 0;
    }
    case MEMERASE: {
        erase_info_user e{};
        if (copy_from_user(&e, user, sizeof e))
            return -EFAULT;
        return eraseRange(p, e.start, e.length);
    }
    case MEMLOCK:
    case MEMUNLOCK: {
        erase_info_user e{};
        if (copy_from_user(&e, user, sizeof e))
            return -EFAULT;
        return setLock(p, e.start, e.length, cmd == MEMLOCK);
    }
    default:
        return -ENOTTY;
    }
}

// "/proc/velk_mtd": MEMLOCK and MEMUNLOCK with a partition number as the
// argument itself, locking or unlocking the whole partition.
int velkmtd_ioctl(inode*, file*, unsigned int cmd, unsigned long arg) {
    if (cmd != MEMLOCK && cmd != MEMUNLOCK)
        return -ENOTTY;
    // The number is checked before it is used as an index, and the fd shows whether that partition
    // was attached at all.
    if (arg < 1 || arg > static_cast<unsigned long>(kFlashPartitions) || g_parts[arg].fd < 0)
        return -EINVAL;
    Partition& p = g_parts[arg];
    return setLock(p, 0, p.size, cmd == MEMLOCK);
}

int flash_fsync(file* f) {
    Partition& p = *partOf(f);
    // Waits for a write or erase in progress, so the sync covers it whole.
    std::lock_guard<std::mutex> lk(p.lock);
    return fdatasync(p.fd) == 0 ? 0 : -errno;
}

const file_operations kFlashFops = [] {
    file_operations f{};
    f.open = flash_open;
    f.read = flash_read;
    f.write = flash_write;
    f.ioctl = flash_ioctl;
    f.llseek = flash_llseek;
    f.fsync = flash_fsync;
    return f;
}();

const file_operations kVelkMtdFops = [] {
    file_operations f{};
    f.ioctl = velkmtd_ioctl;
    return f;
}();

proc_dir_entry* g_velkMtd = nullptr;

}  // namespace

void flash_cutAfter(int n, int (*cut)()) {
    std::lock_guard<std::mutex> lk(g_cutLock);
    // A count of 0 or less disarms; arming again replaces both count and callback.
    g_cutLeft = n > 0 ? n : 0;
    g_cutFn = cut;
}

int flash_cutLeft() {
    std::lock_guard<std::mutex> lk(g_cutLock);
    return g_cutLeft;
}

int flash_attach(const char* dir) {
    int found = 0;
    for (int n = 1; n <= kFlashPartitions; ++n) {
        Partition& p = g_parts[n];
        std::string path = std::string(dir) + "/mtd/" + std::to_string(n);
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st{};
        // The locks hold one flag per whole block, so a file with a part block, or an empty one,
        // is skipped and the others still attach.
        if (fstat(fd, &st) < 0 || st.st_size <= 0 || st.st_size % static_cast<off_t>(kFlashEraseSize)) {
            printk("<3>flash: %s: size %lld is not whole erase blocks\n", path.c_str(),
                   static_cast<long long>(st.st_size));
            close(fd);
            continue;
        }
        p.number = n;
        p.fd = fd;
        p.size = static_cast<uint32_t>(st.st_size);
        // The boot locks the image partitions, as the target's does: only a
        // MEMUNLOCK through "/proc/velk_mtd" lets an update write them.
        p.locked.assign(p.size / kFlashEraseSize, n == 4 || n == 5);
        p.node = "/dev/mtd/" + std::to_string(n);
        kapi_register_node(p.node.c_str(), &kFlashFops, &p);
        ++found;
    }
    g_velkMtd = create_proc_entry("velk_mtd", 0600, nullptr);
    if (g_velkMtd)
        g_velkMtd->proc_fops = &kVelkMtdFops;
    return found;
}

void flash_detach() {
    for (auto& p : g_parts) {
        if (p.fd < 0)
            continue;
        kapi_unregister_node(p.node.c_str());
        close(p.fd);
        p.fd = -1;
    }
    if (g_velkMtd) {
        remove_proc_entry("velk_mtd", nullptr);
        g_velkMtd = nullptr;
    }
}
