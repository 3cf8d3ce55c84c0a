// prefput's switches, its reset, export and import actions, and the run in
// the table's order.
#include <cstring>
#include <iterator>

#include "mosk_cfg.h"
#include "prefput.h"

const char* const kPrefputUsage =
    "Usage: prefput -factory -wlan -netprofile -sccp -misc -mode -syslog -ui -url -network "
    "-status -usb -gmode -import -export -gwlan -netdefault -userdefault -security -wavelink";

namespace {

// Turns the library's nonzero-for-success into the tool's 0-for-success, printing the error line
// on failure.
int report(const PpConsole& con, int ok, const char* error) {
    if (ok)
        return 0;
    std::fprintf(con.out, "%s\n", error);
    return 1;
}

// Stands behind switches that are accepted but do nothing: they make a command line valid without
// asking or changing a thing.
int nothing(const PpConsole&) { return 0; }

// The file of an export or import, made absolute for prefsd (whose folder
// table decides what it may name). 1 with a name, 0 when skipped, -1 on a
// console error or a name too long.
int askFile(const PpConsole& con, const char* title, char* path, size_t size) {
    std::fprintf(con.out, "%s\n", title);
    // Starts empty, so a blank answer, which pp_askText treats as keeping the current text, leaves
    // it empty and means skip.
    char name[kPpLineMax + 1] = {};
    if (pp_askText(con, "Filename", name, sizeof name, nullptr) != PP_OK)
        return -1;
    if (!*name)
        return 0;
    return cfgAbsolutePath(name, path, size) == 0 ? 1 : -1;
}

// The buffer is cleared first because a blank answer leaves it as it was, which then means an
// empty phrase. Passing a placeholder also makes pp_askText read with the echo off.
int askPassPhrase(const PpConsole& con, char* phrase, size_t size) {
    std::memset(phrase, 0, size);
    return pp_askText(con, "Pass Phrase", phrase, size, "<hidden>");
}

constexpr size_t kPathMax = 4096;

// The binary forms, with a pass phrase.
int binaryTransfer(const PpConsole& con, const char* title, int (*request)(const char*, const char*),
                   const char* error) {
    char path[kPathMax];
    int got = askFile(con, title, path, sizeof path);
    // A blank filename ends the action as a success, before any pass phrase is asked for.
    if (got == 0)
        return 0;
    char phrase[kPpLineMax + 1];
    int r = 1;
    // The phrase is asked for only once there is a usable path. A bad path and a console error
    // while reading the phrase both end in the same error line and a result of 1.
    if (got == 1 && askPassPhrase(con, phrase, sizeof phrase) == PP_OK)
        r = report(con, request(path, phrase), error);
    else
        std::fprintf(con.out, "%s\n", error);
    std::memset(phrase, 0, sizeof phrase);
    return r;
}

// The same steps as binaryTransfer without the pass phrase: blank name skips with 0, bad name or
// refused request prints the error and gives 1.
int xmlTransfer(const PpConsole& con, const char* title, int (*request)(const char*),
                const char* error) {
    char path[kPathMax];
    int got = askFile(con, title, path, sizeof path);
    if (got == 0)
        return 0;
    if (got < 0) {
        std::fprintf(con.out, "%s\n", error);
        return 1;
    }
    return report(con, request(path), error);
}

using PpAction = int (*)(const PpConsole&);

// An entry's position in kSwitches is its bit in the action mask and also its turn in the run. For
// example, -sccp -factory gives bits 3 and 0, mask 0x9, and the factory defaults are set before
// the SCCP editor reads its block. Moving an entry changes that order.
struct PpSwitch {
    const char* name;
    PpAction action;
};

// Matched exactly; run in this order whatever the command line's.
const PpSwitch kSwitches[] = {
    {"-factory", pp_factoryDefaults},
    {"-wlan", pp_editWlan},
    {"-netprofile", pp_editNetworkProfile},
    {"-sccp", pp_editSccp},
    {"-misc", pp_editMisc},
    {"-syslog", pp_editSyslog},
    {"-ui", pp_editUi},
    {"-url", pp_editUrl},
    {"-network", pp_editNetwork},
    {"-usb", pp_editUsb},
    {"-gmode", pp_editGlobalMode},
    {"-status", pp_editStatus},
    {"-import", pp_importBinary},
    {"-export", pp_exportBinary},
    {"-xmlimport", pp_importXml},
    {"-xmlexport", pp_exportXml},
    {"-userdefault", pp_userDefaults},
    {"-netdefault", pp_networkDefaults},
    {"-security", pp_editSecurity},
    {"-wavelink", pp_editWavelink},
    {"-mode", nothing},
    {"-gwlan", nothing},
};
// The mask is a uint32_t, and shifting 1u by 32 or more is undefined, so the table may not outgrow
// it.
static_assert(std::size(kSwitches) <= 32);

}  // namespace

int pp_factoryDefaults(const PpConsole& con) {
    return report(con, setFactoryDefaults(), "Unable to set the configuration to factory default");
}

int pp_userDefaults(const PpConsole& con) {
    return report(con, setUserConfigDefaults(), "Unable to set the user config to default");
}

int pp_networkDefaults(const PpConsole& con) {
    return report(con, setNetworkConfigDefaults(), "Unable to set the network config to defaults");
}

int pp_importBinary(const PpConsole& con) {
    return binaryTransfer(con, "Phone Import Configuration: ", importPhoneConfig,
                          "Unable to import configuration");
}

int pp_exportBinary(const PpConsole& con) {
    return binaryTransfer(con, "Phone Export Configuration: ", exportPhoneConfig,
                          "Unable to export configuration");
}

int pp_importXml(const PpConsole& con) {
    return xmlTransfer(con, "Phone Import XML Configuration: ", importXMLPhoneConfig,
                       "Unable to import XML configuration");
}

int pp_exportXml(const PpConsole& con) {
    return xmlTransfer(con, "Phone Export XML Configuration: ", exportXMLPhoneConfig,
                       "Unable to export XML configuration");
}

// Looks each argument up in kSwitches and collects the positions as bits. The result is stored
// only after every argument has matched, so a refused command line leaves *actions untouched.
int prefput_parseArgs(int argc, const char* const* argv, uint32_t* actions) {
    uint32_t chosen = 0;
    for (int i = 1; i < argc; ++i) {
        size_t k = 0;
        while (k < std::size(kSwitches) && std::strcmp(argv[i], kSwitches[k].name) != 0)
            ++k;
        if (k == std::size(kSwitches))
            return -1;
        // A switch given twice sets the same bit, so its action still runs once.
        chosen |= 1u << k;
    }
    // Without arguments the loop finds nothing wrong, so the empty command line is refused here.
    if (argc < 2)
        return -1;
    *actions = chosen;
    return 0;
}

int prefput_run(const PpConsole& con, uint32_t actions) {
    int failed = 0;
    for (size_t k = 0; k < std::size(kSwitches); ++k) {
        // A failing action does not stop the ones after it. The comparison reduces any nonzero
        // result to 1, so the run returns 0 or 1.
        if (actions & (1u << k))
            failed |= kSwitches[k].action(con) != 0;
    }
    return failed;
}
