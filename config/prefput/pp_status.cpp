// prefput's editor of the status record: every entry asked with its current
// value, and only the changed ones written, each with its own setter.
#include <climits>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "airlink.h"
#include "mosk_status.h"
#include "prefput.h"

namespace {

// The download states, written together by setTftpStatus. ringlist_download
// has no prompt of its own.
const char* const kDownloads[] = {
    "wlanmac_download",   "wlandef_download",     "qdnmac_download", "defmac_download",
    "distringlist_download", "dictionary_download", "kate_download",   "font_download",
    "tones_download",     "network_profiles_download",
};
// Pairs by index with kDownloads: askAll prompts with kDownloads[k] and edits the word at
// kDownloadOffsets[k]. A new state goes at the same position in both lists.
const size_t kDownloadOffsets[] = {
    offsetof(StatusInfo, wlanmac_download),   offsetof(StatusInfo, wlandef_download),
    offsetof(StatusInfo, qdnmac_download),    offsetof(StatusInfo, defmac_download),
    offsetof(StatusInfo, distringlist_download), offsetof(StatusInfo, dictionary_download),
    offsetof(StatusInfo, kate_download),      offsetof(StatusInfo, font_download),
    offsetof(StatusInfo, tones_download),     offsetof(StatusInfo, network_profiles_download),
};
// Catches a missing entry but not a swapped one: two lists of equal length in different order
// still compile, and a prompt would then edit another field.
static_assert(std::size(kDownloads) == std::size(kDownloadOffsets));

// An entry of one 32-bit word with a setter of its own.
struct Word {
    const char* prompt;
    // Must be the offset of a 32-bit field, since wordAt and wordOf treat the place as a uint32_t.
    size_t offset;
    // Returns nonzero on success, which is how report reads it.
    int (*set)(uint32_t);
    const char* error;
};

// These wrappers have the exact signature Word::set needs, and the first two turn the raw word
// back into a signed number, so 0xFFFFFFC4 reaches the signal setter as -60. setSelected is in no
// table; writeChanged calls it directly.
int setSelected(uint32_t v) { return setSelectedProfileStatus(static_cast<int32_t>(v)); }
int setSignal(uint32_t v) { return setSignalStrengthStatus(static_cast<int32_t>(v)); }
int setPowerwise(uint32_t v) { return setPowerwiseDisableStatus(v); }

// The row order is the order of the prompts and of the writes. The words are split over three
// tables because askAll puts other kinds of prompts between them.
const Word kStreamWords[] = {
    {"rtp_streams", offsetof(StatusInfo, rtp_streams), setRTPStreamsStatus,
     "Unable to set the RTP streams status"},
    {"dsp_channels", offsetof(StatusInfo, dsp_channels), setDSPChannelsStatus,
     "Unable to set the DSP channels status"},
    {"ui_active", offsetof(StatusInfo, ui_active), setUIActiveStatus,
     "Unable to set the UI active status"},
    {"tos_value", offsetof(StatusInfo, tos_value), setTOSValueStatus,
     "Unable to set the TOS value status"},
    {"dsp_active", offsetof(StatusInfo, dsp_active), setDSPActiveStatus,
     "Unable to set the DSP active status"},
    {"powerwise_disable", offsetof(StatusInfo, powerwise_disable), setPowerwise,
     "Unable to set the powerwise status"},
};

const Word kWlanWords[] = {
    {"dtim_period", offsetof(StatusInfo, dtim_period), setDTIMPeriodStatus,
     "Unable to set the DTIM period status"},
};

const Word kLateWords[] = {
    {"preserve_syslog", offsetof(StatusInfo, preserve_syslog), setPreserveSyslogStatus,
     "Unable to set the preserve syslog status"},
    {"signal_strength", offsetof(StatusInfo, signal_strength), setSignal,
     "Unable to set the signal strength status"},
    {"config_decryptionStatus", offsetof(StatusInfo, config_decryptionStatus),
     setCfgDecryptStatus, "Unable to set the config decryption status"},
};

// The call word's bits, each with its setter.
struct CallBit {
    // Mask within call_rtp_status. The setter receives 1 or 0, not the mask itself.
    uint32_t bit;
    int (*set)(uint32_t);
    const char* error;
};
// The user edits call_rtp_status as one number, but it is written bit by bit through these rows,
// so only a bit listed here reaches a setter.
const CallBit kCallBits[] = {
    {STATUS_CALL_ACTIVE, setCallStateStatus, "Unable to set the call state status"},
    {STATUS_RTP_IN, setRTPInStatus, "Unable to set the RTP in status"},
    {STATUS_RTP_OUT, setRTPOutStatus, "Unable to set the RTP out status"},
    {STATUS_VAD, setVADStatus, "Unable to set the VAD status"},
};

// Gives the prompts a pointer into the record itself, so an accepted answer lands in s at once and
// an empty one leaves the word untouched.
uint32_t* wordAt(StatusInfo& s, size_t offset) {
    return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(&s) + offset);
}
// Reads by memcpy from a const record, so comparing two records needs no pointer to a writable
// word.
uint32_t wordOf(const StatusInfo& s, size_t offset) {
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(&s) + offset, sizeof v);
    return v;
}

// Stops at the first console error. Answers already taken stay in s, which does no harm because
// pp_editStatus then returns without writing.
template <size_t N>
int askWords(const PpConsole& con, const Word (&words)[N], StatusInfo& s) {
    for (const Word& w : words)
        if (pp_askU32(con, w.prompt, wordAt(s, w.offset)) != PP_OK)
            return PP_CONSOLE_ERROR;
    return PP_OK;
}

// The answers that are not fields of the record.
struct StatusExtra {
    // An amount to add, not a current value: it starts at 0, and 0 means that nothing is added.
    uint32_t activeIncrement = 0;
    uint32_t ledIndex = 0;
    // The status and colour are kept here and not put into the arrays of s, so writeChanged
    // compares them with the old record at ledIndex.
    uint32_t ledStatus = 0;
    uint32_t ledColor = 0;
};

// On entry s holds the current values, which the prompts show; on PP_OK it holds the answers.
// Nothing is sent to the system from here, so a console error at any prompt leaves the stored
// status as it was.
int askAll(const PpConsole& con, StatusInfo& s, StatusExtra& x) {
    for (size_t k = 0; k < std::size(kDownloads); ++k)
        if (pp_askU32(con, kDownloads[k], wordAt(s, kDownloadOffsets[k])) != PP_OK)
            return PP_CONSOLE_ERROR;
    // The field is signed and pp_askU32 edits an unsigned word, so the value goes through a copy
    // and is cast back after the group of prompts.
    uint32_t selected = static_cast<uint32_t>(s.selectedProfile);
    if (pp_askU32(con, "selected WLAN Profile", &selected) != PP_OK ||
        pp_askU32(con, "call_rtp_status", &s.call_rtp_status) != PP_OK ||
        askWords(con, kStreamWords, s) != PP_OK ||
        pp_askAddr(con, "load_server", &s.load_server) != PP_OK ||
        pp_askU32(con, "rtp_packet_size", &s.rtp_packet_size) != PP_OK ||
        pp_askU32(con, "rtp_mean_rate", &s.rtp_mean_rate) != PP_OK ||
        askWords(con, kWlanWords, s) != PP_OK)
        return PP_CONSOLE_ERROR;
    s.selectedProfile = static_cast<int32_t>(selected);
    // ap_name may fill its field: asked through a copy with room for the NUL.
    char ap[sizeof s.ap_name + 1] = {};
    // Copies the whole field. The extra zero byte of ap ends the text even when the name uses
    // every byte of ap_name.
    std::memcpy(ap, s.ap_name, sizeof s.ap_name);
    if (pp_askText(con, "ap_name", ap, sizeof ap, nullptr) != PP_OK)
        return PP_CONSOLE_ERROR;
    // Only the field's own size goes back, so a name of full length is stored without its NUL.
    // Code that reads s.ap_name must not rely on a terminator.
    std::memcpy(s.ap_name, ap, sizeof s.ap_name);
    if (askWords(con, kLateWords, s) != PP_OK ||
        pp_askU32(con, "increment wlan active time(msec)", &x.activeIncrement) != PP_OK)
        return PP_CONSOLE_ERROR;
    // The index is asked first because the current status and colour to show depend on it. The
    // limits 0 to kStatusLedCount - 1 keep the two array reads below in range, and a refused
    // answer leaves LED 0 chosen.
    int64_t led = 0;
    if (pp_askNumber(con, "led_index", 0, kStatusLedCount - 1, &led) != PP_OK)
        return PP_CONSOLE_ERROR;
    x.ledIndex = static_cast<uint32_t>(led);
    x.ledStatus = s.led_status[x.ledIndex];
    x.ledColor = s.led_color[x.ledIndex];
    if (pp_askU32(con, "led_status", &x.ledStatus) != PP_OK ||
        pp_askU32(con, "led_color", &x.ledColor) != PP_OK ||
        pp_askU32(con, "try_roaming", &s.try_roaming) != PP_OK)
        return PP_CONSOLE_ERROR;
    return PP_OK;
}

// Each failed setter prints its message; 1 when one failed.
int report(const PpConsole& con, int ok, const char* error) {
    // Expects nonzero for success. A call that returns 0 on success has to be compared with 0 by
    // the caller, as is done for wlanAPI_update_call_bandwidth.
    if (ok)
        return 0;
    std::fprintf(con.out, "%s\n", error);
    return 1;
}

template <size_t N>
int writeWords(const PpConsole& con, const Word (&words)[N], const StatusInfo& was,
               const StatusInfo& s) {
    // A failed setter does not end the loop: later words are still written, and the result stays 1
    // once any of them failed.
    int failed = 0;
    for (const Word& w : words) {
        uint32_t v = wordOf(s, w.offset);
        if (v != wordOf(was, w.offset))
            failed |= report(con, w.set(v), w.error);
    }
    return failed;
}

int writeChanged(const PpConsole& con, const StatusInfo& was, const StatusInfo& s,
                 const StatusExtra& x) {
    // Every changed entry is tried even after a failure, so one run can print several messages.
    // Entries whose value equals the old record cause no call at all.
    int failed = 0;
    bool downloads = false;
    // One changed state is enough to write them all, and setTftpStatus is called once with the
    // whole record however many changed.
    for (size_t off : kDownloadOffsets)
        downloads |= wordOf(s, off) != wordOf(was, off);
    if (downloads)
        failed |= report(con, setTftpStatus(&s), "Unable to set the TFTP status");
    if (s.selectedProfile != was.selectedProfile)
        failed |= report(con, setSelected(static_cast<uint32_t>(s.selectedProfile)),
                         "Unable to set the selected profile status");
    // Compares one bit at a time. If the old word has only STATUS_VAD and the new one has
    // STATUS_VAD and STATUS_RTP_IN, the single call is setRTPInStatus(1); clearing STATUS_VAD
    // would call setVADStatus(0).
    for (const CallBit& b : kCallBits) {
        uint32_t on = s.call_rtp_status & b.bit;
        if (on != (was.call_rtp_status & b.bit))
            failed |= report(con, b.set(on ? 1 : 0), b.error);
    }
    failed |= writeWords(con, kStreamWords, was, s);
    if (s.load_server != was.load_server)
        failed |= report(con, setLoadServerStatus(&s), "Unable to set the load server status");
    // The two values share one call, so a change in either sends both, the unchanged one with its
    // current value.
    if (s.rtp_packet_size != was.rtp_packet_size || s.rtp_mean_rate != was.rtp_mean_rate)
        failed |= report(con, wlanAPI_update_call_bandwidth(s.rtp_packet_size, s.rtp_mean_rate) == 0,
                         "Unable to set the RTP packet size and RTP mean rate");
    failed |= writeWords(con, kWlanWords, was, s);
    // memcmp over the full field, as a string compare could run past a name that has no NUL. The
    // setter gets a terminated copy for the same reason.
    if (std::memcmp(s.ap_name, was.ap_name, sizeof s.ap_name) != 0) {
        char ap[sizeof s.ap_name + 1] = {};
        std::memcpy(ap, s.ap_name, sizeof s.ap_name);
        failed |= report(con, setAPNameStatus(ap), "Unable to set the AP name status");
    }
    failed |= writeWords(con, kLateWords, was, s);
    if (x.activeIncrement != 0)
        failed |= report(con, incrWlanActiveTimeStatus(x.activeIncrement),
                         "Unable to increment the WLAN active time");
    // The old values are looked up at the chosen index, so picking another LED without changing
    // its status or colour writes nothing.
    if (x.ledStatus != was.led_status[x.ledIndex] || x.ledColor != was.led_color[x.ledIndex])
        failed |= report(con, setLEDStatusInfo(x.ledIndex, x.ledStatus, x.ledColor),
                         "Unable to set the LED status");
    if (s.try_roaming != was.try_roaming)
        failed |= report(con, setTryRoamingStatus(s.try_roaming),
                         "Unable to set the try roaming status");
    return failed;
}

}  // namespace

int pp_editStatus(const PpConsole& con) {
    std::fprintf(con.out, "Status Information:\n");
    StatusInfo s;
    if (!getStatusInfo(&s)) {
        std::fprintf(con.out, "Unable to read status information\n");
        return 1;
    }
    // Must be taken before askAll, which changes s in place; writeChanged finds the changes by
    // comparing the two.
    const StatusInfo was = s;
    StatusExtra x;
    // All prompts come before the first write, so a console that ends halfway leaves every entry
    // unwritten.
    if (askAll(con, s, x) != PP_OK)
        return 1;
    return writeChanged(con, was, s, x);
}
