// A test root for imageflip's modules: the prefixes in the test's folder, the
// flash model (partitions 4 and 5) in the test process behind devio, the
// messages captured, and loadbuild for archives and images.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imageflip.h"

inline constexpr uint32_t kPartSize = 4 * 0x10000;  // 4 erase blocks a partition

class IflTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // What the modules logged since the case began (or the last take).
    std::string log();
    // Runs loadbuild.py with a JSON spec; its "out" is made absolute in the
    // case's folder. Returns the path.
    std::string build(const std::string& name, const std::string& specBody);
    std::string image(const std::string& name, uint32_t length, int seed);
    static std::vector<uint8_t> readFile(const std::string& path);
    static void writeFile(const std::string& path, const std::string& data, int mode = 0644);
    std::vector<uint8_t> partition(int n);  // the partition's whole content
    void fillPartition(int n, const std::vector<uint8_t>& data);

    static std::string dir_;  // the suite's folder: dev/ flash model, root/, var/
    std::string root_;        // the root prefix of the case
    FILE* log_ = nullptr;
    char* logBuf_ = nullptr;
    size_t logLen_ = 0;
    size_t logTaken_ = 0;
};
