#include "core/run_checks.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/base_folders.h"
#include "core/constants.h"
#include "core/model_data.h"
#include "core/process_methods.h"

namespace fs = std::filesystem;

namespace snx {

namespace {

const SettingValue& value(const SettingsMap& s, const std::string& key) { return setting_or_default(s, key); }
std::string text(const SettingsMap& s, const std::string& key) { return value(s, key).text(); }

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& options, const std::string& v) {
    return std::find(options.begin(), options.end(), v) != options.end();
}

std::string whole_gb(std::uint64_t bytes) { return std::to_string((bytes + (1ull << 29)) >> 30); }

// The method of the run; MDX-Net when the setting names none.
ProcessMethod chosen_method(const SettingsMap& s) {
    return find_process_method(text(s, "chosen_process_method")).value_or(ProcessMethod::MdxNet);
}

bool uses_mdx_models(ProcessMethod m) { return m == ProcessMethod::MdxNet || m == ProcessMethod::Ensemble; }

// Whole-number text (or number) within the 64-bit range, else none.
std::optional<std::int64_t> whole_number(const SettingValue& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v.v)) return *i;
    double d = 0;
    try {
        d = v.number();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!std::isfinite(d) || d != std::floor(d)) return std::nullopt;
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();  // too large for any memory anyway
    if (d <= -9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

}  // namespace

DialogText fill_message(const Message& m, std::initializer_list<std::string> values) {
    std::string out(m.text);
    std::size_t from = 0;
    for (const auto& v : values) {
        const std::size_t at = out.find("{}", from);
        if (at == std::string::npos) break;
        out.replace(at, 2, v);
        from = at + v.size();
    }
    return {std::string(m.title), out};
}

std::optional<DialogText> check_output_settings(const SettingsMap& s) {
    const std::string format = text(s, "save_format");
    if (!listed(OUTPUT_FORMATS, format)) return fill_message(INVALID_OUTPUT_FORMAT, {format});
    // the window's names, and the encodings they stand for (what the command line takes)
    const std::string wav = text(s, "wav_type_set");
    if (!listed(WAVE_TYPE_OPTIONS, wav) && wav != "FLOAT" && wav != "DOUBLE")
        return fill_message(INVALID_WAVE_TYPE, {wav});
    return std::nullopt;
}

std::uint64_t estimated_run_bytes(double seconds, bool streamed) {
    if (!(seconds > 0.0)) return MDX_RUN_BASE_BYTES;
    const double per_second =
        static_cast<double>(streamed ? STREAMED_RUN_BYTES_PER_INPUT_SECOND : RUN_BYTES_PER_INPUT_SECOND);
    const double bytes = static_cast<double>(MDX_RUN_BASE_BYTES) + seconds * per_second;
    return bytes >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(bytes);
}

bool record_streams(const ModelData& m) {
    // Demucs runs stream in split mode (always on for v4); without it the mix is one chunk.
    const bool engine_streams =
        m.process_method == MDX_ARCH_TYPE ||
        (m.process_method == DEMUCS_ARCH_TYPE &&
         (m.is_split_mode || m.demucs_version == "v4" || m.demucs_version.empty()));
    return engine_streams && !m.is_secondary_model_activated && !m.pre_proc_model &&
           !m.vocal_split_model && !m.is_denoise_model && !m.is_deverb_vocals && !m.is_pitch_change &&
           !m.is_invert_spec && !m.is_save_inst_vocal_splitter && !m.is_inst_only_voc_splitter &&
           !(m.is_save_vocal_only && m.is_sec_bv_rebalance);
}

std::optional<std::string> input_length_problem(double seconds, std::uint64_t memory_bytes, bool streamed) {
    if (memory_bytes == 0 || !(seconds > 0.0)) return std::nullopt;
    const std::uint64_t need = estimated_run_bytes(seconds, streamed);
    if (need <= memory_bytes) return std::nullopt;
    auto gb = [](std::uint64_t b) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(b) / 1e9);
        return std::string(text);
    };
    const std::string length = seconds < 120.0 ? std::to_string(static_cast<std::int64_t>(seconds)) + " seconds"
                                               : std::to_string(static_cast<std::int64_t>(seconds / 60.0)) + " minutes";
    const auto longest = static_cast<std::int64_t>(
        static_cast<double>(memory_bytes > MDX_RUN_BASE_BYTES ? memory_bytes - MDX_RUN_BASE_BYTES : 0) /
        static_cast<double>(streamed ? STREAMED_RUN_BYTES_PER_INPUT_SECOND : RUN_BYTES_PER_INPUT_SECOND) / 60.0);
    return "it is " + length + " long, which needs about " + gb(need) +
           " of memory; this computer has " + gb(memory_bytes) + " (about " + std::to_string(longest) +
           " minutes fit). Split it into shorter parts.";
}

std::int64_t max_mdx_segment_size(std::uint64_t memory_bytes) {
    const std::uint64_t usable = memory_bytes > MDX_RUN_BASE_BYTES ? memory_bytes - MDX_RUN_BASE_BYTES : 0;
    const auto frames = static_cast<std::int64_t>(usable / MDX_BYTES_PER_SEGMENT_FRAME);
    return std::max(MIN_MDX_SEGMENT_SIZE, frames / 32 * 32);
}

std::optional<DialogText> check_mdx_settings(const SettingsMap& s, std::uint64_t memory_bytes) {
    if (!uses_mdx_models(chosen_method(s))) return std::nullopt;

    const SettingValue& seg = value(s, "mdx_segment_size");
    const std::optional<std::int64_t> size = whole_number(seg);
    if (!size || *size < MIN_MDX_SEGMENT_SIZE) return fill_message(INVALID_SEGMENT_SIZE, {seg.text()});
    if (memory_bytes > 0) {
        const std::int64_t top = max_mdx_segment_size(memory_bytes);
        if (*size > top) {
            // in whole GB; a size beyond any memory is said as it is
            const double need = static_cast<double>(*size) * MDX_BYTES_PER_SEGMENT_FRAME + MDX_RUN_BASE_BYTES;
            char need_text[32];
            std::snprintf(need_text, sizeof need_text, "%.0f", std::ceil(need / double(1ull << 30)));
            return fill_message(SEGMENT_SIZE_TOO_LARGE,
                                {seg.text(), need_text, whole_gb(memory_bytes), std::to_string(top)});
        }
    }

    const std::string overlap = text(s, "overlap_mdx");
    if (overlap != DEFAULT) {
        double x = 0;
        bool ok = true;
        try {
            x = value(s, "overlap_mdx").number();
        } catch (const std::exception&) {
            ok = false;
        }
        // at 0 the chunks are butted together without a blend window: every chunk edge is heard
        if (!ok || !(x > 0.0 && x < 1.0)) return fill_message(INVALID_OVERLAP, {overlap});
    }

    const std::string denoise = text(s, "denoise_option");
    if (denoise != NONE_OPTION && denoise != "Standard" && denoise != DENOISE_MODEL_OPTION)
        return fill_message(INVALID_DENOISE_OPTION, {denoise});
    return std::nullopt;
}

std::optional<DialogText> check_engine_features(const SettingsMap& s, const fs::path& base, const EngineOffer& offer) {
    const ProcessMethod method = chosen_method(s);
    if (method == ProcessMethod::AudioTools) return std::nullopt;
    const bool ensemble = method == ProcessMethod::Ensemble;
    const ModelFolders folders(base);

    if (!offer.secondary_model) {
        // each method keeps its own secondary models; an ensemble runs models of every method
        for (const auto& info : process_methods()) {
            if (!info.runs_models() || (!ensemble && info.method != method)) continue;
            const std::string prefix(info.settings_prefix);
            if (!value(s, prefix + "_is_secondary_model_activate").flag()) continue;
            for (const char* kind : {"voc_inst", "other", "bass", "drums"})
                if (text(s, prefix + "_" + kind + "_secondary_model") != NO_MODEL)
                    return fill_message(SECONDARY_MODEL_UNAVAILABLE, {});
        }
    }
    if (!offer.denoise_model && uses_mdx_models(method) && text(s, "denoise_option") == DENOISE_MODEL_OPTION &&
        is_file(folders.denoiser_model))
        return fill_message(DENOISE_MODEL_UNAVAILABLE, {});
    // ensembles neither de-reverb nor split vocals
    if (!ensemble) {
        if (!offer.deverb && value(s, "is_deverb_vocals").flag() && is_file(folders.deverber_model))
            return fill_message(DEVERB_UNAVAILABLE, {});
        if (!offer.vocal_split && value(s, "is_set_vocal_splitter").flag() &&
            text(s, "set_vocal_splitter") != NO_MODEL)
            return fill_message(VOCAL_SPLIT_UNAVAILABLE, {});
    }
    return std::nullopt;
}

std::optional<DialogText> check_feature_files(const SettingsMap& s, const fs::path& base) {
    const ProcessMethod method = chosen_method(s);
    if (method == ProcessMethod::AudioTools || method == ProcessMethod::Ensemble) return std::nullopt;
    const ModelFolders folders(base);
    if (!value(s, "is_deverb_vocals").flag() || !is_file(folders.deverber_model)) return std::nullopt;
    // read now, as the de-reverb would read it after the main stems are written
    const fs::path params = param_set_file(folders, std::string(DEVERBER_MODEL_PARAMS));
    if (!is_file(params)) return fill_message(DEVERB_PARAMS_MISSING, {params.string()});
    try {
        const ModelParameters mp(params);
    } catch (const std::exception& e) {
        return fill_message(DEVERB_PARAMS_UNREADABLE, {params.string(), e.what()});
    }
    return std::nullopt;
}

std::uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

}  // namespace snx
