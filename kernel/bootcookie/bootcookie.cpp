// bootcookie: the boot-loader cookie at the top of the internal SRAM, read
// and written through "/proc/velk_cookie"; or, loaded with set_cookie, a
// one-shot writer of the cookie that never stays loaded.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bootcookie.h"
#include "kapi.h"

namespace {

// Load parameters: any non-zero set_cookie selects the one-shot mode. Bit 0 then writes bl_action
// and bit 1 writes velk_retry_count, so set_cookie=3 writes both and 4 writes neither, yet still
// ends the load.
int set_cookie = 0;
int bl_action = 0;
int velk_retry_count = 0;

constexpr unsigned long kCookieBase = kBootCookieNoMount;  // lowest word
// Five 32-bit words, from velkr_no_mount at the base up to bl_action at offset 16.
constexpr size_t kCookieSize = 20;
constexpr size_t kMaxWrite = 63;

// Mapped by velk_cookie_init before the node exists; every accessor below goes through it without
// a null check.
volatile uint8_t* g_sram = nullptr;
proc_dir_entry* g_entry = nullptr;

// Turns a physical cookie address into its mapped one; addr must lie within kCookieSize bytes of
// kCookieBase.
volatile uint8_t* at(unsigned long addr) { return g_sram + (addr - kCookieBase); }

uint32_t readWord(unsigned long addr) { return readl(at(addr)); }

// The boot loader reads these words a byte at a time, so they are written so.
void writeBytes(unsigned long addr, uint32_t v) {
    // Lowest byte first: 0x12345678 is stored as 78 56 34 12, which readWord gives back unchanged.
    for (int i = 0; i < 4; ++i)
        writeb(static_cast<uint8_t>(v >> (8 * i)), at(addr + static_cast<unsigned long>(i)));
}

// Builds the word from a halfword and two bytes: 0xBEEF, 0xAD << 16 and 0xDE << 24 make
// 0xDEADBEEF.
bool magicSet() {
    uint32_t m = readw(at(kBootCookieMagic)) | static_cast<uint32_t>(readb(at(kBootCookieMagic + 2))) << 16 |
                 static_cast<uint32_t>(readb(at(kBootCookieMagic + 3))) << 24;
    return m == kBootCookieMagicValue;
}

ssize_t cookie_read(file*, char* ubuf, size_t count, loff_t* pos) {
    // The whole text is given by one read. Any later read on the same open file reports the end,
    // even if the first one was too short to take everything.
    if (*pos > 0)
        return 0;
    // With eight-digit addresses each of the five lines is 41 characters, 205 in all, so the text
    // fits.
    char text[256];
    int n = std::snprintf(text, sizeof text,
                          "magic@0x%08lX            : 0x%08X\n"
                          "bl_action@0x%08lX        : 0x%08X\n"
                          "velk_retry_count@0x%08lX : 0x%08X\n"
                          "velk_action@0x%08lX      : 0x%08X\n"
                          "velkr_no_mount@0x%08lX   : 0x%08X\n",
                          kBootCookieMagic, readWord(kBootCookieMagic), kBootCookieBlAction,
                          readWord(kBootCookieBlAction), kBootCookieRetryCount, readWord(kBootCookieRetryCount),
                          kBootCookieAction, readWord(kBootCookieAction), kBootCookieNoMount,
                          readWord(kBootCookieNoMount));
    size_t len = static_cast<size_t>(n);
    if (len > count)
        len = count;
    if (copy_to_user(ubuf, text, len))
        return -EFAULT;
    *pos += static_cast<loff_t>(len);
    return static_cast<ssize_t>(len);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Parses "<key> <value>" with blanks allowed before either. Text after the number is ignored, and
// success consumes the whole write. Every check on the text comes before the SRAM is touched, so a
// refused write changes nothing.
ssize_t cookie_write(file*, const char* ubuf, size_t count, loff_t*) {
    // Leaves room for the terminator in text; longer input is refused, not cut.
    if (count > kMaxWrite)
        return -EINVAL;
    char text[kMaxWrite + 1];
    if (copy_from_user(text, ubuf, count))
        return -EFAULT;
    text[count] = '\0';

    char* p = text;
    while (*p && isBlank(*p))
        ++p;
    char* key = p;
    while (*p && !isBlank(*p))
        ++p;
    // No key at all, or a key that ends the text with no blank and so no value after it.
    if (p == key || !*p)
        return -EINVAL;
    *p++ = '\0';
    while (*p && isBlank(*p))
        ++p;
    // strtoul would take a sign and turn "-1" into 0xFFFFFFFF.
    if (*p < '0' || *p > '9')
        return -EINVAL;
    char* end = nullptr;
    // Base 0 takes the C prefixes: "0x10" is 16, "010" is 8 and "10" is ten.
    unsigned long value = std::strtoul(p, &end, 0);
    if (end == p)
        return -EINVAL;

    unsigned long flags;
    // writeBytes needs four separate stores; with interrupts off no local handler sees a
    // half-written word. Every branch, the unknown key included, must reach the restore below.
    local_irq_save(flags);
    ssize_t rc = static_cast<ssize_t>(count);
    if (std::strcmp(key, "bl_action") == 0)
        writeBytes(kBootCookieBlAction, static_cast<uint32_t>(value));
    else if (std::strcmp(key, "velk_retry_count") == 0)
        writeBytes(kBootCookieRetryCount, static_cast<uint32_t>(value));
    else if (std::strcmp(key, "velkr_no_mount") == 0)
        writel(static_cast<uint32_t>(value), at(kBootCookieNoMount));
    else
        rc = -EINVAL;
    local_irq_restore(flags);
    return rc;
}

// Moves the upper four words as one block: velk_action, velk_retry_count, magic, bl_action.
// velkr_no_mount lies below the block and is not reached.
int cookie_ioctl(inode*, file*, unsigned int cmd, unsigned long arg) {
    uint8_t words[16];
    void* user = reinterpret_cast<void*>(arg);
    switch (cmd) {
    case kBootCookieGet:
        for (size_t i = 0; i < sizeof words; ++i)
            words[i] = readb(at(kBootCookieAction + i));
        if (copy_to_user(user, words, sizeof words))
            return -EFAULT;
        return 0;
    case kBootCookieSet:
        // The copy is finished before the first store, so a bad user pointer leaves the cookie
        // untouched. The block includes the magic, so the caller must supply that word too.
        if (copy_from_user(words, user, sizeof words))
            return -EFAULT;
        for (size_t i = 0; i < sizeof words; ++i)
            writeb(words[i], at(kBootCookieAction + i));
        return 0;
    default:
        return -EINVAL;
    }
}

const file_operations kCookieFops = [] {
    file_operations f{};
    f.read = cookie_read;
    f.write = cookie_write;
    f.ioctl = cookie_ioctl;
    return f;
}();

// Maps the SRAM first, since both modes need it. The one-shot mode returns an error even after a
// successful write, which makes the load fail and keeps the node from being created.
int velk_cookie_init() {
    g_sram = static_cast<volatile uint8_t*>(ioremap(kCookieBase, kCookieSize));
    if (!g_sram)
        return -ENOMEM;
    if (set_cookie) {
        // Without the magic the other words have no meaning, so neither parameter is written.
        if (!magicSet()) {
            printk("Cookie is not initialized !!!\n");
            return -1;
        }
        if (set_cookie & 1)
            writeBytes(kBootCookieBlAction, static_cast<uint32_t>(bl_action));
        if (set_cookie & 2)
            writeBytes(kBootCookieRetryCount, static_cast<uint32_t>(velk_retry_count));
        // This mode only writes the cookie; it never stays loaded.
        return -1;
    }
    g_entry = create_proc_entry("velk_cookie", 0644, nullptr);
    if (!g_entry)
        return -ENOMEM;
    g_entry->proc_fops = &kCookieFops;
    printk("<6>velk_cookie installed\n");
    return 0;
}

void velk_cookie_exit() {
    // The entry is null unless the node was created, and is cleared so that a second call does
    // nothing.
    if (g_entry) {
        remove_proc_entry("velk_cookie", nullptr);
        g_entry = nullptr;
    }
}

}  // namespace

MODULE_PARM_INT(set_cookie)
MODULE_PARM_INT(bl_action)
MODULE_PARM_INT(velk_retry_count)
module_init(velk_cookie_init);
module_exit(velk_cookie_exit)
