// The settings blocks held in memory behind provfetch's call table, for the
// fuzz target and the bench: every block call reads or writes its copy in
// the PfMemoryBlocks that ops->user points to; trust-entity, mode, restart
// and zeroize calls succeed and do nothing.
#pragma once

#include "provfetch.h"

// Gives the provisioning code a settings store in plain memory, so that it can run without the
// device's own store. pfMemoryOps fills the function pointers of a PfOps. Each block getter or
// setter turns its user pointer back into this struct and copies one whole block out or in. What
// one call sets, a later get of the same block returns, as the calls share this one object. The
// remaining calls return fixed results and keep nothing.
struct PfMemoryBlocks {
    UISettings ui;
    URLSettings url;
    GlobalModeSettings globalMode;
    SCCPSettings sccp;
    WlanProfile wlan;                 // the selected profile, index 0
    SecuritySettings sec;
    MiscSettings misc;
    ServicesSettings services;
    StatusInfo status;
};

namespace pfmem {
// The cast is unchecked: user must point to a live PfMemoryBlocks, not to a base or wrapper of
// another type.
inline PfMemoryBlocks& at(void* user) { return *static_cast<PfMemoryBlocks*>(user); }
// Copies the whole block and returns 1, the nonzero result that callers such as pfRunSequence take
// as success. The destination comes first here and in put.
template <typename T>
int get(T* out, const T& in) {
    *out = in;
    return 1;
}
// Replaces the whole block, so a caller that wants to change one field has to get the block first,
// as fetchLocaleFiles does.
template <typename T>
int put(T& out, const T* in) {
    out = *in;
    return 1;
}
}  // namespace pfmem

// Leaves o->user, getFile, getMac, ctlUpdate and importXml as they are; the caller has to set them
// before running the download sequence. The lambdas capture nothing, which is what lets them
// convert to plain function pointers.
inline void pfMemoryOps(PfOps* o) {
    using namespace pfmem;
    o->getUI = [](void* u, UISettings* out) { return get(out, at(u).ui); };
    o->setUI = [](void* u, const UISettings* in) { return put(at(u).ui, in); };
    o->getSecurity = [](void* u, SecuritySettings* out) { return get(out, at(u).sec); };
    o->setSecurity = [](void* u, const SecuritySettings* in) { return put(at(u).sec, in); };
    o->getServices = [](void* u, ServicesSettings* out) { return get(out, at(u).services); };
    o->setServices = [](void* u, const ServicesSettings* in) { return put(at(u).services, in); };
    o->getStatus = [](void* u, StatusInfo* out) { return get(out, at(u).status); };
    o->setTftpStatus = [](void* u, const StatusInfo* in) { return put(at(u).status, in); };
    o->getURL = [](void* u, URLSettings* out) { return get(out, at(u).url); };
    o->setURL = [](void* u, const URLSettings* in) { return put(at(u).url, in); };
    o->getGlobalMode = [](void* u, GlobalModeSettings* out) { return get(out, at(u).globalMode); };
    o->setGlobalMode = [](void* u, const GlobalModeSettings* in) {
        return put(at(u).globalMode, in);
    };
    o->getSCCP = [](void* u, SCCPSettings* out) { return get(out, at(u).sccp); };
    o->setSCCP = [](void* u, const SCCPSettings* in) { return put(at(u).sccp, in); };
    o->getSelectedWlan = [](void* u, WlanProfile* out, int* index) {
        *index = 0;
        return get(out, at(u).wlan);
    };
    // The index is ignored because there is a single profile.
    o->setWlan = [](void* u, const WlanProfile* in, int) { return put(at(u).wlan, in); };
    o->getMisc = [](void* u, MiscSettings* out) { return get(out, at(u).misc); };
    o->setMisc = [](void* u, const MiscSettings* in) { return put(at(u).misc, in); };
    o->setLoadServer = [](void*, uint32_t) { return 1; };
    // Success is 0 here, as pfRequestSecurityMode tests for it, while the block calls report
    // success with 1.
    o->setMode = [](void*, int) { return 0; };
    o->delEntity = [](void*, int, const char*) { return 0; };
    o->addEntity = [](void*, int, const char*, const char*, const char*) { return 0; };
    o->addSrstEntity = [](void*, const char*, const char*, const char*) { return 0; };
    o->setDecryptStatus = [](void*, uint32_t) { return 1; };
    o->commit = [](void*, uint32_t) { return 1; };
    o->statusMessage = [](void*, uint32_t, const char*) { return 1; };
    o->postGui = [](void*, uint32_t) { return 1; };
    o->restart = [](void*) { return 0; };
    o->zeroize = [](void*, const char*) { return 0; };
    // A negative length makes setGarpMode return early, so with this table no DHCP script is
    // started.
    o->garpRead = [](void*, char*, size_t) { return -1; };
    o->garpWrite = [](void*, const char*) { return 0; };
    o->getNetwork = [](void*, NetworkSettings*) { return -1; };
    o->statusPrompt = [](void*, uint32_t) { return 0; };
    o->installMidlet = [](void*, int, const char*, const char*, const char*) { return 1; };
    o->uninstallMidlet = [](void*, const char*) { return 0; };
    o->updateServiceId = [](void*, int, const char*) { return 1; };
    o->log = [](void*, int, const char*) {};
}
