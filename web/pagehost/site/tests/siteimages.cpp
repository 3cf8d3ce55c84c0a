// Prints the site's images, one a line: URL, data type number and the bytes
// in hexadecimal, for the system tests to compare what the server sends.
#include <cstdio>

#include "ph_site.h"

int main() {
    size_t count = 0;
    const SiteImage* images = siteImages(&count);
    for (size_t i = 0; i < count; i++) {
        std::printf("%s %d ", images[i].url, static_cast<int>(images[i].type));
        for (char c : images[i].bytes)
            std::printf("%02x", static_cast<unsigned char>(c));
        std::printf("\n");
    }
    return 0;
}
