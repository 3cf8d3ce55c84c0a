// The configuration image reader and tuple parser on an arbitrary buffer (an
// imported image is outside input). A decoded record must encode again and
// read back to the same stored blocks (those without secrets, which need the
// product settings, and without the read-only display schedule).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "cfg_image.h"

namespace {

template <typename T>
bool same(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool sameServices(const ServicesSettings& a, const ServicesSettings& b) {
    if (a.provisioning != b.provisioning || a.pkiAuthForHttps != b.pkiAuthForHttps ||
        a.numOfServices != b.numOfServices)
        return false;
    for (uint32_t i = 0; i < a.numOfServices && i < 32; ++i)
        if (!same(a.services[i], b.services[i]))
            return false;
    return true;
}

}  // namespace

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
    if (cfgReadImage(*back, img.data(), n, "fuzz") != CFG_IMAGE_OK || !same(back->syslog, rec->syslog) ||
        !same(back->usb, rec->usb) || back->auxWord != rec->auxWord ||
        !same(back->globalMode, rec->globalMode) || !same(back->sccp, rec->sccp) ||
        !same(back->url, rec->url) || !same(back->security, rec->security) ||
        !same(back->wavelink, rec->wavelink) || !same(back->networkProfiles, rec->networkProfiles) ||
        !sameServices(back->services, rec->services))
        std::abort();
    return 0;
}
