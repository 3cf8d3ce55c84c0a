// /PerDirConfigsEdit: one contact's editor, or a new contact's, saved one field group at a time.
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "pagehost.h"
#include "pb_build.h"
#include "pb_priv.h"

namespace {

// Engine thread only: the last prepared editor, shared by every browser.
struct EditState {
    // 0 stands for a new contact.
    uint32_t itemId;
    int listPage;
    PerDirRecord record;
    uint32_t defaultChoice;
    // The speed dials as loaded, kept apart from those entered so that saving can work out what to
    // remove and what to add.
    uint32_t speedBefore[PDIR_NUMBER_TYPES];
    uint32_t speedAfter[PDIR_NUMBER_TYPES];
    std::string encoded;   // the list's search, for the way back
    bool found;
};
EditState gEdit{};
// Holds the text a getter has just returned; the next getter overwrites it, so the pointer must be
// used before then.
std::string gOut;

template <size_t N>
const char* show(const char (&f)[N]) {
    return (gOut = std::string(f, strnlen(f, N))).c_str();
}
template <size_t N>
void take(char (&f)[N], const char* v, size_t max) {
    // Clears the whole field first, so that "Bob" written over "Robert" leaves no old bytes behind
    // it. The copy stops at max or N - 1 bytes, whichever is less, and null gives an empty field.
    std::memset(f, 0, N);
    std::snprintf(f, N, "%.*s", static_cast<int>(max < N - 1 ? max : N - 1), v ? v : "");
}

// Makes the getter and setter pair for one text member of the record. max is in bytes and agrees
// with the limit in that field's table entry.
#define PB_TEXT(fn, member, max)                                                          \
    const char* get_##fn(RpHandle, int) { return show(gEdit.record.member); }             \
    void set_##fn(RpHandle, const char* v, int) { take(gEdit.record.member, v, max); }
PB_TEXT(first, firstName, 63)
PB_TEXT(last, lastName, 63)
PB_TEXT(nick, nickname, 63)
PB_TEXT(company, company, 63)
PB_TEXT(email, email, 31)
PB_TEXT(im, im, 31)
PB_TEXT(street, street, 63)
PB_TEXT(city, city, 31)
PB_TEXT(state, state, 31)
PB_TEXT(postal, postalCode, 15)
PB_TEXT(country, country, 31)

template <int I>
const char* getPhone(RpHandle, int) {
    return show(gEdit.record.phone[I]);
}
template <int I>
void setPhone(RpHandle, const char* v, int) {
    // The copy below takes its length from the filtered text, so it relies on pbFilterPhone
    // keeping the number shorter than PDIR_NUMBER_MAX; the cleared rest of the field then ends the
    // string.
    const std::string kept = pbFilterPhone(v);
    std::memset(gEdit.record.phone[I], 0, PDIR_NUMBER_MAX);
    std::memcpy(gEdit.record.phone[I], kept.data(), kept.size());
}
template <int I>
const char* getSpeed(RpHandle, int) {
    const uint32_t n = gEdit.speedBefore[I];
    // No speed dial is stored as 0 and shown as an empty box.
    return n ? (gOut = std::to_string(n)).c_str() : "";
}
template <int I>
void setSpeed(RpHandle, const char* v, int) {
    // Changes only the entered value; speedBefore must keep the old one until the save has
    // compared them.
    gEdit.speedAfter[I] = pbSpeedDialValue(v);
}

uint32_t getId(RpHandle, int) { return gEdit.itemId; }
void setId(RpHandle, uint32_t v, int) { gEdit.itemId = v; }
uint32_t getDefault(RpHandle, int) { return gEdit.defaultChoice; }
// A choice out of range falls back to 0, the work number.
void setDefault(RpHandle, uint32_t v, int) { gEdit.defaultChoice = v < PDIR_NUMBER_TYPES ? v : 0; }

const char* heading(RpHandle, int) { return gEdit.found ? "(Edit Contact)" : "(New Contact)"; }

struct TextRow {
    const char* label;
    RpTextField field;
};
// The item list points at these entries, so the tables must live as long as the program.
const TextRow kNames[] = {
    {"First Name", {"FirstName", eRpConvExtAscii, 41, 63, get_first, set_first, nullptr, nullptr}},
    {"Last Name", {"LastName", eRpConvExtAscii, 41, 63, get_last, set_last, nullptr, nullptr}},
    {"Nickname", {"Nickname", eRpConvExtAscii, 41, 63, get_nick, set_nick, nullptr, nullptr}},
    {"Company Name",
     {"CompanyName", eRpConvExtAscii, 41, 63, get_company, set_company, nullptr, nullptr}},
};
// A number keeps 31 characters, what the record holds; 63 may be typed (blanks and dashes go).
const RpTextField kPhones[PDIR_NUMBER_TYPES] = {
    {"WorkPhone", eRpConvExtAscii, 20, 63, getPhone<0>, setPhone<0>, nullptr, nullptr},
    {"HomePhone", eRpConvExtAscii, 20, 63, getPhone<1>, setPhone<1>, nullptr, nullptr},
    {"MobilePhone", eRpConvExtAscii, 20, 63, getPhone<2>, setPhone<2>, nullptr, nullptr},
    {"OtherPhone", eRpConvExtAscii, 20, 63, getPhone<3>, setPhone<3>, nullptr, nullptr},
};
// Two characters are enough for the highest speed dial, 99.
const RpTextField kSpeeds[PDIR_NUMBER_TYPES] = {
    {"WorkPhoneSpeedDial", eRpConvExtAscii, 3, 2, getSpeed<0>, setSpeed<0>, nullptr, nullptr},
    {"HomePhoneSpeedDial", eRpConvExtAscii, 3, 2, getSpeed<1>, setSpeed<1>, nullptr, nullptr},
    {"MobilePhoneSpeedDial", eRpConvExtAscii, 3, 2, getSpeed<2>, setSpeed<2>, nullptr, nullptr},
    {"OtherPhoneSpeedDial", eRpConvExtAscii, 3, 2, getSpeed<3>, setSpeed<3>, nullptr, nullptr},
};
// The order of work, home, mobile and other is shared by kPhones, kSpeeds, kDefaults, the record's
// phone array and the list in the script; changing one means changing all of them.
const char* const kPhoneLabels[PDIR_NUMBER_TYPES] = {"Work", "Home", "Mobile", "Other"};
const TextRow kOthers[] = {
    {"E-mail Address",
     {"EmailAddress", eRpConvExtAscii, 41, 31, get_email, set_email, nullptr, nullptr}},
    {"IM Address", {"IMAddress", eRpConvExtAscii, 41, 31, get_im, set_im, nullptr, nullptr}},
    {"Street", {"StreetAddress", eRpConvExtAscii, 41, 63, get_street, set_street, nullptr, nullptr}},
    {"City", {"CityAddress", eRpConvExtAscii, 41, 31, get_city, set_city, nullptr, nullptr}},
    {"State", {"StateAddress", eRpConvExtAscii, 41, 31, get_state, set_state, nullptr, nullptr}},
    {"Postal Code",
     {"PostalCodeAddress", eRpConvExtAscii, 16, 15, get_postal, set_postal, nullptr, nullptr}},
    {"Country",
     {"CountryAddress", eRpConvExtAscii, 41, 31, get_country, set_country, nullptr, nullptr}},
};
// Sends the contact's id out with the form and back again, so that the save knows whether to
// update or add.
const RpTextField kHidden = {"Hidden", eRpConvUnsigned, 0, 20, nullptr, nullptr, getId, setId};
const char* const kDefaults[PDIR_NUMBER_TYPES] = {"DefWork", "DefHome", "DefMobile", "DefOther"};
const RpChoice kDefault = {"DefaultPhoneButtonGroup", kDefaults, PDIR_NUMBER_TYPES, getDefault,
                           setDefault};
const RpFormStart kForm = {"/Forms/PerDirConfigsEdit"};
const RpButton kReset = {"Reset", "Reset"};
// Both buttons are called Submit; their values tell them apart, in the script and in
// processPerDirConfigsEdit.
const RpButton kSave = {"Submit", "Save"};
const RpButton kCancel = {"Submit", "Cancel"};

// Checks the form in the browser before it is sent. A click notes which button was pressed, so
// Cancel skips the checks. Phones are numbered from 1 in open_speed_dial, assign_speed_dial and
// the radio values, so the script subtracts 1 before using its own list. A speed dial that is
// empty or 0 means none; otherwise it needs 2 to 99 and a phone with at least one digit, * or #.
// Lengths are compared in UTF-8 bytes, as the record counts them: "é" is one character but takes
// two.
const char* const kScript =
    "<script type=\"text/javascript\">\n"
    "var pressed = '';\n"
    "var phones = ['WorkPhone', 'HomePhone', 'MobilePhone', 'OtherPhone'];\n"
    "function field(n) { return document.getElementsByName(n)[0]; }\n"
    "function valid_number(v) { return /[0-9*#]/.test(v); }\n"
    "function open_speed_dial(n) {\n"
    "  window.open('/SpeedDialSelection?0,' + n, 'MoskG_SpeedDial',\n"
    "              'width=450,height=540,status=yes,scrollbars=yes,resizable=yes');\n"
    "}\n"
    "function assign_speed_dial(phone, number) {\n"
    "  var f = field(phones[phone - 1] + 'SpeedDial');\n"
    "  if (f) f.value = number;\n"
    "}\n"
    "function validate_form() {\n"
    "  if (pressed == 'Cancel') return true;\n"
    "  var names = ['FirstName', 'LastName', 'Nickname', 'CompanyName'];\n"
    "  if (!names.some(function (n) { return field(n).value.trim() != ''; })) {\n"
    "    alert('Please enter at least one name into Name Information section');\n"
    "    return false;\n"
    "  }\n"
    "  var any = false;\n"
    "  for (var i = 0; i < 4; i++) {\n"
    "    var num = field(phones[i]).value, sd = field(phones[i] + 'SpeedDial').value.trim();\n"
    "    if (num != '') any = true;\n"
    "    if (sd != '' && Number(sd) != 0 &&\n"
    "        (!valid_number(num) || !/^[0-9]+$/.test(sd) || Number(sd) < 2 || Number(sd) > 99)) {\n"
    "      alert('Please only assign Speed Dial# (from 2 to 99) to a valid phone entry!');\n"
    "      return false;\n"
    "    }\n"
    "  }\n"
    "  var def = document.querySelector('input[name=\"DefaultPhoneButtonGroup\"]:checked');\n"
    "  var d = def ? Number(def.value) - 1 : 0;\n"
    "  if (any && !valid_number(field(phones[d]).value)) {\n"
    "    alert('Please set a valid phone entry as Primary phone number!');\n"
    "    return false;\n"
    "  }\n"
    "  var texts = document.querySelectorAll('form[name=\"perdirEditForm\"] input[type=\"text\"]');\n"
    "  for (var k = 0; k < texts.length; k++) {\n"
    "    var t = texts[k];\n"
    "    if (t.maxLength > 0 && new TextEncoder().encode(t.value).length > t.maxLength) {\n"
    "      alert(\"The input text for the '\" + t.name + \"' field is too long.\");\n"
    "      return false;\n"
    "    }\n"
    "  }\n"
    "  return true;\n"
    "}\n"
    "(function () {\n"
    "  var f = document.querySelector('form[action=\"/Forms/PerDirConfigsEdit\"]');\n"
    "  if (!f) return;\n"
    "  f.name = 'perdirEditForm';\n"
    "  f.onsubmit = function () { return validate_form(); };\n"
    "  f.querySelectorAll('input[name=\"Submit\"]').forEach(function (b) {\n"
    "    b.addEventListener('click', function () { pressed = b.value; });\n"
    "  });\n"
    "})();\n"
    "</script>\n";

// Each item keeps the address of its field, so r must point to a table that outlives the list.
void rows(PbBuilder& b, const TextRow* r, size_t n) {
    for (size_t i = 0; i < n; i++) {
        b.html(std::string("<tr><td>") + r[i].label + "</td><td colspan=\"2\">");
        b.item(eRpItemText, &r[i].field);
        b.html("</td></tr>\n");
    }
}

const RpItem* editContent() {
    PbBuilder b;
    b.item(eRpItemFormStart, &kForm);
    b.item(eRpItemHidden, &kHidden);
    b.html("<table class=\"phonebookedit\" border=\"0\" cellpadding=\"3\">\n"
           "<tr bgcolor=\"#669999\"><td colspan=\"3\"><font color=\"#FFFFFF\"><b>Phone Book "
           "</b></font><span id=\"heading\">");
    // The list is built once for all contacts, so text that depends on the contact has to come
    // from a function called when the page is shown.
    b.text(heading, false);
    b.html("</span></td></tr>\n<tr><td colspan=\"3\"><b>Name Information</b></td></tr>\n");
    rows(b, kNames, sizeof kNames / sizeof kNames[0]);
    b.html("<tr><td colspan=\"3\"><b>Phone Numbers</b></td></tr>\n");
    for (int i = 0; i < PDIR_NUMBER_TYPES; i++) {
        b.html(std::string("<tr><td>") + kPhoneLabels[i] + "</td><td>");
        b.item(eRpItemText, &kPhones[i]);
        b.html("</td><td>Speed Dial# ");
        b.item(eRpItemText, &kSpeeds[i]);
        // Gives pick1 to pick4 and passes the same number, counted from 1, to the script.
        b.html(" <a href=\"#\" id=\"pick" + std::to_string(i + 1) +
               "\" onclick=\"open_speed_dial(" + std::to_string(i + 1) +
               "); return false;\"><img src=\"/Images/icon_speeddial\" alt=\"Select\"></a>"
               "</td></tr>\n");
    }
    b.html("<tr><td>Primary</td><td colspan=\"2\">");
    b.item(eRpItemRadio, &kDefault);
    b.html("</td></tr>\n<tr><td colspan=\"3\"><b>Other Information</b></td></tr>\n");
    rows(b, kOthers, sizeof kOthers / sizeof kOthers[0]);
    b.html("<tr><td colspan=\"3\" align=\"center\">");
    b.spaced({{eRpItemReset, &kReset}, {eRpItemSubmit, &kSave}, {eRpItemSubmit, &kCancel}});
    b.html("</td></tr>\n</table>\n");
    b.item(eRpItemFormEnd, nullptr);
    // Placed after the form, because the script looks the form up as soon as it runs.
    b.html(kScript);
    return b.done();
}

const RpItem* editItems() { return framedPage(editContent()); }

void preparePerDirConfigsEdit(RpHandle h) {
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageDirectory, 0);
    // When the guards refuse, gEdit keeps the contact prepared before.
    if (!pbGuards(h, 18))
        return;
    std::memset(&gEdit.record, 0, sizeof gEdit.record);
    uint32_t values[8] = {};
    const int n = RpGetIndexValues(h, values, 8);
    // Values are read from the end: "?17,3" is contact 17 reached from list page 3, while "?3" is
    // a new contact from page 3. A page above 1000 becomes 0.
    gEdit.listPage = n >= 1 ? static_cast<int>(values[n - 1] > 1000 ? 0 : values[n - 1]) : 0;
    gEdit.itemId = n >= 2 ? values[n - 2] : 0;
    const std::string state = RpGetUrlState(h);
    std::string plain;
    // Kept in its encoded form for the link back, and only if it is short enough and can be
    // decoded; otherwise the way back carries no search.
    gEdit.encoded = state.size() <= kPbStateMax && pbDecodeState(state, plain) ? state : "";
    phLog(LOG_DEBUG, "%s: itemId=%u\n", "preparePerDirConfigsEdit", gEdit.itemId);
    gEdit.found = gEdit.itemId != 0 && perdir_get_info_by_item_id(gEdit.itemId, &gEdit.record);
    if (gEdit.found) {
        gEdit.defaultChoice = gEdit.record.defaultPhone < PDIR_NUMBER_TYPES
                                  ? gEdit.record.defaultPhone
                                  : 0;
        // Both start out equal, so a speed dial that the form does not change compares as
        // unchanged.
        for (int i = 0; i < PDIR_NUMBER_TYPES; i++)
            gEdit.speedBefore[i] = gEdit.speedAfter[i] = gEdit.record.speedDial[i];
    } else {
        // An id that is not found becomes a new contact: the hidden field then carries 0 and
        // saving adds an entry. The record is cleared again in case the lookup left something in
        // it.
        gEdit.itemId = 0;
        gEdit.defaultChoice = 0;
        std::memset(&gEdit.record, 0, sizeof gEdit.record);
        std::memset(gEdit.speedBefore, 0, sizeof gEdit.speedBefore);
        std::memset(gEdit.speedAfter, 0, sizeof gEdit.speedAfter);
    }
}

// Works on gEdit, which the field setters must have filled from the posted form by now.
void processPerDirConfigsEdit(RpHandle h) {
    if (!pbGuards(h, 18))
        return;
    const char* b = RpGetSubmitButtonValue(h);
    const std::string button = b ? b : "";
    phLog(LOG_DEBUG, "%s: itemId=%u, button='%s'\n", "processPerDirConfigsEdit", gEdit.itemId,
          button.c_str());
    // Anything other than Save, a missing button included, returns to the list page the editor was
    // opened from and stores nothing.
    if (button != "Save") {
        const std::string url =
            pbPrefix(gEdit.encoded) + "/PerDirConfigs?1," + std::to_string(gEdit.listPage);
        WPRedirectToHttps(h, url.c_str());
        return;
    }
    PerDirRecord& r = gEdit.record;
    // The choice is kept outside the record while editing and has to be copied in before either
    // branch uses it.
    r.defaultPhone = static_cast<uint16_t>(gEdit.defaultChoice);
    int section = 18, message = 0;
    if (gEdit.itemId != 0) {
        const uint32_t id = gEdit.itemId;
        perdir_update_personal_name(id, r.firstName, r.lastName, r.nickname, r.company);
        for (int i = 0; i < PDIR_NUMBER_TYPES; i++)
            perdir_update_phone_number(id, r.phone[i], i);
        perdir_update_default_phone_item(id, r.defaultPhone);
        // All removals come before the first addition. If Work changes from 5 to 6 and Home from 6
        // to 5, a single loop would add 6 for Work and then delete it again as Home's old number.
        for (int i = 0; i < PDIR_NUMBER_TYPES; i++)
            if (pbSpeedDialPlan(gEdit.speedBefore[i], gEdit.speedAfter[i], r.phone[i][0], false).remove)
                spddial_delete_entry(gEdit.speedBefore[i]);
        for (int i = 0; i < PDIR_NUMBER_TYPES; i++)
            if (pbSpeedDialPlan(gEdit.speedBefore[i], gEdit.speedAfter[i], r.phone[i][0], false).add)
                spddial_add_entry(gEdit.speedAfter[i], id, i);
        perdir_update_email_addr(id, r.email);
        perdir_update_im_addr(id, r.im);
        perdir_update_street_addr(id, r.street, r.city, r.state, r.postalCode, r.country);
    } else {
        const uint32_t id = perdir_add_entry(&r);
        // An id of 0 means the entry was not added, which message 2 reports; no speed dials are
        // assigned then.
        if (id == 0) {
            message = 2;
        } else {
            perdir_update_default_phone_item(id, r.defaultPhone);
            // A new contact has no earlier speed dials, so the old value is given as 0 and only
            // additions are carried out.
            for (int i = 0; i < PDIR_NUMBER_TYPES; i++)
                if (pbSpeedDialPlan(0, gEdit.speedAfter[i], r.phone[i][0], true).add)
                    spddial_add_entry(gEdit.speedAfter[i], id, i);
        }
    }
    pbStatus(h, section, message);
}

}  // namespace

// The form's address has no item list, since its handler answers every request with a redirect.
const SitePage kPbEditPages[] = {
    {"/PerDirConfigsEdit", preparePerDirConfigsEdit, editItems},
    {"/Forms/PerDirConfigsEdit", processPerDirConfigsEdit, nullptr},
};
const size_t kPbEditPageCount = sizeof kPbEditPages / sizeof kPbEditPages[0];
