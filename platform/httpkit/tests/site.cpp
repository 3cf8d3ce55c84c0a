#include "site.h"

#include <cstdio>
#include <cstring>

namespace site {

namespace {

Rec gRec;

void note(const std::string& s) {
    gRec.log.push_back(s);
}

const char* getName(RpHandle, int) { return gRec.name.c_str(); }
void setName(RpHandle, const char* v, int) { note(std::string("Name=") + v); }
uint32_t getAddr(RpHandle, int) { return gRec.addr; }
void setAddr(RpHandle, uint32_t v, int) {
    unsigned char b[4];
    memcpy(b, &v, 4);
    char t[32];
    snprintf(t, sizeof t, "Addr=%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    note(t);
}
uint32_t getCount(RpHandle, int) { return gRec.count; }
void setCount(RpHandle, uint32_t v, int) { note("Count=" + std::to_string(v)); }
uint32_t getMode(RpHandle, int) { return gRec.mode; }
void setMode(RpHandle, uint32_t v, int) { note("Mode=" + std::to_string(v)); }
int getOn(RpHandle, int) { return gRec.on; }
void setOn(RpHandle, int v, int) { note("On=" + std::to_string(v)); }
const char* getRow(RpHandle, int row) { return row >= 0 && row < 3 ? gRec.rows[row].c_str() : ""; }
void setRow(RpHandle, const char* v, int row) { note("Row" + std::to_string(row) + "=" + v); }
void rowRange(RpHandle, int* first, int* last, int* step) { *first = 1; *last = 3; *step = 1; }
const char* getLabel(RpHandle, int) { return ""; }
void setLabel(RpHandle, const char* v, int) { note(std::string("Label=") + v); }
const char* getMarkup(RpHandle, int) { return gRec.markup.c_str(); }
const char* getPlainText(RpHandle, int) { return "a<b"; }

void prepareEcho(RpHandle h) {
    uint32_t idx[8];
    int n = RpGetIndexValues(h, idx, 8);
    std::string s = "echo path=" + std::string(RpGetRequestPath(h)) + " query=" + RpGetQueryString(h) +
                    " state=" + RpGetUrlState(h) + " host=" + RpGetHostName(h) + " index=";
    for (int i = 0; i < n; i++)
        s += (i ? "," : "") + std::to_string(idx[i]);
    s += std::string(" user=") + RpGetUserName(h) + " method=" + std::to_string(RpGetMethod(h));
    note(s);
}

void prepareSettings(RpHandle) { note("prepare Settings"); }

void processSettings(RpHandle h) {
    note(std::string("process Settings button=") + RpGetSubmitButtonValue(h) +
         " length=" + std::to_string(RpGetContentLength(h)));
}

void processUpload(RpHandle) { note("process Upload"); }

void processSlow(RpHandle h) {
    note("process Slow");
    gRec.held = RpInitiateDelayedFunction(h);
}

void prepareGoAway(RpHandle h) { RpSetRedirect(h, "/index.html"); }
void prepareUnbuilt(RpHandle h) { RpSetErrorStatus(h, 501, "not <built>"); }
void prepareUnbuiltPage(RpHandle h) { RpSetErrorStatus(h, 501, nullptr); }

uint32_t getBand(RpHandle, int) { return 1; }
void setBand(RpHandle, uint32_t v, int) { note("Band=" + std::to_string(v)); }
const char* getNotes(RpHandle, int) { return "<notes>"; }
void setNotes(RpHandle, const char* v, int) { note(std::string("Notes=") + v); }
const char* getPw(RpHandle, int) { return "********"; }
void setPw(RpHandle, const char* v, int) { note(std::string("Pw=") + v); }
const char* getHid(RpHandle, int) { return "h1"; }
void setHid(RpHandle, const char* v, int) { note(std::string("Hid=") + v); }

const char* const kModes[] = {"one", "two", "three"};
const char* const kBands[] = {"2.4 GHz", "5 GHz"};

const RpTextField kName = {"Name", eRpConvPlain, 20, 16, getName, setName, nullptr, nullptr};
const RpTextField kAddr = {"Addr", eRpConvDotted, 15, 15, nullptr, nullptr, getAddr, setAddr};
const RpTextField kCount = {"Count", eRpConvUnsigned, 10, 0, nullptr, nullptr, getCount, setCount};
const RpChoice kMode = {"Mode", kModes, 3, getMode, setMode};
const RpCheckbox kOn = {"On", getOn, setOn};
const RpTextField kRow = {"Row?", eRpConvPlain, 10, 0, getRow, setRow, nullptr, nullptr};
const RpButton kSave = {"Save", "Save"};
const RpButton kApply = {"Apply", "Apply"};
const RpFormStart kSettingsForm = {"/Forms/Settings"};
const RpItem kRowItems[] = {{eRpItemStatic, "<tr><td>"}, {eRpItemText, &kRow},
                            {eRpItemStatic, "</td></tr>"}, {eRpItemEnd, nullptr}};
const RpRepeatGroup kRows = {rowRange, kRowItems};
const RpDynamicText kMarkup = {getMarkup, 1};
const RpDynamicText kPlain = {getPlainText, 0};
const RpItem kSettingsItems[] = {
    {eRpItemStatic, "<html><body>"}, {eRpItemFormStart, &kSettingsForm},
    {eRpItemText, &kName}, {eRpItemText, &kAddr}, {eRpItemText, &kCount},
    {eRpItemSelect, &kMode}, {eRpItemCheckbox, &kOn}, {eRpItemStatic, "<table>"},
    {eRpItemRepeat, &kRows}, {eRpItemStatic, "</table>"}, {eRpItemSubmit, &kSave},
    {eRpItemSubmit, &kApply}, {eRpItemFormEnd, nullptr}, {eRpItemDynamic, &kMarkup},
    {eRpItemDynamic, &kPlain}, {eRpItemStatic, "</body></html>"}, {eRpItemEnd, nullptr}};

const RpTextField kLabel = {"Label", eRpConvExtAscii, 20, 40, getLabel, setLabel, nullptr, nullptr};
const RpFileField kFile = {"File", 30, 0};
const RpFormStart kUploadForm = {"/Forms/Upload"};
const RpItem kUploadItems[] = {{eRpItemFormStart, &kUploadForm}, {eRpItemText, &kLabel},
                               {eRpItemFile, &kFile}, {eRpItemSubmit, &kSave},
                               {eRpItemFormEnd, nullptr}, {eRpItemEnd, nullptr}};

const RpFormStart kOtherForm = {"/Forms/Other"};
const RpItem kOtherItems[] = {{eRpItemFormStart, &kOtherForm}, {eRpItemText, &kName},
                              {eRpItemFormEnd, nullptr}, {eRpItemEnd, nullptr}};
const RpFormStart kSlowForm = {"/Forms/Slow"};
const RpItem kSlowItems[] = {{eRpItemFormStart, &kSlowForm}, {eRpItemText, &kName},
                             {eRpItemFormEnd, nullptr}, {eRpItemEnd, nullptr}};

const RpChoice kBand = {"Band", kBands, 2, getBand, setBand};
const RpTextArea kNotes = {"Notes", 4, 40, 10, getNotes, setNotes};
const RpTextField kPw = {"Pw", eRpConvPlain, 10, 32, getPw, setPw, nullptr, nullptr};
const RpTextField kHid = {"Hid", eRpConvPlain, 0, 0, getHid, setHid, nullptr, nullptr};
const RpButton kReset = {nullptr, "Undo"};
const RpFormStart kMiscForm = {"/Forms/Misc"};
const RpItem kMiscGroup[] = {{eRpItemRadio, &kBand}, {eRpItemTextArea, &kNotes},
                             {eRpItemPassword, &kPw}, {eRpItemHidden, &kHid},
                             {eRpItemReset, &kReset}, {eRpItemEnd, nullptr}};
const RpItem kMiscItems[] = {{eRpItemFormStart, &kMiscForm}, {eRpItemGroup, kMiscGroup},
                             {eRpItemFormEnd, nullptr}, {eRpItemEnd, nullptr}};

const RpItem kIndexItems[] = {{eRpItemStatic, "<html>home</html>"}, {eRpItemEnd, nullptr}};
const RpItem kEchoItems[] = {{eRpItemStatic, "echo"}, {eRpItemEnd, nullptr}};
const char kLogo[] = "GIF89a-logo";

const RpObject kObjects[] = {
    {"/index.html", eRpObjectPage, 0, kIndexItems, nullptr, nullptr, nullptr, nullptr,
     eRpDataTypeNone, nullptr, 0},
    {"/Echo", eRpObjectPage, 0, kEchoItems, prepareEcho, nullptr, nullptr, nullptr,
     eRpDataTypeNone, nullptr, 0},
    {"/Admin", eRpObjectPage, 1, kEchoItems, prepareEcho, nullptr, nullptr, nullptr,
     eRpDataTypeNone, nullptr, 0},
    {"/Settings", eRpObjectPage, 1, kSettingsItems, prepareSettings, nullptr, nullptr, nullptr,
     eRpDataTypeNone, nullptr, 0},
    {"/Forms/Settings", eRpObjectForm, 1, nullptr, nullptr, processSettings, "/Settings", nullptr,
     eRpDataTypeNone, nullptr, 0},
    {"/Upload", eRpObjectPage, 1, kUploadItems, nullptr, nullptr, nullptr, nullptr,
     eRpDataTypeNone, nullptr, 0},
    {"/Forms/Upload", eRpObjectFormMultipart, 1, nullptr, nullptr, processUpload, "/Upload",
     nullptr, eRpDataTypeNone, nullptr, 0},
    {"/Other", eRpObjectPage, 1, kOtherItems, nullptr, nullptr, nullptr, nullptr,
     eRpDataTypeNone, nullptr, 0},
    {"/Forms/Other", eRpObjectForm, 1, nullptr, nullptr, nullptr, "/Other", nullptr,
     eRpDataTypeNone, nullptr, 0},
    {"/Slow", eRpObjectPage, 1, kSlowItems, nullptr, nullptr, nullptr, nullptr,
     eRpDataTypeNone, nullptr, 0},
    {"/Forms/Slow", eRpObjectForm, 1, nullptr, nullptr, processSlow, "/Slow", nullptr,
     eRpDataTypeNone, nullptr, 0},
    {"/Misc", eRpObjectPage, 1, kMiscItems, nullptr, nullptr, nullptr, nullptr,
     eRpDataTypeNone, nullptr, 0},
    {"/Forms/Misc", eRpObjectForm, 1, nullptr, nullptr, nullptr, "/Misc", nullptr,
     eRpDataTypeNone, nullptr, 0},
    {"/GoAway", eRpObjectPage, 0, kIndexItems, prepareGoAway, nullptr, nullptr, nullptr,
     eRpDataTypeNone, nullptr, 0},
    {"/Unbuilt", eRpObjectPage, 0, kIndexItems, prepareUnbuilt, nullptr, nullptr, nullptr,
     eRpDataTypeNone, nullptr, 0},
    {"/UnbuiltPage", eRpObjectPage, 0, kIndexItems, prepareUnbuiltPage, nullptr, nullptr, nullptr,
     eRpDataTypeNone, nullptr, 0},
    {"/Images/Logo", eRpObjectData, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
     eRpDataTypeGif, kLogo, sizeof kLogo - 1},
};

char lowerc(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

Rec& rec() {
    return gRec;
}

void resetRec() {
    gRec = Rec();
}

const RpObject* objects() {
    return kObjects;
}

size_t objectCount() {
    return sizeof kObjects / sizeof kObjects[0];
}

std::vector<Response> parseResponses(const std::string& bytes) {
    std::vector<Response> out;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t end = bytes.find("\r\n\r\n", pos);
        if (end == std::string::npos)
            break;
        Response r;
        std::string head = bytes.substr(pos, end - pos);
        pos = end + 4;
        if (head.compare(0, 9, "HTTP/1.1 ") != 0)
            break;
        r.status = atoi(head.c_str() + 9);
        size_t lp = head.find("\r\n");
        while (lp != std::string::npos) {
            size_t next = head.find("\r\n", lp + 2);
            std::string line = head.substr(lp + 2, next == std::string::npos ? std::string::npos
                                                                            : next - lp - 2);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (char& c : name)
                    c = lowerc(c);
                r.headers[name] = line.substr(colon + 2);
            }
            lp = next;
        }
        if (r.status == 100) {
            out.push_back(r);
            continue;
        }
        auto cl = r.headers.find("content-length");
        size_t len = cl == r.headers.end() ? bytes.size() - pos : std::stoul(cl->second);
        if (bytes.compare(pos, 9, "HTTP/1.1 ") == 0)
            len = 0;   // the answer to a HEAD
        r.body = bytes.substr(pos, len);
        pos += len;
        out.push_back(r);
    }
    return out;
}

std::string tokenOf(const std::string& html) {
    const std::string key = "name=\"FormToken\" value=\"";
    size_t p = html.find(key);
    if (p == std::string::npos)
        return "";
    p += key.size();
    return html.substr(p, html.find('"', p) - p);
}

std::string basic(const std::string& user, const std::string& password) {
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in = user + ":" + password, out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
        if (i + 1 < in.size())
            v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
        if (i + 2 < in.size())
            v |= static_cast<unsigned char>(in[i + 2]);
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? t[v & 63] : '=';
    }
    return "Basic " + out;
}

} // namespace site
