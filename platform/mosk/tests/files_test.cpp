// Which files are the handset's, as seen from the build host (outside any
// sandbox no /etc or /usr file is, and the host's own folders never are).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "mosk_files.h"

TEST(HandsetFile, OnlyTheHandsetsFoldersAndLayersCount) {
    struct stat st{};
    // The build host shows no layers: its /etc and /usr are the host's.
    bool layers = lstat(MOSK_HANDSET_LAYERS, &st) == 0;
    struct Case {
        const char* path;
        int want;
    } cases[] = {
        {"/flash0/settings", 1}, {"/voice/prompt", 1}, {"/upgtmp/1", 1},  {"/htdocs", 1},
        {"/work/main", 0},       {"/opt/x", 0},        {"/sim/state", 0}, {"/sysroot/etc/x", 0},
        {"/", 0},                {"", 0},              {"flash0/x", 0},   {"/flash0/../work", 0},
        {"/flash0//x", 0},       {"/flash0/./x", 0},   {"/flash0/x/", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mosk_isHandsetFile(c.path), c.want) << c.path;
    EXPECT_EQ(mosk_isHandsetFile(nullptr), 0);
    if (!layers) {
        EXPECT_EQ(mosk_isHandsetFile("/etc/passwd"), 0);
        EXPECT_EQ(mosk_isHandsetFile("/usr/bin/env"), 0);
    }
}

TEST(NormalPath, AbsoluteWithoutEmptyDotOrParentParts) {
    struct Case {
        const char* path;
        int want;
    } cases[] = {
        {"/", 1},         {"/etc", 1},      {"/etc/tmpload", 1}, {"/a.b/..c/.d", 1}, {"", 0},
        {"etc", 0},       {"/etc/", 0},     {"//etc", 0},        {"/etc//x", 0},     {"/./etc", 0},
        {"/etc/.", 0},    {"/etc/..", 0},   {"/../etc", 0},      {"/etc/../x", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mosk_isNormalPath(c.path), c.want) << c.path;
    EXPECT_EQ(mosk_isNormalPath(nullptr), 0);
}
