// The signed-file header and its checks over files of the builder, signed
// by the openssl command line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "file_auth_util.h"
#include "product_settings.h"
#include "sgn_fixture.h"

namespace {

using sgnfix::Bytes;
using sgnfix::q;

// Tests share one folder of keys, made once because RSA key generation is slow. A test describes a
// file in JSON through spec(), has the builder write and sign it, then checks it with the
// FileSigner inside signer(). The MD5 switch, the chunk pause and the sleep hook are process-wide,
// so SetUp and TearDown put them back around each test.
class SgnFile : public ::testing::Test {
protected:
    // The folder has to exist before the keys are made in it. A failed ASSERT leaves this function
    // early, with f_ already set, so TearDownTestSuite can still delete it.
    static void SetUpTestSuite() {
        f_ = new sgnfix::Folder();
        ASSERT_TRUE(sgnfix::makeKey(*f_, "signer"));
        ASSERT_TRUE(sgnfix::makeKey(*f_, "other"));
        ASSERT_TRUE(sgnfix::makeKey(*f_, "small", 1024));
    }
    static void TearDownTestSuite() {
        delete f_;
        f_ = nullptr;
    }
    // A pause of 0 keeps the disk checks fast; the test that counts pauses sets its own value
    // after this has run.
    void SetUp() override {
        fileAuth_setAcceptMd5(0);
        fileAuth_setChunkPauseMs(0);
    }
    // Restores the 5 ms pause and drops the sleep hook, so a hook set by one test is not called
    // while another runs.
    void TearDown() override {
        fileAuth_setAcceptMd5(0);
        fileAuth_setChunkPauseMs(5);
        fileAuth_setSleep(nullptr);
    }
    static std::string at(const std::string& n) { return f_->at(n); }
    // A spec for the file "out" signed by key "signer" named "ring.xml",
    // with the given extra JSON members.
    static std::string spec(const std::string& out, const std::string& more,
                            const std::string& key = "signer") {
        // The extra members come last in the object. A row that gives "filename" again, or sets it
        // to null, relies on the builder letting the later of two equal members win.
        return "{\"out\": " + q(at(out)) + ", \"key\": " + q(at(key) + ".pem") +
               ", \"filename\": \"ring.xml\", \"content\": \"" + kContentHex + "\"" +
               (more.empty() ? "" : ", " + more) + "}";
    }
    // The name, serial and issuer are the same whichever key is asked for. A file checked against
    // signer("other") therefore passes the identity comparison and fails at the signature with 12,
    // not at the signer with 8.
    static sgnfix::Signer signer(const std::string& key = "signer") {
        return sgnfix::Signer("Signer", Bytes{1, 2}, "CN=Test CA",
                              kitpeers::readFile(at(key) + ".pub.der"));
    }
    // Fifteen bytes, among them a zero and 0xff, so a check that treated the content as text would
    // stop early. The flip at offset 3 in the table below falls inside it.
    static constexpr const char* kContentHex = "3c72696e67732f3e0a00ff10203040";
    // Owned by the suite: set in SetUpTestSuite, deleted and nulled in TearDownTestSuite. at()
    // dereferences it, so it can't be used outside that span.
    static sgnfix::Folder* f_;
};
sgnfix::Folder* SgnFile::f_ = nullptr;

// One row of the header table. Despite the type's name a row may also be an accepted file, which
// has code 0.
struct Refusal {
    const char* what;
    const char* more;       // extra JSON members of the file builder's description
    int code;
    const char* expected;   // the name the caller expects
};

// The rows also fix where the limits lie: with a 2048-bit key a signature item of 256 or 257 bytes
// passes, while 255 and 258 give 7. When the name item is repeated the later one counts, so
// "other.xml" followed by the right name is accepted and the reverse gives 14.
TEST_F(SgnFile, EachChangedOrMalformedHeaderGivesItsCodeOnDiskAndInMemory) {
    // Every row is refused (or accepted) with the same code by the disk and
    // the memory check, against the signer's key.
    const Refusal rows[] = {
        {"a good file", "", 0, "ring.xml"},
        {"any letter case of the name", "", 0, "RING.XML"},
        {"a 257-byte signature", "\"sig_len\": 257", 0, "ring.xml"},
        {"items ending at the header length", "\"no_pad\": true", 0, "ring.xml"},
        {"version 1.1", "\"version\": [1, 1]", 0, "ring.xml"},
        {"version 3.0", "\"version\": [3, 0]", 0, "ring.xml"},
        {"an unknown tag", "\"extra\": [{\"tag\": 99, \"value\": \"0102\", \"after\": 14}]", 0,
         "ring.xml"},
        {"a repeated name item, the last right",
         "\"filename\": \"other.xml\", \"extra\": [{\"tag\": 14, \"value\": "
         "\"72696e672e786d6c00\", \"after\": 15}]",
         0, "ring.xml"},
        {"a repeated name item, the last wrong",
         "\"extra\": [{\"tag\": 14, \"value\": \"782e786d6c00\", \"after\": 15}]", 14,
         "ring.xml"},
        {"a future time stamp", "\"timestamp\": 4000000000", 0, "ring.xml"},
        {"a flipped content byte", "\"flip\": [{\"where\": \"content\", \"offset\": 3}]", 12,
         "ring.xml"},
        {"a flipped signature byte", "\"flip\": [{\"where\": \"sig\", \"offset\": 100}]", 12,
         "ring.xml"},
        {"extra payload bytes", "\"payload_prefix\": \"00\"", 12, "ring.xml"},
        {"a wrong signed digest",
         "\"signed_digest\": \"0000000000000000000000000000000000000000\"", 12, "ring.xml"},
        {"a wrong signer name",
         "\"signer\": {\"name\": \"Signex\", \"serial\": \"0102\", \"issuer\": \"CN=Test CA\"}", 8,
         "ring.xml"},
        {"a wrong serial",
         "\"signer\": {\"name\": \"Signer\", \"serial\": \"0103\", \"issuer\": \"CN=Test CA\"}", 8,
         "ring.xml"},
        {"a longer serial",
         "\"signer\": {\"name\": \"Signer\", \"serial\": \"010200\", \"issuer\": \"CN=Test CA\"}",
         8, "ring.xml"},
        {"a wrong issuer",
         "\"signer\": {\"name\": \"Signer\", \"serial\": \"0102\", \"issuer\": \"CN=Test CB\"}", 8,
         "ring.xml"},
        {"a name one longer", "", 14, "ring.xmls"},
        {"a name one shorter", "", 14, "ring.xm"},
        {"another name", "", 14, "tone.xml"},
        {"MD5 as the digest", "\"digest\": 0", 9, "ring.xml"},
        {"digest algorithm 2", "\"digest\": 2", 9, "ring.xml"},
        {"signing algorithm 1", "\"sign_alg\": 1", 10, "ring.xml"},
        {"modulus code 3", "\"modcode\": 3", 11, "ring.xml"},
        {"modulus code 4", "\"modcode\": 4", 11, "ring.xml"},
        {"modulus code 1 for a 2048-bit key", "\"modcode\": 1", 7, "ring.xml"},
        {"a 255-byte signature", "\"sig_len\": 255", 7, "ring.xml"},
        {"a 258-byte signature", "\"sig_len\": 258", 7, "ring.xml"},
        {"signer-id one too long", "\"len_delta\": {\"3\": 1}", 7, "ring.xml"},
        {"signer-id one too short", "\"len_delta\": {\"3\": -1}", 7, "ring.xml"},
        {"signature-info one too long", "\"len_delta\": {\"7\": 1}", 7, "ring.xml"},
        {"sig-alg-info one too short", "\"len_delta\": {\"9\": -1}", 7, "ring.xml"},
        {"signer-id oversized", "\"len_delta\": {\"3\": 65000}", 7, "ring.xml"},
        {"a signer name past the header", "\"len_delta\": {\"4\": 4000}", 7, "ring.xml"},
        {"a header length not a multiple of 4", "\"hdr_len\": 102", 6, "ring.xml"},
        {"version not first", "\"order\": [2, 1, 3, 7, 12, 14, 15]", 6, "ring.xml"},
        {"no file name", "\"filename\": null", 7, "ring.xml"},
        {"no signature", "\"drop\": [12]", 7, "ring.xml"},
        {"no digest algorithm", "\"drop\": [8]", 7, "ring.xml"},
        {"no modulus code", "\"drop\": [11]", 7, "ring.xml"},
        {"no signing algorithm", "\"drop\": [10]", 7, "ring.xml"},
        {"no signer-id", "\"drop\": [3]", 7, "ring.xml"},
    };
    sgnfix::Signer s = signer();
    for (const Refusal& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row overwrites the same f.sgn, and build() also returns the bytes, so the disk
        // check and the memory check below judge the same input.
        const Bytes file = sgnfix::build(spec("f.sgn", r.more));
        // Stops here when the builder failed, since file[8] and file[9] are read below and an
        // empty vector has neither.
        ASSERT_FALSE(file.empty());
        int hdrLen = 0;
        EXPECT_EQ(diskFileAuth(at("f.sgn").c_str(), r.expected, &s.fs, &hdrLen), r.code);
        // Bytes 8 and 9 hold the header length, high byte first: 0x01 and 0x90 would give 1 * 256
        // + 144 = 400. A refused file must report -1, so a caller can't go on with a length from a
        // header that failed.
        if (r.code == 0)
            EXPECT_EQ(hdrLen, (file[8] << 8) | file[9]);
        else
            EXPECT_EQ(hdrLen, -1);
        EXPECT_EQ(sgnfix::memAuth(r.expected, file, &s.fs), r.code);
    }
}

// The header keeps stating its full length while the file gets shorter, so the code depends on
// which step first runs out of bytes.
TEST_F(SgnFile, ATruncatedFileGivesTheCodeOfWhereItEnds) {
    // Cut below 100 bytes: 5; inside an item: 7; inside the padding the hash
    // step finds the header short: 4; inside the content: 12.
    const Bytes file = sgnfix::build(spec("whole.sgn", ""));
    // Makes sure that the cut at 100 falls inside the header's items: the signature item alone has
    // 256 bytes.
    ASSERT_GT(file.size(), 300u);
    const int hdrLen = (file[8] << 8) | file[9];
    sgnfix::Signer s = signer();
    // The cut at hdrLen - 1 takes one padding byte. The items are still whole, so parsing passes
    // and the later hash step reports 4. Taking the last content byte leaves the header intact and
    // changes the signed hash, hence 12.
    const struct { size_t len; int code; } cuts[] = {
        {0, 5}, {10, 5}, {99, 5}, {100, 7}, {static_cast<size_t>(hdrLen) - 1, 4},
        {file.size() - 1, 12}};
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.len);
        // With a length of 0 both iterators are equal and an empty file is written; it must give 5
        // like other short files, not the code of a missing file.
        ASSERT_TRUE(kitpeers::writeFile(at("cut.sgn"), Bytes(file.begin(), file.begin() + static_cast<long>(c.len))));
        int out = 0;
        const int rc = diskFileAuth(at("cut.sgn").c_str(), "ring.xml", &s.fs, &out);
        EXPECT_EQ(rc, c.code);
    }
    int out = 0;
    EXPECT_EQ(diskFileAuth(at("missing.sgn").c_str(), "ring.xml", &s.fs, &out), FA_FILE_NOT_FOUND);
}

// The same bytes are checked before and after the switch, so the change from 9 to 0 can come from
// the setting alone. TearDown turns it off again.
TEST_F(SgnFile, Md5IsAcceptedOnlyWithTheSetting) {
    // An MD5-signed file gives 9 by default and verifies once MD5 is accepted.
    const Bytes file = sgnfix::build(spec("md5.sgn", "\"digest\": 0"));
    sgnfix::Signer s = signer();
    EXPECT_EQ(sgnfix::memAuth("ring.xml", file, &s.fs), FA_BAD_DGST_ALG);
    fileAuth_setAcceptMd5(1);
    int out = 0;
    EXPECT_EQ(diskFileAuth(at("md5.sgn").c_str(), "ring.xml", &s.fs, &out), 0);
    EXPECT_EQ(sgnfix::memAuth("ring.xml", file, &s.fs), 0);
}

// One signer object is moved from key form to key form while its name, serial and issuer stay, so
// each result depends on the key alone.
TEST_F(SgnFile, EveryKeyFormOfTheSignerVerifiesAndAnotherKeyDoesNot) {
    // Modulus and exponent, a PKCS#1 key and a certificate over the signer's
    // key verify; the other key and a 1024-bit file with modulus code 1 too.
    ASSERT_TRUE(kitpeers::pki("cert " + kitpeers::quote(at("sc")) + " --key " +
                              kitpeers::quote(at("signer")) + " --subject /CN=Signer"));
    const Bytes file = sgnfix::build(spec("k.sgn", ""));
    sgnfix::Signer s = signer();
    EXPECT_EQ(sgnfix::memAuth("ring.xml", file, &s.fs), 0);
    // FaBytes is a pointer with a length, so this vector has to live as long as s.fs and self
    // refer to it.
    const Bytes cert = kitpeers::readFile(at("sc.der"));
    // The form and the field that carries the key change together; a form set without its bytes
    // would leave the check with the previous key's data.
    s.fs.keyForm = FA_KEY_CERT;
    s.fs.der = FaBytes{cert.data(), cert.size()};
    EXPECT_EQ(sgnfix::memAuth("ring.xml", file, &s.fs), 0);
    // openssl prints the modulus as one line, "Modulus=" followed by hex digits; field() picks out
    // the digits.
    const std::string mod = kitpeers::field(
        kitpeers::run("openssl rsa -in " + kitpeers::quote(at("signer.pem")) + " -noout -modulus"),
        "Modulus");
    Bytes n;
    // Two digits make one byte, so "C3" becomes 195 and the 512 digits of a 2048-bit modulus
    // become 256 bytes. The i + 1 bound skips a lone last digit, and for an empty string the loop
    // does not run.
    for (size_t i = 0; i + 1 < mod.size(); i += 2)
        n.push_back(static_cast<unsigned char>(std::stoi(mod.substr(i, 2), nullptr, 16)));
    // The exponent 65537 as big-endian bytes: 1 * 65536 + 0 * 256 + 1. It is what openssl uses by
    // default for new RSA keys.
    const unsigned char e[] = {1, 0, 1};
    s.fs.keyForm = FA_KEY_MODEXP;
    s.fs.modulus = FaBytes{n.data(), n.size()};
    s.fs.exponent = FaBytes{e, sizeof e};
    EXPECT_EQ(sgnfix::memAuth("ring.xml", file, &s.fs), 0);
    sgnfix::Signer o = signer("other");
    EXPECT_EQ(sgnfix::memAuth("ring.xml", file, &o.fs), FA_SIGNATURE_FAILED);
    // Modulus code 1 goes with the 1024-bit key, whose signature has 128 bytes. The same code on a
    // file signed with the 2048-bit key gives 7 in the table above.
    const Bytes small = sgnfix::build(spec("s.sgn", "\"modcode\": 1", "small"));
    sgnfix::Signer sm = signer("small");
    EXPECT_EQ(sgnfix::memAuth("ring.xml", small, &sm.fs), 0);
    // s.fs still holds the 2048-bit modulus and exponent here. A key of another size than the
    // signature must end in the ordinary signature failure.
    EXPECT_EQ(sgnfix::memAuth("ring.xml", small, &s.fs), FA_SIGNATURE_FAILED);
    // Certificates: one checked with its issuer's key, as form 3 and 2.
    FileSigner self{};
    self.keyForm = FA_KEY_CERT;
    self.der = FaBytes{cert.data(), cert.size()};
    // Returns 1 for a valid certificate, the opposite of the FA codes, where 0 is success. The
    // certificate serves as its own issuer, so its own key has to verify it.
    EXPECT_EQ(rsa_validate_cert(cert.data(), static_cast<int>(cert.size()), &self), 1);
    EXPECT_EQ(rsa_validate_cert(cert.data(), static_cast<int>(cert.size()), &o.fs), 0);
}

// Each bad value is tried alone, with the other arguments good, so the code returned belongs to
// that value.
TEST_F(SgnFile, AnIncompleteSignerOrMissingArgumentIsRefused) {
    // No signer 1; an empty or oversized field 8; no header-length output 1;
    // an empty list of blocks 1.
    const Bytes file = sgnfix::build(spec("a.sgn", ""));
    sgnfix::Signer s = signer();
    int out = 0;
    EXPECT_EQ(diskFileAuth(at("a.sgn").c_str(), "ring.xml", nullptr, &out), FA_INVALID_PARAM);
    EXPECT_EQ(diskFileAuth(at("a.sgn").c_str(), "", &s.fs, &out), FA_INVALID_PARAM);
    EXPECT_EQ(diskFileAuth(at("a.sgn").c_str(), "ring.xml", &s.fs, nullptr), FA_INVALID_PARAM);
    // A copy whose byte fields still point into s, so s must outlive it. It is taken afresh before
    // each change, which keeps an earlier bad field from causing the next refusal.
    FileSigner bad = s.fs;
    bad.serial.len = 0;
    EXPECT_EQ(diskFileAuth(at("a.sgn").c_str(), "ring.xml", &bad, &out), FA_BAD_SIGNER);
    bad = s.fs;
    bad.keyForm = 4;
    EXPECT_EQ(diskFileAuth(at("a.sgn").c_str(), "ring.xml", &bad, &out), FA_BAD_SIGNER);
    bad = s.fs;
    // The length now claims more bytes than the buffer has, so the refusal must come from the
    // length alone, before the key is read.
    bad.der.len = kFaMaxDerKeyLen + 1;
    EXPECT_EQ(diskFileAuth(at("a.sgn").c_str(), "ring.xml", &bad, &out), FA_BAD_SIGNER);
    SignedBlockList* l = getSignedBlockList();
    // Nothing has been added to the list yet, so there is no content to hash against the header.
    EXPECT_EQ(memFileAuth("ring.xml", file.data(), 100, l, &s.fs), FA_INVALID_PARAM);
    // A list built by the caller instead of fetched with getSignedBlockList() is refused, even
    // with a valid block.
    SignedBlockList foreign{};
    EXPECT_EQ(addSignedBlock(&foreign, file.data(), 1), FA_INVALID_PARAM);
    EXPECT_EQ(addSignedBlock(l, nullptr, 1), FA_INVALID_PARAM);
    EXPECT_EQ(addSignedBlock(l, file.data(), 0), FA_INVALID_PARAM);
    // The two refused adds before this took no slot: kFaMaxBlocks further adds still fit, and the
    // one after them is the first to give FA_BUFFER_TOO_SMALL.
    for (int i = 0; i < kFaMaxBlocks; ++i)
        EXPECT_EQ(addSignedBlock(l, file.data(), 1), 0);
    EXPECT_EQ(addSignedBlock(l, file.data(), 1), FA_BUFFER_TOO_SMALL);
}

// The length is needed before the whole header can be parsed, so these calls look at the start of
// the file and do not check the signature: the altered copies below are not signed again.
TEST_F(SgnFile, TheHeaderLengthComesFromTheFirstTwoItems) {
    // memFileGetHdrLen: below 100 bytes 5, other first bytes 6, a value
    // below 100 7; the disk variant reads the same.
    const Bytes file = sgnfix::build(spec("h.sgn", ""));
    int n = 0;
    EXPECT_EQ(memFileGetHdrLen(file.data(), static_cast<int>(file.size()), &n), 0);
    EXPECT_EQ(n, (file[8] << 8) | file[9]);
    EXPECT_EQ(n % 4, 0);
    EXPECT_EQ(diskFileGetHdrLen(at("h.sgn").c_str(), &n), 0);
    // The size argument counts, not the vector behind it: 99 is refused although the buffer holds
    // the whole file.
    EXPECT_EQ(memFileGetHdrLen(file.data(), 99, &n), FA_FILE_TOO_SMALL);
    EXPECT_EQ(memFileGetHdrLen(file.data(), 100, nullptr), FA_INVALID_PARAM);
    Bytes b = file;
    // The version value sits in bytes 3 and 4 and the header length in bytes 8 and 9. Byte 6
    // belongs to what stands between them, so changing it breaks the expected format.
    b[4] = 9;   // the minor version is not looked at
    EXPECT_EQ(memFileGetHdrLen(b.data(), 100, &n), 0);
    b[6] = 3;
    EXPECT_EQ(memFileGetHdrLen(b.data(), 100, &n), FA_FILE_FMT_ERR);
    b = file;
    b[8] = 0;
    // 0 * 256 + 96 = 96. That is a multiple of 4, so the refusal can come only from its being
    // below 100.
    b[9] = 96;
    EXPECT_EQ(memFileGetHdrLen(b.data(), 100, &n), FA_FILE_DATA_ERR);
    SgnHdrItem t[kSgnHdrRows];
    EXPECT_EQ(parseHdr(file.data(), 99, t), FA_FILE_TOO_SMALL);
    EXPECT_EQ(parseHdr(nullptr, 200, t), FA_INVALID_PARAM);
}

// The table has a fixed row for each known tag, so an item is found by its tag and not by its
// place in the file.
TEST_F(SgnFile, TheParsedTableHoldsEveryKnownItemInTagOrder) {
    // Values point into the buffer; compounds carry their flag and length only.
    const Bytes file = sgnfix::build(spec("t.sgn", "\"enc\": true"));
    SgnHdrItem t[kSgnHdrRows];
    ASSERT_EQ(parseHdr(file.data(), static_cast<int>(file.size()), t), 0);
    // There is no tag 13, so the row number shifts by one after it: row 11 is tag 12 and row 12 is
    // tag 14.
    for (int row = 0; row < kSgnHdrRows; ++row)
        EXPECT_EQ(t[row].tag, row < 12 ? row + 1 : row + 2);
    const SgnHdrItem* name = sgnHdrItem(t, SGN_FILENAME);
    // Eight characters and the closing zero byte. The string made below from the bare pointer
    // relies on that zero being part of the item.
    ASSERT_EQ(name->len, 9);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name->value)), "ring.xml");
    EXPECT_EQ(sgnHdrItem(t, SGN_SIGNER_ID)->compound, 1);
    // A compound has no value of its own; the items inside it have rows of their own.
    EXPECT_EQ(sgnHdrItem(t, SGN_SIGNER_ID)->value, nullptr);
    EXPECT_EQ(sgnHdrItem(t, SGN_KEY_GROUP)->compound, 2);
    EXPECT_EQ(sgnHdrItem(t, SGN_IV)->len, 16);
    EXPECT_EQ(sgnHdrItem(t, 13), nullptr);
    EXPECT_EQ(sgnHdrItem(t, SGN_SIGNATURE)->len, 256);
    FaBytes n, s, i;
    uint32_t ts = 0;
    // The lengths given here leave out the closing zero: a name length of 7 would make a string
    // with a zero at its end, which is not equal to "Signer".
    ASSERT_EQ(memFileParseHdrInfo(file.data(), static_cast<int>(file.size()), &n, &s, &i, &ts), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(n.p), n.len), "Signer");
    EXPECT_EQ(s.len, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(i.p), i.len), "CN=Test CA");
    EXPECT_EQ(ts, 1700000000u);
    Bytes bad = file;
    // Breaks the first item's tag, so the call fails on the format before it reaches the signer
    // items.
    bad[0] = 2;
    EXPECT_EQ(memFileGetSigner(bad.data(), static_cast<int>(bad.size()), &n, &s, &i, nullptr),
              FA_FILE_FMT_ERR);
    // n still pointed at the name from the successful call above. A failed call has to clear it,
    // or the caller could go on with an old signer.
    EXPECT_EQ(n.p, nullptr);
    EXPECT_EQ(n.len, 0u);
}

// One row of encryption items. In enc, true asks for a valid set; an object changes that set by
// tag number, with a hex value to replace an item or null to drop it.
struct EncRow {
    const char* what;
    const char* enc;   // JSON of the "enc" member
    int result;
    int encrypted;
};

// Several rows sit right at a limit: pad length 0x80 = 128 passes and 0x81 = 129 gives 18, and key
// size 0x0101 = 257 gives 20. Width counts too, as a pad length of nine bytes is refused although
// its value is 1.
TEST_F(SgnFile, TheEncryptionInfoOfAVerifiedHeaderIsValidatedInOrder) {
    // After a good signature, getFileEncInfo gives each row's code.
    const EncRow rows[] = {
        {"not encrypted", "false", 0, 0},
        {"a valid set", "true", 0, 1},
        {"cipher 1", "{\"18\": \"01\"}", 17, 1},
        {"pad length 129", "{\"20\": \"81\"}", 18, 1},
        {"pad length of 9 bytes", "{\"20\": \"000000000000000001\"}", 18, 1},
        {"pad length 128 in 8 bytes", "{\"20\": \"0000000000000080\"}", 0, 1},
        {"key usage 2", "{\"22\": \"02\"}", 19, 1},
        {"symmetric usage with the MIC key", "{\"22\": \"01\"}", 19, 1},
        {"symmetric usage without a key source", "{\"22\": \"01\", \"24\": \"02\"}", 0, 1},
        {"key size 0", "{\"23\": \"0000\"}", 20, 1},
        {"key size 257", "{\"23\": \"0101\"}", 20, 1},
        {"key size of 3 bytes", "{\"23\": \"000080\"}", 20, 1},
        {"key source 3", "{\"24\": \"03\"}", 21, 1},
        {"no encrypted key", "{\"25\": null}", 22, 1},
        {"content digest 2", "{\"26\": \"02\"}", 9, 1},
        {"an MD5 content hash of 20 bytes", "{\"26\": \"00\"}", 24, 1},
        {"no content hash", "{\"27\": null}", 24, 1},
        {"no cipher", "{\"18\": null}", 0, 0},
        {"no key source", "{\"24\": null}", 0, 0},
    };
    sgnfix::Signer s = signer();
    for (const EncRow& r : rows) {
        SCOPED_TRACE(r.what);
        const Bytes file = sgnfix::build(spec("e.sgn", std::string("\"enc\": ") + r.enc));
        // Must be 0 even for rows with bad encryption items: the builder signs the altered header,
        // and faults in these items are reported apart from the signature. It also has to run
        // first, because getFileEncInfo() reports on the header checked last.
        ASSERT_EQ(sgnfix::memAuth("ring.xml", file, &s.fs), 0);
        const FileEncInfo* e = getFileEncInfo();
        EXPECT_EQ(e->result, r.result);
        // encrypted stays 1 for an invalid set, so result has to be read as well. Without the
        // cipher or the key source the file counts as not encrypted, and result is 0.
        EXPECT_EQ(e->encrypted, r.encrypted);
        EXPECT_EQ(e->hdrLen, (file[8] << 8) | file[9]);
        EXPECT_EQ(e->verMajor, 2);
    }
}

TEST_F(SgnFile, AFileOnDiskIsHashedInChunksWithAPauseAfterEach) {
    // 40,000 content bytes are read in 10 chunks of 4 KB, each followed by
    // the injected 5 ms pause; the file still verifies.
    static std::vector<unsigned> pauses;
    // Static because the hook is a plain function pointer: a lambda that captures can't be
    // converted to one, while a static local needs no capture. Cleared in case the test is
    // repeated in one process.
    pauses.clear();
    fileAuth_setChunkPauseMs(5);
    fileAuth_setSleep([](unsigned ms) { pauses.push_back(ms); });
    ASSERT_TRUE(kitpeers::writeFile(at("big.bin"), Bytes(40000, 0x5a)));
    // Written out instead of using spec(), which would add its own inline content next to
    // content_file.
    sgnfix::build("{\"out\": " + q(at("big.sgn")) + ", \"key\": " + q(at("signer.pem")) +
                  ", \"filename\": \"big.bin\", \"content_file\": " + q(at("big.bin")) + "}");
    sgnfix::Signer s = signer();
    int out = 0;
    EXPECT_EQ(diskFileAuth(at("big.sgn").c_str(), "big.bin", &s.fs, &out), 0);
    // 40,000 / 4,096 is 9.8: nine full chunks make 36,864 bytes and the tenth holds the other
    // 3,136. The short last chunk is followed by a pause too.
    EXPECT_EQ(pauses, std::vector<unsigned>(10, 5u));
    uint8_t d[20];
    // Goes in as the room in d and comes back as the digest's length.
    int dl = sizeof d;
    pauses.clear();
    ASSERT_EQ(diskFileGetHash(at("big.bin").c_str(), 1, d, &dl), 0);
    EXPECT_EQ(dl, 20);
    uint8_t want[20];
    const Bytes content = kitpeers::readFile(at("big.bin"));
    // Hashes the same bytes in one go, as a reference for the chunked result. This function
    // returns 1 on success, unlike the FA codes.
    ASSERT_EQ(PK_compute_sha1_hash(want, content.data(), content.size()), 1);
    EXPECT_EQ(memcmp(d, want, 20), 0);
    // One byte less than the 16 an MD5 digest needs.
    dl = 15;
    EXPECT_EQ(diskFileGetHash(at("big.bin").c_str(), 0, d, &dl), FA_BUFFER_TOO_SMALL);
    // Room enough again, so that the unknown algorithm is the one thing left to refuse.
    dl = 20;
    EXPECT_EQ(diskFileGetHash(at("big.bin").c_str(), 2, d, &dl), FA_BAD_DGST_ALG);
}

// Twelve blocks of 256 KB are 3,145,728 bytes of content after the header; one more byte would
// need a thirteenth block.
TEST_F(SgnFile, AnEnvelopeInMemoryTakesTwelveBlocksOfContentAndNoMore) {
    // 12 x 256 KB of content is accepted and gives a pointer to it; one byte
    // more is refused, as are a header length of 2048 and a wrong name.
    ASSERT_TRUE(kitpeers::writeFile(at("c12"), Bytes(12u * kFaBlockLen, 0x11)));
    ASSERT_TRUE(kitpeers::writeFile(at("c12p"), Bytes(12u * kFaBlockLen + 1, 0x11)));
    const std::string base = ", \"key\": " + q(at("signer.pem")) + ", \"filename\": \"c.bin\"";
    const Bytes ok = sgnfix::build("{\"out\": " + q(at("ok.sgn")) + base +
                                   ", \"content_file\": " + q(at("c12")) + "}");
    const Bytes over = sgnfix::build("{\"out\": " + q(at("over.sgn")) + base +
                                     ", \"content_file\": " + q(at("c12p")) + "}");
    const Bytes big = sgnfix::build("{\"out\": " + q(at("bighdr.sgn")) + base +
                                    ", \"content\": \"00\", \"min_hdr\": 2048}");
    sgnfix::Signer s = signer();
    const uint8_t* p = validate_file_envelope("c.bin", static_cast<long>(ok.size()), ok.data(), &s.fs);
    // The result points into the caller's buffer just past the header and is no copy, so the
    // buffer has to outlive it.
    EXPECT_EQ(p, ok.data() + ((ok[8] << 8) | ok[9]));
    EXPECT_EQ(validate_file_envelope("c.bin", static_cast<long>(over.size()), over.data(), &s.fs),
              nullptr);
    EXPECT_EQ(validate_file_envelope("d.bin", static_cast<long>(ok.size()), ok.data(), &s.fs),
              nullptr);
    // The header of 2048 bytes passes the ordinary check, which shows that the limit belongs to
    // validate_file_envelope().
    EXPECT_EQ(sgnfix::memAuth("c.bin", big, &s.fs), 0);
    EXPECT_EQ(validate_file_envelope("c.bin", static_cast<long>(big.size()), big.data(), &s.fs),
              nullptr);
    EXPECT_EQ(validate_file_envelope("c.bin", 99, ok.data(), &s.fs), nullptr);
}

// The return value tells the cases apart: a positive length, 0 for no file, negative for an error.
TEST_F(SgnFile, LoadFileTellsAMissingFileFromAnUnreadableOne) {
    // A file's bytes; 0 without a file; -1 for a folder.
    uint8_t* b = nullptr;
    ASSERT_TRUE(kitpeers::writeFile(at("l.bin"), Bytes{1, 2, 3}));
    EXPECT_EQ(loadFile(at("l.bin").c_str(), &b), 3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[2], 3);
    // loadFile allocates the buffer and the caller releases it with free().
    free(b);
    EXPECT_EQ(loadFile(at("none").c_str(), &b), 0);
    // b still held the freed address, so null here shows that loadFile resets the output when it
    // has nothing to give.
    EXPECT_EQ(b, nullptr);
    // A folder exists and can be opened, but reading from it fails, so it must not look like a
    // missing file.
    EXPECT_EQ(loadFile("/tmp", &b), -1);
}

TEST_F(SgnFile, EveryCodeHasItsText) {
    // The texts of 1..24; others are unknown.
    EXPECT_STREQ(fileAuthErrText(1), "invalid param");
    EXPECT_STREQ(fileAuthErrText(12), "signature failed");
    EXPECT_STREQ(fileAuthErrText(16), "signer not in CTL");
    EXPECT_STREQ(fileAuthErrText(24), "bad content hash");
    // 0 means success and has no text; 25 is the first number past the last code.
    EXPECT_STREQ(fileAuthErrText(0), "unknown error");
    EXPECT_STREQ(fileAuthErrText(25), "unknown error");
}

}  // namespace

namespace {

// Stands outside the SgnFile fixture because it needs no keys. It works on the process-wide
// settings path and MD5 switch.
TEST(FileAuthSettings, Md5FollowsTheProductSettingAndTheShippedFileRefusesIt) {
    // acceptMd5=1 in a settings file accepts MD5; the product's file has 0.
    sgnfix::Folder f;
    ASSERT_TRUE(kitpeers::writeFile(f.at("p.conf"),
                                    kitpeers::Bytes{'v', 'a', 'u', 'l', 't', 'd', '.', 'f', 'i',
                                                    'l', 'e', 'a', 'u', 't', 'h', '.', 'a', 'c',
                                                    'c', 'e', 'p', 't', 'M', 'd', '5', '=', '1',
                                                    '\n'},
                                    0600));
    ASSERT_EQ(prodSet_setPath(f.at("p.conf").c_str()), 0);
    // The path has to be set first, since this is the call that takes the value over from the
    // file.
    fileAuth_loadSettings();
    EXPECT_EQ(fileAuth_acceptMd5(), 1);
    // The shipped file, root-only as it is installed.
    ASSERT_TRUE(kitpeers::writeFile(f.at("shipped.conf"), kitpeers::readFile(HANDSET_PRODUCT_CONF),
                                    0600));
    ASSERT_EQ(prodSet_setPath(f.at("shipped.conf").c_str()), 0);
    // The switch is still 1 from the first file, so the 0 below shows that loading also turns it
    // off.
    fileAuth_loadSettings();
    EXPECT_EQ(fileAuth_acceptMd5(), 0);
    char v[16] = {};
    ASSERT_EQ(prodSet_get("vaultd.ctl.refuseRollback", v, sizeof v), 0);
    EXPECT_STREQ(v, "0");
    // The folder and its files go away with f, so the settings path must not keep pointing there.
    prodSet_setPath(nullptr);
}

}  // namespace
