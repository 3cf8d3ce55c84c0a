// The end steps on the fake site: the DHCP script's environment and results,
// the gratuitous-ARP cases, and the Java services installed, kept, updated
// and removed against the list kept from before the run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "pf_fake.h"

namespace {

using Lines = std::vector<std::string>;

uint32_t ip(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// pfDhcpEnvironment fills a table of fixed-width rows and gives the number it used. The first n
// rows become strings, which makes a whole environment comparable at once, order included; a null
// net is passed through as it is.
Lines environment(const NetworkSettings* net) {
    char env[kPfEnvMax][kPfEnvWidth] = {};
    int n = pfDhcpEnvironment(net, "tiwlan0", env);
    return Lines(env, env + n);
}

// The script's environment from network records: the routers are the gateway
// then the non-zero backups, the DNS servers the non-zero entries; PATH never
// holds ".".
TEST(PfDhcpScript, TheEnvironmentFollowsTheNetworkRecord) {
    // These two entries come first for a null record as well as for a filled one; after them a
    // null record gives the DECONFIGURE reason and nothing more.
    const Lines head = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "interface=tiwlan0"};
    EXPECT_EQ(environment(nullptr), (Lines{head[0], head[1], "reason=DECONFIGURE"}));

    struct Case {
        const char* what;
        void (*fill)(NetworkSettings&);
        Lines tail;
    };
    const Case cases[] = {
        {"no gateway, no DNS", [](NetworkSettings&) {}, {}},
        {"gateways with holes",
         [](NetworkSettings& n) {
             n.defaultgw = ip("10.0.0.1");
             n.gw_backup[1] = ip("10.0.0.3");
             n.gw_backup[6] = ip("10.0.0.9");
         },
         {"new_routers=10.0.0.1 10.0.0.3 10.0.0.9"}},
        {"backups without a gateway", [](NetworkSettings& n) { n.gw_backup[0] = ip("10.0.0.3"); },
         {}},
        {"eight DNS servers",
         [](NetworkSettings& n) {
             for (int i = 0; i < 8; ++i)
                 n.dns_addr[i] = ip(("10.9.0." + std::to_string(i + 1)).c_str());
         },
         {"new_domain_name_servers=10.9.0.1 10.9.0.2 10.9.0.3 10.9.0.4 10.9.0.5 10.9.0.6 "
          "10.9.0.7 10.9.0.8"}},
        {"a first DNS of zero", [](NetworkSettings& n) { n.dns_addr[1] = ip("10.9.0.2"); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NetworkSettings n{};
        n.state = 4;
        n.my_ip_addr = ip("10.0.0.20");
        n.subnet_mask = ip("255.255.255.0");
        std::strcpy(n.domain_name, "example.test");
        c.fill(n);
        Lines want = {head[0], head[1], "reason=BOUND", "new_ip_address=10.0.0.20",
                      "new_domain_name=example.test", "new_subnet_mask=255.255.255.0"};
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(environment(&n), want);
    }
    NetworkSettings n{};
    n.state = 99;
    // Filling all 64 bytes leaves the copy nothing but the field's size to stop at, and the
    // expected value is exactly 64 letters. The name is at index 4 because new_ip_address stands
    // at 3 even for a zero address.
    std::memset(n.domain_name, 'd', sizeof n.domain_name);   // no NUL in the field
    Lines got = environment(&n);
    EXPECT_EQ(got[2], "reason=UNKNOWN");
    EXPECT_EQ(got[4], "new_domain_name=" + std::string(64, 'd'));
    for (const auto& l : got) {
        if (l.rfind("PATH=", 0) != 0)
            continue;
        for (const char* dir : {"=.:", ":.:", ":."}) {
            EXPECT_EQ(l.find(dir), std::string::npos) << l;
        }
    }
}

// A script that ends normally gives 1 whatever its status; one killed by a
// signal gives 0; the script gets the path alone and the environment above.
TEST(PfDhcpScript, TheResultsOfAScriptRun) {
    struct Case {
        const char* body;
        int result;
    };
    const Case cases[] = {{"exit 0", 1}, {"exit 3", 1}, {"kill -9 $$", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        PfFake f;
        const std::string script = f.path("/script");
        // printf repeats its format for each argument, so the path and the argument count come out
        // as the path, a bar, 0 and a bar. The case's body goes last, so both record files are
        // written before the script exits or kills itself.
        PfFake::write(script, "#!/bin/sh\nprintf '%s|' \"$0\" \"$#\" > " + f.path("/args") +
                                  "\nenv > " + f.path("/env") + "\n" + c.body + "\n");
        chmod(script.c_str(), 0755);
        f.run.dhcpScript = script.c_str();
        NetworkSettings n{};
        n.state = 5;
        n.my_ip_addr = ip("10.1.0.2");
        EXPECT_EQ(runDhcpScript(&f.run, &n, "tiwlan0"), c.result);
        EXPECT_EQ(PfFake::read(f.path("/args")), script + "|0|");
        const std::string env = PfFake::read(f.path("/env"));
        EXPECT_NE(env.find("reason=RENEWING\n"), std::string::npos) << env;
        EXPECT_NE(env.find("new_ip_address=10.1.0.2\n"), std::string::npos);
        EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos);
        EXPECT_TRUE(f.logged("parent:wait done"));
        // The script writes its files with >, so the second run replaces the environment of the
        // first and the next read sees the deconfigure run alone.
        EXPECT_EQ(runDhcpScriptDeconfigure(&f.run, "tiwlan0"), c.result);
        EXPECT_NE(PfFake::read(f.path("/env")).find("reason=DECONFIGURE\n"), std::string::npos);
        EXPECT_TRUE(f.logged("deconfigure(tiwlan0)"));
    }
}

// The four cases of the switch and the missing node.
TEST(PfGarp, TheSwitchFollowsTheSettingAndSwitchingOnRunsTheScriptTwice) {
    struct Case {
        const char* what;
        bool present;
        const char* node;
        uint32_t setting;
        Lines writes;
        bool scripts;
        const char* line;
    };
    // A setting of 0 asks for the node to be enabled and 1 for it to be disabled. A write happens
    // when the node disagrees with the setting, and the node's text is matched without regard to
    // case or line ending.
    const Case cases[] = {
        {"disabled, 0: switched on", true, "disabled\n", 0, {"enable"}, true, "Enabling GARP"},
        {"DISABLED, 0: switched on", true, "DISABLED\r\n", 0, {"enable"}, true, "Enabling GARP"},
        {"enabled, 1: switched off", true, "enabled\n", 1, {"disable"}, false, "Disabling GARP"},
        {"enabled, 0: nothing", true, "enabled\n", 0, {}, false, nullptr},
        {"disabled, 1: nothing", true, "disabled\n", 1, {}, false, nullptr},
        {"no node", false, "", 0, {}, false, "Varlo GARP is not compiled into kernel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PfFake f;
        const std::string script = f.path("/script");
        // Appending keeps both runs in one file in the order they happened, and grep lets only the
        // reason and the DNS line through.
        PfFake::write(script, "#!/bin/sh\nenv | grep -E '^(reason|new_domain_name_servers)=' >> " +
                                  f.path("/runs") + "\n");
        chmod(script.c_str(), 0755);
        f.run.dhcpScript = script.c_str();
        f.garpPresent = c.present;
        f.garp = c.node;
        f.sccp.gEnableGARP = c.setting;
        f.net.state = 4;
        // Set so that a DNS line would show up in the recorded runs. The expected lines hold none,
        // so the BOUND run goes without the DNS servers although the record has one.
        f.net.dns_addr[0] = ip("10.9.0.1");
        setGarpMode(&f.run);
        EXPECT_EQ(f.garpWrites, c.writes);
        EXPECT_EQ(PfFake::lines(f.path("/runs")),
                  c.scripts ? (Lines{"reason=DECONFIGURE", "reason=BOUND"}) : Lines{});
        if (c.line) {
            EXPECT_TRUE(f.logged(c.line));
        }
        EXPECT_EQ(f.logged("Enabling GARP") || f.logged("Disabling GARP"), !c.writes.empty());
    }
}

ServiceEntry service(const char* name, const char* version, const char* id = "",
                     const char* url = nullptr) {
    ServiceEntry e{};
    // Category 1 marks a Java service; the last case of the table sets 0 to get an entry that is
    // passed over.
    e.category = 1;
    std::strcpy(e.name, name);
    std::strcpy(e.vendor, "Acme");
    // The temporary string lives to the end of this statement, long enough for snprintf to copy
    // it.
    std::snprintf(e.url, sizeof e.url, "%s", url ? url : (std::string("http://s/") + name).c_str());
    std::strcpy(e.version, version);
    std::strcpy(e.id, id);
    return e;
}

// Clears the whole list first, so no entry of a former list stays behind the new count. The
// entries have to fit the fixed services array.
void setList(ServicesSettings& list, const std::vector<ServiceEntry>& entries) {
    std::memset(&list, 0, sizeof list);
    list.numOfServices = static_cast<uint32_t>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        list.services[i] = entries[i];
}

// Each case: the list before the run, the list the device file stored, and
// what was installed, which ids were stored and which uninstalled.
TEST(PfServices, TheInstalledSuitesFollowTheList) {
    struct Case {
        const char* what;
        std::vector<ServiceEntry> old, fresh;
        Lines installs;
        std::vector<std::pair<int, std::string>> ids;
        Lines uninstalls;
    };
    // Installing and storing an id are separate. An unchanged suite is not installed, but its
    // fresh entry has no id, so ID1 is carried over from the old one. An old url ending in ma
    // matches the new one ending in mail, as its beginning. A version change from 1.0 to 2.0
    // installs again under the kept ID1, a suite without a version is installed even if it was
    // there before, and ID2, found in the old list alone, is uninstalled.
    const Case cases[] = {
        {"a new suite", {}, {service("mail", "1.0")}, {"0 http://s/mail Acme 1.0"}, {{0, ""}}, {}},
        {"an unchanged suite", {service("mail", "1.0", "ID1")}, {service("mail", "1.0")}, {},
         {{0, "ID1"}}, {}},
        {"a longer url than the old one still matches",
         {service("mail", "1.0", "ID1", "http://s/ma")}, {service("mail", "1.0")}, {},
         {{0, "ID1"}}, {}},
        {"a changed version: installed again from the old id",
         {service("mail", "1.0", "ID1")}, {service("mail", "2.0")},
         {"0 http://s/mail Acme 2.0"}, {{0, "ID1"}}, {}},
        {"a suite gone from the list", {service("mail", "1.0", "ID1"), service("news", "1", "ID2")},
         {service("mail", "1.0")}, {}, {{0, "ID1"}}, {"ID2"}},
        {"no version, installed before without one", {service("mail", "", "ID1")},
         {service("mail", "")}, {"0 http://s/mail Acme "}, {{0, "ID1"}}, {}},
        {"no version, never installed", {}, {service("mail", "")}, {"0 http://s/mail Acme "},
         {{0, ""}}, {}},
        {"not a Java service", {}, {[] {
             ServiceEntry e = service("web", "1");
             e.category = 0;
             return e;
         }()},
         {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PfFake f;
        ServicesSettings old{};
        setList(old, c.old);
        setList(f.services, c.fresh);
        EXPECT_EQ(installServices(&f.run, &old), 0);
        EXPECT_EQ(f.installs(), c.installs);
        EXPECT_EQ(f.idUpdates, c.ids);
        EXPECT_EQ(f.uninstalls, c.uninstalls);
        Lines prompts(c.installs.size(), "8004");
        prompts.push_back("7986");
        EXPECT_EQ(f.prompts(), prompts);
        EXPECT_TRUE(f.logged("Unsubscribed Midlet suite removal done"));
    }
}

// An installer that hangs is killed at the limit and the next suite is
// installed; a failing one is logged and the rest carried on.
TEST(PfServices, AHangingInstallerIsKilledAtTheLimitAndAFailingOneLogged) {
    PfFake f;
    // The installer would hang for 30 seconds and the limit is 300 ms. Two kills need little more
    // than twice the limit, while waiting out even one hang would pass the 20 seconds allowed, so
    // the bound tells the two apart without being tight.
    f.installHangSeconds = 30;
    f.run.installLimitMs = 300;
    setList(f.services, {service("a", "1"), service("b", "1")});
    ServicesSettings old{};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(installServices(&f.run, &old), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(f.installs(), (Lines{"0 http://s/a Acme 1", "1 http://s/b Acme 1"}));
    EXPECT_TRUE(f.logged("Downloading MIDlet time limit exceeded, Forcibly Killing the MIDlet "
                         "Application installation..."));

    // A failing installer does not stop the list: both suites are tried, the closing prompt comes
    // and the result is 0.
    PfFake g;
    g.installResult = 1;
    setList(g.services, {service("a", "1"), service("b", "1")});
    EXPECT_EQ(installServices(&g.run, &old), 0);
    EXPECT_EQ(g.installs().size(), 2u);
    EXPECT_TRUE(g.logged("Installing Java Midlet a failed (status 1)\n"));
    EXPECT_EQ(g.prompts().back(), "7986");

    PfFake h;
    h.servicesOk = false;
    EXPECT_EQ(installServices(&h.run, &old), -1);
    EXPECT_TRUE(h.logged("Error reading Services settings"));
}

}  // namespace
