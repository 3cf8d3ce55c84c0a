/*
 * Builds the sandbox the tests run in, in two layers. Once per suite it makes a temporary folder
 * with two blank partition files, attaches the flash model to it and starts the devio server; each
 * case then gets a fresh root, a cleared Cfg that points into it and a log kept in memory. Flash
 * content therefore carries over between the cases of a suite, while files do not. At the end the
 * server stops before the flash is detached, and the folder goes last.
 */
#include "ifl_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "devio_server.h"
#include "flash.h"

std::string IflTest::dir_;

void IflTest::SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/ifl.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    mkdir((dir_ + "/mtd").c_str(), 0755);
    // The link is relative, so mtdblock/5 and mtd/5 in this folder are the same file.
    ASSERT_EQ(symlink("mtd", (dir_ + "/mtdblock").c_str()), 0);
    std::vector<uint8_t> ff(kPartSize, 0xFF);
    for (int p : {4, 5}) {
        std::string f = dir_ + "/mtd/" + std::to_string(p);
        int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_EQ(write(fd, ff.data(), ff.size()), static_cast<ssize_t>(ff.size()));
        close(fd);
    }
    ASSERT_EQ(flash_attach(dir_.c_str()), 2);
    std::string sock = dir_ + "/devio.sock";
    ASSERT_EQ(devioServer_start(sock.c_str()), 0);
    setenv("DEVIO_SOCKET", sock.c_str(), 1);
}

void IflTest::TearDownTestSuite() {
    devioServer_stop();
    flash_detach();
    std::string cmd = "rm -rf " + dir_;
    (void)!std::system(cmd.c_str());
}

void IflTest::SetUp() {
    static int n = 0;
    root_ = dir_ + "/r" + std::to_string(++n);
    std::string var = root_ + "/var";
    // mkdir makes one level at a time, so each parent stands before its children; the empty entry
    // is the root itself.
    for (const char* d : {"", "/etc", "/var", "/var/upgtmp", "/var/fwdnld", "/fwdnld"})
        mkdir((root_ + d).c_str(), 0755);
    // Must come before ifl_setPaths, or the paths it sets would be wiped.
    std::memset(&Cfg, 0, sizeof Cfg);
    ASSERT_EQ(ifl_setPaths(root_.c_str(), "/dev", var.c_str()), 0);
    std::snprintf(Cfg.blockPrefix, sizeof Cfg.blockPrefix, "%s", dir_.c_str());
    std::snprintf(Cfg.version, sizeof Cfg.version, "%s", "9.1.2");
    log_ = open_memstream(&logBuf_, &logLen_);
    Cfg.out = log_;
    logTaken_ = 0;
}

void IflTest::TearDown() {
    Cfg.out = nullptr;
    // Closing the stream brings logBuf_ up to date, so the buffer may be freed only afterwards.
    std::fclose(log_);
    std::free(logBuf_);
    logBuf_ = nullptr;
}

std::string IflTest::log() {
    // open_memstream updates the pointer and the length only on a flush or close.
    std::fflush(log_);
    std::string s(logBuf_ + logTaken_, logLen_ - logTaken_);
    logTaken_ = logLen_;
    return s;
}

std::string IflTest::build(const std::string& name, const std::string& specBody) {
    std::string out = root_ + "/" + name;
    std::string spec = "{\"out\": \"" + out + "\", " + specBody + "}";
    std::string specFile = root_ + "/" + name + ".json";
    writeFile(specFile, spec);
    std::string cmd = std::string("python3 ") + HANDSET_LOADBUILD_PY + " " + specFile;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << spec;
    unlink(specFile.c_str());
    return out;
}

std::string IflTest::image(const std::string& name, uint32_t length, int seed) {
    std::string out = root_ + "/" + name;
    std::string cmd = std::string("python3 ") + HANDSET_LOADBUILD_PY + " image '{\"out\": \"" + out +
                      "\", \"length\": " + std::to_string(length) + ", \"seed\": " + std::to_string(seed) + "}'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return out;
}

std::vector<uint8_t> IflTest::readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

void IflTest::writeFile(const std::string& path, const std::string& data, int mode) {
    // Unlinking first gives a new file, so an old link is replaced and not written through.
    unlink(path.c_str());
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // open() applies the umask to the mode; this sets the exact bits.
    fchmod(fd, static_cast<mode_t>(mode));
    close(fd);
}

std::vector<uint8_t> IflTest::partition(int n) { return readFile(dir_ + "/mtd/" + std::to_string(n)); }

void IflTest::fillPartition(int n, const std::vector<uint8_t>& data) {
    // Bytes after the data read as erased flash. The data must not be longer than kPartSize.
    std::vector<uint8_t> all(kPartSize, 0xFF);
    std::copy(data.begin(), data.end(), all.begin());
    int fd = open((dir_ + "/mtd/" + std::to_string(n)).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
    close(fd);
}
