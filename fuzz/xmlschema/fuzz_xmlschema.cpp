// The parse driver on arbitrary text for one root object (XML_FUZZ_ROOT
// picks it): provisioning files and imported configurations are outside
// input. A failed parse must leave the record all zero, and every text of a
// successful one must end inside its field (checked by walking the table).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "xml_devicecfg.h"
#include "xml_locale.h"
#include "xml_phoneconfig.h"

namespace {

struct Root {
    const XmlElement* table;
    size_t size;
};

const Root kRoots[] = {
    {XmlPhoneConfigObject, sizeof(XmlPhoneConfigRecord)},
    {XmlConfigParmObject, sizeof(XmlConfigParmRecord)},
    {XmlDefaultConfigParmObject, sizeof(XmlDefaultConfigParmRecord)},
    {XmlRingListObject, sizeof(XmlRingListRecord)},
    {XmlSelectListsObject, sizeof(XmlSelectListsRecord)},
    {XmlTonesObject, sizeof(XmlTonesRecord)},
    {XmlPhrasesObject, sizeof(XmlPhrasesRecord)},
};
static_assert(XML_FUZZ_ROOT >= 0 && XML_FUZZ_ROOT < sizeof kRoots / sizeof kRoots[0]);

ssize_t discard(void*, const char*, size_t n) {
    return static_cast<ssize_t>(n);
}

void checkTexts(const XmlElement* t, const uint8_t* rec, size_t base) {
    for (; t && t->name; ++t) {
        size_t count = t->count > 1 ? t->count : 1;
        for (size_t k = 0; k < count; ++k) {
            size_t at = base + t->offset + k * t->stride;
            if (t->type == XML_TYPE_TEXT && memchr(rec + at, 0, t->size) == nullptr)
                abort();
            if (t->type == XML_TYPE_CONTAINER)
                checkTexts(t->children, rec, at);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FILE* sink = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, discard, nullptr, nullptr});
    static XmlImportSeen seen;
    static XmlSeenHooks importHooks = xmlImportHooks(&seen);
    const XmlSeenHooks* hooks[] = {&importHooks, xmlDeviceHooks(), xmlDefaultDeviceHooks()};
    const Root& root = kRoots[XML_FUZZ_ROOT];
    XmlParseContext* ctx =
        createXmlParseContext(XML_FUZZ_ROOT < 3 ? hooks[XML_FUZZ_ROOT] : nullptr, sink);
    if (!ctx)
        return 0;
    std::vector<uint8_t> rec(root.size, 0xA5);
    int rc = parseXmlText("fuzz", reinterpret_cast<const char*>(data), size, ctx, root.table,
                          rec.data(), rec.size(), nullptr);
    releaseXmlParseContext(ctx);
    if (rc != 0) {
        for (uint8_t b : rec)
            if (b)
                abort();
    } else {
        checkTexts(root.table, rec.data(), 0);
    }
    return 0;
}
