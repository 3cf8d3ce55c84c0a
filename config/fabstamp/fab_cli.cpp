// The command line: options, the mode they choose, and the run of that mode.
#include <getopt.h>

#include <cstring>
#include <memory>

#include "fabstamp.h"

namespace {

// The base lies above any character code, so a table row cannot be mistaken for a short option
// letter or for the '?' of an unknown option.
constexpr int kLongBase = 1000;  // getopt_long's value of row i: kLongBase + i

// The record is opened and checked before the output file, since opening that with "w" empties it:
// a bad record leaves an earlier output as it was.
int showMode(FabCtx& ctx, const FabCmd& cmd) {
    FabMap map;
    if (fabOpenRecord(ctx, cmd.file, map) != 0)
        return kFabFail;
    FILE* out = stdout;
    if (cmd.out && !(out = std::fopen(cmd.out, "w"))) {
        fabCloseRecord(map);
        return fabFail(ctx, FAB_E_SHOW_OPEN, "Can't open %s\n", cmd.out);
    }
    // The show functions read straight from the mapping, so it is closed after they return.
    int rc = fabShowRecord(ctx, out, map.data, map.length, cmd.var, cmd.format);
    fabCloseRecord(map);
    // What did not reach the output is no success.
    bool lost = out == stdout ? std::fflush(out) != 0 || std::ferror(out) : std::fclose(out) != 0;
    // A lost write outranks rc, because output sits in the stream's buffer and an error may first
    // appear at the flush or close.
    if (lost)
        return fabFail(ctx, FAB_E_SHOW_WRITE, "%s write fail\n", cmd.out ? cmd.out : "standard output");
    return rc;
}

// The new record is built in memory from the mapped old one, and the file is written after the
// build has succeeded. A refused edit therefore leaves the file untouched.
int editMode(FabCtx& ctx, const FabCmd& cmd) {
    auto buf = std::make_unique<FabBuffer>();
    FabMap map;
    if (fabOpenRecord(ctx, cmd.file, map) != 0)
        return kFabFail;
    int rc = cmd.mode == FAB_REPLACE ? fabReplace(ctx, map.data, map.length, *buf)
                                     : fabAdd(ctx, map.data, map.length, *buf);
    fabCloseRecord(map);
    if (rc != 0)
        return kFabFail;
    return fabWriteRecord(ctx, cmd.file, *buf);
}

}  // namespace

FabMode fabParseArgs(int argc, char** argv, FabCmd& cmd) {
    cmd = FabCmd{};
    // The extra row stays all zero, which is the end mark getopt_long looks for.
    option longOpts[kFabRows + 1] = {};
    for (int i = 0; i < kFabRows; ++i)
        longOpts[i] = {kFabTable[i].name, required_argument, nullptr, kLongBase + i};
    bool anyOption = false, replace = false, add = false, notImplemented = false;
    optind = 0;  // a full new scan, also when called again
    int c;
    while ((c = getopt_long(argc, argv, "d:f:o:arx:vh", longOpts, nullptr)) != -1) {
        anyOption = true;
        switch (c) {
        case 'd': cmd.var = optarg; break;
        case 'f': cmd.format = optarg; break;
        case 'o': cmd.out = optarg; break;
        case 'a': add = true; break;
        case 'r': replace = true; break;
        case 'x': notImplemented = true; break;
        case 'v': return cmd.mode = FAB_VERSION;
        default:
            if (c < kLongBase || c >= kLongBase + kFabRows)
                return cmd.mode = FAB_USAGE;  // -h, or an option outside the list
            // The value points into argv and is not copied, so argv must outlive cmd. When an
            // option is repeated, the last value wins.
            cmd.values[c - kLongBase] = optarg;
        }
    }
    // By default glibc moves the file names behind the options, so what remains from optind on is
    // their count. The tests below rank the modes: -d with -o shows into that file, -o alone
    // creates, and -r comes before -a. A single file name without options shows the record, but
    // with just -f it leads to the usage text.
    int args = argc - optind;
    if (argc <= 1)
        return cmd.mode = FAB_USAGE;
    // Each mode takes exactly its own file names; a stray one is no guess.
    if (cmd.var || (args == 1 && !anyOption))
        cmd.mode = args == 1 ? FAB_SHOW : FAB_USAGE;
    else if (cmd.out)
        cmd.mode = args == 0 ? FAB_CREATE : FAB_USAGE;
    else if (replace)
        cmd.mode = args == 1 ? FAB_REPLACE : FAB_USAGE;
    else if (add)
        cmd.mode = args == 1 ? FAB_ADD : FAB_USAGE;
    else if (notImplemented)
        cmd.mode = FAB_NOT_IMPLEMENTED;
    else
        cmd.mode = FAB_USAGE;
    // These modes were chosen with exactly one name left, so argv[optind] exists.
    if (cmd.mode == FAB_SHOW || cmd.mode == FAB_REPLACE || cmd.mode == FAB_ADD)
        cmd.file = argv[optind];
    return cmd.mode;
}

int fabMain(int argc, char** argv) {
    const char* base = argc > 0 && argv[0] ? argv[0] : "fabstamp";
    if (const char* slash = std::strrchr(base, '/'))
        base = slash + 1;
    FabCtx ctx;
    // The defaults come first because both the usage text and fabCreate receive them through ctx.
    fabLoadDefaults(ctx);
    FabCmd cmd;
    switch (fabParseArgs(argc, argv, cmd)) {
    case FAB_VERSION: std::printf("%s version 1.0\n", base); return kFabFail;
    case FAB_USAGE: fabUsage(stderr, base, ctx); return kFabFail;
    case FAB_NOT_IMPLEMENTED:
        // A request not carried out is no success.
        std::printf("Sorry, not implemented\n");
        return kFabFail;
    default: break;
    }
    // This copies pointers, not text, and relies on both arrays having the same layout, one entry
    // for each table row.
    std::memcpy(ctx.values, cmd.values, sizeof ctx.values);
    switch (cmd.mode) {
    case FAB_SHOW: return showMode(ctx, cmd);
    case FAB_CREATE: {
        auto buf = std::make_unique<FabBuffer>();
        // The output path is not opened until the whole record has been built.
        if (fabCreate(ctx, *buf) != 0)
            return kFabFail;
        return fabWriteRecord(ctx, cmd.out, *buf);
    }
    case FAB_REPLACE:
    case FAB_ADD: return editMode(ctx, cmd);
    default: return kFabFail;
    }
}
