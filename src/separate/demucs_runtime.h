#pragma once
// Our Demucs runtime: loading the model files of every Demucs release and applying the
// networks to a mix the way the Demucs package does (chunks with overlap and a triangular
// transition, random time shifts averaged out, bags of models weighted per source).
//
//   DemucsModel m = load_demucs_repo("htdemucs", models / "Demucs_Models" / "v3_v4_repo");
//   demucs_segments("Default", m);
//   DemucsApply a;  a.shifts = 2;  a.overlap = 0.25;  a.seed = 1234;
//   at::Tensor stems = apply_demucs(m, mix /* 2 x L */, a);   // sources x 2 x L
//
// Per release:
//   v1  load_demucs_v1: a (gzip-compressed) container holding (class, args, kwargs, state);
//       applied in non-overlapping 10-second pieces, each shifted on its own.
//   v2  load_demucs_v2: the 2.x serialized package (class, args, kwargs, state, training
//       arguments), or a bare state dict (the 2.x downloads) of the default waveform network
//       or of Conv-TasNet, as its tensors show, built for the given source
//       list; applied in overlapping segments, each shifted on its own.
//   v3/v4  load_demucs_repo: a ".yaml" in the repository folder names one or more
//       "<signature>[-<checksum>].th" files (a single model or a bag with per-source
//       weights and an optional segment); shifts wrap the segment loop.
// Model files are read with our data-only container reader; nothing in them runs.
// Quantized (compressed) weights are refused with an error that says so.
//
// Memory: apply_demucs keeps one accumulator of sources x channels x L and one chunk's
// buffers; a bag adds one more accumulator. apply_demucs_stream keeps a few segments per
// network and shift pass, whatever the length.
//
// Thread safety: a loaded model is immutable while it is applied; apply from one thread
// at a time per model (device moves are not synchronised).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

#include "nets/demucs_nets.h"
#include "separate/overlap_add.h"

namespace snx::demucs {

// The message part the package's loader gives for a name that is neither a model nor a
// bag in the repository (the error reporter recognises it).
inline constexpr const char* kNotAModelOrBag = "is neither a single pre-trained model or a bag of models.";

struct DemucsModel {
    std::vector<std::unique_ptr<nets::DemucsNet>> models;
    // Per model, per source; all ones when the bag gave none.
    std::vector<std::vector<double>> weights;
    bool is_bag = false;

    const std::vector<std::string>& sources() const { return models.front()->sources(); }
    std::int64_t samplerate() const { return models.front()->samplerate(); }
    std::int64_t audio_channels() const { return models.front()->audio_channels(); }
    nets::DemucsKind kind() const { return models.front()->kind(); }
    void to(at::Device device);
};

// v1 file (".gz" or plain). Throws FileMissingError / ModelFileError naming the file.
DemucsModel load_demucs_v1(const std::filesystem::path& file);
// v2 file; `sources` names the outputs of a bare state dict.
DemucsModel load_demucs_v2(const std::filesystem::path& file, const std::vector<std::string>& sources);
// v3/v4 model or bag `name` (a ".yaml" stem or a signature) in `repo`. Throws
// ModelFileError whose message contains kNotAModelOrBag when the name is neither, and
// ModelFileError for checksum mismatches, unreadable YAML and members that disagree on
// sources, rate or channels.
DemucsModel load_demucs_repo(const std::string& name, const std::filesystem::path& repo);

// A single network file of the 3.x / 4.x releases ("<signature>-<checksum>.th" given by
// its path, read without the repository's checksum rule).
DemucsModel load_demucs_package(const std::filesystem::path& file);

// The release of a model file by what it holds: "v4" for a ".yaml" description or a
// transformer network, "v3" for the 3.x networks, "v2" for a 2.x package or bare state,
// "v1" for a (class, args, kwargs, state) tuple. Throws as the loaders do.
std::string demucs_file_version(const std::filesystem::path& file);

// The segment setting: "Default" keeps the models' segments; a number of seconds
// replaces them, except that a transformer network never takes a segment longer than it
// was trained on and the 1.x / 2.x networks keep theirs (their releases are applied with
// the segment stored in the file). Throws InvalidInputError for text that is no positive
// number.
void demucs_segments(const std::string& segment, DemucsModel& model);

struct DemucsApply {
    // Random time shifts averaged (0: one pass without shift).
    int shifts = 0;
    bool split = true;
    double overlap = 0.25;
    double transition_power = 1.0;
    // Seed of the shift offsets (the same seed gives the same separation).
    std::uint64_t seed = 0;
    // Offset source, for replaying another run: returns an offset in 0 .. max_shift.
    // Unset: uniform draws from the seeded generator.
    std::function<std::int64_t(std::int64_t max_shift)> offset;
    at::Device device = at::kCPU;
    // Fraction of the whole application done, 0 .. 1, before each network call.
    std::function<void(double)> progress;
    // Called before each network call; throws to stop. Unset: the thread's stop point.
    std::function<void()> stop;
};

// mix: channels x L float (any device); returns sources x channels x L float32 on the
// CPU, in the model's source order. Throws InvalidInputError for a mix whose channel
// count the model does not take.
at::Tensor apply_demucs(const DemucsModel& model, const at::Tensor& mix, const DemucsApply& options);

// The application of `model` to a mix of `length` frames as the chunk runner's pass groups,
// one per network of the model (with its bag weights). Every shift offset is drawn here, in
// the order apply_demucs draws them, so that the same seed gives the same separation on
// both routes. The groups' models refer to `model`, which must outlive them.
std::vector<PassGroup> demucs_pass_groups(const DemucsModel& model, std::int64_t length, const DemucsApply& options);

// apply_demucs over a mix of `length` frames read in order through `read` (audio_channels
// rows), holding only what the chunks in flight need: the networks of a bag run in
// lockstep, and each output region (sources x channels x n, float32 on the CPU, the values
// apply_demucs gives for those frames) goes to `sink` once it is final, in order. Needs
// split mode (without it the whole mix is one chunk). Throws as apply_demucs, and whatever
// `read` or `sink` throw passes through.
void apply_demucs_stream(const DemucsModel& model, std::int64_t length, const InputReader& read,
                         const DemucsApply& options, const RegionSink& sink);

}  // namespace snx::demucs
