// importXmlConfig's layers on arbitrary bytes into a record in memory. The
// first byte says how much of the file the target builds itself, so the
// fuzzer reaches every layer: 'x' the rest is the XML text (wrapped and
// sealed here), 'w' the rest is the wrapper (sealed here), anything else the
// rest is the container. A refused file must leave the record as it was,
// and whatever a merge stored must export again as text that parses.
#include <syslog.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "airlink.h"
#include "cfg_image.h"
#include "xml_cfg.h"
#include "xml_phoneconfig.h"

namespace {

const EncCfgKey kKey{{'f', 'u', 'z', 'z', '-', 'w', 'r', 'a', 'p', '-', 'k', 'e', 'y', '-', '0',
                      '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f',
                      'g', 0}};

const PhoneConfig& start() {
    static const std::unique_ptr<PhoneConfig> rec = [] {
        auto r = std::make_unique<PhoneConfig>();
        cfgInitDefaults(*r);
        for (int i = 0; i < kCfgProfileCount; ++i)
            wlanAPI_default_profile(&r->wlanProfiles[i], i);
        r->selectedProfile = 0;
        return r;
    }();
    return *rec;
}

FILE* quiet() {
    static FILE* f = std::fopen("/dev/null", "w");
    return f;
}

void noEvent(void*, uint32_t) {}

// No board here: file keys from a counter, so a run is reproducible.
int countingKey(uint8_t* out, size_t len) {
    static uint8_t next = 0;
    for (size_t i = 0; i < len; ++i)
        out[i] = next++;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    setlogmask(LOG_MASK(LOG_EMERG));
    encCfg_setKeySource(countingKey);
    XmlCfgBuffer wrapped, container;
    const uint8_t* body = data + 1;
    const size_t n = size - 1;
    const uint8_t* file = body;
    size_t fileLen = n;
    if (data[0] == 'x' || data[0] == 'w') {
        const uint8_t* plain = body;
        size_t plainLen = n;
        if (data[0] == 'x') {
            if (wrapXmlData(body, n, wrapped) != 0)
                return 0;
            plain = wrapped.data;
            plainLen = wrapped.len;
        }
        if (encCfgSeal(kKey, plain, plainLen, container) != ENCCFG_OK)
            std::abort();
        file = container.data;
        fileLen = container.len;
    }
    auto rec = std::make_unique<PhoneConfig>(start());
    const XmlImportEnv env{.sendEvent = noEvent, .user = nullptr, .selectedProfile = -1,
                           .parserOut = quiet()};
    int r = importXmlConfigData(*rec, "fuzz", kKey, file, fileLen, env);
    if (r == XML_IMPORT_REFUSED && std::memcmp(rec.get(), &start(), sizeof(PhoneConfig)) != 0)
        std::abort();
    if (r > XML_IMPORT_REFUSED) {
        XmlCfgBuffer text;
        if (xmlCfgBuildText(*rec, text) != 0)
            std::abort();
        auto parsed = std::make_unique<XmlPhoneConfigRecord>();
        XmlParseContext* ctx = createXmlParseContext(nullptr, quiet());
        if (parseXmlText("export", reinterpret_cast<const char*>(text.data), text.len, ctx,
                         XmlPhoneConfigObject, parsed.get(), sizeof *parsed, nullptr) != 0)
            std::abort();
        releaseXmlParseContext(ctx);
        xmlCfgBufferFree(text);
    }
    xmlCfgBufferFree(wrapped);
    xmlCfgBufferFree(container);
    return 0;
}
