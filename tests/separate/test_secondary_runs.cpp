// Runs started inside a job, through the engine services with real fixture networks: the
// secondary-model blend, the vocal-split chain (rebalancing, karaoke main models, file
// names), normalised waves handed on, the per-file cache across nested jobs, and the
// band-split denoiser's two modes on a tiny network.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <numbers>
#include <set>

#include <ATen/ATen.h>
#include <yaml-cpp/yaml.h>

#include "audio/audio_decode.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/model_data.h"
#include "core/model_params.h"
#include "driver/batch_driver.h"
#include "dsp/audio_tensor.h"
#include "dsp/spec_utils.h"
#include "dsp/wave_utils.h"
#include "nets/tarn_nets.h"
#include "separate/engine_table.h"
#include "separate/secondary_runs.h"
#include "separate/seperate_mdx.h"
#include "separate/tarn_denoiser.h"
#include "job_test_support.h"

namespace fs = std::filesystem;
using namespace snx;
using test::read_wave;
using test::max_abs;

namespace {

const fs::path kOnnx = fs::path(SONARIS_FIXTURES) / "onnx";
const fs::path kTarn = fs::path(SONARIS_FIXTURES) / "tarn_engine";

// An MDX-Net record of one of the small exported networks (dim_f 32, dim_t 16).
std::shared_ptr<ModelData> mdx(const fs::path& base, const std::string& file, const std::string& native = "Vocals") {
    auto m = test::job_record(base);
    m->model_name = file;
    m->model_basename = file;
    m->model_path = kOnnx / (file + ".onnx");
    m->primary_stem = m->primary_stem_native = native;
    m->secondary_stem = secondary_stem(native);
    m->is_primary_stem_only = m->is_secondary_stem_only = false;
    m->mdx_n_fft_scale_set = 2048;
    m->mdx_dim_f_set = 32;
    m->mdx_dim_t_set = 4;
    m->mdx_segment_size = 16;
    m->compensate = 1.0;
    m->is_match_frequency_pitch = false;
    return m;
}

// An MDX23C record of the two-instrument fixture network (Vocals, Instrumental).
std::shared_ptr<ModelData> mdxc(const fs::path& base) {
    auto m = test::mdxc_record(base, "tfc_groupnorm_elu_k2_s2", 12);
    m->model_name = "tfc_groupnorm_elu_k2_s2";
    m->model_basename = "tfc_groupnorm_elu_k2_s2";
    m->mdxnet_stem_select = "Vocals";
    return m;
}

// A Demucs record of the four-stem fixture network with the vocals as its chosen stem.
std::shared_ptr<ModelData> demucs(const fs::path& base) { return test::demucs_record(base, "snx_ht_small", "Vocals"); }

// The record as a vocal splitter, with the stems its selection gives it: a backing-vocal
// model names its network's vocals "backing_only", another model "lead_only".
std::shared_ptr<ModelData> as_splitter(std::shared_ptr<ModelData> m, bool is_bv_model) {
    m->is_vocal_split_model = true;
    m->is_bv_model = is_bv_model;
    m->primary_stem_native = "Vocals";
    m->primary_stem = is_bv_model ? "backing_only" : "lead_only";
    m->secondary_stem = is_bv_model ? "lead_only" : "backing_only";
    return m;
}

// The record as a secondary model of a main model whose primary stem is `main_primary`.
std::shared_ptr<ModelData> as_secondary(std::shared_ptr<ModelData> m, const std::string& main_primary) {
    m->is_secondary_model = true;
    m->primary_model_primary_stem = main_primary;
    return m;
}

struct JobRun {
    std::vector<std::string> console;
    int iterations = 0;
    SourceCache cache;
};

ProcessData job_data(const fs::path& dir, JobRun& run, const std::string& base = "1_song") {
    ProcessData pd;
    pd.export_path = dir;
    pd.audio_file_base = base;
    pd.audio_file = dir / "song.wav";
    pd.write_to_console = [&run](const std::string& t, const std::optional<std::string>&) { run.console.push_back(t); };
    pd.process_iteration = [&run] { ++run.iterations; };
    pd.cached_source_callback = [&run](const std::string& method, const std::string& name) {
        return run.cache.cached_source_callback(method, name);
    };
    pd.cached_model_source_holder = [&run](const std::string& method, std::any sources, const std::string& name) {
        run.cache.cached_model_source_holder(method, sources, name);
    };
    pd.list_all_models = run.cache.all_models();
    return pd;
}

at::Tensor write_mix(const fs::path& file, double gain = 1.0, std::int64_t n = 30000) {
    at::Tensor t = at::arange(n, at::kDouble) / 44100.0;
    at::Tensor l = 0.3 * at::sin(2 * std::numbers::pi * 440 * t) + 0.1 * at::sin(2 * std::numbers::pi * 3000 * t);
    at::Tensor r = 0.25 * at::sin(2 * std::numbers::pi * 660 * t) + 0.05 * at::sin(2 * std::numbers::pi * 5000 * t);
    at::Tensor mix = (at::stack({l, r}) * gain).to(at::kFloat);
    audio::write_wav(file, mix.t().contiguous(), 44100, "FLOAT");
    return mix;
}

std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != "song.wav") out.insert(e.path().filename().string());
    return out;
}

// The stems a record writes as a main model on its own (into `dir`).
std::pair<at::Tensor, at::Tensor> plain_run(const fs::path& dir, std::shared_ptr<ModelData> m) {
    JobRun run;
    make_job(m, job_data(dir, run), {}, make_engine_services())->seperate();
    return {read_wave(dir / ("1_song_(" + m->primary_stem + ").wav")), read_wave(dir / ("1_song_(" + m->secondary_stem + ").wav"))};
}

}  // namespace

// The main model's stems are blended with the secondary model's like with like, at the
// slot's scale: a vocals model with an instrumental secondary model blends vocals with
// the secondary's vocals (its own secondary stem) and instrumental with instrumental.
TEST(SecondaryRuns, BlendsLikeWithLikeAtTheSlotScale) {
    const fs::path ref_a = test::fresh_dir("secondary_", "ref_a");
    const fs::path ref_b = test::fresh_dir("secondary_", "ref_b");
    write_mix(ref_a / "song.wav");
    write_mix(ref_b / "song.wav");
    const auto [a_voc, a_inst] = plain_run(ref_a, mdx(ref_a, "convtdf_gn_op13"));
    const auto [b_inst, b_voc] = plain_run(ref_b, mdx(ref_b, "convtdf_bn_op11", "Instrumental"));
    ASSERT_GT(max_abs(a_voc - b_voc), 1e-3);  // the two networks differ: the blend shows

    const fs::path dir = test::fresh_dir("secondary_", "blend");
    write_mix(dir / "song.wav");
    auto main = mdx(dir, "convtdf_gn_op13");
    main->is_secondary_model_activated = true;
    main->secondary_model = as_secondary(mdx(dir, "convtdf_bn_op11", "Instrumental"), "Vocals");
    main->secondary_model_scale = 0.9;
    JobRun run;
    make_job(main, job_data(dir, run), {}, make_engine_services())->seperate();

    EXPECT_LT(max_abs(read_wave(dir / "1_song_(Vocals).wav") - (0.9 * a_voc + 0.1 * b_voc)), 1e-5);
    EXPECT_LT(max_abs(read_wave(dir / "1_song_(Instrumental).wav") - (0.9 * a_inst + 0.1 * b_inst)), 1e-5);
    EXPECT_EQ(run.iterations, 1);  // the secondary run counts as one model run
    // the secondary job wrote nothing of its own
    EXPECT_EQ(files_in(dir), (std::set<std::string>{"1_song_(Instrumental).wav", "1_song_(Vocals).wav"}));
}

// A rebalancing backing-vocal splitter (rate 0.2) is fed vocals + 0.8 x instrumental and
// writes backing_only and lead_only (backing output - vocals) of stem Vocals; its own
// lead output is not saved. A karaoke main model never starts the splitter.
TEST(SecondaryRuns, RebalancingSplitterAndKaraokeMainModel) {
    const fs::path dir = test::fresh_dir("chain_", "rebalance");
    write_mix(dir / "song.wav");
    auto splitter = mdx(dir, "convtdf_bn_op17");
    splitter->is_vocal_split_model = true;
    splitter->is_bv_model = true;
    splitter->bv_model_rebalance = 0.2;
    splitter->primary_stem = "backing_only";  // a backing-vocal model whose native stem is Vocals
    splitter->secondary_stem = "lead_only";
    auto main = mdx(dir, "convtdf_gn_op13");
    main->vocal_split_model = splitter;
    main->is_vocal_split_model_activated = true;
    main->is_sec_bv_rebalance = true;
    JobRun run;
    make_job(main, job_data(dir, run), {}, make_engine_services())->seperate();

    EXPECT_EQ(files_in(dir), (std::set<std::string>{"1_song_(Instrumental).wav", "1_song_(Vocals).wav",
                                                    "1_song_(Vocals_backing_only).wav",
                                                    "1_song_(Vocals_lead_only).wav"}));
    EXPECT_EQ(run.iterations, 1);
    const at::Tensor voc = read_wave(dir / "1_song_(Vocals).wav");
    const at::Tensor inst = read_wave(dir / "1_song_(Instrumental).wav");
    const at::Tensor backing = read_wave(dir / "1_song_(Vocals_backing_only).wav");
    EXPECT_LT(max_abs(read_wave(dir / "1_song_(Vocals_lead_only).wav") - (backing - voc)), 1e-5);

    // The same network as a main model on vocals + 0.8 x instrumental gives the backing part.
    const fs::path ref = test::fresh_dir("chain_", "rebalance_ref");
    audio::write_wav(ref / "song.wav", (voc + 0.8 * inst).t().contiguous(), 44100, "FLOAT");
    auto alone = mdx(ref, "convtdf_bn_op17");
    const at::Tensor expected = plain_run(ref, alone).first;
    EXPECT_LT(max_abs(backing - expected), 1e-5);

    const fs::path kdir = test::fresh_dir("chain_", "karaoke");
    write_mix(kdir / "song.wav");
    auto karaoke = mdx(kdir, "convtdf_gn_op13");
    karaoke->is_karaoke = true;
    karaoke->vocal_split_model = splitter;
    karaoke->is_vocal_split_model_activated = true;
    JobRun krun;
    make_job(karaoke, job_data(kdir, krun), {}, make_engine_services())->seperate();
    EXPECT_EQ(files_in(kdir), (std::set<std::string>{"1_song_(Instrumental).wav", "1_song_(Vocals).wav"}));
    EXPECT_EQ(krun.iterations, 0);
}

// MDX23C and Demucs splitters: the network's own vocals become the splitter's primary part
// (backing_only for a backing-vocal model, lead_only otherwise) and its other output the
// pair, each exactly what the same network gives for the written vocals as a main model.
TEST(SecondaryRuns, Mdx23cAndDemucsSplittersSplitByTheirNetworksStems) {
    struct Case {
        std::string name;
        std::shared_ptr<ModelData> (*record)(const fs::path&);
        bool is_bv_model;
    };
    for (const Case& c : {Case{"mdxc", mdxc, true}, Case{"demucs", demucs, false}}) {
        SCOPED_TRACE(c.name);
        const fs::path dir = test::fresh_dir("chain_", c.name);
        write_mix(dir / "song.wav", 1.0, 8000);
        auto main = mdx(dir, "convtdf_gn_op13");
        main->vocal_split_model = as_splitter(c.record(dir), c.is_bv_model);
        main->is_vocal_split_model_activated = true;
        JobRun run;
        make_job(main, job_data(dir, run), {}, make_engine_services())->seperate();
        EXPECT_EQ(files_in(dir), (std::set<std::string>{"1_song_(Instrumental).wav", "1_song_(Vocals).wav",
                                                        "1_song_(Vocals_backing_only).wav",
                                                        "1_song_(Vocals_lead_only).wav"}));
        EXPECT_EQ(run.iterations, 1);

        const fs::path ref = test::fresh_dir("chain_", c.name + "_ref");
        fs::copy_file(dir / "1_song_(Vocals).wav", ref / "song.wav");
        const auto [vocals, rest] = plain_run(ref, c.record(ref));
        ASSERT_GT(max_abs(vocals), 1e-6);  // real predictions, not silence
        ASSERT_GT(max_abs(rest), 1e-6);
        const std::string primary = c.is_bv_model ? "backing_only" : "lead_only";
        const std::string pair = c.is_bv_model ? "lead_only" : "backing_only";
        EXPECT_LT(max_abs(read_wave(dir / ("1_song_(Vocals_" + primary + ").wav")) - vocals), 1e-3 * max_abs(vocals));
        EXPECT_LT(max_abs(read_wave(dir / ("1_song_(Vocals_" + pair + ").wav")) - rest), 1e-3 * max_abs(rest));
    }
}

// With normalisation on, the stems go on normalised: the splitter hears the vocals as
// written (peak 1), not the louder wave before the writer limited it.
TEST(SecondaryRuns, NormalisedVocalsReachTheChain) {
    const fs::path dir = test::fresh_dir("chain_", "normalised");
    write_mix(dir / "song.wav");
    auto main = mdx(dir, "convtdf_gn_op13");
    main->compensate = 1.0e5;  // pushes the network's quiet vocals far above full scale
    main->is_normalization = true;
    main->vocal_split_model = mdx(dir, "convtdf_bn_op17");
    at::Tensor heard;
    auto services = std::make_shared<EngineServices>();
    services->vocal_split_chain = [&heard](const ModelDataPtr&, const ProcessData&, const fs::path& path,
                                           const at::Tensor& vocals, const at::Tensor&) {
        EXPECT_EQ(path.filename(), "1_song_(Vocals).wav");
        heard = vocals.clone();
    };
    JobRun run;
    make_job(main, job_data(dir, run), {}, services)->seperate();
    ASSERT_TRUE(heard.defined());
    EXPECT_NEAR(max_abs(heard), 1.0, 1e-6);
    EXPECT_LT(max_abs(heard.t() - read_wave(dir / "1_song_(Vocals).wav")), 1e-6);
}

// Main A with secondary B and main C with secondary A on one file: each network runs
// once; A's second use comes from the per-file cache.
TEST(SecondaryRuns, AModelUsedTwiceOnAFileRunsOnce) {
    const fs::path dir = test::fresh_dir("secondary_", "cache");
    write_mix(dir / "song.wav");
    auto a = mdx(dir, "convtdf_gn_op13");
    a->is_secondary_model_activated = true;
    a->secondary_model = as_secondary(mdx(dir, "convtdf_gn_op9"), "Vocals");
    a->secondary_model_scale = 0.5;
    auto c = mdx(dir, "convtdf_bn_op11");
    c->is_secondary_model_activated = true;
    c->secondary_model = as_secondary(mdx(dir, "convtdf_gn_op13"), "Vocals");
    c->secondary_model_scale = 0.5;

    JobRun run;
    run.cache.cached_source_model_list_check({a, c}, false);
    const auto services = make_engine_services();
    for (const auto& record : {a, c}) {
        ProcessData pd = job_data(dir, run, record->model_basename.value());
        pd.model_data = record;
        make_job(record, pd, {}, services)->seperate();
    }
    auto count = [&run](std::string_view text) {
        return std::count_if(run.console.begin(), run.console.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    // three networks, three inferences; A's secondary use is a cache hit
    EXPECT_EQ(count("Running inference"), 3);
    EXPECT_EQ(count("Secondary model (MDX-Net: convtdf_gn_op13) cache loaded."), 1);
    EXPECT_EQ(count("cache loaded"), 1);
    EXPECT_EQ(run.iterations, 2);
}

// The denoiser on a tiny newer-generation network (4-band set, FFT size 128): both modes
// return exactly the input's length, whatever the length, and reach its last sample (a
// rebuild that stops at the last whole hop leaves the tail silent); the de-reverb parts
// add up to the whole de-reverb analysis rebuilt (mask + (1 - mask)).
TEST(TarnDenoiser, OutputsMatchTheInputLength) {
    nets::CascadedNet net(128, 51000, 4, 8);
    net.load(kTarn / "v51_tiny.pth");
    const ModelParameters mp(kTarn / "set_4band_v51.json");
    auto rms = [](const at::Tensor& t) { return t.to(at::kDouble).pow(2).mean().sqrt().item<double>(); };
    at::manual_seed(11);
    // lengths 8, 26, 29 and 9 samples past the last whole hop of 32
    for (std::int64_t n : {1000, 4410, 4413, 9001}) {
        const at::Tensor wave = (at::rand({n, 2}) * 2 - 1) * 0.5;
        const at::Tensor wave_tail = wave.slice(0, n - 8);
        const DeverbResult r = run_deverb(net, wave, mp, "cpu", 256);
        ASSERT_EQ(r.deverbed.sizes(), wave.sizes()) << n;
        ASSERT_EQ(r.reverb_only.sizes(), wave.sizes()) << n;
        EXPECT_GT(max_abs(r.deverbed), 1e-4);
        EXPECT_GT(max_abs(r.reverb_only), 1e-4);
        const at::Tensor sum = r.deverbed + r.reverb_only;
        // the rebuild of the whole analysis, up to its last whole hop
        const at::Tensor whole =
            dsp::cmb_spectrogram_to_wave(deverb_loading_mix(wave.t().contiguous(), mp), mp, 0, {}, true).t();
        const std::int64_t m = std::min(whole.size(0), n) - 64;
        EXPECT_LT(max_abs(sum.slice(0, 0, m) - whole.slice(0, 0, m)), 1e-4) << n;
        EXPECT_GT(rms(sum.slice(0, n - 8)), 0.5 * rms(wave_tail)) << n;
        EXPECT_GT(rms(r.deverbed.slice(0, n - 8)), 1e-4) << n;
        EXPECT_GT(rms(r.reverb_only.slice(0, n - 8)), 1e-4) << n;

        const at::Tensor cleaned = run_denoise(net, wave.t(), "cpu", 32, 128, 256);
        EXPECT_EQ(cleaned.sizes(), wave.t().sizes()) << n;
        EXPECT_TRUE(at::isfinite(cleaned).all().item<bool>());
        EXPECT_GT(rms(cleaned.slice(1, n - 8)) / rms(wave_tail), 0.2 * rms(cleaned) / rms(wave)) << n;
    }
    // The fixed widths: a network file of other widths is refused, not half-loaded.
    EXPECT_THROW(tarn_denoiser(at::zeros({2, 4410}), "cpu", kTarn / "v51_tiny.pth"), ModelFileError);
    EXPECT_THROW(tarn_denoiser(at::zeros({2, 4410}), "cpu", kTarn / "absent.pth"), FileMissingError);
}
