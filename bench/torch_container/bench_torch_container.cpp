// Load time of a large state dict against reading the same file from disk.
//
//   bench_torch_container [size_mb=500] [repeats=3]
//
// Writes a state dict of about size_mb (float32 and float16 tensors of a few MB each) with
// Debian's python3-torch into a temporary folder, in the zip and in the legacy layout,
// then for each file reports the time of snx::pt::load against two references:
//   fresh  - read() of the whole file into a newly allocated buffer (what any loader that
//            puts the bytes into new memory must at least spend, page faults included);
//   huge   - the same into fresh memory asked for transparent huge pages, as the reader
//            allocates its large storages;
//   copy   - read() into a buffer that was already touched (the page-cache copy alone).
// The page cache is warm for all (a first read is not timed). Times are the best of the
// runs; "first" is the first load in the process.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <ATen/core/Tensor.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "formats/torch_container.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Reads the whole file into `reuse` when given, else into a freshly allocated buffer
// (with huge pages if asked).
double raw_read(const fs::path& file, char* reuse = nullptr, bool huge = false) {
    auto t0 = Clock::now();
    const std::size_t size = fs::file_size(file);
    std::unique_ptr<char, void (*)(void*)> fresh(nullptr, &std::free);
    if (!reuse) {
        void* p = nullptr;
        if (::posix_memalign(&p, std::size_t{2} << 20, size) != 0) throw std::bad_alloc();
        if (huge) ::madvise(p, size / (std::size_t{2} << 20) * (std::size_t{2} << 20), MADV_HUGEPAGE);
        fresh.reset(static_cast<char*>(p));
    }
    char* buf = reuse ? reuse : fresh.get();
    int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + file.string());
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::read(fd, buf + done, std::min<std::size_t>(size - done, 1 << 30));
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    volatile char sink = buf[size / 2];
    (void)sink;
    return seconds_since(t0);
}

double load_once(const fs::path& file, std::size_t& tensors, std::uint64_t& bytes) {
    auto t0 = Clock::now();
    snx::pt::Value v = snx::pt::load(file);
    auto named = snx::pt::tensors_of(v);
    double t = seconds_since(t0);
    tensors = named.size();
    bytes = 0;
    for (auto& [name, tensor] : named) bytes += tensor.nbytes();
    return t;
}

double best(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
    const int size_mb = argc > 1 ? std::atoi(argv[1]) : 500;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = (fs::path(tmp ? tmp : "/tmp") / "snx_bench_container_XXXXXX").string();
    if (!::mkdtemp(templ.data())) {
        std::perror("mkdtemp");
        return 2;
    }
    const fs::path dir = templ;

    // 4 MB float32 tensors and 2 MB float16 tensors, alternating, until size_mb.
    const std::string script =
        "import collections, sys, torch\n"
        "torch.manual_seed(0)\n"
        "target = int(sys.argv[1]) << 20\n"
        "sd = collections.OrderedDict(); total = 0; i = 0\n"
        "while total < target:\n"
        "    t = torch.randn(1024, 1024) if i % 2 == 0 else torch.randn(1024, 1024).half()\n"
        "    sd[f'layers.{i}.weight'] = t; total += t.numel() * t.element_size(); i += 1\n"
        "torch.save(sd, sys.argv[2] + '/zip.pth')\n"
        "torch.save(sd, sys.argv[2] + '/legacy.pth', _use_new_zipfile_serialization=False)\n";
    const fs::path script_file = dir / "make.py";
    {
        FILE* f = std::fopen(script_file.c_str(), "w");
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    std::printf("writing a %d MB state dict with /usr/bin/python3 into %s ...\n", size_mb,
                dir.c_str());
    std::fflush(stdout);
    const std::string cmd = "/usr/bin/python3 " + script_file.string() + " " +
                            std::to_string(size_mb) + " " + dir.string();
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "the generator failed (is python3-torch installed?)\n");
        fs::remove_all(dir);
        return 2;
    }

    std::printf("machine: %u hardware threads; page cache warm; best of %d runs\n",
                std::thread::hardware_concurrency(), repeats);
    std::printf("%-7s %7s %7s %7s %7s %7s %7s %7s %9s %10s %9s %9s\n", "layout", "file MB",
                "tensors", "fresh s", "huge s", "copy s", "first s", "load s", "load MB/s",
                "load/fresh", "load/huge", "load/copy");
    for (const char* name : {"zip.pth", "legacy.pth"}) {
        const fs::path file = dir / name;
        const std::size_t size = fs::file_size(file);
        std::unique_ptr<char[]> reused(new char[size]);
        raw_read(file, reused.get());  // warms the page cache and touches the buffer
        std::vector<double> fresh, huge, copy, load;
        std::size_t tensors = 0;
        std::uint64_t bytes = 0;
        for (int r = 0; r < repeats; ++r) {
            load.push_back(load_once(file, tensors, bytes));
            fresh.push_back(raw_read(file));
            huge.push_back(raw_read(file, nullptr, true));
            copy.push_back(raw_read(file, reused.get()));
        }
        const double mb = size / 1048576.0;
        const std::string layout = std::string(name).substr(0, std::string(name).find('.'));
        std::printf("%-7s %7.1f %7zu %7.3f %7.3f %7.3f %7.3f %7.3f %9.0f %10.2f %9.2f %9.2f\n",
                    layout.c_str(), mb, tensors, best(fresh), best(huge), best(copy), load.front(),
                    best(load), mb / best(load), best(load) / best(fresh),
                    best(load) / best(huge), best(load) / best(copy));
        std::fflush(stdout);
    }
    fs::remove_all(dir);
    return 0;
}
