/*
 * Lists an image folder, digests its files, checks them against the folder's manifest and asks
 * init for a restart. The walk produces the sorted entries, with digests filled in, that the check
 * compares with the manifest. The restart shares no state with the rest and stands apart from the
 * check, so a caller must decide the order itself.
 */
#include "fwtree.h"

#include <openssl/evp.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "mosk_init.h"

namespace fs = std::filesystem;

bool fwWalk(const std::string& dir, std::vector<FwEntry>* out) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
    if (ec)
        return false;
    for (; it != end; it.increment(ec)) {
        if (ec)
            return false;
        FwEntry e;
        e.name = it->path().lexically_relative(dir).generic_string();
        // Links are not followed: a link, even to a folder, stays in the list as a non-regular
        // entry without a digest, which fwCheckTree refuses.
        const fs::file_status st = it->symlink_status(ec);
        e.regular = fs::is_regular_file(st);
        if (fs::is_directory(st))
            continue;
        if (e.regular)
            e.digest = fwDigest(it->path().string());
        out->push_back(e);
    }
    std::sort(out->begin(), out->end(),
              [](const FwEntry& a, const FwEntry& b) { return a.name < b.name; });
    // A failed increment makes the iterator equal to end, so the loop stops as if finished; only
    // ec tells a partial list from a full one.
    return !ec;
}

std::string fwDigest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    char buf[65536];
    // The last block sets the stream's fail state but still has bytes to hash: 70000 bytes arrive
    // as 65536, then 4464.
    while (in.read(buf, sizeof buf) || in.gcount() > 0)
        EVP_DigestUpdate(ctx, buf, static_cast<size_t>(in.gcount()));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < len; i++) {
        std::snprintf(two, sizeof two, "%02x", md[i]);
        hex += two;
    }
    return in.bad() ? "" : hex;
}

int fwCheckTree(const std::string& dir, std::string* why) {
    std::vector<FwEntry> tree;
    if (!fwWalk(dir, &tree)) {
        *why = "the folder cannot be read";
        return 1;
    }
    std::ifstream in(dir + "/manifest.sha256");
    if (!in) {
        *why = "no manifest.sha256";
        return 1;
    }
    std::map<std::string, std::string> listed;
    std::string line;
    while (std::getline(in, line)) {
        // 64 digest characters, two separator characters and a name of at least one make 67.
        if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) {
            *why = "a manifest line is malformed";
            return 1;
        }
        std::string name = line.substr(66);
        if (name.rfind("./", 0) == 0)
            name = name.substr(2);
        if (!listed.emplace(name, line.substr(0, 64)).second) {
            *why = "the manifest names " + name + " twice";
            return 1;
        }
    }
    size_t seen = 0;
    for (const FwEntry& e : tree) {
        if (e.name == "manifest.sha256")
            continue;
        if (!e.regular) {
            *why = e.name + " is not a regular file";
            return 1;
        }
        auto it = listed.find(e.name);
        if (it == listed.end()) {
            *why = e.name + " is not in the manifest";
            return 1;
        }
        if (it->second != e.digest) {
            *why = e.name + " has another digest";
            return 1;
        }
        seen++;
    }
    // Names are unique on both sides and each one counted was found in the manifest, so equal
    // counts mean equal sets. With three listed and two seen, one is missing.
    if (seen != listed.size()) {
        *why = "the manifest names a file the tree does not hold";
        return 1;
    }
    return 0;
}

// Returns 1 whenever it returns at all; success shows only as the restart ending the process.
int fwRestartAfter(const char* name, unsigned seconds) {
    if (!initInDeviceSandbox()) {
        std::fprintf(stderr, "%s: not signalling process 1 outside a device sandbox\n", name);
        return 1;
    }
    sleep(seconds);
    syslog(LOG_NOTICE, "asking init for a restart");
    if (SendRestartEventToInit() != 0) {
        std::fprintf(stderr, "%s: the restart request failed\n", name);
        return 1;
    }
    // The restart ends every process of the handset, this one too; until
    // then init's journal can name the requester.
    for (int i = 0; i < 60; ++i)
        sleep(1);
    std::fprintf(stderr, "%s: init did not restart the handset\n", name);
    return 1;
}
