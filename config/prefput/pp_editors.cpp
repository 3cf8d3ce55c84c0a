// prefput's editors of the settings blocks: read through the accessor, ask,
// write back with the setter.
#include <cstddef>
#include <climits>
#include <cstring>

#include "airlink_profile.h"
#include "mosk_cfg.h"
#include "mosk_status.h"
#include "prefput.h"

namespace {

// An editor of a block that the shared tables walk field by field.
template <typename Block>
struct TableEditor {
    const char* title;
    // The list carries no block type, so the compiler cannot catch a list paired with the wrong
    // Block; its offsets would then be applied to another structure.
    const CfgFieldList* fields;
    // Getter and setter must return nonzero on success. Accessors that return 0 on success, such
    // as those of the network settings, do not fit this table.
    int (*get)(Block*);
    int (*set)(const Block*);
    const char* readError;
    const char* writeError;
};

// Reads the whole block, lets pp_askFields change it in memory and writes it back in one call.
// Blank or unparsable answers keep the old value and the edit goes on, while a console error
// leaves before the write, so the answers given up to then are dropped too.
template <typename Block>
int editByTable(const PpConsole& con, const TableEditor<Block>& e) {
    std::fprintf(con.out, "%s\n", e.title);
    // Not initialised here: the getter fills it, and nothing reads it when the getter fails.
    Block b;
    if (!e.get(&b)) {
        std::fprintf(con.out, "%s\n", e.readError);
        return 1;
    }
    if (pp_askFields(con, *e.fields, &b) != PP_OK)
        return 1;
    if (!e.set(&b)) {
        std::fprintf(con.out, "%s\n", e.writeError);
        return 1;
    }
    return 0;
}

}  // namespace

// The descriptor ties title, field list, accessors and messages together, and its type argument
// picks the block that editByTable works on. The other table-driven editors follow the same
// pattern.
int pp_editSccp(const PpConsole& con) {
    static const TableEditor<SCCPSettings> e{"SCCP Settings:", &kCfgSccpFields, getSCCPSettings,
                                            setSCCPSettings, "Unable to read SCCP settings",
                                            "Unable to write SCCP settings"};
    return editByTable(con, e);
}

int pp_editMisc(const PpConsole& con) {
    static const TableEditor<MiscSettings> e{"Misc Settings:", &kCfgMiscFields, getMiscSettings,
                                            setMiscSettings, "Unable to read misc settings",
                                            "Unable to write misc settings"};
    return editByTable(con, e);
}

int pp_editUi(const PpConsole& con) {
    static const TableEditor<UISettings> e{"UI Settings:", &kCfgUiFields, getUISettings,
                                          setUISettings, "Unable to read UI settings",
                                          "Unable to write UI settings"};
    return editByTable(con, e);
}

int pp_editUrl(const PpConsole& con) {
    static const TableEditor<URLSettings> e{"URL Settings:", &kCfgUrlFields, getURLSettings,
                                           setURLSettings, "Unable to read URL settings",
                                           "Unable to write URL settings"};
    return editByTable(con, e);
}

int pp_editUsb(const PpConsole& con) {
    static const TableEditor<USBSettings> e{"USB Settings:", &kCfgUsbFields, getUSBSettings,
                                           setUSBSettings, "Unable to read USB settings",
                                           "Unable to write USB settings"};
    return editByTable(con, e);
}

int pp_editGlobalMode(const PpConsole& con) {
    static const TableEditor<GlobalModeSettings> e{
        "Phone Global Mode Settings:",       &kCfgGlobalModeFields,
        getGlobalModeSettings,               setGlobalModeSettings,
        "Unable to read global mode settings", "Unable to write global mode settings"};
    return editByTable(con, e);
}

int pp_editSecurity(const PpConsole& con) {
    static const TableEditor<SecuritySettings> e{
        "Security Settings: ",              &kCfgSecurityFields,
        getSecuritySettings,                setSecuritySettings,
        "Unable to read security settings", "Unable to write security settings"};
    return editByTable(con, e);
}

// The same read, ask and write sequence as editByTable, written out because the success test is
// the other way round.
int pp_editNetwork(const PpConsole& con) {
    std::fprintf(con.out, "Network Settings:\n");
    NetworkSettings n;
    // These two return 0 on success.
    if (getNetworkSettings(&n) != 0) {
        std::fprintf(con.out, "Unable to read network settings\n");
        return 1;
    }
    if (pp_askFields(con, kCfgNetworkSettingsFields, &n) != PP_OK)
        return 1;
    if (setNetworkSettings(&n) != 0) {
        std::fprintf(con.out, "Unable to write the network settings\n");
        return 1;
    }
    return 0;
}

// Edits one profile chosen by number. A blank answer to the number takes profile 0, the value
// shown in the prompt.
int pp_editNetworkProfile(const PpConsole& con) {
    std::fprintf(con.out, "Network ProfileSettings\n");
    int64_t index = 0;
    // The whole int range is accepted here so that a number such as -1 reaches the check below and
    // is reported as an invalid profile. With a narrower range pp_askNumber would refuse it, keep
    // 0 and the editor would go on with the wrong profile.
    if (pp_askNumber(con, "Profile Number", INT32_MIN, INT32_MAX, &index) != PP_OK)
        return 1;
    NetworkProfile p;
    // The range is tested first, so the accessor is never called with an index outside the
    // profiles.
    if (index < 0 || index >= kCfgProfileCount || !getNetworkProfile(&p, static_cast<int>(index))) {
        std::fprintf(con.out, "Invalid Network profile\n");
        return 1;
    }
    if (pp_askFields(con, kCfgNetworkProfileFields, &p) != PP_OK)
        return 1;
    if (!setNetworkProfile(&p, static_cast<int>(index))) {
        std::fprintf(con.out, "Unable to write network profile\n");
        return 1;
    }
    return 0;
}

// Asks the fields of the shared table first, then the two kernel levels and the named trace slots
// by hand. Everything collects in one block that is written once at the end, so a console error at
// any prompt stores nothing.
int pp_editSyslog(const PpConsole& con) {
    std::fprintf(con.out, "Syslog Settings:\n");
    SyslogSettings s;
    if (!getSyslogSettings(&s)) {
        std::fprintf(con.out, "Unable to read syslog settings\n");
        return 1;
    }
    if (pp_askFields(con, kCfgSyslogFields, &s) != PP_OK)
        return 1;
    std::fprintf(con.out, "Enter 0(emerg),   1(alert),  2(critical), 3(error)\n");
    std::fprintf(con.out, "Enter 4(warning), 5(notice), 6(info),     7(debug)\n");
    struct Level {
        const char* legend;
        const char* name;
        // Points into the block being edited, so an answer lands directly in what
        // setSyslogSettings writes.
        uint16_t* value;
    };
    const Level levels[] = {
        {"kernel_level controls the trace level for kernel messages in syslog", "kernel_level",
         &s.kernel_level},
        {"kernel_console_level controls the trace level for kernel messages on console",
         "kernel_console_level", &s.kernel_console_level},
    };
    for (const Level& l : levels) {
        std::fprintf(con.out, "%s\n", l.legend);
        // pp_askNumber works on int64_t, so the 16-bit value is widened for the prompt; the range
        // up to UINT16_MAX makes the cast back lossless.
        int64_t v = *l.value;
        if (pp_askNumber(con, l.name, 0, UINT16_MAX, &v) != PP_OK)
            return 1;
        *l.value = static_cast<uint16_t>(v);
    }
    // Slots without a name are not asked about and go back with the values that were read.
    for (int slot = 0; slot < kCfgNamedTraceSlots; ++slot) {
        char name[64];
        std::snprintf(name, sizeof name, "trace_level[%s]", kCfgTraceSlotNames[slot]);
        int64_t v = s.trace_level[slot];
        if (pp_askNumber(con, name, 0, UINT16_MAX, &v) != PP_OK)
            return 1;
        s.trace_level[slot] = static_cast<uint16_t>(v);
    }
    if (!setSyslogSettings(&s)) {
        std::fprintf(con.out, "Unable to write syslog settings\n");
        return 1;
    }
    return 0;
}

// Walks the field table itself instead of calling pp_askFields, because one field may be skipped
// and another needs a heading.
int pp_editWavelink(const PpConsole& con) {
    std::fprintf(con.out, "Wavelink Settings: \n");
    WavelinkSettings w;
    if (!getWavelinkSettings(&w)) {
        std::fprintf(con.out, "Unable to read wavelink settings\n");
        return 1;
    }
    // useAltServer is tested when the loop reaches the alternate server, so an answer given in
    // this run counts only if the table lists useAltServer before altServer.
    for (size_t k = 0; k < kCfgWavelinkFields.count; ++k) {
        const CfgField& f = kCfgWavelinkFields.fields[k];
        // The alternate server is asked only when it is to be used.
        if (f.offset == offsetof(WavelinkSettings, altServer) && w.useAltServer == 0)
            continue;
        // Fields are recognised by their offset in the block. The heading appears once even if the
        // field has several elements, since pp_askField loops over those itself.
        if (f.offset == offsetof(WavelinkSettings, custom))
            std::fprintf(con.out, "Wavelink Custom Properties:\n");
        if (pp_askField(con, f, &w) != PP_OK)
            return 1;
    }
    if (!setWavelinkSettings(&w)) {
        std::fprintf(con.out, "Unable to write Wavelink settings\n");
        return 1;
    }
    return 0;
}
