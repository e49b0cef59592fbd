// The Demucs job with the small fixture networks (tests/fixtures/demucs): level
// normalisation and the bass-first reorder against the runtime, all-stems and two-stem
// outputs, six-stem files, a missing model, silence.
#include <gtest/gtest.h>

#include <filesystem>

#include <ATen/ATen.h>

#include "audio/audio_decode.h"
#include "dsp/audio_tensor.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/model_data.h"
#include "separate/demucs_runtime.h"
#include "separate/engine_table.h"
#include "separate/seperate_demucs.h"
#include "job_test_support.h"

namespace fs = std::filesystem;
using namespace snx;

namespace {

const fs::path kRepo = fs::path(SONARIS_FIXTURES) / "demucs" / "v3_v4_repo";

std::shared_ptr<ModelData> demucs_record(const fs::path& base, const std::string& yaml, const std::string& stems) {
    auto m = test::job_record(base);
    m->process_method = "Demucs";
    m->model_name = "v4 | " + yaml;
    m->model_basename = yaml;
    m->model_path = kRepo / (yaml + ".yaml");
    m->demucs_version = "v4";
    m->demucs_source_list = demucs_4_source();
    m->demucs_source_map = demucs_4_source_map();
    m->demucs_stem_count = 4;
    m->demucs_stems = stems;
    m->primary_stem = stems == "All Stems" ? "Primary Stem" : stems;
    m->secondary_stem = secondary_stem(m->primary_stem);
    m->segment = "Default";
    m->shifts = 0;
    m->overlap = 0.25;
    m->is_split_mode = true;
    m->is_demucs_combine_stems = true;
    m->is_pitch_change = false;
    m->is_primary_stem_only = m->is_secondary_stem_only = false;
    return m;
}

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

at::Tensor read(const fs::path& p) {
    audio::DecodeOptions keep;
    keep.sample_rate = 0;
    return audio::load_audio(p, keep);  // 2 x L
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
        EXPECT_GE(snr_db(out[index], read(p)), 60.0) << stem;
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
    EXPECT_GE(snr_db(read(dir / "1_song_(Drums).wav"), read(dir / "2_song_(Drums).wav")), 100.0);
    const at::Tensor others =
        read(dir / "1_song_(Bass).wav") + read(dir / "1_song_(Other).wav") + read(dir / "1_song_(Vocals).wav");
    ASSERT_TRUE(fs::exists(dir / "2_song_(No Drums).wav"));
    EXPECT_GE(snr_db(others, read(dir / "2_song_(No Drums).wav")), 60.0);
    EXPECT_FALSE(fs::exists(dir / "2_song_(Bass).wav"));

    // Without combining, the secondary stem is the mix less the primary.
    m->is_demucs_combine_stems = false;
    pd.audio_file_base = "3_song";
    make_job(m, pd, {}, default_engine_services())->seperate();
    const at::Tensor rest = read(dir / "song.wav") - read(dir / "3_song_(Drums).wav");
    EXPECT_GE(snr_db(rest, read(dir / "3_song_(No Drums).wav")), 60.0);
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
    m->model_path = kRepo / "htdemucs_not_here.yaml";
    try {
        make_job(m, job_data(dir), {}, default_engine_services())->seperate();
        FAIL() << "no error";
    } catch (const ModelFileError& e) {
        EXPECT_NE(std::string(e.what()).find(demucs::kNotAModelOrBag), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(dir / "1_song_(Bass).wav"));

    // A silent input separates into silence, not into NaN.
    audio::write_wav(dir / "song.wav", at::zeros({3000, 2}), 44100, "FLOAT");
    m->model_path = kRepo / "snx_ht_small.yaml";
    make_job(m, job_data(dir), {}, default_engine_services())->seperate();
    const at::Tensor bass = read(dir / "1_song_(Bass).wav");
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
    const at::Tensor full = ref.demix_demucs(read(dir / "song.wav"));
    const at::Tensor devoc = ref.demix_demucs(inst_mix);
    // our order: Bass 0, Drums 1, Other 2, Vocals 3
    EXPECT_GE(snr_db(devoc[1], read(dir / "1_song_(Drums).wav")), 60.0);
    EXPECT_GE(snr_db(devoc[0] + devoc[2] + full[3], read(dir / "1_song_(No Drums).wav")), 60.0);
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
    EXPECT_GE(snr_db(read(dir / "1_song_(Bass).wav") * 0.25, read(dir / "2_song_(Bass).wav")), 60.0);
    for (const char* stem : {"Drums", "Other", "Vocals"})
        EXPECT_GE(snr_db(read(dir / ("1_song_(" + std::string(stem) + ").wav")),
                         read(dir / ("2_song_(" + std::string(stem) + ").wav"))), 100.0)
            << stem;
}
