// The configuration image reader and tuple parser on an arbitrary buffer (an
// imported image is outside input). A decoded record must encode again and
// read back to the same stored blocks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cfg_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto rec = std::make_unique<PhoneConfig>();
    cfgInitDefaults(*rec);
    cfgReadImage(*rec, data, size, "fuzz");
    cfgParseTuples(*rec, data, size);

    std::vector<uint8_t> img(kCfgImageMaxSize);
    size_t n = cfgBuildImage(*rec, CFG_FORM_FLASH, img.data(), img.size());
    if (n == 0)
        std::abort();
    auto back = std::make_unique<PhoneConfig>();
    cfgInitDefaults(*back);
    if (cfgReadImage(*back, img.data(), n, "fuzz") != CFG_IMAGE_OK ||
        std::memcmp(&back->syslog, &rec->syslog, sizeof rec->syslog) != 0 ||
        std::memcmp(&back->usb, &rec->usb, sizeof rec->usb) != 0 || back->auxWord != rec->auxWord)
        std::abort();
    return 0;
}
