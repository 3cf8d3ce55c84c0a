// Bad files: each fails with its message and leaves the record zero.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "xml_locale.h"
#include "xml_phoneconfig.h"
#include "xml_test_util.h"

namespace {

using ::testing::HasSubstr;

// Feeds the parser files that must fail and checks three things after a failure: the return value
// is -1, the printed message gives the reason, and the caller's record is zero. BadFile cases run
// through one parameterised body, which writes the content to a file, parses it into a ring list
// record and compares the output. The tests after it build their own input because they need
// another table, an inotify watch, a file of exact size or a path that is no regular file. Records
// are mostly filled with 0xA5 before the call, so that a byte left untouched shows up in the zero
// check.
struct BadFile {
    const char* name;
    std::string content;
    std::vector<std::string> messages;  // each printed
};

std::ostream& operator<<(std::ostream& os, const BadFile& b) {
    return os << b.name;
}

// One complete and valid entry, placed ahead of the fault in many cases. It gives the parser
// something to store first, so the zero check can tell a cleared record from one that was never
// filled.
const std::string kRing = "<Ring><DisplayName>Kept?</DisplayName><FileName>k.raw</FileName></Ring>";

// Builds nine levels of entities, each naming the level below ten times. &lol9; therefore stands
// for 10^9 copies of "lol", about 3 GB of text, from a document of a few hundred bytes.
std::string laughs() {
    std::string d = "<?xml version=\"1.0\"?>\n<!DOCTYPE VarloIPPhoneRingList [\n"
                    "<!ENTITY lol0 \"lol\">\n";
    for (int i = 1; i <= 9; ++i) {
        d += "<!ENTITY lol" + std::to_string(i) + " \"";
        // For i = 1 this writes "&lol0;" ten times, so the first level already rests on the plain
        // text entity declared above.
        for (int k = 0; k < 10; ++k)
            d += "&lol" + std::to_string(i - 1) + ";";
        d += "\">\n";
    }
    return d + "]>\n<VarloIPPhoneRingList><Ring><DisplayName>&lol9;</DisplayName></Ring>"
               "</VarloIPPhoneRingList>";
}

// Opens and closes the same number of x elements, which keeps the document well-formed and leaves
// depth as its fault. With the root, nested(40) reaches 41 levels against the limit of 32.
std::string nested(int depth) {
    std::string d = "<VarloIPPhoneRingList>" + kRing;
    for (int i = 0; i < depth; ++i)
        d += "<x>";
    for (int i = 0; i < depth; ++i)
        d += "</x>";
    return d + "</VarloIPPhoneRingList>";
}

// Start of the line printed for a fault found while parsing. The file's path and a closing bracket
// follow it, so cases that match only this prefix need not know the path.
const char* const kRx = " ERROR:RxParse(File=";

// The TEST_F tests below use this fixture too. They must not call GetParam, which has a value only
// inside a TEST_P body.
class XmlBadFileTest : public XmlTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(XmlBadFileTest, FailsWithItsMessageAndLeavesTheRecordZero) {
    // A broken or hostile file fails the parse with its reason, and the
    // record holds nothing of what was read before the fault.
    const BadFile& b = GetParam();
    XmlRingListRecord rec;
    memset(&rec, 0xA5, sizeof rec);
    const std::string path = write("bad.xml", b.content);
    EXPECT_EQ(parse(path, XmlRingListObject, rec), -1);
    // Taken once and kept, because several checks below read the same text.
    const std::string out = output();
    for (const std::string& m : b.messages)
        EXPECT_THAT(out, HasSubstr(m));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("Parsed Successfully")));
    EXPECT_TRUE(allZero(&rec, sizeof rec));
    EXPECT_STRNE(xmlParseError(ctx_), "");
}

// The line counts follow from the text: CutInsideTheRoot holds three line ends, hence 4 lines, and
// the empty file counts as 1. In InvalidUtf8 the byte C3 opens a two-byte character, but 28 cannot
// continue one. The unread DTD has its own case because XML does not count an undeclared entity as
// a well-formedness error once an external subset is named, so the message differs from that of
// UndefinedEntity. The last argument turns the name into the test's name, so names must be unique
// and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, XmlBadFileTest,
    ::testing::Values(
        BadFile{"MismatchedTags",
                "<VarloIPPhoneRingList>" + kRing + "<Ring><DisplayName>x</FileName></Ring>"
                "</VarloIPPhoneRingList>",
                {kRx, " ERROR:mismatched tag at line 1"}},
        BadFile{"CutInsideTheRoot",
                "<VarloIPPhoneRingList>\n" + kRing + "\n<Ring><DisplayName>x</DisplayName>\n",
                {"Parse Result:Lines Parsed=4\n", "ends before its root element closes"}},
        BadFile{"Empty", "", {"Parse Result:Lines Parsed=1\n", "holds no root element"}},
        BadFile{"UndefinedEntity",
                "<VarloIPPhoneRingList>" + kRing + "<Ring><FileName>&nope;</FileName></Ring>"
                "</VarloIPPhoneRingList>",
                {kRx, "undefined entity"}},
        BadFile{"InvalidUtf8",
                "<VarloIPPhoneRingList>" + kRing + "<Ring><FileName>\xC3\x28</FileName></Ring>"
                "</VarloIPPhoneRingList>",
                {kRx, "not well-formed (invalid token)"}},
        BadFile{"BillionLaughs", laughs(), {kRx, "amplification"}},
        BadFile{"DeepNesting", nested(40), {kRx, "elements nest deeper than 32"}},
        BadFile{"RootNotInTable",
                "<selectLists/><!-- wrong root first -->",
                {kRx, "root element \"selectLists\" is not \"VarloIPPhoneRingList\""}},
        BadFile{"UnsupportedEncoding",
                "<?xml version=\"1.0\" encoding=\"windows-1252\"?><VarloIPPhoneRingList/>",
                {kRx, "encoding \"windows-1252\" is not supported (UTF-8, UTF-16, ISO-8859-1, "
                      "US-ASCII)"}},
        BadFile{"JunkAfterTheRoot",
                "<VarloIPPhoneRingList>" + kRing + "</VarloIPPhoneRingList><Ring/>",
                {kRx, "junk after document element"}},
        BadFile{"SkippedEntityOfAnUnreadDtd",
                "<!DOCTYPE VarloIPPhoneRingList SYSTEM \"rings.dtd\"><VarloIPPhoneRingList>" +
                    kRing + "<Ring><FileName>&fromDtd;</FileName></Ring></VarloIPPhoneRingList>",
                {kRx, "entity \"fromDtd\" is not defined"}}),
    [](const ::testing::TestParamInfo<BadFile>& p) { return std::string(p.param.name); });

TEST_F(XmlBadFileTest, NumberOutOfRangeNamesElementAndLine) {
    // A number that does not fit its type fails with element and line, and
    // what was read before it is not kept.
    XmlTonesRecord rec;
    memset(&rec, 0xA5, sizeof rec);
    const std::string path = write("t.xml", "<tones>\n<tone><t>Dial</t>\n<d>65536</d></tone></tones>");
    EXPECT_EQ(parse(path, XmlTonesObject, rec), -1);
    const std::string out = output();
    EXPECT_THAT(out, HasSubstr(kRx + path + ")\n"));
    EXPECT_THAT(out, HasSubstr(" ERROR:element d: 65536 does not fit 0..65535 at line 3\n"));
    EXPECT_TRUE(allZero(&rec, sizeof rec));
}

TEST_F(XmlBadFileTest, BadAttributeValueNamesAttributeAndElement) {
    // An attribute value that is no number, or no name of the value list,
    // fails like an element's, naming the attribute and its element.
    const std::pair<const char*, const char*> cases[] = {
        {"maxTxPower=\"high\" enabled=\"Yes\"",
         " ERROR:attribute maxTxPower of GChannel: \"high\" is not a number at line 2\n"},
        {"maxTxPower=\"12\" enabled=\"on\"",
         " ERROR:attribute enabled of GChannel: \"on\" is not one of No, Yes, Unknown at line 2\n"},
    };
    for (const auto& [attrs, message] : cases) {
        SCOPED_TRACE(attrs);
        auto rec = std::make_unique<XmlPhoneConfigRecord>();
        const std::string doc = std::string("<VarloMoskPhoneConfig><ProfileSettings><Profile1>"
                                            "<WLANSettings><AdvancedWLANSettings><GPowerSettings>\n"
                                            "<GChannel3 ") + attrs + "/></GPowerSettings>"
                                "</AdvancedWLANSettings></WLANSettings></Profile1></ProfileSettings>"
                                "</VarloMoskPhoneConfig>";
        EXPECT_EQ(parse(write("attr.xml", doc), XmlPhoneConfigObject, *rec), -1);
        EXPECT_THAT(output(), HasSubstr(message));
        EXPECT_TRUE(allZero(rec.get(), sizeof *rec));
    }
}

TEST_F(XmlBadFileTest, ExternalEntityIsNeverOpened) {
    // A document type naming a file as an external entity fails, and the
    // file is never opened (watched with inotify).
    const std::string watched = write("watched.txt", "secret");
    // IN_NONBLOCK lets the final read return at once when there are no events. Without it the test
    // would hang just when the parser behaves as wanted.
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, watched.c_str(), IN_OPEN | IN_ACCESS), 0);
    // The first round refers to the entity, the second only declares it. Both must fail with the
    // same message, so the declaration alone is enough for the refusal.
    for (const char* use : {"&ext;", ""}) {
        SCOPED_TRACE(use);
        const std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE VarloIPPhoneRingList [\n"
                                "<!ENTITY ext SYSTEM \"file://" + watched + "\">\n]>\n"
                                "<VarloIPPhoneRingList><Ring><DisplayName>" + use +
                                "</DisplayName></Ring></VarloIPPhoneRingList>";
        XmlRingListRecord rec;
        memset(&rec, 0xA5, sizeof rec);
        EXPECT_EQ(parse(write("ext.xml", doc), XmlRingListObject, rec), -1);
        EXPECT_THAT(output(), HasSubstr(" ERROR:external entity \"ext\" refused at line 3\n"));
        EXPECT_TRUE(allZero(&rec, sizeof rec));
    }
    char events[4096];
    // An empty queue gives -1 with EAGAIN. One event from either round would make the read return
    // a positive length instead.
    EXPECT_EQ(read(in, events, sizeof events), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(in);
}

TEST_F(XmlBadFileTest, FileAboveTheBoundIsRefusedUnread) {
    // A file above the size bound is refused before it is read; one at the
    // bound is read.
    XmlRingListRecord rec;
    const std::string path = dir_ + "/big.xml";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string head = "<VarloIPPhoneRingList>";
    const std::string tail = "</VarloIPPhoneRingList>";
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    // Head and tail take 22 and 23 characters, so 2097152 - 45 = 2097107 blanks bring the file
    // exactly to the bound.
    std::string blanks(kXmlMaxFileSize - head.size() - tail.size(), ' ');
    ASSERT_EQ(::write(fd, blanks.data(), blanks.size()), static_cast<ssize_t>(blanks.size()));
    ASSERT_EQ(::write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    // The descriptor can stay open here, since write() has no user-space buffer and the parser
    // sees the bytes already.
    EXPECT_EQ(parse(path, XmlRingListObject, rec), 0) << output();
    // One more byte makes 2097153, the smallest size that must be refused.
    ASSERT_EQ(::write(fd, "\n", 1), 1);
    close(fd);
    // Filled again, so that the zero check below speaks for the second call and not for the first.
    memset(&rec, 0xA5, sizeof rec);
    EXPECT_EQ(parse(path, XmlRingListObject, rec), -1);
    EXPECT_THAT(output(), HasSubstr(" ERROR:File=" + path + " of 2097153 bytes is above the bound "
                                    "of 2097152\n"));
    EXPECT_TRUE(allZero(&rec, sizeof rec));
}

TEST_F(XmlBadFileTest, PathsThatAreNoFileFailAtOnce) {
    // A missing file, a folder and a FIFO (which must not block) each fail
    // with their message.
    const std::string fifo = dir_ + "/fifo";
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A parser
    // that opened it that way would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {dir_ + "/missing.xml", "ERROR**: Failed to open the file=" + dir_ + "/missing.xml\n"},
        {dir_, " ERROR:File=" + dir_ + " is not a regular file\n"},
        {fifo, " ERROR:File=" + fifo + " is not a regular file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        XmlRingListRecord rec;
        memset(&rec, 0xA5, sizeof rec);
        EXPECT_EQ(parse(c.path, XmlRingListObject, rec), -1);
        // Compares the whole output, not a part of it, so nothing else may be printed for these
        // paths, nor may text from the round before still be in it.
        EXPECT_EQ(output(), c.message);
        EXPECT_TRUE(allZero(&rec, sizeof rec));
    }
}

}  // namespace
