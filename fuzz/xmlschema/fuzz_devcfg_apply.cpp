// Device and fallback files from arbitrary bytes (the first byte picks the
// root: 'D' the fallback, else the device file) through the parse, the
// resolution of the display elements and the apply, into blocks held in
// memory. Every stored text must end inside its field, the services count
// stay within its 32 places, and every trust entity carry a dotted address.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "provfetch.h"
#include "xml_devicecfg.h"

namespace {

struct Blocks {
    UISettings ui;
    URLSettings url;
    GlobalModeSettings globalMode;
    SCCPSettings sccp;
    WlanProfile wlan;
    SecuritySettings sec;
    MiscSettings misc;
    ServicesSettings services;
};

Blocks* gBlocks = nullptr;

template <size_t N>
void ends(const char (&text)[N]) {
    if (strnlen(text, N) == N)
        abort();
}

void dotted(const char* address) {
    in_addr a{};
    if (!address || inet_pton(AF_INET, address, &a) != 1)
        abort();
}

template <typename T>
int get(T* out, const T& in) {
    *out = in;
    return 1;
}
template <typename T>
int put(T& out, const T* in) {
    out = *in;
    return 1;
}

PfOps memoryOps() {
    PfOps o{};
    o.getUI = [](void*, UISettings* out) { return get(out, gBlocks->ui); };
    o.setUI = [](void*, const UISettings* in) { return put(gBlocks->ui, in); };
    o.getSecurity = [](void*, SecuritySettings* out) { return get(out, gBlocks->sec); };
    o.setSecurity = [](void*, const SecuritySettings* in) { return put(gBlocks->sec, in); };
    o.getURL = [](void*, URLSettings* out) { return get(out, gBlocks->url); };
    o.setURL = [](void*, const URLSettings* in) { return put(gBlocks->url, in); };
    o.getGlobalMode = [](void*, GlobalModeSettings* out) { return get(out, gBlocks->globalMode); };
    o.setGlobalMode = [](void*, const GlobalModeSettings* in) {
        return put(gBlocks->globalMode, in);
    };
    o.getSCCP = [](void*, SCCPSettings* out) { return get(out, gBlocks->sccp); };
    o.setSCCP = [](void*, const SCCPSettings* in) { return put(gBlocks->sccp, in); };
    o.getSelectedWlan = [](void*, WlanProfile* out, int* index) {
        *index = 0;
        return get(out, gBlocks->wlan);
    };
    o.setWlan = [](void*, const WlanProfile* in, int) { return put(gBlocks->wlan, in); };
    o.getMisc = [](void*, MiscSettings* out) { return get(out, gBlocks->misc); };
    o.setMisc = [](void*, const MiscSettings* in) { return put(gBlocks->misc, in); };
    o.setServices = [](void*, const ServicesSettings* in) { return put(gBlocks->services, in); };
    o.setLoadServer = [](void*, uint32_t) { return 1; };
    o.delEntity = [](void*, int, const char* address) {
        if (address)
            dotted(address);
        return 0;
    };
    o.addEntity = [](void*, int, const char* address, const char*, const char*) {
        dotted(address);
        return 0;
    };
    o.addSrstEntity = [](void*, const char* address, const char*, const char*) {
        dotted(address);
        return 0;
    };
    o.setMode = [](void*, int mode) { return mode >= 0 && mode <= 2 ? 0 : (abort(), 1); };
    o.setDecryptStatus = [](void*, uint32_t) { return 1; };
    o.postGui = [](void*, uint32_t) { return 1; };
    o.restart = [](void*) { return 0; };
    o.zeroize = [](void*, const char*) { return 0; };
    o.log = [](void*, int, const char*) {};
    return o;
}

void checkBlocks(const Blocks& b) {
    for (const auto& n : b.sccp.HalvaneName)
        ends(n);
    ends(b.sccp.SRSTReferenceName);
    ends(b.sccp.loadInformation);
    ends(b.sccp.scannerCommands);
    ends(b.ui.userLocaleName);
    ends(b.ui.networkLocaleName);
    ends(b.ui.displayOnTime);
    ends(b.ui.daysDisplayNotActive);
    ends(b.url.pushToTalkURL);
    ends(b.sec.processNodeName);
    ends(b.misc.adminPassword);
    if (b.services.numOfServices > kCfgServiceCount)
        abort();
    for (const ServiceEntry& e : b.services.services) {
        ends(e.url);
        ends(e.version);
        if (e.id[0])
            abort();
    }
    if (!pfLocaleNameSafe(b.ui.userLocaleName, sizeof b.ui.userLocaleName) ||
        !pfLocaleNameSafe(b.ui.networkLocaleName, sizeof b.ui.networkLocaleName))
        abort();
    if (b.sec.deviceSecurityMode < 1 || b.sec.deviceSecurityMode > 3)
        abort();
}

const char* root() {
    static char dir[64] = "";
    if (!dir[0]) {
        std::strcpy(dir, "/tmp/fuzz-devcfg-XXXXXX");
        if (!mkdtemp(dir))
            abort();
        for (const char* d : {"/etc", "/flash0", "/flash0/sec", "/flash0/sec/lsc0"}) {
            std::string p = std::string(dir) + d;
            mkdir(p.c_str(), 0755);
        }
    }
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    static const PfOps ops = memoryOps();
    static FILE* quiet = std::fopen("/dev/null", "w");
    auto blocks = std::make_unique<Blocks>();
    std::memset(blocks.get(), 0, sizeof *blocks);
    gBlocks = blocks.get();
    PfRun run;
    run.ops = &ops;
    run.root = root();
    const bool fallback = data[0] == 'D';
    const char* text = reinterpret_cast<const char*>(data + 1);
    XmlParseContext* ctx =
        createXmlParseContext(fallback ? xmlDefaultDeviceHooks() : xmlDeviceHooks(), quiet);
    if (fallback) {
        auto rec = std::make_unique<XmlDefaultConfigParmRecord>();
        if (parseXmlText("fuzz", text, size - 1, ctx, XmlDefaultConfigParmObject, rec.get(),
                         sizeof *rec, nullptr) == 0)
            applyDefaultDeviceConfig(&run, rec.get());
    } else {
        auto rec = std::make_unique<XmlConfigParmRecord>();
        if (parseXmlText("fuzz", text, size - 1, ctx, XmlConfigParmObject, rec.get(), sizeof *rec,
                         nullptr) == 0) {
            resolveDisplaySettings(rec.get());
            applyDeviceConfig(&run, rec.get());
        }
    }
    releaseXmlParseContext(ctx);
    if (fallback) {
        // The reset leaves the mode 1.
        if (blocks->sec.deviceSecurityMode != 0 && blocks->sec.deviceSecurityMode != 1)
            abort();
        blocks->sec.deviceSecurityMode = 1;
    } else if (blocks->sec.deviceSecurityMode == 0) {
        blocks->sec.deviceSecurityMode = 1;   // a file that did not parse stored nothing
    }
    checkBlocks(*blocks);
    gBlocks = nullptr;
    return 0;
}
