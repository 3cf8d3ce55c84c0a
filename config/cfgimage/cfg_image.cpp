// ConfigImage codec: header checks, tuple framing, category dispatch and the
// sub-tuple codecs of the blocks stored field by field.
#include "cfg_image.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cfg_crc32.h"

namespace {

constexpr size_t kCategoryBuffer = 4096;

size_t padded(size_t len) { return (len + 3u) & ~size_t{3}; }

uint16_t rd16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Appends tuples to a buffer; any overflow marks the whole stream failed.
struct TupleWriter {
    uint8_t* buf;
    size_t cap;
    size_t pos = 0;
    bool ok = true;

    void put(uint16_t type, const void* value, size_t len) {
        size_t need = 4 + padded(len);
        if (!ok || len > 0xFFFF || pos + need > cap) {
            ok = false;
            return;
        }
        ConfigTupleHeader h{type, static_cast<uint16_t>(len)};
        std::memcpy(buf + pos, &h, sizeof h);
        if (len)
            std::memcpy(buf + pos + 4, value, len);
        std::memset(buf + pos + 4 + len, 0, padded(len) - len);
        pos += need;
    }
    void end() { put(CFG_TUPLE_END, nullptr, 0); }
};

// One field of a block stored as its own sub-tuple.
struct FieldDesc {
    uint16_t type;
    uint16_t offset;
    uint16_t width;
};

#define FIELD(T, type, f) FieldDesc{type, static_cast<uint16_t>(offsetof(T, f)), \
                                    static_cast<uint16_t>(sizeof(T::f))}

// In write order.
constexpr FieldDesc kSyslogFields[] = {
    FIELD(SyslogSettings, 601, filesize),
    FIELD(SyslogSettings, 602, num_files),
    FIELD(SyslogSettings, 603, destination),
    FIELD(SyslogSettings, 604, debug_timer),
    FIELD(SyslogSettings, 605, remote_addr),
    FIELD(SyslogSettings, 606, remot_port),
    FIELD(SyslogSettings, 607, kernel_level),
    FIELD(SyslogSettings, 608, kernel_console_level),
    FIELD(SyslogSettings, 609, trace_level),
    FIELD(SyslogSettings, 610, file_path),
    FIELD(SyslogSettings, 611, reset_on_reboot),
    FIELD(SyslogSettings, 612, firstWord),
};

constexpr FieldDesc kUsbFields[] = {
    FIELD(USBSettings, 301, useStaticDhcp),
    FIELD(USBSettings, 302, ipAddr),
    FIELD(USBSettings, 303, subnetMask),
    FIELD(USBSettings, 304, gateways),
    FIELD(USBSettings, 305, dnsServers),
};

#undef FIELD

struct BlockCodec {
    const FieldDesc* fields;
    size_t count;
    const char* unknownText;   // logged for a sub-tuple of another type
};

const BlockCodec kSyslogCodec{kSyslogFields, std::size(kSyslogFields),
                              "SYSLOG settings unknown type: %d\n"};
const BlockCodec kUsbCodec{kUsbFields, std::size(kUsbFields), "USB settings unknown type: %d\n"};

// A category tuple: its fields as sub-tuples, then the end sub-tuple; a block
// whose codec is not built yet (codec null) carries the end sub-tuple alone.
void writeCategory(TupleWriter& out, uint16_t type, const BlockCodec* codec, const void* block) {
    uint8_t sub[kCategoryBuffer];
    TupleWriter w{sub, sizeof sub};
    if (codec) {
        const auto* base = static_cast<const uint8_t*>(block);
        for (size_t i = 0; i < codec->count; ++i) {
            const FieldDesc& f = codec->fields[i];
            w.put(f.type, base + f.offset, f.width);
        }
    }
    w.end();
    if (!w.ok) {
        out.ok = false;
        return;
    }
    out.put(type, sub, w.pos);
}

// Calls fn(type, value, length) for each tuple of a stream up to its end
// tuple or the end of the data; a tuple running past the data ends the walk.
template <typename Fn>
void walkTuples(const uint8_t* data, size_t len, Fn fn) {
    size_t pos = 0;
    while (pos + 4 <= len) {
        uint16_t type = rd16(data + pos);
        uint16_t tlen = rd16(data + pos + 2);
        if (type == CFG_TUPLE_END)
            return;
        if (tlen > len - pos - 4)
            return;
        if (!fn(type, data + pos + 4, static_cast<size_t>(tlen)))
            return;
        pos += 4 + padded(tlen);
    }
}

void readCategory(const BlockCodec& codec, void* block, const uint8_t* value, size_t len) {
    auto* base = static_cast<uint8_t*>(block);
    walkTuples(value, len, [&](uint16_t type, const uint8_t* v, size_t l) {
        for (size_t i = 0; i < codec.count; ++i) {
            const FieldDesc& f = codec.fields[i];
            if (f.type == type) {
                std::memcpy(base + f.offset, v, l < f.width ? l : f.width);
                return true;
            }
        }
        syslog(LOG_WARNING, codec.unknownText, type);
        return true;
    });
}

struct ParseState {
    PhoneConfig& rec;
    int wlanProfiles = 0;
    int networkProfiles = 0;
};

using TupleHandler = void (*)(ParseState&, const uint8_t*, size_t);

void onAux(ParseState& s, const uint8_t* v, size_t len) {
    uint32_t w = s.rec.auxWord;
    std::memcpy(&w, v, len < 4 ? len : 4);
    s.rec.auxWord = w;
}
void onSyslog(ParseState& s, const uint8_t* v, size_t len) {
    readCategory(kSyslogCodec, &s.rec.syslog, v, len);
}
void onUsb(ParseState& s, const uint8_t* v, size_t len) {
    readCategory(kUsbCodec, &s.rec.usb, v, len);
}
// Profile tuples fill the next profile; their fields come with the profile codec.
void onWlanProfile(ParseState& s, const uint8_t*, size_t) {
    if (s.wlanProfiles >= kCfgProfileCount)
        syslog(LOG_WARNING, "Invalid current WLAN profile: %d\n", s.wlanProfiles);
    else
        ++s.wlanProfiles;
}
void onNetworkProfile(ParseState& s, const uint8_t*, size_t) {
    if (s.networkProfiles >= kCfgProfileCount)
        syslog(LOG_WARNING, "Invalid current Network profile: %d\n", s.networkProfiles);
    else
        ++s.networkProfiles;
}
// Categories whose field codec is not built yet: known, skipped, defaults kept.
void onNotDecoded(ParseState&, const uint8_t*, size_t) {}

struct TupleRoute {
    uint16_t type;
    TupleHandler handler;
};

constexpr TupleRoute kTopLevel[] = {
    {CFG_TUPLE_AUX, onAux},
    {CFG_TUPLE_MISC, onNotDecoded},
    {CFG_TUPLE_NETWORK_PROFILE, onNetworkProfile},
    {CFG_TUPLE_USB, onUsb},
    {CFG_TUPLE_GLOBAL_MODE, onNotDecoded},
    {CFG_TUPLE_SYSLOG, onSyslog},
    {CFG_TUPLE_SCCP, onNotDecoded},
    {CFG_TUPLE_UI, onNotDecoded},
    {CFG_TUPLE_URL, onNotDecoded},
    {CFG_TUPLE_SECURITY, onNotDecoded},
    {CFG_TUPLE_WLAN_PROFILE, onWlanProfile},
    {CFG_TUPLE_WAVELINK, onNotDecoded},
    {CFG_TUPLE_SERVICES_HEADER, onNotDecoded},
    {CFG_TUPLE_SERVICE_ENTRY, onNotDecoded},
};

TupleHandler findHandler(uint16_t type) {
    for (const TupleRoute& r : kTopLevel)
        if (r.type == type)
            return r.handler;
    return nullptr;
}

}  // namespace

size_t cfgWriteTuples(const PhoneConfig& rec, CfgImageForm form, uint8_t* out, size_t cap) {
    const bool flash = form == CFG_FORM_FLASH;
    TupleWriter w{out, cap};
    uint32_t version = rec.configVersion;
    w.put(CFG_TUPLE_VERSION, &version, 4);
    writeCategory(w, CFG_TUPLE_MISC, nullptr, &rec.misc);
    uint32_t aux = rec.auxWord;
    w.put(CFG_TUPLE_AUX, &aux, 4);
    for (int i = 0; i < kCfgProfileCount; ++i)
        writeCategory(w, CFG_TUPLE_WLAN_PROFILE, nullptr, &rec.wlanProfiles[i]);
    for (int i = 0; i < kCfgProfileCount; ++i)
        writeCategory(w, CFG_TUPLE_NETWORK_PROFILE, nullptr, &rec.networkProfiles[i]);
    writeCategory(w, CFG_TUPLE_SYSLOG, &kSyslogCodec, &rec.syslog);
    if (flash) {
        writeCategory(w, CFG_TUPLE_SCCP, nullptr, &rec.sccp);
        writeCategory(w, CFG_TUPLE_UI, nullptr, &rec.ui);
        writeCategory(w, CFG_TUPLE_URL, nullptr, &rec.url);
        writeCategory(w, CFG_TUPLE_SECURITY, nullptr, &rec.security);
    }
    writeCategory(w, CFG_TUPLE_USB, &kUsbCodec, &rec.usb);
    writeCategory(w, CFG_TUPLE_GLOBAL_MODE, nullptr, &rec.globalMode);
    writeCategory(w, CFG_TUPLE_WAVELINK, nullptr, &rec.wavelink);
    // Service entries (1600) follow once the services codec stores their fields.
    if (flash)
        writeCategory(w, CFG_TUPLE_SERVICES_HEADER, nullptr, &rec.services);
    w.end();
    return w.ok ? w.pos : 0;
}

size_t cfgBuildImage(const PhoneConfig& rec, CfgImageForm form, uint8_t* out, size_t cap) {
    if (cap < sizeof(ConfigImageHeader))
        return 0;
    size_t dataCap = cap - sizeof(ConfigImageHeader);
    if (dataCap > kCfgImageMaxData)
        dataCap = kCfgImageMaxData;
    size_t n = cfgWriteTuples(rec, form, out + sizeof(ConfigImageHeader), dataCap);
    if (n == 0)
        return 0;
    ConfigImageHeader h{kCfgImageMagic,
                        computeCrc32(out + sizeof(ConfigImageHeader), n),
                        static_cast<uint32_t>(n)};
    std::memcpy(out, &h, sizeof h);
    return sizeof h + n;
}

bool cfgParseTuples(PhoneConfig& rec, const uint8_t* data, size_t len) {
    if (len < 4 || rd16(data) != CFG_TUPLE_VERSION || rd16(data + 2) > len - 4) {
        syslog(LOG_ERR, "Version must be the first tuple\n");
        return false;
    }
    uint16_t vlen = rd16(data + 2);
    uint32_t version = 0;
    std::memcpy(&version, data + 4, vlen < 4 ? vlen : 4);
    if (version >= 2) {
        syslog(LOG_ERR, "Unknown version:%d ignoring data\n", static_cast<int>(version));
        return false;
    }
    size_t first = 4 + padded(vlen);
    if (first >= len)
        return true;
    ParseState st{rec};
    walkTuples(data + first, len - first, [&](uint16_t type, const uint8_t* v, size_t l) {
        TupleHandler h = findHandler(type);
        if (h)
            h(st, v, l);
        else
            syslog(LOG_WARNING, "Invalid tuple type: %d\n", type);
        return true;
    });
    return true;
}

CfgImageStatus cfgReadImage(PhoneConfig& rec, const uint8_t* buf, size_t len, const char* source) {
    if (len < 4) {
        syslog(LOG_ERR, "Unable to read magic: %s", source);
        return CFG_IMAGE_SHORT;
    }
    uint32_t magic = rd32(buf);
    if (magic != kCfgImageMagic) {
        syslog(LOG_ERR, "Configuration magic incorrect: %x\n", magic);
        return CFG_IMAGE_BAD_MAGIC;
    }
    if (len < 8) {
        syslog(LOG_ERR, "Unable to read CRC: %s", source);
        return CFG_IMAGE_SHORT;
    }
    if (len < 12) {
        syslog(LOG_ERR, "Unable to read data TLV length: %s", source);
        return CFG_IMAGE_SHORT;
    }
    uint32_t crc = rd32(buf + 4);
    uint32_t dataLen = rd32(buf + 8);
    if (dataLen > kCfgImageMaxData) {
        syslog(LOG_ERR, "data TLV length is too long: %u", dataLen);
        return CFG_IMAGE_TOO_LONG;
    }
    if (dataLen > len - 12) {
        syslog(LOG_ERR, "Configuration data of %s is shorter than its length %u", source, dataLen);
        return CFG_IMAGE_SHORT;
    }
    if (computeCrc32(buf + 12, dataLen) != crc) {
        syslog(LOG_ERR, " CRC32 failed for %s\n", source);
        return CFG_IMAGE_BAD_CRC;
    }
    cfgParseTuples(rec, buf + 12, dataLen);
    return CFG_IMAGE_OK;
}

CfgImageStatus cfgReadImageFd(PhoneConfig& rec, int fd, const char* source) {
    uint8_t hdr[sizeof(ConfigImageHeader)];
    ssize_t n;
    do {
        n = pread(fd, hdr, sizeof hdr, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        syslog(LOG_ERR, "Unable to read magic: %m");
        return CFG_IMAGE_SHORT;
    }
    size_t got = static_cast<size_t>(n);
    // The header alone decides whether the data is worth reading.
    if (got < sizeof hdr || rd32(hdr) != kCfgImageMagic || rd32(hdr + 8) > kCfgImageMaxData)
        return cfgReadImage(rec, hdr, got, source);
    size_t total = sizeof hdr + rd32(hdr + 8);
    std::vector<uint8_t> buf(total);
    size_t have = 0;
    while (have < total) {
        n = pread(fd, buf.data() + have, total - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += static_cast<size_t>(n);
    }
    return cfgReadImage(rec, buf.data(), have, source);
}
