// FIPS test-vector files.
#include "mosk_fips.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct FieldName {
    const char* name;
    FipsTestField field;
};

// Several names share a slot: seed and xkey land in FIPS_KEY, msg in FIPS_MESSAGE. A file giving
// both "key" and "seed" is therefore refused as a duplicate.
constexpr FieldName kNames[] = {
    {"library", FIPS_LIBRARY}, {"test", FIPS_TEST},           {"test_type", FIPS_TEST_TYPE},
    {"key", FIPS_KEY},         {"seed", FIPS_KEY},            {"xkey", FIPS_KEY},
    {"key1", FIPS_KEY1},       {"key2", FIPS_KEY2},           {"key3", FIPS_KEY3},
    {"iv", FIPS_IV},           {"plaintext", FIPS_PLAINTEXT}, {"ciphertext", FIPS_CIPHERTEXT},
    {"message", FIPS_MESSAGE}, {"msg", FIPS_MESSAGE},         {"xseed", FIPS_XSEED},
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Trims in place and writes the terminator at the new end. With no trailing blanks that is *end
// itself, so the byte just past the range must be writable.
char* trim(char* begin, char* end) {
    while (begin < end && isBlank(*begin))
        ++begin;
    while (end > begin && isBlank(end[-1]))
        --end;
    *end = '\0';
    return begin;
}

}  // namespace

// Returns the length without the added terminator and hands the buffer to the caller, who releases
// it with freeFIPSTestFile. An empty file gives 0 and a one-byte buffer.
long readFIPSTestFile(const char* path, char** buffer) {
    if (!path || !buffer)
        return -1;
    *buffer = nullptr;
    // O_NONBLOCK keeps the open from hanging on a FIFO; the fstat below then turns away whatever
    // is not a regular file.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<unsigned long long>(st.st_size) > kFipsTestFileMax) {
        close(fd);
        return -1;
    }
    char* buf = static_cast<char*>(malloc(static_cast<size_t>(st.st_size) + 1));
    if (!buf) {
        close(fd);
        return -1;
    }
    size_t got = 0;
    const size_t want = static_cast<size_t>(st.st_size);
    while (got < want) {
        const ssize_t n = read(fd, buf + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    // A file that shrank after fstat, or a read error, fails the whole call instead of giving
    // partial vectors.
    if (got != want) {
        free(buf);
        return -1;
    }
    buf[got] = '\0';
    *buffer = buf;
    return static_cast<long>(got);
}

void freeFIPSTestFile(char* buffer) { free(buffer); }

// Parses in place: the fields point into buffer, which must outlive data. buffer[length] must be
// writable, as readFIPSTestFile provides, because a last line without a newline is terminated
// there. On failure data is left zeroed.
int parseFIPSTestFile(char* buffer, size_t length, fipsTestData* data) {
    if (!data)
        return -1;
    memset(data, 0, sizeof *data);
    // An embedded zero would end the string calls below in mid-line, so it is refused up front.
    if (!buffer || memchr(buffer, '\0', length))
        return -1;
    fipsTestData out{};
    char* p = buffer;
    char* const end = buffer + length;
    while (p < end) {
        char* eol = static_cast<char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        char* const lineEnd = eol ? eol : end;
        char* next = eol ? eol + 1 : end;
        char* const line = trim(p, lineEnd);
        p = next;
        if (*line == '\0' || *line == '#')
            continue;
        char* eq = strchr(line, '=');
        if (!eq)
            return -1;
        char* const name = trim(line, eq);
        // Only the first '=' splits, so "KEY = 0a=1" gives the name "KEY" and the value "0a=1".
        char* const value = trim(eq + 1, eq + 1 + strlen(eq + 1));
        // An unknown name matches no entry and its line is ignored, whereas a line without '='
        // fails the parse.
        for (const FieldName& f : kNames) {
            if (strcasecmp(name, f.name) != 0)
                continue;
            // An empty value also occupies its slot, since the pointer is set, so a second line
            // for that slot still fails.
            if (out.field[f.field])
                return -1;
            out.field[f.field] = value;
        }
    }
    *data = out;
    return 0;
}

// A missing field and an empty one both come back as null.
const char* fipsTestField(const fipsTestData* data, FipsTestField which) {
    if (!data || which < 0 || which >= FIPS_FIELD_COUNT)
        return nullptr;
    const char* v = data->field[which];
    return v && *v ? v : nullptr;
}

namespace {

std::mutex gDirLock;  // guards gUploadDir
std::string gUploadDir = kFipsUploadDir;

}  // namespace

void fipsTest_setUploadDir(const char* dir) {
    std::lock_guard<std::mutex> g(gDirLock);
    gUploadDir = dir ? dir : kFipsUploadDir;
    // The closing slash makes the prefix test in fipsTestPathAllowed end at a folder boundary:
    // "/up/" does not match "/upper/x".
    if (gUploadDir.empty() || gUploadDir.back() != '/')
        gUploadDir += '/';
}

// Allows just a single name directly inside the upload folder. The folder must be shorter than
// kFipsResultsCut, so that the cut in openFIPSResultsFile keeps the folder and at least one
// character of the name.
int fipsTestPathAllowed(const char* path) {
    if (!path)
        return 0;
    std::lock_guard<std::mutex> g(gDirLock);
    const size_t n = gUploadDir.size();
    return strncmp(path, gUploadDir.c_str(), n) == 0 && path[n] != '\0' &&
                   !strchr(path + n, '/') && n < kFipsResultsCut && strcmp(path + n, ".") != 0 &&
                   strcmp(path + n, "..") != 0
               ? 1
               : 0;
}

// The path is cut to kFipsResultsCut bytes before the suffix is added: a short "t1" becomes
// "t1_results". resultsPath is filled even when the open then fails.
FILE* openFIPSResultsFile(const char* testPath, char* resultsPath, size_t size) {
    if (!testPath)
        return nullptr;
    const std::string path = std::string(testPath, strnlen(testPath, kFipsResultsCut)) + "_results";
    if (resultsPath && size)
        snprintf(resultsPath, size, "%s", path.c_str());
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    // Truncation waits until the file is known to be regular, which O_TRUNC in the open would not
    // allow. F_SETFL with 0 then drops O_NONBLOCK, needed only for the open.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0 ||
        fcntl(fd, F_SETFL, 0) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, "w+");
    if (!f)
        close(fd);
    return f;
}
