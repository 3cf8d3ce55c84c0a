// prefput's console on arbitrary input: the bytes split at NULs are a
// command line for the switch parser, and the whole input is what the
// console types into every table-walked editor's prompts. Every text field
// must keep its NUL inside its width, and nothing may read past a block.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "prefput.h"

namespace {

bool isText(CfgFieldKind k) {
    return k == CFG_F_TEXT || k == CFG_F_SECRET || k == CFG_F_SECRET_TEXT;
}

void checkTexts(const CfgFieldList& list, const uint8_t* block) {
    for (size_t k = 0; k < list.count; ++k) {
        const CfgField& f = list.fields[k];
        if (!isText(f.kind))
            continue;
        for (int i = 0; i < f.count; ++i)
            if (!std::memchr(block + f.offset + static_cast<size_t>(i) * f.width, 0, f.width))
                std::abort();
    }
}

void commandLine(const uint8_t* data, size_t size) {
    std::vector<std::string> words{"prefput"};
    std::string cur;
    for (size_t i = 0; i < size && words.size() < 40; ++i) {
        if (data[i] == 0) {
            words.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    words.push_back(cur);
    std::vector<const char*> argv;
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    uint32_t actions = 0;
    prefput_parseArgs(static_cast<int>(argv.size()), argv.data(), &actions);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    commandLine(data, size);
    static FILE* sink = std::fopen("/dev/null", "w");
    for (const CfgBlockTable& t : kCfgBlockTables) {
        // An exact-size copy of the input and of the block, so reads past either are caught.
        std::vector<char> input(data, data + size);
        FILE* in = fmemopen(input.empty() ? nullptr : input.data(), input.size(), "r");
        if (!in)
            continue;
        std::vector<uint8_t> block(t.blockSize, 0);
        PpConsole con{in, sink};
        pp_askFields(con, *t.fields, block.data());
        std::fclose(in);
        checkTexts(*t.fields, block.data());
    }
    return 0;
}
