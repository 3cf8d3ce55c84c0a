// The "/proc/tps65010" write parser on any bytes, and the whole write as the
// node takes it (the driver loaded on the board's chip, on the virtual
// clock): the parser stays inside the text and gives only commands with a
// word count their table allows, and no write crashes the driver.
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dsp_core.h"
#include "gpio_banks.h"
#include "kapi.h"
#include "tps65010_int.h"
#include "tps_chip.h"

namespace {

// The driver's vibrator thread ends before the process does.
void boardDown() {
    kapi_module_unload("tps65010");
    gpioBanks_detach();
    tpsChip_detach();
    dspCore_detach();
}

bool boardUp() {
    kapi_clock_use_virtual(true);
    if (dspCore_attach() != 0 || tpsChip_attach() != 0 || gpioBanks_attach() != 0 ||
        kapi_module_load("tps65010", "") != 0)
        return false;
    std::atexit(boardDown);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool up = boardUp();
    if (!up)
        std::abort();
    // Exact size and no terminator: a read past the text is caught.
    char* text = static_cast<char*>(std::malloc(size ? size : 1));
    std::memcpy(text, data, size);
    TpsProcCmd c{};
    bool parsed = tpsProc_parse(text, size, &c) == 0;
    if (parsed) {
        if (c.words < 1 || c.words > kTpsProcMaxWords || c.id > TPS_PROC_POFF)
            std::abort();
        if ((c.words == 1) != (c.id == TPS_PROC_GPIO_STATUS || c.id == TPS_PROC_POFF))
            std::abort();
        if (c.id != TPS_PROC_VS && c.id != TPS_PROC_CHARGE && c.words > 5)
            std::abort();
    }
    tpsProc_number(text, size);

    // The WLAN power-up sequence sleeps 2 s of a clock nobody steps here.
    if (parsed && c.id == TPS_PROC_WLAN && c.arg[0] == 1) {
        std::free(text);
        return 0;
    }
    kapi_open_file* f = nullptr;
    if (kapi_open(kTpsProcNode, O_WRONLY, &f) != 0)
        std::abort();
    ssize_t rc = kapi_write(f, text, size);
    kapi_release(f);
    if (rc != static_cast<ssize_t>(size) && rc != -EINVAL && !(size > KMALLOC_MAX && rc == -ENOMEM))
        std::abort();
    std::free(text);
    kapi_log_clear();
    return 0;
}
