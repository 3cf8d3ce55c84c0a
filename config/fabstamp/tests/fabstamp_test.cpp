// The manufacturing-data tool's setters, show functions, option parser and
// record building, and its files on a temporary folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cfg_crc32.h"
#include "fabstamp.h"
#include "product_settings.h"

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// What a FILE* received, for output and error texts.
struct Capture {
    // open_memstream stores the address and size of its growing buffer in these two. They stand
    // before f because members are initialised in order; after it, their own initialisers would
    // wipe what the stream had stored.
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    // The stream is closed first because closing still updates buf; the memory then belongs to the
    // caller and has to be freed.
    ~Capture() {
        std::fclose(f);
        std::free(buf);
    }
    std::string text() {
        // buf and len are only up to date after a flush. The stream stays open, so text() can be
        // called again for more output.
        std::fflush(f);
        // The explicit length keeps NUL bytes, which the raw formats write.
        return std::string(buf, len);
    }
};

// Separate from the tool's own byte writer, so a wrong byte order there shows up as a difference:
// 300 gives 01 2C.
std::string be16(size_t v) { return {char(v >> 8), char(v)}; }
std::string be32(size_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

using Items = std::vector<std::pair<std::string, std::string>>;

// A record as the factory writes it, built here from the layout alone.
std::string record(const Items& items) {
    // The zero fill supplies the padding behind each text put below.
    std::string fixed(156, '\0');
    // Replaces as many bytes as it inserts, so the part stays 156 bytes long. Offsets count from
    // the fixed part; add 12 for the place in the record.
    auto put = [&](size_t at, const std::string& s) { fixed.replace(at, s.size(), s); };
    put(0, "ZR-MoskG");
    put(20, "V01");
    put(24, "FCH1234ABCD");
    put(36, "00:1b:2c:3d:4e:5f");
    put(56, "Model 9");
    put(88, be32(0x11));
    put(92, "TERMA1-DEFAULT.LOADS");
    // Each item is its name, a NUL, a two-byte length and the value as given. Callers add the
    // closing NUL of a text item themselves, which lets them build items the setters would not
    // write.
    std::string body = fixed;
    for (const auto& [name, value] : items)
        body += name + '\0' + be16(value.size()) + value;
    // The 12-byte head: magic, body length and the CRC of the body. The head itself is not part of
    // the CRC.
    return "MFG1" + be32(body.size()) + be32(computeCrc32(body.data(), body.size())) + body;
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
// The record's length field leaves out the 12-byte head.
uint32_t lengthOf(const std::string& rec) { return static_cast<uint32_t>(rec.size() - 12); }

// A temporary folder of the test's own, removed with it.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the six X in place, so it needs a writable string and not a literal.
        std::string t = testing::TempDir() + "fabstamp-XXXXXX";
        path = mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a test opens it. An existing file is emptied first.
void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// Each test gets a fresh context with loaded defaults, an empty record and a folder of its own.
// Error messages go to err and add up over the whole test.
class Fab : public testing::Test {
protected:
    Capture err;
    FabCtx ctx;
    // A FabBuffer is larger than 128 KiB, so it is kept on the heap.
    std::unique_ptr<FabBuffer> buf = std::make_unique<FabBuffer>();
    TempDir dir;

    void SetUp() override {
        ctx.err = err.f;
        fabBufferReset(*buf);
        // The product settings of the test: root-only, as the reader wants.
        std::string conf = dir.file("product.conf");
        writeFile(conf, "# test\nfabstamp.default.uvid=0x5a17\n");
        chmod(conf.c_str(), 0600);
        // The path has to be set before fabLoadDefaults, which asks for the uvid default through
        // it.
        ASSERT_EQ(prodSet_setPath(conf.c_str()), 0);
        fabLoadDefaults(ctx);
    }
    // Runs before the members are destroyed, so the setting path is dropped while the folder still
    // exists.
    void TearDown() override { prodSet_setPath(nullptr); }

    // Calls the row's setter directly, without create's defaults. The name must be in the table,
    // since an index of -1 would reach before its first row.
    int set(const char* name, const char* value) {
        const FabRow& row = kFabTable[fabRowIndex(name)];
        return row.set(ctx, *buf, row, value);
    }
    // Everything behind the fixed part, or an empty string when no item has been appended.
    std::string items() const {
        return std::string(reinterpret_cast<const char*>(buf->data) + kMfgItemsOffset,
                           buf->size - kMfgItemsOffset);
    }
    // Returns the full width with its padding, so a test also sees the bytes after the text.
    std::string field(const char* name) const {
        const FabRow& row = kFabTable[fabRowIndex(name)];
        return std::string(reinterpret_cast<const char*>(buf->data) + row.offset, row.width);
    }
    std::string built() const { return std::string(reinterpret_cast<const char*>(buf->data), buf->size); }
    // Keeps only the pointer, so the text has to outlive the call that builds the record; the
    // tests pass literals.
    void give(const char* name, const char* value) { ctx.values[fabRowIndex(name)] = value; }
};

// Runs setters of each kind on good, missing and bad values, and compares both the bytes stored
// and the message printed.
TEST_F(Fab, EachSetterStoresItsKindOfValue) {
    struct Case {
        const char* name;
        const char* value;  // null: no value and no default
        std::string stored; // the fixed field, or the items appended
        const char* error;  // the message, or null
    };
    // The numbers sit on the limits: 4294967295 fits and 4294967296 does not, and -2147483649 is
    // one below the range. "017" and "010" are octal and store 15 and 8. Expected 0xAA bytes mean
    // that the setter failed without touching its field.
    const Case cases[] = {
        {"pid", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOPQRS\0"s, nullptr},
        {"vid", "V1234", "V12\0"s, nullptr},
        {"sn", nullptr, std::string(12, '\0'), nullptr},
        {"model", "", std::string(32, '\0'), nullptr},
        {"load", "A.LOADS", "A.LOADS"s + std::string(57, '\0'), nullptr},
        {"mac", nullptr, std::string(20, '\xAA'), "Error[1]: MAC address not specified\n"},
        {"cfg", "0x11", "\0\0\0\x11"s, nullptr},
        {"cfg", "017", "\0\0\0\x0f"s, nullptr},
        {"cfg", nullptr, "\0\0\0\0"s, nullptr},
        {"cfg", "4294967295", "\xff\xff\xff\xff"s, nullptr},
        {"cfg", "4294967296", "\xAA\xAA\xAA\xAA"s,
         "Error[8]: cfg value \"4294967296\" is not a 32-bit number\n"},
        {"cfg", "12abc", "\xAA\xAA\xAA\xAA"s, "Error[8]: cfg value \"12abc\" is not a 32-bit number\n"},
        {"uhaddr", "", "uhaddr\0\0\x01\0"s, nullptr},
        {"qorsn", "QX1", "qorsn\0\0\x04QX1\0"s, nullptr},
        {"uvid", "0x5a17", "uvid\0\0\x07" "0x5a17\0"s, nullptr},
        {"wreg", "0x1050", "wreg\0\0\x04\0\0\x10\x50"s, nullptr},
        {"lcdadj", "-1", "lcdadj\0\0\x04\xff\xff\xff\xff"s, nullptr},
        {"hwmaj", "010", "hwmaj\0\0\x04\0\0\0\x08"s, nullptr},
        {"hwmin", "2147483648", "hwmin\0\0\x04\x80\0\0\0"s, nullptr},
        {"hwmin", "-2147483649", "", "Error[8]: hwmin value \"-2147483649\" is not a 32-bit number\n"},
        {"lcmtype", "seven", "", "Error[8]: lcmtype value \"seven\" is not a 32-bit number\n"},
        {"pl", nullptr, "", nullptr},
        {"nvs", nullptr, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + (c.value ? c.value : "(none)"));
        fabBufferReset(*buf);
        // A filler other than zero shows what a setter writes: the missing sn must come back as 12
        // zero bytes, so the setter itself has to clear the field.
        std::memset(buf->data + kMfgHeadSize, 0xAA, kMfgFixedSize);
        // Messages of earlier cases are still in err, so only the text from here on is compared.
        size_t errAt = err.text().size();
        const FabRow& row = kFabTable[fabRowIndex(c.name)];
        EXPECT_EQ(set(c.name, c.value), c.error ? kFabFail : 0);
        EXPECT_EQ(err.text().substr(errAt), c.error ? c.error : "");
        // A fixed row is judged by its field, an item row by the items appended since the reset.
        EXPECT_EQ(row.kind == FAB_FIXED ? field(c.name) : items(), c.stored);
    }
}

TEST_F(Fab, NvsTakesTheBytesOfItsFileUpTo65535) {
    struct Case {
        size_t size;
        bool stored;
    };
    // An empty file is a valid item. 65,535 is the largest number the two length bytes can hold,
    // so one byte more has to be refused.
    for (const Case& c : {Case{0, true}, Case{3, true}, Case{65535, true}, Case{65536, false}}) {
        SCOPED_TRACE(c.size);
        fabBufferReset(*buf);
        std::string data(c.size, '\0');
        // The values wrap at 256 and include zeros, the very first byte among them, so a copy that
        // stopped at a NUL would be noticed.
        for (size_t i = 0; i < c.size; ++i)
            data[i] = char(i * 7);
        std::string path = dir.file("nvs.bin");
        writeFile(path, data);
        size_t errAt = err.text().size();
        EXPECT_EQ(set("nvs", path.c_str()), c.stored ? 0 : kFabFail);
        if (c.stored) {
            // File bytes are stored without a closing NUL, so the length equals the file size.
            EXPECT_EQ(items(), "nvs\0"s + be16(c.size) + data);
        } else {
            EXPECT_EQ(items(), "");
            EXPECT_EQ(err.text().substr(errAt),
                      "Error[5]: " + path + " holds 65536 bytes, an item at most 65535\n");
        }
    }
    // A missing file already fails at stat, hence error 2 and not the open error 3.
    std::string missing = dir.file("none.bin");
    EXPECT_EQ(set("nvs", missing.c_str()), kFabFail);
    EXPECT_NE(err.text().find("Error[2]: " + missing + " No such file or directory\n"),
              std::string::npos);
}

TEST_F(Fab, AValueOrRecordThatWouldNotFitIsRefusedAndAppendsNothing) {
    // A text of 65,534 characters is 65,535 bytes with its NUL: the most an item holds.
    std::string longest(65534, 't');
    EXPECT_EQ(set("pl", longest.c_str()), 0);
    // The 5 is "pl", its NUL and the two length bytes.
    EXPECT_EQ(buf->size, kMfgItemsOffset + 5 + 65535);
    fabBufferReset(*buf);
    // One character more makes 65,536 bytes with the NUL. The size checked below shows that
    // nothing was appended.
    std::string tooLong(65535, 't');
    EXPECT_EQ(set("pl", tooLong.c_str()), kFabFail);
    EXPECT_EQ(buf->size, kMfgItemsOffset);
    EXPECT_NE(err.text().find("Error[6]: pl value of 65536 bytes, an item at most 65535\n"),
              std::string::npos);

    // Two large items, then exactly the room left: the longest valid record.
    std::string big(65000, 'b');
    // Each append takes 65,005 bytes. From 168 at the start the record grows to 130,178, which
    // leaves 893 of the 131,071 bytes. Repeating the name is fine here, since fabAppendItem does
    // not look for duplicates.
    ASSERT_EQ(fabAppendItem(ctx, *buf, "pl", big.data(), big.size(), false), 0);
    ASSERT_EQ(fabAppendItem(ctx, *buf, "pl", big.data(), big.size(), false), 0);
    size_t room = kMfgRecordMax - buf->size;
    // Less the 5 bytes of name and length, 888 value bytes fill the record exactly.
    std::string rest(room - 5, 'r');
    size_t before = buf->size;
    // One byte over the room: refused, with the size unchanged. The extra byte would be the
    // string's own terminator.
    EXPECT_EQ(fabAppendItem(ctx, *buf, "pl", rest.data(), rest.size() + 1, false), kFabFail);
    EXPECT_EQ(buf->size, before);
    EXPECT_NE(err.text().find("Error[7]: pl does not fit: a record holds at most 131071 bytes\n"),
              std::string::npos);
    ASSERT_EQ(fabAppendItem(ctx, *buf, "pl", rest.data(), rest.size(), false), 0);
    EXPECT_EQ(buf->size, kMfgRecordMax);
    fabSeal(*buf);
    uint32_t length = 0;
    // The fullest record must also pass the reader's check. Its length field is 131,071 - 12 =
    // 131,059.
    EXPECT_EQ(cfgCheckMfgRecord(buf->data, buf->size, length), MFG_OK);
    EXPECT_EQ(length, kMfgMaxLength);
}

// Calls each show function through its table row, so the label and the choice of function are
// tested along with the format.
TEST_F(Fab, ShowFunctionsPrintTheirFormatsTestedInTheOrderBXD) {
    std::string pidField = "ZR-MoskG"s + std::string(12, '\0');
    std::string fullField(20, 'A');  // a factory text filling its field
    std::string cfg = be32(0x1050);
    std::string text = "QX1\0"s;
    std::string wreg = be32(0x1050);
    std::string minus = "\xff\xff\xff\xff"s;
    std::string nvs(3000, 'n');
    struct Case {
        const char* row;
        // A reference to one of the strings above, which therefore have to outlive the table.
        const std::string& value;
        const char* format;
        std::string shown;
    };
    // A letter that a kind does not handle shows nothing, as d does for texts and q for pid. The
    // hex dump of pid has nine bytes, the text and one NUL, and blanks for the other seven. For an
    // integer, x gives the number and not a dump.
    const Case cases[] = {
        {"pid", pidField, nullptr, "Product ID    : ZR-MoskG\n"},
        {"pid", pidField, "", "Product ID    : ZR-MoskG\n"},
        {"pid", pidField, "b", "ZR-MoskG\0"s},
        {"pid", pidField, "x", "0000: 5A 52 2D 4D 6F 73 6B 47 00" + std::string(7 * 3, ' ') + "    ZR-MoskG.\n"},
        {"pid", pidField, "d", ""},
        {"pid", pidField, "q", ""},
        {"pid", fullField, nullptr, "Product ID    : " + fullField + "\n"},
        {"cfg", cfg, nullptr, "Config Bits   : 0x00001050\n"},
        {"cfg", cfg, "b", cfg},
        {"cfg", cfg, "x", "0000: 00 00 10 50" + std::string(12 * 3, ' ') + "    ...P\n"},
        {"cfg", cfg, "d", ""},
        {"qorsn", text, nullptr, "QOR Mfg Serial No: QX1\n"},
        {"qorsn", text, "b", text},
        {"qorsn", text, "x", "0000: 51 58 31 00" + std::string(12 * 3, ' ') + "    QX1.\n"},
        {"wreg", wreg, nullptr, "WLAN RegDomain: 4176(0x1050)\n"},
        {"wreg", wreg, "b", wreg},
        {"wreg", wreg, "x", "0x1050"},
        {"wreg", wreg, "d", "4176"},
        {"wreg", wreg, "dx", "0x1050"},  // x before d
        {"wreg", wreg, "xb", wreg},      // b before x
        {"wreg", wreg, "z", ""},
        {"lcdadj", minus, nullptr, "LCD Adjustment: -1(0xffffffff)\n"},
        {"nvs", nvs, nullptr, "WLAN NVS data : 3000 bytes\n"},
        {"nvs", nvs, "b", nvs},
        {"nvs", nvs, "d", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.row) + " -f " + (c.format ? c.format : "(none)"));
        const FabRow& row = kFabTable[fabRowIndex(c.row)];
        // A new capture for each case keeps earlier output out of the comparison.
        Capture out;
        row.show(out.f, row.label, bytes(c.value), c.value.size(), c.format);
        EXPECT_EQ(out.text(), c.shown);
    }
}

TEST_F(Fab, TheDumpShowsSixteenBytesALineWithTheirCharacters) {
    struct Case {
        std::string data;
        std::string dump;
    };
    // Covers no bytes, exactly one full line, and 17 bytes that spill into a second line. 0x01 and
    // 0x7F lie just outside the printable range and become dots.
    const Case cases[] = {
        {"", "\n"},
        {"0123456789abcdef", "0000: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66    0123456789abcdef\n"},
        {"ABCDEFGHIJKLMNO\x01" "\x7f"s,
         "0000: 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 01    ABCDEFGHIJKLMNO.\n"
         "0010: 7F" + std::string(15 * 3, ' ') + "    .\n"},
    };
    for (const Case& c : cases) {
        Capture out;
        fabHexDump(out.f, bytes(c.data), c.data.size());
        EXPECT_EQ(out.text(), c.dump) << c.data.size();
    }
    // Three lines: the line feeds go between them and at the end.
    Capture out;
    // 33 bytes make two full lines and one byte, whose line is padded with 15 x 3 = 45 blanks.
    // 0x80 also checks that high bytes print as two hex digits and a dot.
    std::string data(33, '\x80');
    fabHexDump(out.f, bytes(data), data.size());
    std::string line;
    for (int i = 0; i < 16; ++i)
        line += " 80";
    EXPECT_EQ(out.text(), "0000:" + line + "    " + std::string(16, '.') + "\n0010:" + line + "    " +
                              std::string(16, '.') + "\n0020: 80" + std::string(45, ' ') + "    .\n");
}

TEST_F(Fab, ShowAllListsTheFixedFieldsThenEveryItemInRecordOrder) {
    // The names cover the cases of the item walk: known items of three kinds, one name the table
    // lacks, and one that belongs to a fixed field. The last two are shown as plain byte counts.
    std::string rec = record({{"nvs", std::string(300, 'n')},
                              {"wreg", be32(0x1050)},
                              {"qorsn", "QX9\0"s},
                              {"xtra", "abc"},
                              {"pid", "odd"}});  // an item named after a fixed row
    Capture out;
    // A null variable shows everything, as "all" does below. The length passed leaves out the
    // head.
    ASSERT_EQ(fabShowRecord(ctx, out.f, bytes(rec), lengthOf(rec), nullptr, nullptr), 0);
    EXPECT_EQ(out.text(),
              "Product ID    : ZR-MoskG\n"
              "Version ID    : V01\n"
              "Serial Number : FCH1234ABCD\n"
              "MAC Address   : 00:1b:2c:3d:4e:5f\n"
              "Model Name    : Model 9\n"
              "Config Bits   : 0x00000011\n"
              "Default Load  : TERMA1-DEFAULT.LOADS\n"
              "WLAN NVS data : 300 bytes\n"
              "WLAN RegDomain: 4176(0x1050)\n"
              "QOR Mfg Serial No: QX9\n"
              "xtra          : 3 bytes\n"
              "pid           : 3 bytes\n");
    Capture raw;
    ASSERT_EQ(fabShowRecord(ctx, raw.f, bytes(rec), lengthOf(rec), "all", "b"), 0);
    // Raw output puts one NUL after each fixed text, while an item gives just its stored bytes, so
    // xtra and pid run together as abcodd. The literal is split before "00:1b" because an octal
    // escape takes up to three digits and would swallow the two zeros.
    EXPECT_EQ(raw.text(), "ZR-MoskG\0V01\0FCH1234ABCD\0" "00:1b:2c:3d:4e:5f\0Model 9\0"s + be32(0x11) +
                              "TERMA1-DEFAULT.LOADS\0"s + std::string(300, 'n') + be32(0x1050) +
                              "QX9\0abcodd"s);
}

TEST_F(Fab, ShowOneNameFindsItsFieldOrFirstItem) {
    // wreg occurs twice with different values; the cases expect only the first, 0x1050.
    std::string rec = record({{"wreg", be32(0x1050)}, {"xtra", "abc"}, {"wreg", be32(7)}});
    struct Case {
        const char* var;
        const char* format;
        int status;
        std::string out;
        std::string err;
    };
    // A table variable that the record lacks is no error and prints nothing. A name found in
    // neither place fails, with a message that carries no error number.
    const Case cases[] = {
        {"sn", nullptr, 0, "Serial Number : FCH1234ABCD\n", ""},
        {"wreg", "x", 0, "0x1050", ""},
        {"wreg", "d", 0, "4176", ""},
        {"xtra", "x", 0, "0000: 61 62 63" + std::string(13 * 3, ' ') + "    abc\n", ""},
        {"lcdadj", nullptr, 0, "", ""},  // a table variable the record lacks
        {"nope", nullptr, kFabFail, "", "!!! Unknown element \"nope\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.var);
        Capture out, e;
        // Set again on each pass, because the capture lives for one pass only.
        ctx.err = e.f;
        EXPECT_EQ(fabShowRecord(ctx, out.f, bytes(rec), lengthOf(rec), c.var, c.format), c.status);
        EXPECT_EQ(out.text(), c.out);
        EXPECT_EQ(e.text(), c.err);
    }
}

TEST_F(Fab, AnItemRunningPastTheRecordEndsTheShowWithAnError) {
    // The pl value has seven bytes and says so in its length. After the cut below only five of
    // them are left.
    std::string rec = record({{"wreg", be32(0x1050)}, {"pl", "abcdef\0"s}});
    // Cut the last value short and seal again: the CRC holds, the item does not.
    std::string cut = rec.substr(0, rec.size() - 2);
    std::string body = cut.substr(12);
    // Rewrites the length and CRC fields, bytes 4 to 11, in one step.
    cut.replace(4, 8, be32(body.size()) + be32(computeCrc32(body.data(), body.size())));
    Capture out;
    EXPECT_EQ(fabShowRecord(ctx, out.f, bytes(cut), lengthOf(cut), "all", nullptr), kFabFail);
    // Items are printed as the walk reaches them, so what comes before the broken one is still
    // shown.
    EXPECT_NE(out.text().find("WLAN RegDomain: 4176(0x1050)\n"), std::string::npos);
    // The offset counts from the start of the record: 168 for head and fixed part, then 11 for the
    // wreg item (4 + 3 + 4).
    EXPECT_EQ(err.text(), "Error[19]: item at offset 179 runs past the record\n");
    // Replace fails as well, although the item it is to change stands before the broken one.
    ctx.values[fabRowIndex("wreg")] = "1";
    EXPECT_EQ(fabReplace(ctx, bytes(cut), lengthOf(cut), *buf), kFabFail);
}

TEST_F(Fab, CreateTakesTheDefaultsAndTheProductSettingsVendor) {
    // The one value that has no default and is required.
    give("mac", "00:1b:2c:3d:4e:5f");
    ASSERT_EQ(fabCreate(ctx, *buf), 0);
    // Field by field with padding: 20 + 4 + 12 + 20 + 32 + 4 + 64 = 156 bytes.
    std::string fixed = "ZR-MoskG"s + std::string(12, '\0') + "V00\0"s + "LLLYYWWSSS\0\0"s +
                        "00:1b:2c:3d:4e:5f\0\0\0"s + std::string(32, '\0') + be32(0) +
                        "TERMA1-DEFAULT.LOADS" + std::string(44, '\0');
    // Items follow in table order, and nvs and pl are absent for want of a default. uhaddr and
    // qorsn have an empty default and still get an item of one NUL. The literals are split after
    // \x07 because a hex escape would take in the following 0.
    std::string items = "uhaddr\0\0\x01\0"s + "uvid\0\0\x07" "0x5a17\0"s + "upid\0\0\x07" "0x0007\0"s +
                        "wreg\0\0\x04\0\0\x10\x50"s + "lcdadj\0\0\x04\0\0\0\0"s +
                        "hwmaj\0\0\x04\0\0\0\0"s + "hwmin\0\0\x04\0\0\0\0"s + "qorsn\0\0\x01\0"s +
                        "lcmtype\0\0\x04\0\0\0\0"s;
    std::string body = fixed + items;
    EXPECT_EQ(built(), "MFG1" + be32(body.size()) + be32(computeCrc32(body.data(), body.size())) + body);

    // Without its product setting the vendor has no default and no item.
    ASSERT_EQ(prodSet_setPath(dir.file("absent.conf").c_str()), 0);
    // A new context, since the fixture's already holds the vendor default from SetUp.
    FabCtx bare;
    bare.err = err.f;
    fabLoadDefaults(bare);
    bare.values[fabRowIndex("mac")] = "m";
    ASSERT_EQ(fabCreate(bare, *buf), 0);
    EXPECT_EQ(built().find("uvid"), std::string::npos);
    EXPECT_NE(built().find("upid"), std::string::npos);

    // Has its defaults loaded but no mac, so the missing address is the only reason to fail.
    FabCtx noMac;
    noMac.err = err.f;
    fabLoadDefaults(noMac);
    EXPECT_EQ(fabCreate(noMac, *buf), kFabFail);
    EXPECT_NE(err.text().find("Error[1]: MAC address not specified\n"), std::string::npos);
}

TEST_F(Fab, ReplaceRewritesItemsInPlaceAndOnlyThoseTheRecordHolds) {
    std::string rec = record({{"nvs", "NVS"}, {"lcdadj", be32(1)}, {"pl", "p1\0"s}});
    // One value for an item and one for a fixed field, since replace handles both in a single
    // call.
    give("lcdadj", "7");
    give("sn", "FCH9999ZZZ");
    ASSERT_EQ(fabReplace(ctx, bytes(rec), lengthOf(rec), *buf), 0);
    std::string want = record({{"nvs", "NVS"}, {"lcdadj", be32(7)}, {"pl", "p1\0"s}});
    // 12 is the head and 24 the place of sn. Twelve bytes cover the whole field, so nothing of the
    // old serial number remains.
    want.replace(12 + 24, 12, "FCH9999ZZZ\0\0"s);
    std::string body = want.substr(12);
    // The new serial number changes the CRC, bytes 8 to 11. The length stays the same, as the new
    // lcdadj value is again four bytes.
    want.replace(8, 4, be32(computeCrc32(body.data(), body.size())));
    EXPECT_EQ(built(), want);

    struct Case {
        Items items;
        const char* name;
        const char* value;
        const char* error;
    };
    // Replace does not add a missing item. An unknown item in the record stops it even when the
    // wanted one is there, and an item named after a fixed field, such as mac, counts as unknown.
    const Case cases[] = {
        {{{"pl", "p\0"s}}, "lcdadj", "7", "Error[24]: variable \"lcdadj\" not found\n"},
        {{{"xtra", "abc"}, {"lcdadj", be32(1)}}, "lcdadj", "7", "Error[23]: unknown var \"xtra\"\n"},
        {{{"mac", "abc"}}, "pl", "x", "Error[23]: unknown var \"mac\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // A context without defaults, so the one value under test is all that replace is given.
        FabCtx one;
        Capture e;
        one.err = e.f;
        one.values[fabRowIndex(c.name)] = c.value;
        std::string r = record(c.items);
        EXPECT_EQ(fabReplace(one, bytes(r), lengthOf(r), *buf), kFabFail);
        EXPECT_EQ(e.text(), c.error);
    }
}

TEST_F(Fab, AddAppendsInTableOrderAndRefusesWhatIsThere) {
    std::string rec = record({{"wreg", be32(0x1050)}});
    // Given as pl then hwmin, but expected as hwmin then pl: the table's order decides, not the
    // caller's.
    give("pl", "parts");
    give("hwmin", "3");
    give("model", "M2");
    ASSERT_EQ(fabAdd(ctx, bytes(rec), lengthOf(rec), *buf), 0);
    std::string want = record({{"wreg", be32(0x1050)}, {"hwmin", be32(3)}, {"pl", "parts\0"s}});
    // model is a fixed field, so add overwrites it and does not report it as defined. Seven bytes
    // cover the old "Model 9".
    want.replace(12 + 56, 7, "M2\0\0\0\0\0"s);
    std::string body = want.substr(12);
    want.replace(8, 4, be32(computeCrc32(body.data(), body.size())));
    EXPECT_EQ(built(), want);

    struct Case {
        Items items;
        const char* error;
    };
    // An item that exists is refused, not changed; that is replace's work. An unknown item in the
    // record stops add as well.
    const Case cases[] = {
        {{{"wreg", be32(1)}, {"pl", "old\0"s}}, "Error[26]: \"pl\" is already defined\n"},
        {{{"xtra", "abc"}}, "Error[25]: unknown var \"xtra\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        FabCtx one;
        Capture e;
        one.err = e.f;
        one.values[fabRowIndex("pl")] = "new";
        std::string r = record(c.items);
        EXPECT_EQ(fabAdd(one, bytes(r), lengthOf(r), *buf), kFabFail);
        EXPECT_EQ(e.text(), c.error);
    }
}

TEST_F(Fab, DamagedRecordsAreRefusedWithTheirMessages) {
    std::string good = record({{"wreg", be32(1)}});
    std::string badMagic = good;
    badMagic[0] = 'N';
    std::string tooLong = good;
    // 131,060 is one above the largest valid length.
    tooLong.replace(4, 4, be32(131060));
    std::string badCrc = good;
    // Byte 40 lies in the serial number, so the head stays intact and only the CRC can tell.
    badCrc[40] ^= 0x08;
    std::string shortLen = good;
    // Below the 156 bytes of the fixed part. The stored CRC no longer fits this length either, so
    // the expected message shows that the length is checked first.
    shortLen.replace(4, 4, be32(100));
    struct Case {
        const char* name;
        std::string rec;
        // Given apart from the bytes, so a case can claim a shorter file without changing the
        // record.
        size_t size;
        const char* error;
    };
    // Each case expects exactly one message, so the first check that fails has to end the
    // function. A size of zero counts as a magic mismatch.
    const Case cases[] = {
        {"bad magic", badMagic, badMagic.size(), "Error[14]: Magic mismatch\n"},
        {"length 131060", tooLong, tooLong.size(), "Error[15]: Length too bit\n"},
        {"a flipped bit", badCrc, badCrc.size(), "Error[16]: CRC32 mismatch\n"},
        {"length below the fixed part", shortLen, shortLen.size(), "Error[17]: Length too short\n"},
        {"file cut short", good, good.size() - 1, "Error[18]: Length past the end of the file\n"},
        {"empty file", good, 0, "Error[14]: Magic mismatch\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FabCtx one;
        Capture e;
        one.err = e.f;
        uint32_t length = 0;
        EXPECT_EQ(fabCheckRecord(one, bytes(c.rec), c.size, length), kFabFail);
        EXPECT_EQ(e.text(), c.error);
    }
    uint32_t length = 0;
    EXPECT_EQ(fabCheckRecord(ctx, bytes(good), good.size(), length), 0);
    EXPECT_EQ(length, lengthOf(good));
}

// One command line and the fields it should leave in FabCmd. Null stands for an option that was
// not given, and values lists only the variables set.
struct ArgCase {
    std::vector<const char*> args;  // after the program name
    FabMode mode;
    const char* file;
    const char* var;
    const char* format;
    const char* out;
    std::vector<std::pair<const char*, const char*>> values;
};

TEST(FabArgs, OptionsChooseTheModeInItsOrder) {
    // When options compete, -d wins over -r, -o with a value over -r, and -r over -a; -x counts
    // only when no other mode applies. Options may follow the file name. A missing file, a second
    // file, -f without -d, or an option without its argument ends in the usage text.
    const ArgCase cases[] = {
        {{}, FAB_USAGE, nullptr, nullptr, nullptr, nullptr, {}},
        {{"rec"}, FAB_SHOW, "rec", nullptr, nullptr, nullptr, {}},
        {{"-d", "all", "-f", "b", "-o", "out", "rec"}, FAB_SHOW, "rec", "all", "b", "out", {}},
        {{"-d", "wreg"}, FAB_USAGE, nullptr, "wreg", nullptr, nullptr, {}},
        {{"-o", "out", "--mac=00:11", "--pid", "P1"}, FAB_CREATE, nullptr, nullptr, nullptr, "out",
         {{"mac", "00:11"}, {"pid", "P1"}}},
        {{"-o", "out", "rec"}, FAB_USAGE, nullptr, nullptr, nullptr, "out", {}},
        {{"-r", "--lcdadj", "7", "/dev/mtdblock/1"}, FAB_REPLACE, "/dev/mtdblock/1", nullptr, nullptr,
         nullptr, {{"lcdadj", "7"}}},
        {{"/dev/mtdblock/1", "-r", "--lcdadj=-3"}, FAB_REPLACE, "/dev/mtdblock/1", nullptr, nullptr,
         nullptr, {{"lcdadj", "-3"}}},
        {{"-r", "--lcdadj", "7"}, FAB_USAGE, nullptr, nullptr, nullptr, nullptr, {{"lcdadj", "7"}}},
        {{"-a", "--pl=x", "--nvs", "/n", "rec"}, FAB_ADD, "rec", nullptr, nullptr, nullptr,
         {{"pl", "x"}, {"nvs", "/n"}}},
        {{"-a", "--pl=x"}, FAB_USAGE, nullptr, nullptr, nullptr, nullptr, {{"pl", "x"}}},
        {{"-a", "-r", "--pl=x", "rec"}, FAB_REPLACE, "rec", nullptr, nullptr, nullptr, {{"pl", "x"}}},
        {{"-r", "-o", "out", "--mac=m"}, FAB_CREATE, nullptr, nullptr, nullptr, "out", {{"mac", "m"}}},
        {{"-d", "sn", "-r", "rec"}, FAB_SHOW, "rec", "sn", nullptr, nullptr, {}},
        {{"-x", "1"}, FAB_NOT_IMPLEMENTED, nullptr, nullptr, nullptr, nullptr, {}},
        {{"-x", "1", "-a", "--pl=x", "rec"}, FAB_ADD, "rec", nullptr, nullptr, nullptr, {{"pl", "x"}}},
        {{"-v"}, FAB_VERSION, nullptr, nullptr, nullptr, nullptr, {}},
        {{"-h", "rec"}, FAB_USAGE, nullptr, nullptr, nullptr, nullptr, {}},
        {{"-q", "rec"}, FAB_USAGE, nullptr, nullptr, nullptr, nullptr, {}},
        {{"--bogus=1", "rec"}, FAB_USAGE, nullptr, nullptr, nullptr, nullptr, {}},
        {{"-r", "rec", "--mac"}, FAB_USAGE, nullptr, nullptr, nullptr, nullptr, {}},
        {{"-f", "x", "rec"}, FAB_USAGE, nullptr, nullptr, "x", nullptr, {}},
        {{"--lcdadj=1", "rec"}, FAB_USAGE, nullptr, nullptr, nullptr, nullptr, {{"lcdadj", "1"}}},
        {{"rec", "other"}, FAB_USAGE, nullptr, nullptr, nullptr, nullptr, {}},
    };
    for (const ArgCase& c : cases) {
        std::string shown = "fabstamp";
        // The parser takes writable strings and may reorder argv, so each case works on its own
        // copies.
        std::vector<std::string> store = {"fabstamp"};
        for (const char* a : c.args) {
            shown += std::string(" ") + a;
            store.push_back(a);
        }
        SCOPED_TRACE(shown);
        // Pointers are taken only once store is complete, since a push_back that makes the vector
        // grow would move the strings.
        std::vector<char*> argv;
        for (std::string& s : store)
            argv.push_back(s.data());
        // argv ends in a null pointer by convention. It is not counted in argc, which comes from
        // store.
        argv.push_back(nullptr);
        FabCmd cmd;
        // getopt_long keeps its position in globals, so running many command lines in one process
        // also checks that each parse starts afresh.
        EXPECT_EQ(fabParseArgs(static_cast<int>(store.size()), argv.data(), cmd), c.mode);
        EXPECT_EQ(cmd.mode, c.mode);
        // Compares by content when both are set; otherwise they match only if both are null.
        auto same = [](const char* got, const char* want) {
            return got && want ? std::strcmp(got, want) == 0 : got == want;
        };
        // After -h the file field is left unchecked. The empty test comes first because args[0]
        // does not exist for an empty command line.
        if (c.mode != FAB_USAGE || c.args.empty() || std::string(c.args[0]) != "-h") {
            EXPECT_TRUE(same(cmd.file, c.file)) << (cmd.file ? cmd.file : "(none)");
        }
        // With the usage or version text as the result, the remaining fields are not compared.
        if (c.mode != FAB_USAGE && c.mode != FAB_VERSION) {
            EXPECT_TRUE(same(cmd.var, c.var));
            EXPECT_TRUE(same(cmd.format, c.format));
            EXPECT_TRUE(same(cmd.out, c.out));
            for (int i = 0; i < kFabRows; ++i) {
                // Stays null for a variable the case does not list, so a value stored in the wrong
                // row fails the test.
                const char* want = nullptr;
                for (const auto& [name, value] : c.values)
                    if (std::strcmp(name, kFabTable[i].name) == 0)
                        want = value;
                EXPECT_TRUE(same(cmd.values[i], want)) << kFabTable[i].name;
            }
        }
    }
}

TEST_F(Fab, TheUsageTextListsEveryVariableWithItsDefault) {
    Capture out;
    fabUsage(out.f, "fabstamp", ctx);
    std::string text = out.text();
    // Everything before the first variable is compared whole, so a change to the synopsis has to
    // be made here too.
    EXPECT_EQ(text.substr(0, text.find("           pid")),
              "Usage: fabstamp [ -d <var> ] [ -f b|x ] [ -o <outfile> ] <filename>\n"
              "       fabstamp -o <outfile> --<var>=<val> ...\n"
              "       fabstamp -a --<var>=<val> <filename>\n"
              "       fabstamp -r --<var>=<val> <filename>\n"
              "       Available Variables:\n");
    // One row for each source of a default: the table, none at all, an empty text, and for uvid
    // the product setting written in SetUp.
    for (const char* line : {"           pid            Product ID [\"ZR-MoskG\"]\n",
                             "           mac            MAC Address [no default]\n",
                             "           model          Model Name [\"\"]\n",
                             "           uvid           USB Vendor ID [\"0x5a17\"]\n",
                             "           hwmaj          Major HW Revision [\"0\"]\n",
                             "           pl             Part List [no default]\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    size_t lines = 0;
    for (char ch : text)
        lines += ch == '\n';
    // Five heading lines and one line for each table row.
    EXPECT_EQ(lines, 5u + kFabRows);
}

TEST_F(Fab, AWrittenFileIsReplacedWholeAndLeavesNoTemporary) {
    give("mac", "00:1b:2c:3d:4e:5f");
    ASSERT_EQ(fabCreate(ctx, *buf), 0);
    std::string path = dir.file("rec");
    ASSERT_EQ(fabWriteRecord(ctx, path.c_str(), *buf), 0) << err.text();
    EXPECT_EQ(readFile(path), built());
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask can only be read by setting it, so it is put back at once.
    mode_t mask = umask(0);
    umask(mask);
    // A new file gets 0644 less the mask, not the private mode a temporary file usually has.
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

    // A smaller record over a larger file, through a link: the file the link
    // names is replaced, mode kept, and the link stays a link.
    writeFile(path, std::string(5000, 'z'));
    // A mode unlike the default shows that the old file's permissions are carried over to its
    // replacement.
    chmod(path.c_str(), 0600);
    std::string link = dir.file("link");
    fs::create_symlink(path, link);
    ASSERT_EQ(fabWriteRecord(ctx, link.c_str(), *buf), 0) << err.text();
    EXPECT_TRUE(fs::is_symlink(link));
    // Equal to the record alone, so none of the 5,000 old bytes is left behind it.
    EXPECT_EQ(readFile(path), built());
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    size_t entries = 0;
    // Skips the settings file from SetUp. A temporary left behind by either write would raise the
    // count above two.
    for (const auto& e : fs::directory_iterator(dir.path))
        entries += e.path().filename() != "product.conf";
    EXPECT_EQ(entries, 2u);  // rec and link

    // A folder that does not exist: nothing is created.
    std::string nowhere = dir.file("none/rec");
    EXPECT_EQ(fabWriteRecord(ctx, nowhere.c_str(), *buf), kFabFail);
    EXPECT_NE(err.text().find("Error[27]: " + nowhere + " open fail\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.file("none")));
}

TEST_F(Fab, OpeningAFileChecksItAndAMalformedPartitionNameIsRefused) {
    std::string path = dir.file("rec");
    std::string rec = record({{"wreg", be32(1)}});
    // A record may be followed by other bytes, as in a partition larger than it. The map's size
    // counts these 100, its length does not.
    writeFile(path, rec + std::string(100, '\xff'));
    FabMap map;
    ASSERT_EQ(fabOpenRecord(ctx, path.c_str(), map), 0) << err.text();
    EXPECT_EQ(map.length, lengthOf(rec));
    EXPECT_EQ(map.size, rec.size() + 100);
    EXPECT_EQ(std::memcmp(map.data, rec.data(), rec.size()), 0);
    // Released before the loop below uses the same map again.
    fabCloseRecord(map);

    struct Case {
        std::string path;
        std::string error;
    };
    writeFile(dir.file("empty"), "");
    // The two device names are refused for their form alone, so the test needs no MTD hardware:
    // one has no number, the other has a letter after it.
    const Case cases[] = {
        {dir.file("absent"), "Error[9]: " + dir.file("absent") + " stat fail\n"},
        {dir.file("empty"), "Error[14]: Magic mismatch\n"},
        {"/dev/mtdblock/", "Error[20]: /dev/mtdblock/ names no MTD partition\n"},
        {"/dev/mtdblock/1x", "Error[20]: /dev/mtdblock/1x names no MTD partition\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FabCtx one;
        Capture e;
        one.err = e.f;
        EXPECT_EQ(fabOpenRecord(one, c.path.c_str(), map), kFabFail);
        EXPECT_EQ(e.text(), c.error);
        // A failed open must leave no descriptor in the map, even for the empty file, which exists
        // and fails only at the record check.
        EXPECT_EQ(map.fd, -1);
    }
}

}  // namespace
