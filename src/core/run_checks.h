#pragma once
// Checks of a run's settings that must pass before any work is spent. The window's menus
// only produce valid values, but stored settings (data.pkl written by hand or by another
// version) and the command line can hold anything: an output format or wave type the
// writer does not know, a segment size whose chunks cannot be held in memory, an overlap
// or denoise choice the engine refuses, or a feature whose engine this build lacks. Each
// check returns the dialog of the first problem it finds, or nothing.
//
// Pure functions of their arguments (the memory size is passed in); any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_report.h"
#include "core/model_data.h"
#include "core/settings.h"

namespace snx {

// What the separation engines of a build offer beyond running their own networks: the
// services a job reaches through its engine services (an unset service is not offered).
struct EngineOffer {
    bool secondary_model = false;
    bool denoise_model = false;
    bool deverb = false;
    bool vocal_split = false;
};

// save_format and wav_type_set: what the writer and the converter can produce.
std::optional<DialogText> check_output_settings(const SettingsMap& settings);

// Memory one MDX-Net chunk needs per frame of segment size, and the rest of a run (the
// program, the model, the mix of an ordinary song). Measured with a released-size network
// (6144-point transform, 3072 frequency rows, 48 channels): 4.9 MB per frame, 0.3 GB else.
inline constexpr std::uint64_t MDX_BYTES_PER_SEGMENT_FRAME = 5ull << 20;
inline constexpr std::uint64_t MDX_RUN_BASE_BYTES = 512ull << 20;
inline constexpr std::int64_t MIN_MDX_SEGMENT_SIZE = 32;
// The largest segment size (a multiple of 32, at least the minimum) whose chunks fit into
// `memory_bytes`.
std::int64_t max_mdx_segment_size(std::uint64_t memory_bytes);

// Memory a separation holds per second of input beyond the program and its model: the
// mix, the stems and the copies made while they are saved. Measured with a small MDX-Net
// network on 1- and 10-minute stereo inputs: 80 MB per minute of audio (about 4 times the
// stereo float samples); rounded up to leave room for the other families.
inline constexpr std::uint64_t RUN_BYTES_PER_INPUT_SECOND = 1'500'000;
// The same for streamed runs (plain single-model MDX-Net, MDX23C, Tarn and Demucs runs, which
// decode, separate and write block by block): their peak did not grow with the input's length
// (small network: 245 MB for 1 and for 10 minutes); a small figure per second stays as
// a margin.
inline constexpr std::uint64_t STREAMED_RUN_BYTES_PER_INPUT_SECOND = 10'000;
// The memory a run over an input of `seconds` is expected to need at its peak: the part
// that does not grow with the input (`base_bytes`, run_base_bytes) and the part per second.
std::uint64_t estimated_run_bytes(double seconds, bool streamed = false, std::uint64_t base_bytes = MDX_RUN_BASE_BYTES);
// When an input of `seconds` cannot be separated within `memory_bytes` (the computer's
// memory; 0: unknown, nothing is refused), the reason in one line; otherwise nothing.
std::optional<std::string> input_length_problem(double seconds, std::uint64_t memory_bytes, bool streamed = false,
                                                std::uint64_t base_bytes = MDX_RUN_BASE_BYTES);

// A band-split (Tarn) network's share of a run's fixed memory: its weights (about its
// weight file's size) and the activations of the `batch_size` windows it runs at once,
// which grow with the window's frames, the parameter set's frequency rows and the
// network's width, for which the weight file's size stands. Measured on a one-minute
// stereo input (window 512, batch 1, a 4-band set of 768 bins) with full-size networks of
// random weights: the older 123821 network (121 MiB of weights) peaked at 1188-1291 MiB,
// the newer generation (nout 32, nout_lstm 128; 56 MiB) at 695-770 MiB, and a narrow one
// (1 MiB) at 512 MiB. Bytes per window cell (frame x row) per MiB of weights, rounded up:
inline constexpr double TARN_WINDOW_BYTES_PER_CELL_PER_WEIGHT_MIB = 15.0;
std::uint64_t tarn_network_bytes(std::uint64_t weight_file_bytes, std::int64_t bins, std::int64_t window_size,
                                 std::int64_t batch_size);
// The part of a run's peak that does not grow with the input, for one model record whose
// weight file has `weight_file_bytes` (0: unknown): the program and an ordinary network
// (MDX_RUN_BASE_BYTES), and for a Tarn model its network on top (tarn_network_bytes).
std::uint64_t run_base_bytes(const ModelData& record, std::uint64_t weight_file_bytes);

// Whether a job of this record takes the streamed route: an MDX-Net, MDX23C or Tarn model,
// or a Demucs model in split mode, with no secondary, pre-process or vocal-split model, no
// denoise model, de-reverb, pitch shift or spectral inversion.
bool record_streams(const ModelData& record);

// mdx_segment_size, overlap_mdx and denoise_option, for runs that use MDX-Net models.
// `memory_bytes` is the computer's memory (physical_memory_bytes()).
std::optional<DialogText> check_mdx_settings(const SettingsMap& settings, std::uint64_t memory_bytes);

// A setting holding a value the run cannot take: its key, the value as text and what the
// setting takes (for "The setting <key> is "<value>", and it takes <allowed>").
struct SettingProblem {
    std::string key, value, allowed;
};

// Batch sizes (Tarn windows, MDX23C chunks per network call) the start accepts: the menus
// offer up to 10; more than this only asks for memory without running faster.
inline constexpr std::int64_t MAX_BATCH_SIZE = 64;
// Tarn window sizes a start accepts besides the menu's: multiples of 64 in this range.
inline constexpr std::int64_t MIN_TARN_WINDOW = 256;
inline constexpr std::int64_t MAX_TARN_WINDOW = 4096;
// The Demucs segment in seconds a start accepts (what the window's field takes).
inline constexpr std::int64_t MAX_DEMUCS_SEGMENT = 200;
// The sample clip's length in seconds (the settings window's slider).
inline constexpr std::int64_t MIN_SAMPLE_CLIP_SECONDS = 5;
inline constexpr std::int64_t MAX_SAMPLE_CLIP_SECONDS = 120;

// Every setting the run's method reads that takes a choice or a number, within what the
// window offers and the engines can run: the Tarn, Demucs and MDX23C run settings, the
// chosen audio tool's settings and the sample clip's length. The first problem, or nothing.
std::optional<SettingProblem> check_setting_values(const SettingsMap& settings);

// Stem names go into output file names: a name from a model file, a model table or an
// option must be one plain name (no folder separator, not "." or "..", not empty, no
// control character). Throws ConfigError naming `source` (what gave the name) otherwise.
void require_stem_name(std::string_view name, const std::string& source);

// Settings that call for a service the engines do not offer: an active secondary model, the
// denoise model, vocal de-reverb or the vocal splitter. The model files of the denoise and
// de-reverb models are looked for below `base` (without them those options do nothing).
std::optional<DialogText> check_engine_features(const SettingsMap& settings, const std::filesystem::path& base,
                                                const EngineOffer& offer);

// Files a requested feature reads besides its model, looked for below `base` before any
// work: vocal de-reverb (on, outside ensembles, its model file present) reads the
// parameter set DEVERBER_MODEL_PARAMS; a missing or unreadable set is refused with a
// dialog naming the file. (A missing denoise or de-reverb model file turns its option
// off instead: the run goes on without it.)
std::optional<DialogText> check_feature_files(const SettingsMap& settings, const std::filesystem::path& base);

// The installed physical memory; 0 when it cannot be told.
std::uint64_t physical_memory_bytes();

// A message whose "{}" marks are replaced by `values` in order.
DialogText fill_message(const Message& m, std::initializer_list<std::string> values);

}  // namespace snx
