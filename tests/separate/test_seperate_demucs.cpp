// The Demucs job with the small fixture networks (tests/fixtures/demucs): level
// normalisation and the bass-first reorder against the runtime, all-stems and two-stem
// outputs, six-stem files, a missing model, silence; the streamed route against the
// whole-array route.
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include <ATen/ATen.h>

#include "audio/audio_decode.h"
#include "dsp/audio_tensor.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/model_data.h"
#include "core/stop_token.h"
#include "separate/demucs_runtime.h"
#include "separate/engine_table.h"
#include "separate/seperate_demucs.h"
#include "job_test_support.h"

namespace fs = std::filesystem;
using namespace snx;
using test::demucs_record;
using test::read_wave;

namespace {

const fs::path kRepo = fs::path(SONARIS_FIXTURES) / "demucs" / "v3_v4_repo";

ProcessData job_data(const fs::path& dir) {
    ProcessData pd;
    pd.export_path = dir;
    pd.audio_file_base = "1_song";
    pd.audio_file = dir / "song.wav";
    return pd;
}

at::Tensor write_mix(const fs::path& dir, std::int64_t n, double scale = 0.3) {
    at::Tensor mix = (at::rand({2, n}, at::TensorOptions().dtype(at::kFloat)) * 2 - 1) * scale;
    audio::write_wav(dir / "song.wav", mix.t().contiguous(), 44100, "FLOAT");
    return mix;
}

double snr_db(const at::Tensor& ref, const at::Tensor& est) {
    const double num = ref.to(at::kDouble).pow(2).sum().item<double>();
    const double den = (ref.to(at::kDouble) - est.to(at::kDouble)).pow(2).sum().item<double>();
    return 10.0 * std::log10(num / std::max(den, 1e-30));
}

}  // namespace

TEST(SeperateDemucs, AllStemsAreNormalisedReorderedAndWritten) {
    const fs::path dir = test::fresh_dir("demucs_", "all");
    at::manual_seed(3);
    const at::Tensor mix = write_mix(dir, 9000) + 0.05;  // an offset exercises the mean
    audio::write_wav(dir / "song.wav", mix.t().contiguous(), 44100, "FLOAT");
    auto m = demucs_record(dir, "snx_ht_small", "All Stems");
    auto job = make_job(m, job_data(dir), {}, default_engine_services());
    job->seperate();

    // What the job must have computed: the network on the normalised mix, level restored,
    // the first two sources swapped.
    demucs::DemucsModel model = demucs::load_demucs_repo("snx_ht_small", kRepo);
    const at::Tensor ref = mix.mean(0);
    const double mean = ref.mean().item<double>(), std = ref.std().item<double>();
    demucs::DemucsApply a;
    const at::Tensor out = demucs::apply_demucs(model, (mix - mean) / std, a) * std + mean;
    const std::vector<std::pair<std::string, int>> expect{{"Bass", 1}, {"Drums", 0}, {"Other", 2}, {"Vocals", 3}};
    for (const auto& [stem, index] : expect) {
        const fs::path p = dir / ("1_song_(" + stem + ").wav");
        ASSERT_TRUE(fs::exists(p)) << stem;
        EXPECT_GE(snr_db(out[index], read_wave(p)), 60.0) << stem;
    }
}

TEST(SeperateDemucs, TwoStemModeCombinesTheOtherStems) {
    const fs::path dir = test::fresh_dir("demucs_", "two");
    at::manual_seed(4);
    write_mix(dir, 7000);
    auto all = demucs_record(dir, "snx_ht_small", "All Stems");
    make_job(all, job_data(dir), {}, default_engine_services())->seperate();
    auto m = demucs_record(dir, "snx_ht_small", "Drums");
    ProcessData pd = job_data(dir);
    pd.audio_file_base = "2_song";
    make_job(m, pd, {}, default_engine_services())->seperate();
    EXPECT_GE(snr_db(read_wave(dir / "1_song_(Drums).wav"), read_wave(dir / "2_song_(Drums).wav")), 100.0);
    const at::Tensor others =
        read_wave(dir / "1_song_(Bass).wav") + read_wave(dir / "1_song_(Other).wav") + read_wave(dir / "1_song_(Vocals).wav");
    ASSERT_TRUE(fs::exists(dir / "2_song_(No Drums).wav"));
    EXPECT_GE(snr_db(others, read_wave(dir / "2_song_(No Drums).wav")), 60.0);
    EXPECT_FALSE(fs::exists(dir / "2_song_(Bass).wav"));

    // Without combining, the secondary stem is the mix less the primary.
    m->is_demucs_combine_stems = false;
    pd.audio_file_base = "3_song";
    make_job(m, pd, {}, default_engine_services())->seperate();
    const at::Tensor rest = read_wave(dir / "song.wav") - read_wave(dir / "3_song_(Drums).wav");
    EXPECT_GE(snr_db(rest, read_wave(dir / "3_song_(No Drums).wav")), 60.0);
}

TEST(SeperateDemucs, SixStemModelWritesSixFiles) {
    const fs::path dir = test::fresh_dir("demucs_", "six");
    write_mix(dir, 5000);
    auto m = demucs_record(dir, "snx_ht6_small", "All Stems");
    make_job(m, job_data(dir), {}, default_engine_services())->seperate();
    for (const char* stem : {"Bass", "Drums", "Other", "Vocals", "Guitar", "Piano"})
        EXPECT_TRUE(fs::exists(dir / ("1_song_(" + std::string(stem) + ").wav"))) << stem;
}

TEST(SeperateDemucs, MissingModelAndSilence) {
    const fs::path dir = test::fresh_dir("demucs_", "missing");
    write_mix(dir, 3000);
    auto m = demucs_record(dir, "snx_ht_small", "All Stems");
    // a model the repository lacks, and a repository folder that is not there at all: both
    // are the missing model the error reporter names
    for (const fs::path& missing : {kRepo / "htdemucs_not_here.yaml", dir / "no_repo" / "snx_ht_small.yaml"}) {
        m->model_path = missing;
        try {
            make_job(m, job_data(dir), {}, default_engine_services())->seperate();
            ADD_FAILURE() << "no error for " << missing;
        } catch (const ModelFileError& e) {
            EXPECT_NE(std::string(e.what()).find(demucs::kNotAModelOrBag), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(fs::exists(dir / "1_song_(Bass).wav"));

    // A silent input separates into silence, not into NaN.
    audio::write_wav(dir / "song.wav", at::zeros({3000, 2}), 44100, "FLOAT");
    m->model_path = kRepo / "snx_ht_small.yaml";
    make_job(m, job_data(dir), {}, default_engine_services())->seperate();
    const at::Tensor bass = read_wave(dir / "1_song_(Bass).wav");
    EXPECT_TRUE(at::isfinite(bass).all().item<bool>());
}

// A pre-process model takes the vocals out first: with primary stem "Drums" every stem but
// the vocals comes from the de-vocalised mix, the vocals from the full mix.
TEST(SeperateDemucs, PreProcessModelDevocalisesAllButTheVocals) {
    const fs::path dir = test::fresh_dir("demucs_", "preproc");
    at::manual_seed(5);
    const at::Tensor mix = write_mix(dir, 6000);
    auto m = demucs_record(dir, "snx_ht_small", "Drums");
    m->pre_proc_model = test::job_record(dir);
    m->pre_proc_model_activated = true;
    const at::Tensor inst_mix = mix * 0.5;  // what the stand-in pre-process model returns
    auto services = std::make_shared<EngineServices>();
    int calls = 0;
    services->secondary_model = [&](const ModelDataPtr&, const ProcessData&, const SecondaryRequest& request) {
        ++calls;
        EXPECT_TRUE(request.is_pre_proc_model);
        SecondaryResult r;
        r.stems = StemMap{{"Instrumental", inst_mix.t().contiguous()}, {"Vocals", (mix - inst_mix).t().contiguous()}};
        return r;
    };
    auto job = make_job(m, job_data(dir), {}, services);
    job->seperate();
    EXPECT_EQ(calls, 1);

    SeperateDemucs ref(m, job_data(dir));
    const at::Tensor full = ref.demix_demucs(read_wave(dir / "song.wav"));
    const at::Tensor devoc = ref.demix_demucs(inst_mix);
    // our order: Bass 0, Drums 1, Other 2, Vocals 3
    EXPECT_GE(snr_db(devoc[1], read_wave(dir / "1_song_(Drums).wav")), 60.0);
    EXPECT_GE(snr_db(devoc[0] + devoc[2] + full[3], read_wave(dir / "1_song_(No Drums).wav")), 60.0);
}

// A per-stem secondary model set only for Bass blends Bass and leaves the others alone.
TEST(SeperateDemucs, PerStemSecondaryModelBlendsOnlyItsStem) {
    const fs::path dir = test::fresh_dir("demucs_", "persec");
    write_mix(dir, 6000);
    auto plain = demucs_record(dir, "snx_ht_small", "All Stems");
    make_job(plain, job_data(dir), {}, default_engine_services())->seperate();

    auto m = demucs_record(dir, "snx_ht_small", "All Stems");
    m->is_secondary_model_activated = true;
    m->secondary_model_4_stem = {test::job_record(dir), nullptr, nullptr, nullptr};
    m->secondary_model_4_stem_scale = {0.25, std::nullopt, std::nullopt, std::nullopt};
    auto services = std::make_shared<EngineServices>();
    std::vector<std::string> asked;
    services->secondary_model = [&](const ModelDataPtr&, const ProcessData&, const SecondaryRequest& request) {
        const std::string stem = request.main_model_primary_stem_4_stem.value_or("");
        asked.push_back(stem);
        EXPECT_TRUE(request.is_source_load);
        EXPECT_FALSE(request.is_return_dual);
        SecondaryResult r;
        r.stems = StemMap{{stem, at::zeros({6000, 2})}};  // a secondary model that hears nothing
        return r;
    };
    ProcessData pd = job_data(dir);
    pd.audio_file_base = "2_song";
    make_job(m, pd, {}, services)->seperate();
    EXPECT_EQ(asked, (std::vector<std::string>{"Bass"}));
    // 0.25 x the stem + 0.75 x silence
    EXPECT_GE(snr_db(read_wave(dir / "1_song_(Bass).wav") * 0.25, read_wave(dir / "2_song_(Bass).wav")), 60.0);
    for (const char* stem : {"Drums", "Other", "Vocals"})
        EXPECT_GE(snr_db(read_wave(dir / ("1_song_(" + std::string(stem) + ").wav")),
                         read_wave(dir / ("2_song_(" + std::string(stem) + ").wav"))), 100.0)
            << stem;
}

// A six-stem array that a secondary job ran and cached is folded once by the ensemble
// member that reuses it: its Other holds other + guitar + piano, not guitar and piano twice.
TEST(SeperateDemucs, CachedSixStemArrayIsFoldedOnceByTheJobThatReusesIt) {
    const fs::path dir = test::fresh_dir("demucs_", "fold_once");
    write_mix(dir, 5000);
    make_job(demucs_record(dir, "snx_ht6_small", "All Stems"), job_data(dir), {}, default_engine_services())
        ->seperate();

    std::any cached;
    ProcessData pd = job_data(dir);
    pd.list_all_models = {"snx_ht6_small", "snx_ht6_small"};
    pd.cached_model_source_holder = [&](const std::string&, std::any sources, const std::string&) {
        cached = std::move(sources);
    };
    pd.cached_source_callback = [&](const std::string&, const std::string& name) {
        return std::make_pair(cached.has_value() ? std::optional<std::string>(name) : std::nullopt, cached);
    };
    auto secondary = demucs_record(dir, "snx_ht6_small", "All Stems");
    secondary->is_secondary_model = true;
    SeperateOptions as_secondary;
    as_secondary.main_model_primary = "Vocals";
    pd.audio_file_base = "2_song";
    make_job(secondary, pd, std::move(as_secondary), default_engine_services())->seperate();
    ASSERT_TRUE(cached.has_value());

    auto member = demucs_record(dir, "snx_ht6_small", "All Stems");
    member->is_ensemble_mode = true;
    pd.is_4_stem_ensemble = true;
    pd.audio_file_base = "3_song";
    make_job(member, pd, {}, default_engine_services())->seperate();
    auto stem = [&](const std::string& base, const char* name) {
        return read_wave(dir / (base + "_(" + std::string(name) + ").wav"));
    };
    const at::Tensor folded = stem("1_song", "Other") + stem("1_song", "Guitar") + stem("1_song", "Piano");
    EXPECT_GE(snr_db(folded, stem("3_song", "Other")), 60.0);
    EXPECT_GE(snr_db(stem("1_song", "Guitar"), stem("3_song", "Guitar")), 60.0);
}

namespace {

std::string file_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The files of a job's folder but its input, by name.
std::map<std::string, std::string> outputs(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != "song.wav") out[e.path().filename().string()] = file_bytes(e.path());
    return out;
}

}  // namespace

TEST(SeperateDemucs, StreamedRouteWritesTheSameFilesAsTheWholeArrayRoute) {
    // Plain runs in split mode separate block by block; every release, bags, shift passes
    // (offsets drawn from the same seed in the same order), both stem modes and every output
    // form must give the whole-array route's files byte for byte. Inputs are longer than one read block
    // (65,536 frames) so that the input window slides.
    struct Row {
        const char* name;
        std::string model;  // ".yaml" stem in the repository, or a file beside it
        std::string version, stems;
        int shifts = 0;
        double overlap = 0.25;
        bool combine = true;
        std::string wav_type = "PCM_16", format = "WAV";
        bool normalise = false, four_stem_ensemble = false;
        std::int64_t frames = 70000;
    };
    const std::vector<Row> rows{
        {"v4, all stems", "snx_ht_small", "v4", "All Stems"},
        {"v4, two shift passes, vocals and the combined rest in float", "snx_ht_small", "v4", "Vocals", 2, 0.25, true,
         "FLOAT"},
        {"v4 six stems, FLAC", "snx_ht6_small", "v4", "All Stems", 0, 0.5, true, "PCM_24", "FLAC"},
        {"v4 six stems folded in a 4-stem ensemble", "snx_ht6_small", "v4", "All Stems", 1, 0.5, true, "PCM_16", "WAV",
         false, true},
        {"v3 hybrid, overlap 0.75, drums and the mix less the drums", "snx_hybrid_small", "v3", "Drums", 1, 0.75, false},
        {"v3 bag in lockstep with a shift pass, normalised", "snx_bag_small", "v3", "All Stems", 1, 0.25, true, "PCM_16",
         "WAV", true},
        {"v3 waveform network, bass as MP3", "snx_wave3_small", "v3", "Bass", 1, 0.25, true, "PCM_16", "MP3"},
        {"v2 with per-segment shifts", "snx_v2_small.th", "v2", "Vocals", 1},
        {"v1 ten-second pieces with shifts", "snx_v1_small.gz", "v1", "All Stems", 1, 0.25, true, "PCM_16", "WAV", false,
         false, 500000},
    };
    const fs::path fixtures = fs::path(SONARIS_FIXTURES) / "demucs";
    for (const Row& row : rows) {
        std::map<bool, std::map<std::string, std::string>> files;  // route -> file name -> bytes
        for (bool streamed : {false, true}) {
            const fs::path dir = test::fresh_dir("demucs_", streamed ? "routes_s" : "routes_w");
            at::manual_seed(21);
            const at::Tensor mix = write_mix(dir, row.frames) + 0.02;
            audio::write_wav(dir / "song.wav", mix.t().contiguous(), 44100, "FLOAT");
            auto m = demucs_record(dir, "snx_ht_small", row.stems);
            m->demucs_version = row.version;
            m->model_path = row.version == "v1" || row.version == "v2" ? fixtures / row.model
                                                                       : kRepo / (row.model + ".yaml");
            m->model_basename = fs::path(row.model).stem().string();
            m->shifts = row.shifts;
            m->overlap = row.overlap;
            m->is_demucs_combine_stems = row.combine;
            m->wav_type_set = row.wav_type;
            m->save_format = row.format;
            m->is_normalization = row.normalise;
            m->is_ensemble_mode = row.four_stem_ensemble;
            ProcessData pd = job_data(dir);
            pd.is_4_stem_ensemble = row.four_stem_ensemble;
            SeperateDemucs job(m, pd);
            job.shift_seed = 77;
            job.is_streamed_allowed = streamed;
            job.seperate();
            EXPECT_EQ(job.ran_streamed, streamed) << row.name;
            files[streamed] = outputs(dir);
        }
        const std::size_t expected = row.stems != "All Stems" ? 2u : row.model == "snx_ht6_small" ? 6u : 4u;
        ASSERT_EQ(files[false].size(), expected) << row.name;
        for (const auto& [name, content] : files[false]) {
            ASSERT_TRUE(files[true].count(name)) << row.name << ": " << name << " missing from the streamed run";
            EXPECT_TRUE(files[true][name] == content) << row.name << ": " << name << " differs";
        }
        EXPECT_EQ(files[true].size(), files[false].size()) << row.name;  // no leftovers either
    }
}

TEST(SeperateDemucs, StreamedRouteStoppedLeavesNoFileUnderATargetName) {
    // Stopped between segments of a bag's lockstep run, after regions of every stem went to
    // their temporary files: nothing but the input is left in the folder.
    const fs::path dir = test::fresh_dir("demucs_", "streamed_stop");
    write_mix(dir, 200000);
    auto m = demucs_record(dir, "snx_bag_small", "All Stems");
    m->demucs_version = "v3";
    m->save_format = "FLAC";
    m->is_normalization = true;
    ProcessData pd = job_data(dir);
    std::atomic<bool> stop{false};
    ScopedStopFlag flag(&stop);
    int calls = 0;
    pd.set_progress_bar = [&](double step, double) {
        if (step == 0.1 && ++calls == 12) stop = true;
    };
    SeperateDemucs job(m, pd);
    EXPECT_THROW(job.seperate(), StopRequested);
    EXPECT_EQ(calls, 12);
    for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "song.wav");
}

TEST(SeperateDemucs, MixLevelIsTheSameWholeOrInBlocksAndKeepsItsPrecisionFarFromZero) {
    // A mix far from 0 with a small spread: plain sums of squares would cancel.
    at::manual_seed(8);
    const at::Tensor mix = (at::rand({2, 100003}, at::kDouble) * 2 - 1) * 1e-3 + 0.75;
    const at::Tensor f = mix.to(at::kFloat).contiguous();
    MixLevel whole, blocks;
    whole.add(f);
    for (std::int64_t at0 = 0; at0 < f.size(1); at0 += 4096) {
        const std::int64_t n = std::min<std::int64_t>(4096, f.size(1) - at0);
        blocks.add(f[0].data_ptr<float>() + at0, f[1].data_ptr<float>() + at0, n);
    }
    EXPECT_EQ(whole.mean(), blocks.mean());
    EXPECT_EQ(whole.std(), blocks.std());
    const at::Tensor ref = f.to(at::kDouble).mean(0);
    EXPECT_NEAR(whole.mean(), ref.mean().item<double>(), 1e-12);
    EXPECT_NEAR(whole.std(), ref.std().item<double>(), 1e-9 * ref.std().item<double>());

    MixLevel one;
    one.add(f.narrow(1, 0, 1).contiguous());
    EXPECT_TRUE(std::isnan(one.std()));  // no spread to speak of: the job keeps the level
    EXPECT_EQ(MixLevel().mean(), 0.0);
}
