// The separation job base: console and progress texts, stem writing and naming, the
// vocal-split and de-reverb side outputs, mix loading and the small free functions.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <filesystem>
#include <fstream>
#include <numbers>

#include "core/errors.h"
#include "core/model_data.h"
#include "audio/audio_decode.h"
#include "dsp/audio_tensor.h"
#include "audio/audio_write.h"
#include "separate/cached_sources.h"
#include "separate/secondary_runs.h"
#include "separate/seperate_attributes.h"
#include "job_test_support.h"

namespace fs = std::filesystem;
using namespace snx;

namespace {

// Every directory this file makes gets the "separate_" prefix, so its runs stay apart from other
// suites' output.
fs::path fresh_dir(const std::string& name) { return test::fresh_dir("separate_", name); }

// The console expectations below show this record as an MDX-Net model named Test_Model.
std::shared_ptr<ModelData> record(const fs::path& base) { return test::job_record(base); }

// Collects what the job sends through its callbacks, so each test can compare texts, progress
// values and cache stores after the calls.
struct Recorder {
    std::vector<std::pair<std::string, bool>> console;  // (text, with file prefix)
    // Each entry is the sum of the two values passed, so the expected numbers in the progress test
    // are sums.
    std::vector<double> progress;                        // step + inference_iterations
    std::vector<std::string> cached;
};

// The callbacks capture `r` by reference, so the Recorder must outlive any job built from this
// data. The source lookup never finds anything, so any cache read is a miss.
ProcessData process_data(const fs::path& out, Recorder& r) {
    ProcessData pd;
    pd.export_path = out;
    pd.audio_file_base = "1_song";
    pd.audio_file = out / "song.wav";
    pd.set_progress_bar = [&r](double step, double it) { r.progress.push_back(step + it); };
    pd.write_to_console = [&r](const std::string& text, const std::optional<std::string>& base) {
        r.console.emplace_back(text, !base.has_value());
    };
    // Stores entries such as "MDX-Net|Test_Model", so a test can count cache stores and see which
    // method and name each one used.
    pd.cached_model_source_holder = [&r](const std::string& method, std::any, const std::string& name) {
        r.cached.push_back(method + "|" + name);
    };
    pd.cached_source_callback = [](const std::string&, const std::string&) {
        return std::pair<std::optional<std::string>, std::any>{std::nullopt, std::any()};
    };
    return pd;
}

// The smallest concrete job: seperate() does nothing, so the tests call the base class's members
// one at a time.
class Job : public SeperateAttributes {
public:
    using SeperateAttributes::SeperateAttributes;
    std::optional<SeperateResult> seperate() override { return std::nullopt; }
};

// Sample-major stereo tone.
at::Tensor tone(std::int64_t n, double amp, double freq = 440) {
    at::Tensor t = at::arange(n, at::kDouble);
    at::Tensor ch = (amp * at::sin(2 * std::numbers::pi * freq / 44100 * t)).to(at::kFloat);
    return at::stack({ch, ch * 0.5}, 1);
}

// Reads a written file back with sample_rate 0 in the decode options, and gives the peak absolute
// sample so normalisation can be checked on disk.
float file_peak(const fs::path& p) {
    audio::DecodeOptions keep;
    keep.sample_rate = 0;
    return audio::load_audio(p, keep).abs().max().item<float>();
}

}  // namespace

// Five calls, each reporting 4 iterations, must each push exactly one progress value.
TEST(SeperateAttributes, ProgressBarFractions) {
    const fs::path dir = fresh_dir("progress");
    Recorder r;
    Job job(record(dir), process_data(dir, r));
    for (int i = 0; i < 5; ++i) job.running_inference_progress_bar(4);
    ASSERT_EQ(r.progress.size(), 5u);
    // The values climb with each call. The fifth is written as 0.1 + 0.8 × 5/6, which is about
    // 0.767, just above the fourth's 0.74.
    const double want[] = {0.3, 0.5, 0.7, 0.74, 0.1 + 0.8 * 5 / 6};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(r.progress[std::size_t(i)], want[i], 1e-12) << i;
    // A match-mix call adds no progress entry, so the count stays at 5.
    job.running_inference_progress_bar(4, /*is_match_mix=*/true);
    EXPECT_EQ(r.progress.size(), 5u);
}

// The same three calls give different texts for a main model, a secondary model, a pre-process
// model and a vocal splitter.
TEST(SeperateAttributes, ConsoleTextsByRole) {
    const fs::path dir = fresh_dir("console");
    using Lines = std::vector<std::pair<std::string, bool>>;
    {
        Recorder r;
        Job job(record(dir), process_data(dir, r));
        job.start_inference_console_write();
        job.running_inference_console_write();
        job.load_cached_sources();
        // For a main model the start and cache texts are written with the file base (flag false),
        // while the inference text carries the prefix.
        EXPECT_EQ(r.console, (Lines{{" Done!\n", false}, {"Running inference...", true},
                                    {" Model cache loaded.\n", false}}));
        // A main model's calls push a single progress value of 0.05.
        EXPECT_EQ(r.progress, std::vector<double>{0.05});
    }
    {
        auto m = record(dir);
        m->is_secondary_model = true;
        Recorder r;
        Job job(m, process_data(dir, r));
        job.start_inference_console_write();
        // Even with is_no_write set, a secondary model still announces its inference run.
        job.running_inference_console_write(/*is_no_write=*/true);
        job.load_cached_sources();
        EXPECT_EQ(r.console, (Lines{{"Loading secondary model (MDX-Net: Test_Model)...", true},
                                    {"Running inference (secondary model)...", true},
                                    {"Secondary model (MDX-Net: Test_Model) cache loaded.\n", true}}));
        // Secondary model jobs leave the progress bar untouched.
        EXPECT_TRUE(r.progress.empty());
    }
    {
        auto m = record(dir);
        m->is_pre_proc_model = true;
        m->is_secondary_model_activated = true;
        Recorder r;
        Job job(m, process_data(dir, r));
        // A pre-process model is treated as a secondary model, and its own secondary-model switch
        // is turned off, so it starts no further secondary run.
        EXPECT_TRUE(job.is_secondary_model);
        EXPECT_FALSE(job.is_secondary_model_activated);
        job.start_inference_console_write();
        job.running_inference_console_write(true);
        job.load_cached_sources();
        EXPECT_EQ(r.console, (Lines{{"Loading pre-process model (MDX-Net: Test_Model)...", true},
                                    {"Running inference (pre-process model)...", true},
                                    {"Pre-process model (MDX-Net: Test_Model) cache loaded.\n", true}}));
    }
    {
        auto m = record(dir);
        m->is_vocal_split_model = true;
        Recorder r;
        Job job(m, process_data(dir, r));
        job.start_inference_console_write();
        job.running_inference_console_write(true);
        // A vocal splitter's inference text is "Splitting vocals..." rather than a "Running
        // inference" line.
        EXPECT_EQ(r.console, (Lines{{"Loading vocal splitter model (MDX-Net: Test_Model)...", true},
                                    {"Splitting vocals...", true}}));
    }
}

TEST(SeperateAttributes, StemOnlyRuleCacheAndBlend) {
    const fs::path dir = fresh_dir("rules");
    auto m = record(dir);
    m->is_primary_stem_only = true;
    m->ensemble_primary_stem = "Instrumental";
    m->is_secondary_model_activated = true;
    m->secondary_model_scale = 0.25;
    Recorder r;
    ProcessData pd = process_data(dir, r);
    pd.is_ensemble_master = true;
    // The name Test_Model appears twice in this list, and only then does cache_source store the
    // sources.
    pd.list_all_models = {"Test_Model", "", "Other", "Test_Model"};
    Job job(m, pd);
    // In an ensemble whose primary stem is Instrumental, a primary-only record is switched to
    // secondary-only.
    job.check_label_secondary_stem_runs();
    EXPECT_FALSE(job.is_primary_stem_only);
    EXPECT_TRUE(job.is_secondary_stem_only);

    job.cache_source(MdxCachedSources{});
    EXPECT_EQ(r.cached, std::vector<std::string>{"MDX-Net|Test_Model"});
    // With the name listed only once, nothing more is stored and the count stays at 1.
    job.list_all_models = {"Test_Model"};
    job.cache_source(MdxCachedSources{});
    EXPECT_EQ(r.cached.size(), 1u);

    const at::Tensor a = at::ones({10, 2}), b = at::zeros({8, 2});
    // The first argument is weighted by the scale and the second by the rest: 0.25 × 1 + 0.75 × 0
    // = 0.25. Row 9 gives the same because `b` is padded with zeros to 10 rows.
    const at::Tensor blended = job.process_secondary_stem(a, b);
    ASSERT_EQ(blended.size(0), 10);
    EXPECT_FLOAT_EQ(blended[0][0].item<float>(), 0.25f);
    EXPECT_FLOAT_EQ(blended[9][0].item<float>(), 0.25f);  // the shorter wave padded with zeros
    // An explicit scale overrides the record's scale: 0.5 × 1 + 0.5 × 0 = 0.5.
    EXPECT_FLOAT_EQ(job.process_secondary_stem(a, b, 0.5)[0][0].item<float>(), 0.5f);
    // An undefined second wave returns the first unchanged.
    EXPECT_TRUE(job.process_secondary_stem(a, at::Tensor()).equal(a));
}

TEST(SeperateAttributes, WritingStemsNamesFormatsAndNormalisation) {
    const fs::path dir = fresh_dir("write");
    {
        auto m = record(dir);
        m->save_format = "MP3";
        Recorder r;
        Job job(m, process_data(dir, r));
        // The MP3 file replaces the WAV on disk, yet master_vocal_path still names the .wav file.
        // The result holds one (stem, wave) entry, and saving ends with progress at 0.95.
        const StemMap out = job.final_process(job.stem_path("Vocals"), tone(44100, 0.5), at::Tensor(), "Vocals", 44100);
        EXPECT_TRUE(fs::exists(dir / "1_song_(Vocals).mp3"));
        EXPECT_FALSE(fs::exists(dir / "1_song_(Vocals).wav"));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].first, "Vocals");
        EXPECT_EQ(job.master_vocal_path, dir / "1_song_(Vocals).wav");
        EXPECT_EQ(r.console.front().first, "Saving Vocals stem...");
        EXPECT_EQ(r.progress.back(), 0.95);
    }
    {
        auto m = record(dir);
        m->is_normalization = true;
        Recorder r;
        Job job(m, process_data(dir, r));
        // With normalisation on, a 1.5 peak is brought down to 1.0, while the 0.5 tone below is
        // written at its own level.
        job.write_audio(job.stem_path("Drums"), tone(4410, 1.5), 44100, "Drums");
        EXPECT_FLOAT_EQ(file_peak(dir / "1_song_(Drums).wav"), 1.0f);
        job.write_audio(job.stem_path("Bass"), tone(4410, 0.5), 44100, "Bass");
        EXPECT_NEAR(file_peak(dir / "1_song_(Bass).wav"), 0.5f, 1e-6);
    }
    {
        // Ensemble Mode: WAV only, no conversion.
        auto m = record(dir);
        // Ensemble Mode ignores save_format and leaves the WAV unconverted.
        m->is_ensemble_mode = true;
        m->save_format = "FLAC";
        Recorder r;
        Job job(m, process_data(dir, r));
        job.write_audio(job.stem_path("Other"), tone(4410, 0.5), 44100, "Other");
        EXPECT_TRUE(fs::exists(dir / "1_song_(Other).wav"));
        EXPECT_FALSE(fs::exists(dir / "1_song_(Other).flac"));
    }
    {
        // A secondary model's job writes nothing.
        auto m = record(dir);
        m->is_secondary_model = true;
        Recorder r;
        Job job(m, process_data(dir, r));
        // A secondary model's job writes nothing, so no Piano file appears.
        job.write_audio(job.stem_path("Piano"), tone(4410, 0.5), 44100, "Piano");
        EXPECT_FALSE(fs::exists(dir / "1_song_(Piano).wav"));
    }
}

TEST(SeperateAttributes, VocalSplitAndDeverbOutputs) {
    const fs::path dir = fresh_dir("split");
    const at::Tensor inst = tone(4410, 0.25, 220);
    {
        auto m = record(dir);
        m->is_vocal_split_model = true;
        m->is_save_inst_vocal_splitter = true;
        Recorder r;
        SeperateOptions opt;
        // The pair's name "1_song_(Vocals)" becomes the prefix of the splitter's stems, giving
        // names such as "1_song_(Vocals_lead_only)".
        opt.vocal_stem_path = std::make_pair(tone(4410, 0.5), std::string("1_song_(Vocals)"));
        opt.master_inst_source = inst;
        Job job(m, process_data(dir, r), opt);
        const at::Tensor lead = tone(4410, 0.3, 880);
        // Saving lead_only also writes the instrumental plus that lead part, because
        // is_save_inst_vocal_splitter is set.
        job.write_audio(job.stem_path("lead_only"), lead, 44100, "lead_only");
        EXPECT_TRUE(fs::exists(dir / "1_song_(Vocals_lead_only).wav"));
        ASSERT_TRUE(fs::exists(dir / "1_song_(Instrumental_with_lead_vocals).wav"));
        audio::DecodeOptions keep;
        keep.sample_rate = 0;
        const at::Tensor mixed = audio::load_audio(dir / "1_song_(Instrumental_with_lead_vocals).wav", keep);
        // The file reads back channel-major, so it is transposed before being compared with the
        // sample-major sum.
        EXPECT_TRUE(at::allclose(mixed.t(), inst + lead, 1e-6, 1e-6));
        EXPECT_EQ(r.console[0].first, "Saving Lead Vocals stem...");
        EXPECT_EQ(r.console[2].first, "Saving Instrumental (With Lead Vocals) stem...");
    }
    {
        auto m = record(dir);
        m->is_deverb_vocals = true;
        m->deverb_vocal_opt = "ALL";
        Recorder r;
        int loads = 0;
        int calls = 0;
        auto services = std::make_shared<EngineServices>();
        services->load_deverb = [&loads, &calls](const fs::path& model, const ProcessData&) -> DeverbRunner {
            EXPECT_EQ(model.filename(), "SNX-DeEcho-DeReverb.pth");
            ++loads;
            return [&calls](const at::Tensor& w) {
                ++calls;
                return std::make_pair(w * 0.5, w * 0.25);
            };
        };
        SeperateOptions with_services;
        with_services.services = services;
        // the model is loaded when the job is made, once for all the stems it de-reverbs
        Job job(m, process_data(dir, r), with_services);
        EXPECT_EQ(loads, 1);
        // With deverb_vocal_opt "ALL", both Vocals and Lead Vocals are de-reverbed: two runner
        // calls and still one load.
        job.write_audio(job.stem_path("Vocals"), tone(4410, 0.8), 44100, "Vocals");
        job.write_audio(job.stem_path("Lead Vocals"), tone(4410, 0.8), 44100, "Lead Vocals");
        EXPECT_EQ(loads, 1);
        EXPECT_EQ(calls, 2);
        fs::remove(dir / "1_song_(Lead Vocals)_deverbed.wav");
        EXPECT_NEAR(file_peak(dir / "1_song_(Vocals)_deverbed.wav"), 0.4f, 1e-3);
        EXPECT_NEAR(file_peak(dir / "1_song_(Vocals)_reverb_only.wav"), 0.2f, 1e-3);
        EXPECT_TRUE(fs::exists(dir / "1_song_(Vocals).wav"));
        // The de-reverb text comes second, after the stem's own saving text.
        EXPECT_EQ(r.console[1].first, " Deverbing...");

        // Not in Ensemble Mode only.
        fs::remove(dir / "1_song_(Vocals)_deverbed.wav");
        m->is_ensemble_mode = true;
        // In Ensemble Mode making the job loads nothing, and writing runs no de-reverb, so both
        // counters stay as they were.
        Job ens(m, process_data(dir, r), with_services);
        ens.write_audio(ens.stem_path("Vocals"), tone(4410, 0.8), 44100, "Vocals");
        EXPECT_EQ(loads, 1);
        EXPECT_EQ(calls, 2);
        EXPECT_FALSE(fs::exists(dir / "1_song_(Vocals)_deverbed.wav"));
    }
    {
        // A de-reverb model that is there but broken fails the job as it is made, before
        // any inference, and nothing is written.
        const fs::path base = fresh_dir("deverb_broken");
        // ModelFolders gives the paths under `base`. The parameter set is copied in under the name
        // 4band_v3.json, and the de-reverb model file holds plain text.
        const ModelFolders folders(base);
        fs::create_directories(folders.model_params);
        fs::create_directories(folders.deverber_model.parent_path());
        fs::copy_file(fs::path(SONARIS_FIXTURES) / "tarn_engine" / "set_4band_v51.json",
                      folders.model_params / "4band_v3.json");
        std::ofstream(folders.deverber_model) << "not a model";
        auto m = record(base);
        m->is_deverb_vocals = true;
        m->deverb_vocal_opt = "Vocals";
        // Confirms the record points at the broken file, so the throw below comes from that file.
        ASSERT_EQ(m->DEVERBER_MODEL, folders.deverber_model);
        Recorder r;
        SeperateOptions real;
        real.services = make_engine_services();
        const fs::path out = fresh_dir("deverb_broken_out");
        ProcessData pd = process_data(out, r);
        pd.model_data = m;
        // The constructor itself throws, so the failure happens before any stem could be written.
        EXPECT_THROW(Job(m, pd, real), ModelFileError);
        EXPECT_TRUE(fs::is_empty(out));
    }
}

TEST(SeperateAttributes, PrepareMixAndPitch) {
    const fs::path dir = fresh_dir("mix");
    // Mono file → two identical channels.
    const at::Tensor mono = tone(22050, 0.5).select(1, 0).contiguous();
    audio::write_wav(dir / "mono.wav", mono, 44100, "FLOAT");
    // A one-dimensional mono file comes back as [2, n] with both rows equal to the written
    // samples.
    const at::Tensor mix = prepare_mix(dir / "mono.wav");
    ASSERT_EQ(mix.sizes(), (std::vector<std::int64_t>{2, 22050}));
    EXPECT_TRUE(mix[0].equal(mix[1]));
    EXPECT_TRUE(mix[0].equal(mono));
    // A sample-major wave is transposed.
    const at::Tensor sm = tone(100, 0.5);
    // A [100, 2] sample-major tensor comes back as [2, 100].
    EXPECT_TRUE(prepare_mix(sm).equal(sm.t()));

    // A silent MP3 is decoded again by its header duration and stays silent.
    audio::DecodedAudio silent;
    silent.sample_rate = 44100;
    silent.channels = 2;
    // 1.5 s × 44100 = 66150 frames.
    silent.frames = 66150;  // 1.5 s
    silent.samples.assign(std::size_t(2 * silent.frames), 0.0f);
    audio::encode_audio_file(dir / "silent.mp3", silent, audio::Encoder::Mp3Lame, 128000);
    const at::Tensor quiet = prepare_mix(dir / "silent.mp3");
    EXPECT_EQ(quiet.size(0), 2);
    // The 1.5 s header duration is cut to whole seconds: 1 × 44100 = 44100 frames.
    EXPECT_EQ(quiet.size(1), 44100);  // whole seconds of the header duration
    EXPECT_EQ(quiet.abs().max().item<float>(), 0.0f);

    auto m = record(dir);
    m->semitone_shift = 2;
    m->is_pitch_change = true;
    m->is_match_frequency_pitch = true;
    Recorder r;
    Job job(m, process_data(dir, r));
    const at::Tensor cm = tone(8000, 0.5).t().contiguous();
    const at::Tensor matched = job.match_frequency_pitch(cm);
    EXPECT_EQ(matched.sizes(), cm.sizes());
    // Only samples 500 to 7499 are compared, at a tolerance of 0.02, so the ends of the wave are
    // left out.
    EXPECT_LT((matched - cm).narrow(1, 500, 7000).abs().max().item<float>(), 0.02f);
    job.is_pitch_change = false;
    // With pitch change off, the wave comes back unchanged.
    EXPECT_TRUE(job.match_frequency_pitch(cm).equal(cm));
}

TEST(SeperateAttributes, DeviceChoiceAndGatherSources) {
    struct Case {
        int gpu;
        const char* cuda_set;
        bool macos, mps, cuda;
        const char* device;
        const char* provider;
    };
    // A gpu of -1 keeps the job on the CPU even with CUDA present. A cuda_set of "3" picks cuda:3.
    // MPS needs macOS and still uses the CPU execution provider. MPS without macOS falls back to
    // cpu.
    const Case cases[] = {
        {0, "Default", false, false, false, "cpu", "CPUExecutionProvider"},
        {-1, "Default", false, false, true, "cpu", "CPUExecutionProvider"},
        {0, "Default", false, false, true, "cuda", "CUDAExecutionProvider"},
        {0, "3", false, false, true, "cuda:3", "CUDAExecutionProvider"},
        {0, "Default", true, true, true, "mps", "CPUExecutionProvider"},
        {0, "Default", false, true, false, "cpu", "CPUExecutionProvider"},
    };
    for (const auto& c : cases) {
        const DeviceChoice d = choose_device(c.gpu, c.cuda_set, c.macos, c.mps, c.cuda);
        EXPECT_EQ(d.device, c.device);
        EXPECT_EQ(d.run_type, std::vector<std::string>{c.provider});
        EXPECT_EQ(d.is_mps, std::string(c.device) == "mps");
    }
    // GPU use on, no CUDA here and not macOS: the job runs on the CPU.
    EXPECT_EQ(choose_device(0, "Default").device, "cpu");
    clear_gpu_cache();  // no GPU: nothing to release, must not fail

    const at::Tensor v = at::ones({2}), i = at::zeros({2}), v2 = at::full({2}, 2.0);
    // With Vocals listed twice, the later wave (v2) is taken.
    auto [p, s] = gather_sources("Vocals", "Instrumental", {{"Vocals", v}, {"Instrumental", i}, {"Vocals", v2}});
    EXPECT_TRUE(p.equal(v2));
    EXPECT_TRUE(s.equal(i));
    // When no stem name matches, both results are undefined tensors.
    auto [p2, s2] = gather_sources("Drums", "No Drums", {{"Bass", v}});
    EXPECT_FALSE(p2.defined());
    EXPECT_FALSE(s2.defined());
    // a secondary model whose own primary stem is "No Drums": each wave keeps its side
    auto [p3, s3] = gather_sources("Drums", "No Drums", {{"No Drums", i}, {"Drums", v}});
    EXPECT_TRUE(p3.equal(v));
    EXPECT_TRUE(s3.equal(i));
    auto [p4, s4] = gather_sources("Drums", "No Drums", {{"Drums", v}, {"No Drums", i}});
    EXPECT_TRUE(p4.equal(v));
    EXPECT_TRUE(s4.equal(i));
}
