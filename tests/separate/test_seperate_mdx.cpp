// The MDX-Net job end to end with a small exported ConvTDF model (dim_f 32, dim_t 16,
// transform size 2048, hop 1024): stems written, back-end choice, compensation, secondary stem by
// subtraction, the denoise-model hook, the cache and stopping.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>

#include <ATen/ATen.h>

#include "core/errors.h"
#include "core/model_data.h"
#include "core/stop_token.h"
#include "audio/audio_decode.h"
#include "dsp/audio_tensor.h"
#include "separate/cached_sources.h"
#include "separate/seperate_mdx.h"
#include "job_test_support.h"

namespace fs = std::filesystem;
using namespace snx;
using test::read_wave;
using test::max_abs;

namespace {

const fs::path kModel = fs::path(SONARIS_FIXTURES) / "onnx" / "convtdf_gn_op13.onnx";

fs::path fresh_dir(const std::string& name) { return test::fresh_dir("mdx_", name); }

std::shared_ptr<ModelData> record(const fs::path& base) {
    auto m = test::job_record(base);
    m->model_path = kModel;
    m->primary_stem_native = "Vocals";
    m->is_primary_stem_only = m->is_secondary_stem_only = false;
    m->is_mdx_ckpt = false;
    m->mdx_n_fft_scale_set = 2048;  // hop is 1024 for ONNX models; the network sees 32 rows
    m->mdx_dim_f_set = 32;
    m->mdx_dim_t_set = 4;
    m->mdx_segment_size = 16;
    m->overlap_mdx = std::nullopt;
    m->compensate = 1.0;
    m->is_denoise = m->is_denoise_model = false;
    m->is_invert_spec = false;
    m->is_match_frequency_pitch = true;
    m->semitone_shift = 0;
    m->is_pitch_change = false;
    return m;
}

struct JobLog {
    std::vector<std::string> console;
    std::vector<std::string> cached;
};

ProcessData job_data(const fs::path& dir, JobLog& r, std::any cache = {}) {
    ProcessData pd;
    pd.export_path = dir;
    pd.audio_file_base = "1_song";
    pd.audio_file = dir / "song.wav";
    pd.write_to_console = [&r](const std::string& t, const std::optional<std::string>&) { r.console.push_back(t); };
    pd.cached_model_source_holder = [&r](const std::string& m, std::any, const std::string& n) {
        r.cached.push_back(m + "|" + n);
    };
    pd.cached_source_callback = [cache](const std::string&, const std::string&) {
        if (cache.has_value()) return std::pair<std::optional<std::string>, std::any>{"Test_Model", cache};
        return std::pair<std::optional<std::string>, std::any>{std::nullopt, std::any()};
    };
    return pd;
}

// Channel-major two-channel test mix, also written to <dir>/song.wav (32-bit float).
at::Tensor write_mix(const fs::path& dir, std::int64_t n = 30000) {
    at::Tensor t = at::arange(n, at::kDouble) / 44100.0;
    at::Tensor l = 0.3 * at::sin(2 * std::numbers::pi * 440 * t) + 0.1 * at::sin(2 * std::numbers::pi * 3000 * t);
    at::Tensor r = 0.25 * at::sin(2 * std::numbers::pi * 660 * t);
    at::Tensor mix = at::stack({l, r}).to(at::kFloat);
    audio::write_wav(dir / "song.wav", mix.t().contiguous(), 44100, "FLOAT");
    return mix;
}

}  // namespace

TEST(SeperateMDX, WritesSecondaryThenPrimaryAndPicksTheBackEnd) {
    const fs::path dir = fresh_dir("basic");
    at::Tensor mix = write_mix(dir);
    JobLog r;
    auto m = record(dir);
    ProcessData pd = job_data(dir, r);
    pd.list_all_models = {"Test_Model", "Test_Model"};
    SeperateMDX job(m, pd);
    EXPECT_EQ(job.dim_t, 16);
    EXPECT_FALSE(job.seperate().has_value());  // a main job returns nothing
    EXPECT_EQ(job.backend_kind, MdxBackendKind::OnnxRuntime);  // segment 16 == dim_t 16

    at::Tensor vocals = read_wave(dir / "1_song_(Vocals).wav");
    at::Tensor inst = read_wave(dir / "1_song_(Instrumental).wav");
    ASSERT_EQ(vocals.sizes(), mix.sizes());
    ASSERT_EQ(inst.sizes(), mix.sizes());
    EXPECT_GT(max_abs(vocals), 1e-4);  // random weights: a quiet but real prediction
    EXPECT_LT(max_abs(inst - (mix - vocals)), 1e-5);  // secondary = mix - primary
    // secondary first, then primary
    auto pos = [&](const std::string& s) {
        return std::find_if(r.console.begin(), r.console.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; }) -
               r.console.begin();
    };
    EXPECT_LT(pos("Saving Instrumental"), pos("Saving Vocals"));
    EXPECT_LT(pos("Saving Vocals"), static_cast<long>(r.console.size()));
    EXPECT_EQ(r.cached, (std::vector<std::string>{"MDX-Net|Test_Model"}));  // used twice: cached

    // Segment 32 on a model of 16 frames runs through the ONNX graph converter.
    const fs::path dir2 = fresh_dir("segment32");
    write_mix(dir2);
    JobLog r2;
    auto m2 = record(dir2);
    m2->mdx_segment_size = 32;
    SeperateMDX job2(m2, job_data(dir2, r2));
    job2.seperate();
    EXPECT_EQ(job2.backend_kind, MdxBackendKind::OnnxGraph);
    at::Tensor v2 = read_wave(dir2 / "1_song_(Vocals).wav");
    EXPECT_EQ(v2.sizes(), mix.sizes());
    EXPECT_TRUE(at::isfinite(v2).all().item<bool>());
}

TEST(SeperateMDX, CompensationScalesPrimaryAndThroughItTheSecondary) {
    at::Tensor vocals[2], inst[2], mix;
    const double comp[2] = {1.0, 1.035};
    for (int k = 0; k < 2; ++k) {
        const fs::path dir = fresh_dir("comp" + std::to_string(k));
        mix = write_mix(dir);
        JobLog r;
        auto m = record(dir);
        m->compensate = comp[k];
        SeperateMDX(m, job_data(dir, r)).seperate();
        vocals[k] = read_wave(dir / "1_song_(Vocals).wav");
        inst[k] = read_wave(dir / "1_song_(Instrumental).wav");
    }
    EXPECT_LT(max_abs(vocals[1] - vocals[0] * 1.035), 1e-5);
    EXPECT_LT(max_abs(inst[1] - (mix - vocals[0] * 1.035)), 1e-5);
    EXPECT_GT(max_abs(inst[1] - inst[0]), 0.03 * max_abs(vocals[0]));
}

TEST(SeperateMDX, SecondaryBySubtractionIgnoresFrequencyMatching) {
    at::Tensor inst[2];
    for (int k = 0; k < 2; ++k) {
        const fs::path dir = fresh_dir("match" + std::to_string(k));
        write_mix(dir);
        JobLog r;
        auto m = record(dir);
        m->is_match_frequency_pitch = k == 1;
        SeperateMDX(m, job_data(dir, r)).seperate();
        inst[k] = read_wave(dir / "1_song_(Instrumental).wav");
    }
    EXPECT_LT(max_abs(inst[0] - inst[1]), 1e-6);

    // With spectral inversion the secondary stem is computed from the band-limited mix;
    // it keeps the mix's length although the inverse transform yields whole hops only.
    const fs::path dir = fresh_dir("invert");
    at::Tensor mix = write_mix(dir);
    JobLog r;
    auto m = record(dir);
    m->is_invert_spec = true;
    SeperateMDX(m, job_data(dir, r)).seperate();
    at::Tensor inv = read_wave(dir / "1_song_(Instrumental).wav");
    EXPECT_EQ(inv.sizes(), mix.sizes());
    EXPECT_TRUE(at::isfinite(inv).all().item<bool>());
}

TEST(SeperateMDX, DenoiseModelRunsOnTheRemainderForInverseStems) {
    // A stand-in denoiser that halves its input, so the formulas are visible:
    // "No Drums": source' = mix - 0.5 (mix - source); "Vocals": source' = 0.5 source.
    int calls = 0;
    auto denoiser = std::make_shared<EngineServices>();
    denoiser->denoise = [&calls](const at::Tensor& w, const fs::path&, const std::string&) {
        ++calls;
        return w * 0.5;
    };
    EngineServicesPtr services = denoiser;
    auto run = [&services](const std::string& name, const std::string& stem, bool dn) {
        const fs::path dir = fresh_dir(name);
        write_mix(dir);
        JobLog r;
        auto m = record(dir);
        m->primary_stem = m->primary_stem_native = stem;
        m->secondary_stem = stem == "Vocals" ? "Instrumental" : "Drums";
        m->is_denoise_model = dn;
        m->is_match_frequency_pitch = false;
        SeperateOptions options;
        options.services = services;
        SeperateMDX(m, job_data(dir, r), options).seperate();
        return read_wave(dir / ("1_song_(" + stem + ").wav"));
    };
    const fs::path d = fresh_dir("dn_mix");
    at::Tensor mix = write_mix(d);
    at::Tensor plain = run("dn_plain", "No Drums", false);
    at::Tensor inv = run("dn_inv", "No Drums", true);
    EXPECT_EQ(calls, 1);
    EXPECT_LT(max_abs(inv - (mix - 0.5 * (mix - plain))), 1e-5);
    at::Tensor vplain = run("dn_vplain", "Vocals", false);
    at::Tensor voc = run("dn_voc", "Vocals", true);
    EXPECT_LT(max_abs(voc - 0.5 * vplain), 1e-5);
    services = std::make_shared<const EngineServices>();
    // no denoiser among the job's services: an error, not a silent skip
    EXPECT_THROW(run("dn_missing", "Vocals", true), InvalidInputError);
}

TEST(SeperateMDX, CachedSourcesSkipTheModelAndStopPointsHold) {
    const fs::path dir = fresh_dir("cache");
    at::Tensor mix = write_mix(dir, 1000);
    at::Tensor src = mix * 0.25;
    JobLog r;
    auto m = record(dir);
    m->model_path = dir / "absent.onnx";  // never loaded on a cache hit
    SeperateMDX job(m, job_data(dir, r, MdxCachedSources{mix, src}));
    job.seperate();
    EXPECT_FALSE(job.backend_kind.has_value());
    EXPECT_NE(std::find(r.console.begin(), r.console.end(), " Model cache loaded.\n"), r.console.end());
    EXPECT_LT(max_abs(read_wave(dir / "1_song_(Vocals).wav") - src), 1e-6);
    EXPECT_LT(max_abs(read_wave(dir / "1_song_(Instrumental).wav") - (mix - src)), 1e-6);

    // A stop request ends the job before any stem is written.
    const fs::path dir2 = fresh_dir("stop");
    write_mix(dir2);
    std::atomic<bool> stop{true};
    ScopedStopFlag flag(&stop);
    JobLog r2;
    EXPECT_THROW(SeperateMDX(record(dir2), job_data(dir2, r2)).seperate(), StopRequested);
    EXPECT_FALSE(fs::exists(dir2 / "1_song_(Vocals).wav"));
    EXPECT_FALSE(fs::exists(dir2 / "1_song_(Instrumental).wav"));
}

TEST(SeperateMDX, PitchShiftKeepsTheLengthAndBadSettingsFail) {
    const fs::path dir = fresh_dir("pitch");
    at::Tensor mix = write_mix(dir);
    JobLog r;
    auto m = record(dir);
    m->semitone_shift = 2;
    m->is_pitch_change = true;
    SeperateMDX(m, job_data(dir, r)).seperate();
    EXPECT_EQ(read_wave(dir / "1_song_(Vocals).wav").sizes(), mix.sizes());

    // an overlap so close to 1 that the step is 0 samples: an error, not an endless loop
    const fs::path dir2 = fresh_dir("overlap");
    write_mix(dir2);
    JobLog r2;
    auto m2 = record(dir2);
    m2->overlap_mdx = 0.99999;
    EXPECT_THROW(SeperateMDX(m2, job_data(dir2, r2)).seperate(), InvalidInputError);
    // a model whose frequency rows do not fit the table's dim_f
    auto m3 = record(dir2);
    m3->mdx_dim_f_set = 24;
    EXPECT_THROW(SeperateMDX(m3, job_data(dir2, r2)).seperate(), ModelFileError);
}

TEST(SeperateMDX, CheckpointModelTakesHopAndChannelsFromItsHyperParameters) {
    // ConvTDF checkpoint fixture: dim_f 32, dim_t 16, transform 64, hop 16 (not 1024).
    const fs::path dir = fresh_dir("ckpt");
    at::Tensor mix = write_mix(dir, 5000);
    JobLog r;
    auto m = record(dir);
    m->model_path = fs::path(SONARIS_FIXTURES) / "nets" / "convtdf_rmsprop_bn8.ckpt";
    m->is_mdx_ckpt = true;
    m->mdx_n_fft_scale_set = 64;
    SeperateMDX job(m, job_data(dir, r));
    job.seperate();
    EXPECT_EQ(job.backend_kind, MdxBackendKind::ConvTDF);
    EXPECT_EQ(job.hop, 16);
    EXPECT_EQ(job.chunk_size, 16 * 15);
    at::Tensor vocals = read_wave(dir / "1_song_(Vocals).wav");
    ASSERT_EQ(vocals.sizes(), mix.sizes());
    EXPECT_TRUE(at::isfinite(vocals).all().item<bool>());
    EXPECT_GT(max_abs(vocals), 1e-4);
    EXPECT_LT(max_abs(read_wave(dir / "1_song_(Instrumental).wav") - (mix - vocals)), 1e-5);
}

TEST(SeperateMDX, StreamedRouteWritesTheSameFilesAsTheWholeArrayRoute) {
    // A plain run decodes, separates and writes block by block; its files must be the
    // whole-array route's files byte for byte, in every output form: PCM and float WAV,
    // normalisation (a second pass over a float intermediate), FLAC and MP3 (a streamed
    // conversion), one stem only, and a mono input doubled to two channels. The input is
    // longer than one read block (65,536 frames) so that windows slide.
    struct Row {
        const char* name;
        std::string wav_type, format;
        bool normalise = false;
        double compensate = 1.0;
        bool primary_only = false, secondary_only = false, mono = false;
    };
    const std::vector<Row> rows{
        {"PCM_16 WAV, both stems", "PCM_16", "WAV"},
        {"float WAV normalised, loud primary only", "FLOAT", "WAV", true, -3000.0, true},
        {"PCM_24 FLAC from a mono input", "PCM_24", "FLAC", false, 1.035, false, false, true},
        {"MP3 of the secondary stem, normalised", "PCM_16", "MP3", true, 2000.0, false, true},
    };
    auto bytes = [](const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    for (const Row& row : rows) {
        std::map<bool, std::map<std::string, std::string>> files;  // route -> file name -> bytes
        for (bool streamed : {false, true}) {
            const fs::path dir = fresh_dir(std::string("routes_") + (streamed ? "s" : "w"));
            at::Tensor mix = write_mix(dir, 90000);
            if (row.mono) audio::write_wav(dir / "song.wav", mix[0].unsqueeze(1).contiguous(), 44100, "FLOAT");
            JobLog r;
            auto m = record(dir);
            m->wav_type_set = row.wav_type;
            m->save_format = row.format;
            m->is_normalization = row.normalise;
            m->compensate = row.compensate;
            m->is_primary_stem_only = row.primary_only;
            m->is_secondary_stem_only = row.secondary_only;
            SeperateMDX job(m, job_data(dir, r));
            job.is_streamed_allowed = streamed;
            job.seperate();
            EXPECT_EQ(job.ran_streamed, streamed) << row.name;
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path().filename() != "song.wav") files[streamed][e.path().filename().string()] = bytes(e.path());
        }
        ASSERT_EQ(files[false].size(), row.primary_only || row.secondary_only ? 1u : 2u) << row.name;
        for (const auto& [name, content] : files[false]) {
            ASSERT_TRUE(files[true].count(name)) << row.name << ": " << name << " missing from the streamed run";
            EXPECT_TRUE(files[true][name] == content) << row.name << ": " << name << " differs";
        }
        EXPECT_EQ(files[true].size(), files[false].size()) << row.name;  // no leftovers either
    }
}

TEST(SeperateMDX, StreamedRouteStoppedLeavesNoFileUnderATargetName) {
    const fs::path dir = fresh_dir("streamed_stop");
    write_mix(dir, 90000);
    JobLog r;
    auto m = record(dir);
    m->save_format = "FLAC";
    ProcessData pd = job_data(dir, r);
    // Stopped in the middle of the chunks, after regions of both stems went to their
    // temporary files.
    std::atomic<bool> stop{false};
    ScopedStopFlag flag(&stop);
    int batches = 0;
    pd.set_progress_bar = [&](double, double) {
        if (++batches == 5) stop = true;
    };
    SeperateMDX job(m, pd);
    EXPECT_THROW(job.seperate(), StopRequested);
    EXPECT_EQ(batches, 5);
    for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "song.wav");
}
