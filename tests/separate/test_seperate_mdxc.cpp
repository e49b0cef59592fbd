// The MDX23C job with the small TFC-TDF v3 fixture networks: the chunk arithmetic, the
// chunk loop against an independent reference (tools/make_mdxc_fixtures.py), all-stems and
// two-stem outputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <ATen/ATen.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "audio/audio_decode.h"
#include "dsp/audio_tensor.h"
#include "core/errors.h"
#include "core/model_data.h"
#include "nets/tfc_tdf_v3.h"
#include "separate/engine_table.h"
#include "separate/seperate_mdxc.h"
#include "../support/snxr_reader.h"
#include "job_test_support.h"

namespace fs = std::filesystem;
using namespace snx;
using test::mdxc_record;
using test::read_wave;
using test::max_abs;

namespace {

// Each reference case is a pair here: an entry in index.json naming the case, network, segment,
// overlap and batch, and a <case>.snxr file holding the "mix" and the expected "estimate" tensors.
const fs::path kCases = fs::path(SONARIS_FIXTURES) / "mdxc";

// Keeps every console line a job writes. It must outlive the ProcessData built from it, because
// the console callback captures it by reference.
struct Log {
    std::vector<std::string> console;
};

// The cache lookup always answers a miss (no model name, empty value), and the holder drops
// whatever it is given. So every job here loads and runs its network instead of reusing sources.
ProcessData job_data(const fs::path& dir, Log& log) {
    ProcessData pd;
    pd.export_path = dir;
    pd.audio_file_base = "1_song";
    pd.audio_file = dir / "song.wav";
    pd.write_to_console = [&log](const std::string& t, const std::optional<std::string>&) { log.console.push_back(t); };
    pd.cached_model_source_holder = [](const std::string&, std::any, const std::string&) {};
    pd.cached_source_callback = [](const std::string&, const std::string&) {
        return std::pair<std::optional<std::string>, std::any>{std::nullopt, std::any()};
    };
    return pd;
}

// Uniform noise in [-0.3, 0.3), channel-major 2 x n. It is written sample-major as 32-bit float at
// 44.1 kHz. It is unseeded, so tests that compare two runs copy one written file rather than
// calling this twice.
at::Tensor write_mix(const fs::path& dir, std::int64_t n) {
    at::Tensor mix = at::rand({2, n}, at::TensorOptions().dtype(at::kFloat)) * 0.6 - 0.3;
    audio::write_wav(dir / "song.wav", mix.t().contiguous(), 44100, "FLOAT");
    return mix;
}

}  // namespace

// Worked case: hop 1024 and segment 256 give chunk 1024 x 255 = 261120, and step 261120 / 8 =
// 32640. With 7 overlaps on a 240 chunk, the step is 240 / 7 = 34 by integer division. The pad is
// the step minus (length - chunk) mod step, so it lies in [1, step].
TEST(SeperateMDXC, ChunkArithmetic) {
    struct Case {
        std::int64_t hop, seg, n, length, chunk, step, pad;
    };
    // In the second row the length is shorter than the chunk. The remainder is made non-negative
    // first: -260120 mod 32640 is 1000, so the pad is 31640. In the 500-sample row, 260 mod 34 =
    // 22, so the pad is 12.
    const Case cases[] = {
        {1024, 256, 8, 10'000'000, 261120, 32640, 32640 - ((10'000'000 - 261120) % 32640)},
        {1024, 256, 8, 1000, 261120, 32640, 32640 - ((1000 - 261120) % 32640 + 32640) % 32640},
        {16, 16, 8, 240, 240, 30, 30},   // exactly one chunk: a whole hop of padding
        {16, 16, 8, 241, 240, 30, 29},
        {16, 16, 7, 500, 240, 34, 34 - (260 % 34)},
    };
    for (const Case& c : cases) {
        const MdxcChunkPlan p = mdxc_chunk_plan(c.hop, c.seg, c.n, c.length);
        EXPECT_EQ(p.chunk, c.chunk);
        EXPECT_EQ(p.hop, c.step);
        EXPECT_EQ(p.pad, c.pad) << c.length;
        EXPECT_GE(p.pad, 1);
        EXPECT_LE(p.pad, p.hop);
        EXPECT_EQ(p.pad_before, c.chunk - c.step);
        EXPECT_EQ(p.pad_after, c.pad + c.chunk - c.step);
        // when N divides C, whole chunks tile the padded signal up to its last sample
        if (c.chunk % c.n == 0) {
            EXPECT_EQ((p.pad_before + c.length + p.pad_after - p.chunk) % p.hop, 0);
        }
    }
    // Segment 1 makes the chunk hop x 0 = 0 samples.
    EXPECT_THROW(mdxc_chunk_plan(16, 1, 8, 100), InvalidInputError);   // no samples per chunk
    // A 16-sample chunk split 50 ways gives a step of 16 / 50 = 0, which would never advance.
    EXPECT_THROW(mdxc_chunk_plan(16, 2, 50, 100), InvalidInputError);  // overlap above chunk
    // Zero overlaps would divide by zero when forming the step.
    EXPECT_THROW(mdxc_chunk_plan(16, 16, 0, 100), InvalidInputError);
}

TEST(SeperateMDXC, ChunkLoopMatchesTheReference) {
    std::ifstream in(kCases / "index.json");
    const auto index = nlohmann::json::parse(in);
    ASSERT_FALSE(index.empty());
    const fs::path dir = test::fresh_dir("mdxc_", "reference");
    for (const auto& c : index) {
        const std::string name = c["case"];
        // Each case is demixed by a fresh job whose record carries that case's segment, overlap
        // and batch size.
        auto io = test::read_snxr(kCases / (name + ".snxr"));
        auto m = mdxc_record(dir, c["network"]);
        m->mdx_segment_size = c["segment"];
        m->overlap_mdx23 = c["overlap"];
        m->mdx_batch_size = c["batch"];
        Log log;
        SeperateMDXC job(m, job_data(dir, log));
        const StemMap out = job.demix(io["mix"]);
        const at::Tensor& want = io["estimate"];
        // A two-dimensional estimate (channels x samples) means the network yields one stem. A
        // three-dimensional one stacks stems first, compared in the order the job returns them.
        if (want.dim() == 2) {
            ASSERT_EQ(out.size(), 1u) << name;
            ASSERT_EQ(out[0].second.sizes(), want.sizes()) << name;
            EXPECT_LT(max_abs(out[0].second - want), 1e-4) << name;
        } else {
            ASSERT_EQ(static_cast<std::int64_t>(out.size()), want.size(0)) << name;
            for (std::size_t i = 0; i < out.size(); ++i) {
                ASSERT_EQ(out[i].second.sizes(), want[static_cast<std::int64_t>(i)].sizes()) << name;
                EXPECT_LT(max_abs(out[i].second - want[static_cast<std::int64_t>(i)]), 1e-4) << name << " " << out[i].first;
            }
            // Stems come back in the job's stem_list order, so the first output is named after
            // stem_list[0].
            EXPECT_EQ(out[0].first, job.stem_list[0]);
        }
        EXPECT_GT(max_abs(out[0].second), 1e-6) << name;  // a real prediction, not silence
    }
}

// A chunk runner set on the job runs every batch in place of the model's network, and the
// network is then not loaded at all (its file here does not exist).
TEST(SeperateMDXC, ChunkRunnerStandsInForTheNetwork) {
    const fs::path dir = test::fresh_dir("mdxc_", "runner");
    const at::Tensor mix = at::rand({2, 777}, at::TensorOptions().dtype(at::kFloat)) * 0.6 - 0.3;
    auto own = mdxc_record(dir, "tfc_groupnorm_elu_k2_s2", 12);
    own->overlap_mdx23 = 3;
    own->mdx_batch_size = 2;
    Log log;
    const StemMap want = SeperateMDXC(own, job_data(dir, log)).demix(mix);

    // This network is built from the same configuration and weights as `own`. The runner below
    // therefore reproduces `own` exactly, apart from the 0.5 factor.
    nets::TFC_TDF_net net(nets::TfcTdfConfig::from_yaml(own->mdx_c_configs, "fixture"));
    net.load(own->model_path);
    auto absent = mdxc_record(dir, "tfc_groupnorm_elu_k2_s2", 12);
    absent->overlap_mdx23 = 3;
    absent->mdx_batch_size = 2;
    absent->model_path = dir / "absent.pth";
    SeperateMDXC job(absent, job_data(dir, log));
    std::int64_t chunks = 0;
    // The runner receives whole batches, so batch.size(0) counts chunks. Halving its output must
    // halve every stem, which shows the blend of chunk outputs is linear in the network's output.
    job.run_network = [&](const at::Tensor& batch) {
        chunks += batch.size(0);
        return net.forward(batch) * 0.5;
    };
    const StemMap got = job.demix(mix);
    // 777 samples with these settings span more than one chunk, so the blending across chunks is
    // exercised too.
    EXPECT_GT(chunks, 1);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(got.size(), 2u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first);
        ASSERT_EQ(got[i].second.sizes(), want[i].second.sizes());
        EXPECT_GT(max_abs(want[i].second), 1e-6);
        EXPECT_LT(max_abs(got[i].second - 0.5 * want[i].second), 1e-6) << got[i].first;
    }
    // without the runner the same record fails to load its network
    EXPECT_THROW(SeperateMDXC(absent, job_data(dir, log)).demix(mix), SonarisError);
}

TEST(SeperateMDXC, AllStemsWritesEveryInstrumentAndSplitsTheVocals) {
    const fs::path dir = test::fresh_dir("mdxc_", "all_stems");
    write_mix(dir, 3000);
    auto m = mdxc_record(dir, "tfc_instancenorm_relu_k4_s4");
    m->mdx_segment_size = 8;
    m->mdxnet_stem_select = "All Stems";
    m->vocal_split_model = mdxc_record(dir, "tfc_instancenorm_relu_k4_s4");
    int splits = 0;
    auto services = std::make_shared<EngineServices>();
    // The hook checks its inputs: vocals arrive sample-major (two columns) with no instrumental
    // tensor. It must run exactly once per all-stems job.
    services->vocal_split_chain = [&splits](const ModelDataPtr&, const ProcessData&, const fs::path&,
                                            const at::Tensor& vocals, const at::Tensor& inst) {
        EXPECT_EQ(vocals.size(1), 2);  // sample-major
        EXPECT_FALSE(inst.defined());
        ++splits;
    };
    Log log;
    SeperateOptions opt;
    opt.services = services;
    // make_job picks the job kind from the record, so this also checks that an MDX23C record
    // reaches the MDX23C job.
    auto job = make_job(m, job_data(dir, log), opt, services);
    EXPECT_FALSE(job->seperate().has_value());
    for (const char* stem : {"Vocals", "Drums", "Bass", "Other"}) {
        const fs::path f = dir / ("1_song_(" + std::string(stem) + ").wav");
        ASSERT_TRUE(fs::exists(f)) << stem;
        // Each of the four stems keeps the input's 3000 samples.
        EXPECT_EQ(read_wave(f).size(1), 3000) << stem;
    }
    EXPECT_EQ(splits, 1);
}

TEST(SeperateMDXC, TwoInstrumentSecondaryStemWithAndWithoutCombining) {
    const fs::path base = test::fresh_dir("mdxc_", "two_mix");
    const at::Tensor mix = write_mix(base, 2500);
    auto run = [&](bool combine) {
        const fs::path dir = test::fresh_dir("mdxc_", combine ? "two_combined" : "two_subtracted");
        // Both runs read the same copied file, because write_mix is random and a second call would
        // give a different mix.
        fs::copy_file(base / "song.wav", dir / "song.wav");
        auto m = mdxc_record(dir, "tfc_groupnorm_elu_k2_s2");
        m->mdx_segment_size = 12;
        m->mdxnet_stem_select = "Vocals";
        m->primary_stem = "Vocals";
        m->secondary_stem = "Instrumental";
        // Combining only changes the secondary stem. The primary must match between the two runs
        // to 1e-6.
        m->is_mdx_combine_stems = combine;
        Log log;
        SeperateMDXC job(m, job_data(dir, log));
        job.seperate();
        return std::make_pair(read_wave(dir / "1_song_(Vocals).wav"), read_wave(dir / "1_song_(Instrumental).wav"));
    };
    auto [voc, inst] = run(true);
    auto [voc2, inst2] = run(false);
    ASSERT_EQ(voc.sizes(), mix.sizes());
    EXPECT_LT(max_abs(voc - voc2), 1e-6);
    // off: the mixture minus the primary stem; on: the model's own second instrument
    EXPECT_LT(max_abs(inst2 - (mix - voc)), 1e-5);
    EXPECT_GT(max_abs(inst - inst2), 1e-4);
    // The job's in-memory demix on the same input shows what "combined" means: the written
    // secondary must equal the network's second stem, named "Instrumental".
    Log log;
    auto m = mdxc_record(base, "tfc_groupnorm_elu_k2_s2");
    m->mdx_segment_size = 12;
    SeperateMDXC job(m, job_data(base, log));
    const StemMap direct = job.demix(mix);
    ASSERT_EQ(direct.size(), 2u);
    EXPECT_EQ(direct[1].first, "Instrumental");
    EXPECT_LT(max_abs(inst - direct[1].second), 1e-5);
}

TEST(SeperateMDXC, StreamedRouteWritesTheSameFilesAsTheWholeArrayRoute) {
    // Plain runs decode, separate and write block by block: every stem file must be the
    // whole-array route's byte for byte, for all stems, a combined secondary (sum of the
    // other instruments), a subtracted one, and batches of several chunks.
    struct Row {
        const char* name;
        const char* net;
        std::string select;
        bool combine;
        int batch;
    };
    const std::vector<Row> rows{
        {"all stems", "tfc_instancenorm_relu_k4_s4", "All Stems", true, 1},
        {"vocals, others summed, batches of 3", "tfc_instancenorm_relu_k4_s4", "Vocals", true, 3},
        {"vocals, mix minus vocals", "tfc_groupnorm_elu_k2_s2", "Vocals", false, 2},
    };
    auto bytes = [](const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    const fs::path base = test::fresh_dir("mdxc_", "routes_mix");
    // One mix is written once and copied into both route directories, so the two routes read
    // identical bytes.
    write_mix(base, 12000);
    for (const Row& row : rows) {
        std::map<bool, std::map<std::string, std::string>> files;
        for (bool streamed : {false, true}) {
            const fs::path dir = test::fresh_dir("mdxc_", streamed ? "routes_s" : "routes_w");
            fs::copy_file(base / "song.wav", dir / "song.wav");
            auto m = mdxc_record(dir, row.net);
            m->mdx_segment_size = 8;
            m->mdx_batch_size = row.batch;
            m->mdxnet_stem_select = row.select;
            m->primary_stem = "Vocals";
            m->secondary_stem = "Instrumental";
            m->is_mdx_combine_stems = row.combine;
            m->wav_type_set = "PCM_24";
            Log log;
            SeperateMDXC job(m, job_data(dir, log));
            // is_streamed_allowed only permits the block-by-block route. ran_streamed reports
            // which route actually ran, and the test requires it to follow the permission.
            job.is_streamed_allowed = streamed;
            job.seperate();
            EXPECT_EQ(job.ran_streamed, streamed) << row.name;
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path().filename() != "song.wav") files[streamed][e.path().filename().string()] = bytes(e.path());
        }
        // Every row writes at least a primary and a secondary stem.
        EXPECT_GE(files[false].size(), 2u) << row.name;
        EXPECT_EQ(files[true].size(), files[false].size()) << row.name;
        // operator[] on the streamed map yields an empty string for a name that route did not
        // write. A missing file therefore fails the comparison instead of being skipped.
        for (const auto& [name, content] : files[false])
            EXPECT_TRUE(files[true][name] == content) << row.name << ": " << name << " differs";
    }
}
