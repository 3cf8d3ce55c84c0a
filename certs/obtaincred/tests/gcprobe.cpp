// gcprobe: the enrolment program's steps by name, with its command line
// (-f, -k, -p, -l, -i, -d, -q). Prints the configuration's public fields
// (never the challenge) and "result=N". Test tool of the sandbox.
//   gcprobe config [options]   defaults, file, command line, check
//   gcprobe fetch [options]    the same, then the tree, the library, the
//                              anchors and the CA chain fetch
//   gcprobe enrol [options]    the fetch, then the name and extension files,
//                              the key pair, the request, the verification,
//                              the info file, the "all well" file and the modes
//   gcprobe verify [options]   the verification of the tree as it is
#include <cstdio>
#include <cstring>
#include <string>

#include "gc_acquire.h"
#include "gc_chain.h"
#include "gc_common.h"
#include "gc_config.h"
#include "gc_extn.h"
#include "gc_init.h"
#include "gc_key.h"
#include "gc_verify.h"

namespace {

GC_name gName;
GC_crtExtn gExtn;

int configure(int argc, char** argv, GC_config* cfg, GC_app* app) {
    GC_args args{};
    // The options follow the step's name.
    if (GC_getArgs(argc - 1, argv + 1, &args) != 0)
        return 1;
    GC_setLogOptions(args.quiet, args.info, args.debug);
    if (GC_initLog(args.logFile) != 0)
        return 1;
    int st = GC_initialize(cfg, app, &gName, &gExtn);
    if (st == 0)
        st = GC_readConfig(cfg, args.configFile);
    if (st != 0)
        return st;
    GC_applyArgs(cfg, &args);
    st = GC_configure(cfg, app, &gName, &gExtn);
    printf("cn=%s\ncaUrl=%s\nproxy=%s\nbaseDir=%s\nkeySize=%d\ncaType=%d\n",
           cfg->subjectText[GC_SUBJ_CN], cfg->caUrl, cfg->httpProxyUrl, cfg->baseDir,
           cfg->keySize, cfg->caType);
    return st;
}

// The steps after the chain, each stopping the run at its failure.
int enrol(GC_config* cfg, GC_app* app) {
    int st = GC_createName(cfg, app, &gName);
    if (st == 0)
        st = GC_createCrtExtn(cfg, app, &gExtn);
    if (st == 0)
        st = GC_genKey(cfg, app);
    if (st == 0)
        st = GC_acquireCert(cfg, app);
    printf("acquire=%d\n", st);
    if (st == 0)
        st = GC_verifyInstall(cfg, app);
    if (st == 0)
        st = GC_createInfoFile(cfg);
    if (st == 0)
        st = GC_createFile((std::string(cfg->baseDir) + "/" + cfg->allWellFile).c_str());
    if (st == 0)
        st = GC_setAccessRights(cfg);
    return st;
}

}  // namespace

int main(int argc, char** argv) {
    const bool known = argc >= 2 && (!strcmp(argv[1], "config") || !strcmp(argv[1], "fetch") ||
                                     !strcmp(argv[1], "enrol") || !strcmp(argv[1], "verify"));
    if (!known) {
        fprintf(stderr, "usage: gcprobe config|fetch|enrol|verify [obtaincred options]\n");
        return 2;
    }
    GC_config cfg;
    GC_app app{};
    int st = configure(argc, argv, &cfg, &app);
    if (st == 0 && !strcmp(argv[1], "verify")) {
        st = GC_setup(&cfg, &app);
        if (st == 0)
            st = GC_verifyInstall(&cfg, &app);
        GC_cleanup(&app);
    } else if (st == 0 && strcmp(argv[1], "config")) {
        TrustTable trust{};
        CaChain chain{};
        st = GC_setupDirs(&cfg);
        if (st == 0)
            st = GC_setup(&cfg, &app);
        if (st == 0) {
            GC_LoadTrustCerts(&trust, app.lib);
            st = GC_fetchCAcerts(&cfg, &app, &chain, &trust);
            printf("caIssuerName=%s\n", cfg.caIssuerName);
            if (st == 0 && !strcmp(argv[1], "enrol"))
                st = enrol(&cfg, &app);
        }
        GC_emptyChain(&chain);
        GC_emptyTrust(&trust);
        GC_cleanup(&app);
    }
    printf("result=%d\n", st);
    GC_closeLog();
    return 0;
}
