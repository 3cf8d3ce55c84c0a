// OS mode and the debug print.
#include "mosk_osmode.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {

// A file that can't be opened means the main image, without a message. Empty or unknown content
// gives the same answer but is logged.
int GetCurrentOsMode() {
    int fd = open(MOSK_OSMODE_PATH, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return OS_VELK;
    char text[16] = {};
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n < 0)
        n = 0;
    text[n] = '\0';
    // Cuts at the first blank or line end, so "1\n" compares equal to "1".
    text[std::strcspn(text, " \t\r\n")] = '\0';
    if (std::strcmp(text, "1") == 0 || std::strcmp(text, "OS_VELKR") == 0)
        return OS_VELKR;
    if (std::strcmp(text, "0") != 0 && std::strcmp(text, "OS_VELK") != 0)
        syslog(LOG_WARNING, "%s holds no OS mode; taking the main image\n", MOSK_OSMODE_PATH);
    return OS_VELK;
}

// Prints to stderr and returns the number of characters written, or -1 on an error.
int nprintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = std::vfprintf(stderr, format, ap);
    va_end(ap);
    return n < 0 ? -1 : n;
}

}  // extern "C"
