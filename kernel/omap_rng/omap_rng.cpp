// omap_rng: the hardware random-number generator as the character device
// "/dev/omap_rng" (major given at load), read by the configuration daemon
// and the certificate programs.
#include "kapi.h"

namespace {

// Maps the generator's registers at load, programs them, waits until the output has changed twice,
// and only then registers the character device. Reads go through rng_read, which takes 32-bit
// words from nextWord and copies them out; the other file operations log and return a fixed
// result. Register access goes through g_regs, so init must have mapped it before a word is drawn.
constexpr unsigned long kRngPhys = 0xFFFE5000ul;
constexpr unsigned long kOut = 0x00;
constexpr unsigned long kStatus = 0x04;
constexpr unsigned long kConfig = 0x08;
constexpr unsigned long kPower = 0x28;
constexpr char kName[] = "omap_rng";

volatile uint8_t* g_regs = nullptr;
int g_major = 0;

uint32_t nextWord() {
    while (readl(g_regs + kStatus) & 1u) {
    }
    return readl(g_regs + kOut);
}

ssize_t rng_read(file*, char* ubuf, size_t count, loff_t*) {
    // A count of zero is an error here, not an empty read. Both tests come before the first word,
    // so a refused call draws nothing.
    if (!ubuf || count == 0)
        return -EFAULT;
    size_t done = 0;
    while (done < count) {
        uint32_t w = nextWord();
        // The last word may be used in part: a count of 10 takes three words and copies 4, 4 and 2
        // bytes.
        size_t n = count - done < 4 ? count - done : 4;
        if (copy_to_user(ubuf + done, &w, n)) {
            printk("rng_omap failed to copy_to_user\n");
            return -EFAULT;
        }
        done += n;
    }
    return static_cast<ssize_t>(done);
}

int rng_open(inode*, file*) {
    printk("random open\n");
    return 0;
}

ssize_t rng_write(file*, const char*, size_t, loff_t*) {
    printk("random_write\n");
    return 0;
}

// The generator always has a word ready, so a reader is never kept waiting.
unsigned int rng_poll(file*, poll_table*) {
    printk("random Poll\n");
    return POLLIN_K | POLLRDNORM_K;
}

int rng_ioctl(inode*, file*, unsigned int, unsigned long) {
    printk("random ioctl\n");
    return 0;
}

file_operations makeFops() {
    file_operations f{};
    f.read = rng_read;
    f.write = rng_write;
    f.poll = rng_poll;
    f.ioctl = rng_ioctl;
    f.open = rng_open;
    return f;
}
const file_operations kFops = makeFops();

// Waits until the generator gives a word other than `last`.
uint32_t nextDiffering(uint32_t last) {
    uint32_t w;
    do {
        printk("rng_omap not ready yet...trying again...\n");
        w = readl(g_regs + kOut);
    } while (w == last);
    return w;
}

int omap_rng_init() {
    printk("<6>OMAP Harware Random Generator access driver\n");
    g_regs = static_cast<volatile uint8_t*>(ioremap(kRngPhys, 0x40));
    if (!g_regs)
        return -1;
    writel(1024, g_regs + kConfig);
    writel(2100, g_regs + kPower);
    // The first word is only a reference, and the second call starts from the word the first
    // returned. Outputs A, A, B, C therefore end the wait after four reads.
    uint32_t w = readl(g_regs + kOut);
    w = nextDiffering(w);
    nextDiffering(w);
    printk("rng_omap  ready trying to regsiter...\n");
    int major = register_chrdev(0, kName, &kFops);
    // Major 0 asks for a free number, so success is a positive value.
    if (major <= 0) {
        printk("omap_rng : unable to get major %d\n", major);
        iounmap(const_cast<uint8_t*>(g_regs));
        g_regs = nullptr;
        return -1;
    }
    g_major = major;
    printk("omap_rng : major %d\n", g_major);
    return 0;
}

void omap_rng_exit() {
    unregister_chrdev(static_cast<unsigned int>(g_major), kName);
    g_major = 0;
    iounmap(const_cast<uint8_t*>(g_regs));
    g_regs = nullptr;
    printk("OMAP Harware Random Generator access driver exit\n");
}

}  // namespace

module_init(omap_rng_init);
module_exit(omap_rng_exit);
