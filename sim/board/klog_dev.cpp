/*
 * Registers a misc device whose read and ioctl forward to kapi_syslog; attach remembers whether
 * registration succeeded, so detach deregisters only then.
 */
#include "klog_dev.h"

#include "kapi.h"

namespace {

ssize_t klogRead(file*, char* ubuf, size_t count, loff_t*) {
    // The count is capped at 65536 before the cast, so a huge size_t cannot turn into a negative
    // int.
    int n = kapi_syslog(2, ubuf, count > 65536 ? 65536 : static_cast<int>(count));
    return n;
}

int klogIoctl(inode*, file*, unsigned int cmd, unsigned long arg) {
    if (cmd == 2)
        return -EINVAL;  // the read goes through read()
    return kapi_syslog(static_cast<int>(cmd), nullptr, static_cast<int>(arg));
}

const file_operations kFops = [] {
    file_operations f;
    f.read = klogRead;
    f.ioctl = klogIoctl;
    return f;
}();

miscdevice gDev = [] {
    miscdevice m;
    m.name = "klog";
    m.fops = &kFops;
    return m;
}();

bool gAttached = false;

}  // namespace

int klogDev_attach() {
    int rc = misc_register(&gDev);
    gAttached = rc == 0;
    return rc;
}

void klogDev_detach() {
    if (gAttached)
        misc_deregister(&gDev);
    gAttached = false;
}
