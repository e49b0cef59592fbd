// The Tarn job with a tiny newer-generation network: network choice, window arithmetic,
// the inference and the written stems against an independent reference pipeline
// (tools/make_tarn_engine_fixtures.py), cache reuse and the failure paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <ATen/ATen.h>
#include <nlohmann/json.hpp>

#include "audio/audio_decode.h"
#include "core/constants.h"
#include "core/error_report.h"
#include "core/errors.h"
#include "core/model_data.h"
#include "dsp/audio_tensor.h"
#include "dsp/spec_utils.h"
#include "nets/tarn_nets.h"
#include "separate/cached_sources.h"
#include "separate/engine_table.h"
#include "separate/secondary_runs.h"
#include "separate/seperate_tarn.h"
#include "separate/tarn_denoiser.h"
#include "../support/snxr_reader.h"
#include "../support/tarn_capacity.h"
#include "job_test_support.h"

namespace fs = std::filesystem;
using namespace snx;
using test::read_wave;
using test::max_abs;

namespace {

const fs::path kDir = fs::path(SONARIS_FIXTURES) / "tarn_engine";

struct Setting {
    int window = 256, batch = 1;
    bool tta = false, post = false, mirroring = false;
    int aggression = 5;
    double threshold = 0.2;
    std::string stem = "Vocals";
};

Setting setting_of(const nlohmann::json& c) {
    Setting s;
    s.window = c["window"];
    s.batch = c["batch"];
    s.tta = c["tta"];
    s.post = c["post"];
    s.mirroring = c["mirroring"];
    s.aggression = c["aggression"];
    s.threshold = c["threshold"];
    s.stem = c["stem"];
    return s;
}

std::shared_ptr<ModelData> tarn_record(const fs::path& base, const Setting& s) {
    auto m = test::job_record(base);
    m->process_method = std::string(TARN_ARCH_REF);
    m->model_name = "Tiny";
    m->model_basename = "Tiny";
    m->model_path = kDir / "v51_tiny.pth";
    m->tarn_model_param = std::make_shared<const ModelParameters>(kDir / "set_4band_v51.json");
    m->model_samplerate = 44100;
    m->is_tarn_51_model = true;
    m->model_capacity = {4, 8};
    m->window_size = s.window;
    m->batch_size = s.batch;
    m->is_tta = s.tta;
    m->is_post_process = s.post;
    m->post_process_threshold = s.threshold;
    m->aggression_setting = s.aggression / 100.0;
    m->is_high_end_process = s.mirroring ? "mirroring" : "None";
    m->primary_stem = m->primary_stem_native = s.stem;
    m->secondary_stem = secondary_stem(s.stem);
    m->is_primary_stem_only = m->is_secondary_stem_only = false;
    return m;
}

struct Log {
    std::vector<std::string> console;
    std::vector<double> progress;
    std::vector<std::any> cached;
};

ProcessData job_data(const fs::path& dir, Log& log) {
    ProcessData pd;
    pd.export_path = dir;
    pd.audio_file_base = "1_song";
    pd.audio_file = dir / "song.wav";
    pd.write_to_console = [&log](const std::string& t, const std::optional<std::string>&) { log.console.push_back(t); };
    pd.set_progress_bar = [&log](double step, double it) { log.progress.push_back(step + it); };
    pd.cached_model_source_holder = [&log](const std::string&, std::any s, const std::string&) {
        log.cached.push_back(std::move(s));
    };
    pd.cached_source_callback = [](const std::string&, const std::string&) {
        return std::pair<std::optional<std::string>, std::any>{std::nullopt, std::any()};
    };
    return pd;
}

std::map<std::string, at::Tensor>& io() {
    static auto t = test::read_snxr(kDir / "engine.io.snxr");
    return t;
}
nlohmann::json& index() {
    static nlohmann::json j = [] {
        std::ifstream in(kDir / "index.json");
        return nlohmann::json::parse(in);
    }();
    return j;
}

}  // namespace

TEST(SeperateTarn, NetworkChoiceByFileSize) {
    struct Case {
        std::int64_t kib, size;
    };
    for (const Case c : {Case{126713, 123821},  // equally far from 123821 and 129605: the earlier
                         Case{56000, 56817},    Case{0, 31191},        Case{32578, 31191},
                         Case{32579, 33966},    Case{123816, 123812},  Case{123817, 123821},
                         Case{537232, 537227},  Case{5'000'000, 537238}}) {
        EXPECT_EQ(tarn_network_size(c.kib), c.size) << c.kib;
    }
    EXPECT_TRUE(is_tarn_51_size(56817));
    EXPECT_TRUE(is_tarn_51_size(218409));
    EXPECT_FALSE(is_tarn_51_size(123821));

    const fs::path dir = test::fresh_dir("tarn_", "sizes");
    for (const auto& [bytes, kib] : std::vector<std::pair<std::uintmax_t, std::int64_t>>{{0, 0}, {1024, 1}, {1025, 2}}) {
        std::ofstream(dir / "m.pth").close();
        fs::resize_file(dir / "m.pth", bytes);
        EXPECT_EQ(tarn_model_size_kib(dir / "m.pth"), kib) << bytes;
    }
    EXPECT_THROW(tarn_model_size_kib(dir / "none.pth"), FileMissingError);
}

TEST(SeperateTarn, WindowArithmetic) {
    struct Case {
        std::int64_t n, window, offset, batch;
        bool tta;
        std::int64_t left, right, roi, patches, total;
    };
    const Case cases[] = {
        {1000, 512, 128, 1, false, 128, 152, 256, 4, 4},    // windows at 0, 256, 512, 768
        {1024, 512, 128, 1, false, 128, 384, 256, 5, 5},    // a multiple of roi: a whole extra roi
        {1000, 512, 64, 2, false, 64, 216, 384, 3, 2},      // 5.1 offset: 384 frames per window
        {1000, 512, 128, 10, false, 128, 152, 256, 4, 1},   // one batch takes every window
        {1000, 512, 128, 3, true, 128, 152, 256, 4, 4},     // TTA doubles the count
    };
    for (const Case& c : cases) {
        const TarnWindowPlan p = tarn_window_plan(c.n, c.window, c.offset, c.batch, c.tta);
        EXPECT_EQ(p.left, c.left);
        EXPECT_EQ(p.right, c.right);
        EXPECT_EQ(p.roi, c.roi);
        EXPECT_EQ(p.patches, c.patches);
        EXPECT_EQ(p.total, c.total);
        EXPECT_EQ((p.left + c.n + p.right - 2 * c.offset) % p.roi, 0);
    }
    for (std::int64_t window : {256, 100}) {
        try {
            tarn_window_plan(1000, window, 128, 1, false);
            ADD_FAILURE() << "window " << window << " was accepted";
        } catch (const InvalidInputError& e) {
            EXPECT_EQ(std::string(e.what()), std::string(WINDOW_SIZE_ERROR));
        }
    }
}

TEST(SeperateTarn, MatchesTheReferencePipeline) {
    const at::Tensor wave = io()["wave"];
    for (const auto& [name, c] : index()["cases"].items()) {
        SCOPED_TRACE("case " + name);
        const Setting s = setting_of(c);
        const fs::path dir = test::fresh_dir("tarn_ref_", name);
        audio::write_wav(dir / "song.wav", wave.t().contiguous(), 44100, "FLOAT");
        Log log;
        ProcessData pd = job_data(dir, log);
        auto rec = tarn_record(dir, s);
        pd.model_data = rec;

        // the analysis of the written input, then the inference alone
        {
            SeperateTarn job(rec, pd);
            job.choose_network(true);
            const at::Tensor X = job.loading_mix();
            EXPECT_LT(max_abs(X - dsp::combine_spectrograms(dsp::wave_to_band_spectrograms(wave, *job.mp, true),
                                                            *job.mp, true)),
                      1e-6 * max_abs(X));
            auto [y, v] = job.inference_tarn(X, "cpu", job.aggressiveness);
            ASSERT_EQ(y.sizes(), X.sizes());
            const at::Tensor mag = X.abs();
            const at::Tensor live = mag > mag.max() * 1e-4;
            const at::Tensor mask = at::where(live, y.abs() / mag.clamp_min(1e-30), at::zeros_like(mag));
            const at::Tensor ref = at::where(live, io()[name + "_mask"], at::zeros_like(mag));
            EXPECT_LT(max_abs(mask - ref), 2e-4);
            EXPECT_LT(max_abs(y + v - X) / max_abs(X), 1e-5);
            // one report per batch run, ending at 0.9
            ASSERT_EQ(static_cast<int>(log.progress.size()), c["batches"].get<int>());
            EXPECT_NEAR(log.progress.back(), 0.9, 1e-9);
            // the synthesis of the reference's primary spectrogram
            const at::Tensor y_ref = at::polar(io()[name + "_mask"] * X.abs(), at::angle(X));
            EXPECT_LT(max_abs(job.spec_to_wav(y_ref) - io()[name + "_wave_y"]), 2e-4 * max_abs(io()[name + "_wave_y"]));
        }

        // the whole job: analysis, inference, rebuilt waves (mirroring in case b), files
        log.progress.clear();
        auto job = make_job(rec, pd, {}, default_engine_services());
        ASSERT_NE(dynamic_cast<SeperateTarn*>(job.get()), nullptr);
        EXPECT_FALSE(job->seperate().has_value());
        const at::Tensor got_y = read_wave(dir / ("1_song_(" + s.stem + ").wav"));
        const at::Tensor got_v = read_wave(dir / ("1_song_(" + secondary_stem(s.stem) + ").wav"));
        const at::Tensor ref_y = io()[name + "_wave_y"], ref_v = io()[name + "_wave_v"];
        ASSERT_EQ(got_y.sizes(), ref_y.sizes());
        ASSERT_EQ(got_v.sizes(), ref_v.sizes());
        EXPECT_LT(max_abs(got_y - ref_y), 2e-4 * max_abs(ref_y));
        EXPECT_LT(max_abs(got_v - ref_v), 2e-4 * max_abs(ref_v));
    }
}

TEST(SeperateTarn, CachedSpectrogramsAreReusedWithoutTheNetwork) {
    const fs::path dir = test::fresh_dir("tarn_", "cache");
    audio::write_wav(dir / "song.wav", io()["wave"].t().contiguous(), 44100, "FLOAT");
    Setting s;
    Log first;
    ProcessData pd = job_data(dir, first);
    pd.list_all_models = {"Tiny", "Tiny"};  // needed twice on this file: the job caches
    auto rec = tarn_record(dir, s);
    pd.model_data = rec;
    make_job(rec, pd, {}, default_engine_services())->seperate();
    ASSERT_EQ(first.cached.size(), 1u);
    const auto* cached = std::any_cast<TarnCachedSources>(&first.cached.front());
    ASSERT_NE(cached, nullptr);
    const at::Tensor vocals = read_wave(dir / "1_song_(Vocals).wav");
    fs::remove(dir / "1_song_(Vocals).wav");

    // Second use: a weight file that no network could load, sized like a 5.1 network, and a
    // record without the 5.1 flag. The cached pair is used, and the flag the choice settles
    // rebuilds it as it was made.
    std::ofstream(dir / "unloadable.pth").close();
    fs::resize_file(dir / "unloadable.pth", 56817 * 1024);
    auto second = tarn_record(dir, s);
    second->model_path = dir / "unloadable.pth";
    second->is_tarn_51_model = false;
    Log log;
    ProcessData pd2 = job_data(dir, log);
    pd2.model_data = second;
    const std::any held = first.cached.front();
    pd2.cached_source_callback = [held](const std::string&, const std::string&) {
        return std::pair<std::optional<std::string>, std::any>{std::string("Tiny"), held};
    };
    make_job(second, pd2, {}, default_engine_services())->seperate();
    EXPECT_TRUE(at::equal(read_wave(dir / "1_song_(Vocals).wav"), vocals));
    EXPECT_NE(std::find(log.console.begin(), log.console.end(), std::string(MODEL_CACHE_LOADED)), log.console.end());
    EXPECT_TRUE(log.progress.empty() || log.progress.back() >= 0.95);  // no inference progress
}

TEST(SeperateTarn, SilenceMonoAndBadSettings) {
    const fs::path dir = test::fresh_dir("tarn_", "inputs");
    Log log;
    ProcessData pd = job_data(dir, log);
    auto rec = tarn_record(dir, Setting{});
    pd.model_data = rec;

    // digital silence: no division by a zero maximum, silent stems
    audio::write_wav(dir / "song.wav", at::zeros({3000, 2}), 44100, "FLOAT");
    make_job(rec, pd, {}, default_engine_services())->seperate();
    for (const char* stem : {"Vocals", "Instrumental"}) {
        const at::Tensor w = read_wave(dir / ("1_song_(" + std::string(stem) + ").wav"));
        EXPECT_TRUE(at::isfinite(w).all().item<bool>());
        EXPECT_EQ(max_abs(w), 0.0) << stem;
    }

    // a one-channel file is read as two identical channels
    const at::Tensor mono = io()["wave"][0];
    audio::write_wav(dir / "mono.wav", mono, 44100, "FLOAT");
    audio::write_wav(dir / "dual.wav", at::stack({mono, mono}, 1), 44100, "FLOAT");
    ProcessData pm = pd, pdual = pd;
    pm.audio_file = dir / "mono.wav";
    pdual.audio_file = dir / "dual.wav";
    SeperateTarn a(rec, pm), b(rec, pdual);
    EXPECT_TRUE(at::equal(a.loading_mix(), b.loading_mix()));

    // window sizes the network cannot take: one that leaves the mask no frame fails with
    // the window-size message itself; one that does not halve cleanly fails in the network
    // with the text the error reporter maps to that message
    for (int window : {128, 200}) {
        SCOPED_TRACE(window);
        Setting s;
        s.window = window;
        auto bad = tarn_record(dir, s);
        pd.model_data = bad;
        pd.audio_file = dir / "dual.wav";
        try {
            make_job(bad, pd, {}, default_engine_services())->seperate();
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            if (window == 128)
                EXPECT_EQ(std::string(e.what()), std::string(WINDOW_SIZE_ERROR));
            else
                EXPECT_EQ(map_error(log_search_text(describe_error(e))),
                          std::optional<std::string_view>(WINDOW_SIZE_ERROR))
                    << e.what();
        }
    }

    // a record without its parameter set
    auto none = tarn_record(dir, Setting{});
    none->tarn_model_param.reset();
    EXPECT_THROW(SeperateTarn(none, pd), ConfigError);
}

TEST(SeperateTarn, StreamedRouteWritesTheWholeArrayRoutesFiles) {
    // The streamed route (two block-by-block passes over the input, the mask post-processed
    // and the bands rebuilt a few hundred frames behind the network) must write the
    // whole-array route's files byte for byte, for every parameter-set shape: one, two and
    // four bands, older and newer channel modes, a top band below 44.1 kHz (the input and
    // the stems resampled), with TTA, aggression and its correction, the artifact merge
    // (every frame loud: one run as long as the song; no frame loud: the mask as it was) and
    // the high-end restoration. The input is longer than a decoder block (65,536 frames).
    // (The merge's several runs among quiet frames are checked block by block in
    // tests/dsp/test_band_stream.cpp.)
    // Sets of the older codec run a narrow older-generation network (the fixture's width
    // table), built in place of the full-width one its file size would choose.
    const fs::path legacy = fs::path(SONARIS_FIXTURES) / "tarn" / "legacy_31191.pth";
    auto narrow_legacy = [legacy](std::int64_t n_fft) {
        return [legacy, n_fft]() -> std::unique_ptr<nets::TarnNet> {
            auto net = std::make_unique<nets::CascadedASPPNet>(n_fft, snx::test::tiny_tarn_capacity(), 31191);
            net->load(legacy);
            return net;
        };
    };
    const fs::path codec = fs::path(SONARIS_FIXTURES) / "tarn";
    // The two-band set at half the rates, with the older codec's mid_side_b2 channels.
    const fs::path half_rate_set = test::fresh_dir("tarn_routes_", "set") / "2band_22050.json";
    {
        std::ifstream in(kDir / "set_2band_real.json");
        nlohmann::json j = nlohmann::json::parse(in);
        j["sr"] = 22050;
        j["mid_side_b2"] = true;
        j["band"]["1"]["sr"] = 11025, j["band"]["1"]["hl"] = 8, j["band"]["1"]["res_type"] = "kaiser_best";
        j["band"]["2"]["sr"] = 22050, j["band"]["2"]["hl"] = 16;
        std::ofstream(half_rate_set) << j.dump();
    }
    struct Row {
        const char* name;
        fs::path set, net;
        bool v51;
        Setting s;
        int rate = 44100;
        std::string wav_type = "FLOAT";
        bool mono = false;
        const char* deverb = nullptr;  // the de-reverb choice (a stem's name or "ALL")
        bool normalise = false;
        std::string format = "WAV";
        int secondary = 0;  // a secondary model's waves: that many samples longer than the stems (0: none)
    };
    auto setting = [](int window, int batch, bool tta, bool post, double thres, bool mirroring, int aggr,
                      std::string stem) {
        Setting s;
        s.window = window, s.batch = batch, s.tta = tta, s.post = post, s.threshold = thres;
        s.mirroring = mirroring, s.aggression = aggr, s.stem = std::move(stem);
        return s;
    };
    const std::vector<Row> rows{
        {"4 bands 5.1, TTA, merge of a song-long run, mirroring", kDir / "set_4band_v51.json", kDir / "v51_tiny.pth",
         true, setting(256, 4, true, true, 0.0001, true, 10, "Vocals")},
        {"4 bands 5.1, no frame above the merge's threshold, 48 kHz input", kDir / "set_4band_v51.json", kDir / "v51_tiny.pth", true,
         setting(192, 3, false, true, 0.35, false, 5, "Instrumental"), 48000},
        {"1 band older, PCM_16, mirroring", kDir / "set_1band_real.json", legacy, false,
         setting(512, 2, false, false, 0.2, true, 0, "Vocals"), 44100, "PCM_16"},
        {"2 bands older, TTA and merge, mono input", kDir / "set_2band_real.json", legacy, false,
         setting(320, 5, true, true, 0.3, false, 20, "Instrumental"), 44100, "FLOAT", true},
        {"4 bands older mid-side", codec / "codec_4band_ms.json", legacy, false,
         setting(384, 4, false, false, 0.2, true, 15, "Vocals")},
        {"2 bands at 22.05 kHz (input and stems resampled), mid-side b2, kaiser_best", half_rate_set, legacy, false,
         setting(512, 1, true, true, 0.2, false, 5, "Vocals")},
        // the de-reverb of a saved stem reads the stem's float first pass again
        {"4 bands 5.1, vocals de-reverbed, normalised PCM_24", kDir / "set_4band_v51.json", kDir / "v51_tiny.pth", true,
         setting(256, 2, false, false, 0.2, true, 5, "Vocals"), 44100, "PCM_24", false, "Vocals", true},
        {"1 band older, every vocal stem de-reverbed, FLAC", kDir / "set_1band_real.json", legacy, false,
         setting(512, 2, false, false, 0.2, false, 0, "Instrumental"), 44100, "PCM_16", false, "ALL", false, "FLAC"},
        // a secondary model's waves blended into the stems' float first pass: longer ones
        // lengthen the stems, the blend goes above full scale and is normalised; shorter ones
        // are padded, and the de-reverb reads the blended vocals
        {"4 bands 5.1, longer secondary waves, normalised", kDir / "set_4band_v51.json", kDir / "v51_tiny.pth", true,
         setting(256, 2, false, false, 0.2, false, 5, "Vocals"), 44100, "PCM_16", false, nullptr, true, "WAV", 1500},
        {"1 band older, shorter secondary waves, vocals de-reverbed", kDir / "set_1band_real.json", legacy, false,
         setting(512, 2, false, false, 0.2, false, 0, "Instrumental"), 44100, "FLOAT", false, "Vocals", false, "WAV",
         -2000},
    };
    // A small de-reverb model (the de-reverb mode's steps on the tiny network), and a
    // secondary model whose waves are tones of the length a row asks for.
    auto services = std::make_shared<EngineServices>();
    std::int64_t secondary_length = 0;
    int secondary_runs = 0;
    services->secondary_model = [&secondary_length, &secondary_runs](const ModelDataPtr&, const ProcessData&,
                                                                     const SecondaryRequest&) {
        ++secondary_runs;
        const at::Tensor t = at::arange(secondary_length, at::kDouble) / 44100;
        SecondaryResult r;
        r.primary = (3.0 * at::stack({at::sin(t * 2 * M_PI * 440), at::sin(t * 2 * M_PI * 660)}, 1)).to(at::kFloat);
        r.secondary = (0.4 * at::stack({at::sin(t * 2 * M_PI * 97), at::cos(t * 2 * M_PI * 97)}, 1)).to(at::kFloat);
        return r;
    };
    services->load_deverb = [](const fs::path&, const ProcessData&) -> DeverbRunner {
        auto net = std::make_unique<nets::CascadedNet>(128, 51000, 4, 8);
        net->load(kDir / "v51_tiny.pth");
        return deverb_runner(std::make_shared<const Deverber>(std::move(net), "cpu",
                                                              ModelParameters(kDir / "set_2band_real.json")));
    };
    auto bytes = [](const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const Row& row = rows[r];
        SCOPED_TRACE(row.name);
        // tones and noise in bursts, 3.5 s
        const std::int64_t n = row.rate * 7 / 2;
        at::Tensor t = at::arange(n, at::kDouble) / row.rate;
        at::Tensor burst = (at::sin(t * 2 * M_PI * 0.7) > -0.3).to(at::kDouble);
        at::Tensor x = 0.3 * at::sin(t * 2 * M_PI * 330) + 0.2 * at::sin(t * 2 * M_PI * 5100);
        at::manual_seed(7);
        x = (x + 0.05 * at::randn({n}, at::kDouble)) * burst;
        at::Tensor wave = at::stack({x, 0.6 * x + 0.1 * at::sin(t * 2 * M_PI * 150)}, 1).to(at::kFloat);
        if (row.mono) wave = wave.narrow(1, 0, 1).contiguous();

        secondary_length = n + row.secondary;
        secondary_runs = 0;
        std::map<bool, std::map<std::string, std::string>> files;
        std::map<bool, std::vector<std::string>> consoles;
        for (bool streamed : {false, true}) {
            const fs::path dir = test::fresh_dir("tarn_routes_", std::to_string(r) + (streamed ? "s" : "w"));
            audio::write_wav(dir / "song.wav", wave, row.rate, "FLOAT");
            Log log;
            ProcessData pd = job_data(dir, log);
            auto rec = tarn_record(dir, row.s);
            rec->model_path = row.net;
            rec->tarn_model_param = std::make_shared<const ModelParameters>(row.set);
            rec->is_tarn_51_model = row.v51;
            rec->model_samplerate = static_cast<int>(rec->tarn_model_param->band(rec->tarn_model_param->band_count())
                                                         .at("sr")
                                                         .as_int());
            rec->wav_type_set = row.wav_type;
            rec->is_deverb_vocals = row.deverb != nullptr;
            if (row.deverb) rec->deverb_vocal_opt = row.deverb;
            rec->is_normalization = row.normalise;
            rec->save_format = row.format;
            rec->is_secondary_model_activated = row.secondary != 0;
            if (row.secondary != 0) {
                rec->secondary_model = tarn_record(dir, row.s);
                rec->secondary_model_scale = 0.7;
            }
            pd.model_data = rec;
            SeperateOptions options;
            options.services = services;
            SeperateTarn job(rec, pd, options);
            if (!row.v51) job.build_network = narrow_legacy(2 * rec->tarn_model_param->bins());
            job.is_streamed_allowed = streamed;
            job.seperate();
            EXPECT_EQ(job.ran_streamed, streamed);
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path().filename() != "song.wav") files[streamed][e.path().filename().string()] = bytes(e.path());
            consoles[streamed] = log.console;
        }
        ASSERT_EQ(files[false].size(), row.deverb ? 4u : 2u);
        EXPECT_EQ(secondary_runs, row.secondary != 0 ? 2 : 0);
        if (row.secondary > 0) {  // the stems reach the secondary waves' end
            const fs::path stem = fs::path(SONARIS_TEST_TMP) / ("tarn_routes_" + std::to_string(r) + "s") /
                                  ("1_song_(" + row.s.stem + ").wav");
            EXPECT_EQ(read_wave(stem).size(1), n + row.secondary);
        }
        EXPECT_EQ(consoles[true], consoles[false]);
        for (const auto& [name, content] : files[false]) {
            ASSERT_TRUE(files[true].count(name)) << name << " missing from the streamed run";
            EXPECT_EQ(files[true][name].size(), content.size()) << name;
            EXPECT_TRUE(files[true][name] == content) << name << " differs";
        }
        EXPECT_EQ(files[true].size(), files[false].size());
    }
}

TEST(TarnDenoiser, StreamedRunsGiveTheWholeArrayResult) {
    // The denoiser and the de-reverb model read a long stem block by block (two passes:
    // the magnitude's peak, then the masks) and must give the whole-array functions' samples
    // bit for bit: lengths around a hop and beyond a reader block, blocks of several sizes,
    // one or two channels, and de-reverb over one, two and four bands (resampled bands,
    // newer-generation channel modes analysed and older-rule combination).
    nets::CascadedNet net(128, 51000, 4, 8);
    net.load(kDir / "v51_tiny.pth");
    struct Row {
        const char* name;
        std::int64_t length, block;
        bool mono;
        fs::path set;  // de-reverb parameter set
        std::int64_t hop, crop;  // denoise transform hop, window of both
    };
    const std::vector<Row> rows{
        {"4 bands, past a reader block", 70001, 1 << 16, false, kDir / "set_4band_v51.json", 32, 256},
        {"2 bands, small blocks, mono", 9001, 1000, true, kDir / "set_2band_real.json", 16, 192},
        {"1 band, shorter than a window", 1000, 333, false, kDir / "set_1band_real.json", 32, 256},
        {"4 bands, one sample past a hop", 4417, 4417, false, kDir / "set_4band_v51.json", 32, 320},
    };
    auto collect = [](std::vector<at::Tensor>& parts) {
        return [&parts](const at::Tensor& b) { parts.push_back(b.clone()); };
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        at::manual_seed(17);
        const at::Tensor t = at::arange(row.length, at::kFloat) / 44100;
        at::Tensor wave = 0.3 * at::sin(t * 2 * M_PI * 440) * (at::sin(t * 2 * M_PI * 3) > 0).to(at::kFloat) +
                          0.05 * at::randn({2, row.length});
        if (row.mono) wave = wave.narrow(0, 0, 1).contiguous();
        const WaveOpener open = wave_blocks(wave, row.block);

        std::vector<at::Tensor> cleaned;
        run_denoise_stream(net, row.length, open, collect(cleaned), "cpu", row.hop, 128, row.crop);
        const at::Tensor whole_clean = run_denoise(net, wave, "cpu", row.hop, 128, row.crop);
        const at::Tensor streamed_clean = at::cat(cleaned, 1);
        ASSERT_EQ(streamed_clean.sizes(), whole_clean.sizes());
        EXPECT_TRUE(at::equal(streamed_clean, whole_clean)) << "denoise differs by " << max_abs(streamed_clean - whole_clean);
        EXPECT_GT(max_abs(whole_clean), 1e-3);

        const ModelParameters mp(row.set);
        std::vector<at::Tensor> dry, wet;
        run_deverb_stream(net, row.length, open, mp, "cpu", row.crop, collect(dry), collect(wet));
        const DeverbResult whole = run_deverb(net, wave.t(), mp, "cpu", row.crop);
        // the whole-array results are sample-major, of the input's channel count doubled to two
        const at::Tensor d = at::cat(dry, 1).t(), w = at::cat(wet, 1).t();
        ASSERT_EQ(d.sizes(), whole.deverbed.sizes());
        ASSERT_EQ(w.sizes(), whole.reverb_only.sizes());
        EXPECT_TRUE(at::equal(d, whole.deverbed)) << "de-reverbed part differs by " << max_abs(d - whole.deverbed);
        EXPECT_TRUE(at::equal(w, whole.reverb_only)) << "reverb part differs by " << max_abs(w - whole.reverb_only);
        EXPECT_GT(max_abs(whole.deverbed), 1e-3);
        EXPECT_GT(max_abs(whole.reverb_only), 1e-4);
    }
}
