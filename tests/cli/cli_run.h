// Runs sonaris-cli as a user runs it: a child process through sh, its standard output read as
// it comes, its standard error from a file, its exit status. Optionally a signal is sent once
// a text has appeared on its standard output.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace snx::test {

// A file's whole text ("" when it cannot be read).
inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A path as one word for sh: in single quotes, a quote in it written as '\''.
inline std::string q(const std::filesystem::path& p) {
    std::string quoted = "'";
    for (char c : p.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

struct CliResult {
    int status = -1;               // exit status; -1 when the program did not exit normally
    std::string out, err;
    bool signalled = false;        // the signal reached the running program
    double seconds_to_end = -1.0;  // from the signal to the program's end
};

struct CliRunOptions {
    std::string env;        // assignments put before the program ("A=1 B=2")
    std::string signal_at;  // send `sig` once this text is on standard output
    int sig = SIGINT;
    int limit = 600;        // a program still running after this many seconds is killed
};

inline CliResult run_cli(const std::string& args, const CliRunOptions& o = {}) {
    const std::filesystem::path err_file =
        std::filesystem::path(SONARIS_TEST_TMP) /
        ("cli_stderr_" + std::string(::testing::UnitTest::GetInstance()->current_test_suite()->name()) + "_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::string quoted_err(1, '\'');
    quoted_err.append(err_file.string()).push_back('\'');
    const std::string cmd = o.env + " exec " + std::string(SONARIS_CLI) + " " + args + " 2>" + quoted_err;
    CliResult r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(o.limit);
    clock::time_point sent_at{};
    char buf[4096];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            r.out.append(buf, static_cast<std::size_t>(n));
            if (!o.signal_at.empty() && !r.signalled && r.out.find(o.signal_at) != std::string::npos) {
                r.signalled = kill(pid, o.sig) == 0;
                sent_at = clock::now();
            }
        }
        if (clock::now() > deadline) {
            kill(pid, SIGKILL);
            break;
        }
    }
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (r.signalled) r.seconds_to_end = std::chrono::duration<double>(clock::now() - sent_at).count();
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream in(err_file, std::ios::binary);
    r.err.assign(std::istreambuf_iterator<char>(in), {});
    return r;
}

}  // namespace snx::test
