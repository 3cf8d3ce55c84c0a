// Product settings with item-key labels for the codec tests, so that the
// secret sub-tuples are written: in place while the object lives.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "product_settings.h"

class CfgTestItemKeys {
public:
    CfgTestItemKeys() {
        std::snprintf(path_, sizeof path_, "/tmp/cfgimage-prodset-%d", getpid());
        FILE* f = std::fopen(path_, "w");
        if (!f)
            return;
        std::fputs("prefsd.itemkey.adminPassword=test-admin-label-1\n"
                   "prefsd.itemkey.wlanPassword=test-wlan-label-2\n"
                   "prefsd.itemkey.preSharedKey=test-psk-label-3\n"
                   "prefsd.itemkey.wepKey=test-wep-4\n",
                   f);
        ok_ = std::fclose(f) == 0 && chmod(path_, 0600) == 0;
        prodSet_setPath(path_);
    }
    ~CfgTestItemKeys() {
        prodSet_setPath(nullptr);
        unlink(path_);
    }
    CfgTestItemKeys(const CfgTestItemKeys&) = delete;
    CfgTestItemKeys& operator=(const CfgTestItemKeys&) = delete;
    bool ok() const { return ok_; }

private:
    char path_[64] = {};
    bool ok_ = false;
};
