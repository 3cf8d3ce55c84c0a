// Test helpers of signed files: keys from pki.py and files from the
// signed-file builder (tests/fixtures/sgnfile), in one temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "file_auth_util.h"
#include "kit_peers.h"

namespace sgnfix {

using kitpeers::Bytes;

class Folder {
public:
    Folder() {
        char tmpl[] = "/tmp/sgnfileXXXXXX";
        const char* d = mkdtemp(tmpl);
        dir_ = d ? d : "";
    }
    ~Folder() {
        if (!dir_.empty())
            kitpeers::run("rm -rf " + kitpeers::quote(dir_));
    }
    std::string at(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// A key made by pki.py: at(name).pem and at(name).pub.der (PKCS#1 public).
inline bool makeKey(const Folder& f, const std::string& name, int bits = 2048) {
    if (!kitpeers::pki("key " + kitpeers::quote(f.at(name)) + " --bits " + std::to_string(bits)))
        return false;
    int st = 0;
    kitpeers::run("openssl rsa -in " + kitpeers::quote(f.at(name) + ".pem") +
                      " -RSAPublicKey_out -outform DER -out " +
                      kitpeers::quote(f.at(name) + ".pub.der") + " 2>/dev/null",
                  &st);
    return st == 0;
}

// Runs the builder on a JSON spec; the file's bytes, empty on failure.
inline Bytes build(const std::string& json) {
    int st = 0;
    const std::string out = kitpeers::run(
        "/usr/bin/python3 " + kitpeers::quote(HANDSET_SGNFILE_PY) + " " + kitpeers::quote(json),
        &st, true);
    if (st != 0) {
        ADD_FAILURE() << "sgnfile.py failed: " << out << "\nspec: " << json;
        return {};
    }
    const size_t p = json.find("\"out\": \"");
    const size_t e = json.find('"', p + 8);
    return kitpeers::readFile(json.substr(p + 8, e - p - 8));
}

inline std::string q(const std::string& s) { return "\"" + s + "\""; }

// A signer record over a public key file kept by the caller.
struct Signer {
    Bytes name, serial, issuer, key;
    FileSigner fs{};
    Signer(const std::string& n, const Bytes& ser, const std::string& iss, const Bytes& der)
        : name(n.begin(), n.end()), serial(ser), issuer(iss.begin(), iss.end()), key(der) {
        fs.name = FaBytes{name.data(), name.size()};
        fs.serial = FaBytes{serial.data(), serial.size()};
        fs.issuer = FaBytes{issuer.data(), issuer.size()};
        fs.keyForm = FA_KEY_DER_PKCS1;
        fs.der = FaBytes{key.data(), key.size()};
    }
};

// The memory check as validate_file_envelope does it, with its code.
inline int memAuth(const std::string& name, const Bytes& file, const FileSigner* signer) {
    int hdrLen = 0;
    int rc = memFileGetHdrLen(file.data(), static_cast<int>(file.size()), &hdrLen);
    if (rc != FA_OK)
        return rc;
    if (hdrLen > static_cast<int>(file.size()))
        return FA_FILE_DATA_ERR;
    SignedBlockList* l = getSignedBlockList();
    addSignedBlock(l, file.data() + hdrLen, static_cast<long>(file.size()) - hdrLen);
    return memFileAuth(name.c_str(), file.data(), hdrLen, l, signer);
}

}  // namespace sgnfix
