// The ring list from "Ringlist.xml": entries in order, the 50-entry cap, the
// parse's stops, and a file filling the fetch buffer read no further than its bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dc_ringlist.h"

namespace {

// Checks ringListParse against lists built as text, comparing the returned count, the stored count
// and the leading names with the expected ones. This helper makes one complete entry, and the
// cases join, shorten or empty such entries to reach the parse's stops. The first test runs a
// table of texts; the second hands over a block of exactly the fetch size.
std::string entry(const std::string& name, const std::string& file) {
    return "<Ring><DisplayName>" + name + "</DisplayName><FileName>" + file + "</FileName></Ring>\n";
}

TEST(RingList, EntriesAreKeptInOrderUntilTheParseStops) {
    std::string fifty1;
    for (int i = 0; i < 51; ++i)
        fifty1 += entry("Ring " + std::to_string(i), "r" + std::to_string(i) + ".raw");
    const std::string longName(60, 'n');
    const struct {
        const char* what;
        std::string text;
        int count;
        std::vector<std::pair<std::string, std::string>> first;
    } cases[] = {
        {"two entries", "<RingList>\n" + entry("Chirp", "c.raw") + entry("Bells", "b.raw") + "</RingList>", 2,
         {{"Chirp", "c.raw"}, {"Bells", "b.raw"}}},
        {"51 entries keep 50", fifty1, 50, {{"Ring 0", "r0.raw"}, {"Ring 1", "r1.raw"}}},
        {"an entry without <FileName> ends the parse",
         entry("A", "a.raw") + "<Ring><DisplayName>B</DisplayName></Ring>" + entry("C", "c.raw"), 1, {{"A", "a.raw"}}},
        {"an empty value ends the parse", entry("A", "a.raw") + entry("B", "") + entry("C", "c.raw"), 1,
         {{"A", "a.raw"}}},
        {"no closing </Ring> ends the parse", entry("A", "a.raw") + "<Ring><DisplayName>B</DisplayName><FileName>b",
         1, {{"A", "a.raw"}}},
        {"names are cut to 39 characters", entry(longName, longName), 1,
         {{std::string(39, 'n'), std::string(39, 'n')}}},
        {"nothing", "", 0, {}},
        {"a NUL ends the text", entry("A", "a.raw") + std::string(1, '\0') + entry("B", "b.raw"), 1,
         {{"A", "a.raw"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RingList list;
        // Filled with nonzero bytes first, so a count or terminator the parse did not write shows
        // as a mismatch instead of passing on leftover zeros.
        memset(&list, 0x55, sizeof list);
        // The length also covers the bytes after an embedded NUL, so in that case only the parse's
        // own stop keeps entry B out.
        EXPECT_EQ(ringListParse(c.text.data(), c.text.size(), &list), c.count);
        EXPECT_EQ(list.count, c.count);
        for (size_t i = 0; i < c.first.size(); ++i) {
            EXPECT_STREQ(list.displayName[i], c.first[i].first.c_str()) << i;
            EXPECT_STREQ(list.fileName[i], c.first[i].second.c_str()) << i;
        }
        // With all 50 entries in use there is no following entry to look at.
        if (c.count < static_cast<int>(kRingListEntries)) {
            EXPECT_EQ(list.fileName[c.count][0], '\0');  // emptied before the parse
        }
    }
}

TEST(RingList, AFileFillingTheFetchBufferIsParsedAsFarAsItGoes) {
    std::string text;
    while (text.size() + 80 < kRingListFetchMax)
        text += entry("R", "r.raw");
    // One entry is 68 bytes, so with an 8,192-byte fetch the loop ends at 8,160 bytes and whole is
    // 120; the expected count is then the 50-entry cap.
    const int whole = static_cast<int>(text.size() / entry("R", "r.raw").size());
    // The last entry is cut by the buffer's end; a heap block of exactly the fetched bytes
    // shows a read past them under the sanitiser.
    text += entry("Last", "last.raw");
    text.resize(kRingListFetchMax);
    std::unique_ptr<char[]> exact(new char[kRingListFetchMax]);
    memcpy(exact.get(), text.data(), kRingListFetchMax);
    RingList list;
    EXPECT_EQ(ringListParse(exact.get(), kRingListFetchMax, &list), std::min<int>(whole, kRingListEntries));
}

}  // namespace
