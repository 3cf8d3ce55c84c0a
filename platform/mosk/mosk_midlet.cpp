// The Java application manager's model: "registry" (one tab-separated line
// per suite: id, url, vendor, version, name) and "next" (how installs end)
// in the registry folder. Files are rewritten whole beside themselves and
// renamed, so a reader sees the old registry or the new one.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cfg_record.h"
#include "mosk_cfg.h"
#include "mosk_midlet.h"
#include "mosk_pathslot.h"

namespace {

// All files of this model live in the folder held here. path() reads the slot on each call, so a
// folder set through midlet_setFolder() applies from the next registry or plan access on.
constinit MoskPathSlot gFolder{"/flash0/midlet"};

// One registry line. The member order is the column order that save() and midlet_list() write and
// load() fills by position, so a change here must be made in all three.
struct Suite {
    std::string id, url, vendor, version, name;
};

std::string path(const char* leaf) {
    char dir[PATH_MAX];
    moskPath_get(gFolder, dir);
    return std::string(dir) + "/" + leaf;
}

// Empty fields are kept: "a\t\tb" gives "a", "" and "b", and an empty line gives one empty field.
// load() relies on this, as it tells a good line by its count of five fields.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out(1);
    for (char c : line) {
        if (c == '\t')
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

bool readFile(const std::string& p, std::string* out) {
    FILE* f = std::fopen(p.c_str(), "re");
    if (!f)
        return false;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    std::fclose(f);
    return true;
}

// Creates the folder if needed, writes p + ".new" and renames it over p. The mkdir result is
// ignored, since a folder that already exists is the normal case and one that can't be made shows
// up as a failed open.
bool writeFile(const std::string& p, const std::string& data) {
    char dir[PATH_MAX];
    moskPath_get(gFolder, dir);
    mkdir(dir, 0755);
    std::string tmp = p + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // A short write counts as a failure, and fsync comes before the rename so that the new name
    // never stands for data still unwritten.
    bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
              fsync(fd) == 0;
    // close() stands on the left of && so that it runs even after a failed write.
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), p.c_str()) == 0)
        return true;
    unlink(tmp.c_str());
    return false;
}

// A missing registry is an empty one.
std::vector<Suite> load() {
    std::vector<Suite> out;
    std::string text;
    if (!readFile(path("registry"), &text))
        return out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without a line end is still taken: substr then runs to the end of the text
        // and the next step ends the loop.
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        std::vector<std::string> f = split(line);
        // A line with another number of fields or an empty id is dropped without a message, and
        // the next save() rewrites the file without it.
        if (f.size() == 5 && !f[0].empty())
            out.push_back({f[0], f[1], f[2], f[3], f[4]});
    }
    return out;
}

bool save(const std::vector<Suite>& suites) {
    std::string text;
    for (const Suite& s : suites)
        text += s.id + "\t" + s.url + "\t" + s.vendor + "\t" + s.version + "\t" + s.name + "\n";
    return writeFile(path("registry"), text);
}

// Registry fields hold no tab, line end or other control character.
bool plain(const char* t) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from turning negative and being taken
    // for control characters. An empty text passes.
    for (const char* p = t; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
            return false;
    return true;
}

// One above the highest number in use: with MSID000002 and MSID000007 present the result is
// MSID000008, and an empty registry gives MSID000001. Ids of another length or prefix are not
// counted.
std::string newId(const std::vector<Suite>& suites) {
    unsigned high = 0;
    for (const Suite& s : suites)
        if (s.id.size() == 10 && s.id.compare(0, 4, "MSID") == 0)
            high = std::max(high, static_cast<unsigned>(std::strtoul(s.id.c_str() + 4, nullptr, 10)));
    char id[16];
    std::snprintf(id, sizeof id, "MSID%06u", high + 1);
    return id;
}

// Takes a fixed-width field that may fill its whole width without a terminator.
std::string field(const char* text, size_t width) { return std::string(text, strnlen(text, width)); }

}  // namespace

int midlet_setFolder(const char* folder) { return moskPath_set(gFolder, folder); }

// Stores the plan that installMidletService() works through, one line per step. A count of zero or
// less removes the plan, and a plan that is already gone counts as success.
int midlet_setNext(const MidletStep* steps, int count) {
    if (count <= 0)
        return unlink(path("next").c_str()) == 0 || errno == ENOENT ? 0 : -1;
    std::string text;
    for (int i = 0; i < count; ++i) {
        char line[32];
        switch (steps[i].how) {
        case MIDLET_NEXT_OK:
            std::snprintf(line, sizeof line, "ok\n");
            break;
        case MIDLET_NEXT_FAIL:
            std::snprintf(line, sizeof line, "fail\n");
            break;
        case MIDLET_NEXT_HANG:
            std::snprintf(line, sizeof line, "hang %u\n", steps[i].seconds);
            break;
        default:
            // An unknown step leaves before anything is written, so the earlier plan stays in
            // force.
            return -1;
        }
        text += line;
    }
    return writeFile(path("next"), text) ? 0 : -1;
}

// Returns the number of suites even when the text is cut to fit size. With a null out or a zero
// size it only counts.
int midlet_list(char* out, unsigned size) {
    std::vector<Suite> suites = load();
    std::string text;
    for (const Suite& s : suites)
        text += s.id + "\t" + s.url + "\t" + s.vendor + "\t" + s.version + "\t" + s.name + "\n";
    if (out && size)
        std::snprintf(out, size, "%s", text.c_str());
    return static_cast<int>(suites.size());
}

int updateServiceID(int index, const char* id) {
    if (index < 0 || index >= kCfgServiceCount || !id)
        return 0;
    // The service settings are read, changed in one entry and stored as a whole, so the other
    // entries go back as they were read.
    auto list = std::make_unique<ServicesSettings>();
    if (!getServicesSettings(list.get()))
        return 0;
    char* dst = list->services[index].id;
    std::memset(dst, 0, sizeof list->services[index].id);
    // The field was zeroed first and one byte is held back, so the id is terminated even when it
    // has to be cut.
    std::strncpy(dst, id, sizeof list->services[index].id - 1);
    return setServicesSettings(list.get());
}

// Returns 0 on success and 1 on any failure. The plan step is taken before the arguments are
// checked, so a call with bad arguments uses one up too.
int installMidletService(int index, const char* url, const char* vendor, const char* version) {
    // The plan's first step; it is used up unless it is the last.
    std::string plan, next;
    readFile(path("next"), &plan);
    size_t end = plan.find('\n');
    next = plan.substr(0, end);
    // With "ok\nfail\n" the first line ends at 2 and "fail\n" is written back. On the next call
    // nothing follows that line, so it stays and every later install fails.
    if (end != std::string::npos && end + 1 < plan.size())
        writeFile(path("next"), plan.substr(end + 1));
    // Without a plan the step is empty and the install fails, so an "ok" step is required for any
    // install to go on. A "hang" step sleeps in the caller's thread and then fails as well.
    if (next.compare(0, 2, "ok") != 0) {
        if (next.compare(0, 5, "hang ") == 0) {
            unsigned s = static_cast<unsigned>(std::strtoul(next.c_str() + 5, nullptr, 10));
            syslog(LOG_INFO, "midlet: install of %s hangs for %u s", url ? url : "", s);
            sleep(s);
        }
        if (next.empty())
            syslog(LOG_ERR, "midlet: no Java application manager on this board");
        else
            syslog(LOG_ERR, "midlet: install of %s failed", url ? url : "");
        return 1;
    }
    if (index < 0 || index >= kCfgServiceCount || !url || !vendor || !version || !plain(url) ||
        !plain(vendor) || !plain(version))
        return 1;
    auto list = std::make_unique<ServicesSettings>();
    if (!getServicesSettings(list.get()))
        return 1;
    const ServiceEntry& e = list->services[index];
    std::string name = field(e.name, sizeof e.name);
    std::string current = field(e.id, sizeof e.id);
    if (!plain(name.c_str()))
        return 1;
    std::vector<Suite> suites = load();
    // An entry that holds an installed suite's id updates that suite.
    Suite* s = nullptr;
    for (Suite& x : suites)
        if (!current.empty() && x.id == current)
            s = &x;
    if (!s) {
        suites.push_back({newId(suites), "", "", "", ""});
        // The pointer is taken after push_back, which may move the elements. It stays valid below
        // because the vector no longer grows.
        s = &suites.back();
    }
    s->url = url;
    s->vendor = vendor;
    s->version = version;
    s->name = name;
    std::string id = s->id;
    // The registry is saved before the service entry gets the id, so the entry is not pointed at a
    // suite that was never recorded.
    if (!save(suites)) {
        syslog(LOG_ERR, "midlet: unable to write the registry");
        return 1;
    }
    syslog(LOG_INFO, "midlet: installed %s as %s", url, id.c_str());
    return updateServiceID(index, id.c_str()) ? 0 : 1;
}

// Returns 0 when the suite was found and the registry rewritten, otherwise 1. Only the registry
// changes; the service entry that holds the id is left alone.
int UninstallMidletService(const char* id) {
    if (!id || !*id)
        return 1;
    std::vector<Suite> suites = load();
    for (size_t i = 0; i < suites.size(); ++i) {
        if (suites[i].id == id) {
            suites.erase(suites.begin() + static_cast<std::ptrdiff_t>(i));
            syslog(LOG_INFO, "midlet: uninstalled %s", id);
            return save(suites) ? 0 : 1;
        }
    }
    return 1;
}
