#pragma once
// Helpers shared by the separation job tests.

#include <filesystem>
#include <memory>
#include <string>

#include "core/model_data.h"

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

}  // namespace snx::test
