// The call-server list and the call-control settings.
#include "dialcore.h"
#include "dialcore_hooks.h"

#include "cfg_record.h"
#include "mosk_gui.h"
#include "mosk_phrase.h"
#include "mosk_sig3.h"
#include "mosk_status.h"
#include "tftp_client.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// Builds the list of call servers in the station's slots from the stored configuration, and
// carries the list back into that configuration. Configured servers come first, then a default
// host name, then the TFTP servers; a separate slot holds the SRST server. Slot addresses are in
// host byte order, while the settings, the resolver and the GUI calls use network order, so values
// are converted at each crossing. The settings lock guards these steps and is not recursive, so a
// function that takes it must not be called with it held. SK_ShowPrompt stands apart and sends
// status texts to the GUI.
bool isNone(uint32_t a) { return a == 0 || a == 0xFFFFFFFFu; }

uint32_t ipWord(const uint8_t b[4]) {
    uint32_t w;
    memcpy(&w, b, 4);
    return w;   // network order
}

void putIp(uint8_t b[4], uint32_t net) { memcpy(b, &net, 4); }

void clearSlot(ServerSlot& s) { sk_clearSlot(s); }

// Cuts the name at SK_NAME_MAX - 1 characters and fills the rest with zeros. writeSCCPSettings
// copies the whole array, so the padding keeps old characters out of the stored settings.
void copyName(char dst[SK_NAME_MAX], const char* src) {
    size_t n = strnlen(src, SK_NAME_MAX - 1);
    memcpy(dst, src, n);
    memset(dst + n, 0, SK_NAME_MAX - n);
}

void securityOf(const SecuritySettings& s, uint32_t* mode, uint32_t* srstSecure) {
    *mode = 0;
    *srstSecure = 0;
    // The stored mode is one higher than the mode used here: 1 gives 0 and 2 gives 1. With 0 or
    // less nothing is set, and the SRST flag is ignored as well.
    if (s.deviceSecurityMode > 0) {
        *mode = s.deviceSecurityMode - 1;
        *srstSecure = s.IsSRSTSecure;
    }
}

// The slot follows the server's position: if only the second TFTP server is usable, slot 1 is
// filled and slot 0 is left as it was. The found flag is only ever raised here, so the caller sets
// its starting value.
void fillTftpSlots(StationContext* st, const NetworkSettings& net, const StatusInfo& status,
                   int* found) {
    uint32_t a[2] = {0, 0};
    SK_GetTftpServers(net, status, &a[0], &a[1]);
    for (int i = 0; i < 2; ++i) {
        if (isNone(a[i]))
            continue;
        ServerSlot& s = st->slots[i];
        SK_AddrToName(s.name, a[i]);
        s.address = ntohl(a[i]);
        s.port = SK_DEFAULT_PORT;
        s.state = SK_SLOT_CANDIDATE;
        syslog(LOG_INFO, "tftpcm[%d]:%x(%d)\n", i, s.address.load(), SK_DEFAULT_PORT);
        *found = 1;
    }
}

// Touches slot 0 only after the name has resolved, so a failed lookup leaves the slot as the
// caller prepared it.
bool defaultServer(StationContext* st) {
    uint32_t a = SK_ResolveHost("VarloCM1");
    if (isNone(a))
        return false;
    ServerSlot& s = st->slots[0];
    copyName(s.name, "VarloCM1");
    s.address = ntohl(a);
    s.port = SK_DEFAULT_PORT;
    s.state = SK_SLOT_CANDIDATE;
    syslog(LOG_INFO, "defaultcm[%d]:%x(%d)\n", 0, s.address.load(), SK_DEFAULT_PORT);
    return true;
}

// Sends whatever the SRST slot holds, so after a clear the GUI side is given the cleared values.
void publishSrst(StationContext* st) {
    ServerSlot& s = st->slots[SK_SRST_SLOT];
    SIG3GUI_setSRST(s.name, htonl(s.address), s.port);
}

}  // namespace

// Expects network byte order. If the conversion failed, the zeroed text would give an empty name.
void SK_AddrToName(char buffer[SK_NAME_MAX], uint32_t net) {
    struct in_addr in;
    in.s_addr = net;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in, text, sizeof text);
    copyName(buffer, text);
}

// Returns a network-order address, or 0 when there is none. Dotted text is converted directly
// without a lookup; other text goes to the resolver. A failed lookup also leaves two status
// messages for the user, but empty or null text returns quietly.
uint32_t SK_ResolveHost(const char* text) {
    if (!text || !*text)
        return 0;
    struct in_addr in;
    if (inet_pton(AF_INET, text, &in) == 1 && !isNone(in.s_addr))
        return in.s_addr;
    // A settings source may leave resolve null, which counts as an unknown name.
    uint32_t a = gSkSettings.resolve ? gSkSettings.resolve(text) : 0;
    if (!isNone(a))
        return a;
    GUI_AddStatusMessage(0, text);
    GUI_AddStatusMessage(422, text);
    return 0;
}

void SK_GetTftpServers(const NetworkSettings& net, const StatusInfo& status, uint32_t* first,
                       uint32_t* second) {
    // Starts at zero, which isNone treats as no server, so an entry that is not filled is skipped
    // later.
    TftpServerPair p{};
    tftpClient_getServers(
        net, status, [](const char* name, void*) { return SK_ResolveHost(name); }, nullptr, &p);
    *first = p.first;
    *second = p.second;
}

// Stores every slot, used or not, so that entries of servers that have gone are overwritten too.
void SK_StoreServerEntries(StationContext* st) {
    for (uint32_t i = 0; i < SK_SLOTS; ++i)
        SIG3GUI_storeHVMEntry(i, htonl(st->slots[i].address), st->slots[i].port);
}

// Returns 1 when at least one server was found, SRST included, and 0 when there is none or the
// settings could not be read. The lock is held throughout, also during name lookups, so other
// users of the lock wait for the resolver.
int readSCCPSettings(StationContext* st) {
    std::lock_guard<std::mutex> g(st->settingsLock);
    uint32_t mode = 0, srstSecure = 0;
    SecuritySettings sec{};
    if (gSkSettings.getSecurity(&sec))
        securityOf(sec, &mode, &srstSecure);
    st->securityMode = mode;
    st->srstIsSecure = srstSecure;
    syslog(LOG_INFO, "security setting  security mode=%u,srstIsSecure=%u\n", st->securityMode.load(),
           st->srstIsSecure.load());

    auto cfg = std::make_unique<SCCPSettings>();
    StatusInfo status{};
    NetworkSettings net{};
    int found = 0;
    // On failure the slots keep their earlier contents and are stored again, but the result is
    // still 0. The security values above have already been replaced by then.
    if (!gSkSettings.getSccp(cfg.get()) || !gSkSettings.getStatus(&status) ||
        gSkSettings.getNetwork(&net) != 0) {
        SK_StoreServerEntries(st);
        return 0;
    }
    st->connMonDuration = cfg->connMonDuration > 0 ? cfg->connMonDuration : 120;
    // 0 means not set and falls back to advertiseG722Codec. Otherwise the stored value is one too
    // high: 1 gives 0 and 2 gives 1.
    st->wideBand = cfg->g722CodecSupport ? cfg->g722CodecSupport - 1 : cfg->advertiseG722Codec;
    st->callOptionA = cfg->revertPriority;
    st->callOptionB = cfg->AutoSelectLineEnable ? 1 : 0;
    st->presenceList = cfg->callLogBlfEnabled;

    bool nameConfigured = false;
    for (int i = 0; i < 4; ++i) {
        ServerSlot& s = st->slots[i];
        // Cleared before the port is checked, so a server removed from the configuration does not
        // survive in its slot.
        clearSlot(s);
        uint32_t port = cfg->HalvaneRemotePort[i];
        // Port 0 marks an unused entry, whatever name or address stands beside it.
        if (!port)
            continue;
        uint32_t addr = ipWord(cfg->HalvaneIP[i]);
        char name[SK_NAME_MAX];
        memcpy(name, cfg->HalvaneName[i], SK_NAME_MAX);
        // The stored name may fill its whole array, so the end is forced before it is used as a
        // string.
        name[SK_NAME_MAX - 1] = '\0';
        // A name takes precedence over the stored address. If it does not resolve, the slot keeps
        // the name but gets no address and does not become a candidate.
        if (name[0]) {
            syslog(LOG_INFO, "hvmname[%d]:%s\n", i, name);
            nameConfigured = true;
            addr = SK_ResolveHost(name);
            copyName(s.name, name);
        }
        if (!isNone(addr)) {
            s.address = ntohl(addr);
            s.port = port;
            s.state = SK_SLOT_CANDIDATE;
            syslog(LOG_INFO, "hvmip[%d]:%x(%u)\n", i, s.address.load(), port);
            found = 1;
        }
    }
    clearSlot(st->slots[SK_SRST_SLOT]);
    if (!found) {
        // The default host is tried only when no entry with a port had a name, even if such a name
        // failed to resolve. The TFTP servers are the last resort in both cases.
        if (!nameConfigured && defaultServer(st))
            found = 1;
        if (!found)
            fillTftpSlots(st, net, status, &found);
    }

    // SRST.
    char srstName[SK_NAME_MAX];
    memcpy(srstName, cfg->SRSTReferenceName, SK_NAME_MAX);
    srstName[SK_NAME_MAX - 1] = '\0';
    uint32_t srstAddr = ipWord(cfg->SRSTReferenceIP);
    uint32_t srstPort = cfg->SRSTReferencePort;
    uint32_t option = cfg->SRSTReferenceOption;
    syslog(LOG_INFO, "%s: SRST opt=%u, name='%s', IP=%x, port=%u\n", "readSCCPSettings", option,
           srstName, ntohl(srstAddr), srstPort);
    st->srstOption = option;
    memset(st->srstName, 0, sizeof st->srstName);
    st->srstAddress = 0;
    st->srstPort = 0;
    // Option 0, or option 2 without a usable address or port, takes the default gateway as the
    // SRST server. For example option 2 with port 0 ends as the gateway's address, the default
    // port and a recorded option of 0.
    if (option == 0 || (option == 2 && (isNone(srstAddr) || !srstPort))) {
        syslog(LOG_INFO, "%s: default gw=%x, port=%d\n", "readSCCPSettings", ntohl(net.defaultgw),
               SK_DEFAULT_PORT);
        // Without a gateway the configured values stay. An incomplete option 2 then fails the next
        // test and the SRST slot stays cleared.
        if (!isNone(net.defaultgw)) {
            srstAddr = net.defaultgw;
            SK_AddrToName(srstName, srstAddr);
            srstPort = SK_DEFAULT_PORT;
            option = 0;
        }
    }
    // Option 1 means no SRST server, so the slot stays cleared whatever address is configured.
    if (option != 1 && !isNone(srstAddr) && srstPort) {
        ServerSlot& s = st->slots[SK_SRST_SLOT];
        copyName(s.name, srstName);
        s.address = ntohl(srstAddr);
        s.port = srstPort;
        s.state = SK_SLOT_CANDIDATE;
        syslog(LOG_INFO, "SRSTcm[%d]:%x(%u)\n", SK_SRST_SLOT, s.address.load(), srstPort);
        st->srstOption = option;
        copyName(st->srstName, srstName);
        st->srstAddress = s.address;
        st->srstPort = srstPort;
        // An SRST server alone is enough for a successful result.
        found = 1;
    }
    publishSrst(st);

    // A value that does not fit one byte becomes 0 and is not capped: 184 stays 184, but 256 gives
    // 0.
    st->signalTos = cfg->dscpForCm2Dvce > 255 ? 0 : cfg->dscpForCm2Dvce;
    if (memcmp(cfg->thumbButton1, "PTTH", 4) == 0) {
        char digits[61];
        memcpy(digits, cfg->thumbButton1 + 4, 60);
        // The copied bytes need not contain a terminator, and atoi must stop inside the buffer.
        digits[60] = '\0';
        st->pttLine = static_cast<uint8_t>(atoi(digits));
    }
    // Comes after the SRST step because the entries stored include the SRST slot.
    SK_StoreServerEntries(st);
    gSk.offHookMode = static_cast<uint8_t>(cfg->sendKeyAction & 0xFFu);
    syslog(LOG_INFO, "OffHookMode:%d \n", gSk.offHookMode);
    return found;
}

// Builds the list without the configured servers: the default host first, the TFTP servers if that
// fails.
void SK_ReadDefaultServers(StationContext* st) {
    std::lock_guard<std::mutex> g(st->settingsLock);
    StatusInfo status{};
    NetworkSettings net{};
    // If this test fails the slots are left alone, and only the store at the end is done.
    if (gSkSettings.getStatus(&status) && status.qdnmac_download != 1 &&
        gSkSettings.getNetwork(&net) == 0) {
        // This includes the SRST slot, which is not filled again here, so the publish below passes
        // on its cleared values.
        for (auto& s : st->slots)
            clearSlot(s);
        memset(st->srstName, 0, sizeof st->srstName);
        st->srstAddress = 0;
        st->srstPort = 0;
        defaultServer(st);
        // The slot state stands in for the result of defaultServer, which sets it to candidate
        // only on success.
        if (st->slots[0].state == SK_SLOT_NONE) {
            int found = 0;
            fillTftpSlots(st, net, status, &found);
        }
        publishSrst(st);
    }
    SK_StoreServerEntries(st);
}

// Compares the stored settings with what the station is running on and returns 1 when they differ.
// It is not a pure check: the connection monitor time and the off-hook mode are taken over
// directly and do not count as a change.
int SK_SccpSettingsChanged(StationContext* st) {
    std::lock_guard<std::mutex> g(st->settingsLock);
    SecuritySettings sec{};
    // Unreadable security settings count as mode 0, so they are a change only for a station
    // running in another mode.
    if (!gSkSettings.getSecurity(&sec)) {
        if (st->securityMode != 0)
            return 1;
    } else {
        uint32_t mode, srstSecure;
        securityOf(sec, &mode, &srstSecure);
        if (mode != st->securityMode || srstSecure != st->srstIsSecure)
            return 1;
    }
    auto cfg = std::make_unique<SCCPSettings>();
    // Settings that cannot be read are reported as unchanged, so the station carries on with what
    // it has.
    if (!gSkSettings.getSccp(cfg.get()))
        return 0;
    st->connMonDuration = cfg->connMonDuration > 0 ? cfg->connMonDuration : 120;
    gSk.offHookMode = static_cast<uint8_t>(cfg->sendKeyAction & 0xFFu);
    for (int i = 0; i < 4; ++i) {
        const ServerSlot& s = st->slots[i];
        // An empty configured name is not compared, because the slot may have been given a name by
        // one of the fallbacks. Address and port are compared for each entry, including unused
        // ones.
        if (cfg->HalvaneName[i][0] && strncmp(cfg->HalvaneName[i], s.name, SK_NAME_MAX) != 0)
            return 1;
        if (ntohl(ipWord(cfg->HalvaneIP[i])) != s.address || cfg->HalvaneRemotePort[i] != s.port)
            return 1;
    }
    if (cfg->SRSTReferenceOption != st->srstOption)
        return 1;
    // Name, address and port of the SRST server come from the configuration only with option 2;
    // for the other options the option number alone is compared.
    if (cfg->SRSTReferenceOption == 2) {
        if (strncmp(cfg->SRSTReferenceName, st->srstName, SK_NAME_MAX) != 0 ||
            ntohl(ipWord(cfg->SRSTReferenceIP)) != st->srstAddress ||
            cfg->SRSTReferencePort != st->srstPort)
            return 1;
    }
    return 0;
}

// Returns the setter's result, or 0 when there is nothing to write or the settings cannot be read.
// The comparison runs before the lock is taken because it takes the same lock itself.
int writeSCCPSettings(StationContext* st) {
    if (!SK_SccpSettingsChanged(st))
        return 0;
    // Starts from the current settings, so the fields not replaced below are written back with
    // their values.
    auto cfg = std::make_unique<SCCPSettings>();
    if (!gSkSettings.getSccp(cfg.get()))
        return 0;
    syslog(LOG_INFO, "%s: Updating the SCCP configurations.\n", "writeSCCPSettings");
    std::lock_guard<std::mutex> g(st->settingsLock);
    for (int i = 0; i < 4; ++i) {
        memcpy(cfg->HalvaneName[i], st->slots[i].name, SK_NAME_MAX);
        putIp(cfg->HalvaneIP[i], htonl(st->slots[i].address));
        cfg->HalvaneRemotePort[i] = st->slots[i].port;
    }
    cfg->SRSTReferenceOption = st->srstOption;
    // With no SRST name recorded, the name in the SRST slot is stored instead.
    memcpy(cfg->SRSTReferenceName, st->srstName[0] ? st->srstName : st->slots[SK_SRST_SLOT].name,
           SK_NAME_MAX);
    putIp(cfg->SRSTReferenceIP, htonl(st->srstAddress));
    cfg->SRSTReferencePort = st->srstPort;
    return gSkSettings.setSccp(cfg.get());
}

// Shows the prompt for a code, with the phrase table's text preferred and the built-in English
// text used when the lookup gives nothing. The address is in network byte order and matters only
// for code 2.
void SK_ShowPrompt(int code, uint32_t address) {
    struct Row {
        uint32_t phrase;
        const char* text;
        int style;
    };
    // The code is the index, so the blank rows have to stay: code 10 is "Registration Rejected". A
    // blank row still sends an empty text.
    static const Row rows[14] = {
        {459, "Configuring IP", 5}, {460, "Configuring CM List", 5}, {461, "Opening ", 5},
        {462, "Registering", 5},    {0, "", 0},                      {352, "CM down, features disabled", 0},
        {0, "", 0},                 {0, "", 0},                      {0, "", 0},
        {0, "", 0},                 {463, "Registration Rejected", 9},
        {4986, "Enter or select number to dial", 0}, {500, "DHCP Address Released", 9},
        {186, "Security Error", 9},
    };
    // A code outside the table is treated like a blank row.
    Row r = (code >= 0 && code < 14) ? rows[code] : Row{0, "", 0};
    char text[GUI_PHRASE_MAX] = {};
    if (r.phrase)
        GUI_lookupPhraseByIndex(r.phrase, text);
    if (!text[0])
        snprintf(text, sizeof text, "%s", r.text);
    if (code == 2 && address) {
        char dotted[SK_NAME_MAX];
        SK_AddrToName(dotted, address);
        size_t len = strlen(text);
        // One byte is kept back for the terminator, and an address that does not fit is cut.
        size_t room = sizeof text - 1 - len;
        size_t add = strnlen(dotted, room);
        memcpy(text + len, dotted, add);
        text[len + add] = '\0';
    }
    syslog(LOG_INFO, "Prompt:%s\n", text);
    SendStatusPromptMsgToGui(1, 0, 0, 0, r.style, text);
}
