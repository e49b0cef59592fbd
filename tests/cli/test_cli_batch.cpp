// Large batches: shards of a sorted batch, input lists, restarts that skip finished inputs
// and the run summary; the command line run as a child process on the small ONNX network.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio_write.h"
#include "cli/batch_shards.h"
#include "core/batch_plan.h"
#include "core/errors.h"

#include "cli_run.h"

namespace fs = std::filesystem;
using snx::cli::NumberedInput;
using snx::cli::Shard;

namespace {

// Binds slurp, so every file read here is taken whole as bytes, and a file that cannot be opened
// reads as empty text instead of throwing.
const auto read_file = snx::test::slurp;

using Result = snx::test::CliResult;

// Runs the program through sh with `env` before it; with `kill_at` set, sends it `sig`
// (SIGKILL: a worker lost with its node) once that text has appeared on its standard output.
Result run(const std::string& args, const std::string& env = {}, const std::string& kill_at = {},
           int sig = SIGKILL) {
    // This wrapper defaults to SIGKILL rather than run_cli's SIGINT, so passing only a kill_at
    // text simulates a worker that dies abruptly; the stopped-run test passes SIGTERM to get a
    // stop the program can react to.
    snx::test::CliRunOptions o;
    o.env = env;
    o.signal_at = kill_at;
    o.sig = sig;
    return snx::test::run_cli(args, o);
}

using snx::test::q;

// Writes a 16-bit stereo WAV at 44100 Hz; seconds = 1.0 gives 44100 frames and 88200 interleaved
// samples.
void write_tone(const fs::path& path, double seconds, double pitch) {
    const auto frames = static_cast<std::int64_t>(seconds * 44100);
    std::vector<float> s(static_cast<std::size_t>(frames * 2));
    // pitch is a phase step in radians per frame; the second channel is quieter (0.26 instead of
    // 0.3) and 1.2 times higher, so the two channels never carry the same signal.
    for (std::int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c) s[i * 2 + c] = (0.3f - 0.04f * c) * static_cast<float>(std::sin(i * pitch * (1 + 0.2 * c)));
    // The buffer is passed with its frame count and channel count of 2, so it is read as
    // interleaved left/right pairs.
    snx::audio::write_wav(path, {s.data(), frames, 2}, 44100, "PCM_16");
}

// name -> content of every file in a folder, hidden ones included
std::map<std::string, std::string> contents(const fs::path& dir) {
    // Keys are bare file names, so two maps compare equal only when both folders hold the same
    // names with the same bytes.
    std::map<std::string, std::string> m;
    // Lists direct entries only, not subfolders, so outputs must be written flat into the folder
    // to be compared.
    for (const auto& e : fs::directory_iterator(dir)) m[e.path().filename().string()] = read_file(e.path());
    return m;
}

// Names that sort, split and quote awkwardly: spaces, non-ASCII letters, leading dashes,
// names that are prefixes of each other, a nested folder.
const std::vector<std::string> kAwkward = {
    "a.wav",          "a .wav",          "a1.wav",         "a-1.wav",       "A.wav",
    "-x.wav",         "--shard 1.wav",   "- .wav",         "song.wav",      "song (1).wav",
    "song 1.wav",     "song10.wav",      "song2.wav",      "Ünïcode.wav",   "日本語 タイトル.wav",
    "café.wav",       "cafe\xCC\x81.wav", "'quote.wav",     "semi;colon.wav", "sub/a.wav",
    "sub/-lead.wav",  "sub/z z.wav",     "zz.wav"};

// Each test gets its own folder named after the test, emptied first, so files left by an earlier
// run cannot reach contents() or a --skip-done check.
class BatchShards : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::path(SONARIS_TEST_TMP) / "cli_batch" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root);
        // in/sub exists before any test writes the nested names such as "sub/a.wav".
        fs::create_directories(root / "in" / "sub");
    }
    fs::path root;
};

}  // namespace

TEST_F(BatchShards, ShardsPartitionTheSortedBatchWhateverTheListingOrder) {
    ASSERT_EQ(kAwkward.size(), 23u);
    // Every file holds the single byte "x"; this test reads only names and numbers, never audio.
    for (const auto& n : kAwkward) std::ofstream(root / "in" / n) << "x";
    // the same batch named three ways: the folder, the files in order, the files backwards
    const std::vector<std::string> by_folder = snx::process_input_selections({(root / "in").string()}, false);
    std::vector<std::string> listed, backwards;
    for (const auto& n : kAwkward) listed.push_back((root / "in" / n).string());
    backwards.assign(listed.rbegin(), listed.rend());
    // listed[3] is "a-1.wav", given a second time; numbering must still produce 23 inputs.
    backwards.push_back(listed[3]);  // named twice: still one input
    ASSERT_EQ(by_folder.size(), 23u);

    // The folder listing is the reference: both other orders must yield identical path and number
    // at every position, so numbering depends only on the set of paths.
    const auto batch = snx::cli::number_inputs(by_folder);
    ASSERT_EQ(batch.size(), 23u);
    for (const auto& other : {listed, backwards}) {
        const auto b = snx::cli::number_inputs(other);
        ASSERT_EQ(b.size(), batch.size());
        for (std::size_t i = 0; i < b.size(); ++i) {
            EXPECT_EQ(b[i].path, batch[i].path);
            EXPECT_EQ(b[i].number, batch[i].number);
        }
    }
    // For every share count from 1 to 7, the shares must split the batch without overlap and cover
    // all of it.
    for (int n = 1; n <= 7; ++n) {
        std::map<std::string, int> owner;
        std::set<int> numbers;
        for (int k = 0; k < n; ++k) {
            // Even k numbers the forward list and odd k the reversed one, so workers that named
            // the batch differently must still agree on who owns each input.
            const auto share = snx::cli::shard_inputs(snx::cli::number_inputs(k % 2 ? backwards : listed), {k, n, ""});
            // balanced: every share holds 23/n inputs, rounded down or up
            EXPECT_GE(share.size(), 23u / n) << k << "/" << n;
            // Example: n = 7 gives 23/7 = 3 rounded down and (23+6)/7 = 4 rounded up, so each
            // share holds 3 or 4 inputs.
            EXPECT_LE(share.size(), (23u + n - 1) / n) << k << "/" << n;
            for (const auto& in : share) {
                // emplace fails only when a path was already claimed by an earlier share, and the
                // message names both shares.
                EXPECT_TRUE(owner.emplace(in.path, k).second) << in.path << " in shares " << owner[in.path] << " and " << k;
                numbers.insert(in.number);
            }
        }
        EXPECT_EQ(owner.size(), 23u) << "N = " << n;
        EXPECT_EQ(numbers.size(), 23u);
        // Numbers run from 1 to 23: they start at 1, and with 23 distinct values none is skipped.
        EXPECT_EQ(*numbers.begin(), 1);
        EXPECT_EQ(*numbers.rbegin(), 23);
    }
}

TEST_F(BatchShards, ShardOptionsAndSchedulerVariables) {
    using Env = std::map<std::string, std::string>;
    // A case with want set must be accepted with that index and count; "none" means no shard is
    // chosen at all; any other case must throw with said in the message.
    struct Case {
        std::optional<std::string> shard;
        std::optional<int> count;
        Env env;
        std::optional<std::pair<int, int>> want;  // none: refused
        std::string said;                          // part of the refusal
    };
    // An explicit --shard beats the scheduler variables; SLURM index and count are used directly;
    // an array of one starting at its own index needs --shard-count; JOB_COMPLETION_INDEX always
    // needs --shard-count; an index at or past the count is refused.
    const std::vector<Case> cases = {
        {"0/1", {}, {}, std::pair{0, 1}, ""},
        {"6/7", {}, {{"SLURM_ARRAY_TASK_ID", "2"}}, std::pair{6, 7}, ""},  // the option wins
        {{}, {}, {}, std::nullopt, "none"},
        {{}, {}, {{"SLURM_ARRAY_TASK_ID", "3"}, {"SLURM_ARRAY_TASK_COUNT", "4"}, {"SLURM_ARRAY_TASK_MIN", "0"}},
         std::pair{3, 4}, ""},
        // a task resubmitted alone is an array of one starting at its index
        {{}, {}, {{"SLURM_ARRAY_TASK_ID", "2"}, {"SLURM_ARRAY_TASK_COUNT", "1"}, {"SLURM_ARRAY_TASK_MIN", "2"}},
         std::nullopt, "starts at 2"},
        {{}, 4, {{"SLURM_ARRAY_TASK_ID", "2"}, {"SLURM_ARRAY_TASK_COUNT", "1"}, {"SLURM_ARRAY_TASK_MIN", "2"}},
         std::pair{2, 4}, ""},
        {{}, {}, {{"SLURM_ARRAY_TASK_ID", "4"}, {"SLURM_ARRAY_TASK_COUNT", "4"}}, std::nullopt, "not less than"},
        {{}, {}, {{"SLURM_ARRAY_TASK_ID", "x"}, {"SLURM_ARRAY_TASK_COUNT", "4"}}, std::nullopt, "SLURM_ARRAY_TASK_ID"},
        {{}, 5, {{"JOB_COMPLETION_INDEX", "4"}}, std::pair{4, 5}, ""},
        {{}, {}, {{"JOB_COMPLETION_INDEX", "4"}}, std::nullopt, "--shard-count"},
        {{}, 3, {{"JOB_COMPLETION_INDEX", "3"}}, std::nullopt, "not less than"},
        {{}, 3, {}, std::nullopt, "--shard-count needs"},
    };
    for (const Case& c : cases) {
        snx::cli::BatchArgs args;
        args.shard = c.shard;
        args.shard_count = c.count;
        // Stands in for getenv and returns null for names the case does not set, so choose_shard
        // is tested without touching the process environment.
        const auto env = [&](const char* name) -> const char* {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        if (c.want) {
            const auto s = snx::cli::choose_shard(args, env);
            ASSERT_TRUE(s);
            EXPECT_EQ(s->index, c.want->first);
            EXPECT_EQ(s->count, c.want->second);
        } else if (c.said == "none") {
            EXPECT_FALSE(snx::cli::choose_shard(args, env));
        } else {
            try {
                // Reaching the next line means choose_shard returned normally where a refusal was
                // expected.
                snx::cli::choose_shard(args, env);
                ADD_FAILURE() << "accepted: " << c.said;
            } catch (const snx::InvalidInputError& e) {
                EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
            }
        }
    }
    // Refused shard texts: K not below N, N of zero, negative K, no slash, non-digits, an extra
    // part, an empty half, a leading space, a plus sign, and an N beyond int range.
    for (const char* bad : {"3/3", "4/3", "1/0", "-1/2", "1", "a/b", "1/2/3", "/2", "1/", " 1/2", "1/+2",
                            "0/99999999999"})
        EXPECT_THROW(snx::cli::parse_shard(bad), snx::InvalidInputError) << bad;
}

TEST_F(BatchShards, InputListsAreUtf8LinesAndRefuseOtherText) {
    // A byte-order mark at the start, a CRLF ending, a blank line and a last line without a
    // newline; the blank line is dropped and the rest is kept as written, including the leading
    // dash.
    std::istringstream good("\xEF\xBB\xBF/music/a b.wav\r\n\n-lead.flac\n/m/\xE6\x97\xA5.wav");
    EXPECT_EQ(snx::cli::read_input_list(good, "list"),
              (std::vector<std::string>{"/music/a b.wav", "-lead.flac", "/m/\xE6\x97\xA5.wav"}));
    // The second line is each time malformed UTF-8 (a lone invalid byte, a truncated sequence, an
    // overlong form, an encoded surrogate) or holds a NUL byte.
    for (const std::string& bad : {std::string("ok.wav\n\xFF.wav\n"), std::string("ok.wav\nx\xC3\n"),
                                  std::string("ok.wav\n\xC0\xAF.wav\n"), std::string("ok.wav\n\xED\xA0\x80.wav\n"),
                                  std::string("ok.wav\na\0b.wav\n", 15)}) {
        std::istringstream in(bad);
        try {
            snx::cli::read_input_list(in, "list");
            ADD_FAILURE() << "accepted " << bad;
        } catch (const snx::InvalidInputError& e) {
            EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
        }
    }
}

// ---- the program --------------------------------------------------------------------------

namespace {

// Adds an output base folder, the small ONNX fixture and five one-second tones with awkward names,
// one of them nested.
class CliBatch : public BatchShards {
protected:
    void SetUp() override {
        BatchShards::SetUp();
        base = root / "base";
        fs::create_directories(base);
        model = fs::path(SONARIS_FIXTURES) / "onnx" / "convtdf_gn_op13.onnx";
        // Each input gets its own pitch (0.02 for the first, 0.064 for the fifth), so different
        // inputs produce different output bytes.
        for (std::size_t i = 0; i < inputs.size(); ++i) write_tone(root / "in" / inputs[i], 1.0, 0.02 + 0.011 * i);
    }
    // Creates the output folder before the run, so the bad-option test can require it to stay
    // empty.
    std::string common(const fs::path& out) const {
        fs::create_directories(out);
        return "separate --base " + q(base) + " --model " + q(model) +
               " --n-fft 2048 --dim-f 32 --dim-t 16 --compensate 1.035 --threads 1 --out " + q(out);
    }
    const std::vector<std::string> inputs = {"-dash.wav", "b b.wav", "café.wav", "sub/d.wav", "e.wav"};
    fs::path base, model;
};

nlohmann::json load_json(const fs::path& p) { return nlohmann::json::parse(read_file(p)); }

// Every output the summary names, with its size; each named once.
std::map<std::string, std::uintmax_t> summary_outputs(const nlohmann::json& s) {
    // Keys are file names only; a file the summary lists twice fails the test through
    // EXPECT_TRUE(once).
    std::map<std::string, std::uintmax_t> m;
    for (const char* list : {"done", "skipped_as_done", "failed", "not_processed"}) {
        for (const auto& input : s[list]) {
            // Inputs without an "outputs" entry contribute nothing to the map.
            if (!input.contains("outputs")) continue;
            for (const auto& o : input["outputs"]) {
                const bool once = m.emplace(fs::path(o["path"].get<std::string>()).filename().string(),
                                            o["bytes"].get<std::uintmax_t>())
                                      .second;
                EXPECT_TRUE(once) << o;
            }
        }
    }
    return m;
}

}  // namespace

TEST_F(CliBatch, ShardsTogetherWriteWhatOneRunWrites) {
    const fs::path whole = root / "whole", split = root / "split";
    // The single share 0/1 processes the whole batch; its folder is the reference for the split
    // run.
    const Result one = run(common(whole) + " --shard 0/1 --summary " + q(root / "whole.json") + " " + q(root / "in"));
    ASSERT_EQ(one.status, 0) << one.out << one.err;
    const auto reference = contents(whole);
    // Two stems for each of the five inputs.
    ASSERT_EQ(reference.size(), 2 * inputs.size());
    // the same names as the window gives them, numbered in sorted order
    for (const char* f : {"1_-dash_(Vocals).wav", "2_b b_(Instrumental).wav", "3_café_(Vocals).wav",
                          "4_e_(Instrumental).wav", "5_d_(Vocals).wav"})
        EXPECT_TRUE(reference.count(f)) << f;

    // three workers, each naming the batch its own way
    std::ofstream list(root / "list.txt");
    // The list names the inputs in reverse, to show shares do not follow the listing order.
    for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) list << (root / "in" / *it).string() << "\n";
    list.close();
    // Worker 1 names sub/d.wav before the folder that also contains it; worker 2 reads the list
    // from standard input.
    const std::vector<std::string> ways = {
        " --inputs-from " + q(root / "list.txt"),
        " -- " + q(root / "in/sub/d.wav") + " " + q(root / "in"),
        " --inputs-from - < " + q(root / "list.txt"),
    };
    for (int k = 0; k < 3; ++k) {
        const Result r = run(common(split) + " --summary " + q(root / ("s" + std::to_string(k) + ".json")) + ways[k],
                             "SLURM_ARRAY_TASK_ID=" + std::to_string(k) + " SLURM_ARRAY_TASK_COUNT=3 SLURM_ARRAY_TASK_MIN=0");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Shard " + std::to_string(k) + "/3 (from SLURM_ARRAY_TASK_ID)"), std::string::npos) << r.out;
        const auto s = load_json(root / ("s" + std::to_string(k) + ".json"));
        EXPECT_EQ(s["shard"]["index"], k);
        EXPECT_EQ(s["inputs_listed"], 5);
        // Five inputs over three shares split 2, 2, 1.
        EXPECT_EQ(s["done"].size(), k < 2 ? 2u : 1u);
    }
    // Together the three shares wrote exactly the files, and bytes, of the single run.
    EXPECT_EQ(contents(split), reference);
}

TEST_F(CliBatch, ARestartAfterAKillFinishesTheRestAndWritesNothingTwice) {
    const fs::path ref = root / "ref", out = root / "out";
    const std::string args = " --skip-done --json-progress --summary " + q(root / "summary.json") + " " + q(root / "in");
    // An uninterrupted run gives the bytes the restarted run must match.
    ASSERT_EQ(run(common(ref) + " --skip-done " + q(root / "in")).status, 0);
    const auto reference = contents(ref);

    // killed while the third input's second stem is being written
    const Result killed = run(common(out) + args, "", "File 3/5 Saving Vocals stem");
    ASSERT_TRUE(killed.signalled) << killed.out;
    EXPECT_FALSE(fs::exists(root / "summary.json"));  // a killed run writes no summary
    // Inode and modification time of each surviving file are recorded, to prove later that the
    // restart did not rewrite them.
    std::map<std::string, struct stat> before;
    for (const auto& e : fs::directory_iterator(out)) {
        struct stat st {};
        ASSERT_EQ(stat(e.path().c_str(), &st), 0);
        before[e.path().filename().string()] = st;
    }
    for (const char* f : {"1_-dash_(Vocals).wav", "1_-dash_(Instrumental).wav", "2_b b_(Vocals).wav"})
        EXPECT_TRUE(before.count(f)) << f;
    EXPECT_FALSE(before.count("5_d_(Vocals).wav"));  // killed mid-batch
    EXPECT_EQ(killed.out.find("Process complete"), std::string::npos);
    // the third input is done when its last stem was renamed before the kill landed
    const bool third_done = before.count("3_café_(Vocals).wav") && before.count("3_café_(Instrumental).wav");
    const std::size_t finished = third_done ? 3 : 2;

    const Result again = run(common(out) + args);
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(again.err.empty()) << again.err;  // expected outputs agree with what was written
    // The expected text includes a backslash before the quote, because with --json-progress the
    // message appears inside a JSON string.
    EXPECT_NE(again.out.find("Done already, skipped: \\\"" + (root / "in" / "-dash.wav").string()), std::string::npos)
        << again.out;
    // byte for byte what an uninterrupted run wrote, no part files, nothing else
    EXPECT_EQ(contents(out), reference);
    // the finished inputs were not written again
    for (const auto& [name, st] : before) {
        // Hidden files are skipped before stoul, which would throw on a leading dot;
        // stoul("3_café_(Vocals).wav") gives 3, which is compared with the number of finished
        // inputs.
        if (name.front() == '.' || std::stoul(name) > finished) continue;
        struct stat now {};
        ASSERT_EQ(stat((out / name).c_str(), &now), 0);
        // The same inode and the same nanosecond modification time mean the file was neither
        // replaced nor rewritten.
        EXPECT_EQ(now.st_ino, st.st_ino) << name;
        EXPECT_EQ(now.st_mtim.tv_nsec, st.st_mtim.tv_nsec) << name;
    }

    // the summary matches the folder
    const auto s = load_json(root / "summary.json");
    EXPECT_EQ(s["result"], "completed");
    EXPECT_EQ(s["exit_status"], 0);
    // The first skipped input is number 1, the first in sorted order.
    ASSERT_EQ(s["skipped_as_done"].size(), finished);
    EXPECT_EQ(s["skipped_as_done"][0]["number"], 1);
    EXPECT_EQ(s["done"].size(), 5 - finished);
    EXPECT_TRUE(s["failed"].empty());
    EXPECT_EQ(s["models"][0]["name"], "convtdf_gn_op13");
    EXPECT_EQ(s["settings"]["export_path"], fs::absolute(out).string());
    EXPECT_GT(s["wall_seconds"].get<double>(), 0.0);
    std::map<std::string, std::uintmax_t> folder;
    for (const auto& e : fs::directory_iterator(out)) folder[e.path().filename().string()] = e.file_size();
    // Every file in the folder appears in the summary with its exact size, and the summary names
    // nothing that is not in the folder.
    EXPECT_EQ(summary_outputs(s), folder);

    // a third run has nothing left
    const Result third = run(common(out) + args);
    EXPECT_EQ(third.status, 0) << third.err;
    // With all five inputs done, the third run only skips, yet still writes a summary.
    EXPECT_NE(third.out.find("every input is done already"), std::string::npos) << third.out;
    const auto last = load_json(root / "summary.json");
    EXPECT_EQ(last["skipped_as_done"].size(), 5u);
    EXPECT_EQ(last["inputs_in_shard"], 5);
}

TEST_F(CliBatch, SummaryNamesFailedInputsWithTheirReason) {
    // A RIFF/WAVE header followed by junk, so the file is listed as an input but cannot be
    // decoded.
    std::ofstream(root / "in" / "broken.wav") << "RIFF....WAVEnot audio";
    const fs::path out = root / "out";
    const Result r = run(common(out) + " --skip-done --summary " + q(root / "s.json") + " " + q(root / "in"));
    // One failed input among good ones ends with status 3, and the summary result is "partial".
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    const auto s = load_json(root / "s.json");
    EXPECT_EQ(s["result"], "partial");
    ASSERT_EQ(s["failed"].size(), 1u);
    EXPECT_EQ(fs::path(s["failed"][0]["input"].get<std::string>()).filename(), "broken.wav");
    EXPECT_NE(s["failed"][0]["reason"].get<std::string>().find("could not be read"), std::string::npos);
    // The five tones still finish; the one failure does not stop the batch.
    EXPECT_EQ(s["done"].size(), inputs.size());
    std::map<std::string, std::uintmax_t> folder;
    for (const auto& e : fs::directory_iterator(out)) folder[e.path().filename().string()] = e.file_size();
    EXPECT_EQ(summary_outputs(s), folder);
}

TEST_F(CliBatch, BadBatchOptionsAreRefusedAndWriteNothing) {
    const fs::path out = root / "out";
    const std::string in = " " + q(root / "in/e.wav");
    struct Case {
        std::string args, env, said;
    };
    const std::vector<Case> cases = {
        {" --shard 3/3", "", "K must be less than N"},
        {" --shard 1/0", "", "--shard K/N: N takes a whole number from 1"},
        {" --shard two", "", "--shard takes K/N"},
        {" --shard -1/4", "", "K takes a whole number from 0"},
        {" --shard 0/2 --shard-count 2", "", "not with --shard"},
        {" --inputs-from " + q(root / "missing.txt"), "", "no file"},
        {" --summary " + q(root / "no/such/folder/s.json"), "", "no folder"},
        {" --summary " + q(root), "", "is a folder"},
        {"", "JOB_COMPLETION_INDEX=1", "give the job's completions as --shard-count N"},
        {"", "SLURM_ARRAY_TASK_ID=7 SLURM_ARRAY_TASK_COUNT=4", "not less than the 4 shares"},
        {" --skip-done --set is_testing_audio=true", "", "the time prefix makes every run's names new"},
        {" --skip-done --sample-mode", "", "sample mode"},
    };
    for (const Case& c : cases) {
        const Result r = run(common(out) + " --summary " + q(root / "s.json") + c.args + in, c.env);
        // Every refusal exits with status 2.
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.out << r.err;
        // one line says why
        const std::size_t at = r.err.find(c.said);
        ASSERT_NE(at, std::string::npos) << r.err;
        // rfind finds the start of the line that holds the message, or the start of the text when
        // it is on the first line.
        const std::size_t line = r.err.rfind('\n', at);
        // That line must begin with the 22-character prefix "sonaris-cli separate: ".
        EXPECT_EQ(r.err.compare(line == std::string::npos ? 0 : line + 1, 22, "sonaris-cli separate: "), 0) << r.err;
        // A refused run writes neither outputs nor a summary.
        EXPECT_TRUE(fs::is_empty(out)) << c.args;
        EXPECT_FALSE(fs::exists(root / "s.json")) << c.args;
    }
}

TEST_F(CliBatch, AStoppedRunSummarisesWhatItDidAndWhatItLeft) {
    // a scheduler's time limit: TERM, then the run stops at its next stop point
    const fs::path out = root / "out";
    const Result r = run(common(out) + " --json-progress --skip-done --summary " + q(root / "s.json") + " " +
                             q(root / "in"),
                         "", "File 2/5 Loading model", SIGTERM);
    ASSERT_TRUE(r.signalled);
    // A stopped run exits with status 130 and still writes its summary.
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    const auto s = load_json(root / "s.json");
    EXPECT_EQ(s["result"], "stopped");
    EXPECT_EQ(s["exit_status"], 130);
    EXPECT_GE(s["done"].size(), 1u);
    // The input in progress when TERM arrived is counted either as done or as not processed, and
    // no input is failed or skipped, so the two lists together hold all five.
    EXPECT_EQ(s["done"].size() + s["not_processed"].size(), inputs.size());
    std::map<std::string, std::uintmax_t> folder;
    for (const auto& e : fs::directory_iterator(out)) folder[e.path().filename().string()] = e.file_size();
    EXPECT_EQ(summary_outputs(s), folder);
}
