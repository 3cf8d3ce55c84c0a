// Settings getters, commits and the image codec, each beside its reference:
// a getter beside a plain memcpy of the block and one semop pair; a commit
// from the setter to both partitions written beside two plain 131,084-byte
// writes to the same files; image encode and decode beside a memcpy of the
// image. The program runs in IPC and mount namespaces of its own (private
// /tmp and /var), so it never meets a real record or socket.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cfg_image.h"
#include "mosk_cfg.h"
#include "prefsd.h"

namespace {

// Both paths lie on the tmpfs that privateNamespaces mounts over /tmp, so the partition files are
// held in memory and vanish with the mount namespace.
const char* const kPrimary = "/tmp/bench-mtd3";
const char* const kBackup = "/tmp/bench-mtd7";

// Runs before main, so no benchmark can touch a path or an IPC object of the host. The tree is
// made private before the two tmpfs mounts, as otherwise they could propagate back to the host's
// mount namespace. Any failure ends the program instead of going on with the host's /tmp and /var.
__attribute__((constructor)) void privateNamespaces() {
    if (unshare(CLONE_NEWIPC | CLONE_NEWNS) < 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
        mount("bench-tmp", "/tmp", "tmpfs", 0, "mode=1777") < 0 ||
        mount("bench-var", "/var", "tmpfs", 0, "mode=0755") < 0) {
        std::perror("bench_prefsd: private namespaces (run as root)");
        std::exit(1);
    }
}

// Fills the file with 256 KiB of 0xFF, the state of erased flash, which leaves room for one image
// of 131,084 bytes. O_TRUNC drops whatever an earlier call left.
void makePartition(const char* path) {
    std::vector<uint8_t> erased(256 * 1024, 0xFF);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, erased.data(), erased.size()) < 0)
        std::abort();
    close(fd);
}

// One prefsd, served on this thread.
struct Daemon {
    PrefsdState st;
    // The partitions and their paths must be ready before loadPhoneConfig, which comes last
    // because it also needs the state, the shared record, the semaphores and the socket.
    Daemon() {
        makePartition(kPrimary);
        makePartition(kBackup);
        st.primaryPartition = kPrimary;
        st.backupPartition = kBackup;
        if (prefsd_allocState(st) != PREFSD_OK || createShmCfg(st) != PREFSD_OK ||
            createSemaphores(st) != PREFSD_OK || createCfgSocket(st) != PREFSD_OK)
            std::abort();
        loadPhoneConfig(st);
    }
    // The state is freed last, since the three calls before it still work on it.
    ~Daemon() {
        closeCfgSocket(st);
        deleteShmCfg(st);
        deleteSemaphores(st);
        prefsd_freeState(st);
    }
    // Until the commit's connection was accepted, served and has gone.
    void serveCommit() {
        // clientCount is zero both before the connection is accepted and after it has gone; this
        // flag tells the two apart. A commit not finished within 1000 passes aborts the program.
        bool seen = false;
        for (int i = 0; i < 1000; ++i) {
            prefsd_servePass(st, 100);
            if (st.clientCount > 0)
                seen = true;
            else if (seen)
                return;
        }
        std::abort();
    }
};

// Built on the first call and shared by the benchmarks from then on, so the set-up cost falls
// outside the timed loops as long as the call stands before them.
Daemon& daemon() {
    static Daemon d;
    return d;
}

void BM_GetUSBSettings(benchmark::State& state) {
    // Called only for its effect: the getter takes no daemon argument, yet the record it reads has
    // to exist first.
    daemon();
    USBSettings u;
    for (auto _ : state) {
        benchmark::DoNotOptimize(getUSBSettings(&u));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GetUSBSettings);

void BM_MemcpyUSBBlock(benchmark::State& state) {
    // Reads the shared record directly, without a semaphore, which gives the bare copy cost to
    // hold against the getter.
    PhoneConfig* rec = daemon().st.shared;
    USBSettings u;
    for (auto _ : state) {
        std::memcpy(&u, &rec->usb, sizeof u);
        benchmark::DoNotOptimize(&u);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyUSBBlock);

void BM_GetSCCPSettings(benchmark::State& state) {
    daemon();
    static SCCPSettings s;
    for (auto _ : state) {
        benchmark::DoNotOptimize(getSCCPSettings(&s));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GetSCCPSettings);

void BM_MemcpySCCPBlock(benchmark::State& state) {
    PhoneConfig* rec = daemon().st.shared;
    static SCCPSettings s;
    for (auto _ : state) {
        std::memcpy(&s, &rec->sccp, sizeof s);
        benchmark::DoNotOptimize(&s);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpySCCPBlock);

void BM_SemopPair(benchmark::State& state) {
    int semid = daemon().st.semid;
    for (auto _ : state) {
        // Takes semaphore 3 and gives it back, so its value is the same after each iteration. With
        // SEM_UNDO the kernel also keeps an adjustment per process, which is part of the cost
        // measured; the two adjustments cancel out.
        sembuf lock{3, -1, SEM_UNDO};
        sembuf unlock{3, 1, SEM_UNDO};
        semop(semid, &lock, 1);
        semop(semid, &unlock, 1);
    }
}
BENCHMARK(BM_SemopPair);

void BM_CommitSetterToBothPartitions(benchmark::State& state) {
    Daemon& d = daemon();
    USBSettings u;
    getUSBSettings(&u);
    for (auto _ : state) {
        // Changes the block each time, so no commit repeats the settings of the one before.
        ++u.ipAddr;
        if (!setUSBSettings(&u))
            std::abort();
        // The setter returns before its commit is served, because the daemon runs on this same
        // thread. Serving it here puts both halves in the timed figure.
        d.serveCommit();
    }
}
BENCHMARK(BM_CommitSetterToBothPartitions)->Unit(benchmark::kMicrosecond);

void BM_TwoPlainPartitionWrites(benchmark::State& state) {
    daemon();
    std::vector<uint8_t> img(kCfgImageMaxSize, 0x5A);
    for (auto _ : state) {
        for (const char* p : {kPrimary, kBackup}) {
            // Opened without O_TRUNC, so the file keeps its 256 KiB and only its head is
            // overwritten. Open and close are timed along with the write.
            int fd = open(p, O_WRONLY);
            if (fd < 0 || pwrite(fd, img.data(), img.size(), 0) != static_cast<ssize_t>(img.size()))
                std::abort();
            close(fd);
        }
    }
}
BENCHMARK(BM_TwoPlainPartitionWrites)->Unit(benchmark::kMicrosecond);

struct ImageFixture {
    // Zeroed by calloc before the constructor body sets the defaults. The members are initialised
    // in the order declared, so the record and the buffer both exist when the image is built.
    PhoneConfig* rec = static_cast<PhoneConfig*>(std::calloc(1, sizeof(PhoneConfig)));
    std::vector<uint8_t> img = std::vector<uint8_t>(kCfgImageMaxSize);
    size_t size = 0;
    ImageFixture() {
        cfgInitDefaults(*rec);
        size = cfgBuildImage(*rec, CFG_FORM_FLASH, img.data(), img.size());
    }
};

ImageFixture& image() {
    static ImageFixture f;
    return f;
}

void BM_ImageEncode(benchmark::State& state) {
    ImageFixture& f = image();
    // Sized for the largest image, while the throughput below counts f.size, the bytes the
    // fixture's image really takes.
    std::vector<uint8_t> out(kCfgImageMaxSize);
    for (auto _ : state)
        benchmark::DoNotOptimize(cfgBuildImage(*f.rec, CFG_FORM_FLASH, out.data(), out.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.size));
}
BENCHMARK(BM_ImageEncode);

void BM_ImageDecode(benchmark::State& state) {
    ImageFixture& f = image();
    // Decodes into a record of its own, so the fixture's record stays as the encoder benchmark
    // expects it.
    auto* rec = static_cast<PhoneConfig*>(std::calloc(1, sizeof(PhoneConfig)));
    for (auto _ : state)
        benchmark::DoNotOptimize(cfgReadImage(*rec, f.img.data(), f.size, "bench"));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.size));
    std::free(rec);
}
BENCHMARK(BM_ImageDecode);

void BM_MemcpyImage(benchmark::State& state) {
    ImageFixture& f = image();
    std::vector<uint8_t> out(f.size);
    for (auto _ : state) {
        std::memcpy(out.data(), f.img.data(), f.size);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.size));
}
BENCHMARK(BM_MemcpyImage);

}  // namespace
