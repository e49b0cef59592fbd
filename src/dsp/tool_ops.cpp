/*
 * Builds the table of operations the audio-tools driver calls. Each entry is a non-capturing
 * lambda that forwards its arguments to the dsp function of the same name. Only combine_audio's
 * result is passed back; the other entries return nothing.
 */
#include "dsp/tool_ops.h"

#include "dsp/align.h"
#include "dsp/ensemble.h"
#include "dsp/matching.h"
#include "dsp/time_pitch.h"

namespace fs = std::filesystem;

namespace snx::dsp {

AudioToolOps audio_tool_ops() {
    AudioToolOps ops;
    ops.align_audio = [](const AlignRequest& rq) { align_audio(rq); };
    ops.matchering = [](const fs::path& target, const fs::path& reference, const fs::path& output,
                        const std::string& wav_set) { matchering(target, reference, output, wav_set); };
    // The driver passes wav_set as a std::string and the converter as a FormatConverterFn;
    // augment_audio takes them as a string_view and a SaveFormat, so both are converted at this
    // call.
    ops.augment_audio = [](const fs::path& out, const fs::path& in, double rate, bool is_normalization,
                           const std::string& wav_set, const FormatConverterFn& save_format, bool is_pitch,
                           bool is_time_correction) {
        augment_audio(out, in, rate, is_normalization, wav_set, save_format, is_pitch, is_time_correction);
    };
    ops.ensemble_inputs = [](const std::vector<fs::path>& inputs, const std::string& algorithm,
                             bool is_normalization, const std::string& wav_set, const fs::path& out, bool is_wave) {
        ensemble_inputs(inputs, algorithm, is_normalization, wav_set, out, is_wave);
    };
    ops.combine_audio = [](const std::vector<fs::path>& inputs, const fs::path& base, const std::string& wav_set,
                           const FormatConverterFn& save_format) {
        return combine_audio(inputs, base, wav_set, save_format);
    };
    return ops;
}

}  // namespace snx::dsp
