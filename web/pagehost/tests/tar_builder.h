// Archives for the tests, header by header, including ones tar would never write.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

namespace tarb {

// Builds a tar archive in memory, one 512-byte block at a time. Each public add call goes through
// header(), which appends a finished header block, and then body() where the member has data,
// which appends the bytes padded to a whole block. out_ only grows, so members appear in the order
// of the calls, and an extension record has to come just before the file it describes. last_
// remembers where the newest header starts, for corruptLastChecksum().
class Archive {
public:
    // A member with its data; type '0' file, '5' folder, '3' device, '6' FIFO.
    void file(const std::string& name, const std::string& data, char type = '0') {
        // The size field comes from data.size() whatever the type, so a folder or device given
        // data claims it in its header.
        header(name, data.size(), type, "");
        body(data);
    }
    // A link member ('1' hard, '2' symbolic).
    void link(const std::string& name, const std::string& target, char type) {
        // Size 0 and no body(): the target travels in the header alone, cut at 100 bytes.
        header(name, 0, type, target);
    }
    // A GNU long-name record and the file it names.
    void longName(const std::string& name, const std::string& data) {
        // The terminating NUL counts in the record's size, hence the + 1 and the NUL added to the
        // body below.
        header("././@LongLink", name.size() + 1, 'L', "");
        body(name + '\0');
        // The real header keeps 99 characters at most, so its name field still ends in a NUL.
        file(name.substr(0, 99), data);
    }
    // A pax record naming the file that follows.
    void paxPath(const std::string& path, const std::string& data) {
        const std::string rec = record("path=" + path);
        header("PaxHeaders/x", rec.size(), 'x', "");
        body(rec);
        file("placeholder", data);
    }
    // A global pax record stands alone: no file is added here, and it applies to the members added
    // after it.
    void global(const std::string& keyValue) {
        const std::string rec = record(keyValue);
        header("GlobalHead", rec.size(), 'g', "");
        body(rec);
    }
    // Flips the low bit of the first checksum digit, so '0' becomes '1' and the field still reads
    // as octal but no longer matches. It needs at least one header; after longName() or paxPath()
    // it hits the file's header, not the record's.
    void corruptLastChecksum() { out_[last_ + 148] ^= 1; }
    // The 1024 zeros are the two empty blocks that end a tar; they go on a copy, so more members
    // can follow.
    std::string bytes() const { return out_ + std::string(1024, '\0'); }

private:
    std::string out_;
    size_t last_ = 0;

    // A pax record starts with its own total length, digits included, so the length is found by
    // trying. For "path=abc" (8 bytes) the first guess is 11, with one digit, a space and a
    // newline; "11 path=abc\n" has 12 bytes, and the second try with 12 matches itself.
    static std::string record(const std::string& kv) {
        size_t len = kv.size() + 3;
        for (;;) {
            const std::string r = std::to_string(len) + " " + kv + "\n";
            if (r.size() == len)
                return r;
            len = r.size();
        }
    }
    void header(const std::string& name, size_t size, char type, const std::string& link) {
        char h[512] = {};
        // A name of exactly 100 bytes fills the field with no NUL, which the format allows; a
        // longer one is cut.
        std::memcpy(h, name.data(), name.size() < 100 ? name.size() : 100);
        std::snprintf(h + 100, 8, "%07o", 0644);
        std::snprintf(h + 108, 8, "%07o", 0);
        std::snprintf(h + 116, 8, "%07o", 0);
        std::snprintf(h + 124, 12, "%011zo", size);
        std::snprintf(h + 136, 12, "%011o", 0);
        h[156] = type;
        std::memcpy(h + 157, link.data(), link.size() < 100 ? link.size() : 100);
        std::memcpy(h + 257, "ustar", 6);
        std::memcpy(h + 263, "00", 2);
        // The checksum is defined with its own field read as eight spaces, so they must be in
        // place before the sum and after every other field is set.
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (char ch : h)
            sum += static_cast<unsigned char>(ch);
        // Six digits and a NUL overwrite seven of the eight spaces; the last space stays, which is
        // the usual layout.
        std::snprintf(h + 148, 8, "%06o", sum);
        last_ = out_.size();
        out_.append(h, sizeof h);
    }
    void body(const std::string& data) {
        out_ += data;
        // The outer remainder keeps a full block from gaining another: 5 bytes get 507 zeros, 512
        // or 0 bytes get none.
        out_.append((512 - data.size() % 512) % 512, '\0');
    }
};

}  // namespace tarb
