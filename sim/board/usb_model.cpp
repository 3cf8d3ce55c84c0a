/*
 * Backs the register block with a byte array that reads and writes walk one byte at a time, lowest
 * address in the lowest bits. Attach zeroes the array before mapping it, so the first access sees
 * cleared registers.
 */
#include "usb_model.h"

#include "kapi.h"
#include "reg_log.h"
#include "usbotg.h"

namespace {

uint8_t g_regs[kOtgSize];  // guarded by the interrupt mask
bool g_attached = false;

uint32_t otgRead(void*, unsigned long off, int width) {
    kapi_mask_guard m;
    uint32_t v = 0;
    // Bytes 0x78, 0x56 read at width 2 give 0x5678; bytes past the block's end stay 0.
    for (int i = 0; i < width && off + static_cast<unsigned long>(i) < kOtgSize; ++i)
        v |= static_cast<uint32_t>(g_regs[off + static_cast<unsigned long>(i)]) << (8 * i);
    return v;
}

void otgWrite(void*, unsigned long off, int width, uint32_t v) {
    kapi_mask_guard m;
    regLog_write(kOtgBase + off, width, v);
    for (int i = 0; i < width && off + static_cast<unsigned long>(i) < kOtgSize; ++i)
        g_regs[off + static_cast<unsigned long>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

const kapi_regs_ops kOps{otgRead, otgWrite};

}  // namespace

int usbModel_attach() {
    {
        kapi_mask_guard m;
        for (uint8_t& b : g_regs)
            b = 0;
    }
    int rc = kapi_mmio_map_regs(kOtgBase, kOtgSize, &kOps, nullptr);
    g_attached = rc == 0;
    return rc;
}

void usbModel_detach() {
    if (g_attached)
        kapi_mmio_unmap(kOtgBase);
    g_attached = false;
}

uint32_t usbModel_reg(unsigned long addr) {
    // The subtraction is unsigned, so an address below the base wraps to a huge offset and this
    // one test rejects both sides.
    if (addr - kOtgBase > kOtgSize - 4)
        return 0;
    return otgRead(nullptr, addr - kOtgBase, 4);
}
