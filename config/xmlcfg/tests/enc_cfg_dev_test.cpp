// The file key read from the hardware generator's device, served by the
// board's device server with the random-number driver and its model in this
// process: each seal takes 32 bytes, eight words, and without the device the
// key fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "devio_server.h"
#include "encfile.h"
#include "kapi.h"
#include "rng_model.h"
#include "xmlcfg_test_util.h"

using namespace xmlcfgtest;

namespace {

constexpr uint32_t kSeed = 0x5eed1234u;

Bytes unwrapKey(const Bytes& c) {
    unsigned char* out = nullptr;
    unsigned int len = 0;
    EXPECT_EQ(EncFile_aes128Cbc(false, testKey().bytes, testKey().bytes + 16, c.data() + 4, 48, &out, &len), 0);
    Bytes b(out, out + len);
    EncFile_free(out, len);
    return b;
}

class EncCfgDevice : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/enccfg-dev.XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::string sock = dir_ + "/devio.sock";
        ASSERT_EQ(devioServer_start(sock.c_str()), 0);
        setenv("DEVIO_SOCKET", sock.c_str(), 1);
    }
    static void TearDownTestSuite() {
        devioServer_stop();
        rmdir(dir_.c_str());
    }
    void TearDown() override {
        kapi_module_unload("omap_rng");
        rngModel_detach();
    }
    // The generator from its seed, with the driver loaded on it.
    static void boot() {
        kapi_module_unload("omap_rng");
        ASSERT_EQ(rngModel_attachSeeded(kSeed, 0), 0);
        ASSERT_EQ(kapi_module_load("omap_rng", ""), 0);
    }
    static std::string dir_;
};
std::string EncCfgDevice::dir_;

TEST_F(EncCfgDevice, EachSealReadsItsFileKeyEightWordsFromTheDevice) {
    // What the driver gives first after its load, read straight from it.
    boot();
    kapi_open_file* f = nullptr;
    ASSERT_EQ(kapi_open("/dev/omap_rng", O_RDONLY, &f), 0);
    Bytes first(32), second(32);
    ASSERT_EQ(kapi_read(f, reinterpret_cast<char*>(first.data()), 32), 32);
    ASSERT_EQ(kapi_read(f, reinterpret_cast<char*>(second.data()), 32), 32);
    kapi_release(f);

    boot();
    const uint64_t before = rngModel_state().words;
    const Bytes a = sealText("<a/>"), b = sealText("<a/>");
    EXPECT_EQ(rngModel_state().words - before, 16u);
    EXPECT_EQ(unwrapKey(a), first);
    EXPECT_EQ(unwrapKey(b), second);
    EXPECT_NE(a, b);
}

TEST_F(EncCfgDevice, WithoutTheDeviceTheKeyFailsAndNothingIsWritten) {
    XmlCfgBuffer c;
    const uint8_t plain[4] = {1, 2, 3, 4};
    EXPECT_EQ(encCfgSeal(testKey(), plain, sizeof plain, c), ENCCFG_KEY_FAILED);
    EXPECT_EQ(c.len, 0u);
    xmlCfgBufferFree(c);
}

}  // namespace
