// Shared by the settings pages' files.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "settings_pages.h"

extern const SitePage kUsbPages[];
extern const size_t kUsbPageCount;
extern const SitePage kPasswdPages[];
extern const size_t kPasswdPageCount;
extern const SitePage kWavelinkPages[];
extern const size_t kWavelinkPageCount;
extern const SitePage kTimePages[];
extern const size_t kTimePageCount;
extern const SitePage kTracePages[];
extern const size_t kTracePageCount;
extern const SitePage kTraceLogPages[];
extern const size_t kTraceLogPageCount;

// The hooks in force (every entry set but account).
const SettingsHooks& settingsHooks();

// Asks init for a restart or a reset once the delay has passed, on a thread
// of its own, so that the answer reaches the browser first.
enum SettingsInitRequest { kSettingsRestart, kSettingsReset };
void settingsAskInitLater(SettingsInitRequest request);

// Item lists built once before the engine starts; read-only afterwards.
struct SettingsBuilder {
    std::vector<RpItem> items;
    void html(std::string text);
    void text(RpTextGet get, bool markup = false);
    void item(RpItemKind kind, const void* data) { items.push_back({kind, data}); }
    // A script that names the form and runs `check` before it is sent.
    void formScript(const char* action, const char* name, const char* check);
    const RpItem* done();
};
// Rows 0..N-1 of a repeat group.
template <int N>
void settingsRowRange(RpHandle, int* first, int* last, int* step) {
    *first = 1;
    *last = N;
    *step = 1;
}
// Appends a repeat group of label/value rows "<tr class=cls>", with N rows.
void settingsInfoRows(SettingsBuilder& b, const char* cls, RpTextGet label, RpTextGet value,
                      RpRepeatRange rows);

// A text kept for the program's life (item names built at run time).
const char* settingsKeep(std::string text);

// Sends the browser to another URL (https when the handset has its
// certificate), where a next page would be served in place.
void settingsRedirect(RpHandle h, const char* url);
// Leads to a status message section and message.
void settingsStatus(RpHandle h, int section, int message);

// The address checks the pages' scripts make, repeated by the server:
// a host address (not 0.0.0.0 or 255.255.255.255, first part not 0) and a
// subnet mask (not 0.0.0.0, first part not 0). Network order.
bool settingsHostAddress(uint32_t address);
bool settingsSubnetMask(uint32_t mask);

// A page's table with its title row.
std::string settingsTableHead(const char* cls, const char* title, int columns = 2);

// The scripts' address checks, and follow(radio, names), which disables the
// named fields while the radio's first choice is taken.
extern const char* const kSettingsAddressScript;
