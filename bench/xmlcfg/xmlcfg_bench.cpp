// importXmlConfigData of a whole configuration (every group, four profiles
// with credentials) from its container into a record in memory, beside expat
// parsing the same plain text alone and beside the container's decryption
// alone, all three in one loop so that the machine's load reaches each.
// Two configurations take turns, so every import changes every setting.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "airlink.h"
#include "cfg_image.h"
#include "xml_cfg.h"

namespace {

// Builds two sealed configurations before timing starts, then imports them alternately into one
// record that lives through the whole loop. configuration fills a record, and sample turns it into
// the plain text for expat and the sealed bytes for the import and for decrypt. Each pass times
// the three operations one after another with a steady clock and sums them separately; the sums
// become counters per iteration. The same kKey seals and opens, and the key source must be set
// before the first seal.
const EncCfgKey kKey{{'b', 'e', 'n', 'c', 'h', '-', 'w', 'r', 'a', 'p', '-', 'k', 'e', 'y', '-',
                      '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e',
                      'f', 0}};

// No board here: file keys from a counter.
int countingKey(uint8_t* out, size_t len) {
    // The counter carries on between calls and wraps from 255 to 0, so successive keys differ but
    // come out the same on each run.
    static uint8_t next = 0;
    for (size_t i = 0; i < len; ++i)
        out[i] = next++;
    return 0;
}
// The comma expression exists for its side effect: initialising this constant registers
// countingKey before main runs, ahead of any call to sample.
[[maybe_unused]] const bool kKeys = (encCfg_setKeySource(countingKey), true);

// Every group of the document away from the defaults; `variant` picks one of
// two value sets.
std::unique_ptr<PhoneConfig> configuration(int variant) {
    auto r = std::make_unique<PhoneConfig>();
    cfgInitDefaults(*r);
    for (int i = 0; i < kCfgProfileCount; ++i) {
        WlanProfile& p = r->wlanProfiles[i];
        wlanAPI_default_profile(&p, i);
        std::snprintf(r->profileNames[i], 64, "Profile %d of set %d", i + 1, variant);
        p.enabled = 1;
        std::snprintf(p.ssid, sizeof p.ssid, "voice-%d-%d", variant, i);
        // The four profiles get 0, 1, 2, 3 in set 0 and 1, 2, 3, 4 in set 1, so each profile's
        // mode differs between the sets and stays within 0 to 4.
        p.wlanMode = static_cast<uint32_t>((i + variant) % 5);
        p.callPowerSave = variant ? 3 : 0;
        p.minPhyRate = static_cast<uint32_t>(6 + variant);
        p.surplusBandwidth = variant ? 1.5f : 2.0f;
        p.exportCredentials = 1;
        p.authMode = 4;  // EAP-FAST: its key format is the WEP bit
        p.keyFormat = CFG_KEYFMT_WEP_ASCII;
        std::snprintf(p.username, sizeof p.username, "user%d-%d@voice.example.net", i, variant);
        std::snprintf(p.password, sizeof p.password, "a long pass phrase %d %d", i, variant);
        std::snprintf(p.preSharedKey, sizeof p.preSharedKey, "correct horse battery %d", variant);
        p.wepTxKey = static_cast<uint32_t>(variant);
        for (WepKey& k : p.wepKeys) {
            // A 128-bit WEP key is 104 secret bits plus a 24-bit initialisation vector, hence 13
            // ASCII characters.
            k.keyLength = 128;
            std::strcpy(k.keyValue, variant ? "abcdefghijklm" : "nopqrstuvwxyz");
        }
        // Entries that are zero by default stay zero; the others become 0xCE in set 0 and 0xCC in
        // set 1.
        for (uint8_t& c : p.channelPower)
            if (c)
                c = static_cast<uint8_t>(0xC0 | (variant ? 12 : 14));
        NetworkProfile& n = r->networkProfiles[i];
        n.useStaticDhcp = 1;
        // The lowest byte holds the first part of the dotted address, so adding variant << 24
        // raises the last part: 0x0500000A becomes 0x0600000A in set 1.
        n.ipAddr = 0x0500000A + static_cast<uint32_t>(variant << 24);
        n.subnetMask = 0x00FFFFFF;
        n.gateways[0] = 0x0100000A + static_cast<uint32_t>(variant << 24);
        n.dnsServers[0] = n.dnsServers[1] = 0x3500000A;
        std::snprintf(n.domainName, sizeof n.domainName, "set%d.voice.example.net", variant);
        n.useStaticTftp = 1;
        n.tftpServers[0] = 0x4500000A + static_cast<uint32_t>(variant << 24);
    }
    r->usb.ipAddr = 0x0207A8C0 + static_cast<uint32_t>(variant << 24);
    r->syslog.num_files = static_cast<uint16_t>(2 + variant);
    r->syslog.destination = 3;
    r->syslog.remote_addr = 0x0909090A;
    r->syslog.remot_port = static_cast<uint16_t>(1514 + variant);
    for (uint16_t& l : r->syslog.trace_level)
        l = static_cast<uint16_t>(variant ? 6 : 4);
    r->wavelink.useAltServer = 1;
    std::snprintf(r->wavelink.altServer, 64, "avalanche%d.example.net", variant);
    for (int k = 0; k < 8; ++k)
        std::snprintf(r->wavelink.custom[k], 100, "custom field %d of set %d", k, variant);
    return r;
}

struct Sample {
    std::string text;     // the plain document
    std::string sealed;   // its container
};

Sample sample(int variant) {
    XmlCfgBuffer t, w, c;
    xmlCfgBuildText(*configuration(variant), t);
    wrapXmlData(t.data, t.len, w);
    encCfgSeal(kKey, w.data, w.len, c);
    // Both strings are built with explicit lengths because sealed bytes may contain zeros. They
    // are copies, so the three buffers can be freed right after.
    Sample s{std::string(reinterpret_cast<char*>(t.data), t.len),
             std::string(reinterpret_cast<char*>(c.data), c.len)};
    xmlCfgBufferFree(t);
    xmlCfgBufferFree(w);
    xmlCfgBufferFree(c);
    return s;
}

// Reports every byte as written; a smaller count would put the stream into its error state.
ssize_t discard(void*, const char*, size_t n) { return static_cast<ssize_t>(n); }

FILE* sink() {
    // Opened on the first call and kept for the life of the process. Callers still pay for stdio's
    // formatting and buffering, but nothing reaches a file.
    static FILE* f =
        fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, discard, nullptr, nullptr});
    return f;
}

void noEvent(void*, uint32_t) {}

bool expatParse(const std::string& text) {
    XML_Parser p = XML_ParserCreate(nullptr);
    // XML_TRUE marks this as the final piece, so a document cut short counts as an error.
    bool ok = XML_Parse(p, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(p);
    return ok;
}

bool decrypt(const std::string& sealed) {
    XmlCfgBuffer plain;
    bool ok = encCfgOpen("bench", kKey, reinterpret_cast<const uint8_t*>(sealed.data()),
                         sealed.size(), plain) == ENCCFG_OK;
    xmlCfgBufferFree(plain);
    return ok;
}

void BM_importBesideExpatAndDecryption(benchmark::State& st) {
    const Sample samples[2] = {sample(0), sample(1)};
    // The record starts as set 1 because the first pass imports set 0. Starting from set 0 would
    // give that first import nothing to change, and the check on its result would fail.
    auto rec = configuration(1);
    const XmlImportEnv env{.sendEvent = noEvent, .user = nullptr, .selectedProfile = 0,
                           .parserOut = sink()};
    using Clock = std::chrono::steady_clock;
    Clock::duration import{}, expat{}, dec{};
    int turn = 0;
    for (auto _ : st) {
        const Sample& s = samples[turn];
        turn ^= 1;
        // Each later time stamp ends one section and starts the next, so there are no gaps between
        // them. The results are checked after t3, outside the timed parts.
        Clock::time_point t0 = Clock::now();
        int r = importXmlConfigData(*rec, "bench", kKey,
                                    reinterpret_cast<const uint8_t*>(s.sealed.data()),
                                    s.sealed.size(), env);
        Clock::time_point t1 = Clock::now();
        bool parsed = expatParse(s.text);
        Clock::time_point t2 = Clock::now();
        bool opened = decrypt(s.sealed);
        Clock::time_point t3 = Clock::now();
        import += t1 - t0;
        expat += t2 - t1;
        dec += t3 - t2;
        if (r != XML_IMPORT_WLAN_CHANGED || !parsed || !opened)
            st.SkipWithError("an import changed nothing or a reference failed");
    }
    const double iters = static_cast<double>(st.iterations());
    auto us = [iters](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count() / iters;
    };
    st.counters["import_us"] = us(import);
    st.counters["expat_us"] = us(expat);
    st.counters["decrypt_us"] = us(dec);
    // Both ratios compare sums gathered in the same loop: an import of 300 us beside an expat
    // parse of 100 us gives 3.
    st.counters["import_per_expat"] = us(import) / us(expat);
    st.counters["import_per_decrypt"] = us(import) / us(dec);
    st.counters["text_bytes"] = static_cast<double>(samples[0].text.size());
}

}  // namespace

BENCHMARK(BM_importBesideExpatAndDecryption);
