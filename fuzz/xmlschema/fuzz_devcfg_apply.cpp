// Device and fallback files from arbitrary bytes (the first byte picks the
// root: 'D' the fallback, else the device file) through the parse, the
// resolution of the display elements and the apply, into blocks held in
// memory. Every stored text must end inside its field, the services count
// stay within its 32 places, and every trust entity carry a dotted address.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <cstring>
#include <memory>

#include "pf_memory_ops.h"
#include "provfetch.h"
#include "xml_devicecfg.h"

namespace {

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

PfOps memoryOps() {
    PfOps o{};
    pfMemoryOps(&o);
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
    o.setMode = [](void*, int mode) {
        if (mode < 0 || mode > 2)
            abort();
        return 0;
    };
    return o;
}

void checkBlocks(const PfMemoryBlocks& b) {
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

char gRoot[64] = "";

// The folder the apply's files go to lives as long as the process.
void removeRoot() {
    std::error_code ec;
    std::filesystem::remove_all(gRoot, ec);
}

const char* root() {
    char* dir = gRoot;
    if (!dir[0]) {
        std::strcpy(dir, "/tmp/fuzz-devcfg-XXXXXX");
        if (!mkdtemp(dir))
            abort();
        std::atexit(removeRoot);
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
    static PfOps ops = memoryOps();
    static FILE* quiet = std::fopen("/dev/null", "w");
    auto blocks = std::make_unique<PfMemoryBlocks>();
    std::memset(blocks.get(), 0, sizeof *blocks);
    ops.user = blocks.get();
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
    return 0;
}
