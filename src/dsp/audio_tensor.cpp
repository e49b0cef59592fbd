/*
 * Bridges decoded audio and tensors. load_audio decodes a file, and to_tensor turns the samples
 * into a channels × frames float tensor. Both write_wav overloads turn a sample-major tensor into
 * an interleaved view for the audio writer, one writing to a file and the other to memory.
 */
#include "dsp/audio_tensor.h"

#include <ATen/ATen.h>

#include "core/errors.h"
#include "audio/audio_write.h"

namespace snx::audio {

at::Tensor to_tensor(DecodedAudio&& audio) {
    // The buffer moves to the heap and the tensor's deleter frees it, so the samples live as long
    // as the tensor or any view of it. They are read as one run of frames per channel.
    auto* owner = new SampleBuffer(std::move(audio.samples));
    const std::int64_t channels = audio.channels;
    const std::int64_t frames = audio.frames;
    return at::from_blob(
        owner->data(), {channels, frames}, [owner](void*) { delete owner; },
        at::TensorOptions().dtype(at::kFloat));
}

at::Tensor load_audio(const std::filesystem::path& file, const DecodeOptions& options) {
    return to_tensor(decode_audio(file, options));
}

namespace {
at::Tensor as_interleaved(const at::Tensor& wave, const std::string& name) {
    if (!wave.defined() || wave.dim() < 1 || wave.dim() > 2)
        throw AudioWriteError("Could not write \"" + name + "\": a wave must have one or two dimensions");
    // Detached, on the CPU, float and contiguous, so the raw pointer reads consecutive rows of
    // channel samples; a 1-D wave becomes one channel.
    at::Tensor w = wave.detach().to(at::kCPU, at::kFloat).contiguous();
    if (w.dim() == 1) w = w.unsqueeze(1);
    return w;
}
InterleavedView view_of(const at::Tensor& w) {
    return {w.data_ptr<float>(), w.size(0), static_cast<int>(w.size(1))};
}
}  // namespace

void write_wav(const std::filesystem::path& path, const at::Tensor& wave_sample_major, int sample_rate,
               std::string_view subtype) {
    const at::Tensor w = as_interleaved(wave_sample_major, path.string());
    // w stays alive for the whole call, keeping the view's pointer valid.
    write_wav(path, view_of(w), sample_rate, subtype);
}

std::vector<std::uint8_t> write_wav_to_memory(const at::Tensor& wave_sample_major, int sample_rate,
                                              std::string_view subtype) {
    const at::Tensor w = as_interleaved(wave_sample_major, "<memory>");
    return write_wav_to_memory(view_of(w), sample_rate, subtype);
}

}  // namespace snx::audio
