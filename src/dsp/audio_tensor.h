#pragma once
// Tensor forms of the audio reader and writer: decoded audio as a channel-major float
// tensor (channels × samples), stems written from sample-major tensors (samples × channels).

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>

#include "audio/audio_decode.h"

namespace snx::audio {

// channels × frames float32 tensor owning the decoded samples (no copy).
at::Tensor to_tensor(DecodedAudio&& audio);

// decode_audio as a channels × frames tensor.
at::Tensor load_audio(const std::filesystem::path& file, const DecodeOptions& options = {});

// Writes a sample-major wave (frames × channels, or 1-D for one channel) as a WAV file.
// Any floating dtype and layout is accepted; it is converted to contiguous float32.
void write_wav(const std::filesystem::path& path, const at::Tensor& wave_sample_major, int sample_rate,
               std::string_view subtype);

// The same as an in-memory WAV stream.
std::vector<std::uint8_t> write_wav_to_memory(const at::Tensor& wave_sample_major, int sample_rate,
                                              std::string_view subtype);

}  // namespace snx::audio
