/*
 * Backs the page at kSramPage with host memory, either a shared mapping of a state file or a
 * zeroed heap array, and registers it through kapi_mmio_map. g_page and g_mapped record what is
 * attached, so that detach can first withdraw the page from the kernel side and then free it by
 * the matching call. Detaching twice does nothing.
 */
#include "cookie_sram.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bootcookie.h"
#include "kapi.h"

namespace {

uint8_t* g_page = nullptr;
bool g_mapped = false;

void setMagic(uint8_t* page) {
    uint32_t m = kBootCookieMagicValue;
    std::memcpy(page + (kBootCookieMagic - kSramPage), &m, sizeof m);
}

}  // namespace

int cookieSram_attach(const char* stateFile) {
    int fd = open(stateFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -errno;
    struct stat st{};
    // Tested before ftruncate, which gives an empty file its full size and would hide that it is
    // new.
    bool fresh = fstat(fd, &st) == 0 && st.st_size == 0;
    if (ftruncate(fd, static_cast<off_t>(kSramPageSize)) < 0) {
        int e = errno;
        close(fd);
        return -e;
    }
    void* p = mmap(nullptr, kSramPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED)
        return -errno;
    g_page = static_cast<uint8_t*>(p);
    g_mapped = true;
    if (fresh)
        setMagic(g_page);
    return kapi_mmio_map(kSramPage, kSramPageSize, g_page);
}

int cookieSram_attachMemory() {
    g_page = new uint8_t[kSramPageSize]();
    g_mapped = false;
    setMagic(g_page);
    return kapi_mmio_map(kSramPage, kSramPageSize, g_page);
}

void cookieSram_detach() {
    if (!g_page)
        return;
    kapi_mmio_unmap(kSramPage);
    if (g_mapped)
        munmap(g_page, kSramPageSize);
    else
        delete[] g_page;
    g_page = nullptr;
}

uint8_t* cookieSram_page() { return g_page; }
