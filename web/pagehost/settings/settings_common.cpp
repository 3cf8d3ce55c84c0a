// The module's table, its hooks and the helpers its pages share.
#include <arpa/inet.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "mosk_cfg.h"
#include "mosk_clock.h"
#include "mosk_dupaddr.h"
#include "mosk_init.h"
#include "settings_priv.h"

namespace {

// Owns the page texts for the life of the program, because items hold bare pointers into them. A
// deque's push_back leaves existing elements in place; a vector would move its strings when it
// grows and leave the pointers dangling.
std::deque<std::string> gTexts;
std::deque<std::vector<RpItem>> gLists;
std::deque<RpDynamicText> gDynamic;

// Fits the clock call, which takes an argument, to the hook's signature without one.
time_t handsetNow() { return lib_getCurrTimeAndDate(nullptr); }
void sleepFor(uint32_t ms) {
    // Splits the delay into whole seconds and nanoseconds: 1500 ms gives 1 s and 500000000 ns,
    // which stays below the one-second limit nanosleep sets.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    // A signal ends nanosleep early and leaves the remaining time in ts, so the loop sleeps only
    // the rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// The initialisers are positional and must follow the field order of SettingsHooks. The reset and
// restart entries share one type, so swapping them would still compile.
const SettingsHooks kDefaults = {setMiscSettings,       setUSBSettings,
                                 setWavelinkSettings,   isThisAddressDuplicate,
                                 SendResetEventToInit,  SendRestartEventToInit,
                                 lib_userSetTimeAndDate, handsetNow,
                                 sleepFor,              nullptr};
// Set before the engine starts (or between a test's requests); read on the
// engine's thread and, for restart and sleepMs, by the restart threads.
SettingsHooks gHooks = kDefaults;

// The delay threads: started on the engine's thread, joined by
// settingsPagesStop; gLaterLock guards the list.
std::mutex gLaterLock;
std::vector<std::thread> gLater;

// Runs on a delay thread. The hooks are looked up at each step, so the request goes to whatever
// hook is set once the delay has ended. A request other than kSettingsRestart becomes a reset.
void askLater(SettingsInitRequest request) {
    settingsHooks().sleepMs(kSettingsRestartDelayMs);
    if (request == kSettingsRestart)
        settingsHooks().restart();
    else
        settingsHooks().reset();
}

template <typename T>
void take(T& to, T from, T fallback) {
    to = from ? from : fallback;
}

}  // namespace

void settingsSetHooks(const SettingsHooks* hooks) {
    // A null table is replaced by the defaults as a whole, so the code below handles one case
    // only.
    const SettingsHooks h = hooks ? *hooks : kDefaults;
    take(gHooks.setMisc, h.setMisc, kDefaults.setMisc);
    take(gHooks.setUsb, h.setUsb, kDefaults.setUsb);
    take(gHooks.setWavelink, h.setWavelink, kDefaults.setWavelink);
    take(gHooks.duplicate, h.duplicate, kDefaults.duplicate);
    take(gHooks.reset, h.reset, kDefaults.reset);
    take(gHooks.restart, h.restart, kDefaults.restart);
    take(gHooks.setTime, h.setTime, kDefaults.setTime);
    take(gHooks.now, h.now, kDefaults.now);
    take(gHooks.sleepMs, h.sleepMs, kDefaults.sleepMs);
    // Copied without a fallback: null is a valid value here and means that no account call is
    // made.
    gHooks.account = h.account;
}

const SettingsHooks& settingsHooks() { return gHooks; }

// Returns at once, so the engine's thread can go on while the delay runs. The thread's object
// stays in the list after its work is done, until settingsPagesStop joins it.
void settingsAskInitLater(SettingsInitRequest request) {
    std::lock_guard<std::mutex> lock(gLaterLock);
    gLater.emplace_back(askLater, request);
}

void settingsPagesStop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(gLaterLock);
        // Takes the list out under the lock and joins outside it, so settingsAskInitLater is not
        // held up for the length of a delay. A thread added after the swap is left for the next
        // call.
        threads.swap(gLater);
    }
    // Joining cuts no delay short: the call returns after the waiting requests have been sent.
    for (std::thread& t : threads)
        t.join();
}

void SettingsBuilder::html(std::string text) {
    gTexts.push_back(std::move(text));
    // The pointer is taken from the stored string, not from the argument, whose contents have been
    // moved away.
    items.push_back({eRpItemStatic, gTexts.back().c_str()});
}

void SettingsBuilder::text(RpTextGet get, bool markup) {
    gDynamic.push_back({get, static_cast<uint8_t>(markup ? 1 : 0)});
    items.push_back({eRpItemDynamic, &gDynamic.back()});
}

// The script runs as soon as the browser reads it, so it must be added after the form it looks up.
// The check is the body of the submit handler and has to return false to stop the post. The
// arguments go into quoted script text as they are and must hold no quotes.
void SettingsBuilder::formScript(const char* action, const char* name, const char* check) {
    html(std::string("<script type=\"text/javascript\">\n(function () {\n"
                     "  var f = document.querySelector('form[action=\"") +
         action + "\"]');\n  if (!f) return;\n  f.name = '" + name +
         "';\n  f.onsubmit = function () { " + check + " };\n})();\n</script>\n");
}

const RpItem* SettingsBuilder::done() {
    // The end mark closes the list, which carries no length of its own. Moving the vector hands
    // over its storage, so the returned pointer stays good, and the builder is not meant to be
    // used after this.
    items.push_back({eRpItemEnd, nullptr});
    gLists.push_back(std::move(items));
    return gLists.back().data();
}

// Builds one table row as a list of its own and adds it as a repeat group, with the range callback
// governing the repetition. The label and value getters supply the text of each row.
void settingsInfoRows(SettingsBuilder& b, const char* cls, RpTextGet label, RpTextGet value,
                      RpRepeatRange rows) {
    // Static because the item keeps a pointer to its group after this function returns.
    static std::deque<RpRepeatGroup> groups;
    SettingsBuilder row;
    row.html(std::string("<tr class=\"") + cls + "\"><td>");
    row.text(label);
    row.html("</td><td>");
    row.text(value);
    row.html("</td></tr>\n");
    groups.push_back({rows, row.done()});
    b.item(eRpItemRepeat, &groups.back());
}

// Gives a text built at run time the same lifetime as the pages. Nothing is removed from the
// store, so each call adds an entry, even for an equal text.
const char* settingsKeep(std::string text) {
    gTexts.push_back(std::move(text));
    return gTexts.back().c_str();
}

void settingsRedirect(RpHandle h, const char* url) {
    if (siteHasCertificate())
        WPRedirectToHttps(h, url);
    else
        RpSetRedirect(h, url);
}

void settingsStatus(RpHandle h, int section, int message) {
    // Two numbers of at most 11 characters, the 15 characters of the path, the comma and the end
    // mark need 39 bytes. Section 15 with message 5 gives "/StatusMessage?15,5".
    char url[40];
    std::snprintf(url, sizeof url, "/StatusMessage?%d,%d", section, message);
    WPRedirectToHttps(h, url);
}

bool settingsHostAddress(uint32_t address) {
    const uint32_t a = ntohl(address);
    return a != 0 && a != 0xFFFFFFFFu && (a >> 24) != 0;
}

bool settingsSubnetMask(uint32_t mask) { return (ntohl(mask) >> 24) != 0; }

// Browser helpers for address forms; the first-octet tests match those of the two functions above.
// follow() enables the named fields only while the radio value is '2' and syncs once at the start,
// so it must be called after the fields exist.
const char* const kSettingsAddressScript =
    "<script type=\"text/javascript\">\n"
    "function parts(v) {\n"
    "  if (!/^\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}$/.test(v)) return null;\n"
    "  return v.split('.').map(function (p) { return parseInt(p, 10); });\n"
    "}\n"
    "function checkAddress(label, v) {\n"
    "  var p = parts(v);\n"
    "  if (!p || v == '255.255.255.255' || p[0] == 0 ||\n"
    "      p.some(function (n) { return n > 255; })) {\n"
    "    alert(label + ': ' + v + ' is an invalid IP address.');\n"
    "    return false;\n"
    "  }\n"
    "  return true;\n"
    "}\n"
    "function checkMask(v) {\n"
    "  if (v.length == 0) { alert('Please specify a valid subnet mask.'); return false; }\n"
    "  var p = parts(v);\n"
    "  if (!p || v == '0.0.0.0' || p[0] == 0 || p.some(function (n) { return n > 255; })) {\n"
    "    alert(v + ' is invalid subnet mask.');\n"
    "    return false;\n"
    "  }\n"
    "  return true;\n"
    "}\n"
    "function field(n) { return document.getElementsByName(n)[0]; }\n"
    "function follow(radio, names) {\n"
    "  function sync() {\n"
    "    var off = chosen(radio) != '2';\n"
    "    names.forEach(function (n) { field(n).disabled = off; });\n"
    "  }\n"
    "  var r = document.getElementsByName(radio);\n"
    "  for (var i = 0; i < r.length; i++) r[i].onclick = sync;\n"
    "  sync();\n"
    "}\n"
    "function chosen(n) {\n"
    "  var r = document.getElementsByName(n);\n"
    "  for (var i = 0; i < r.length; i++) if (r[i].checked) return r[i].value;\n"
    "  return '';\n"
    "}\n"
    "</script>\n";

// Leaves the table open: the caller adds the rows and the closing tag. The column count makes the
// title span the full width.
std::string settingsTableHead(const char* cls, const char* title, int columns) {
    return std::string("<table width=\"520\" border=\"0\" cellspacing=\"1\" cellpadding=\"3\" "
                       "class=\"") +
           cls + "\">\n<tr bgcolor=\"#669999\"><td colspan=\"" + std::to_string(columns) +
           "\"><font color=\"#FFFFFF\"><b>" + title + "</b></font></td></tr>\n";
}

const SitePage* settingsPages(size_t* count) {
    // Joined on the first call and unchanged afterwards, so the returned pointer stays valid for
    // later callers.
    static const std::vector<SitePage> pages = [] {
        std::vector<SitePage> all;
        const std::pair<const SitePage*, size_t> parts[] = {{kUsbPages, kUsbPageCount},
                                                            {kPasswdPages, kPasswdPageCount},
                                                            {kWavelinkPages, kWavelinkPageCount},
                                                            {kTimePages, kTimePageCount},
                                                            {kTracePages, kTracePageCount},
                                                            {kTraceLogPages, kTraceLogPageCount}};
        for (const auto& [p, n] : parts)
            all.insert(all.end(), p, p + n);
        return all;
    }();
    *count = pages.size();
    return pages.data();
}
