/*
 * Registers the device nodes with one shared file_operations table, so a single ioctl handler
 * serves them and tells them apart by the inode's private pointer. Each ioctl is stamped and
 * queued in a bounded record, which the control command copies out and prints. Attach empties the
 * record; detach leaves it readable.
 */
#include "usb_gadget.h"

#include <cerrno>
#include <deque>
#include <iterator>
#include <mutex>
#include <sstream>

#include "kapi.h"

namespace {

constexpr size_t kKeep = 256;
const char* const kNodes[] = {"/dev/g_ether", "/dev/omap_udc"};

std::mutex g_lock;  // guards g_calls
std::deque<UsbGadgetCall> g_calls;
bool g_attached = false;

int gadget_ioctl(inode* in, file*, unsigned int cmd, unsigned long) {
    std::lock_guard<std::mutex> l(g_lock);
    // Makes room before the push, so the record never exceeds kKeep: the 257th call drops the
    // first.
    if (g_calls.size() == kKeep)
        g_calls.pop_front();
    g_calls.push_back({kapi_clock_us(), static_cast<const char*>(in->i_private), cmd});
    return 0;
}

int gadget_open(inode*, file*) { return 0; }
int gadget_release(inode*, file*) { return 0; }

file_operations makeFops() {
    file_operations f{};
    f.ioctl = gadget_ioctl;
    f.open = gadget_open;
    f.release = gadget_release;
    return f;
}
const file_operations kFops = makeFops();

}  // namespace

int usbGadget_attach() {
    if (g_attached)
        return -EBUSY;
    for (size_t i = 0; i < std::size(kNodes); ++i) {
        // The node's own path is its private data, which gadget_ioctl reads back as a string; the
        // literals outlive any registration.
        int rc = kapi_register_node(kNodes[i], &kFops, const_cast<char*>(kNodes[i]));
        if (rc < 0) {
            // Undoes only the nodes before the failing one: a failure at i = 1 unregisters index
            // 0, one at i = 0 nothing.
            while (i-- > 0)
                kapi_unregister_node(kNodes[i]);
            return rc;
        }
    }
    std::lock_guard<std::mutex> l(g_lock);
    g_calls.clear();
    g_attached = true;
    return 0;
}

void usbGadget_detach() {
    if (!g_attached)
        return;
    for (const char* n : kNodes)
        kapi_unregister_node(n);
    g_attached = false;
}

std::vector<UsbGadgetCall> usbGadget_calls() {
    std::lock_guard<std::mutex> l(g_lock);
    return {g_calls.begin(), g_calls.end()};
}

std::string usbGadget_command(const std::string& args) {
    std::istringstream in(args);
    std::string extra;
    if (in >> extra)
        return "error: usb-gadget takes no arguments\n";
    // Formats from a copy, so the lock is not held while the text is built.
    std::vector<UsbGadgetCall> calls = usbGadget_calls();
    std::ostringstream out;
    out << "ioctls " << calls.size() << "\n";
    for (const UsbGadgetCall& c : calls)
        out << c.us << " " << c.node << " " << c.code << "\n";
    return out.str();
}
