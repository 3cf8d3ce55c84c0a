// The external CGI entries: the streaming statistics and device
// information feeds, the test tool's call-quality trace level, and the
// screenshot and commands passed to the GUI.
#include "status_cgi.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cfg_record.h"
#include "mosk_audio.h"
#include "mosk_cfg.h"
#include "mosk_clock.h"
#include "mosk_gui.h"
#include "mosk_line.h"
#include "mosk_misc.h"
#include "mosk_syslog.h"
#include "pagehost.h"
#include "ph_site.h"
#include "status_report.h"

namespace {
// The length of the UTF-8 sequence at text (up to max bytes) and its code
// point; 0 when it is not one (a Latin-1 byte, an overlong or cut form).
size_t utf8At(const char* text, size_t max, uint32_t* cp) {
    // The bytes are read as unsigned, because a plain char may be signed and 0xC3 would then
    // compare as a negative number.
    const auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char c = b(0);
    const size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // The length is checked before the following bytes are read, so a sequence cut off by max is
    // refused without reading past it.
    if (n == 0 || n > max)
        return 0;
    // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // Each following byte adds six bits, so C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
    uint32_t v = c & (0x7Fu >> n);
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80)
            return 0;
        v = (v << 6) | (b(i) & 0x3Fu);
    }
    // A value that a shorter form could hold is refused: E0 80 80 gives 0, which is below 0x800.
    // Two-byte forms need no such test, as the leads C0 and C1 were already turned away.
    // Surrogates are refused because XML has no character reference for them.
    if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
        (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *cp = v;
    return n;
}
}  // namespace

// Works one byte at a time and stops at max or at the first zero byte, whichever comes first, so
// it takes both ordinary strings and fixed-width fields that have no terminator.
std::string cgiXmlText(const char* text, size_t max) {
    std::string out;
    for (size_t i = 0; i < max && text[i]; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t cp = 0;
        // The feeds declare iso-8859-1: a UTF-8 character goes as a reference,
        // so it reads as itself; any other byte is its Latin-1 character.
        if (c >= 0x80) {
            // strnlen limits the sequence to what is left before the terminator or max, so a
            // character cut off at the end of a field falls through to the switch and goes out
            // byte by byte.
            if (const size_t n = utf8At(text + i, strnlen(text + i, max - i), &cp)) {
                char ref[16];
                std::snprintf(ref, sizeof ref, "&#x%X;", cp);
                out += ref;
                // The loop's own ++i steps over the last byte of the sequence, hence n - 1.
                i += n - 1;
                continue;
            }
        }
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        default:
            // XML 1.0 allows no control character below 0x20 but tab, LF and CR, not even as a
            // reference; one of them would make a reader reject the whole feed.
            out += c < 0x20 && c != '\t' && c != '\n' && c != '\r' ? '?' : static_cast<char>(c);
        }
    }
    return out;
}

namespace {

constexpr uint16_t kSecurePort = 443;

time_t handsetNow() { return lib_getCurrTimeAndDate(nullptr); }
const CgiSources kDefaults = {AUD_MT_GetStreamStats, handsetNow};
// Set before the engine starts (or between a test's requests).
CgiSources gSources = kDefaults;

// Engine thread only: the feed last built, kept until the engine has sent it.
std::string gFeed;

// The attribute lets the compiler check the arguments against the format text, which matters with
// the long argument lists below.
std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
    // Text past 511 bytes is cut here. The feeds are therefore put together from several calls,
    // and an element added to one of them has to leave its longest values within that limit.
    char buffer[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buffer, sizeof buffer, f, ap);
    va_end(ap);
    return buffer;
}

// Takes the address in network byte order, as in_addr holds it; a value in host order needs htonl
// first.
std::string dotted(uint32_t address) {
    in_addr a{};
    a.s_addr = address;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Gives the time of day in the local time zone. Zero is not treated as "no time": it shows the
// epoch's local hour, 00:00:00 under UTC.
std::string clockText(uint32_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    tm local{};
    localtime_r(&t, &local);
    char out[16];
    std::strftime(out, sizeof out, "%H:%M:%S", &local);
    return out;
}

// Completes a request with a whole feed in one call. bufferBytes is only the size from which the
// log notes the feed; nothing is cut to it.
void answerXml(RpCgi* cgi, std::string xml, size_t bufferBytes) {
    // The feed's text grows with its escapes; it is sent whole, but a feed
    // past the size it was made for is worth knowing about.
    if (xml.size() >= bufferBytes)
        phLog(LOG_NOTICE, "RpExternalCgi(%s): a feed of %zu bytes", cgi->path, xml.size());
    // Storing the new text ends the life of the previous feed's body pointer. The body must be
    // taken from gFeed after the move, since xml dies with this call while the engine still has to
    // send the text.
    gFeed = std::move(xml);
    cgi->state = eRpCgiComplete;
    cgi->responseCode = eRpCgiSendBody;
    cgi->dataType = eRpDataTypeXml;
    cgi->body = gFeed.c_str();
    cgi->bodyLength = static_cast<uint32_t>(gFeed.size());
}

// Reads the record of stream 0 at fixed byte offsets and prints its fields in the feed's own
// element order, which is not the record's. The stream statistics page reads the same offsets, so
// a change to the record's layout touches both.
RpErrorCode HandleStreamingStatistics(RpHandle, RpCgi* cgi) {
    StreamReport r{};
    // The result is not looked at: the record starts value-initialised, and the feed is built from
    // whatever it holds after the call.
    gSources.streamStats(0, r.bytes);
    std::string x = "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><StreamingStatistics>";
    // The strings made by dotted() live until the end of the full statement, so their c_str()
    // pointers stay valid while format() runs. Moving them into an inner expression would break
    // that.
    x += format("<Domain>snmpUDPDomain</Domain><RemoteAddr>%s/%d</RemoteAddr><LocalAddr>%s/%d"
                "</LocalAddr><SenderJoins>%d</SenderJoins><ReceiverJoins>%d</ReceiverJoins>"
                "<Byes>%d</Byes>",
                dotted(r.word(40)).c_str(), r.half(44), dotted(r.word(48)).c_str(), r.half(52),
                r.word(56), r.word(60), r.word(64));
    x += format("<StartTime>%s</StartTime><RowStatus>%s</RowStatus><Name>%s</Name>",
                clockText(r.word(68)).c_str(), r.word(76) ? "Active" : "Not Ready",
                cgiXmlText(deviceName()).c_str());
    x += format("<SenderPackets>%d</SenderPackets><SenderOctets>%d</SenderOctets><SenderTool>%s"
                "</SenderTool><SenderReports>%d</SenderReports><SenderReportTime>%s"
                "</SenderReportTime><SenderStartTime>%s</SenderStartTime>",
                r.word(108), r.word(112), r.xmlText(116).c_str(), r.word(128),
                clockText(r.word(132)).c_str(), clockText(r.word(140)).c_str());
    x += format(" <RcvrLostPackets>%d</RcvrLostPackets><RcvrJitter>%d</RcvrJitter><ReceiverTool>%s"
                "</ReceiverTool>",
                r.word(176), r.word(180), r.xmlText(160).c_str());
    x += format("<RcvrReports>%d</RcvrReports><RcvrReportTime>%s</RcvrReportTime><RcvrPackets>%d"
                "</RcvrPackets><RcvrOctets>%d</RcvrOctets><RcvrStartTime>%s</RcvrStartTime>",
                r.word(192), clockText(r.word(196)).c_str(), r.word(152), r.word(156),
                clockText(r.word(204)).c_str());
    // The quality figures are stored as texts, eight fields of 12 bytes from offset 216 (216, 228,
    // ... 300). The two counters follow directly at 312 and 316.
    x += format("<MOSLQK>%s</MOSLQK><AvgMOSLQK>%s</AvgMOSLQK><MinMOSLQK>%s</MinMOSLQK><MaxMOSLQK>%s"
                "</MaxMOSLQK>",
                r.xmlText(216).c_str(), r.xmlText(228).c_str(), r.xmlText(240).c_str(),
                r.xmlText(252).c_str());
    x += format("<MOSLQKVersion>%s</MOSLQKVersion><CmltveConcealRatio>%s</CmltveConcealRatio>"
                "<IntervalConcealRatio>%s</IntervalConcealRatio><MaxConcealRatio>%s"
                "</MaxConcealRatio><ConcealSecs>%d</ConcealSecs><SeverelyConcealSecs>%d"
                "</SeverelyConcealSecs>",
                r.xmlText(264).c_str(), r.xmlText(276).c_str(), r.xmlText(288).c_str(),
                r.xmlText(300).c_str(), r.word(312), r.word(316));
    x += "</StreamingStatistics>";
    answerXml(cgi, std::move(x), 2048);
    return eRpNoError;
}

// Takes the array by reference so that N is its real width: a field filled to its last byte is
// read to its end and no further. A plain pointer does not match this template.
template <size_t N>
std::string fixed(const char (&field)[N]) {
    return cgiXmlText(field, N);
}

RpErrorCode HandleDeviceInformation(RpHandle, RpCgi* cgi) {
    // The buffers start as empty strings, so a value its getter leaves untouched becomes an empty
    // element and not stray stack bytes.
    char mac[13] = {}, line[64] = {}, load[30] = {}, boot[80] = {};
    getWLANMacAddress(mac);
    getPrimaryLineNumber(line, sizeof line);
    getCurrentLoadInfo(load, sizeof load, 0);
    getBootLoaderInfo(boot, sizeof boot);
    MfgInfo mfg{};
    getMfgInfo(&mfg);
    MfgVar var{};
    const bool haveVar = getMfgVar(&var) != 0;
    // A manufacturing value counts only when the record was read and its own bit is set in the
    // valid mask; otherwise the feed says "Unknown".
    auto has = [&](uint32_t bit) { return haveVar && (var.valid & bit) != 0; };

    std::string x = "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><DeviceInformation>";
    x += "<MACAddress>" + cgiXmlText(mac) + "</MACAddress><HostName>" + cgiXmlText(deviceName()) +
         "</HostName><phoneDN>" + cgiXmlText(line) + "</phoneDN><appLoadID>" + cgiXmlText(load) +
         "</appLoadID><bootLoadID>" + cgiXmlText(boot) + "</bootLoadID>";
    // Both halves must be valid, as a revision with one half missing would look like a real one.
    // The USB vendor and product pair below follows the same rule.
    const std::string hw = has(MFGVAR_HWMAJ) && has(MFGVAR_HWMIN)
                               ? format("%u.%u", var.hwmaj, var.hwmin)
                               : std::string("Unknown");
    x += "<versionID>" + fixed(mfg.vid) + "</versionID><hardwareRevision>" + hw +
         "</hardwareRevision><serialNumber>" + fixed(mfg.sn) + "</serialNumber><modelNumber>" +
         fixed(mfg.pid) + "</modelNumber><MessageWaiting>" +
         (getMessageWaiting() == 1 ? "Yes" : "No") + "</MessageWaiting>";
    // The time comes through gSources, so a test can fix it; the texts made from it still depend
    // on the time zone, and "%x" on the locale.
    const time_t now = gSources.now();
    tm local{};
    localtime_r(&now, &local);
    char hm[16] = "", zone[16] = "", date[32] = "";
    std::strftime(hm, sizeof hm, "%H.%M", &local);
    std::strftime(zone, sizeof zone, "%Z", &local);
    std::strftime(date, sizeof date, "%x", &local);
    std::string host = "Unknown";
    // The address goes out as two upper-case digits a byte with no separators: bytes 0x0A, 0x1B
    // become "0A1B".
    if (has(MFGVAR_UHADDR)) {
        host.clear();
        for (uint8_t b : var.uhaddr)
            host += format("%02X", b);
    }
    x += "<udi>phone Varlo IP Phone " + fixed(mfg.pid) + " " + fixed(mfg.vid) + " " +
         fixed(mfg.sn) + "</udi><time>" + hm + "</time><timezone>" + cgiXmlText(zone) +
         "</timezone><date>" + cgiXmlText(date) + "</date><wlanRegulatoryDomain>" +
         (has(MFGVAR_WREG) ? format("0x%04X", var.wreg) : std::string("Unknown")) +
         "</wlanRegulatoryDomain><USBvendorIdProductId>" +
         (has(MFGVAR_UVID) && has(MFGVAR_UPID) ? format("0x%04X / 0x%04X", var.uvid, var.upid)
                                               : std::string("Unknown")) +
         "</USBvendorIdProductId><USBRNDISDeviceAddress>" + cgiXmlText(macDigits()) +
         "</USBRNDISDeviceAddress><USBRNDISHostAddress>" + host + "</USBRNDISHostAddress>";
    x += "</DeviceInformation>";
    answerXml(cgi, std::move(x), 1024);
    return eRpNoError;
}

// The engine calls these entries before its access hook, which sends any
// request off port 443 to https: a change requested over plain HTTP is not
// made (the 500 becomes that redirect).
bool overHttps(RpHandle h, RpCgi* cgi) {
    // On false the answer is already filled in, so a handler just returns eRpNoError and must not
    // touch cgi again.
    if (RpGetLocalPort(h) == kSecurePort)
        return true;
    cgi->state = eRpCgiComplete;
    cgi->responseCode = eRpCgiServerError;
    return false;
}

// The order matters: the port is checked first, then the account, and only then is the trace level
// changed, so a request that fails either test stores nothing.
RpErrorCode HandleAirMagnet(RpHandle h, RpCgi* cgi) {
    cgi->state = eRpCgiComplete;
    if (!overHttps(h, cgi))
        return eRpNoError;
    // The administrator's account as the engine holds it: constant-time,
    // with its lock-out after repeated wrong passwords.
    if (!cgi->userName[0] || RpCheckRealmAccess(h, 1) != 1) {
        phLog(LOG_DEBUG, "HandleAirMagnet(): User credentials not provided. Ask for uid/password\n");
        cgi->responseCode = eRpCgiCredentials;
        cgi->body = productTitle();
        return eRpNoError;
    }
    // The result is not passed on: the browser is sent to the summary page whether or not the
    // level was changed.
    processAirMagnetQueryArgs(cgi->argument, cgi->argumentLength);
    cgi->responseCode = eRpCgiRedirect;
    cgi->body = "/index.html";
    return eRpNoError;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    // tolower is undefined for negative values other than EOF, so the character is made unsigned
    // first. 'F' becomes 'f' and gives 15.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Form decoding in place: "+" is a blank, "%XY" the byte 0xXY. A "%" without two hexadecimal
// digits after it stays as it is, so nothing past the text is read. Returns the new length.
uint32_t urlDecodeInPlace(char* text, uint32_t length) {
    // out never gets ahead of i, because each step reads at least as many bytes as it writes; that
    // is what makes decoding in place possible.
    uint32_t out = 0;
    for (uint32_t i = 0; i < length && text[i]; i++) {
        char c = text[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && i + 2 < length && text[i + 1] && text[i + 2]) {
            const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%41" gives 4 * 16 + 1 = 65, "A". The text is decoded once only: "%2541" becomes
                // "%41" and stays so, because the new "%" is already behind the read position.
                c = static_cast<char>(hi * 16 + lo);
                i += 2;
            }
        }
        text[out++] = c;
    }
    // With nothing to shorten, out equals length, so the caller's buffer needs one writable byte
    // after the text.
    text[out] = '\0';
    return out;
}

// Engine thread only: the GUI's answer to a command, kept until the engine has sent it.
char gExecuteAnswer[1000];

// Posts the URL-decoded body to the GUI as a command; the GUI checks the credentials.
RpErrorCode HandleCgiExecute(RpHandle h, RpCgi* cgi) {
    phLog(LOG_DEBUG, "HandleCgiExecute()");
    cgi->state = eRpCgiComplete;
    // Credentials are asked for only when both name and password are empty; a name alone goes on
    // to the GUI, which decides.
    if (!cgi->userName[0] && !cgi->password[0]) {
        phLog(LOG_DEBUG, "User credentials not provided. Ask for uid/password\n");
        cgi->responseCode = eRpCgiCredentials;
        cgi->body = "User";
        return eRpNoError;
    }
    if (!overHttps(h, cgi))
        return eRpNoError;
    // Clearing the buffer and offering the GUI one byte less than its size keeps the last byte
    // zero, so the strlen below always finds an end.
    std::memset(gExecuteAnswer, 0, sizeof gExecuteAnswer);
    // A writable array and not a literal, because the decoder writes a terminator even into an
    // empty text.
    char empty[1] = "";
    char* command = cgi->argument ? cgi->argument : empty;
    phLog(LOG_DEBUG, "Buffer Contents: %s\n", command);
    phLog(LOG_DEBUG, "Buffer Length: %ld\n", static_cast<long>(cgi->argumentLength));
    urlDecodeInPlace(command, cgi->argument ? cgi->argumentLength : 0);
    const int code = GUI_Handle_HTTP_Post(command, cgi->userName, cgi->password, gExecuteAnswer,
                                          sizeof gExecuteAnswer - 1);
    phLog(LOG_DEBUG, "Response Buffer=%s\n", gExecuteAnswer);
    // The GUI's code is used directly as the engine's response code, which is a single byte, so
    // the two sets of codes have to agree.
    cgi->responseCode = static_cast<uint8_t>(code);
    cgi->dataType = eRpDataTypeXml;
    cgi->body = gExecuteAnswer;
    cgi->bodyLength = static_cast<uint32_t>(std::strlen(gExecuteAnswer));
    return eRpNoError;
}

// A 24-bit BMP of the 176 x 220 display: its 54-byte header and the pixel rows.
constexpr uint32_t kScreenshotBytes = 54 + 176 * 220 * 3;
// Engine thread only: the GUI's picture, kept until the engine has sent it.
char* gScreenshot = nullptr;

// The GUI's current screen as a BMP; the picture goes out whole on the first call, and the
// repeated call ends the reply.
RpErrorCode HandleCgiScreenshot(RpHandle h, RpCgi* cgi) {
    // The buffer is allocated on the first request and reused from then on. After a failed malloc
    // the pointer is still null, so the next request tries again.
    if (!gScreenshot)
        gScreenshot = static_cast<char*>(std::malloc(kScreenshotBytes));
    if (!gScreenshot) {
        phLog(LOG_ERR, "HandleCgiScreenshot(): malloc failed");
        cgi->state = eRpCgiComplete;
        cgi->responseCode = eRpCgiServerError;
        return eRpNoError;
    }
    if (!cgi->userName[0] && !cgi->password[0]) {
        phLog(LOG_DEBUG, "HandleCgiScreenshot(): User credentials not provided. Ask for "
                         "uid/password\n");
        cgi->state = eRpCgiComplete;
        cgi->responseCode = eRpCgiCredentials;
        cgi->body = deviceName();
        return eRpNoError;
    }
    phLog(LOG_DEBUG, "HandleCgiScreenshot(): Got credentials");
    if (!overHttps(h, cgi))
        return eRpNoError;
    // The state is the one the first call left below. This test stands after the credential and
    // port checks, so the closing call has to pass them too; an empty body with the Complete state
    // then ends the reply.
    if (cgi->state == eRpCgiMore) {
        phLog(LOG_DEBUG, "telling allegro to cleanup");
        cgi->state = eRpCgiComplete;
        cgi->responseCode = eRpCgiSendBody;
        cgi->dataType = eRpDataTypeOther;
        cgi->namedType = "image/bmp";
        cgi->body = "";
        cgi->bodyLength = 0;
        return eRpNoError;
    }
    // Clears the previous picture, so that a shorter answer from the GUI is not filled up with old
    // pixels.
    std::memset(gScreenshot, 0, kScreenshotBytes);
    phLog(LOG_DEBUG, "GUI_Handle_HTTP_Post()");
    const int code =
        GUI_Handle_HTTP_Post("Screenshot", cgi->userName, cgi->password, gScreenshot,
                             kScreenshotBytes);
    phLog(LOG_DEBUG, "GUI_Handle_HTTP_Post() done");
    cgi->responseCode = static_cast<uint8_t>(code);
    if (code == GUI_HTTP_FAILED) {
        phLog(LOG_ERR, "GUI_Handle_HTTP_Post(): Internal Error Occured. Either credentials "
                       "mismatched Or Response didn't finish within 10 seconds");
        cgi->state = eRpCgiComplete;
        return eRpNoError;
    }
    phLog(LOG_DEBUG, "...creating response");
    // The More state brings the engine back for the closing call, and gScreenshot must stay
    // unchanged until then.
    cgi->state = eRpCgiMore;
    cgi->dataType = eRpDataTypeOther;
    cgi->namedType = "image/bmp";
    cgi->body = gScreenshot;
    // The full 116214 bytes are sent, however much the GUI wrote. A row is 176 * 3 = 528 bytes, a
    // multiple of four, so the BMP rows need no padding.
    cgi->bodyLength = kScreenshotBytes;
    return eRpNoError;
}

// HEAD of an entry's URL, whatever its method: the empty answer.
bool entryUrl(const char* path, size_t length) {
    for (const CgiEntry* e = kCgiEntries; e->length; ++e)
        if (e->length == length && std::memcmp(e->url, path, length) == 0)
            return true;
    return false;
}

}  // namespace

// Each length must equal its URL's strlen, for example 12 for "/CGI/Execute": the lookup compares
// exactly that many bytes, and a wrong number makes the entry unreachable. The zero entry ends the
// searches, so new entries go before it.
const CgiEntry kCgiEntries[] = {
    {HandlePhoneStatus, "/PhoneStatusX.xml", 17, eRpCgiGet},
    {HandleCgiExecute, "/CGI/Execute", 12, eRpCgiPost},
    {HandleCgiScreenshot, "/CGI/Screenshot", 15, eRpCgiGet},
    {HandleStreamingStatistics, "/StreamingStatisticsX", 21, eRpCgiGet},
    {HandleDeviceInformation, "/DeviceInformationX", 19, eRpCgiGet},
    {HandleAirMagnet, "/AirMagnet", 10, eRpCgiGet},
    {nullptr, nullptr, 0, 0},
};

// Finds the entry that matches the path and the method and hands the request to its handler, which
// fills in the answer. A known URL asked for with another method is not dispatched.
RpErrorCode RpExternalCgi(RpHandle h, RpCgi* cgi) {
    const char* path = cgi->path ? cgi->path : "";
    phLog(LOG_DEBUG, "RpExternalCgi(%s)", path);
    const size_t length = std::strlen(path);
    for (const CgiEntry* e = kCgiEntries; e->length; ++e) {
        // Lengths are compared first, so memcmp stays inside both texts and "/AirMagnet" does not
        // match a longer path that begins the same way.
        if (e->length != length || std::memcmp(e->url, path, length) != 0 || e->method != cgi->method)
            continue;
        phLog(LOG_DEBUG, " Dispatching\n");
        return e->handler(h, cgi);
    }
    // No entry lists HEAD, so this is reached only after the loop finds nothing. No handler runs,
    // so a HEAD request neither posts a command nor changes the trace level.
    if (cgi->method == eRpCgiHead && entryUrl(path, length)) {
        cgi->state = eRpCgiComplete;
        cgi->responseCode = eRpCgiSendBody;
        cgi->body = "";
        cgi->bodyLength = 0;
        return eRpNoError;
    }
    cgi->responseCode = eRpCgiNotCgi;
    return eRpNoError;
}

int processAirMagnetQueryArgs(const char* argument, uint32_t length) {
    // The whole settings record is read, one slot changed and the record written back. Without a
    // successful read the store would overwrite the other settings with zeros, so a failure ends
    // the call here.
    SyslogSettings s{};
    if (!getSyslogSettings(&s)) {
        phLog(LOG_ERR, "processAirMagnetQueryArgs():getSyslogSettings(): Failed");
        return -1;
    }
    if (!argument || length == 0 || !argument[0])
        return -1;
    const std::string arg(argument, strnlen(argument, length));
    phLog(LOG_DEBUG, "processAirMagnetQueryArgs():%s, length=%d", arg.c_str(),
          static_cast<int>(length));
    // The value is what lies between the first "=" and the next one: "level=5" and "level=5=x"
    // both give "5", and a text without "=" gives an empty value.
    const size_t eq = arg.find('=');
    std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    value = value.substr(0, value.find('='));
    // A number's text from its first digit on, as atoi reads it.
    const long level = value.empty() || !std::isdigit(static_cast<unsigned char>(value[0]))
                           ? -1
                           : std::strtol(value.substr(0, 4).c_str(), nullptr, 10);
    // At most four characters were converted, so strtol cannot overflow: "5abc" gives 5, "99999"
    // is read as 9999 and refused, and "-1" or " 5" gives -1 because the first character is no
    // digit.
    if (level < 0 || level > 7) {
        phLog(LOG_ERR, "/AirMagnet: Ignoring the request");
        return -1;
    }
    phLog(LOG_NOTICE, "AirMagnet:QUALMON Trace Level is set to %d", static_cast<int>(level));
    s.trace_level[TRACE_SLOT_QUALMON] = static_cast<uint16_t>(level);
    if (!setSyslogSettings(&s)) {
        phLog(LOG_ERR, "/AirMagnet: the trace level cannot be stored");
        return -1;
    }
    return 0;
}

void cgiSetSources(const CgiSources* sources) {
    // Starting again from the defaults drops whatever an earlier call had set, so a test that
    // gives only a clock does not inherit the last test's statistics.
    gSources = kDefaults;
    if (sources && sources->streamStats)
        gSources.streamStats = sources->streamStats;
    if (sources && sources->now)
        gSources.now = sources->now;
}
