// The programs start with the OpenMP threads' busy-wait shortened, unless the user set it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string run_probe(const std::string& env, const std::string& args = "'two words' --flag") {
    const std::string cmd = env + " " OPENMP_WAIT_PROBE " " + args + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

TEST(OpenMpWait, SetWhenUnsetAndLeftAsTheUserSetIt) {
    const struct {
        const char* env;
        const char* seen;
    } rows[] = {
        {"env -u GOMP_SPINCOUNT -u OMP_WAIT_POLICY", "spin=10000 policy=-"},
        {"env -u OMP_WAIT_POLICY GOMP_SPINCOUNT=5", "spin=5 policy=-"},
        {"env -u GOMP_SPINCOUNT OMP_WAIT_POLICY=active", "spin=- policy=active"},
        {"env GOMP_SPINCOUNT=0 OMP_WAIT_POLICY=passive", "spin=0 policy=passive"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(run_probe(r.env), std::string(r.seen) + " [two words] [--flag]\n") << r.env;
    // a command that only prints is not started again
    EXPECT_EQ(run_probe("env -u GOMP_SPINCOUNT -u OMP_WAIT_POLICY", "models --x"), "spin=- policy=- [models] [--x]\n");
}

}  // namespace
