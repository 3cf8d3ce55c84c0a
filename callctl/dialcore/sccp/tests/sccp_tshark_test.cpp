// An independent decoder reads both directions. Every built message goes into a capture file as
// one TCP segment to port 2000, and tshark's dissector must name each message id, find no
// malformed packet, and read back the fields the builders were given. Every kind of message a
// call server sends goes the other way, and the dissector must read the fields our decoder read.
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
    // Null when the capture file could not be opened. The constructor and destructor check for
    // that but segment() does not, so a caller must test f before writing the first segment.
    FILE* f;
    // Next sequence number of each direction, indexed by fromServer. A segment also sends the
    // other direction's entry as its acknowledgement number, so the two streams stay consistent
    // with each other.
    uint32_t seq[2] = {1000, 500000};   // handset to server, server to handset
    // Microsecond part of the next packet's timestamp. It grows by one per segment while the
    // seconds stay at 1, so the packets are in time order and the capture does not depend on the
    // clock.
    uint32_t usec = 0;

    // Writes the 24-byte pcap file header field by field, so no struct padding can slip in. The
    // order of the writes is the file format: magic, version, zone, accuracy, snap length, link
    // type.
    explicit PcapWriter(const char* path) : f(fopen(path, "wb")) {
        if (!f)
            return;
        // The header goes out in the host's byte order. A reader works out that order from how the
        // magic number appears, so the header and the packet records must both be written by the
        // same kind of host. Link type 1 means that each record starts with an Ethernet header.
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
    // Closing also flushes what stdio still buffers. The writer therefore has to be destroyed
    // before tshark opens the file, which is why the tests keep it in an inner block.
    ~PcapWriter() {
        if (f)
            fclose(f);
    }

    // Network headers are big-endian whatever the host is, so the bytes are pushed one by one:
    // 0x0800 becomes 08 00.
    static void be16(std::vector<uint8_t>& v, uint16_t x) {
        v.push_back(static_cast<uint8_t>(x >> 8));
        v.push_back(static_cast<uint8_t>(x));
    }
    // High half first, then the low half, which keeps the whole word big-endian.
    static void be32(std::vector<uint8_t>& v, uint32_t x) {
        be16(v, static_cast<uint16_t>(x >> 16));
        be16(v, static_cast<uint16_t>(x));
    }
    // The Internet checksum: the complement of the ones' complement sum of the 16-bit big-endian
    // words. The length must be even, as an odd last byte would be left out. For a 20-byte payload
    // sent by the handset, the header words add up to 0xD946 and the result is 0x26B9.
    static uint16_t ipChecksum(const uint8_t* p, size_t n) {
        uint32_t sum = 0;
        for (size_t i = 0; i + 1 < n; i += 2)
            sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
        // Carries above 16 bits are added back in at the bottom. One pass may produce a new carry,
        // hence the loop: 0x1FFFF folds to 0x10000 and then to 1.
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        return static_cast<uint16_t>(~sum);
    }

    // One segment from the handset (10.0.0.2:50000) to the call server (10.0.0.1:2000), or
    // back.
    void segment(const std::vector<uint8_t>& payload, bool fromServer = false) {
        std::vector<uint8_t> pkt;
        // The same two MAC addresses are used in both directions. The direction is told by the IP
        // addresses and ports further on.
        const uint8_t macs[12] = {0, 1, 2, 3, 4, 5, 0, 0xA, 0xA, 0xB, 0xB, 0x1};
        pkt.insert(pkt.end(), macs, macs + 12);
        be16(pkt, 0x0800);
        // Remembers where the IP header starts (offset 14, after the Ethernet header), because its
        // checksum can be filled in only once the rest of the header is there.
        const size_t ip = pkt.size();
        // Version 4 and a header of five 32-bit words, that is 20 bytes without options. The
        // length field and the checksum call below both count on these 20 bytes.
        pkt.push_back(0x45);
        pkt.push_back(0);
        // Total length covers the IP header, the TCP header and the payload, but not the Ethernet
        // header. The field has 16 bits, so a payload may have at most 65495 bytes.
        be16(pkt, static_cast<uint16_t>(20 + 20 + payload.size()));
        be16(pkt, 1);
        // Don't Fragment with a fragment offset of zero: each packet stands as a whole datagram
        // and needs no IP reassembly.
        be16(pkt, 0x4000);
        pkt.push_back(64);
        pkt.push_back(6);
        // Placeholder for the header checksum. It must be zero while the sum is taken, and is
        // overwritten just after the addresses are appended.
        be16(pkt, 0);
        // Source address, then destination address. Row 0 is handset to server and row 1 is server
        // to handset, so the bool fromServer picks the row.
        const uint8_t addrs[2][8] = {{10, 0, 0, 2, 10, 0, 0, 1}, {10, 0, 0, 1, 10, 0, 0, 2}};
        pkt.insert(pkt.end(), addrs[fromServer], addrs[fromServer] + 8);
        // Taken only now because the sum includes the addresses. Bytes 10 and 11 of the IP header
        // hold the checksum, high byte first.
        const uint16_t sum = ipChecksum(pkt.data() + ip, 20);
        pkt[ip + 10] = static_cast<uint8_t>(sum >> 8);
        pkt[ip + 11] = static_cast<uint8_t>(sum);
        // Source port, then destination port. One side is 2000 in both directions, and that is the
        // port runTshark() assigns to the skinny dissector.
        be16(pkt, fromServer ? 2000 : 50000);
        be16(pkt, fromServer ? 50000 : 2000);
        // Sequence number of this direction, then the acknowledgement: the next byte expected from
        // the other side. Both are read before the payload is added to the count.
        be32(pkt, seq[fromServer]);
        be32(pkt, seq[!fromServer]);
        // Data offset of five words: a 20-byte TCP header without options, so the payload starts
        // right after the urgent pointer.
        pkt.push_back(0x50);
        pkt.push_back(0x18);   // PSH, ACK
        be16(pkt, 65535);
        // The TCP checksum is left at zero, unlike the IP one, and the urgent pointer after it is
        // unused.
        be16(pkt, 0);
        be16(pkt, 0);
        pkt.insert(pkt.end(), payload.begin(), payload.end());
        // Moves the stream on by the payload length, so a 20-byte frame takes the handset's number
        // from 1000 to 1020. Without this the next segment would look like a retransmission of the
        // same bytes instead of new data.
        seq[fromServer] += static_cast<uint32_t>(payload.size());

        // Per-packet record header: seconds, microseconds, bytes stored, bytes on the wire. The
        // two lengths are equal because packets are never cut short. Like the file header, it is
        // written in host byte order.
        const uint32_t hdr[4] = {1, usec++, static_cast<uint32_t>(pkt.size()),
                                 static_cast<uint32_t>(pkt.size())};
        fwrite(hdr, 4, 4, f);
        fwrite(pkt.data(), 1, pkt.size(), f);
    }
};

// Puts the 8-byte frame prefix before a message that already starts with its id: a length word,
// then a zero word. The length counts the id and body but not the prefix, so a message that is
// only an id has length 4 and makes a 12-byte frame.
std::vector<uint8_t> framed(const std::vector<uint8_t>& msg) {
    sccptest::Bytes b;
    b.u32(static_cast<uint32_t>(msg.size())).u32(0).raw(msg.data(), msg.size());
    return b.v;
}

// ---- reading tshark's PDML ---------------------------------------------------------------

struct Field {
    // Both are taken from a PDML field tag: show is the bare value that the expectations compare,
    // showname is the readable line with the label, from which the message's name is taken.
    std::string show, showname;
};
// One dissected packet, reduced to its skinny fields. A multimap is needed because a field may
// occur many times, such as one entry per codec or key byte. Equal keys keep their insertion
// order, which here is the order in the packet, and expectShown() depends on that.
struct Packet {
    std::multimap<std::string, Field> fields;
    // Set when tshark marks the packet malformed, either as a protocol entry of its own or through
    // expert information.
    bool malformed = false;
    // For fields expected once, such as the message id. Gives null when the field is absent. The
    // pointer refers into this packet, so it is valid only as long as the packet is.
    const Field* get(const std::string& name) const {
        auto it = fields.find(name);
        return it == fields.end() ? nullptr : &it->second;
    }
    // Every show value of a repeated field, in packet order. The result is empty when the field
    // does not occur.
    std::vector<std::string> all(const std::string& name) const {
        std::vector<std::string> v;
        auto r = fields.equal_range(name);
        for (auto it = r.first; it != r.second; ++it)
            v.push_back(it->second.show);
        return v;
    }
};

// Reads one attribute from the text of a tag and undoes the XML escapes. A missing attribute gives
// an empty string, the same as an attribute that is present but empty.
std::string attr(const std::string& tag, const char* name) {
    // The leading space and the trailing equals sign make the match exact: looking for "name" does
    // not stop at "showname", nor does "show" match the start of "showname".
    const std::string key = std::string(" ") + name + "=\"";
    const size_t p = tag.find(key);
    if (p == std::string::npos)
        return {};
    const size_t s = p + key.size();
    // The first quote ends the value, because a quote inside a value is written as an entity.
    std::string v = tag.substr(s, tag.find('"', s) - s);
    std::string out;
    // One pass from left to right, so text that has been unescaped is not unescaped again:
    // "&amp;lt;" becomes "&lt;" and not "<". A reference that is not in the table is copied
    // unchanged.
    for (size_t i = 0; i < v.size(); ++i) {
        static const std::pair<const char*, char> kEnt[] = {
            {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
        bool done = false;
        for (const auto& [ent, c] : kEnt)
            if (v.compare(i, strlen(ent), ent) == 0) {
                out += c;
                // One less than the entity's length, because the outer loop's own increment takes
                // the last step.
                i += strlen(ent) - 1;
                done = true;
                break;
            }
        if (!done)
            out += v[i];
    }
    return out;
}

// A small scanner for the PDML that tshark prints, not a general XML parser. It cuts the text into
// packets, walks the tags of each one and flattens nested fields into a single list. Empty input
// gives an empty vector, which the tests then catch by comparing packet counts.
std::vector<Packet> parsePdml(const std::string& xml) {
    std::vector<Packet> out;
    size_t pos = 0;
    while ((pos = xml.find("<packet>", pos)) != std::string::npos) {
        // If the output breaks off inside a packet, end is npos: the rest of the text is taken as
        // that packet, and the next search from npos ends the loop.
        const size_t end = xml.find("</packet>", pos);
        const std::string pk = xml.substr(pos, end - pos);
        Packet p;
        size_t t = 0;
        while ((t = pk.find('<', t)) != std::string::npos) {
            // A '>' inside an attribute value is escaped in PDML, so the first one found closes
            // the tag.
            const size_t te = pk.find('>', t);
            const std::string tag = pk.substr(t, te - t);
            t = te;
            // rfind with position 0 tests only the start of the string, so it serves as a "starts
            // with" check here and below.
            if (tag.rfind("<proto", 0) == 0 && attr(tag, "name") == "_ws.malformed")
                p.malformed = true;
            if (tag.rfind("<field", 0) != 0)
                continue;
            const std::string name = attr(tag, "name");
            // Expert information can carry the malformed mark in a field instead of a protocol
            // entry. Searching for "alformed" finds it with either a capital or a small m.
            if (name == "_ws.malformed" || name.rfind("_ws.expert", 0) == 0) {
                if (tag.find("alformed") != std::string::npos)
                    p.malformed = true;
            }
            // Only the skinny dissector's fields are kept, so Ethernet, IP and TCP values never
            // reach the expectations. The full dotted name is the key, bit fields included.
            if (name.rfind("skinny.", 0) == 0)
                p.fields.insert({name, {attr(tag, "show"), attr(tag, "showname")}});
        }
        out.push_back(std::move(p));
        pos = end;
    }
    return out;
}

// Tests the same fixed path that runTshark() runs, so a tshark installed elsewhere counts as
// missing and the tests are skipped.
bool haveTshark() { return access("/usr/bin/tshark", X_OK) == 0; }

// Returns tshark's whole PDML output, or an empty string if the pipe cannot be opened. The exit
// status is not looked at and stderr is dropped, so a failing run shows up as a wrong packet count
// in the tests.
std::string runTshark(const std::string& pcap) {
    // -n turns name resolution off, the -o option allows messages to be reassembled across
    // segments, and -d ties port 2000 to the skinny dissector. The path stands in single quotes in
    // a shell command, so it must not contain one itself.
    std::string cmd = "/usr/bin/tshark -n -o tcp.desegment_tcp_streams:TRUE -d tcp.port==2000,skinny -r '" +
                      pcap + "' -T pdml 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return {};
    std::string out;
    char buf[65536];
    size_t n;
    // A short read is not the end of a pipe, so reading goes on until fread returns nothing. The
    // length is passed to append because buf is not NUL-terminated.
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
     {{"skinny.capCount", "8"}, {"skinny.payloadCapability", "0x00000004"},
      {"skinny.payloadCapability", "0x00000002"}, {"skinny.payloadCapability", "0x00000101"},
      {"skinny.payloadCapability", "0x0000000b"}, {"skinny.payloadCapability", "0x0000000c"},
      {"skinny.payloadCapability", "0x0000000f"}, {"skinny.payloadCapability", "0x00000010"},
      {"skinny.payloadCapability", "0x00000019"}}},
    {"capabilities with low-bit-rate and wide-band codecs",
     {{"skinny.capCount", "11"}, {"skinny.payloadCapability", "0x00000019"},
      {"skinny.payloadCapability", "0x00000006"}, {"skinny.payloadCapability", "0x00000007"},
      {"skinny.payloadCapability", "0x00000008"}}},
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

// ---- what a call server sends ----------------------------------------------------------

using sccptest::Bytes;

// One message as the server would send it. The body leaves out the message id, which the test puts
// in front of it; the name is only for the failure trace.
struct RxCase {
    const char* name;
    uint32_t id;
    Bytes body;
};

// Builds the server-side messages as raw bytes, without any of the codec's own structures, so that
// our decoder and tshark both read input that neither of them made. The position in the list
// matters: case i is later compared with packet i.
std::vector<RxCase> receivedMessages() {
    uint8_t key[16];
    // Sixteen different bytes, 0xA0 to 0xAF, so a key read from a shifted position or in another
    // order does not compare equal.
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<uint8_t>(0xA0 + i);
    // Offset 0, count 3, total 3, then two-byte entries of instance and definition: (1, 9), (2, 9)
    // and (1, 2).
    Bytes btn = Bytes().u32(0).u32(3).u32(3).u8(1).u8(9).u8(2).u8(9).u8(1).u8(2);
    // The fixed layout has room for 42 two-byte entries, 84 bytes. Three of them take 6 bytes and
    // the rest is zero.
    btn.zeros(84 - 6);
    // Offset, count and total, then entries made of a 16-byte label and an event code: Redial with
    // 1 and NewCall with 2.
    Bytes skt = Bytes().u32(0).u32(2).u32(2).text("Redial", 16).u32(1).text("NewCall", 16).u32(2);
    // One soft-key set of 48 bytes: sixteen one-byte template indexes, 1 to 16, followed by
    // sixteen 16-bit words, 300 to 315. Only the indexes are compared later.
    Bytes sks = Bytes().u32(0).u32(1).u32(1);
    for (uint8_t i = 1; i <= 16; ++i)
        sks.u8(i);
    for (uint16_t i = 0; i < 16; ++i)
        sks.u16(static_cast<uint16_t>(300 + i));
    // The older layouts use fixed, NUL-padded text fields; the version 2 ones use NUL-terminated
    // strings placed after the numbers. Addresses are given as they lie in memory: on a
    // little-endian host 0x010000EF is stored as EF 00 00 01, which is 239.0.0.1. The length word
    // of the user data must match the raw text after it, 15 bytes for "<Text>hi</Text>".
    return {
        {"register acknowledge", SCCP_REGISTER_ACK,
         Bytes().u32(20).text("M/D/YA", 8).u32(40).u8(17).u8(0).u8(0).u8(1)},
        {"start tone", SCCP_START_TONE, Bytes().u32(0x21).u32(0).u32(1).u32(0x1234)},
        {"stop tone", SCCP_STOP_TONE, Bytes().u32(1).u32(0x1234)},
        {"set ringer", SCCP_SET_RINGER, Bytes().u32(2).u32(1).u32(1).u32(0x1234)},
        {"set lamp", SCCP_SET_LAMP, Bytes().u32(15).u32(0).u32(2)},
        {"set microphone mode", SCCP_SET_MICRO_MODE, Bytes().u32(2)},
        {"start media transmission", SCCP_START_MEDIA_TX,
         Bytes().u32(11).u32(22).raw("\x0a\x00\x00\x05", 4).u32(20000).u32(20).u32(4).u32(0xB8)
             .u32(1).u32(2).u32(0).u32(0x1234).u32(0).u16(0).u16(0).zeros(32).zeros(16).u32(101)
             .u32(0).u32(0).u32(0)},
        {"stop media transmission", SCCP_STOP_MEDIA_TX, Bytes().u32(11).u32(22).u32(0x1234).u32(0)},
        {"call information", SCCP_CALL_INFO,
         Bytes().text("Alice", 40).text("5550001", 24).text("Bob", 40).text("5550002", 24).u32(1)
             .u32(0x1234).u32(1).text("Carol", 40).text("5550003", 24).text("Dave", 40)
             .text("5550004", 24).u32(2).u32(3).text("vm1", 24).text("vm2", 24).text("vm3", 24)
             .text("vm4", 24).u32(9).u32(1).u32(0x5)},
        {"forward status", SCCP_FORWARD_STAT,
         Bytes().u32(1).u32(1).u32(1).text("5550100", 24).u32(0).text("", 24).u32(0).text("", 24)},
        {"speed-dial status", SCCP_SPEEDDIAL_STAT,
         Bytes().u32(2).text("5550100", 24).text("Help desk", 40)},
        {"line status", SCCP_LINE_STAT,
         Bytes().u32(1).text("5550001", 24).text("Alice Doe", 40).text("Alice", 40).u32(0xF)},
        {"define time and date", SCCP_DEFINE_TIME_DATE,
         Bytes().u32(2026).u32(12).u32(1).u32(21).u32(21).u32(30).u32(15).u32(0).u32(0)},
        {"button template", SCCP_BUTTON_TEMPLATE, btn},
        {"version", SCCP_VERSION, Bytes().text("P00308000500", 16)},
        {"capabilities request", SCCP_CAPABILITIES_REQ, Bytes()},
        {"register reject", SCCP_REGISTER_REJECT, Bytes().text("No such device", 33)},
        {"reset", SCCP_RESET, Bytes().u32(2)},
        {"keep-alive acknowledge", SCCP_KEEPALIVE_ACK, Bytes()},
        {"start multicast media reception", SCCP_START_MCAST_RX,
         Bytes().u32(11).u32(22).u32(0x010000EF).u32(20480).u32(20).u32(4).u32(0).u32(0).u32(0)},
        {"stop multicast media reception", SCCP_STOP_MCAST_RX, Bytes().u32(11).u32(22).u32(0x1234)},
        {"open receive channel", SCCP_OPEN_RX_CHANNEL,
         Bytes().u32(11).u32(22).u32(20).u32(4).u32(0).u32(0).u32(0x1234).u32(1).u16(16).u16(14)
             .raw(key, 16).zeros(16).zeros(16).u32(101).u32(0).u32(0).u32(0)},
        {"close receive channel", SCCP_CLOSE_RX_CHANNEL, Bytes().u32(11).u32(22).u32(0x1234).u32(0)},
        {"connection statistics request", SCCP_CONN_STATS_REQ,
         Bytes().text("5550001", 24).u32(0x1234).u32(1)},
        {"soft-key template", SCCP_SOFTKEY_TEMPLATE, skt},
        {"soft-key sets", SCCP_SOFTKEY_SETS, sks},
        {"select soft keys", SCCP_SELECT_SOFTKEYS, Bytes().u32(1).u32(0x1234).u32(3).u32(0xFFFF)},
        {"call state", SCCP_CALL_STATE, Bytes().u32(4).u32(1).u32(0x1234).u32(0).u32(4).u32(0)},
        {"display prompt", SCCP_DISPLAY_PROMPT,
         Bytes().u32(10).text("From 5550001", 32).u32(1).u32(0x1234)},
        {"clear prompt", SCCP_CLEAR_PROMPT, Bytes().u32(1).u32(0x1234)},
        {"display notify", SCCP_DISPLAY_NOTIFY, Bytes().u32(5).text("Call forwarded", 32)},
        {"clear notify", SCCP_CLEAR_NOTIFY, Bytes()},
        {"unregister acknowledge", SCCP_UNREGISTER_ACK, Bytes().u32(0)},
        {"registration-token acknowledge", SCCP_REGISTER_TOKEN_ACK, Bytes()},
        {"registration-token reject", SCCP_REGISTER_TOKEN_REJECT, Bytes().u32(30)},
        {"dialled number", SCCP_DIALED_NUMBER, Bytes().text("5550002", 24).u32(1).u32(0x1234)},
        {"user-to-device data", SCCP_USER_TO_DEVICE_DATA,
         Bytes().u32(7).u32(1).u32(0x1234).u32(99).u32(15).raw("<Text>hi</Text>", 15)},
        {"feature status", SCCP_FEATURE_STAT, Bytes().u32(3).u32(21).text("BLF 100", 40).u32(1)},
        {"display priority notify", SCCP_DISPLAY_PRI_NOTIFY,
         Bytes().u32(5).u32(2).text("Urgent", 32)},
        {"clear priority notify", SCCP_CLEAR_PRI_NOTIFY, Bytes().u32(2)},
        {"send DTMF tone", SCCP_SEND_DTMF_TONE, Bytes().u32(14).u32(11).u32(22)},
        {"service URL status", SCCP_SERVICE_URL_STAT,
         Bytes().u32(4).text("http://10.0.0.1/dir", 256).text("Directory", 40)},
        {"call selection status", SCCP_CALL_SELECT_STAT, Bytes().u32(1).u32(0x1234).u32(1).u32(0)},
        {"user-to-device data, version 1", SCCP_USER_TO_DEVICE_DATA_V1,
         Bytes().u32(7).u32(1).u32(0x1234).u32(99).u32(15).u32(2).u32(1).u32(3).u32(4).u32(5)
             .raw("<Text>hi</Text>", 15)},
        {"display notify, version 2", SCCP_DISPLAY_NOTIFY_V2, Bytes().u32(5).str("Call forwarded")},
        {"display priority notify, version 2", SCCP_DISPLAY_PRI_NOTIFY_V2,
         Bytes().u32(5).u32(2).str("Urgent")},
        {"display prompt, version 2", SCCP_DISPLAY_PROMPT_V2,
         Bytes().u32(10).u32(1).u32(0x1234).str("From 5550001")},
        {"feature status, version 2", SCCP_FEATURE_STAT_V2,
         Bytes().u32(3).u32(21).u32(1).str("BLF 100")},
        {"line status, version 2", SCCP_LINE_STAT_V2,
         Bytes().u32(1).u32(0xF).str("5550001").str("Alice Doe").str("Alice")},
        {"service URL status, version 2", SCCP_SERVICE_URL_STAT_V2,
         Bytes().u32(4).str("http://10.0.0.1/dir").str("Directory")},
        {"speed-dial status, version 2", SCCP_SPEEDDIAL_STAT_V2,
         Bytes().u32(2).str("5550100").str("Help desk")},
        {"call information, version 2", SCCP_CALL_INFO_V2,
         Bytes().u32(1).u32(0x1234).u32(1).u32(2).u32(3).u32(9).u32(1).u32(5).str("5550001")
             .str("5559999").str("5550002").str("5550003").str("5550004").str("vm1").str("vm2")
             .str("vm3").str("vm4").str("Alice").str("Bob").str("Carol").str("Dave")},
        {"BLF subscription answer", SCCP_BLF_SUBSCRIBE_RES,
         Bytes().u32(0x21).u32(0).u32(3000).u32(3)},
        {"BLF status", SCCP_BLF_STATUS, Bytes().u32(0x21).u32(1).u32(2).text("5550100", 256)},
    };
}

// Decimal text, for the fields that the dissector shows in decimal. Values are compared as
// strings, so choosing between D and H has to follow the dissector's notation for each field.
std::string D(uint32_t v) { return std::to_string(v); }
// Hexadecimal with eight digits, as the dissector prints its 32-bit hexadecimal fields. The
// padding counts, because the comparison is on text: 2 must become 0x00000002.
std::string H(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%08x", v);
    return b;
}
std::string Ip(uint32_t held) {
    uint8_t a[4];
    memcpy(a, &held, 4);
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

// What our decoder read, in the dissector's field names and notation.
Expect decodedFields(const SccpRxMsg& m) {
    // The message id decides which member of u holds the decoded values, so each case reads only
    // the member that belongs to its id. Some ids share a member.
    const auto& u = m.u;
    switch (m.id) {
    case SCCP_REGISTER_ACK:
        return {{"skinny.keepAliveInterval", D(u.registerAck.keepAlive)},
                {"skinny.dateTemplate", u.registerAck.dateTemplate},
                {"skinny.secondaryKeepAliveInterval", D(u.registerAck.secondaryKeepAlive)},
                {"skinny.maxProtocolVer", D(u.registerAck.protocolVersion)}};
    case SCCP_START_TONE:
        return {{"skinny.tone", H(u.startTone.tone)},
                {"skinny.tone.output.direction", H(u.startTone.direction)},
                {"skinny.lineInstance", D(u.startTone.line)},
                {"skinny.callReference", D(u.startTone.callRef)}};
    case SCCP_SET_RINGER:
        return {{"skinny.ringMode", H(u.setRinger.ringMode)},
                {"skinny.ringDuration", H(u.setRinger.ringDuration)},
                {"skinny.lineInstance", D(u.setRinger.line)},
                {"skinny.callReference", D(u.setRinger.callRef)}};
    case SCCP_SET_LAMP:
        return {{"skinny.stimulus", H(u.setLamp.stimulus)},
                {"skinny.stimulusInstance", D(u.setLamp.instance)},
                {"skinny.lampMode", H(u.setLamp.lampMode)}};
    case SCCP_SET_MICRO_MODE:
        return {{"skinny.micMode", H(u.word.value)}};
    case SCCP_START_MEDIA_TX: {
        // Call reference 0x1234 is expected as "4660" and precedence 0xB8 as "184", since the
        // dissector shows both in decimal. The key length is zero in this case, so no key bytes
        // are listed.
        const auto& r = u.startMediaTx;
        return {{"skinny.conferenceId", D(r.conferenceId)},
                {"skinny.passThroughPartyId", D(r.passThruId)},
                {"skinny.remoteIpAddr.ipv4", Ip(r.remoteAddr)},
                {"skinny.remotePortNumber", D(r.remotePort)},
                {"skinny.milliSecondPacketSize", D(r.packetMs)},
                {"skinny.compressionType", H(r.payloadCapability)},
                {"skinny.precedenceValue", D(r.precedence)},
                {"skinny.ssValue", H(r.silenceSuppression)},
                {"skinny.maxFramesPerPacket", D(r.maxFramesPerPacket)},
                {"skinny.callReference", D(r.callRef)},
                {"skinny.algorithmID", H(r.encryptionAlgorithm)},
                {"skinny.keylen", D(r.keyLength)},
                {"skinny.RFC2833PayloadType", D(r.rfc2833PayloadType)}};
    }
    // These three share one decoded form, and only the two identifiers are compared. The words
    // that follow them in the test bodies are not.
    case SCCP_STOP_MEDIA_TX:
    case SCCP_CLOSE_RX_CHANNEL:
    case SCCP_STOP_MCAST_RX:
        return {{"skinny.conferenceId", D(u.confIds.conferenceId)},
                {"skinny.passThroughPartyId", D(u.confIds.passThruId)}};
    case SCCP_CALL_INFO:
    case SCCP_CALL_INFO_V2: {
        // Both layouts decode into the same structure, so one list serves them although their
        // fields come in a different order on the wire. That works because expectShown() ignores
        // the order between differently named fields.
        const auto& r = u.callInfo;
        // The restriction word is compared bit by bit. The test value 5 is binary 101, so the
        // calling name shows 1, the calling number 0 and the called name 1.
        Expect e = {{"skinny.callingPartyName", r.callingName},
                    {"skinny.callingParty", r.callingNumber},
                    {"skinny.calledPartyName", r.calledName},
                    {"skinny.calledParty", r.calledNumber},
                    {"skinny.lineInstance", D(r.line)},
                    {"skinny.callReference", D(r.callRef)},
                    {"skinny.callType", H(r.callType)},
                    {"skinny.originalCalledPartyName", r.origCalledName},
                    {"skinny.originalCalledParty", r.origCalledNumber},
                    {"skinny.lastRedirectingPartyName", r.lastRedirectName},
                    {"skinny.lastRedirectingParty", r.lastRedirectNumber},
                    {"skinny.originalCdpnRedirectReason", D(r.origRedirectReason)},
                    {"skinny.lastRedirectingReason", D(r.lastRedirectReason)},
                    {"skinny.cgpnVoiceMailbox", r.callingVoiceMailbox},
                    {"skinny.cdpnVoiceMailbox", r.calledVoiceMailbox},
                    {"skinny.originalCdpnVoiceMailbox", r.origCalledVoiceMailbox},
                    {"skinny.lastRedirectingVoiceMailbox", r.lastRedirectVoiceMailbox},
                    {"skinny.callInstance", D(r.callInstance)},
                    {"skinny.callSecurityStatus", H(r.securityStatus)},
                    {"skinny.RestrictInformationType.CallingPartyName", D(r.restrictBits & 1)},
                    {"skinny.RestrictInformationType.CallingPartyNumber",
                     D((r.restrictBits >> 1) & 1)},
                    {"skinny.RestrictInformationType.CalledPartyName",
                     D((r.restrictBits >> 2) & 1)}};
        // Only the version 2 body carries the alternate calling number. Expecting it for the fixed
        // layout would fail, because the dissector shows no such field there.
        if (m.id == SCCP_CALL_INFO_V2)
            e.push_back({"skinny.AlternateCallingParty", r.altCallingNumber});
        return e;
    }
    case SCCP_FORWARD_STAT: {
        // Of the three forwarding numbers only the one for forward-all is compared; for the busy
        // and no-answer cases it is just the active flags.
        const auto& r = u.forwardStat;
        return {{"skinny.activeForward", D(r.active)},
                {"skinny.lineNumber", D(r.lineNumber)},
                {"skinny.forwardAllActive", D(r.fwdAllActive)},
                {"skinny.forwardAllDirnum", r.fwdAllNumber},
                {"skinny.forwardBusyActive", D(r.fwdBusyActive)},
                {"skinny.forwardNoAnswerActive", D(r.fwdNoAnswerActive)}};
    }
    case SCCP_SPEEDDIAL_STAT:
    case SCCP_SPEEDDIAL_STAT_V2:
        return {{"skinny.speedDialNumber", D(u.speedDialStat.number)},
                {"skinny.speedDialDirNumber", u.speedDialStat.dirNumber},
                {"skinny.speedDialDisplayName", u.speedDialStat.displayName}};
    // Here the options word is one decimal number, so the test's 0xF is expected as "15".
    case SCCP_LINE_STAT:
        return {{"skinny.lineNumber", D(u.lineStat.lineNumber)},
                {"skinny.lineDirNumber", u.lineStat.dirNumber},
                {"skinny.lineFullyQualifiedDisplayName", u.lineStat.fqName},
                {"skinny.lineTextLabel", u.lineStat.label},
                {"skinny.lineDisplayOptions", D(u.lineStat.displayOptions)}};
    case SCCP_LINE_STAT_V2:   // the dissector shows the options word as a bit field
        return {{"skinny.lineNumber", D(u.lineStat.lineNumber)},
                {"skinny.lineDirNumber", u.lineStat.dirNumber},
                {"skinny.lineFullyQualifiedDisplayName", u.lineStat.fqName},
                {"skinny.lineTextLabel", u.lineStat.label}};
    case SCCP_DEFINE_TIME_DATE: {
        // The body has nine words and eight of them are compared.
        const auto& r = u.timeDate;
        return {{"skinny.wYear", D(r.year)},     {"skinny.wMonth", D(r.month)},
                {"skinny.wDayOfWeek", D(r.dayOfWeek)}, {"skinny.wDay", D(r.day)},
                {"skinny.wHour", D(r.hour)},     {"skinny.wMinute", D(r.minute)},
                {"skinny.wSecond", D(r.second)}, {"skinny.systemTime", D(r.systemTime)}};
    }
    case SCCP_BUTTON_TEMPLATE: {
        const auto& r = u.buttonTemplate;
        Expect e = {{"skinny.buttonOffset", D(r.offset)}, {"skinny.buttonCount", D(r.count)},
                    {"skinny.totalButtonCount", D(r.total)}};
        // Two limits apply: the total sent in the message, and the size of the defs array, so a
        // larger total cannot make the loop read past the array. With a total of 3, the zero
        // padding after the third button is not expected.
        for (uint32_t i = 0; i < r.total && i < kSccpButtonDefs; ++i) {
            char t[8];
            // The definition is a single byte on the wire, shown with two hexadecimal digits: 9
            // becomes "0x09". H() would give eight digits and not match.
            snprintf(t, sizeof t, "0x%02x", r.defs[i].type);
            e.push_back({"skinny.instanceNumber", D(r.defs[i].instance)});
            e.push_back({"skinny.buttonDefinition", t});
        }
        return e;
    }
    case SCCP_VERSION:
        return {{"skinny.versionStr", u.version.text}};
    case SCCP_REGISTER_REJECT:
        return {{"skinny.text", u.registerReject.text}};
    case SCCP_RESET:
        return {{"skinny.resetType", H(u.word.value)}};
    case SCCP_START_MCAST_RX: {
        const auto& r = u.startMcastRx;
        return {{"skinny.conferenceId", D(r.conferenceId)},
                {"skinny.passThroughPartyId", D(r.passThruId)},
                {"skinny.multicastIpAddr.ipv4", Ip(r.mcastAddr)},
                {"skinny.multicastPortNumber", D(r.port)},
                {"skinny.milliSecondPacketSize", D(r.packetMs)},
                {"skinny.compressionType", H(r.payloadCapability)}};
    }
    case SCCP_OPEN_RX_CHANNEL: {
        // The salt is checked only by its length, 14; its bytes are not listed. The key is checked
        // byte by byte below.
        const auto& r = u.openRxChannel;
        Expect e = {{"skinny.conferenceId", D(r.conferenceId)},
                    {"skinny.passThroughPartyId", D(r.passThruId)},
                    {"skinny.milliSecondPacketSize", D(r.packetMs)},
                    {"skinny.compressionType", H(r.payloadCapability)},
                    {"skinny.ecValue", H(r.echoCancel)},
                    {"skinny.g723BitRate", H(r.g723BitRate)},
                    {"skinny.callReference", D(r.callRef)},
                    {"skinny.algorithmID", H(r.encryptionAlgorithm)},
                    {"skinny.keylen", D(r.keyLength)},
                    {"skinny.saltlen", D(r.saltLength)},
                    {"skinny.RFC2833PayloadType", D(r.rfc2833PayloadType)}};
        // The dissector shows the key as one decimal field per byte, all with the same name, so
        // the expected values run from 160 to 175 for the test's key. Their order is checked too.
        for (uint32_t i = 0; i < r.keyLength; ++i)
            e.push_back({"skinny.key", D(r.key[i])});
        return e;
    }
    case SCCP_CONN_STATS_REQ:
        return {{"skinny.directoryNum", u.connStatsReq.directoryNumber},
                {"skinny.callReference", D(u.connStatsReq.callId)},
                {"skinny.statsProcessingMode", H(u.connStatsReq.processingType)}};
    case SCCP_SOFTKEY_TEMPLATE: {
        const auto& r = u.softKeyTemplate;
        Expect e = {{"skinny.softKeyOffset", D(r.offset)}, {"skinny.softKeyCount", D(r.count)},
                    {"skinny.totalSoftKeyCount", D(r.total)}};
        // The loop runs over r.entries, which is separate from the offset, count and total words
        // compared above. Labels and event codes repeat under the same two names, in template
        // order.
        for (uint32_t i = 0; i < r.entries; ++i) {
            e.push_back({"skinny.softKeyLabel", r.entry[i].label});
            e.push_back({"skinny.softKeyEvent", H(r.entry[i].eventCode)});
        }
        return e;
    }
    case SCCP_SOFTKEY_SETS: {
        const auto& r = u.softKeySets;
        Expect e = {{"skinny.softKeySetOffset", D(r.offset)},
                    {"skinny.softKeySetCount", D(r.count)},
                    {"skinny.totalSoftKeySetCount", D(r.total)}};
        // The sixteen indexes of each set are added under one repeated field name, so a later set
        // must follow the earlier one. Only templateIndex is compared, not the 16-bit words that
        // follow it in the set.
        for (uint32_t i = 0; i < r.count; ++i)
            for (uint32_t k = 0; k < 16; ++k) {
                char t[8];
                // One-byte values again, so two digits: index 10 is expected as "0x0a" and index
                // 16 as "0x10".
                snprintf(t, sizeof t, "0x%02x", r.sets[i].templateIndex[k]);
                e.push_back({"skinny.softKeyTemplateIndex", t});
            }
        return e;
    }
    // Only the two ends of the mask are compared, bit 0 for soft key 1 and bit 15 for soft key 16.
    // With the test's 0xFFFF both must show 1.
    case SCCP_SELECT_SOFTKEYS:
        return {{"skinny.lineInstance", D(u.selectSoftKeys.line)},
                {"skinny.callReference", D(u.selectSoftKeys.callRef)},
                {"skinny.softKeySetIndex", H(u.selectSoftKeys.setIndex)},
                {"skinny.SoftKeyMask.SoftKey1", D(u.selectSoftKeys.validMask & 1)},
                {"skinny.SoftKeyMask.SoftKey16", D((u.selectSoftKeys.validMask >> 15) & 1)}};
    case SCCP_CALL_STATE:
        return {{"skinny.callState", H(u.callState.state)},
                {"skinny.lineInstance", D(u.callState.line)},
                {"skinny.callReference", D(u.callState.callRef)},
                {"skinny.privacy", H(u.callState.privacy)},
                {"skinny.precedenceLevel", D(u.callState.precedenceLevel)},
                {"skinny.precedenceDomain", D(u.callState.precedenceDomain)}};
    // The text stands before the line and call reference in the fixed layout and after them in
    // version 2. Both decode into displayPrompt, so the same expectations hold.
    case SCCP_DISPLAY_PROMPT:
    case SCCP_DISPLAY_PROMPT_V2:
        return {{"skinny.timeOutValue", D(u.displayPrompt.timeout)},
                {"skinny.promptStatus", u.displayPrompt.text},
                {"skinny.lineInstance", D(u.displayPrompt.line)},
                {"skinny.callReference", D(u.displayPrompt.callRef)}};
    case SCCP_CLEAR_PROMPT:
        return {{"skinny.lineInstance", D(u.clearPrompt.line)},
                {"skinny.callReference", D(u.clearPrompt.callRef)}};
    case SCCP_DISPLAY_NOTIFY:
    case SCCP_DISPLAY_NOTIFY_V2:
        return {{"skinny.timeOutValue", D(u.notify.timeout)}, {"skinny.notify", u.notify.text}};
    // Uses the same notify member as the plain notifications above. The priority is listed only
    // here, because the plain messages do not carry one.
    case SCCP_DISPLAY_PRI_NOTIFY:
    case SCCP_DISPLAY_PRI_NOTIFY_V2:
        return {{"skinny.timeOutValue", D(u.notify.timeout)},
                {"skinny.priority", D(u.notify.priority)},
                {"skinny.notify", u.notify.text}};
    case SCCP_UNREGISTER_ACK:
        return {{"skinny.status", H(u.word.value)}};
    // Reads the same single word as the unregister acknowledge, but the dissector shows this one
    // in decimal, hence D rather than H.
    case SCCP_REGISTER_TOKEN_REJECT:
        return {{"skinny.waitTimeBeforeNextReq", D(u.word.value)}};
    case SCCP_DIALED_NUMBER:
        return {{"skinny.dialedNumber", u.dialedNumber.number},
                {"skinny.lineInstance", D(u.dialedNumber.line)},
                {"skinny.callReference", D(u.dialedNumber.callRef)}};
    case SCCP_USER_TO_DEVICE_DATA:
    case SCCP_USER_TO_DEVICE_DATA_V1: {
        // The payload is bytes with a length, and the test message has no NUL after it. The string
        // is therefore built from data and dataLength; reading up to a NUL could run past the
        // text.
        const auto& r = u.userData;
        Expect e = {{"skinny.applicationId", D(r.appId)},
                    {"skinny.lineInstance", D(r.line)},
                    {"skinny.callReference", D(r.callRef)},
                    {"skinny.transactionId", D(r.transactionId)},
                    {"skinny.dataLength", D(r.dataLength)},
                    {"skinny.xmldata", std::string(reinterpret_cast<const char*>(r.data),
                                                   r.dataLength)}};
        // These five words exist only in the version 1 layout, where they stand between the length
        // and the payload. The first form has no such fields for the dissector to show.
        if (m.id == SCCP_USER_TO_DEVICE_DATA_V1) {
            e.push_back({"skinny.sequenceFlag", H(r.sequenceFlag)});
            e.push_back({"skinny.displayPriority", D(r.displayPriority)});
            e.push_back({"skinny.conferenceId", D(r.conferenceId)});
            e.push_back({"skinny.appInstanceID", D(r.appInstanceId)});
            e.push_back({"skinny.routingID", D(r.routingId)});
        }
        return e;
    }
    case SCCP_FEATURE_STAT:
    case SCCP_FEATURE_STAT_V2:
        return {{"skinny.featureIndex", D(u.featureStat.instance)},
                {"skinny.featureID", H(u.featureStat.featureType)},
                {"skinny.featureTextLabel", u.featureStat.text},
                {"skinny.featureStatus", D(u.featureStat.status)}};
    // The dissector spells this field "passthruPartyID", unlike the "passThroughPartyId" of the
    // media messages. Field names are looked up exactly, so the difference must be kept.
    case SCCP_SEND_DTMF_TONE:
        return {{"skinny.tone", H(u.dtmfTone.tone)},
                {"skinny.conferenceId", D(u.dtmfTone.conferenceId)},
                {"skinny.passthruPartyID", D(u.dtmfTone.stream)}};
    case SCCP_SERVICE_URL_STAT:
        return {{"skinny.serviceURLIndex", D(u.serviceUrlStat.instance)},
                {"skinny.serviceURL", u.serviceUrlStat.url},
                {"skinny.serviceURLDisplayName", u.serviceUrlStat.displayName}};
    case SCCP_SERVICE_URL_STAT_V2:   // the dissector stops after the index
        return {{"skinny.serviceURLIndex", D(u.serviceUrlStat.instance)}};
    // Compares the mark and the call reference; the body's other words are not checked.
    case SCCP_CALL_SELECT_STAT:
        return {{"skinny.callSelectStat", D(u.callSelectStat.mark)},
                {"skinny.callReference", D(u.callSelectStat.callRef)}};
    case SCCP_BLF_SUBSCRIBE_RES:   // the dissector calls the status word the cause
        return {{"skinny.transactionId", D(u.blfSubscribeRes.subscriptionId)},
                {"skinny.cause", H(u.blfSubscribeRes.status)}};
    // The number text at the end of the body is not compared, only the identifier and the status.
    case SCCP_BLF_STATUS:
        return {{"skinny.transactionId", D(u.blfStatus.subscriptionId)},
                {"skinny.notificationStatus", D(u.blfStatus.blfStatus)}};
    // Messages without a case, such as the keep-alive acknowledge and stop tone, give an empty
    // list. expectShown() then has nothing to check, but the test still compares their id and
    // length and looks for the malformed mark.
    default:
        return {};
    }
}

// Checks each built value shows, per field in the order given.
void expectShown(const Packet& p, const Expect& expect) {
    // Groups the expected values by field name. The order of values within one field is kept and
    // checked; the order between different fields is not.
    std::map<std::string, std::vector<std::string>> want;
    for (const auto& [field, value] : expect)
        want[field].push_back(value);
    for (const auto& [field, values] : want) {
        const auto shown = p.all(field);
        // A fatal failure only leaves this function, so the remaining fields of this packet are
        // skipped while the calling test goes on. It also guards shown.front() in the message
        // below, which needs a non-empty vector.
        ASSERT_FALSE(shown.empty()) << field;
        // Marks where the next search starts. Each search begins after the previous match, so the
        // expected values must appear in order but others may stand between them. The wide-band
        // capabilities entry uses this: it names 4 of 11 codecs. A value listed twice must also be
        // shown twice.
        auto at = shown.begin();
        for (const auto& v : values) {
            at = std::find(at, shown.end(), v);
            EXPECT_TRUE(at != shown.end())
                << field << " does not show " << v << " (first shown: " << shown.front() << ")";
            // Stops before the increment below, which would step past the end of the vector. The
            // later values of this field are not reported after the first miss.
            if (at == shown.end())
                break;
            ++at;
        }
    }
}

// Checks that the dissector read the expected id, has a name for it, and saw the expected frame
// length. The length is that of id and body, the same count that framed() writes.
void expectNamedId(const Packet& p, uint32_t id, size_t length) {
    const Field* mid = p.get("skinny.messageId");
    ASSERT_NE(mid, nullptr);
    // Base 0 lets stoul accept the id in decimal or with a 0x prefix, whichever the dissector
    // prints.
    EXPECT_EQ(std::stoul(mid->show, nullptr, 0), id);
    // a named id shows as "Message ID: <Name> (<id>)"
    const std::string prefix = "Message ID: ";
    ASSERT_EQ(mid->showname.rfind(prefix, 0), 0u) << mid->showname;
    // Cuts out the text between the prefix and the first " (". If there is no parenthesis, the
    // count comes out larger than the string and substr takes the rest of the line.
    const std::string name =
        mid->showname.substr(prefix.size(), mid->showname.find(" (") - prefix.size());
    EXPECT_FALSE(name.empty()) << mid->showname;
    // An id without an entry in the dissector's table is labelled as unknown, so having some text
    // as a name is not enough.
    EXPECT_EQ(name.find("Unknown"), std::string::npos) << mid->showname;
    const Field* len = p.get("skinny.data_length");
    ASSERT_NE(len, nullptr);
    EXPECT_EQ(std::stoul(len->show), length);
}

// A private temporary directory for one capture file, removed again when the object goes out of
// scope, including when an ASSERT leaves the test early. It must outlive both the writer and the
// tshark run.
struct TempCapture {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[32] = "/tmp/sccp_tshark_XXXXXX";
    std::string path;
    TempCapture() {
        // On failure path stays empty, and the tests check for that before they open the file.
        if (mkdtemp(dir))
            path = std::string(dir) + "/capture.pcap";
    }
    ~TempCapture() {
        // Setting the variable to anything, even an empty value, keeps the capture so that it can
        // be opened by hand after a failure.
        if (getenv("SCCP_TSHARK_KEEP")) {
            printf("capture kept: %s\n", path.c_str());
            return;
        }
        // The file goes first, because rmdir removes only an empty directory.
        unlink(path.c_str());
        rmdir(dir);
    }
};

// Each message is read twice, by tshark from the capture and by sccpDecode() from the same bytes,
// and the two readings must agree. The expected values come from our decoder's result, not from
// the table of cases, so the test shows agreement between the decoders.
TEST(SccpTshark, everyDecodedMessageReadsAsTheDissectorReadsIt) {
    if (!haveTshark())
        GTEST_SKIP() << "tshark is not installed (scripts/setup installs it)";
    const auto cases = receivedMessages();
    TempCapture cap;
    ASSERT_FALSE(cap.path.empty());
    {
        // The block ends the writer's life, and so closes and flushes the file, before tshark
        // reads it.
        PcapWriter w(cap.path.c_str());
        ASSERT_NE(w.f, nullptr);
        for (const auto& c : cases)
            w.segment(framed(Bytes().u32(c.id).add(c.body).v), true);
    }
    const auto packets = parsePdml(runTshark(cap.path));
    // One segment was written per case, so equal counts let the loop below pair them by index. The
    // assertion also catches a tshark run that printed nothing or stopped early.
    ASSERT_EQ(packets.size(), cases.size());
    const SccpDecodeCtx ctx = {16, 0};
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Builds again the id and body that went into the frame. The decoder gets them without the
        // 8-byte prefix, and msg.size() is also the length the dissector must report.
        const Bytes msg = Bytes().u32(cases[i].id).add(cases[i].body);
        // A new object for each case, so no value decoded from an earlier message can satisfy a
        // later check.
        auto m = std::make_unique<SccpRxMsg>();
        // A message our decoder refuses ends the whole test here, as there would be nothing to
        // compare. The checks after it are made per message, and the loop goes on when they fail.
        ASSERT_EQ(sccpDecode(ctx, msg.data(), static_cast<uint32_t>(msg.size()), *m), SCCP_OK);
        expectNamedId(packets[i], cases[i].id, msg.size());
        EXPECT_FALSE(packets[i].malformed);
        expectShown(packets[i], decodedFields(*m));
    }
}

// The handset's direction: the builders' output is checked against fixed expectations instead of a
// second decoder. Each message is checked for its id, name, length and malformed mark; those with
// an entry in kExpect also have their fields compared.
TEST(SccpTshark, everyBuiltMessageDecodesNamedAndWhole) {
    if (!haveTshark())
        GTEST_SKIP() << "tshark is not installed (scripts/setup installs it)";
    TempCapture cap;
    ASSERT_FALSE(cap.path.empty());
    const std::string& pcap = cap.path;
    const auto msgs = sccptest::allBuiltMessages();
    {
        PcapWriter w(pcap.c_str());
        ASSERT_NE(w.f, nullptr);
        // The direction defaults to handset to server, so these go to port 2000.
        for (const auto& m : msgs)
            w.segment(framed(m.bytes));
    }
    const auto packets = parsePdml(runTshark(pcap));
    ASSERT_EQ(packets.size(), msgs.size());

    for (size_t i = 0; i < msgs.size(); ++i) {
        SCOPED_TRACE(msgs[i].name);
        const Packet& p = packets[i];
        uint32_t id;
        // Each built message starts with its id in host order. memcpy reads it without assuming
        // that the byte buffer is aligned for a 32-bit access.
        memcpy(&id, msgs[i].bytes.data(), 4);
        expectNamedId(p, id, msgs[i].bytes.size());
        // For the listed messages the malformed mark is required, not just tolerated. If a tshark
        // version reads our layout without complaint, the test fails and the entry has to go. The
        // id and length were already checked above, for these messages too.
        if (kLayoutDiffers.count(msgs[i].name))
            EXPECT_TRUE(p.malformed) << "the layouts agree now: drop it from kLayoutDiffers";
        else
            EXPECT_FALSE(p.malformed);
        // A message without an entry is no failure; it has only had the general checks. Messages
        // from kLayoutDiffers may have an entry as well, covering the fields that come before the
        // layouts part.
        auto exp = kExpect.find(msgs[i].name);
        if (exp != kExpect.end())
            expectShown(p, exp->second);
    }
}

}  // namespace
