// The FIQ routing module with the interrupt controller's model: the routing
// bit and interrupt 3 at load, both given back at unload.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "intc_model.h"
#include "kapi.h"

namespace {

// Loads and unloads the routing module against a model of the interrupt controller, then checks
// the routing bit, the owner of interrupt 3 and the log. Each test starts with an empty log and an
// attached model.
std::string klog() {
    std::vector<char> buf(64 * 1024);
    return std::string(buf.data(), kapi_log_read(buf.data(), buf.size()));
}

class FiqRoute : public ::testing::Test {
protected:
    void SetUp() override {
        kapi_log_clear();
        ASSERT_EQ(intcModel_attach(), 0);
    }
    void TearDown() override {
        // Unloading writes the level register, so the model has to stay attached until it is done.
        kapi_module_unload("fiqroute");
        intcModel_detach();
    }
};

TEST_F(FiqRoute, LoadRoutesInterruptThreeAndRequestsItAsExtFiq) {
    ASSERT_EQ(kapi_module_load("fiqroute", ""), 0);
    EXPECT_EQ(intcModel_level(3) & 1u, 1u);
    EXPECT_EQ(intcModel_level(2), 0u);
    EXPECT_EQ(intcModel_level(4), 0u);
    ASSERT_TRUE(kapi_irq_requested(3));
    ASSERT_NE(kapi_irq_name(3), nullptr);
    EXPECT_STREQ(kapi_irq_name(3), "Ext FIQ");
    kapi_irq_raise(3);
    EXPECT_EQ(kapi_irq_handled(3), 1u);
    EXPECT_NE(klog().find("<0>ext_fiq_interrupt\n"), std::string::npos);
}

TEST_F(FiqRoute, UnloadFreesTheLineAndClearsOnlyTheRoutingBit) {
    ASSERT_EQ(kapi_module_load("fiqroute", ""), 0);
    kapi_module_unload("fiqroute");
    EXPECT_FALSE(kapi_irq_requested(3));
    EXPECT_EQ(intcModel_level(3), 0u);
}

void otherHandler(int, void*, pt_regs*) {}

TEST_F(FiqRoute, ATakenLineStillLoadsAndItsOwnerKeepsItAfterUnload) {
    // Taking the line first makes the module's own request fail.
    ASSERT_EQ(request_irq(3, otherHandler, 0, "other", nullptr), 0);
    EXPECT_EQ(kapi_module_load("fiqroute", ""), 0);
    EXPECT_EQ(intcModel_level(3) & 1u, 1u);
    EXPECT_STREQ(kapi_irq_name(3), "other");
    // Both requests use a null device pointer, so freeing the line without having got it would
    // name the other owner's handler too.
    kapi_module_unload("fiqroute");
    EXPECT_STREQ(kapi_irq_name(3), "other");
    EXPECT_EQ(intcModel_level(3), 0u);
    // The line belongs to the test, so the test gives it back.
    free_irq(3, nullptr);
}

}  // namespace
