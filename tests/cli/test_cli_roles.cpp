// The table of every family in every role (tests/support/role_table.h), each row run as a
// user runs it: sonaris-cli separate as a child process on a base folder of tiny models.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../support/role_table.h"

namespace fs = std::filesystem;

namespace {

// Each embedded single quote becomes '\'' (close, escaped quote, reopen), so a value such as it's
// is passed to the shell as 'it'\''s', one intact argument.
std::string q(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class CliRoles : public ::testing::TestWithParam<snx::test::RoleRow> {};

TEST_P(CliRoles, WritesTheRowsFiles) {
    const snx::test::RoleRow& row = GetParam();
    // The denoise and de-reverb networks exist only at full size; those rows run through
    // the driver with stand-ins (test_driver's DriverRoles).
    if (row.stand_ins) GTEST_SKIP() << "needs the full-size denoise or de-reverb network";
    const fs::path root = fs::path(SONARIS_TEST_TMP) / "cli_roles" / row.name;
    fs::remove_all(root);
    const fs::path base = root / "base", out = root / "out", in = root / "in";
    // The models the row names and its song.wav input are installed under base and in before the
    // command is built.
    snx::test::install_role_models(base, in, row, false);
    fs::create_directories(out);

    std::string args = "separate --base " + q(base.string()) + " --out " + q(out.string()) + " --threads 1";
    // Ensemble rows list their members with a stem pair and an algorithm; every other row names
    // one method and one model.
    if (row.method == "Ensemble Mode") {
        args += " --ensemble";
        for (const auto& m : row.members) args += " " + q(m);
        args += " --stem-pair " + q(row.pair) + " --algorithm " + q(row.algorithm);
    } else {
        args += " --method " + q(row.method) + " --model " + q(row.model);
    }
    // The shared settings are added before the row's own, each as a separately quoted --set
    // key=value.
    for (const auto& [key, value] : snx::test::role_common_settings()) args += " --set " + q(key + "=" + value);
    for (const auto& [key, value] : row.settings) args += " --set " + q(key + "=" + value);
    args += " " + q((in / "song.wav").string());

    // Standard output and standard error go to separate files, so the row's console lines are
    // searched for in standard output only.
    const std::string cmd = std::string(SONARIS_CLI) + " " + args + " >" + q((root / "stdout").string()) + " 2>" +
                            q((root / "stderr").string());
    const int st = std::system(cmd.c_str());
    const int status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    ASSERT_EQ(status, 0) << args << "\n" << slurp(root / "stdout") << slurp(root / "stderr");
    const std::string console = slurp(root / "stdout");
    for (const std::string& line : row.console) EXPECT_NE(console.find(line), std::string::npos) << line;
    snx::test::check_role_outputs(row, out, in / "song.wav");
    // HasFailure also covers failures from check_role_outputs, so the command line and console are
    // printed once for any failure in this row.
    if (HasFailure()) ADD_FAILURE() << args << "\n" << console;
}

// Each test is named after its row's name field.
INSTANTIATE_TEST_SUITE_P(Table, CliRoles, ::testing::ValuesIn(snx::test::role_rows()),
                         [](const ::testing::TestParamInfo<snx::test::RoleRow>& info) { return info.param.name; });

}  // namespace
