// One whole provisioning sequence (no trust list, every file present: the
// WLAN and device files, both ring lists, dictionary, kate, font and tones)
// through the TFTP daemon (in this process, on a socket of its own) from
// Debian's in.tftpd on loopback, beside this program's own bare RFC 1350 read
// of the same eight files, in the same run, in the private site of the TFTP
// benches (bench/tftp/tftp_bench_site.h). The settings, the status record and
// the security service are held in memory here; the WLAN import is not timed
// (it is prefsd's).
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "pf_memory_ops.h"
#include "provfetch.h"
#include "tftp_bench_site.h"
#include "tftp_client.h"
#include "xml_schema.h"

namespace {

using namespace tftpbench;

const char* const kPfRoot = "/tmp/pf";

// Every file of a plain site, as large as the fixed files allow.
const char* const kNames[] = {
    "WLAN001A2B3C4D5E.xml", "QDN001A2B3C4D5E.cnf.xml", "Ringlist.xml", "DistinctiveRingList.xml",
    "en_US/Mosk-dictionary.xml", "en_US/Mosk-kate.utf-8.xml", "en_US/Mosk-font.dat",
    "US/Tarn-tones.xml"};

void writeSite() {
    mkdir((std::string(kRoot) + "/en_US").c_str(), 0755);
    mkdir((std::string(kRoot) + "/US").c_str(), 0755);
    std::string rings = "<VarloIPPhoneRingList>";
    for (int i = 0; i < 50; ++i)
        rings += "<Ring><DisplayName>Ring number " + std::to_string(i) +
                 "</DisplayName><FileName>ring" + std::to_string(i) + ".raw</FileName></Ring>";
    rings += "</VarloIPPhoneRingList>";
    std::string phrases = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><phrases>";
    for (int i = 0; i < 1500; ++i)
        phrases += "<phrase><i>" + std::to_string(1000 + i) + "</i><t>Phrase " +
                   std::to_string(i) + " with a text of some length for the screen</t><a>1</a>"
                   "<r>2</r></phrase>";
    phrases += "</phrases>";
    std::string kate = "<selectLists>";
    for (int s = 0; s < 5; ++s) {
        kate += "<selectList><t>List " + std::to_string(s) + "</t>";
        for (int k = 0; k < 12; ++k)
            kate += "<list><i>" + std::to_string(k) + "</i><l>Item " + std::to_string(k) +
                    " of the list</l></list>";
        kate += "</selectList>";
    }
    kate += "</selectLists>";
    std::string tones = "<tones>";
    for (const char* t : {"reorder", "busy", "odial", "idial", "ringing"}) {
        tones += std::string("<tone><t>") + t + "</t><d>34</d><i2>3000</i2><c2>480</c2>"
                 "<i1>3000</i1><c1>620</c1>";
        for (int k = 0; k < 8; ++k)
            tones += std::string("<part><m>") + (k % 2 ? "off" : "on") + "</m><t>500</t></part>";
        tones += "<repeat><c>65535</c></repeat></tone>";
    }
    tones += "</tones>";
    const std::string files[] = {
        "<PhoneConfigXml/>",
        "<device><deviceProtocol>SCCP</deviceProtocol><deviceSecurityMode>1"
        "</deviceSecurityMode><userLocale><name>en_US</name></userLocale>"
        "<networkLocaleInfo><name>US</name></networkLocaleInfo></device>",
        rings, rings, phrases, kate, std::string(40000, 'F'), tones};
    for (size_t i = 0; i < std::size(kNames); ++i)
        writeFile(std::string(kRoot) + "/" + kNames[i], files[i]);
}

__attribute__((constructor)) void privateSite() { enterSite("bench_provfetch", writeSite); }

// ---- the sequence on the daemon, its settings in memory --------------------------

PfMemoryBlocks gSite;


int getFile(void*, const char* remote, const char* local, int kind, int* status) {
    std::string path = std::string(kPfRoot) + local;
    return GetFileUsingTFTP(remote, path.c_str(), 1, kind, 0, status);
}

PfOps makeOps() {
    PfOps o{};
    pfMemoryOps(&o);
    o.getFile = getFile;
    o.ctlUpdate = [](void*, int* st) { *st = 2; return 4; };
    o.importXml = [](void*, const char*) { return 1; };
    o.getMac = [](void*, uint8_t m[6]) {
        const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
        std::memcpy(m, mac, 6);
        return 0;
    };
    o.user = &gSite;
    return o;
}

const PfOps kOps = makeOps();

void BM_Sequence(benchmark::State& state) {
    startDaemon("Ringlist.xml");
    for (const char* d : {"", "/etc", "/var", "/var/tmp", "/var/etc", "/flash0", "/flash0/sec"})
        mkdir((std::string(kPfRoot) + d).c_str(), 0755);
    // The parse driver's messages are not the figure.
    static FILE* quiet = std::fopen("/dev/null", "w");
    for (auto _ : state) {
        gSite = {};
        std::strcpy(gSite.ui.userLocaleName, "en_US");
        std::strcpy(gSite.ui.networkLocaleName, "US");
        PfRun run;
        run.ops = &kOps;
        run.root = kPfRoot;
        run.parse = createXmlParseContext(nullptr, quiet);
        run.parseOut = quiet;
        if (pfRunSequence(&run) != 0 || gSite.status.tones_download != PF_DL_DONE ||
            gSite.status.qdnmac_download != PF_DL_DONE) {
            state.SkipWithError("the sequence did not fetch every file");
            break;
        }
    }
}
BENCHMARK(BM_Sequence)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareReads(benchmark::State& state) {
    startDaemon("Ringlist.xml");
    for (auto _ : state) {
        for (const char* name : kNames) {
            size_t n = 0;
            if (!bareRead(name, kOut, &n)) {
                state.SkipWithError("bare read failed");
                return;
            }
        }
    }
}
BENCHMARK(BM_BareReads)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
