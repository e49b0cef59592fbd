// sonaris-cli tool, run as a child process on small generated files.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/audio_decode.h"
#include "audio/audio_write.h"

namespace fs = std::filesystem;
using namespace snx;

namespace {

// Exit code and captured standard output of one child run; the status stays -1 when popen fails or
// the child does not exit normally.
struct ToolResult {
    int status = -1;
    std::string out;
};

// Runs the CLI's tool subcommand through the shell with standard error thrown away, reading
// standard output in 4096-byte chunks until end of file; the arguments go into the command as
// given, so callers wrap paths with q.
ToolResult run_tool(const std::string& args) {
    const std::string cmd = std::string(SONARIS_CLI) + " tool " + args + " 2>/dev/null";
    ToolResult r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // pclose hands back the wait status, which WIFEXITED and WEXITSTATUS turn into the exit code.
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// A two-channel noise-and-tone file; `delay` zero samples in front, scaled by `gain`.
void write_music(const fs::path& p, std::int64_t frames, std::int64_t delay = 0, double gain = 1.0) {
    std::vector<float> s(static_cast<std::size_t>(frames) * 2, 0.0f);
    // A fixed seed, so every call draws the same noise sequence and two files written with the
    // same frame count differ only by delay and gain.
    std::uint32_t state = 12345;
    // The loop ends once i + delay reaches frames, so the first delay frames stay zero and the
    // tail is cut; for example 132300 frames with delay 1000 hold 131300 frames of signal.
    for (std::int64_t i = 0; i + delay < frames; ++i) {
        for (int c = 0; c < 2; ++c) {
            state = state * 1664525u + 1013904223u;
            // The top 24 bits of the state scaled to [0, 1), centred on zero and scaled to a range
            // of ±0.2.
            const double noise = (double(state >> 8) / double(1u << 24) - 0.5) * 0.4;
            const double tone = 0.1 * std::sin(2 * M_PI * (220 + 110 * c) * double(i) / 44100);
            s[std::size_t(2 * (i + delay) + c)] = float((noise + tone) * gain);
        }
    }
    fs::create_directories(p.parent_path());
    audio::write_wav(p, {s.data(), frames, 2}, 44100, "FLOAT");
}

// Each test gets its own emptied folder with an out subfolder ready for the outputs.
fs::path dir_for(const std::string& name) {
    const fs::path d = fs::path(SONARIS_TEST_TMP) / ("cli_tool_" + name);
    fs::remove_all(d);
    fs::create_directories(d / "out");
    return d;
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

TEST(CliTool, AlignWritesTheDifferenceAndTheAlignedFile) {
    const fs::path d = dir_for("align");
    write_music(d / "mix.wav", 3 * 44100);
    // The instrument file is the mix's own signal shifted by 1000 frames and halved, so once it is
    // aligned and inverted against the mix, the difference should be near silence.
    write_music(d / "inst.wav", 3 * 44100, 1000, 0.5);
    const ToolResult r = run_tool("align " + q(d / "mix.wav") + " " + q(d / "inst.wav") + " --base " + q(d) +
                                  " --out " + q(d / "out") + " --db High --save-aligned --wav-type FLOAT --format WAV");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Files 1/1 File 1:  \"mix.wav\"\nFiles 1/1 File 2:  \"inst.wav\"\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nProcess complete\nTime Elapsed: "), std::string::npos);
    const audio::DecodedAudio diff = audio::decode_audio(d / "out" / "mix_(Inverted).wav");
    ASSERT_EQ(diff.frames, 3 * 44100);
    double peak = 0;
    // The first 2000 and the last 6000 frames are skipped, around the shift and the cut tail,
    // where the two files cannot cancel.
    for (std::int64_t i = 2000; i < diff.frames - 6000; ++i) peak = std::max(peak, double(std::fabs(diff.channel(0)[i])));
    EXPECT_LT(peak, 1e-3);
    EXPECT_TRUE(fs::exists(d / "out" / "inst_(Aligned).wav"));
}

TEST(CliTool, RefusalsAndTooFewFiles) {
    const fs::path d = dir_for("refuse");
    write_music(d / "a.wav", 44100);
    // Exit status 2 is the refusal both for too few inputs and for an unknown tool name.
    EXPECT_EQ(run_tool("align " + q(d / "a.wav") + " --base " + q(d)).status, 2);  // one input
    EXPECT_EQ(run_tool("warp " + q(d / "a.wav") + " --base " + q(d)).status, 2);   // no such tool
    const ToolResult one = run_tool("ensemble " + q(d / "a.wav") + " --base " + q(d) + " --out " + q(d / "out"));
    EXPECT_EQ(one.status, 2);
    EXPECT_NE(one.out.find("Not enough files to process.\n"), std::string::npos);
    // The ensemble refusal leaves the out folder empty.
    EXPECT_TRUE(fs::is_empty(d / "out"));
}

TEST(CliTool, MatchWritesTheMatchedTarget) {
    const fs::path d = dir_for("match");
    write_music(d / "target.wav", 2 * 44100, 0, 0.3);
    // The reference is shifted 500 frames and has three times the target's gain.
    write_music(d / "reference.wav", 2 * 44100, 500, 0.9);
    const ToolResult r = run_tool("match " + q(d / "target.wav") + " " + q(d / "reference.wav") + " --base " + q(d) +
                                  " --out " + q(d / "out") + " --format WAV --wav-type PCM_16");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Files 1/1 Target:  \"target.wav\"\nFiles 1/1 Reference:  \"reference.wav\"\n\n"
                         "Files 1/1 Processing...  Done!\n"),
              std::string::npos)
        << r.out;
    const audio::DecodedAudio out = audio::decode_audio(d / "out" / "target_(Matched).wav");
    EXPECT_EQ(out.frames, 2 * 44100);
    // The matched file keeps the target's length and is written with the requested PCM_16 subtype.
    EXPECT_EQ(out.source_bits, 16);
}
