// parseXmlFile of a whole XML configuration (four profiles with credentials
// and every channel) and of a 1,500-phrase dictionary, each beside expat
// alone on the same bytes with no handlers: once reading the same file, once
// on the text in memory (parseXmlText against XML_Parse).
#include <benchmark/benchmark.h>
#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "xml_locale.h"
#include "xml_phoneconfig.h"

namespace {

// Generates two XML documents in memory, writes each once to a temporary folder, and measures how
// fast the table-driven parser and bare expat get through them. phoneConfigDoc and dictionaryDoc
// build their document on first use and hand the same path and text to every later run. The driver
// templates take the record type, element table and hook choice, while the expat functions take
// the document alone. The separate benchmarks report bytes per second; the interleaved ones report
// mean times and their ratio.
const int kGChannels[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
const int kAChannels[] = {36, 40, 44, 48, 52, 56, 60, 64, 100, 104, 108, 112,
                          116, 120, 124, 128, 132, 136, 140, 149, 153, 157, 161};

// The document as the export writes it, every element present.
std::string phoneConfig() {
    std::string d = "<VarloMoskPhoneConfig version=\"1\">\n    <ProfileSettings>\n";
    // Values go in unescaped, so they must not contain '<' or '&'. An empty value still yields an
    // opening and a closing tag, which keeps the element present.
    auto el = [&d](int indent, const std::string& tag, const std::string& v) {
        d += std::string(static_cast<size_t>(indent), ' ') + "<" + tag + ">" + v + "</" + tag + ">\n";
    };
    for (int n = 1; n <= 4; ++n) {
        const std::string p = "Profile" + std::to_string(n);
        d += "       <" + p + ">\n";
        el(11, "ProfileNumber", std::to_string(n));
        el(11, "ProfileName", "Profile number " + std::to_string(n));
        // Only the first profile is enabled; the other three still carry the full set of elements,
        // so each profile costs about the same to parse.
        el(11, "ProfileEnabled", n == 1 ? "Yes" : "No");
        d += "            <WLANSettings>\n";
        el(16, "SSID", "corporate-voice-" + std::to_string(n));
        el(16, "WLANMode", "802.11b/g");
        el(16, "SingleAccessPoint", "No");
        el(16, "CallPowerSaveMode", "U-APSD/PS-POLL");
        el(16, "AuthenticationMode", "WPA2-PSK");
        el(16, "Username", "user" + std::to_string(n) + "@voice.example.net");
        el(16, "Password", "a rather long pass phrase " + std::to_string(n));
        el(16, "PromptMode", "No");
        el(17, "PreSharedKeyType", "ASCII");
        el(16, "PreSharedKeyValue", "correct horse battery staple " + std::to_string(n));
        el(16, "WepKeysType", "Hex");
        el(16, "WepKeysTxKey", "1");
        for (int k = 1; k <= 4; ++k) {
            el(16, "WepKey" + std::to_string(k) + "Length", "128");
            // 26 hex digits are 104 bits, the secret part of a 128-bit WEP key.
            el(16, "WepKey" + std::to_string(k) + "Value", "0123456789abcdef0123456789");
        }
        d += "                <AdvancedWLANSettings>\n";
        el(20, "MinimumPhyRate", "11");
        el(20, "SurplusBandwidth", "1.250000");
        el(20, "AntennaSelectionA", "Diversity");
        el(20, "AntennaSelectionG", "Diversity");
        d += "                    <GPowerSettings>\n";
        // Channels are empty elements with their values in attributes, so el cannot write them.
        // The two lists give 14 + 23 = 37 per profile, 148 in the whole document, which makes
        // attribute handling a good part of the load.
        for (int c : kGChannels)
            d += "                    <GChannel" + std::to_string(c) +
                 " maxTxPower=\"17\" enabled=\"Yes\"/>\n";
        d += "                    </GPowerSettings>\n                    <APowerSettings>\n";
        for (int c : kAChannels)
            d += "                    <AChannel" + std::to_string(c) +
                 " maxTxPower=\"14\" enabled=\"No\"/>\n";
        d += "                    </APowerSettings>\n                </AdvancedWLANSettings>\n"
             "            </WLANSettings>\n            <NetworkSettings>\n";
        el(16, "DHCPEnabled", "No");
        el(16, "IPAddress", "10.1.2." + std::to_string(n));
        el(16, "SubnetMask", "255.255.255.0");
        el(16, "DefaultGateway", "10.1.2.254");
        el(16, "PrimaryDNSServer", "10.0.0.53");
        el(16, "SecondaryDNSServer", "10.0.1.53");
        el(16, "DomainName", "voice.example.net");
        el(16, "AlternateTFTP", "Yes");
        el(16, "TFTPServer1", "10.9.9.9");
        el(16, "TFTPServer2", "10.9.9.10");
        d += "            </NetworkSettings>\n       </" + p + ">\n";
    }
    d += "    </ProfileSettings>\n    <USBSettings>\n";
    el(8, "DHCPEnabled", "Yes");
    // With DHCP on, the addresses are written as empty elements rather than left out, so the
    // parser also meets elements without text.
    el(8, "IPAddress", "");
    el(8, "SubnetMask", "");
    d += "    </USBSettings>\n    <TraceSettings>\n";
    el(8, "NumberOfFiles", "2");
    el(8, "EnableRemoteSyslog", "Yes");
    el(8, "RemoteAddress", "10.5.5.5");
    el(8, "RemotePort", "514");
    // The nine trace levels share one value and differ only in their tag.
    for (const char* lv : {"KernelLevel", "ConfigurationLevel", "CallControlLevel",
                           "NetworkServicesLevel", "SecurityLevel", "UserInterfaceLevel",
                           "WirelessLevel", "AudioLevel", "SystemLevel"})
        el(8, lv, "Error");
    d += "    </TraceSettings>\n    <WavelinkSettings>\n";
    el(8, "Enable", "Yes");
    el(8, "UseAlternateServer", "No");
    el(8, "AlternateServer", "");
    for (int k = 1; k <= 4; ++k) {
        el(8, "CustomName" + std::to_string(k), "name " + std::to_string(k));
        el(8, "CustomValue" + std::to_string(k), "value " + std::to_string(k));
    }
    d += "    </WavelinkSettings>\n</VarloMoskPhoneConfig>\n";
    return d;
}

std::string dictionary() {
    std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<phrases>\n";
    // Ids start at 1000, so phrase 7 has id 1007 and a text ending in 7. The accented letters take
    // two bytes each in UTF-8, so the parser also has to deal with multi-byte characters.
    for (int i = 0; i < kXmlPhraseCount; ++i)
        d += "  <phrase><i>" + std::to_string(1000 + i) +
             "</i><t>Délai d'attente de la réponse du serveur, numéro " + std::to_string(i) +
             "</t><a>0</a><r>1</r></phrase>\n";
    return d + "</phrases>\n";
}

// Claims the full count so that stdio sees each write succeed and never marks the stream as
// failed.
ssize_t discard(void*, const char*, size_t n) {
    return static_cast<ssize_t>(n);
}

struct Doc {
    std::string path;
    std::string text;
};

// A function-local static, so the string is constructed on the first call. makeDoc makes that call
// before registering removeBenchDir; exit work runs in reverse order, so the folder is removed
// while the string still exists.
std::string& benchDir() {
    static std::string dir;
    return dir;
}

void removeBenchDir() {
    std::filesystem::remove_all(benchDir());
}

Doc makeDoc(const char* name, const std::string& text) {
    std::string& dir = benchDir();
    // Only the first document creates the folder and registers its removal; the second finds the
    // path set and shares it.
    if (dir.empty()) {
        char tmpl[] = "/tmp/xmlschema-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        std::atexit(removeBenchDir);
    }
    Doc d{dir + "/" + name, text};
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // on disk before any benchmark opens it.
    std::ofstream(d.path, std::ios::binary) << text;
    return d;
}

const Doc& phoneConfigDoc() {
    // The library may call a benchmark function several times while it settles on an iteration
    // count. The static keeps generation and writing to one time, and the returned reference stays
    // valid until exit.
    static Doc d = makeDoc("phoneconfig.xml", phoneConfig());
    return d;
}

const Doc& dictionaryDoc() {
    static Doc d = makeDoc("dictionary.xml", dictionary());
    return d;
}

FILE* sink() {
    static FILE* f = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, discard, nullptr, nullptr});
    return f;
}

template <typename R>
void driverFile(benchmark::State& st, const Doc& doc, const XmlElement* table, bool import) {
    // The hooks are built from this object's address, so it has to outlive the context that uses
    // them; it does, since the context is released before the function returns.
    XmlImportSeen seen;
    XmlSeenHooks hooks = xmlImportHooks(&seen);
    // Context and record are set up once, outside the loop, so the timings cover parsing alone.
    // Without import the context gets no hooks at all.
    XmlParseContext* ctx = createXmlParseContext(import ? &hooks : nullptr, sink());
    // R has to be the record type that the table describes, because the parser fills it through an
    // untyped table and is told only its size.
    auto rec = std::make_unique<R>();
    for (auto _ : st)
        if (parseXmlFile(doc.path.c_str(), ctx, table, rec.get(), sizeof *rec, nullptr) != 0)
            st.SkipWithError("parse failed");
    releaseXmlParseContext(ctx);
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(doc.text.size()));
}

// Same set-up as driverFile, but the bytes are already in memory, so the gap between the two shows
// what opening and reading the file costs.
template <typename R>
void driverText(benchmark::State& st, const Doc& doc, const XmlElement* table, bool import) {
    XmlImportSeen seen;
    XmlSeenHooks hooks = xmlImportHooks(&seen);
    XmlParseContext* ctx = createXmlParseContext(import ? &hooks : nullptr, sink());
    auto rec = std::make_unique<R>();
    for (auto _ : st)
        if (parseXmlText("bench", doc.text.data(), doc.text.size(), ctx, table, rec.get(),
                         sizeof *rec, nullptr) != 0)
            st.SkipWithError("parse failed");
    releaseXmlParseContext(ctx);
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(doc.text.size()));
}

// Creates and frees a parser on each call, so that cost is part of the reference. No handlers are
// set, which leaves tokenising and well-formedness checks as the work.
bool expatParse(const char* text, size_t n) {
    XML_Parser p = XML_ParserCreate(nullptr);
    bool ok = XML_Parse(p, text, static_cast<int>(n), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(p);
    return ok;
}

// The reference reads the file as the driver does: open, fstat, calloc, read.
bool expatReadAndParse(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat sb {};
    fstat(fd, &sb);
    size_t n = static_cast<size_t>(sb.st_size);
    // One byte more than the file, zeroed, so the text is followed by a terminator and even an
    // empty file gets a real allocation.
    char* buf = static_cast<char*>(calloc(n + 1, 1));
    // The whole file must arrive in a single read. A short read counts as failure, and the && then
    // keeps expat from seeing a partial buffer.
    bool ok = read(fd, buf, n) == static_cast<ssize_t>(n) && expatParse(buf, n);
    free(buf);
    close(fd);
    return ok;
}

void expatFile(benchmark::State& st, const Doc& doc) {
    for (auto _ : st) {
        bool ok = expatReadAndParse(doc.path);
        if (!ok)
            st.SkipWithError("expat failed");
    }
    // Counts the document's size, not the bytes of the path or buffer, so the rate compares
    // directly with the driver's on the same document.
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(doc.text.size()));
}

void expatText(benchmark::State& st, const Doc& doc) {
    for (auto _ : st)
        if (!expatParse(doc.text.data(), doc.text.size()))
            st.SkipWithError("expat failed");
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(doc.text.size()));
}

// Driver and reference alternately in one loop, so a change of the
// machine's load reaches both: the ratio of their summed times.
template <typename R>
void interleaved(benchmark::State& st, const Doc& doc, const XmlElement* table, bool import) {
    XmlImportSeen seen;
    XmlSeenHooks hooks = xmlImportHooks(&seen);
    XmlParseContext* ctx = createXmlParseContext(import ? &hooks : nullptr, sink());
    auto rec = std::make_unique<R>();
    using Clock = std::chrono::steady_clock;
    Clock::duration driver{}, reference{};
    for (auto _ : st) {
        Clock::time_point t0 = Clock::now();
        int rc = parseXmlFile(doc.path.c_str(), ctx, table, rec.get(), sizeof *rec, nullptr);
        // Serves as the end of the driver's part and the start of the reference's. The results are
        // checked after t2, so the checks fall in neither sum.
        Clock::time_point t1 = Clock::now();
        bool ok = expatReadAndParse(doc.path);
        Clock::time_point t2 = Clock::now();
        driver += t1 - t0;
        reference += t2 - t1;
        if (rc != 0 || !ok)
            st.SkipWithError("parse failed");
    }
    releaseXmlParseContext(ctx);
    const double iters = static_cast<double>(st.iterations());
    st.counters["driver_us"] = std::chrono::duration<double, std::micro>(driver).count() / iters;
    st.counters["expat_us"] = std::chrono::duration<double, std::micro>(reference).count() / iters;
    // A ratio of the two sums, so the iteration count cancels out: 300 us for the driver against
    // 200 us for expat gives 1.5.
    st.counters["ratio"] = std::chrono::duration<double>(driver).count() /
                           std::chrono::duration<double>(reference).count();
}

void BM_interleaved_PhoneConfig(benchmark::State& st) {
    // The phone configuration is parsed with the import hooks in place, so their cost is part of
    // the driver's time.
    interleaved<XmlPhoneConfigRecord>(st, phoneConfigDoc(), XmlPhoneConfigObject, true);
}
void BM_interleaved_Dictionary(benchmark::State& st) {
    // The dictionary is parsed without hooks, which leaves the table-driven work alone.
    interleaved<XmlPhrasesRecord>(st, dictionaryDoc(), XmlPhrasesObject, false);
}

void BM_parseXmlFile_PhoneConfig(benchmark::State& st) {
    driverFile<XmlPhoneConfigRecord>(st, phoneConfigDoc(), XmlPhoneConfigObject, true);
}
void BM_expatFileReference_PhoneConfig(benchmark::State& st) {
    expatFile(st, phoneConfigDoc());
}
void BM_parseXmlText_PhoneConfig(benchmark::State& st) {
    driverText<XmlPhoneConfigRecord>(st, phoneConfigDoc(), XmlPhoneConfigObject, true);
}
void BM_expatTextReference_PhoneConfig(benchmark::State& st) {
    expatText(st, phoneConfigDoc());
}
void BM_parseXmlFile_Dictionary(benchmark::State& st) {
    driverFile<XmlPhrasesRecord>(st, dictionaryDoc(), XmlPhrasesObject, false);
}
void BM_expatFileReference_Dictionary(benchmark::State& st) {
    expatFile(st, dictionaryDoc());
}
void BM_parseXmlText_Dictionary(benchmark::State& st) {
    driverText<XmlPhrasesRecord>(st, dictionaryDoc(), XmlPhrasesObject, false);
}
void BM_expatTextReference_Dictionary(benchmark::State& st) {
    expatText(st, dictionaryDoc());
}

}  // namespace

// Benchmarks run in the order they are registered, so each driver is followed directly by its
// reference on the same document.
BENCHMARK(BM_parseXmlFile_PhoneConfig);
BENCHMARK(BM_expatFileReference_PhoneConfig);
BENCHMARK(BM_parseXmlText_PhoneConfig);
BENCHMARK(BM_expatTextReference_PhoneConfig);
BENCHMARK(BM_parseXmlFile_Dictionary);
BENCHMARK(BM_expatFileReference_Dictionary);
BENCHMARK(BM_parseXmlText_Dictionary);
BENCHMARK(BM_expatTextReference_Dictionary);
// These two set their own counters. The time the library prints for them covers driver and
// reference together, so the ratio is the figure to read.
BENCHMARK(BM_interleaved_PhoneConfig);
BENCHMARK(BM_interleaved_Dictionary);
