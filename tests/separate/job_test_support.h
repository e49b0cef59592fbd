#pragma once
// Helpers shared by the separation job tests.

#include <filesystem>
#include <memory>
#include <string>

#include <ATen/ATen.h>
#include <yaml-cpp/yaml.h>

#include "audio/audio_decode.h"
#include "core/model_data.h"
#include "dsp/audio_tensor.h"

namespace snx::test {

// An empty scratch folder below the test folder.
inline std::filesystem::path fresh_dir(const std::string& prefix, const std::string& name) {
    std::filesystem::path d = std::filesystem::path(SONARIS_TEST_TMP) / (prefix + name);
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
}

// A record of an MDX-Net model that is not on disk, with the fields a test sets by hand.
inline std::shared_ptr<ModelData> job_record(const std::filesystem::path& base) {
    ModelContext ctx;
    ctx.base = base;
    ModelDataOptions opt;
    opt.selected_process_method = "MDX-Net";
    opt.is_dry_check = true;
    auto m = std::make_shared<ModelData>(ctx, "Test Model", opt);
    m->process_method = "MDX-Net";
    m->model_basename = "Test_Model";
    m->primary_stem = "Vocals";
    m->secondary_stem = "Instrumental";
    m->wav_type_set = "FLOAT";
    m->save_format = "WAV";
    m->mp3_bit_set = "320k";
    m->is_gpu_conversion = -1;
    m->is_ensemble_mode = false;
    m->is_secondary_model = false;
    m->is_pre_proc_model = false;
    m->is_vocal_split_model = false;
    m->is_secondary_model_activated = false;
    m->is_deverb_vocals = false;
    return m;
}

// A written file's samples as they are (no resampling), channel-major.
inline at::Tensor read_wave(const std::filesystem::path& p) {
    audio::DecodeOptions keep;
    keep.sample_rate = 0;
    return audio::load_audio(p, keep);
}

inline double max_abs(const at::Tensor& t) { return t.numel() ? t.abs().max().item<double>() : 0.0; }

// An MDX23C record of a fixture network (tests/fixtures/nets/<net>.pth with its .yaml).
inline std::shared_ptr<ModelData> mdxc_record(const std::filesystem::path& base, const std::string& net,
                                              int segment_size = 16) {
    const std::filesystem::path nets = std::filesystem::path(SONARIS_FIXTURES) / "nets";
    auto m = job_record(base);
    m->is_mdx_c = true;
    m->model_path = nets / (net + ".pth");
    m->mdx_c_configs = YAML::LoadFile((nets / (net + ".yaml")).string());
    m->mdx_segment_size = segment_size;
    m->is_mdx_c_seg_def = false;
    m->overlap_mdx23 = 8;
    m->mdx_batch_size = 1;
    m->is_mdx_combine_stems = true;
    m->is_denoise_model = false;
    m->is_invert_spec = false;
    m->is_pitch_change = false;
    m->semitone_shift = 0;
    m->is_match_frequency_pitch = true;
    m->is_primary_stem_only = m->is_secondary_stem_only = false;
    return m;
}

// A Demucs record of a four-stem fixture model named by its .yaml in
// tests/fixtures/demucs/v3_v4_repo, with `stems` chosen ("All Stems" or one stem).
inline std::shared_ptr<ModelData> demucs_record(const std::filesystem::path& base, const std::string& yaml,
                                                const std::string& stems) {
    auto m = job_record(base);
    m->process_method = "Demucs";
    m->model_name = "v4 | " + yaml;
    m->model_basename = yaml;
    m->model_path = std::filesystem::path(SONARIS_FIXTURES) / "demucs" / "v3_v4_repo" / (yaml + ".yaml");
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

}  // namespace snx::test
