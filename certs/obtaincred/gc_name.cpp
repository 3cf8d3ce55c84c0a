// The certificate's subject name: the seven slots and their DER file.
#include <cstdio>
#include <cstring>

#include "certs_status.h"
#include "gc_common.h"
#include "gc_config.h"
#include "sec_kit.h"

// Builds the certificate's subject name and leaves it on disk as DER. GC_initName lays out the
// slots, GC_setName fills them from the configuration, and GC_createName encodes the filled ones
// through a temporary request object and saves the result. They must run in that order: the flags
// configured and ready inside GC_name carry the progress, and each later step refuses a name its
// predecessor has not marked.
#define GC_SRCFILE "gc_name.c"

namespace {

struct SlotType {
    const char* oid;
    int32_t tag;
};
// The row number is also the index into cfg->subjectText, so moving a row would put a text under
// the wrong OID.
const SlotType kSlots[kGcSubjSlots] = {
    {"2.5.4.6", 19}, {"2.5.4.8", 19}, {"2.5.4.7", 19},  {"2.5.4.10", 19},
    {"2.5.4.11", 19}, {"1.2.840.113549.1.9.1", 22}, {"2.5.4.3", 19}};

}  // namespace

void GC_initName(GC_name* name) {
    if (!name)
        return;
    // Clearing everything also drops ready, so a reused name needs GC_setName again.
    memset(name, 0, sizeof *name);
    for (int i = 0; i < kGcSubjSlots; ++i) {
        name->slot[i].oid = kSlots[i].oid;
        name->slot[i].oidLen = static_cast<int32_t>(strlen(kSlots[i].oid));
        name->slot[i].tag = kSlots[i].tag;
    }
    name->configured = 1;
}

int GC_setName(const GC_config* cfg, GC_name* name) {
    if (!cfg || !name || !name->configured)
        return 1;
    for (int i = 0; i < kGcSubjSlots; ++i) {
        snprintf(name->slot[i].value, kGcSubjLen, "%s", cfg->subjectText[i]);
        name->slot[i].present = cfg->subjectText[i][0] != '\0';
    }
    name->ready = 1;
    return 0;
}

int GC_createName(const GC_config* cfg, GC_app* app, const GC_name* name) {
    if (!cfg || !name || !name->ready) {
        GC_LOG(GC_EROR, kGcErrBadArg, "GC_createName: name not confgiured");
        return kGcErrBadArg;
    }
    SecKitCsr* holder = secKit_csrNew(app ? app->lib : nullptr);
    if (!holder) {
        GC_LOG(GC_EROR, kGcErrMemory, "GC_createName: C_CreateNameObject failed");
        return kGcErrMemory;
    }
    int st = 0;
    for (int i = 0; i < kGcSubjSlots && st == 0; ++i) {
        const GC_nameSlot& s = name->slot[i];
        if (!s.present)
            continue;
        const int r = secKit_csrAddName(holder, s.oid, static_cast<SecKitStrTag>(s.tag), s.value,
                                        kGcSubjLen - 1);
        // A positive result is reported as a tag mismatch and a negative one as a general failure;
        // either ends the loop through st.
        if (r != 0) {
            st = r > 0 ? kGcErrTagMismatch : kGcErrFailed;
            GC_LOG(GC_EROR, st, "GC_createName: C_AddNameAVA failed");
            if (st == kGcErrTagMismatch)
                GC_LOGF(GC_EROR, st, "value tag is incompatible with attr type for <%s>\n\r",
                        s.value);
        }
    }
    unsigned char* der = nullptr;
    size_t len = 0;
    if (st == 0 && secKit_csrSubjectToDer(holder, &der, &len) != 0) {
        st = kGcErrFailed;
        GC_LOG(GC_EROR, st, "GC_createName: C_GetNameDER failed");
    }
    secKit_csrFree(holder);
    if (st != 0)
        return st;
    char path[4 * kGcTextLen + 4];
    // An empty workDir drops its slash too: /a, empty, m and f give /a/m/f, while workDir w gives
    // /a/w/m/f.
    snprintf(path, sizeof path, "%s/%s%s%s/%s", cfg->baseDir, cfg->workDir,
             cfg->workDir[0] ? "/" : "", cfg->miscDir, cfg->phoneNameFile);
    st = GC_saveToFile(der, static_cast<unsigned int>(len), path);
    secKit_clearFree(der, len);
    if (st != 0) {
        GC_LOG(GC_EROR, st, "GC_createName: GC_saveToFile failed");
        return st;
    }
    GC_LOGF(GC_DBUG, 0, "CG_createName: saved name to <%s>", path);
    return 0;
}
