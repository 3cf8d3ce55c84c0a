// A fake provisioning site for provfetch's unit tests: a server of named
// files (by remote name and file kind), the settings blocks, the status
// record and everything the sequence posts, all in memory, with local paths
// under a temporary root.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "encfile.h"
#include "provfetch.h"
#include "xml_schema.h"

// Supplies the callbacks and state behind a PfRun, so the fetch functions run against memory and a
// temporary folder. The constructor fills the ops table with captureless lambdas that cast the
// user pointer back to this object; they answer from the fields a test has set and append what
// they were asked to the recording vectors. A test sets fields or calls serve and fail, passes
// &run to a fetch function, then checks the vectors, the settings blocks and the files under root.
// The destructor frees the parse context and removes the folder.
struct PfFake {
    struct File {
        int status = 0;        // 0: served; else the TFTP status given
        std::string content;
    };
    struct Request {
        std::string remote;
        std::string local;
        // 1 asks for the ".sgn" name and 2 for ".enc.sgn"; other values ask for the plain name.
        int kind;
    };
    std::map<std::string, File> server;   // key: remote name + ".sgn" / ".enc.sgn"
    std::vector<Request> requests;
    bool silent = false;                  // every request times out (11)
    // Compared with the bare remote name, so the kind of the request makes no difference; empty
    // turns it off.
    std::string silentFrom;               // from this name on, every request times out
    int ctlResult = 4;
    int ctlTftpStatus = 0;
    int setModeResult = 0;
    std::vector<int> modes;
    bool macOk = true;
    uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    UISettings ui{};
    // When false, getUI still copies the block out and only its return value turns to 0.
    bool uiOk = true;
    bool uiWriteOk = true;
    SecuritySettings sec{};
    bool servicesOk = true;
    StatusInfo status{};
    int tftpStatusWrites = 0;
    std::vector<uint32_t> decrypt;        // every decryption status written
    std::vector<uint32_t> commits;
    std::vector<std::pair<uint32_t, std::string>> messages;
    std::vector<uint32_t> gui;
    std::vector<std::string> imports;     // contents of the files imported
    std::vector<std::string> logs;
    // The blocks the apply writes.
    URLSettings url{};
    GlobalModeSettings globalMode{};
    SCCPSettings sccp{};
    bool sccpOk = true;
    WlanProfile wlan{};
    int wlanIndex = 2;                    // the selected profile; -1: none
    std::vector<int> wlanWrites;          // index of every profile write
    MiscSettings misc{};
    ServicesSettings services{};
    // updateServiceId changes services but not this copy, so the two can differ after an id
    // update.
    ServicesSettings stored{};            // the last list written whole (the apply's)
    int securityWrites = 0;
    int servicesWrites = 0;
    std::vector<uint32_t> loadServers;
    struct Entity {
        std::string op;                   // "del", "add", "srst"
        int type;
        std::string address, name, cert;
    };
    std::vector<Entity> entities;
    int restarts = 0;
    std::vector<std::string> zeroized;
    // Gratuitous ARP and the phone services.
    bool garpPresent = false;
    std::string garp;                     // what the node reads
    std::vector<std::string> garpWrites;
    NetworkSettings net{};
    int netResult = 0;
    std::vector<std::pair<int, std::string>> idUpdates;
    std::vector<std::string> uninstalls;
    int installResult = 0;                // the installer child's result
    unsigned installHangSeconds = 0;
    // The installer runs in a child: installs and prompts go to files under root.
    std::vector<std::string> installs() const { return lines(path("/installs")); }
    std::vector<std::string> prompts() const { return lines(path("/prompts")); }
    // A missing file reads as empty text and so gives an empty list, which means "no installs"
    // needs no special case.
    static std::vector<std::string> lines(const std::string& p) {
        std::vector<std::string> out;
        std::istringstream in(read(p));
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    // The stream is a temporary, closed at the end of the statement, so the line is in the file
    // before the caller goes on.
    static void append(const std::string& p, const std::string& line) {
        std::ofstream(p, std::ios::binary | std::ios::app) << line << "\n";
    }
    std::string root;
    FILE* quiet = nullptr;

    PfOps ops{};
    PfRun run;

    // The suffix keeps the variants of one file apart: "Ringlist.xml" with kind 1 becomes
    // "Ringlist.xml.sgn", with kind 2 "Ringlist.xml.enc.sgn".
    static std::string key(const std::string& remote, int kind) {
        return remote + (kind == 1 ? ".sgn" : kind == 2 ? ".enc.sgn" : "");
    }

    // Serving the same name and kind again replaces the earlier entry, including one set by fail.
    // Other kinds are untouched: a file served with kind 0 is still not found when asked for with
    // kind 1.
    void serve(const std::string& remote, const std::string& content, int kind = 0) {
        server[key(remote, kind)] = File{0, content};
    }
    // The status must not be 0, since getFile would then count the entry as served and write an
    // empty file.
    void fail(const std::string& remote, int tftpStatus, int kind = 0) {
        server[key(remote, kind)] = File{tftpStatus, ""};
    }

    // Plain concatenation, so p has to begin with a slash: "/etc" gives root + "/etc".
    std::string path(const std::string& p) const { return root + p; }

    // A file that cannot be opened gives "", just as an empty one does; use exists to tell them
    // apart.
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Replaces any earlier content. Parent folders are not created, and a file that cannot be
    // opened is passed over without an error.
    static void write(const std::string& p, const std::string& data) {
        std::ofstream(p, std::ios::binary) << data;
    }
    bool exists(const std::string& p) const { return access(path(p).c_str(), F_OK) == 0; }

    // Matches a part of any one log line, so a test may leave out the beginning or the end; text
    // spread over two entries is not found.
    bool logged(const std::string& text) const {
        for (const auto& l : logs)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Gives keys instead of bare names, in the order of the requests, so one list shows both which
    // file and which variant was tried.
    std::vector<std::string> asked() const {
        std::vector<std::string> out;
        for (const auto& r : requests)
            out.push_back(key(r.remote, r.kind));
        return out;
    }

    PfFake() {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable
        // array.
        char tmpl[] = "/tmp/provfetch-test-XXXXXX";
        root = mkdtemp(tmpl);
        // mkdir makes one level at a time, so each parent stands before its children, such as
        // "/flash0/sec" before "/flash0/sec/lsc0".
        for (const char* d : {"/etc", "/var", "/var/tmp", "/var/etc", "/flash0", "/flash0/sec",
                              "/flash0/sec/lsc0"})
            mkdir((root + d).c_str(), 0755);
        ops.user = this;
        // The return value is 0 on every path; the outcome travels only through *st.
        ops.getFile = [](void* u, const char* remote, const char* local, int kind, int* st) {
            auto* f = static_cast<PfFake*>(u);
            // Recorded before the outcome is decided, so requests that time out or find nothing
            // are counted too.
            f->requests.push_back({remote, local, kind});
            // Reaching silentFrom latches silent: with it set to "B", a first request for "A" is
            // answered, but "B" and everything after it, "A" included, gives 11.
            if (f->silent || (!f->silentFrom.empty() && f->silentFrom == remote))
                f->silent = true;
            if (f->silent) {
                *st = 11;
                return 0;
            }
            // A name and kind with no entry gives status 2, and no local file is written.
            auto it = f->server.find(key(remote, kind));
            if (it == f->server.end()) {
                *st = 2;
                return 0;
            }
            *st = it->second.status;
            // The local name comes without the root, such as "/var/tmp/Ringlist.xml", and root is
            // put in front here.
            if (*st == 0)
                write(f->root + local, it->second.content);
            return 0;
        };
        ops.ctlUpdate = [](void* u, int* st) {
            auto* f = static_cast<PfFake*>(u);
            *st = f->ctlTftpStatus;
            return f->ctlResult;
        };
        ops.setMode = [](void* u, int mode) {
            auto* f = static_cast<PfFake*>(u);
            f->modes.push_back(mode);
            return f->setModeResult;
        };
        // The path is opened as given, so unlike getFile's local name it must already include the
        // root. The content is taken now, so tests can check it even if the file is gone later.
        ops.importXml = [](void* u, const char* p) {
            auto* f = static_cast<PfFake*>(u);
            f->imports.push_back(read(p));
            return 1;
        };
        ops.getMac = [](void* u, uint8_t m[6]) {
            auto* f = static_cast<PfFake*>(u);
            std::memcpy(m, f->mac, 6);
            return f->macOk ? 0 : -1;
        };
        ops.getUI = [](void* u, UISettings* out) {
            auto* f = static_cast<PfFake*>(u);
            *out = f->ui;
            return f->uiOk ? 1 : 0;
        };
        ops.setUI = [](void* u, const UISettings* in) {
            auto* f = static_cast<PfFake*>(u);
            if (f->uiWriteOk)
                f->ui = *in;
            return f->uiWriteOk ? 1 : 0;
        };
        ops.getSecurity = [](void* u, SecuritySettings* out) {
            *out = static_cast<PfFake*>(u)->sec;
            return 1;
        };
        ops.getServices = [](void* u, ServicesSettings* out) {
            auto* f = static_cast<PfFake*>(u);
            *out = f->services;
            return f->servicesOk ? 1 : 0;
        };
        ops.getStatus = [](void* u, StatusInfo* out) {
            *out = static_cast<PfFake*>(u)->status;
            return 1;
        };
        ops.setTftpStatus = [](void* u, const StatusInfo* in) {
            auto* f = static_cast<PfFake*>(u);
            f->status = *in;
            ++f->tftpStatusWrites;
            return 1;
        };
        ops.setDecryptStatus = [](void* u, uint32_t v) {
            static_cast<PfFake*>(u)->decrypt.push_back(v);
            return 1;
        };
        ops.commit = [](void* u, uint32_t subId) {
            static_cast<PfFake*>(u)->commits.push_back(subId);
            return 1;
        };
        // A null text is stored as an empty string, because a std::string cannot be built from a
        // null pointer.
        ops.statusMessage = [](void* u, uint32_t phrase, const char* text) {
            static_cast<PfFake*>(u)->messages.emplace_back(phrase, text ? text : "");
            return 1;
        };
        ops.postGui = [](void* u, uint32_t kind) {
            static_cast<PfFake*>(u)->gui.push_back(kind);
            return 1;
        };
        ops.getURL = [](void* u, URLSettings* out) {
            *out = static_cast<PfFake*>(u)->url;
            return 1;
        };
        ops.setURL = [](void* u, const URLSettings* in) {
            static_cast<PfFake*>(u)->url = *in;
            return 1;
        };
        ops.getGlobalMode = [](void* u, GlobalModeSettings* out) {
            *out = static_cast<PfFake*>(u)->globalMode;
            return 1;
        };
        ops.setGlobalMode = [](void* u, const GlobalModeSettings* in) {
            static_cast<PfFake*>(u)->globalMode = *in;
            return 1;
        };
        ops.getSCCP = [](void* u, SCCPSettings* out) {
            auto* f = static_cast<PfFake*>(u);
            *out = f->sccp;
            return f->sccpOk ? 1 : 0;
        };
        ops.setSCCP = [](void* u, const SCCPSettings* in) {
            static_cast<PfFake*>(u)->sccp = *in;
            return 1;
        };
        // With a negative wlanIndex the profile and index are still filled in; only the 0 result
        // says that none is selected.
        ops.getSelectedWlan = [](void* u, WlanProfile* out, int* index) {
            auto* f = static_cast<PfFake*>(u);
            *out = f->wlan;
            *index = f->wlanIndex;
            return f->wlanIndex >= 0 ? 1 : 0;
        };
        // There is one profile whatever the index, so a write to any index replaces it; wlanWrites
        // shows which index was meant.
        ops.setWlan = [](void* u, const WlanProfile* in, int index) {
            auto* f = static_cast<PfFake*>(u);
            f->wlan = *in;
            f->wlanWrites.push_back(index);
            return 1;
        };
        ops.setSecurity = [](void* u, const SecuritySettings* in) {
            auto* f = static_cast<PfFake*>(u);
            f->sec = *in;
            ++f->securityWrites;
            return 1;
        };
        ops.getMisc = [](void* u, MiscSettings* out) {
            *out = static_cast<PfFake*>(u)->misc;
            return 1;
        };
        ops.setMisc = [](void* u, const MiscSettings* in) {
            static_cast<PfFake*>(u)->misc = *in;
            return 1;
        };
        ops.setServices = [](void* u, const ServicesSettings* in) {
            auto* f = static_cast<PfFake*>(u);
            f->services = *in;
            f->stored = *in;
            ++f->servicesWrites;
            return 1;
        };
        ops.setLoadServer = [](void* u, uint32_t address) {
            static_cast<PfFake*>(u)->loadServers.push_back(address);
            return 1;
        };
        // A null address is kept as "(null)", so a test can tell it from an empty one.
        ops.delEntity = [](void* u, int type, const char* address) {
            static_cast<PfFake*>(u)->entities.push_back(
                {"del", type, address ? address : "(null)", "", ""});
            return 0;
        };
        // Only the name may be null; address and cert go straight into strings and must not be.
        ops.addEntity = [](void* u, int type, const char* address, const char* name,
                           const char* cert) {
            static_cast<PfFake*>(u)->entities.push_back(
                {"add", type, address, name ? name : "(null)", cert});
            return 0;
        };
        ops.addSrstEntity = [](void* u, const char* address, const char* name, const char* cert) {
            static_cast<PfFake*>(u)->entities.push_back(
                {"srst", 1, address, name ? name : "(null)", cert});
            return 0;
        };
        ops.restart = [](void* u) {
            ++static_cast<PfFake*>(u)->restarts;
            return 0;
        };
        // Besides recording the path, this runs zeroizeLSCFile on it unchanged, so the path must
        // already include the root.
        ops.zeroize = [](void* u, const char* p) {
            auto* f = static_cast<PfFake*>(u);
            f->zeroized.push_back(p);
            return zeroizeLSCFile(p);
        };
        // An absent node gives -1, while a present but empty one gives 0. The text is cut to the
        // buffer and gets no NUL: "12345" into 4 bytes copies "1234" and returns 4.
        ops.garpRead = [](void* u, char* buf, size_t size) {
            auto* f = static_cast<PfFake*>(u);
            if (!f->garpPresent)
                return -1;
            size_t n = std::min(size, f->garp.size());
            std::memcpy(buf, f->garp.data(), n);
            return static_cast<int>(n);
        };
        // Only recorded; garp keeps its value, so a later read does not show what was written.
        ops.garpWrite = [](void* u, const char* text) {
            static_cast<PfFake*>(u)->garpWrites.emplace_back(text);
            return 0;
        };
        ops.getNetwork = [](void* u, NetworkSettings* out) {
            auto* f = static_cast<PfFake*>(u);
            *out = f->net;
            return f->netResult;
        };
        // Written to a file because a vector changed in a child process would not change in the
        // test's own process.
        ops.statusPrompt = [](void* u, uint32_t phrase) {
            append(static_cast<PfFake*>(u)->path("/prompts"), std::to_string(phrase));
            return 0;
        };
        ops.installMidlet = [](void* u, int index, const char* where, const char* vendor,
                               const char* version) {
            auto* f = static_cast<PfFake*>(u);
            // One line per install, the fields split by single spaces: index, where, vendor,
            // version.
            append(f->path("/installs"), std::to_string(index) + " " + where + " " + vendor + " " +
                                             version);
            // Sleeps after the line is written, so the install is on record even if the child is
            // ended during the wait.
            if (f->installHangSeconds)
                sleep(f->installHangSeconds);
            return f->installResult;
        };
        ops.uninstallMidlet = [](void* u, const char* id) {
            static_cast<PfFake*>(u)->uninstalls.emplace_back(id);
            return 0;
        };
        // idUpdates keeps the whole id, while the copy in services is cut to the field's size less
        // one. The index is used unchecked and must lie within the services array.
        ops.updateServiceId = [](void* u, int index, const char* id) {
            auto* f = static_cast<PfFake*>(u);
            f->idUpdates.emplace_back(index, id);
            std::strncpy(f->services.services[index].id, id, sizeof f->services.services[index].id - 1);
            return 1;
        };
        ops.log = [](void* u, int, const char* text) {
            static_cast<PfFake*>(u)->logs.emplace_back(text);
        };
        // Opened before the parse context, which is given this stream at creation.
        quiet = std::fopen("/dev/null", "w");
        run.parse = createXmlParseContext(nullptr, quiet);
        run.parseOut = quiet;
        run.dhcpScript = "/bin/true";
        run.ops = &ops;
        // Points into root's own buffer, so root must not be changed from here on.
        run.root = root.c_str();
        // The two names differ so that tests can see which one a request used: the dictionary is
        // asked for under "French_France/", the tones under "France/".
        std::strcpy(ui.userLocaleName, "French_France");
        std::strcpy(ui.networkLocaleName, "France");
        // Agrees with the default of wlanIndex.
        wlan.index = 2;
    }
    // The context is released before the stream it was given is closed.
    ~PfFake() {
        if (run.parse)
            releaseXmlParseContext(run.parse);
        if (quiet)
            std::fclose(quiet);
        std::string cmd = "rm -rf '" + root + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << root;
    }
    // A copy's ops.user, run.ops and run.root would still point into the first object, and both
    // destructors would release the same context, stream and folder.
    PfFake(const PfFake&) = delete;
    PfFake& operator=(const PfFake&) = delete;
};
