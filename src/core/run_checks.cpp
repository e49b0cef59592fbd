/*
 * Checks a run's settings before it starts, and estimates how much memory the run needs. Settings
 * are read through setting_or_default, so a missing key takes its default. Each check returns
 * nothing, or only the first problem it finds, as dialog text, a SettingProblem or a sentence. The
 * chosen method, which is MDX-Net when the setting is missing or unknown, decides which groups of
 * settings are examined; Ensemble examines the Tarn, Demucs and MDX groups together. Memory
 * estimates are a per-run base plus bytes per input second, and Tarn runs add a network term. A
 * memory size of 0 means unknown and turns the memory limits off.
 */
#include "core/run_checks.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/base_folders.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/model_data.h"
#include "core/process_methods.h"

namespace fs = std::filesystem;

namespace snx {

namespace {

const SettingValue& value(const SettingsMap& s, const std::string& key) { return setting_or_default(s, key); }
std::string text(const SettingsMap& s, const std::string& key) { return value(s, key).text(); }

// Any file-system error counts as "not a file", so this never throws.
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
    // A stored integer is returned directly. Anything else goes through number(); text that is not
    // a number, a non-finite value, or a fraction gives none.
    if (const auto* i = std::get_if<std::int64_t>(&v.v)) return *i;
    double d = 0;
    try {
        d = v.number();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!std::isfinite(d) || d != std::floor(d)) return std::nullopt;
    // Values at or above 9.2e18 are clamped to the int64 maximum, so a huge segment size is
    // reported as too large for memory rather than as invalid. Very negative values give none.
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();  // too large for any memory anyway
    if (d <= -9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

}  // namespace

// Fills the "{}" placeholders from left to right. The search resumes after the inserted text, so a
// value that itself contains "{}" is not filled again. Extra values are ignored, and extra
// placeholders stay as "{}". For example, "{} of {}" with ("a", "b") becomes "a of b".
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

// Only the first problem is reported: an invalid save format hides a bad wave type.
std::optional<DialogText> check_output_settings(const SettingsMap& s) {
    const std::string format = text(s, "save_format");
    if (!listed(OUTPUT_FORMATS, format)) return fill_message(INVALID_OUTPUT_FORMAT, {format});
    // the window's names, and the encodings they stand for (what the command line takes)
    const std::string wav = text(s, "wav_type_set");
    if (!listed(WAVE_TYPE_OPTIONS, wav) && wav != "FLOAT" && wav != "DOUBLE")
        return fill_message(INVALID_WAVE_TYPE, {wav});
    return std::nullopt;
}

std::uint64_t estimated_run_bytes(double seconds, bool streamed, std::uint64_t base_bytes) {
    // Written as !(seconds > 0) so that NaN, like zero or a negative length, gives just the base.
    if (!(seconds > 0.0)) return base_bytes;
    const double per_second =
        static_cast<double>(streamed ? STREAMED_RUN_BYTES_PER_INPUT_SECOND : RUN_BYTES_PER_INPUT_SECOND);
    const double bytes = static_cast<double>(base_bytes) + seconds * per_second;
    // 1.8e19 sits just below the uint64 maximum (about 1.84e19), so larger estimates saturate
    // instead of overflowing in the conversion.
    return bytes >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(bytes);
}

namespace {

// A record may name Tarn by either its display name or its model reference, so both are accepted.
bool is_tarn(const ModelData& m) { return m.process_method == TARN_ARCH_REF || m.process_method == TARN_ARCH_TYPE; }

// Older parameter sets may reverse time, which the block-by-block analysis cannot do.
bool tarn_reverses_time(const ModelData& m) {
    // Returns false for 5.1 models, for records without parameters, and for parameters without
    // "reverse". Otherwise, a true bool or any non-zero number means the model reverses time.
    if (m.is_tarn_51_model || !m.tarn_model_param || !m.tarn_model_param->param.contains("reverse")) return false;
    const ParamValue& v = m.tarn_model_param->param.at("reverse");
    return (v.is_bool() && v.as_bool()) || (v.is_number() && v.as_double() != 0.0);
}

}  // namespace

// cells is window × (bins + 1) × batch, with window and bins floored at 0 and batch at least 1.
// For example, window 512, bins 1024 and batch 1 give 524,800 cells. The activation term grows
// with both the cell count and the weight size in MiB, on top of the weight bytes themselves.
std::uint64_t tarn_network_bytes(std::uint64_t weight_file_bytes, std::int64_t bins, std::int64_t window_size,
                                 std::int64_t batch_size) {
    const double weights_mib = static_cast<double>(weight_file_bytes) / double(1 << 20);
    const double cells = static_cast<double>(std::max<std::int64_t>(window_size, 0)) *
                         static_cast<double>(std::max<std::int64_t>(bins, 0) + 1) *
                         static_cast<double>(std::max<std::int64_t>(batch_size, 1));
    const double bytes =
        static_cast<double>(weight_file_bytes) + cells * TARN_WINDOW_BYTES_PER_CELL_PER_WEIGHT_MIB * weights_mib;
    return bytes >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(bytes);
}

// Non-Tarn records use the MDX base alone. Tarn records add the network term, with bins taken as 0
// when the parameters lack "bins", and the sum saturates at the uint64 maximum.
std::uint64_t run_base_bytes(const ModelData& m, std::uint64_t weight_file_bytes) {
    if (!is_tarn(m)) return MDX_RUN_BASE_BYTES;
    const std::int64_t bins =
        m.tarn_model_param && m.tarn_model_param->param.contains("bins") ? m.tarn_model_param->bins() : 0;
    const std::uint64_t net = tarn_network_bytes(weight_file_bytes, bins, m.window_size, m.batch_size);
    return net > std::numeric_limits<std::uint64_t>::max() - MDX_RUN_BASE_BYTES ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : MDX_RUN_BASE_BYTES + net;
}

// An empty Demucs version streams like v4, matching demucs_version_of, whose default is v4.
bool record_streams(const ModelData& m) {
    // Demucs runs stream in split mode (always on for v4); without it the mix is one chunk.
    // De-reverb reads a streamed stem's file block by block; a secondary model (whose
    // stems a Tarn run blends in while streaming) runs on the whole mix.
    const bool engine_streams =
        m.process_method == MDX_ARCH_TYPE || (is_tarn(m) && !tarn_reverses_time(m)) ||
        (m.process_method == DEMUCS_ARCH_TYPE &&
         (m.is_split_mode || m.demucs_version == "v4" || m.demucs_version.empty()));
    // Any extra pass on the whole mix turns streaming off: a secondary, pre-process or vocal-split
    // model, the denoise model, a pitch change, spectral inversion, the splitter's save options,
    // or the saving of vocals only while backing-vocal rebalancing is on.
    return engine_streams && !m.is_secondary_model_activated && !m.pre_proc_model &&
           !m.vocal_split_model && !m.is_denoise_model && !m.is_pitch_change &&
           !m.is_invert_spec && !m.is_save_inst_vocal_splitter && !m.is_inst_only_voc_splitter &&
           !(m.is_save_vocal_only && m.is_sec_bv_rebalance);
}

std::optional<std::string> input_length_problem(double seconds, std::uint64_t memory_bytes, bool streamed,
                                                std::uint64_t base_bytes) {
    // An unknown memory size (0) or no usable length never blocks a run.
    if (memory_bytes == 0 || !(seconds > 0.0)) return std::nullopt;
    const std::uint64_t need = estimated_run_bytes(seconds, streamed, base_bytes);
    if (need <= memory_bytes) return std::nullopt;
    auto gb = [](std::uint64_t b) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(b) / 1e9);
        return std::string(text);
    };
    // Lengths under two minutes are shown in whole seconds, and longer ones in whole minutes,
    // rounded down: 90 s gives "90 seconds" and 150 s gives "2 minutes".
    const std::string length = seconds < 120.0 ? std::to_string(static_cast<std::int64_t>(seconds)) + " seconds"
                                               : std::to_string(static_cast<std::int64_t>(seconds / 60.0)) + " minutes";
    // The longest length that fits is the memory left after the base, divided by the per-second
    // rate and shown in whole minutes. It is 0 when the base alone fills memory. The gb helper
    // above shows decimal gigabytes with one decimal place.
    const auto longest = static_cast<std::int64_t>(
        static_cast<double>(memory_bytes > base_bytes ? memory_bytes - base_bytes : 0) /
        static_cast<double>(streamed ? STREAMED_RUN_BYTES_PER_INPUT_SECOND : RUN_BYTES_PER_INPUT_SECOND) / 60.0);
    return "it is " + length + " long, which needs about " + gb(need) +
           " of memory; this computer has " + gb(memory_bytes) + " (about " + std::to_string(longest) +
           " minutes fit). Split it into shorter parts.";
}

// The memory left after the MDX base, divided into segment frames and rounded down to a multiple
// of 32: 1000 frames give 992. The result is never below MIN_MDX_SEGMENT_SIZE, even when memory
// does not cover the base.
std::int64_t max_mdx_segment_size(std::uint64_t memory_bytes) {
    const std::uint64_t usable = memory_bytes > MDX_RUN_BASE_BYTES ? memory_bytes - MDX_RUN_BASE_BYTES : 0;
    const auto frames = static_cast<std::int64_t>(usable / MDX_BYTES_PER_SEGMENT_FRAME);
    return std::max(MIN_MDX_SEGMENT_SIZE, frames / 32 * 32);
}

std::optional<DialogText> check_mdx_settings(const SettingsMap& s, std::uint64_t memory_bytes) {
    // Only MDX-Net and Ensemble runs use these settings. The checks run in order: segment size,
    // then overlap, then denoise option.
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
    // The word DEFAULT is accepted without parsing; any other value must be a number strictly
    // between 0 and 1.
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

namespace {

// One setting's rule: the value's text when it breaks it, else nothing.
struct ValueRule {
    const SettingsMap& s;
    // Holds only the first broken rule, because fail() ignores later calls. The order of checks in
    // check_setting_values therefore decides which problem the user sees.
    std::optional<SettingProblem> problem;

    void fail(const std::string& key, const std::string& allowed) {
        if (!problem) problem = SettingProblem{key, text(s, key), allowed};
    }
    // Text that is not a number, NaN or an infinity gives none, so the range test fails for it.
    std::optional<double> real(const std::string& key) {
        try {
            const double x = value(s, key).number();
            if (std::isfinite(x)) return x;
        } catch (const std::exception&) {
        }
        return std::nullopt;
    }
    // A whole number from `lo` to `hi`; `word` ("Default") is also taken when given.
    void whole(const std::string& key, std::int64_t lo, std::int64_t hi, std::string_view word = {}) {
        // The word is compared with the setting's exact text before any parsing.
        if (!word.empty() && text(s, key) == word) return;
        const std::optional<std::int64_t> n = whole_number(value(s, key));
        if (n && *n >= lo && *n <= hi) return;
        std::string allowed;
        if (!word.empty()) allowed.append("\"").append(word).append("\" or ");
        allowed.append("a whole number from ").append(std::to_string(lo)).append(" to ").append(std::to_string(hi));
        fail(key, allowed);
    }
    // A number from `lo` to `hi`, either end left out when it is open; `word` is also taken.
    enum Ends { Closed, OpenLow, OpenHigh };
    // Closed includes both ends; OpenLow excludes lo and OpenHigh excludes hi. For example,
    // OpenHigh on 0 to 1 accepts 0 and rejects 1.
    void number(const std::string& key, double lo, double hi, Ends ends, const std::string& allowed,
                std::string_view word = {}) {
        if (!word.empty() && text(s, key) == word) return;
        const std::optional<double> x = real(key);
        if (x && (ends == OpenLow ? *x > lo : *x >= lo) && (ends == OpenHigh ? *x < hi : *x <= hi)) return;
        fail(key, allowed);
    }
    template <std::size_t N>
    void choice(const std::string& key, const std::array<std::string_view, N>& options) {
        const std::string v = text(s, key);
        if (listed(options, v)) return;
        std::string allowed = "one of ";
        // Quotes each option and separates them with commas, giving text such as: one of "a", "b".
        for (std::size_t i = 0; i < N; ++i) allowed.append(i ? ", \"" : "\"").append(options[i]).append("\"");
        fail(key, allowed);
    }
};

}  // namespace

std::optional<SettingProblem> check_setting_values(const SettingsMap& s) {
    ValueRule r{s, std::nullopt};
    const ProcessMethod method = chosen_method(s);
    const bool ensemble = method == ProcessMethod::Ensemble;
    // Ensemble runs check the Tarn, Demucs and MDX groups together, but not the Demucs stem
    // choice, which only Demucs runs check.
    if (method == ProcessMethod::Tarn || ensemble) {
        r.whole("aggression_setting", 0, 50);
        // the menu's 320, 512 and 1024, or another window the networks' down-sampling fits
        const std::optional<std::int64_t> window = whole_number(value(s, "window_size"));
        // 320 passes because it is 5 × 64. The window must also lie from MIN_TARN_WINDOW to
        // MAX_TARN_WINDOW.
        if (!window || *window < MIN_TARN_WINDOW || *window > MAX_TARN_WINDOW || *window % 64 != 0)
            r.fail("window_size", "320, 512, 1024 or another multiple of 64 from " + std::to_string(MIN_TARN_WINDOW) +
                                      " to " + std::to_string(MAX_TARN_WINDOW));
        r.whole("batch_size", 1, MAX_BATCH_SIZE, DEFAULT);
        // The threshold is checked only when post-processing is on, so a stale value does not
        // block a run that does not use it.
        if (value(s, "is_post_process").flag())
            r.number("post_process_threshold", 0.0, 1.0, ValueRule::OpenHigh, "a number from 0 to below 1");
    }
    if (method == ProcessMethod::Demucs || ensemble) {
        r.whole("segment", 1, MAX_DEMUCS_SEGMENT, DEFAULT);
        r.number("overlap", 0.0, 1.0, ValueRule::OpenHigh, "\"Default\" or a number from 0 to below 1", DEFAULT);
        r.whole("shifts", 0, 20);
    }
    if (method == ProcessMethod::Demucs) {
        const std::string stems = text(s, "demucs_stems");
        if (!listed(DEMUCS_6_STEM_OPTIONS, stems) && !listed(DEMUCS_2_STEM_OPTIONS, stems))
            r.fail("demucs_stems", "\"All Stems\" or a stem name: Vocals, Other, Bass, Drums, Guitar, Piano, "
                                   "Instrumental");
    }
    if (uses_mdx_models(method)) {
        r.whole("overlap_mdx23", 2, 50);
        r.whole("mdx_batch_size", 1, MAX_BATCH_SIZE, DEFAULT);
    }
    if (method == ProcessMethod::AudioTools) {
        const std::string tool = text(s, "chosen_audio_tool");
        if (tool == MANUAL_ENSEMBLE) r.choice("choose_algorithm", MANUAL_ENSEMBLE_ALGORITHMS);
        // a rate of 0 has no output length; the fields take up to 10
        if (tool == TIME_STRETCH)
            r.number("time_stretch_rate", 0.0, 10.0, ValueRule::OpenLow, "a number above 0 and up to 10");
        if (tool == CHANGE_PITCH)
            r.number("pitch_rate", -10.0, 10.0, ValueRule::Closed, "a number of semitones from -10 to 10");
        if (tool == ALIGN_INPUTS) {
            r.choice("time_window", TIME_WINDOW_OPTIONS);
            r.choice("intro_analysis", INTRO_ANALYSIS_OPTIONS);
            r.choice("db_analysis", VOLUME_ANALYSIS_OPTIONS);
            r.choice("phase_option", ALIGN_PHASE_OPTIONS);
            r.choice("phase_shifts", ALIGN_PHASE_SHIFTS_OPTIONS);
        }
    }
    // The sample-clip length is checked for every method, whenever sample mode is on.
    if (value(s, "model_sample_mode").flag())
        r.whole("model_sample_mode_duration", MIN_SAMPLE_CLIP_SECONDS, MAX_SAMPLE_CLIP_SECONDS);
    return r.problem;
}

void require_stem_name(std::string_view name, const std::string& source) {
    // Control characters (below 0x20, such as tab and newline) are refused in addition to the
    // rules for model file names.
    const bool control = std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    if (is_safe_model_file_name(name) && !control) return;
    throw ConfigError(source + ": the stem name \"" + std::string(name) +
                      "\" cannot be used, as it goes into output file names: a stem name is one name without "
                      "/ or \\, and not . or ..");
}

// Reports a feature the engine does not offer only when the settings actually ask for it. For the
// denoise and de-reverb models, it is reported only when the model file is also present. Audio
// Tools runs need no engine features.
std::optional<DialogText> check_engine_features(const SettingsMap& s, const fs::path& base, const EngineOffer& offer) {
    const ProcessMethod method = chosen_method(s);
    if (method == ProcessMethod::AudioTools) return std::nullopt;
    const bool ensemble = method == ProcessMethod::Ensemble;
    const ModelFolders folders(base);

    if (!offer.secondary_model) {
        // each method keeps its own secondary models; an ensemble runs models of every method
        for (const auto& info : process_methods()) {
            // Each method keeps its own secondary-model settings under its prefix. An ensemble
            // checks every method that runs models, and any other run checks only its own method.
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
    // Nothing is checked unless de-reverb is on and its model file exists.
    if (!value(s, "is_deverb_vocals").flag() || !is_file(folders.deverber_model)) return std::nullopt;
    // read now, as the de-reverb would read it after the main stems are written
    const fs::path params = param_set_file(folders, std::string(DEVERBER_MODEL_PARAMS));
    if (!is_file(params)) return fill_message(DEVERB_PARAMS_MISSING, {params.string()});
    try {
        // Building the parameter object is the whole test: any exception it throws becomes the
        // message, and the object itself is discarded.
        const ModelParameters mp(params);
    } catch (const std::exception& e) {
        return fill_message(DEVERB_PARAMS_UNREADABLE, {params.string(), e.what()});
    }
    return std::nullopt;
}

std::uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    // Returns 0 when either sysconf value is unavailable, which the memory checks read as
    // "unknown" and skip.
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

}  // namespace snx
