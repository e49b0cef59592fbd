// How long idle OpenMP threads busy-wait before they sleep.
//
// libgomp (the tensor library's thread pool, and FFmpeg's resampler through libsoxr) reads
// GOMP_SPINCOUNT and OMP_WAIT_POLICY once, when it is loaded, and by default an idle worker
// spins for a long while before it sleeps. Between the many short parallel regions of the
// networks that is CPU burnt for nothing, and as soon as anything else wants a core (the
// window, another run of a batch, the user's browser) the spinning thread takes it from the
// thread everyone waits for. On 2 cores a full-size Demucs run took about a quarter less CPU
// and wall time with the shorter wait; the large regions of MDX23C were unaffected.
//
// The library is loaded and initialised before main() and before any constructor of ours,
// so the setting cannot be made from inside the process. This runs from the program's
// pre-initialisation array — after the loader has mapped and relocated the libraries, before
// any of them is initialised — and, when the user has set neither variable, starts the same
// program again with GOMP_SPINCOUNT added. Only the loader's work is done twice (about 0.3 s
// for the command line, which loads the tensor library; commands that only print skip it).
// A user's own setting of either variable is left alone.
//
// Linked into the executables only: a shared library's pre-initialisation entries are not run.

#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <initializer_list>

namespace {

constexpr const char* kSpinSetting = "GOMP_SPINCOUNT=10000";

bool has_variable(char** envp, const char* name) {
    const std::size_t n = std::strlen(name);
    for (char** e = envp; e != nullptr && *e != nullptr; ++e)
        if (std::strncmp(*e, name, n) == 0 && (*e)[n] == '=') return true;
    return false;
}

// Commands that only print: starting again would cost them more than it saves.
bool only_prints(int argc, char** argv) {
    if (argc < 2) return false;
    for (const char* c : {"--help", "-h", "help", "version", "--version", "models", "settings"})
        if (std::strcmp(argv[1], c) == 0) return true;
    return false;
}

void relaunch_with_spin_setting(int argc, char** argv, char** envp) {
    if (argv == nullptr || envp == nullptr || only_prints(argc, argv)) return;
    if (has_variable(envp, "GOMP_SPINCOUNT") || has_variable(envp, "OMP_WAIT_POLICY")) return;
    // no allocation this early: the new environment lives in a fixed array; a larger
    // environment than that runs with the library's default
    constexpr std::size_t kMaxEntries = 4096;
    static char* env[kMaxEntries + 2];
    std::size_t n = 0;
    for (char** e = envp; *e != nullptr; ++e) {
        if (n == kMaxEntries) return;
        env[n++] = *e;
    }
    env[n++] = const_cast<char*>(kSpinSetting);
    env[n] = nullptr;
    static char self[4096];
    const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0 || static_cast<std::size_t>(len) >= sizeof self - 1) return;
    self[len] = '\0';
    ::execve(self, argv, env);
    // the program could not be started again (e.g. /proc missing): run on as we are
}

}  // namespace

__attribute__((used, section(".preinit_array"))) static void (*const snx_openmp_wait_entry)(int, char**, char**) =
    &relaunch_with_spin_setting;
