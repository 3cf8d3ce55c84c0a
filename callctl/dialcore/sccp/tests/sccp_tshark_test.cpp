// An independent decoder reads what the builders produce: every built message goes into a
// capture file as one TCP segment to port 2000, and tshark's dissector must name each message id,
// find no malformed packet, and read back the fields the builders were given.
#include "sccp.h"
#include "sccp_test_util.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// ---- a small capture writer: Ethernet, IPv4, TCP around each payload --------------------

struct PcapWriter {
    FILE* f;
    uint32_t seq = 1000;
    uint32_t usec = 0;

    explicit PcapWriter(const char* path) : f(fopen(path, "wb")) {
        if (!f)
            return;
        const uint32_t magic = 0xA1B2C3D4, snaplen = 65535, linktype = 1;
        const uint16_t major = 2, minor = 4;
        const int32_t zone = 0;
        const uint32_t sigfigs = 0;
        fwrite(&magic, 4, 1, f);
        fwrite(&major, 2, 1, f);
        fwrite(&minor, 2, 1, f);
        fwrite(&zone, 4, 1, f);
        fwrite(&sigfigs, 4, 1, f);
        fwrite(&snaplen, 4, 1, f);
        fwrite(&linktype, 4, 1, f);
    }
    ~PcapWriter() {
        if (f)
            fclose(f);
    }

    static void be16(std::vector<uint8_t>& v, uint16_t x) {
        v.push_back(static_cast<uint8_t>(x >> 8));
        v.push_back(static_cast<uint8_t>(x));
    }
    static void be32(std::vector<uint8_t>& v, uint32_t x) {
        be16(v, static_cast<uint16_t>(x >> 16));
        be16(v, static_cast<uint16_t>(x));
    }
    static uint16_t ipChecksum(const uint8_t* p, size_t n) {
        uint32_t sum = 0;
        for (size_t i = 0; i + 1 < n; i += 2)
            sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        return static_cast<uint16_t>(~sum);
    }

    // One segment from the handset (10.0.0.2:50000) to the call server (10.0.0.1:2000).
    void segment(const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> pkt;
        const uint8_t macs[12] = {0, 1, 2, 3, 4, 5, 0, 0xA, 0xA, 0xB, 0xB, 0x1};
        pkt.insert(pkt.end(), macs, macs + 12);
        be16(pkt, 0x0800);
        const size_t ip = pkt.size();
        pkt.push_back(0x45);
        pkt.push_back(0);
        be16(pkt, static_cast<uint16_t>(20 + 20 + payload.size()));
        be16(pkt, 1);
        be16(pkt, 0x4000);
        pkt.push_back(64);
        pkt.push_back(6);
        be16(pkt, 0);
        const uint8_t addrs[8] = {10, 0, 0, 2, 10, 0, 0, 1};
        pkt.insert(pkt.end(), addrs, addrs + 8);
        const uint16_t sum = ipChecksum(pkt.data() + ip, 20);
        pkt[ip + 10] = static_cast<uint8_t>(sum >> 8);
        pkt[ip + 11] = static_cast<uint8_t>(sum);
        be16(pkt, 50000);
        be16(pkt, 2000);
        be32(pkt, seq);
        be32(pkt, 1);
        pkt.push_back(0x50);
        pkt.push_back(0x18);   // PSH, ACK
        be16(pkt, 65535);
        be16(pkt, 0);
        be16(pkt, 0);
        pkt.insert(pkt.end(), payload.begin(), payload.end());
        seq += static_cast<uint32_t>(payload.size());

        const uint32_t hdr[4] = {1, usec++, static_cast<uint32_t>(pkt.size()),
                                 static_cast<uint32_t>(pkt.size())};
        fwrite(hdr, 4, 4, f);
        fwrite(pkt.data(), 1, pkt.size(), f);
    }
};

std::vector<uint8_t> framed(const std::vector<uint8_t>& msg) {
    sccptest::Bytes b;
    b.u32(static_cast<uint32_t>(msg.size())).u32(0).raw(msg.data(), msg.size());
    return b.v;
}

// ---- reading tshark's PDML ---------------------------------------------------------------

struct Field {
    std::string show, showname;
};
struct Packet {
    std::multimap<std::string, Field> fields;
    bool malformed = false;
    const Field* get(const std::string& name) const {
        auto it = fields.find(name);
        return it == fields.end() ? nullptr : &it->second;
    }
    std::vector<std::string> all(const std::string& name) const {
        std::vector<std::string> v;
        auto r = fields.equal_range(name);
        for (auto it = r.first; it != r.second; ++it)
            v.push_back(it->second.show);
        return v;
    }
};

std::string attr(const std::string& tag, const char* name) {
    const std::string key = std::string(" ") + name + "=\"";
    const size_t p = tag.find(key);
    if (p == std::string::npos)
        return {};
    const size_t s = p + key.size();
    std::string v = tag.substr(s, tag.find('"', s) - s);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        static const std::pair<const char*, char> kEnt[] = {
            {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
        bool done = false;
        for (const auto& [ent, c] : kEnt)
            if (v.compare(i, strlen(ent), ent) == 0) {
                out += c;
                i += strlen(ent) - 1;
                done = true;
                break;
            }
        if (!done)
            out += v[i];
    }
    return out;
}

std::vector<Packet> parsePdml(const std::string& xml) {
    std::vector<Packet> out;
    size_t pos = 0;
    while ((pos = xml.find("<packet>", pos)) != std::string::npos) {
        const size_t end = xml.find("</packet>", pos);
        const std::string pk = xml.substr(pos, end - pos);
        Packet p;
        size_t t = 0;
        while ((t = pk.find('<', t)) != std::string::npos) {
            const size_t te = pk.find('>', t);
            const std::string tag = pk.substr(t, te - t);
            t = te;
            if (tag.rfind("<proto", 0) == 0 && attr(tag, "name") == "_ws.malformed")
                p.malformed = true;
            if (tag.rfind("<field", 0) != 0)
                continue;
            const std::string name = attr(tag, "name");
            if (name == "_ws.malformed" || name.rfind("_ws.expert", 0) == 0) {
                if (tag.find("alformed") != std::string::npos)
                    p.malformed = true;
            }
            if (name.rfind("skinny.", 0) == 0)
                p.fields.insert({name, {attr(tag, "show"), attr(tag, "showname")}});
        }
        out.push_back(std::move(p));
        pos = end;
    }
    return out;
}

bool haveTshark() { return access("/usr/bin/tshark", X_OK) == 0; }

std::string runTshark(const std::string& pcap) {
    std::string cmd = "/usr/bin/tshark -n -o tcp.desegment_tcp_streams:TRUE -d tcp.port==2000,skinny -r '" +
                      pcap + "' -T pdml 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return {};
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

using Expect = std::vector<std::pair<std::string, std::string>>;

// Fields the dissector must read back, per built message (by the builders' table name), with
// the dissector's own field names. A field named twice must show both values, in order.
const std::map<std::string, Expect> kExpect = {
    {"register", {{"skinny.DeviceName", "QDN00AABB112233"}, {"skinny.reserved.for.future.use", "0"},
                  {"skinny.instance", "1"}, {"skinny.stationIpAddr", "192.168.7.42"},
                  {"skinny.deviceType", "0x0000016d"}, {"skinny.maxStreams", "0"},
                  {"skinny.activeStreams", "0"}, {"skinny.protocolVer", "16"},
                  {"skinny.PhoneFeatures.Bit6", "1"}, {"skinny.PhoneFeatures.Bit7", "1"},
                  {"skinny.PhoneFeatures.Bit9", "1"}, {"skinny.PhoneFeatures.Bit11", "1"},
                  {"skinny.PhoneFeatures.Bit12", "0"}, {"skinny.PhoneFeatures.Bit14", "0"},
                  {"skinny.PhoneFeatures.Abbreviated.Dial", "1"}}},
    {"register authenticated", {{"skinny.PhoneFeatures.Bit12", "1"},
                                {"skinny.PhoneFeatures.Bit14", "0"}}},
    {"register encrypted", {{"skinny.PhoneFeatures.Bit12", "1"},
                            {"skinny.PhoneFeatures.Bit14", "1"}}},
    {"keypad button", {{"skinny.kpButton", "0x0000000f"}, {"skinny.lineInstance", "1"},
                       {"skinny.callReference", "4660"}}},
    {"stimulus", {{"skinny.stimulus", "0x00000015"}, {"skinny.lineInstance", "3"},
                  {"skinny.callReference", "4660"}, {"skinny.stimulusStatus", "2"}}},
    {"off hook", {{"skinny.lineInstance", "1"}, {"skinny.callReference", "4660"}}},
    {"speed-dial status request", {{"skinny.speedDialNumber", "4"}}},
    {"line status request", {{"skinny.lineNumber", "2"}}},
    {"capabilities without low-bit-rate codecs",
     {{"skinny.capCount", "3"}, {"skinny.payloadCapability", "0x00000004"},
      {"skinny.payloadCapability", "0x00000002"}, {"skinny.payloadCapability", "0x00000101"}}},
    {"capabilities with low-bit-rate codecs",
     {{"skinny.capCount", "10"}, {"skinny.payloadCapability", "0x00000004"},
      {"skinny.payloadCapability", "0x00000002"}, {"skinny.payloadCapability", "0x00000101"},
      {"skinny.payloadCapability", "0x0000000b"}, {"skinny.payloadCapability", "0x0000000c"},
      {"skinny.payloadCapability", "0x0000000f"}, {"skinny.payloadCapability", "0x00000010"},
      {"skinny.payloadCapability", "0x00000019"}, {"skinny.payloadCapability", "0x00000056"},
      {"skinny.payloadCapability", "0x00000056"}, {"skinny.codecMode", "1"},
      {"skinny.codecMode", "2"}}},
    {"capabilities with low-bit-rate and wide-band codecs",
     {{"skinny.capCount", "13"}, {"skinny.payloadCapability", "0x00000019"},
      {"skinny.payloadCapability", "0x00000006"}, {"skinny.payloadCapability", "0x00000007"},
      {"skinny.payloadCapability", "0x00000008"}, {"skinny.payloadCapability", "0x00000056"}}},
    {"alarm", {{"skinny.alarmSeverity", "0x00000002"},
               {"skinny.text", "Name=QDN00AABB112233 Load=VHS.2-1-0 Last=TFTP Timeout"},
               {"skinny.parm1", "67584"}, {"skinny.parm2", "705145024"}}},
    {"alarm waiting", {{"skinny.alarmSeverity", "0x00000007"},
                       {"skinny.text", "27: Waiting for Registering From 10.0.0.5"},
                       {"skinny.parm1", "5"}, {"skinny.parm2", "83886090"}}},
    {"multicast media reception acknowledge", {{"skinny.multicastReceptionStatus", "0x00000001"},
                                               {"skinny.passThroughPartyId", "77"}}},
    {"open receive channel acknowledge", {{"skinny.mediaReceptionStatus", "0x00000000"},
                                          {"skinny.ipAddr.ipv4", "192.168.7.42"},
                                          {"skinny.portNumber", "16384"},
                                          {"skinny.passThroughPartyId", "555"},
                                          {"skinny.callReference", "4660"}}},
    {"connection statistics response",
     {{"skinny.directoryNum", "5551234"}, {"skinny.callReference", "4660"},
      {"skinny.statsProcessingMode", "0x00000000"}, {"skinny.numberPacketsSent", "1008"},
      {"skinny.numberOctetsSent", "1132"}, {"skinny.numberPacketsReceived", "1004"},
      {"skinny.numberOctetsReceived", "1136"}, {"skinny.numberPacketsLost", "24"},
      {"skinny.jitter", "12"}, {"skinny.latency", "60"}, {"skinny.dataSize", "111"},
      {"skinny.data", "MLQK=4.5000;MLQKav=3.0000;MLQKmn=2.2500;MLQKmx=4.7500;MLQKvr=0.95;"
                      "CCR=0.2500;ICR=0.1250;ICRmx=0.5000;CS=3;SCS=4"}}},
    {"soft-key event", {{"skinny.softKeyEvent", "0x00000009"}, {"skinny.lineInstance", "1"},
                        {"skinny.callReference", "4660"}}},
    {"register token request", {{"skinny.DeviceName", "QDN00AABB112233"},
                                {"skinny.instance", "1"}, {"skinny.deviceType", "0x0000016d"}}},
    {"headset status", {{"skinny.headsetStatus", "0x00000002"}}},
    {"register available lines", {{"skinny.maxNumOfAvailLines", "3"}}},
    {"device-to-user data", {{"skinny.applicationId", "7"}, {"skinny.lineInstance", "2"},
                             {"skinny.callReference", "4660"}, {"skinny.transactionId", "99"},
                             {"skinny.dataLength", "15"}, {"skinny.xmldata", "<Text>hi</Text>"}}},
    {"device-to-user data response, given text",
     {{"skinny.applicationId", "7"}, {"skinny.lineInstance", "2"},
      {"skinny.callReference", "4660"}, {"skinny.transactionId", "99"},
      {"skinny.dataLength", "8"}, {"skinny.xmldata", "<caps/>"}}},
    {"device-to-user data response, response document",
     {{"skinny.applicationId", "7"}, {"skinny.transactionId", "99"},
      {"skinny.dataLength", "248"}}},
    {"service URL status request", {{"skinny.serviceURLIndex", "5"}}},
    {"feature status request", {{"skinny.featureIndex", "6"}}},
    {"device-to-user data, version 1",
     {{"skinny.applicationId", "7"}, {"skinny.lineInstance", "2"},
      {"skinny.callReference", "4660"}, {"skinny.transactionId", "99"},
      {"skinny.dataLength", "15"}, {"skinny.sequenceFlag", "0x00000000"},
      {"skinny.displayPriority", "0"}, {"skinny.conferenceId", "0"},
      {"skinny.appInstanceID", "0"}, {"skinny.routingID", "0"},
      {"skinny.xmldata", "<Text>hi</Text>"}}},
    {"device-to-user data response, version 1",
     {{"skinny.applicationId", "7"}, {"skinny.transactionId", "99"}, {"skinny.dataLength", "8"},
      {"skinny.sequenceFlag", "0x00000001"}, {"skinny.displayPriority", "2"},
      {"skinny.conferenceId", "3"}, {"skinny.appInstanceID", "4"}, {"skinny.routingID", "5"},
      {"skinny.xmldata", "<caps/>"}}},
    // The dissector names our subscription identifier "transactionId" and the watched number
    // "subscriptionID"; the positions agree.
    {"presence subscription", {{"skinny.transactionId", "33"},
                               {"skinny.subscriptionFeatureID", "0x00000001"},
                               {"skinny.timer", "3000"}, {"skinny.subscriptionID", "5550100"}}},
};

// Messages whose layout the dissector reads differently; ours is kept, as the call servers
// expect it. Each is decoded up to where the layouts part, and then marked malformed.
const std::map<std::string, std::string> kLayoutDiffers = {
    // Ours, 12 bytes: id, status, stream identifier. The dissector's: id, status, pass-through
    // party id, then a call reference word, 16 bytes.
    {"multicast media reception acknowledge", "dissector expects a call reference after the id"},
    // Ours, 36 bytes: id, device name (16), 0, instance 1, IPv4 address as held in memory,
    // device type. The dissector's: the same name, instance and device type, but the address
    // read as a little-endian word (so shown reversed) and further fields after the device
    // type, longer than 36 bytes.
    {"register token request", "dissector expects fields after the device type"},
};
TEST(SccpTshark, everyBuiltMessageDecodesNamedAndWhole) {
    if (!haveTshark())
        GTEST_SKIP() << "tshark is not installed (scripts/setup installs it)";
    char dir[] = "/tmp/sccp_tshark_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string pcap = std::string(dir) + "/built.pcap";
    const auto msgs = sccptest::allBuiltMessages();
    {
        PcapWriter w(pcap.c_str());
        ASSERT_NE(w.f, nullptr);
        for (const auto& m : msgs)
            w.segment(framed(m.bytes));
    }
    const auto packets = parsePdml(runTshark(pcap));
    if (!getenv("SCCP_TSHARK_KEEP")) {
        unlink(pcap.c_str());
        rmdir(dir);
    } else {
        printf("capture kept: %s\n", pcap.c_str());
    }
    ASSERT_EQ(packets.size(), msgs.size());

    for (size_t i = 0; i < msgs.size(); ++i) {
        SCOPED_TRACE(msgs[i].name);
        const Packet& p = packets[i];
        uint32_t id;
        memcpy(&id, msgs[i].bytes.data(), 4);
        const Field* mid = p.get("skinny.messageId");
        ASSERT_NE(mid, nullptr);
        EXPECT_EQ(std::stoul(mid->show, nullptr, 0), id);
        // a named id shows as "Message ID: <Name> (<id>)"
        const std::string prefix = "Message ID: ";
        ASSERT_EQ(mid->showname.rfind(prefix, 0), 0u) << mid->showname;
        const std::string name =
            mid->showname.substr(prefix.size(), mid->showname.find(" (") - prefix.size());
        EXPECT_FALSE(name.empty()) << mid->showname;
        EXPECT_EQ(name.find("Unknown"), std::string::npos) << mid->showname;
        const Field* len = p.get("skinny.data_length");
        ASSERT_NE(len, nullptr);
        EXPECT_EQ(std::stoul(len->show), msgs[i].bytes.size());
        if (kLayoutDiffers.count(msgs[i].name))
            EXPECT_TRUE(p.malformed) << "the layouts agree now: drop it from kLayoutDiffers";
        else
            EXPECT_FALSE(p.malformed);

        auto exp = kExpect.find(msgs[i].name);
        if (exp == kExpect.end())
            continue;
        // per field, the built values must show in the order given
        std::map<std::string, std::vector<std::string>> want;
        for (const auto& [field, value] : exp->second)
            want[field].push_back(value);
        for (const auto& [field, values] : want) {
            const auto shown = p.all(field);
            ASSERT_FALSE(shown.empty()) << field;
            auto at = shown.begin();
            for (const auto& v : values) {
                at = std::find(at, shown.end(), v);
                EXPECT_TRUE(at != shown.end()) << field << " does not show " << v << " (first shown: "
                                           << shown.front() << ")";
                if (at == shown.end())
                    break;
                ++at;
            }
        }
    }
}

}  // namespace
