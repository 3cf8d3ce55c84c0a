// FIPS test-vector files: the file the web server takes in for an algorithm
// test, read and parsed for the security and media daemons.
#pragma once

#include <cstddef>
#include <cstdio>

// The twelve text slots of a parsed file; a slot the file does not give is null.
enum FipsTestField : int {
    FIPS_LIBRARY = 0,     // "library": "rsa" or "srtp"
    FIPS_TEST = 1,        // "test": the test id
    FIPS_TEST_TYPE = 2,   // "test_type": "single" or a Monte Carlo type
    FIPS_KEY = 3,         // "key", "seed" or "xkey"
    FIPS_KEY1 = 4,
    FIPS_KEY2 = 5,
    FIPS_KEY3 = 6,
    FIPS_IV = 7,
    FIPS_PLAINTEXT = 8,
    FIPS_CIPHERTEXT = 9,
    FIPS_MESSAGE = 10,    // "message" or "msg"
    FIPS_XSEED = 11,
    FIPS_FIELD_COUNT = 12,
};

// Points into the buffer it was parsed from.
struct fipsTestData {
    const char* field[FIPS_FIELD_COUNT];
};

constexpr size_t kFipsTestFileMax = 64 * 1024;

// Reads a regular file (never through a link) of at most kFipsTestFileMax
// bytes into a new NUL-terminated buffer: its length, or -1 (nothing allocated).
long readFIPSTestFile(const char* path, char** buffer);
void freeFIPSTestFile(char* buffer);

// Parses length bytes of buffer in place (each value is cut out with a NUL,
// so buffer holds length + 1 bytes, as readFIPSTestFile's does):
// one "name=value" a line, names in any case, spaces around the name and
// at the ends of the value dropped, blank lines and "#" lines skipped.
// 0, or -1 for a line without "=", a NUL byte, a name given twice or a
// null argument (data then holds nothing).
int parseFIPSTestFile(char* buffer, size_t length, fipsTestData* data);

// The field's value, or null when it is missing or empty.
const char* fipsTestField(const fipsTestData* data, FipsTestField which);

// Where the web server puts uploaded test files, and where the results go.
constexpr const char* kFipsUploadDir = "/htdocs/log/";
constexpr size_t kFipsResultsCut = 80;  // the test path is cut here before "_results"

// 1 when path names an entry right in the upload folder (not below it, not
// "." or ".."), so that its results file, however the path is cut, stays there.
int fipsTestPathAllowed(const char* path);
// The results file of a test path: its first kFipsResultsCut characters and
// "_results", created or emptied without following a link, a regular file
// only; null on failure. The path made is copied to resultsPath when given.
FILE* openFIPSResultsFile(const char* testPath, char* resultsPath, size_t size);
// Tests: the upload folder (null: kFipsUploadDir).
void fipsTest_setUploadDir(const char* dir);
