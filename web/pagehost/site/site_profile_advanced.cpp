// One WLAN profile's advanced settings: the minimum PHY rate, the surplus
// bandwidth, the antennas and, per 2.4 GHz and 5 GHz channel, whether it may
// be used and its maximum transmit power. The form repeats the script's
// checks before anything is stored.
#include <string.h>
#include <syslog.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "cfg_record.h"
#include "mosk_cfg.h"
#include "ph_site.h"
#include "site_pages.h"

namespace {

// Serves the editable and the read-only page of one profile's advanced settings. The item lists
// are built once and hold pointers to getters and setters, which work on gAdv for the form and
// gInfo for the information page. A preparation loads the profile into that state and the getters
// then fill the page; for a post, the setters change gAdv before processAdvancedProfile checks it,
// merges the channel marks into the power bytes and stores the profile. Nothing is locked, so all
// handlers must stay on the engine's thread.
constexpr int kG = 14;
constexpr int kA = 23;
// Highest 5 GHz channel number with an element of its own. It is larger than the highest channel
// offered, 161, because saving touches every element up to this one.
constexpr int kAMarks = 180;
// The row number used by the templates is an index into this list. The script keeps its own copies
// in aChannels and nonDfs, so a change here must be made there too.
const int kAChannels[kA] = {36,  40,  44,  48,  52,  56,  60,  64,  100, 104, 108, 112,
                            116, 120, 124, 128, 132, 136, 140, 149, 153, 157, 161};
// Runs parallel to kRateNames: the select works with the index, the profile stores the bits per
// second found here.
const uint32_t kRates[12] = {1000000,  2000000,  5500000,  6000000,  9000000,  11000000,
                             12000000, 18000000, 24000000, 36000000, 48000000, 54000000};
const char* const kRateNames[12] = {"1 Mbps",  "2 Mbps",  "5.5 Mbps", "6 Mbps",
                                    "9 Mbps",  "11 Mbps", "12 Mbps",  "18 Mbps",
                                    "24 Mbps", "36 Mbps", "48 Mbps",  "54 Mbps"};
const char* const kAntennas[3] = {"Vertical", "Horizontal", "Diversity"};
// The top two bits of a channel byte mean enabled, the lower six hold the power in dBm. 0xD1 is
// thus an enabled channel at 17 dBm.
constexpr uint8_t kEnabled = 0xC0;

// Element of channelPower: 2.4 GHz channel g (1..14), 5 GHz channel c (1..180).
int gElement(int g) { return g - 1; }
// The 5 GHz elements follow the fourteen 2.4 GHz ones: channel 1 is element 14, channel 36 is 49
// and channel 180 is 193.
int aElement(int c) { return c + 13; }

// Engine thread only: loaded by each preparation, changed by the form.
struct AdvState {
    // Profile number counted from 1, as in the URL; the configuration calls take it less one. The
    // form handler relies on the value left by the last preparation.
    int n;
    // The whole profile, including fields this page does not show, so that saving writes those
    // back as they were loaded. Setters change it before the checks run, so after a refused form
    // it can differ from what is stored.
    WlanProfile p;
    char name[64];
    // Indexed by row, so channel 1 is at 0, unlike aMarks.
    bool gMarks[kG];
    bool aMarks[kAMarks + 1];   // by channel number
    bool postedSurplus;
    // The text as posted. checkForm needs it because the converted number no longer shows trailing
    // characters: "3x" would convert to 3.
    std::string surplus;
};
AdvState gAdv = {};
WlanProfile gInfo = {};   // the information page's copy (secrets wiped)
int gInfoN = 0;

// Lies outside the sixteen power choices, 0 to 15, so it matches none of them.
constexpr uint32_t kNone = 99;

// Turns the stored rate into its position in the select: 5500000 gives 2, "5.5 Mbps". A rate
// missing from the table gives 0.
uint32_t getRate(RpHandle, int) {
    for (uint32_t i = 0; i < 12; i++)
        if (kRates[i] == gAdv.p.minPhyRate)
            return i;
    return 0;
}
// Expects v to be a position in the select, 0 to 11, since it indexes the table directly.
void setRate(RpHandle, uint32_t v, int) { gAdv.p.minPhyRate = kRates[v]; }

const char* surplusText(float v) {
    // Static because the caller gets a pointer to it; the next call overwrites the text.
    static char text[48];
    // A negative value is shown as an empty field. Others get six decimals, so 1.5 becomes
    // "1.500000".
    if (v < 0)
        return "";
    std::snprintf(text, sizeof text, "%f", static_cast<double>(v));
    return text;
}
const char* getSurplus(RpHandle, int) { return surplusText(gAdv.p.surplusBandwidth); }
void setSurplus(RpHandle, const char* v, int) {
    gAdv.postedSurplus = true;
    gAdv.surplus = v;
    gAdv.p.surplusBandwidth = static_cast<float>(std::strtod(v, nullptr));
}
uint32_t getAntennaA(RpHandle, int) { return gAdv.p.antennaA; }
void setAntennaA(RpHandle, uint32_t v, int) { gAdv.p.antennaA = v; }
uint32_t getAntennaG(RpHandle, int) { return gAdv.p.antennaG; }
void setAntennaG(RpHandle, uint32_t v, int) { gAdv.p.antennaG = v; }

// Rows of the 2.4 GHz channels are 0..13, of the 5 GHz channels 0..22.
int elementOf(bool a, int row) { return a ? aElement(kAChannels[row]) : gElement(row + 1); }

// The engine's callbacks are plain function pointers, so band and row are template parameters and
// each channel gets functions of its own.
template <bool A, int R>
int getOn(RpHandle, int) {
    // True only when both top bits are set, that is from 192 upwards; a byte with just one of them
    // reads as off.
    return gAdv.p.channelPower[elementOf(A, R)] > 191;
}
template <bool A, int R>
void setOn(RpHandle, int value, int) {
    // Only notes the tick. The power byte is left alone until processAdvancedProfile has accepted
    // the form.
    if (A)
        gAdv.aMarks[kAChannels[R]] = value != 0;
    else
        gAdv.gMarks[R] = value != 0;
}
template <bool A, int R>
uint32_t getPower(RpHandle, int) {
    const int power = gAdv.p.channelPower[elementOf(A, R)] & 63;
    // The choices start at 2 dBm, so a byte of 0xD1 gives 17 and then choice 15. A power outside 2
    // to 17 selects nothing.
    return power >= 2 && power <= 17 ? static_cast<uint32_t>(power - 2) : kNone;
}
template <bool A, int R>
void setPower(RpHandle, uint32_t v, int) {
    // Writes the whole byte and so clears the enabled bits; processAdvancedProfile sets them again
    // from the marks, which is why it must run after the setters.
    gAdv.p.channelPower[elementOf(A, R)] = static_cast<uint8_t>(v + 2);
}
struct ChannelFns {
    RpBoolGet on;
    RpBoolSet mark;
    RpU32Get power;
    RpU32Set setPower;
};
// Expands the sequence 0 to N-1 into one set of functions per row, so the array can be indexed by
// the same row number as the channel list.
template <bool A, int... R>
constexpr std::array<ChannelFns, sizeof...(R)> channelFns(std::integer_sequence<int, R...>) {
    return {ChannelFns{getOn<A, R>, setOn<A, R>, getPower<A, R>, setPower<A, R>}...};
}
const auto kGFns = channelFns<false>(std::make_integer_sequence<int, kG>());
const auto kAFns = channelFns<true>(std::make_integer_sequence<int, kA>());

// One item list per channel: its box and its power select (names by number).
const char* const kPowers[16] = {"2 dBm",  "3 dBm",  "4 dBm",  "5 dBm",  "6 dBm",  "7 dBm",
                                 "8 dBm",  "9 dBm",  "10 dBm", "11 dBm", "12 dBm", "13 dBm",
                                 "14 dBm", "15 dBm", "16 dBm", "17 dBm"};

const char* infoRate(RpHandle, int) {
    static char text[16];
    std::snprintf(text, sizeof text, "%u", gInfo.minPhyRate / 1000000);
    return text;
}
const char* infoSurplus(RpHandle, int) {
    static char text[48];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(gInfo.surplusBandwidth));
    return text;
}
const char* infoAntenna(uint32_t v) { return v < 3 ? kAntennas[v] : "Unknown"; }

// Items built once before the engine starts; read-only afterwards.
std::deque<std::string> gTexts;
// Deques, because adding at the end leaves existing elements where they are. The item lists point
// at these elements, and a growing vector would move them.
std::deque<std::vector<RpItem>> gLists;
std::deque<RpCheckbox> gBoxes;
std::deque<RpChoice> gChoices;
std::deque<RpDynamicText> gDynamic;

// Collects the items of one page in order. Texts and descriptors go into the global deques, so
// they outlive the builder; only the list itself is held here until done moves it out.
struct Builder {
    std::vector<RpItem> items;
    void html(std::string text) {
        gTexts.push_back(std::move(text));
        items.push_back({eRpItemStatic, gTexts.back().c_str()});
    }
    void item(RpItemKind kind, const void* data) { items.push_back({kind, data}); }
    // Callers pass markup 1 for getters whose text contains tags, such as the heading with its
    // link, and leave it 0 for plain values.
    void text(RpTextGet get, uint8_t markup = 0) {
        gDynamic.push_back({get, markup});
        items.push_back({eRpItemDynamic, &gDynamic.back()});
    }
    const char* keep(std::string s) {
        gTexts.push_back(std::move(s));
        return gTexts.back().c_str();
    }
    // Opens the table and writes its title row across all columns; the caller has to close the
    // table.
    void table(const char* id, const char* title, int columns) {
        html(std::string("<table id=\"") + id +
             "\" width=\"520\" border=\"0\" cellspacing=\"1\" cellpadding=\"3\">\n"
             "<tr bgcolor=\"#669999\"><td colspan=\"" + std::to_string(columns) +
             "\"><font color=\"#FFFFFF\"><b>" + title + "</b></font></td></tr>\n");
    }
    const RpItem* done() {
        // The list carries no length, so this end item is what terminates it. The address is taken
        // only after the move into gLists, where the list stays.
        items.push_back({eRpItemEnd, nullptr});
        gLists.push_back(std::move(items));
        return gLists.back().data();
    }
};

const RpFormStart kForm = {"/Forms/AdvancedProfile"};
const RpButton kSave = {"Save", "Save"};
const RpChoice kRateChoice = {"MinPhyRate", kRateNames, 12, getRate, setRate};
const RpTextField kSurplusField = {"SurplusBandwidth", eRpConvPlain, 20, 20, getSurplus,
                                   setSurplus, nullptr, nullptr};
const RpChoice kAntennaAChoice = {"AntennaSelectionA", kAntennas, 3, getAntennaA, setAntennaA};
const RpChoice kAntennaGChoice = {"AntennaSelectionG", kAntennas, 3, getAntennaG, setAntennaG};

const char* heading(RpHandle, int) {
    // Keeps the text alive after the return, since buf is gone by then.
    static std::string out;
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "Advanced Settings of Network Profile %d (<a href=\"/NetworkProfile?%d\">Basic "
                  "Settings</a>)",
                  gAdv.n, gAdv.n);
    return (out = buf).c_str();
}

// Looks up the fields as soon as it runs, so it has to come after the form in the page. It
// rebuilds the box names that bandTable generates, and its limits and messages are repeated in
// checkForm; all of these must change together.
const char* kScript = R"JS(<script type="text/javascript">
var nonOverlap = [1, 6, 11, 14], nonDfs = [36, 40, 44, 48, 149, 153, 157, 161];
var aChannels = [36, 40, 44, 48, 52, 56, 60, 64, 100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140, 149, 153, 157, 161];
function box(band, c) { return document.getElementsByName('80211' + band + 'Enabled' + c)[0]; }
function channels(band) { if (band == 'A') return aChannels; var g = []; for (var c = 1; c <= 14; c++) g.push(c); return g; }
function setAll(band, on) { var l = channels(band); for (var i = 0; i < l.length; i++) box(band, l[i]).checked = on; }
function setOnly(band, list) { var l = channels(band); for (var i = 0; i < l.length; i++) box(band, l[i]).checked = list.indexOf(l[i]) >= 0; }
function anyOn(band) { var l = channels(band); for (var i = 0; i < l.length; i++) if (box(band, l[i]).checked) return true; return false; }
function validate_form() {
  var s = document.getElementsByName('SurplusBandwidth')[0].value;
  if (s.length > 0) {
    var v = Number(s);
    if (isNaN(v) || v < 0 || v > 7.9) { alert('Surplus bandwidth must be a positive value less than or equal to 7.9.'); return false; }
  }
  if (!anyOn('G')) { alert('At least one channel should be active in 802.11G'); return false; }
  if (!anyOn('A')) { alert('At least one channel should be active in 802.11A'); return false; }
  return true;
}
var f = document.getElementsByName('MinPhyRate')[0].form;
f.name = 'advprofileform';
f.onsubmit = function () { return validate_form(); };
</script>
)JS";

void bandTable(Builder& b, bool a) {
    const char* band = a ? "A" : "G";
    b.table(a ? "band-a" : "band-g", a ? "802.11A Channels" : "802.11G Channels", 3);
    b.html("<tr><td><b>Channel</b></td><td><b>Enabled</b></td><td><b>Max Power</b></td></tr>\n");
    const int count = a ? kA : kG;
    for (int row = 0; row < count; row++) {
        const int c = a ? kAChannels[row] : row + 1;
        const ChannelFns& fns = a ? kAFns[static_cast<size_t>(row)] : kGFns[static_cast<size_t>(row)];
        // Gives names such as "80211AEnabled36", the form that the script's box function and
        // checkForm's error fields use.
        gBoxes.push_back({b.keep(std::string("80211") + band + "Enabled" + std::to_string(c)),
                          fns.on, fns.mark});
        // The name has no band in it. It is still unique, because the 2.4 GHz channels end at 14
        // and the 5 GHz ones start at 36.
        gChoices.push_back({b.keep("Channel" + std::to_string(c) + "Power"), kPowers, 16,
                            fns.power, fns.setPower});
        b.html("<tr id=\"ch" + std::to_string(c) + "\"><td>" + std::to_string(c) + "</td><td>");
        b.item(eRpItemCheckbox, &gBoxes.back());
        b.html("</td><td>");
        b.item(eRpItemSelect, &gChoices.back());
        b.html("</td></tr>\n");
    }
    const std::string js = a ? "'A'" : "'G'";
    // The buttons only change ticks in the browser; nothing is stored until the form is saved.
    b.html("<tr><td colspan=\"3\"><input type=\"button\" value=\"Check All\" onclick=\"setAll(" + js +
           ", true)\"> <input type=\"button\" value=\"Clear All\" onclick=\"setAll(" + js +
           ", false)\"> <input type=\"button\" value=\"" +
           (a ? "Check Non-DFS\" onclick=\"setOnly('A', nonDfs)\">"
              : "Check Non-Overlap\" onclick=\"setOnly('G', nonOverlap)\">") +
           "</td></tr>\n</table>\n<br>\n");
}

// Each call adds new entries to the global deques, so it is meant to run once, when the site is
// built, and not per request.
const RpItem* editContent() {
    Builder b;
    b.html("<p class=\"heading\"><b>");
    b.text(heading, 1);
    b.html("</b></p>\n");
    b.item(eRpItemFormStart, &kForm);
    b.table("tspec", "Call Admission Control", 2);
    b.html("<tr><td>Minimum PHY Rate</td><td>");
    b.item(eRpItemSelect, &kRateChoice);
    b.html("</td></tr>\n<tr><td>Surplus Bandwidth</td><td>");
    b.item(eRpItemText, &kSurplusField);
    b.html("</td></tr>\n</table>\n<br>\n");
    b.table("antennas", "Antenna Selection", 2);
    b.html("<tr><td>Antenna Selection for 802.11A</td><td>");
    b.item(eRpItemSelect, &kAntennaAChoice);
    b.html("</td></tr>\n<tr><td>Antenna Selection for 802.11G</td><td>");
    b.item(eRpItemSelect, &kAntennaGChoice);
    b.html("</td></tr>\n</table>\n<br>\n");
    bandTable(b, false);
    bandTable(b, true);
    b.item(eRpItemSubmit, &kSave);
    b.item(eRpItemFormEnd, nullptr);
    b.html(kScript);
    return b.done();
}

// The information page's channel cells: "Enabled"/"Disabled" and the power.
std::string gCells;
const char* channelCell(int element) {
    const uint8_t v = gInfo.channelPower[element];
    char buf[64];
    // The text closes the state cell that infoBand opened and starts the power cell, which
    // infoBand then closes. A byte of 0xD1 gives "Enabled" and "17 dBm".
    std::snprintf(buf, sizeof buf, "%s</td><td class=\"power\">%d dBm", v >= 192 ? "Enabled" : "Disabled",
                  v & 0x1F);
    return (gCells = buf).c_str();
}
template <bool A, int R>
const char* infoChannel(RpHandle, int) {
    return channelCell(elementOf(A, R));
}
template <bool A, int... R>
constexpr std::array<RpTextGet, sizeof...(R)> infoFns(std::integer_sequence<int, R...>) {
    return {infoChannel<A, R>...};
}
const auto kGInfo = infoFns<false>(std::make_integer_sequence<int, kG>());
const auto kAInfo = infoFns<true>(std::make_integer_sequence<int, kA>());

const char* infoHeading(RpHandle, int) {
    static std::string out;
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "Advanced Settings of Network Profile %d (<a "
                  "href=\"/NetworkProfileInformation?%d\">Basic Settings</a>)",
                  gInfoN, gInfoN);
    return (out = buf).c_str();
}

void infoBand(Builder& b, bool a) {
    b.table(a ? "band-a" : "band-g", a ? "802.11A Channels" : "802.11G Channels", 6);
    const int count = a ? kA : kG;
    // Two channels share a table row, rounded up: 14 channels take 7 rows and 23 take 12.
    for (int row = 0; row < (count + 1) / 2; row++) {
        b.html("<tr>");
        for (int k = 0; k < 2; k++) {
            const int i = 2 * row + k;
            // With 23 channels the last row has only one, at index 22; three empty cells keep its
            // six columns complete.
            if (i >= count) {
                b.html("<td></td><td></td><td></td>");
                continue;
            }
            const int c = a ? kAChannels[i] : i + 1;
            b.html("<td class=\"channel\">" + std::to_string(c) + "</td><td class=\"state\">");
            b.text(a ? kAInfo[static_cast<size_t>(i)] : kGInfo[static_cast<size_t>(i)], 1);
            b.html("</td>");
        }
        b.html("</tr>\n");
    }
    b.html("</table>\n<br>\n");
}

const RpItem* infoContent() {
    Builder b;
    b.html("<p class=\"heading\"><b>");
    b.text(infoHeading, 1);
    b.html("</b></p>\n");
    b.table("tspec", "Call Admission Control", 2);
    b.html("<tr><td>Minimum PHY Rate</td><td class=\"value\">");
    b.text(infoRate);
    b.html("</td></tr>\n<tr><td>Surplus Bandwidth</td><td class=\"value\">");
    b.text(infoSurplus);
    b.html("</td></tr>\n</table>\n<br>\n");
    b.table("antennas", "Antenna Selection", 2);
    b.html("<tr><td>Antenna Selection for 802.11A</td><td class=\"value\">");
    // A lambda without captures converts to the plain function pointer that text expects, so it
    // reads the global gInfo.
    b.text([](RpHandle, int) { return infoAntenna(gInfo.antennaA); });
    b.html("</td></tr>\n<tr><td>Antenna Selection for 802.11G</td><td class=\"value\">");
    b.text([](RpHandle, int) { return infoAntenna(gInfo.antennaG); });
    b.html("</td></tr>\n</table>\n<br>\n");
    infoBand(b, false);
    infoBand(b, true);
    return b.done();
}

// The script's checks, repeated: false with the field and message set.
bool checkForm(const char** field, const char** message) {
    // A surplus field that was left out or posted empty is accepted without a check, as in the
    // script.
    if (gAdv.postedSurplus && !gAdv.surplus.empty()) {
        char* end = nullptr;
        const double v = std::strtod(gAdv.surplus.c_str(), &end);
        // Refuses text with no number at its start, text with characters after the number, such as
        // "2.5x", and values out of range. The range test is negated as a whole so that "nan",
        // which strtod accepts, fails it too.
        if (end == gAdv.surplus.c_str() || *end != '\0' || !(v >= 0 && v <= 7.9)) {
            *field = "SurplusBandwidth";
            *message = "Surplus bandwidth must be a positive value less than or equal to 7.9.";
            return false;
        }
    }
    bool any = false;
    for (bool m : gAdv.gMarks)
        any = any || m;
    if (!any) {
        *field = "80211GEnabled1";
        *message = "At least one channel should be active in 802.11G";
        return false;
    }
    any = false;
    // Walks only the channels on offer, as the other marks have no box that could set them.
    for (int c : kAChannels)
        any = any || gAdv.aMarks[c];
    if (!any) {
        *field = "80211AEnabled36";
        *message = "At least one channel should be active in 802.11A";
        return false;
    }
    return true;
}

}  // namespace

void prepareAdvancedProfile(RpHandle h) {
    if (WPForceHttps(h))
        return;
    uint32_t v = 0;
    RpGetIndexValues(h, &v, 1);
    gAdv.n = static_cast<int>(v);
    // Set before the read-only check, so the menu state is right whichever way that check goes.
    siteSetPage(kPageAdvancedProfile, gAdv.n);
    if (denyIfReadOnly(h))
        return;
    // Ticks from an earlier form must not count for the next one. The boxes themselves are drawn
    // from the loaded profile and not from these marks.
    std::memset(gAdv.gMarks, 0, sizeof gAdv.gMarks);
    std::memset(gAdv.aMarks, 0, sizeof gAdv.aMarks);
    gAdv.postedSurplus = false;
    gAdv.surplus.clear();
    getWlanProfileNew(&gAdv.p, gAdv.name, gAdv.n - 1);
    gAdv.name[sizeof gAdv.name - 1] = '\0';
}

void processAdvancedProfile(RpHandle h) {
    if (denyIfReadOnly(h))
        return;
    // The preparation takes any number from the URL, or 0 when there is none, so the range is
    // checked here before n - 1 selects the profile to overwrite.
    if (gAdv.n < 1 || gAdv.n > 4) {
        phLog(LOG_ERR, "advprofileform: no profile %d", gAdv.n);
        WPRedirectToHttps(h, "/StatusMessage?0,0");
        return;
    }
    const char* field = nullptr;
    const char* message = nullptr;
    // Must come before the marks are merged and the profile stored, so that a refused form leaves
    // the stored profile as it was.
    if (!checkForm(&field, &message)) {
        phLog(LOG_INFO, "advprofileform: %s refused: %s", field, message);
        RpSetErrorItem(h, field, message);
        return;
    }
    uint8_t* power = gAdv.p.channelPower;
    // For 2.4 GHz the row and the element number are the same, so e indexes both arrays. The lower
    // six bits, the power, are kept either way.
    for (int e = 0; e < kG; e++) {
        if (gAdv.gMarks[e])
            power[e] |= kEnabled;
        else
            power[e] &= 0x3F;
        std::printf("reg_domain24[%d] is %s\n", e, gAdv.gMarks[e] ? "True" : "False");
    }
    std::fflush(stdout);
    // Covers all 180 channel numbers, not just those on offer. Channel 37 has no box and so no
    // mark; its element 50 loses the enabled bits and keeps its power.
    for (int c = 1; c <= kAMarks; c++) {
        uint8_t& b = power[aElement(c)];
        b = static_cast<uint8_t>((b & 0x3F) | (gAdv.aMarks[c] ? kEnabled : 0));
    }
    if (!setWlanProfileNew(&gAdv.p, gAdv.name, gAdv.n - 1)) {
        phLog(LOG_ERR, "advprofileform: profile %d cannot be stored", gAdv.n);
        WPRedirectToHttps(h, "/StatusMessage?0,0");
        return;
    }
    char url[40];
    // Sends the browser back to the same profile's page, whose preparation loads the profile again
    // and so shows what was stored.
    std::snprintf(url, sizeof url, "/AdvancedProfile?%d", gAdv.n);
    WPRedirectToHttps(h, url);
}

void prepareAdvancedProfileInformation(RpHandle h) {
    uint32_t v = 0;
    RpGetIndexValues(h, &v, 1);
    gInfoN = static_cast<int>(v);
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageAdvancedProfile, gInfoN);
    char name[64];
    if (getWlanProfileNew(&gInfo, name, gInfoN - 1)) {
        // gInfo stays in memory after the request and the page shows none of these fields, so they
        // are wiped right after loading. explicit_bzero is used because the compiler may not drop
        // it as a dead store.
        explicit_bzero(gInfo.password, sizeof gInfo.password);
        explicit_bzero(gInfo.preSharedKey, sizeof gInfo.preSharedKey);
        explicit_bzero(gInfo.wepKeys, sizeof gInfo.wepKeys);
    }
}

const RpItem* advancedProfileItems() { return framedPage(editContent()); }
const RpItem* advancedProfileInformationItems() { return framedPage(infoContent()); }
