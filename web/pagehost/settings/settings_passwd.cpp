// The administrator password page.
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "mosk_cfg.h"
#include "pagehost.h"
#include "settings_priv.h"

namespace {

// The longest password accepted. The page script repeats the number 32, so both have to change
// together.
constexpr size_t kMax = 32;

// Engine thread only: the typed passwords between a page and its form, and
// the too-long marks of the new password and its confirmation.
char gOld[kMax + 1];
char gNew[kMax + 1];
char gConfirm[kMax + 1];
bool gNewTooLong = false;
bool gConfirmTooLong = false;

// Writes through a volatile pointer, so the compiler cannot drop the zeroing of memory that is not
// read again, as it may with a plain memset before a buffer goes out of use.
void wipe(void* p, size_t n) {
    volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
    while (n--)
        *b++ = 0;
}

void clearBuffers() {
    wipe(gOld, sizeof gOld);
    wipe(gNew, sizeof gNew);
    wipe(gConfirm, sizeof gConfirm);
}

// The precision stops the copy after kMax characters, and the size leaves room for the end mark. A
// null text becomes an empty one.
void copyIn(char* to, const char* from) {
    std::snprintf(to, kMax + 1, "%.*s", static_cast<int>(kMax), from ? from : "");
}

// Equal texts, compared without an early exit.
bool sameText(const char* a, const char* b) {
    const size_t la = std::strlen(a), lb = std::strlen(b);
    // Starts at 1 when the lengths differ, since the loop covers only the shared part: "abc"
    // against "abcd" shows no differing character there. "abc" against "abd" is caught in the
    // loop, as 'c' ^ 'd' is 7.
    unsigned char diff = la != lb;
    for (size_t i = 0; i < la && i < lb; i++)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

const char* getOld(RpHandle, int) { return gOld; }
const char* getNew(RpHandle, int) { return gNew; }
const char* getConfirm(RpHandle, int) { return gConfirm; }
void setOld(RpHandle, const char* v, int) { copyIn(gOld, v); }
void setNew(RpHandle, const char* v, int) {
    // A text that is too long is marked and not copied, so the buffer does not hold what was
    // typed. That is why change() looks at the marks before it reads the buffers.
    gNewTooLong = std::strlen(v) > kMax;
    if (!gNewTooLong)
        copyIn(gNew, v);
}
void setConfirm(RpHandle, const char* v, int) {
    gConfirmTooLong = std::strlen(v) > kMax;
    if (!gConfirmTooLong)
        copyIn(gConfirm, v);
}

// No length limit of the engine's: a longer text must reach its mark.
const RpTextField kOldField = {"OldPassword", eRpConvPlain, 20, 0, getOld, setOld, nullptr, nullptr};
const RpTextField kNewField = {"NewPassword", eRpConvPlain, 20, 0, getNew, setNew, nullptr, nullptr};
const RpTextField kConfirmField = {"ConfirmPassword", eRpConvPlain, 20, 0, getConfirm, setConfirm,
                                   nullptr, nullptr};
const RpFormStart kForm = {"/Forms/ChangePasswd"};
const RpButton kSave = {"Save", "Save"};

// The first statement looks the fields up at once, so the script has to follow them in the page.
// The same length and match rules are applied again in change(), which decides.
const char* kScript =
    "<script type=\"text/javascript\">\n"
    "['OldPassword', 'NewPassword', 'ConfirmPassword'].forEach(function (n) {\n"
    "  document.getElementsByName(n)[0].maxLength = 32;\n"
    "});\n"
    "function validate_passwd() {\n"
    "  var n = document.getElementsByName('NewPassword')[0].value;\n"
    "  var c = document.getElementsByName('ConfirmPassword')[0].value;\n"
    "  if (n != c) { alert('The confirmation does not match the new password.'); return false; }\n"
    "  if (n.length < 8) { alert('Password must be atleast 8 characters'); return false; }\n"
    "  if (n.length > 32) { alert('Password must be less than 32 characters'); return false; }\n"
    "  return true;\n"
    "}\n"
    "</script>\n";

const RpItem* content() {
    SettingsBuilder b;
    b.item(eRpItemFormStart, &kForm);
    b.html(settingsTableHead("passwd", "Change Password") + "<tr><td>Old Password</td><td>");
    b.item(eRpItemPassword, &kOldField);
    b.html("</td></tr>\n<tr><td>New Password</td><td>");
    b.item(eRpItemPassword, &kNewField);
    b.html("</td></tr>\n<tr><td>Confirm Password</td><td>");
    b.item(eRpItemPassword, &kConfirmField);
    b.html("</td></tr>\n<tr><td colspan=\"2\" align=\"center\">");
    b.item(eRpItemSubmit, &kSave);
    b.html("</td></tr>\n</table>\n");
    b.item(eRpItemFormEnd, nullptr);
    b.html(kScript);
    // Ties validate_passwd to the form; its false result keeps the browser from posting.
    b.formScript(kForm.action, "changepasswdform", "return validate_passwd();");
    return b.done();
}

// The device configuration owns the password.
bool tagExists() {
    SCCPSettings sccp{};
    // Settings that cannot be read count as having no tag.
    return getSCCPSettings(&sccp) && sccp.admin_password_tag_exists != 0;
}

void preparePasswd(RpHandle h) {
    if (WPForceHttps(h))
        return;
    siteSetPage(kPagePassword, 0);
    // Marks left by an earlier post must not reach the form this page is about to show.
    gNewTooLong = gConfirmTooLong = false;
    if (denyIfReadOnly(h))
        return;
    if (tagExists()) {
        phLog(LOG_ERR, "Admin password tag exists\n");
        settingsStatus(h, 15, 5);
        return;
    }
    // Reached only when the form will be shown, so its getters return empty texts.
    clearBuffers();
}

// The refusal or the outcome of a change; nothing stored on a refusal.
int change(RpHandle h) {
    // Tested again although the page tests it too: the tag may have appeared since, and a form can
    // be posted without its page. The 5 is the same message number that preparePasswd shows.
    if (tagExists()) {
        phLog(LOG_ERR, "Admin password tag exists\n");
        return 5;
    }
    MiscSettings misc{};
    if (!getMiscSettings(&misc)) {
        phLog(LOG_ERR, "Unable to read misc settings");
        return -1;
    }
    int rc = 0;
    // Makes sure the stored text ends inside its field before sameText measures it.
    misc.adminPassword[sizeof misc.adminPassword - 1] = '\0';
    // The first rule that fails picks the message: 4 too long, 3 too short, 2 not confirmed, 1
    // wrong old password. A new text of 7 characters gives 3 even when the old password is wrong
    // as well.
    if (gNewTooLong || gConfirmTooLong) {
        phLog(LOG_ERR, "password length greater than %d", static_cast<int>(kMax));
        rc = 4;
    } else if (std::strlen(gNew) <= 7) {
        phLog(LOG_ERR, "password length less than 8!!");
        rc = 3;
    } else if (std::strcmp(gNew, gConfirm) != 0) {
        phLog(LOG_ERR, "password confirm failed");
        rc = 2;
    } else if (!sameText(gOld, misc.adminPassword)) {
        phLog(LOG_ERR, "old password mismatch");
        rc = 1;
    } else {
        // Starts from the settings just read, because the whole record is written back and the
        // other fields must keep their values.
        MiscSettings updated = misc;
        // Clears the whole field first, as memcpy brings no end mark. Without it, an 8-character
        // password written over a 12-character one would keep the last 4 old characters.
        wipe(updated.adminPassword, sizeof updated.adminPassword);
        std::memcpy(updated.adminPassword, gNew, std::strlen(gNew));
        if (!settingsHooks().setMisc(&updated)) {
            // The block was written all the same: the old password goes back.
            phLog(LOG_ERR, "changepasswdform: the password cannot be stored");
            // Writes back the untouched copy, which is why misc is kept apart from updated and
            // wiped only at the end.
            settingsHooks().setMisc(&misc);
            rc = -1;
        } else if (settingsHooks().account) {
            settingsHooks().account(h);   // the new password works from the next request
        }
        wipe(updated.adminPassword, sizeof updated.adminPassword);
    }
    // Both local copies hold a password in clear, so they are wiped before the stack is reused.
    wipe(misc.adminPassword, sizeof misc.adminPassword);
    return rc;
}

void processPasswd(RpHandle h) {
    if (denyIfReadOnly(h)) {
        clearBuffers();
        return;
    }
    // The change reads the typed texts and the marks, so these are cleared only after it, whatever
    // the outcome.
    const int rc = change(h);
    clearBuffers();
    gNewTooLong = gConfirmTooLong = false;
    // A negative result means the settings could not be read or stored and leads to the general
    // message 0,0. The rest is a message of section 15: 0 for a stored password, 1 to 5 for a
    // refusal.
    if (rc < 0)
        settingsStatus(h, 0, 0);
    else
        settingsStatus(h, 15, rc);
}

const RpItem* items() { return framedPage(content()); }

}  // namespace

// The page entry pairs a prepare function with its items; the form entry has no items, since
// processPasswd answers with a redirect.
const SitePage kPasswdPages[] = {
    {"/ChangePasswd", preparePasswd, items},
    {"/Forms/ChangePasswd", processPasswd, nullptr},
};
const size_t kPasswdPageCount = sizeof kPasswdPages / sizeof kPasswdPages[0];
