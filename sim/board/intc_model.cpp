/*
 * Backs the interrupt level registers with a plain byte array mapped at kIntcBase, so what a
 * driver writes there is what intcModel_level reads back.
 */
#include "intc_model.h"

#include <cstring>

#include "kapi.h"

namespace {

constexpr size_t kSize = 0x100;
alignas(4) uint8_t g_regs[kSize];  // the registers' memory: drivers reach it through readl/writel
bool g_attached = false;

}  // namespace

int intcModel_attach() {
    std::memset(g_regs, 0, sizeof g_regs);
    int rc = kapi_mmio_map(kIntcBase, kSize, g_regs);
    // A failed map leaves this false, so detach unmaps nothing.
    g_attached = rc == 0;
    return rc;
}

void intcModel_detach() {
    if (!g_attached)
        return;
    kapi_mmio_unmap(kIntcBase);
    g_attached = false;
}

uint32_t intcModel_level(int line) {
    if (line < 0 || line >= kIntcLines)
        return 0;
    uint32_t v;
    std::memcpy(&v, g_regs + kIntcLevel0 + 4 * static_cast<unsigned>(line), sizeof v);
    return v;
}
