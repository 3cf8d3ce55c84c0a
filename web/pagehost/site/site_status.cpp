// The status message page: the outcome of an action, and an OK button that
// leads back to the page the message belongs to.
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ph_site.h"

namespace {

// Exclusive limits: sections 0 to 26 and messages 0 to 9 are accepted. A table entry beyond them
// would never be shown, because prepareStatusMessage returns before the lookup.
constexpr int kSections = 27, kMessages = 10;

// The text may contain markup, such as line breaks and links, so it is HTML and not plain text.
struct Message {
    int section, message;
    const char* text;
};
// Entries are found by their pair of numbers, so gaps between sections do no harm. The text of 20,
// 0 also serves as a printf format and must keep exactly one %d.
const Message kTable[] = {
    {0, 0, "Process Error"},
    {0, 1, "You do not have permission to change the configuration."},
    {1, 0, "Process Error"},
    {1, 1, "To enable a profile, SSID must be non-zero length."},
    {2, 0, "Process Error"},
    {2, 1, "Duplicate IP has been detected. Please select different IP address"},
    {2, 2, "TFTP Server Not In CTL"},
    {4, 0, "Process Error"},
    {4, 1, "Duplicate IP has been detected. Please select different IP address"},
    {12, 0, "The file was successfully imported. Rebooting phone now."},
    {12, 1, "Error in importing the file."},
    {12, 2, "Error in exporting the file."},
    {12, 3, "Import Password should atleast be 8 characters"},
    {12, 4, "Export Password should atleast be 8 characters"},
    {13, 0, "Uploaded image successfully. Rebooting phone."},
    {13, 1, "Error in uploaded image."},
    {13, 2, "FIPS 140-2 Mode, upgrade disabled!"},
    {15, 0, "Password is successfully Changed"},
    {15, 1, "Wrong password. Please try again."},
    {15, 2, "The confirmation field did not match the new password."},
    {15, 3, "Password must be atleast eight characters in length."},
    {15, 4, "Password cann't be more than 32 characters."},
    {15, 5, "Please change the admin password from the HVM phone page."},
    {17, 0, "Site survey log is not found. Run Status->Site Survey command from the IP phone."},
    {18, 0, "Successfully saved Contact information."},
    {18, 1, "Access to Phone Book via Webpage is not enabled."},
    {18, 2, "Failed to create new Contact record.  Maximum number of Phone Book entries has been "
            "reached."},
    {18, 3, "Loading Phone Book in progress...Please try again at later time."},
    {19, 0, "Certificate installed successfully."},
    {19, 1, "Internal error! See phone syslog for details."},
    {19, 2, "Certificate request creation failed."},
    {19, 3, "Certificate Signing Request is not created.<br> To create a new Certificate Signing "
            "Request, Go to:"},
    {19, 4, "User certificate installation failed."},
    {19, 5, "Certificate verification failed."},
    {19, 6, "Certificate imported do not match with request created."},
    {19, 7, "Authenticate Server CA certificate installation failed."},
    {19, 8, "Could not export Manufacturing Root CA certificate."},
    {19, 9, "CA certificate file not uploaded."},
    {20, 0, "Imported %d record(s) into Phone Book."},
    {20, 1, "Access to Phone Book via Webpage is not enabled."},
    {20, 2, "Loading Phone Book in progress...Please try again at later time."},
    {21, 0, "New date and time had been set on phone."},
    {21, 1, "Invalid format when setting phone to local time."},
    {21, 2, "Invalid format when setting phone to new time."},
    {22, 0, "Executed phone RESTART.<br>Please wait about a minute for the phone to bootup."},
    {23, 0, "Authentication Server CA certificate has been updated.<br>Phone will use the new "
            "certificate after reboot.  You can restart the phone with:<br><a "
            "href=\"/SystemRestart\">\"SYSTEM / PHONE RESTART\"</a>"},
    {24, 0, "Go back to the "},
    {24, 1, "last page"},
};

// Searches from the top and returns the first match, so a duplicate pair further down would have
// no effect. An unknown pair gives an empty string, never null.
const char* messageText(int section, int message) {
    for (const Message& m : kTable)
        if (m.section == section && m.message == message)
            return m.text;
    return "";
}

// Sections without a title of their own, such as 0 and 1, share the default. The titles are HTML
// as well, which is why the ampersand in 21 is written as an entity.
const char* sectionTitle(int section) {
    switch (section) {
    case 2: return "Network Profile";
    case 4: return "USB Settings";
    case 12: return "Backup Settings";
    case 13: return "Phone Upgrade";
    case 15: return "Change Password";
    case 17: return "Site Survey";
    case 18:
    case 20: return "Phone Book";
    case 19: return "Certificate Install";
    case 21: return "Date &amp; Time";
    case 22: return "Phone Restart";
    case 23: return "Authentication Server Root Certificate";
    default: return "Status Message";
    }
}

// Engine thread only: set by each preparation, and the hidden field's
// setter writes back what a submission carried.
StatusState gState{0, 0, 1, "", "", "/index.html"};

// Points into gState.next, so the pointer is good only until that string is changed.
const char* getNext(RpHandle, int) { return gState.next.c_str(); }

// A refused value leaves the page chosen by prepareStatusMessage in place. sitePathOnly also turns
// down null, so the assignment does not meet one.
void setNext(RpHandle, const char* value, int) {
    if (sitePathOnly(value))
        gState.next = value;
    else
        phLog(LOG_INFO, "statusform: next page refused, keeping %s", gState.next.c_str());
}

const RpFormStart kForm = {"/Forms/StatusMessage"};
const RpTextField kHidden = {"Hidden", eRpConvPlain, 20, 64, getNext, setNext, nullptr, nullptr};
const RpButton kOk = {"OK", " OK "};
// The hidden field stands between form start and form end, so that pressing OK sends the next page
// along with the button.
const RpItem kFormItems[] = {{eRpItemFormStart, &kForm}, {eRpItemHidden, &kHidden},
                             {eRpItemSubmit, &kOk},      {eRpItemFormEnd, nullptr},
                             {eRpItemEnd, nullptr}};

}  // namespace

// Returns the live state, not a copy; what it shows changes with the next preparation or
// submission.
const StatusState& statusState() { return gState; }

// Accepts a path on this site of at most 64 characters: "/Backup" passes, while "index.html" fails
// for want of a leading slash. Null and the empty string are refused too.
bool sitePathOnly(const char* url) {
    if (!url || url[0] != '/' || std::strlen(url) > 64)
        return false;
    // A browser reads "//name" as the start of another host and may treat a backslash like a
    // slash, so neither may appear anywhere in the path.
    if (std::strstr(url, "//") || std::strchr(url, '@') || std::strchr(url, '\\'))
        return false;
    for (const char* p = url; *p; p++)
        if (static_cast<unsigned char>(*p) <= ' ' || *p == 0x7F)
            return false;
    return true;
}

const RpItem* statusMessageContent() {
    // The static is initialised on the first call only, so later calls return the same list
    // without loading the template again.
    static const RpItem* items = templateItems("status_message", kFormItems);
    return items;
}

void prepareStatusMessage(RpHandle h) {
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageStatus, 0);
    uint32_t v[8];
    const int n = RpGetIndexValues(h, v, 8);
    // Counts from the end because the message number comes last, the section before it and an
    // optional extra number before that. Values 3, 2, 1 give message 1, section 2 and extra 3;
    // with only 2, 1 the extra falls back to 1.
    auto fromEnd = [&](int k) { return n > k ? static_cast<int>(v[n - 1 - k]) : 1; };
    const int m = fromEnd(0), s = fromEnd(1), extra = fromEnd(2);
    phLog(LOG_DEBUG, "StatusIndex=%d, PageIndex=%d", m, s);
    // State is filled with defaults before the range check, so numbers out of range still give a
    // complete page: a title, no text and a link home.
    gState.section = s;
    gState.message = m;
    gState.extra = extra;
    gState.next = "/index.html";
    gState.text.clear();
    phLog(LOG_DEBUG, "Page index=%d", s);
    // Any message number other than 0 marks the title, so 15, 1 gives "Change Password (Error)"
    // and 15, 0 just "Change Password".
    gState.title = std::string(sectionTitle(s)) + (m != 0 ? " (Error)" : "");
    if (m < 0 || m >= kMessages || s < 0 || s >= kSections)
        return;
    gState.text = messageText(s, m);
    phLog(LOG_DEBUG, "status=%s", gState.text.c_str());
    char buf[160];
    switch (s) {
    case 1: gState.next = "/NetworkProfiles"; break;
    case 2:
        // Here the extra number is the profile to return to, so that OK reopens the page the user
        // came from.
        std::snprintf(buf, sizeof buf, "/NetworkProfile?%d", extra);
        gState.next = buf;
        phLog(LOG_DEBUG, "StatusIndex=%d, PageIndex=%d, PorilfIndex=%d, page=%s", m, s, extra,
              buf);
        break;
    case 4: gState.next = "/USBSettings"; break;
    case 12: gState.next = "/Backup"; break;
    case 13: gState.next = "/PhoneUpgrade"; break;
    case 15: gState.next = "/ChangePasswd"; break;
    case 18:
        // Message 1 says that web access to the phone book is off, so the link stays on the home
        // page instead of leading to the phone book.
        if (m != 1)
            gState.next = "/PerDirConfigs?0,0";
        break;
    case 19:
        gState.next = "/CertMain";
        // The stored text of message 3 ends in "Go to:", and the link that completes the sentence
        // is added here. Messages 4 to 6 lead back to the upload page, the others of this section
        // to the certificate page.
        if (m == 3)
            gState.text = "<b>" + gState.text +
                          "</b> <a href=\"/CertReq\">Certificate Install page</a>.";
        else if (m >= 4 && m <= 6)
            gState.next = "/CertUpload";
        break;
    case 20:
        if (m == 0) {
            // In this section the extra number is the count of records: with 12 the text becomes
            // "Imported 12 record(s) into Phone Book."
            std::snprintf(buf, sizeof buf, messageText(20, 0), extra);
            gState.text = buf;
            gState.next = "/PerDirConfigs?0,0";
        } else if (m != 1) {
            gState.next = "/PerDirConfigsImport?0";
        }
        break;
    case 21: gState.next = "/SystemTime"; break;
    case 23: gState.next = "/CertMain"; break;
    default: break;   // 0, 17, 22 and the others: home
    }
}

void processStatusMessage(RpHandle h) {
    phLog(LOG_DEBUG, "%s: Processing the next page = '%s'\n", "statusform", gState.next.c_str());
    // By now next holds either the submitted path, if setNext accepted it, or the one already in
    // the state.
    WPRedirectToHttps(h, gState.next.c_str());
}
