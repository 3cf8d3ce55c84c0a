/*
 * Checks how both script environments and a static profile become a lease, and how a lease becomes
 * the network record and the resolv.conf text. Environments are plain maps behind the lookup
 * function the parsers take, so the process's own variables play no part. Many cases start from
 * one complete environment and change a few variables. Besides the resulting fields, several cases
 * check the notes, which tell whether input was mended or left out.
 */
#include "netd_lease.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace {

using Env = std::map<std::string, std::string>;

// The returned function refers to the map instead of copying it, and the pointers it hands out
// point into the map's strings. A temporary, as in envOf(with(...)), lives until the full
// expression ends, which covers a parser call; keeping the NetEnv in a variable beyond that would
// leave it dangling.
NetEnv envOf(const Env& e) {
    return [&e](const char* name) -> const char* {
        auto it = e.find(name);
        return it == e.end() ? nullptr : it->second.c_str();
    };
}

// inet_addr already gives network order, so the results compare directly with lease and record
// fields.
uint32_t ip(const char* s) { return inet_addr(s); }

// Names no TFTP server in any form, so on its own it leads to bit 16 being set. The router cases
// add siaddr to keep that bit clear. It must stay above kLeaseCases, whose entries copy it while
// the file's globals are initialised in order.
const Env kBase = {{"interface", "tiwlan0"}, {"ip", "10.9.0.100"}, {"subnet", "255.255.255.0"},
                   {"router", "10.9.0.1"}, {"dns", "10.9.0.53"}, {"domain", "site.test"},
                   {"serverid", "10.9.0.1"}};

// Takes the base by value, so kBase stays unchanged. The marker "<unset>" erases a variable, which
// the lookup then reports as nullptr; an empty string would instead count as set but empty.
Env with(Env e, const Env& more) {
    for (const auto& [k, v] : more) {
        if (v == "<unset>")
            e.erase(k);
        else
            e[k] = v;
    }
    return e;
}

// One environment and what the record must hold for it. tftp0 and tftp1 are the option 150
// addresses alone: a lease with only siaddr expects both to be 0 and yet bit 16 clear. `noted`
// asks whether there was any note, not how many.
struct LeaseCase {
    const char* what;
    Env env;
    uint32_t tftp0, tftp1;
    bool noTftpBit;
    const char* gw;
    const char* backup0;
    const char* backup1;
    size_t tftpNameLen;
    bool noted;
};

// Six characters more than the 64-byte field: 63 are kept, and the NUL takes the last byte.
const std::string k70(70, 'n');

// clang-format off
const LeaseCase kLeaseCases[] = {
    {"one option-150 address", with(kBase, {{"opt150", "0a090007"}}),
     ip("10.9.0.7"), 0, false, "10.9.0.1", "0.0.0.0", "0.0.0.0", 0, false},
    {"two option-150 addresses", with(kBase, {{"opt150", "0a0900070A090008"}}),
     ip("10.9.0.7"), ip("10.9.0.8"), false, "10.9.0.1", "0.0.0.0", "0.0.0.0", 0, false},
    {"three option-150 addresses keep the first two", with(kBase, {{"opt150", "0a0900070a0900080a090009"}}),
     ip("10.9.0.7"), ip("10.9.0.8"), false, "10.9.0.1", "0.0.0.0", "0.0.0.0", 0, true},
    {"option 150 of odd length is left out whole", with(kBase, {{"opt150", "0a09000"}}),
     0, 0, true, "10.9.0.1", "0.0.0.0", "0.0.0.0", 0, true},
    {"option 150 of five bytes is left out whole", with(kBase, {{"opt150", "0a0900070a"}}),
     0, 0, true, "10.9.0.1", "0.0.0.0", "0.0.0.0", 0, true},
    {"option 150 that is not hexadecimal is left out", with(kBase, {{"opt150", "0a09zz07"}}),
     0, 0, true, "10.9.0.1", "0.0.0.0", "0.0.0.0", 0, true},
    {"a 70-character option 66 is cut to its field", with(kBase, {{"tftp", k70}}),
     0, 0, false, "10.9.0.1", "0.0.0.0", "0.0.0.0", 63, true},
    {"no router: no default gateway", with(kBase, {{"router", "<unset>"}, {"siaddr", "10.9.0.1"}}),
     0, 0, false, "0.0.0.0", "0.0.0.0", "0.0.0.0", 0, true},
    {"three routers: the first is the gateway, the others backups",
     with(kBase, {{"router", "10.9.0.1 10.9.0.2 10.9.0.3"}, {"siaddr", "10.9.0.1"}}),
     0, 0, false, "10.9.0.1", "10.9.0.2", "10.9.0.3", 0, false},
    {"no TFTP option and no siaddr set bit 16", kBase,
     0, 0, true, "10.9.0.1", "0.0.0.0", "0.0.0.0", 0, false},
    {"siaddr alone is a TFTP server", with(kBase, {{"siaddr", "10.9.0.4"}}),
     0, 0, false, "10.9.0.1", "0.0.0.0", "0.0.0.0", 0, false},
    {"a malformed router word is left out", with(kBase, {{"router", "10.9.0.1 bogus"}, {"siaddr", "10.9.0.1"}}),
     0, 0, false, "10.9.0.1", "0.0.0.0", "0.0.0.0", 0, true},
};
// clang-format on

std::string dotted(uint32_t a) {
    // inet_ntoa reuses one static buffer; returning a std::string copies the text before the next
    // call overwrites it.
    in_addr in{a};
    return inet_ntoa(in);
}

TEST(NetdLease, UdhcpcEnvironmentsGiveTheRecordTheirFieldsCutAndTerminated) {
    // Each udhcpc environment becomes a record whose TFTP, router and name fields follow the
    // lease, whatever was malformed or too long in it.
    for (const LeaseCase& c : kLeaseCases) {
        SCOPED_TRACE(c.what);
        NetLease lease;
        NetNotes notes;
        // ASSERT leaves the whole test, so one refused environment also ends the cases after it;
        // the trace text names the case.
        ASSERT_EQ(netLease_fromUdhcpc(envOf(c.env), lease, notes), 0);
        NetworkSettings rec;
        std::memset(&rec, 0xA5, sizeof rec);
        netLease_toRecord(lease, NET_DHCP_BOUND, nullptr, rec);
        EXPECT_EQ(rec.state, 4u);
        EXPECT_EQ(rec.my_ip_addr, ip("10.9.0.100"));
        EXPECT_EQ(rec.subnet_mask, ip("255.255.255.0"));
        EXPECT_EQ(rec.tftp_addr[0], c.tftp0);
        EXPECT_EQ(rec.tftp_addr[1], c.tftp1);
        EXPECT_EQ((rec.status & kNetNoDhcpTftp) != 0, c.noTftpBit);
        EXPECT_EQ(dotted(rec.defaultgw), c.gw);
        EXPECT_EQ(dotted(rec.gw_backup[0]), c.backup0);
        EXPECT_EQ(dotted(rec.gw_backup[1]), c.backup1);
        EXPECT_EQ(rec.dns_addr[0], ip("10.9.0.53"));
        EXPECT_EQ(rec.dhcp_server, ip("10.9.0.1"));
        EXPECT_STREQ(rec.domain_name, "site.test");
        // With the 0xA5 fill, this holds for an empty or short name only if the rest of the field
        // is zeroed too, not just the byte after the text.
        EXPECT_EQ(rec.tftp_name[sizeof rec.tftp_name - 1], '\0');
        EXPECT_EQ(std::strlen(rec.tftp_name), c.tftpNameLen);
        EXPECT_EQ(rec.tftp_alt[0], 0u);
        EXPECT_EQ(!notes.empty(), c.noted) << (notes.empty() ? "" : notes[0]);
    }
}

TEST(NetdLease, ALeaseWithoutAUsableAddressIsRefused) {
    // A lease with no address, a malformed one, or the other form's names is not used.
    for (const Env& e : {with(kBase, {{"ip", "<unset>"}}), with(kBase, {{"ip", "10.9.0"}}),
                         Env{{"interface", "tiwlan0"}, {"reason", "BOUND"}, {"new_ip_address", "10.9.0.5"}}}) {
        NetLease lease;
        NetNotes notes;
        EXPECT_EQ(netLease_fromUdhcpc(envOf(e), lease, notes), -1);
        EXPECT_FALSE(notes.empty());
    }
}

TEST(NetdLease, AMissingMaskTakesTheAddressClassAndEightDnsServersAreKept) {
    // Without a subnet the class mask is used; servers past the record's eight are cut.
    Env e = with(kBase, {{"subnet", "<unset>"},
                         {"dns", "1.1.1.1 1.1.1.2 1.1.1.3 1.1.1.4 1.1.1.5 1.1.1.6 1.1.1.7 1.1.1.8 1.1.1.9"}});
    NetLease lease;
    NetNotes notes;
    ASSERT_EQ(netLease_fromUdhcpc(envOf(e), lease, notes), 0);
    EXPECT_EQ(lease.mask, ip("255.0.0.0"));
    EXPECT_EQ(lease.dnsCount, 8);
    // One note for the missing mask and one for the ninth server.
    EXPECT_EQ(notes.size(), 2u);
}

TEST(NetdLease, TheSelectedProfileGivesTheAlternatePairOnlyWithStaticTftp) {
    // tftp_alt comes from the profile's tftpServers when useStaticTftp is set, else stays 0.
    NetLease lease;
    NetNotes notes;
    ASSERT_EQ(netLease_fromUdhcpc(envOf(kBase), lease, notes), 0);
    NetworkProfile p{};
    p.tftpServers[0] = ip("10.8.0.1");
    p.tftpServers[1] = ip("10.8.0.2");
    NetworkSettings rec{};
    netLease_toRecord(lease, NET_DHCP_BOUND, &p, rec);
    // The profile is passed and has servers, but its flag is still 0, so the pair must not be
    // taken over.
    EXPECT_EQ(rec.tftp_alt[0], 0u);
    p.useStaticTftp = 1;
    netLease_toRecord(lease, NET_DHCP_BOUND, &p, rec);
    EXPECT_EQ(rec.tftp_alt[0], ip("10.8.0.1"));
    EXPECT_EQ(rec.tftp_alt[1], ip("10.8.0.2"));
    // The record now holds both lease fields and the profile's pair, so one call shows what is
    // cleared and what is kept.
    netLease_clearRecord(rec);
    EXPECT_EQ(rec.my_ip_addr, 0u);
    EXPECT_EQ(rec.dns_addr[0], 0u);
    EXPECT_EQ(rec.domain_name[0], '\0');
    EXPECT_EQ(rec.tftp_alt[1], ip("10.8.0.2"));
}

TEST(NetdLease, AStaticProfileBecomesALease) {
    // The profile's address, mask, gateways, DNS servers and domain are what a lease would give.
    NetworkProfile p{};
    p.useStaticDhcp = 1;
    p.ipAddr = ip("10.7.0.9");
    p.subnetMask = ip("255.255.0.0");
    p.gateways[0] = ip("10.7.0.1");
    // Slot 1 stays 0 on purpose: empty slots are skipped and the rest moves up, so gateways[2]
    // becomes routers[1] and the count is 2.
    p.gateways[2] = ip("10.7.0.3");
    p.dnsServers[0] = ip("10.7.0.53");
    std::memset(p.domainName, 'd', sizeof p.domainName);  // unterminated
    NetLease lease;
    NetNotes notes;
    ASSERT_EQ(netLease_fromProfile(p, lease, notes), 0);
    EXPECT_EQ(lease.ip, ip("10.7.0.9"));
    EXPECT_EQ(lease.mask, ip("255.255.0.0"));
    ASSERT_EQ(lease.routerCount, 2);
    EXPECT_EQ(lease.routers[1], ip("10.7.0.3"));
    EXPECT_EQ(lease.dnsCount, 1);
    EXPECT_EQ(std::strlen(lease.domain), 63u);
    // A zero address counts as none, even with the other fields still filled in.
    p.ipAddr = 0;
    EXPECT_EQ(netLease_fromProfile(p, lease, notes), -1);
}

TEST(NetdLease, TheProvfetchFormGivesAReasonAndTheInterfaceAddresses) {
    // DECONFIGURE and the state names are understood; BOUND without servers names none; an
    // unknown reason, no reason at all (udhcpc's names) or no address is refused.
    NetProvReason r{};
    NetLease lease;
    NetNotes notes;
    // DECONFIGURE needs no address, unlike the state names below.
    EXPECT_EQ(netLease_fromProvfetch(envOf({{"reason", "DECONFIGURE"}}), r, lease, notes), 0);
    EXPECT_EQ(r, NetProvReason::Deconfigure);
    Env bound = {{"reason", "BOUND"}, {"new_ip_address", "10.9.0.100"}, {"new_subnet_mask", "255.255.255.0"},
                 {"new_routers", "10.9.0.1 10.9.0.2"}, {"new_domain_name", "site.test"}};
    ASSERT_EQ(netLease_fromProvfetch(envOf(bound), r, lease, notes), 0);
    EXPECT_EQ(r, NetProvReason::Configure);
    EXPECT_EQ(lease.ip, ip("10.9.0.100"));
    EXPECT_EQ(lease.routerCount, 2);
    EXPECT_EQ(lease.dnsCount, 0);
    EXPECT_EQ(netLease_fromProvfetch(envOf(with(bound, {{"reason", "SHUTDOWN"}})), r, lease, notes), -1);
    EXPECT_EQ(netLease_fromProvfetch(envOf(kBase), r, lease, notes), -1);
    EXPECT_EQ(netLease_fromProvfetch(envOf(with(bound, {{"new_ip_address", "<unset>"}})), r, lease, notes), -1);
    // Runs from DISABLED (0) to RESYNCH (7); NET_DHCP_STATES is the count, not a state. A state
    // name added to the table must be accepted as a reason too.
    for (uint32_t s = 0; s < NET_DHCP_STATES; ++s)
        EXPECT_EQ(netLease_fromProvfetch(envOf(with(bound, {{"reason", netLease_stateName(s)}})), r, lease, notes),
                  0);
}

TEST(NetdLease, ResolvConfNamesTheServersAndOnlyAPlainDomain) {
    // A domain that could add lines to resolv.conf is not written as the search domain.
    NetLease lease;
    lease.dnsCount = 2;
    lease.dns[0] = ip("10.9.0.53");
    lease.dns[1] = ip("10.9.0.54");
    std::strcpy(lease.domain, "site.test");
    EXPECT_EQ(netLease_resolvConf(lease),
              "# written by the handset's DHCP client script\nsearch site.test\nnameserver 10.9.0.53\n"
              "nameserver 10.9.0.54\n");
    std::strcpy(lease.domain, "x\nnameserver 6.6.6.6");
    // Searching the whole text catches the address both on a line of its own and inside a "search"
    // line.
    EXPECT_EQ(netLease_resolvConf(lease).find("6.6.6.6"), std::string::npos);
}

TEST(NetdLease, InterfaceNamesArePlain) {
    // Only a plain name up to 15 characters names an interface.
    EXPECT_TRUE(netLease_validIfname("tiwlan0"));
    // The fourth name has 16 characters, one too many. The last consists only of permitted
    // characters and is still refused, so checking characters and length alone is not enough.
    for (const char* bad : {"", "../x", "a b", "0123456789abcdef", ".."})
        EXPECT_FALSE(netLease_validIfname(bad)) << bad;
    EXPECT_FALSE(netLease_validIfname(nullptr));
}

}  // namespace
