// The date and time pages, and the restart page.
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pagehost.h"
#include "settings_priv.h"

namespace {

// Engine thread only: the shown time, the posted local text and the user's
// picks of a specific time.
SiteDate gNow{};
// Room for the 40 characters that LocalDateAndTime accepts plus the terminator. The script's
// longest text, such as "September 05, 2024     14:07:09", takes 31.
char gLocal[41];
// Month, day and year are kept as option texts, not indexes, because setFrom() parses texts for
// both buttons.
char gUserMonth[21];
char gUserDay[4];
char gUserYear[5];
char gUserHours[4];
char gUserMinutes[4];
char gUserSeconds[4];
// Backs the pointer getShown() returns, so that text is good only until the next call.
std::string gOut;

// Takes only real arrays, since N comes from the argument's type; a plain pointer will not
// compile.
template <size_t N>
void keep(char (&to)[N], const char* v) {
    // The precision limits how much of v is read as well as written, so longer input is cut to N-1
    // characters. Null is stored as an empty text.
    std::snprintf(to, N, "%.*s", static_cast<int>(N - 1), v ? v : "");
}

const char* getLocal(RpHandle, int) { return gLocal; }
void setLocal(RpHandle, const char* v, int) { keep(gLocal, v); }
const char* getHours(RpHandle, int) { return gUserHours; }
void setHours(RpHandle, const char* v, int) { keep(gUserHours, v); }
const char* getMinutes(RpHandle, int) { return gUserMinutes; }
void setMinutes(RpHandle, const char* v, int) { keep(gUserMinutes, v); }
const char* getSeconds(RpHandle, int) { return gUserSeconds; }
void setSeconds(RpHandle, const char* v, int) { keep(gUserSeconds, v); }

// The position is the month number less one, and the text itself later goes to monthNumber(), so
// neither order nor spelling can change alone. The page script's month list must match too,
// because its text is parsed the same way.
const char* const kMonthOptions[] = {"January", "February", "March",     "April",
                                     "May",     "June",     "July",      "August",
                                     "September", "October", "November", "December"};
// The list runs from 2007 to 2027.
constexpr int kFirstYear = 2007, kYears = 21;
// Fills the table on the first call; later calls find every slot set and keep no further copies.
// The table is static because the RpChoice in editContent() holds on to the pointer.
const char* const* dayOptions() {
    static const char* days[31];
    for (int i = 0; i < 31; i++)
        if (!days[i]) {
            char t[4];
            std::snprintf(t, sizeof t, "%02d", i + 1);
            days[i] = settingsKeep(t);
        }
    return days;
}
const char* const* yearOptions() {
    static const char* years[kYears];
    for (int i = 0; i < kYears; i++)
        if (!years[i])
            years[i] = settingsKeep(std::to_string(kFirstYear + i));
    return years;
}
// Turns the month number into an option index: 9 gives 8, "September". A month outside 1 to 12
// selects the first option instead of indexing past the list.
uint32_t getMonth(RpHandle, int) {
    return gNow.month >= 1 && gNow.month <= 12 ? static_cast<uint32_t>(gNow.month - 1) : 0;
}
// The remainder keeps a posted index inside the table: 11 gives "December", while 12 wraps to
// "January".
void setMonth(RpHandle, uint32_t v, int) { keep(gUserMonth, kMonthOptions[v % 12]); }
uint32_t getDay(RpHandle, int) {
    return gNow.day >= 1 && gNow.day <= 31 ? static_cast<uint32_t>(gNow.day - 1) : 0;
}
void setDay(RpHandle, uint32_t v, int) { keep(gUserDay, dayOptions()[v % 31]); }
// 2024 gives index 17. A clock outside the listed years, for example one still at 1970, shows
// 2007.
uint32_t getYear(RpHandle, int) {
    const int i = gNow.year - kFirstYear;
    return i >= 0 && i < kYears ? static_cast<uint32_t>(i) : 0;
}
void setYear(RpHandle, uint32_t v, int) { keep(gUserYear, yearOptions()[v % kYears]); }

// The gap between date and time is made of HTML entities, which is why both pages add this text
// with the markup flag set.
const char* getShown(RpHandle, int) {
    char date[40], time[16];
    formatDate("F D, Y", date, sizeof date, &gNow);
    formatDate("H:I:S", time, sizeof time, &gNow);
    gOut = std::string(date) + "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;" + time;
    return gOut.c_str();
}

const RpTextField kLocal = {"LocalDateAndTime", eRpConvPlain, 40, 40, getLocal, setLocal,
                            nullptr, nullptr};
const RpTextField kHours = {"UserHours", eRpConvPlain, 3, 2, getHours, setHours, nullptr, nullptr};
const RpTextField kMinutes = {"UserMinutes", eRpConvPlain, 3, 2, getMinutes, setMinutes, nullptr,
                              nullptr};
const RpTextField kSeconds = {"UserSeconds", eRpConvPlain, 3, 2, getSeconds, setSeconds, nullptr,
                              nullptr};
const RpButton kSetLocal = {"SetLocal", "Set Phone to Local Date & Time"};
const RpButton kSetSpecific = {"SetSpecific", "Set Phone to Specific Date & Time"};
const RpFormStart kForm = {"/Forms/SystemTime"};

// Keeps the local field in step with the browser's clock each second, in exactly the form
// setLocal() splits. The range checks run only for the specific time; the local button passes 0
// and is let through, as its field is read-only.
const char* kTimeScript =
    "<script type=\"text/javascript\">\n"
    "var months = ['January', 'February', 'March', 'April', 'May', 'June', 'July',\n"
    "              'August', 'September', 'October', 'November', 'December'];\n"
    "function two(n) { return (n < 10 ? '0' : '') + n; }\n"
    "function tick() {\n"
    "  var d = new Date();\n"
    "  document.getElementsByName('LocalDateAndTime')[0].value = months[d.getMonth()] + ' ' +\n"
    "      two(d.getDate()) + ', ' + d.getFullYear() + '     ' + two(d.getHours()) + ':' +\n"
    "      two(d.getMinutes()) + ':' + two(d.getSeconds());\n"
    "}\n"
    "function inRange(name, top, text) {\n"
    "  var v = document.getElementsByName(name)[0].value;\n"
    "  if (!/^\\d{1,2}$/.test(v) || parseInt(v, 10) > top) { alert(text); return false; }\n"
    "  return true;\n"
    "}\n"
    "function validate_form(which) {\n"
    "  if (which != 2) return true;\n"
    "  return inRange('UserHours', 23,\n"
    "             'Please enter value from 0 to 23 into the User Defined hours field.') &&\n"
    "         inRange('UserMinutes', 59,\n"
    "             'Please enter value from 0 to 59 into the User Defined minutes field.') &&\n"
    "         inRange('UserSeconds', 59,\n"
    "             'Please enter value from 0 to 59 into the User Defined seconds field.');\n"
    "}\n"
    "var local = document.getElementsByName('LocalDateAndTime')[0];\n"
    "local.readOnly = true;\n"
    "document.getElementsByName('SetLocal')[0].onclick = function () { return validate_form(0); };\n"
    "document.getElementsByName('SetSpecific')[0].onclick = function () {\n"
    "  return validate_form(2);\n"
    "};\n"
    "tick();\n"
    "setInterval(tick, 1000);\n"
    "</script>\n";

const std::string kHead = settingsTableHead("time", "Date &amp; Time Settings");

// The three choices are static because the item list stores only their addresses and is used long
// after this call returns.
const RpItem* editContent() {
    static const RpChoice month = {"UserMonth", kMonthOptions, 12, getMonth, setMonth};
    static const RpChoice day = {"UserDay", dayOptions(), 31, getDay, setDay};
    static const RpChoice year = {"UserYear", yearOptions(), kYears, getYear, setYear};
    SettingsBuilder b;
    b.item(eRpItemFormStart, &kForm);
    b.html(kHead + "<tr><td>Current Phone Date &amp; Time</td><td id=\"shown\">");
    b.text(getShown, true);
    b.html("</td></tr>\n<tr><td>Local Date &amp; Time</td><td>");
    b.item(eRpItemText, &kLocal);
    b.html("</td></tr>\n<tr><td colspan=\"2\" align=\"center\">");
    b.item(eRpItemSubmit, &kSetLocal);
    b.html("</td></tr>\n<tr><td>User Defined Date</td><td>");
    b.item(eRpItemSelect, &month);
    b.item(eRpItemSelect, &day);
    b.item(eRpItemSelect, &year);
    b.html("</td></tr>\n<tr><td>User Defined Time</td><td>");
    b.item(eRpItemText, &kHours);
    b.html(":");
    b.item(eRpItemText, &kMinutes);
    b.html(":");
    b.item(eRpItemText, &kSeconds);
    b.html("</td></tr>\n<tr><td colspan=\"2\" align=\"center\">");
    b.item(eRpItemSubmit, &kSetSpecific);
    b.html("</td></tr>\n</table>\n"
           "<p>The date and time may change when the phone registers with its call server.</p>\n"
           "<p>The phone must be restarted (<a href=\"/SystemRestart\">Restart</a>) before the new "
           "time is used to validate certificates.</p>\n");
    b.item(eRpItemFormEnd, nullptr);
    // Must follow the form: the script looks up its fields and buttons as soon as it runs, and
    // would find none if it came earlier.
    b.html(kTimeScript);
    // The form-wide check lets everything pass, since only the buttons' own click handlers know
    // which of the two times is being sent.
    b.formScript(kForm.action, "systemTimeForm", "return true;");
    return b.done();
}

const RpItem* infoContent() {
    SettingsBuilder b;
    b.html(settingsTableHead("time", "Date &amp; Time") +
           "<tr><td>Current Phone Date &amp; Time</td><td id=\"shown\">");
    b.text(getShown, true);
    b.html("</td></tr>\n</table>\n");
    return b.done();
}

// Both pages call this in their prepare step, so the getters show one consistent moment rather
// than reading the clock field by field.
void readNow() { timeToDate(settingsHooks().now(), &gNow); }

// A decimal part of a date: digits only, else -1 (which every check refuses).
int number(const char* text) {
    // Four digits at most keeps atoi() far from overflow. "2024" gives 2024; "", "-5" and "12a"
    // all give -1.
    if (!text || !*text || std::strlen(text) > 4)
        return -1;
    for (const char* p = text; *p; p++)
        if (*p < '0' || *p > '9')
            return -1;
    return std::atoi(text);
}

// Common end of both buttons: texts become a SiteDate, then a time, then the new clock setting.
// False means either that the date was refused or that the hook could not set the time.
bool setFrom(const char* month, const char* day, const char* year, const char* hour,
             const char* minute, const char* second) {
    // The values are matched by position, from seconds up to the year, which is the reverse of how
    // the parameters are read.
    SiteDate d{number(second), number(minute), number(hour),
               number(day),    monthNumber(month), number(year)};
    const time_t t = dateToTime(&d);
    // The clock is left alone when the parts do not make a date.
    if (t == static_cast<time_t>(-1))
        return false;
    return settingsHooks().setTime(t) == 0;
}

// "Month DD, YYYY     HH:MM:SS", split at blanks, commas and colons.
bool setLocal() {
    // strtok_r() writes terminators into the text it splits, so it works on a copy and gLocal
    // stays whole.
    char text[sizeof gLocal];
    keep(text, gLocal);
    // Parts that are missing stay empty, and number() then turns them into -1 so the date is
    // refused.
    const char* parts[6] = {"", "", "", "", "", ""};
    int n = 0;
    char* save = nullptr;
    // Runs of separators count as one, so "March 05, 2024     14:07:09" yields March, 05, 2024,
    // 14, 07 and 09. Anything after the sixth part is ignored.
    for (char* p = strtok_r(text, " ,:", &save); p && n < 6; p = strtok_r(nullptr, " ,:", &save))
        parts[n++] = p;
    // The year buffer has room for five characters, so "20245" arrives too long and number()
    // refuses it, instead of being cut to a believable 2024.
    char m[21], d[5], y[6], hh[4], mm[4], ss[4];
    keep(m, parts[0]);
    keep(d, parts[1]);
    keep(y, parts[2]);
    keep(hh, parts[3]);
    keep(mm, parts[4]);
    keep(ss, parts[5]);
    phLog(LOG_DEBUG, "%s: M='%s', D='%s', Y='%s', H='%s', I='%s', S='%s'\n",
          "StoreLocalClockToCurrTime", m, d, y, hh, mm, ss);
    return setFrom(m, d, y, hh, mm, ss);
}

bool setSpecific() {
    phLog(LOG_DEBUG, "%s: M='%s', D='%s', Y='%s', H='%s', I='%s', S='%s'\n",
          "StoreUserClockToCurrTime", gUserMonth, gUserDay, gUserYear, gUserHours, gUserMinutes,
          gUserSeconds);
    return setFrom(gUserMonth, gUserDay, gUserYear, gUserHours, gUserMinutes, gUserSeconds);
}

// Without full access the browser is sent to the read-only page before any form state is touched.
void prepareSystemTime(RpHandle h) {
    phLog(LOG_DEBUG, "%s: webAccess = %d\n", "prepareSystemTime", static_cast<int>(getWebAccess()));
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageDateTime, 0);
    if (!hasFullAccess(h)) {
        settingsRedirect(h, "/SystemTimeInformation");
        return;
    }
    readNow();
    // Clears what an earlier post left, so a field absent from the next one is empty and fails the
    // date check. The lists still show today's date, because their getters read gNow and not these
    // texts.
    std::memset(gLocal, 0, sizeof gLocal);
    std::memset(gUserMonth, 0, sizeof gUserMonth);
    std::memset(gUserDay, 0, sizeof gUserDay);
    std::memset(gUserYear, 0, sizeof gUserYear);
    // The time fields do show their own buffers, so these are filled with the current time: 9
    // hours becomes "09".
    std::snprintf(gUserHours, sizeof gUserHours, "%02d", gNow.hours);
    std::snprintf(gUserMinutes, sizeof gUserMinutes, "%02d", gNow.minutes);
    std::snprintf(gUserSeconds, sizeof gUserSeconds, "%02d", gNow.seconds);
}

// Relies on the field setters having stored the posted values. Access is checked again because a
// post can arrive without the page having been opened.
void processSystemTime(RpHandle h) {
    if (denyUnlessFull(h))
        return;
    const char* button = RpGetSubmitButtonValue(h);
    button = button ? button : "";
    phLog(LOG_DEBUG, "%s: Process submit button '%s'\n", "processSystemTime", button);
    const char* next = "/SystemTime";
    // Each button is recognised by a word found only in its own label, so renaming a label can
    // break the match. Any other value changes nothing and returns to the page.
    if (std::strstr(button, "Local")) {
        if (!setLocal())
            next = "/StatusMessage?21,1";
    } else if (std::strstr(button, "Specific")) {
        if (!setSpecific())
            next = "/StatusMessage?21,2";
    }
    WPRedirectToHttps(h, next);
}

// Has no full-access check, since this is where prepareSystemTime() sends users who lack it.
void prepareSystemTimeInformation(RpHandle h) {
    phLog(LOG_DEBUG, "%s: webAccess = %d\n", "prepareSystemTimeInformation",
          static_cast<int>(getWebAccess()));
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageDateTime, 0);
    readNow();
}

// ---------------------------------------------------------------------------
// Restart.

const RpButton kRestart = {"Restart", "Restart"};
const RpButton kCancel = {"Cancel", "Cancel"};
const RpFormStart kRestartForm = {"/Forms/SystemRestart"};

const RpItem* restartContent() {
    SettingsBuilder b;
    b.item(eRpItemFormStart, &kRestartForm);
    b.html(settingsTableHead("restart", "Phone Restart", 1) +
           "<tr><td>NOTE: Phone will CLOSE this web connection before restarting!</td></tr>\n"
           "<tr><td align=\"center\">");
    b.item(eRpItemSubmit, &kRestart);
    b.item(eRpItemSubmit, &kCancel);
    b.html("</td></tr>\n</table>\n");
    b.item(eRpItemFormEnd, nullptr);
    b.formScript(kRestartForm.action, "restartform", "return true;");
    return b.done();
}

void prepareSystemRestart(RpHandle h) {
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageRestart, 0);
    if (denyUnlessFull(h))
        return;
    phLog(LOG_DEBUG, "%s: Show webpage\n", "prepareSystemRestart");
}

void processSystemRestart(RpHandle h) {
    if (denyUnlessFull(h))
        return;
    const char* button = RpGetSubmitButtonValue(h);
    button = button ? button : "";
    phLog(LOG_DEBUG, "%s: Submit button='%s'\n", "processSystemRestart", button);
    // Only the exact label restarts the phone; Cancel, or a post that names no button, goes to the
    // home page.
    if (std::strcmp(button, "Restart") != 0) {
        settingsRedirect(h, "/index.html");
        return;
    }
    // This returns before the restart happens, which leaves time to send the status page below.
    settingsAskInitLater(kSettingsRestart);
    settingsStatus(h, 22, 0);
}

const RpItem* editItems() { return framedPage(editContent()); }
const RpItem* infoItems() { return framedPage(infoContent()); }
const RpItem* restartItems() { return framedPage(restartContent()); }

}  // namespace

// The form paths have no item list, because their handlers answer with a redirect.
const SitePage kTimePages[] = {
    {"/SystemTime", prepareSystemTime, editItems},
    {"/Forms/SystemTime", processSystemTime, nullptr},
    {"/SystemTimeInformation", prepareSystemTimeInformation, infoItems},
    {"/SystemRestart", prepareSystemRestart, restartItems},
    {"/Forms/SystemRestart", processSystemRestart, nullptr},
};
// Computed here because other files see the array declared without a size.
const size_t kTimePageCount = sizeof kTimePages / sizeof kTimePages[0];
