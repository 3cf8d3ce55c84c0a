// Shared by the phone book's page files: the rules the pages apply, as plain functions.
#pragma once

#include <cstdint>
#include <string>

#include "mosk_pdir.h"
#include "phonebook_pages.h"

constexpr int kPbRows = 10;          // list rows and pop-up rows per page
constexpr size_t kPbSearchMax = 31;  // plain search text kept
constexpr size_t kPbStateMax = 128;  // its encoded form
constexpr size_t kPbLineMax = 128;   // a display-name line

// The display name's two lines from a record and the four match flags (all 0 when not
// searching), plain text; line2 is empty when there is none.
void pbDisplayLines(const PerDirRecord& r, const uint8_t match[PERDIR_MATCH_FLAGS],
                    std::string& line1, std::string& line2);
// The same, escaped for markup, line 2 after "<br />".
std::string pbDisplayName(const PerDirRecord& r, const uint8_t match[PERDIR_MATCH_FLAGS]);

// The URL state of a search: letters and digits stay, every other byte is "%" and two
// hexadecimal digits. Decoding gives false for a bad escape (the output is then empty).
std::string pbEncodeState(const std::string& plain);
bool pbDecodeState(const std::string& encoded, std::string& plain);
// The links' prefix: "/US/<state>" while a search is active, else "".
std::string pbPrefix(const std::string& encoded);

// The list page's mode and page from the query numbers (the last is the page; one missing
// counts as 1), against the number of entries: the page shown and its first match.
struct PbPaging {
    int page;
    int first;
    bool keepSearch;
};
PbPaging pbPlanPage(const uint32_t* values, int count, int entries);

// A typed phone number: "*", "#", "+" and digits, at most what the record holds (31).
std::string pbFilterPhone(const char* typed);
// A typed speed dial: its digits (at most 15) as a number; 100 or more gives 0.
uint32_t pbSpeedDialValue(const char* typed);
// What saving a phone's speed dial does: delete the old, add the new, both or neither.
struct PbSpeedPlan {
    bool remove;
    bool add;
};
PbSpeedPlan pbSpeedDialPlan(uint32_t before, uint32_t after, bool hasNumber, bool isNew);

// The pop-up's page from the query (missing or below 1 gives 1, above 10 gives 10).
uint32_t pbSpeedPage(const uint32_t* values, int count, uint32_t* phone);
// The download URL of an export: "/FS/" and the path from its sixth character on when it holds
// "/var", else the path.
std::string pbExportUrl(const std::string& path);

// Redirects to "/StatusMessage?section,message".
void pbStatus(RpHandle h, int section, int message);
// The two guards; true when the page may go on (else a redirect is set).
bool pbGuards(RpHandle h, int section);

extern const SitePage kPbListPages[];
extern const size_t kPbListPageCount;
extern const SitePage kPbEditPages[];
extern const size_t kPbEditPageCount;
extern const SitePage kPbImportPages[];
extern const size_t kPbImportPageCount;
// The export being downloaded (removed once sent whole).
void pbExportServed(const char* path);
