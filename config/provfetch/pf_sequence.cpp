// The download sequence: trust list, WLAN configuration (or its default),
// device configuration (or the default one), ring lists, locale files; each
// step's state goes to its download field, and a 3 ends the sequence.
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <strings.h>

#include "mosk_gui.h"
#include "mosk_phrase.h"
#include "provfetch.h"
#include "xml_devicecfg.h"
#include "xml_schema.h"

// Drives one provisioning pass over a PfRun that is handed from function to function, with
// pfRunSequence as the entry. Transfers, settings and GUI messages go through run->ops, which gets
// ops->user back as its first argument. The fetch functions turn transfer codes into PF_DL_
// results, which collect in run->status and are stored once at the end. fetchCtl has to run first,
// since it sets the signedFlag that later requests pass as their file kind. The old services list
// is read before a new device configuration is applied, so that installServices can compare the
// two.
void pfLog(PfRun* run, int priority, const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    run->ops->log(run->ops->user, priority, text);
}

bool pfDownloadDone(int status) { return status == PF_TFTP_OK || status == PF_TFTP_OK_ALT; }

int pfGetFile(PfRun* run, const char* remote, const char* local, int kind) {
    // Starts at -1 so that a getFile that fails without writing a status is not read as a result.
    // The test below also turns a failed call with status 0 into -1.
    int status = -1;
    if (run->ops->getFile(run->ops->user, remote, local, kind, &status) != 0 && status == 0)
        status = -1;
    return status;
}

namespace {

// A downloaded file may hold secrets (the device file holds the
// administrator password in the clear): it goes once used.
void removeDownload(PfRun* run, const char* local) {
    // If the full path cannot be built, nothing is deleted and the caller is not told.
    char path[512];
    if (pfLocalPath(run, local, path, sizeof path))
        unlink(path);
}

// "name: <phrase>" in the status-message log.
void statusWithPhrase(PfRun* run, const char* name, uint32_t phrase) {
    // The lookup gets no size, so the buffer has to be the GUI_PHRASE_MAX characters the GUI code
    // works with.
    char text[GUI_PHRASE_MAX];
    GUI_lookupPhraseByIndex(phrase, text);
    char entry[512];
    std::snprintf(entry, sizeof entry, "%s: %s", name, text);
    run->ops->statusMessage(run->ops->user, 0, entry);
}

// The device files are parsed with their presence callbacks, which the
// download files do not use.
struct ParseWith {
    // Owned by this object and null when creation failed, so users test it before parsing.
    XmlParseContext* ctx;
    ParseWith(const PfRun* run, const XmlSeenHooks* hooks)
        : ctx(createXmlParseContext(hooks, run->parseOut)) {}
    ~ParseWith() {
        if (ctx)
            releaseXmlParseContext(ctx);
    }
    // A copy would release the same context a second time.
    ParseWith(const ParseWith&) = delete;
    ParseWith& operator=(const ParseWith&) = delete;
};

// Shared by the MAC-named and the default WLAN file; what only fills the log text. The file is
// handed to importXml as a local path, and the download is then removed whether or not the import
// worked.
int fetchWlanFile(PfRun* run, const char* remote, const char* local, const char* what) {
    pfLog(run, LOG_INFO, "TFTP Getting file %s\n", remote);
    int status = pfGetFile(run, remote, local, run->signedFlag);
    // A timeout has its own result because it ends the whole sequence, while another failure of
    // the MAC-named file lets pfRunSequence go on to fetchWlanDefault.
    if (status == PF_TFTP_TIMEOUT)
        return PF_DL_FATAL;
    if (!pfDownloadDone(status)) {
        pfLog(run, LOG_ERR, "Unable to download WLAN %s file %s\n", what, remote);
        return PF_DL_FAILED;
    }
    char path[512];
    int rc = PF_DL_DONE;
    if (!pfLocalPath(run, local, path, sizeof path) || !run->ops->importXml(run->ops->user, path))
        pfLog(run, LOG_ERR, "Unable to process the WLAN %s file %s\n", what, remote);
    removeDownload(run, local);
    return rc;
}

}  // namespace

// Writes twelve upper-case hex digits and a terminator, hence 13: bytes 00 1A 2B 3C 4D 5E give
// "001A2B3C4D5E". On false, out is left unwritten. getMac reports success with 0, unlike the
// settings getters.
bool pfMacText(PfRun* run, char out[13]) {
    uint8_t mac[6];
    if (run->ops->getMac(run->ops->user, mac) != 0)
        return false;
    std::snprintf(out, 13, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return true;
}

int pfSetCfgDecryptStatus(PfRun* run, uint32_t value) {
    pfLog(run, LOG_DEBUG, "Setting Config decryption status to %x\n", value);
    return run->ops->setDecryptStatus(run->ops->user, value);
}

int pfRequestSecurityMode(PfRun* run, uint32_t deviceSecurityMode) {
    // Settings values 1 to 3 become modes 0 to 2, so 3 asks for mode 2. Values outside that range,
    // such as 0 or 7, ask for mode 0.
    int mode = deviceSecurityMode >= 1 && deviceSecurityMode <= 3
                   ? static_cast<int>(deviceSecurityMode) - 1
                   : 0;
    int rc = run->ops->setMode(run->ops->user, mode);
    if (rc == 0)
        pfLog(run, LOG_DEBUG, "secReq_setMode done....\n");
    else
        pfLog(run, LOG_ERR, "secReq_setMode failed....\n");
    return rc;
}

// Updates the trust list and decides from the result whether later files are requested as signed.
// A transfer timeout is reported apart from ret, through tftpStatus, and alone decides the return
// value.
int fetchCtl(PfRun* run) {
    int tftpStatus = 0;
    int ret = run->ops->ctlUpdate(run->ops->user, &tftpStatus);
    switch (ret) {
    case 1:
    case 5:
        pfLog(run, LOG_ERR, "CTL Update failed(secReq_CTLupdate ret=%x)\n", ret);
        run->ops->statusMessage(run->ops->user, PF_PHRASE_CTL_FAILED, nullptr);
        break;
    case 4:
        pfLog(run, LOG_INFO, "CTL Not found (secReq_CTLupdate ret=%x)\n", ret);
        break;
    case 6:
    case 7:
    case 8:
        pfLog(run, LOG_INFO, "CTL Update done(ret=%x)\n", ret);
        run->ops->statusMessage(run->ops->user, PF_PHRASE_CTL_INSTALLED, nullptr);
        break;
    default:
        break;
    }
    // Result 4, no trust list, leaves signedFlag as the caller set it. Every other result sets it,
    // the failures 1 and 5 included, so a failed update does not drop the run back to unsigned
    // files.
    if (ret == 4) {
        pfLog(run, LOG_INFO, "CTL file not found\n");
    } else {
        pfLog(run, LOG_INFO, "CTL file exits, going to request signed files\n");
        run->signedFlag = 1;
    }
    return tftpStatus == PF_TFTP_TIMEOUT ? PF_DL_FATAL : PF_DL_DONE;
}

int fetchWlanConfig(PfRun* run) {
    char mac[13];
    if (!pfMacText(run, mac)) {
        pfLog(run, LOG_ERR, "Unable to get WLAN MAC file\n");
        // FAILED rather than FATAL, so that the default WLAN file, whose name needs no MAC, is
        // still tried.
        return PF_DL_FAILED;
    }
    char remote[64];
    std::snprintf(remote, sizeof remote, "WLAN%s.xml", mac);
    return fetchWlanFile(run, remote, "/var/tmp/WLANMac.xml", "MAC");
}

int fetchWlanDefault(PfRun* run) {
    return fetchWlanFile(run, "WLANDefault.xml", "/var/tmp/WLANDefault.xml", "Def");
}

// Fetches, parses and applies the device file in a loop that makes at most three requests. The
// longest path is encrypted not found, then the signed file, then encrypted again because that
// file asks for it. DONE and ENCR let the sequence go on without the default configuration, FAILED
// leads to it and FATAL ends the sequence.
int fetchDeviceConfig(PfRun* run) {
    // Clears the status of an earlier run; the paths below that need another value set it just
    // before they return.
    pfSetCfgDecryptStatus(run, PF_DECR_NONE);
    SecuritySettings sec{};
    if (!run->ops->getSecurity(run->ops->user, &sec))
        pfLog(run, LOG_ERR, "Unable to get security settings\n");
    char mac[13];
    if (!pfMacText(run, mac)) {
        pfLog(run, LOG_ERR, "Unable to get the QDN MAC file\n");
        return PF_DL_FAILED;
    }
    char remote[64];
    std::snprintf(remote, sizeof remote, "QDN%s.cnf.xml", mac);
    int kind = run->signedFlag;
    // The encrypted file is asked for first only if the stored settings want it and a trust list
    // made signed files possible. Otherwise the first request uses signedFlag as its kind.
    if (sec.encrConfig && run->signedFlag) {
        pfLog(run, LOG_INFO, "Configuration file encryption is enabled\n");
        kind = PF_KIND_ENCRYPTED;
    }
    const char* local = "/var/tmp/QDNMac.XML";
    char path[512];
    if (!pfLocalPath(run, local, path, sizeof path))
        return PF_DL_FAILED;
    // Set once a parsed file has asked for its encrypted form. It stops a "not found" for that
    // form from leading back to the signed file, which would loop without end.
    bool encryptedAfterPlain = false;
    auto record = std::make_unique<XmlConfigParmRecord>();
    ParseWith parse(run, xmlDeviceHooks());
    if (!parse.ctx)
        return PF_DL_FAILED;
    for (;;) {
        pfLog(run, LOG_INFO, "TFTP Getting file %s\n", remote);
        int status = pfGetFile(run, remote, local, kind);
        pfLog(run, LOG_DEBUG, "GetFileUsingTFTP status=%x\n", static_cast<unsigned>(status));
        if (pfDownloadDone(status)) {
            char entry[96];
            // Shows in the status log which form arrived: the suffix is for display and is not
            // part of the name requested above.
            std::snprintf(entry, sizeof entry, "%s%s", remote,
                          kind == PF_KIND_ENCRYPTED ? ".enc.sgn"
                          : kind == PF_KIND_SIGNED  ? ".sgn"
                                                    : "");
            run->ops->statusMessage(run->ops->user, 0, entry);
            int parsed = parseXmlFile(path, parse.ctx, XmlConfigParmObject, record.get(),
                                      sizeof *record, nullptr);
            // Runs before the parse result is looked at, so the file goes on both paths;
            // xmlParseError below reads the context, not the file.
            removeDownload(run, local);
            if (parsed != 0) {
                // A cleared record applied would wipe the call servers, the
                // security settings and the services list.
                pfLog(run, LOG_ERR, "Unable to parse the phone config %s: %s, not applied\n",
                      remote, xmlParseError(parse.ctx));
                return PF_DL_FAILED;
            }
            XmlDeviceArea& dev = record->device;
            bool encr = strcasecmp(dev.encrConfig, "true") == 0;
            // A file that says it should be encrypted but came in another form is taken as the
            // reduced one. Its FIPS value would overwrite the stored one when applied, so the
            // value read at the start is put back into the record.
            if (encr && kind != PF_KIND_ENCRYPTED) {
                pfLog(run, LOG_INFO,
                      "Minimun Configuration file downloaded, Preserve previous Fips mode\n");
                dev.vendorConfig.fipsMode = sec.fipsMode;
            }
            resolveDisplaySettings(record.get());
            applyDeviceConfig(run, record.get());
            if (kind == PF_KIND_ENCRYPTED) {
                pfSetCfgDecryptStatus(run, PF_DECR_NONE);
                pfLog(run, LOG_INFO, "Successfully downloaded encrypted Configuration file\n");
                return PF_DL_DONE;
            }
            // From here on the file was not encrypted. If it does not ask for encryption it was
            // the full configuration and the work is done.
            if (!encr)
                return PF_DL_DONE;
            // The reduced file has been applied by now. With a certificate hash the encrypted form
            // is requested next; without one the status is set to enrolment needed and ENCR is
            // returned.
            if (dev.certHash[0] != '\0') {
                pfLog(run, LOG_INFO,
                      "Config encryption is enabled,downloading encrypted configuration file\n");
                kind = PF_KIND_ENCRYPTED;
                encryptedAfterPlain = true;
                continue;
            }
            pfLog(run, LOG_ERR, "Config encryption is enabled,cert hash is null.Enrollment required\n");
            pfSetCfgDecryptStatus(run, PF_DECR_ENROL);
            return PF_DL_ENCR;
        }
        // A failed transfer may have left part of a file behind, so it is removed before a retry
        // or return.
        removeDownload(run, local);
        if (status == PF_TFTP_TIMEOUT) {
            statusWithPhrase(run, remote, PF_PHRASE_TFTP_TIMEOUT);
            return PF_DL_FATAL;
        }
        if (kind != PF_KIND_ENCRYPTED) {
            statusWithPhrase(run, remote, PF_PHRASE_TFTP_ERROR);
            return PF_DL_FAILED;
        }
        // Not found on the first encrypted request: fall back to the signed file, which can carry
        // the certificate hash needed to go on. After a plain file has already been read there is
        // nothing left to fall back to.
        if (status == PF_TFTP_NOT_FOUND && !encryptedAfterPlain) {
            pfLog(run, LOG_INFO, "Encrypted %s not found,requesting partial config file\n", local);
            kind = PF_KIND_SIGNED;
            continue;
        }
        // A key mismatch ends as "enrolment needed", which the CAPF client
        // reads as its reason; any other failure as "decryption failed".
        uint32_t final = PF_DECR_FAILED;
        if (status == PF_TFTP_NOT_FOUND) {
            pfLog(run, LOG_ERR, "Encryption is enabled,Encrypted file not found, So try enrolling\n");
        } else if (status == PF_TFTP_DECR_KEY) {
            pfLog(run, LOG_ERR, "Decryption failed Public key mismatch\n");
            final = PF_DECR_ENROL;
        } else if (status == PF_TFTP_DECR_FAILED) {
            pfLog(run, LOG_ERR, "Decryption failed\n");
        }
        pfSetCfgDecryptStatus(run, final);
        // ENCR keeps pfRunSequence from fetching the default configuration over a phone that has a
        // configuration but cannot read it yet.
        return PF_DL_ENCR;
    }
}

// Last resort when fetchDeviceConfig returns FAILED. One request, with no encrypted form and no
// retry; the record is applied only after a clean parse.
int fetchDefaultDeviceConfig(PfRun* run) {
    const char* remote = "XMLDefault.cnf.xml";
    const char* local = "/var/tmp/XMLDefault.xml";
    pfLog(run, LOG_INFO, "TFTP Getting file %s\n", remote);
    int status = pfGetFile(run, remote, local, run->signedFlag);
    if (!pfDownloadDone(status)) {
        removeDownload(run, local);
        int rc;
        if (status == PF_TFTP_TIMEOUT) {
            statusWithPhrase(run, remote, PF_PHRASE_TFTP_TIMEOUT);
            pfLog(run, LOG_ERR, "Unable to get phone config st=%d\n", status);
            rc = PF_DL_FATAL;
        } else {
            statusWithPhrase(run, remote, PF_PHRASE_TFTP_ERROR);
            pfLog(run, LOG_ERR, "Unable to get phone config\n");
            rc = PF_DL_FAILED;
        }
        // Sent after either kind of transfer failure, in addition to the line that names the file
        // and the reason.
        run->ops->statusMessage(run->ops->user, PF_PHRASE_CFG_NOT_FOUND, nullptr);
        return rc;
    }
    run->ops->statusMessage(run->ops->user, 0, remote);
    char path[512];
    auto record = std::make_unique<XmlDefaultConfigParmRecord>();
    ParseWith parse(run, xmlDefaultDeviceHooks());
    // The order of the tests matters: path is filled by pfLocalPath, so parseXmlFile is reached
    // only with a context and a complete path. If either is missing, -1 takes the same route as a
    // parse error.
    int parsed = parse.ctx && pfLocalPath(run, local, path, sizeof path)
                     ? parseXmlFile(path, parse.ctx, XmlDefaultConfigParmObject, record.get(),
                                    sizeof *record, nullptr)
                     : -1;
    removeDownload(run, local);
    if (parsed != 0) {
        pfLog(run, LOG_ERR, "Unable to parse the phone config %s: %s, not applied\n", remote,
              parse.ctx ? xmlParseError(parse.ctx) : "no parse context");
        return PF_DL_FAILED;
    }
    applyDefaultDeviceConfig(run, record.get());
    return PF_DL_DONE;
}

int fetchRingLists(PfRun* run) {
    int kind = run->signedFlag;
    run->status.ringlist_download = static_cast<uint32_t>(fetchRingList(
        run, "Ringlist.xml", "/var/tmp/Ringlist.xml", "/var/etc/Ringlist.bin", kind));
    // The second list is not requested after a timeout, and its field keeps the 0 that
    // pfRunSequence gave it.
    if (run->status.ringlist_download == PF_DL_FATAL)
        return PF_DL_FATAL;
    run->status.distringlist_download = static_cast<uint32_t>(
        fetchRingList(run, "DistinctiveRingList.xml", "/var/tmp/DistinctiveRingList.xml",
                      "/var/etc/DistinctiveRingList.bin", kind));
    return run->status.distringlist_download == PF_DL_FATAL ? PF_DL_FATAL : PF_DL_DONE;
}

namespace {

// One locale file: its bit in localeDownloadStatus, the function that gets it and the member of
// StatusInfo that takes its result. The member pointer lets one loop serve all four files.
struct LocaleStep {
    uint32_t bit;
    int (*fetch)(PfRun*, int);
    uint32_t StatusInfo::*field;
};

// Order counts: the files are fetched from top to bottom and a FATAL result skips those below it.
const LocaleStep kLocaleSteps[] = {
    {PF_LOCALE_DICTIONARY, fetchDictionary, &StatusInfo::dictionary_download},
    {PF_LOCALE_KATE, fetchKate, &StatusInfo::kate_download},
    {PF_LOCALE_FONT, fetchFont, &StatusInfo::font_download},
    {PF_LOCALE_TONES, fetchTones, &StatusInfo::tones_download},
};

// The three user-locale files are installed together, so the GUI never
// mixes a new dictionary with an old font.
void installUserLocale(PfRun* run) {
    static const char* const kNames[][2] = {
        {"/etc/Mosk-dictionary-new.bin", "/etc/Mosk-dictionary.bin"},
        {"/etc/Mosk-kate-new.bin", "/etc/Mosk-kate.bin"},
        {"/etc/Mosk-font-new.dat", "/etc/Mosk-font.dat"},
    };
    pfLog(run, LOG_INFO, "Sending an event to GUI to update the dictionary\n");
    // rename replaces the old file in one step, so a reader opening the live name finds either the
    // old or the new content. It needs both names on the same file system.
    for (const auto& n : kNames) {
        char from[512], to[512];
        if (!pfLocalPath(run, n[0], from, sizeof from) || !pfLocalPath(run, n[1], to, sizeof to) ||
            rename(from, to) != 0)
            pfLog(run, LOG_ERR, "Unable to rename %s to %s\n", n[0], n[1]);
    }
    UISettings ui{};
    if (run->ops->getUI(run->ops->user, &ui)) {
        // The new encoding was kept apart until now because the old dictionary was still in use;
        // it becomes current with the renamed file.
        ui.dictEncoding = ui.newDictEncoding;
        if (!run->ops->setUI(run->ops->user, &ui))
            pfLog(run, LOG_ERR, "Unable to set UI settings\n");
    } else {
        pfLog(run, LOG_ERR, "Unable to get UI settings\n");
    }
    // Posted last, so that a GUI reloading on this event finds the new names and the new encoding
    // in place.
    run->ops->postGui(run->ops->user, GUIQ_LOCALE_CHANGED);
}

}  // namespace

// Fetches the locale files whose bits are not yet set and records the new ones, so a later run
// asks only for what is missing. The user-locale files are put in place in the run that completes
// their set.
int fetchLocaleFiles(PfRun* run) {
    UISettings ui{};
    if (!run->ops->getUI(run->ops->user, &ui)) {
        pfLog(run, LOG_ERR, "Unable to get UI settings\n");
        return PF_DL_FATAL;
    }
    uint32_t before = ui.localeDownloadStatus;
    uint32_t fetched = 0;
    for (const LocaleStep& s : kLocaleSteps) {
        // A skipped file keeps the 0 in its status field, which the last loop does not take for
        // FATAL.
        if (before & s.bit)
            continue;
        int rc = s.fetch(run, run->signedFlag);
        run->status.*s.field = static_cast<uint32_t>(rc);
        if (rc == PF_DL_DONE)
            fetched |= s.bit;
        if (rc == PF_DL_FATAL)
            break;
    }
    // Reached after a FATAL too, so files that arrived before the timeout are not fetched again
    // next time.
    if (fetched) {
        // The settings are read afresh instead of writing back the copy from the top, which would
        // undo changes stored while the files were fetched.
        if (run->ops->getUI(run->ops->user, &ui)) {
            ui.localeDownloadStatus |= fetched;
            if (!run->ops->setUI(run->ops->user, &ui))
                pfLog(run, LOG_ERR, "Unable to set UI settings\n");
        } else {
            pfLog(run, LOG_ERR, "Unable to get UI settings\n");
        }
    }
    // Read once more so that the test below sees what is really stored: if the bits could not be
    // saved, the files are not installed.
    if (!run->ops->getUI(run->ops->user, &ui)) {
        pfLog(run, LOG_ERR, "Unable to get UI settings\n");
        return PF_DL_FATAL;
    }
    // True only when this run completes the set. If two of three bits were set before and the
    // third file arrives now, the files are installed; if the set was complete at the start, they
    // are not.
    if ((before & PF_LOCALE_USER) != PF_LOCALE_USER &&
        (ui.localeDownloadStatus & PF_LOCALE_USER) == PF_LOCALE_USER)
        installUserLocale(run);
    for (const LocaleStep& s : kLocaleSteps)
        if (run->status.*s.field == PF_DL_FATAL)
            return PF_DL_FATAL;
    return PF_DL_DONE;
}

// Returns -1 only when the old services list cannot be read, before anything is downloaded.
// Otherwise it returns 0, even after a timeout; the outcome of the steps is in the stored status.
int pfRunSequence(PfRun* run) {
    // A context the caller already put in run is used as it is, but it too is released and set to
    // null here, so the caller must not use it afterwards.
    if (!run->parse)
        run->parse = createXmlParseContext(nullptr, nullptr);
    // The list as it was before this run. It must be read before fetchDeviceConfig, which may
    // replace the stored list; installServices needs the old one to find known and dropped suites.
    auto services = std::make_unique<ServicesSettings>();
    if (!run->ops->getServices(run->ops->user, services.get())) {
        pfLog(run, LOG_ERR, "Error readingexisting  Services settings\n");
        releaseXmlParseContext(run->parse);
        run->parse = nullptr;
        return -1;
    }
    if (!run->ops->getStatus(run->ops->user, &run->status))
        pfLog(run, LOG_ERR, "Unable to get status information\n");
    StatusInfo& st = run->status;
    // Only the download fields are cleared, so the rest of the status goes back as it was read.
    // Steps that are not reached are stored as 0 instead of showing the result of an earlier run.
    st.wlanmac_download = st.wlandef_download = st.qdnmac_download = st.defmac_download = 0;
    st.ringlist_download = st.distringlist_download = st.dictionary_download = 0;
    st.kate_download = st.font_download = st.tones_download = 0;

    // Steps 1 to 7, until one yields 3.
    do {
        // The trust list has no download field, so a timeout here stores zeros in all of them.
        if (fetchCtl(run) == PF_DL_FATAL)
            break;
        st.wlanmac_download = static_cast<uint32_t>(fetchWlanConfig(run));
        if (st.wlanmac_download == PF_DL_FATAL)
            break;
        if (st.wlanmac_download == PF_DL_FAILED) {
            st.wlandef_download = static_cast<uint32_t>(fetchWlanDefault(run));
            if (st.wlandef_download == PF_DL_FATAL)
                break;
        }
        st.qdnmac_download = static_cast<uint32_t>(fetchDeviceConfig(run));
        if (st.qdnmac_download == PF_DL_FATAL)
            break;
        // ENCR does not come in here: the default file is for a phone that got no configuration,
        // not for one still waiting for its encrypted file.
        if (st.qdnmac_download == PF_DL_FAILED) {
            st.defmac_download = static_cast<uint32_t>(fetchDefaultDeviceConfig(run));
            if (st.defmac_download == PF_DL_FATAL)
                break;
        }
        // Read after the device configuration step, so the mode requested is the one a newly
        // applied file stored.
        SecuritySettings sec{};
        if (run->ops->getSecurity(run->ops->user, &sec))
            pfRequestSecurityMode(run, sec.deviceSecurityMode);
        else
            pfLog(run, LOG_ERR, "Unable to get security settings\n");
        if (fetchRingLists(run) == PF_DL_FATAL)
            break;
        // The result is not tested because no step follows; its details are already in the status
        // fields.
        fetchLocaleFiles(run);
    } while (false);

    // The break statements above lead here as well, so the status is stored and the end steps run
    // after a timeout too.
    if (!run->ops->setTftpStatus(run->ops->user, &st))
        pfLog(run, LOG_ERR, "Unable to set the TFTP status\n");
    releaseXmlParseContext(run->parse);
    run->parse = nullptr;
    setGarpMode(run);
    installServices(run, services.get());
    return 0;
}
