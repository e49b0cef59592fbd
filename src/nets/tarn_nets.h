#pragma once
// The band-split (Tarn) networks: cascaded U-Nets over a stereo magnitude spectrogram
// window (N x 2 x (n_fft/2 + 1) x T) that return a soft mask of the same shape.
//
// Two generations: the legacy CascadedASPPNet (capacities chosen by nn_architecture, the
// weight file's size in KiB) and the newer CascadedNet with a bidirectional LSTM branch
// (widths nout and nout_lstm from the model record). Weights are plain state dicts,
// loaded strictly by parameter name (WeightSet::load, load_state_dict).
//
// Usage:
//   auto net = snx::nets::determine_model_capacity(2 * bins, 123821);
//   net->load("model.pth");
//   at::Tensor mask = net->predict_mask(windows);  // windows: N x 2 x (bins+1) x 512
//
// Thread safety: as WeightSet: a loaded network is immutable; forward passes may run on
// several threads.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <ATen/core/Tensor.h>

#include "nets/weight_set.h"

namespace snx::nets {

// The nine rows of a legacy capacity table.
struct TarnCapacity {
    std::array<std::int64_t, 2> stg1_low_band_net{};   // (nin, ch)
    std::array<std::int64_t, 2> stg1_high_band_net{};  // (nin, ch)
    std::array<std::int64_t, 5> stg2_bridge{};         // (nin, nout, ksize, stride, pad)
    std::array<std::int64_t, 2> stg2_full_band_net{};  // (nin, ch)
    std::array<std::int64_t, 5> stg3_bridge{};
    std::array<std::int64_t, 2> stg3_full_band_net{};
    std::array<std::int64_t, 3> out{};                 // (in, out, kernel)
    std::array<std::int64_t, 3> aux1_out{};
    std::array<std::int64_t, 3> aux2_out{};
};

// The table of one of the seven legacy sizes (31191, 33966, 129605, 123821, 123812,
// 537238, 537227); other values throw InvalidInputError.
TarnCapacity legacy_capacity(std::int64_t nn_architecture);

class TarnNet : public WeightSet {
public:
    ~TarnNet() override;

    // x: N x 2 x (n_fft/2 + 1) x T float32 magnitudes -> mask of the same shape (values in
    // 0..1), contiguous. T must halve cleanly at every stride-2 stage (frame_multiple());
    // a window that does not fails with "h1_shape[3] must be greater than h2_shape[3]".
    virtual at::Tensor forward(const at::Tensor& x) const = 0;
    // The mask with offset() frames removed at both ends of the time axis.
    virtual at::Tensor predict_mask(const at::Tensor& x) const = 0;
    // Window widths (and band heights) must be multiples of this: 2 ^ stride-2 stages.
    virtual std::int64_t frame_multiple() const = 0;

    std::int64_t offset() const { return offset_; }
    std::int64_t max_bin() const { return n_fft_ / 2; }
    std::int64_t output_bin() const { return n_fft_ / 2 + 1; }
    std::int64_t n_fft() const { return n_fft_; }

protected:
    TarnNet(std::string family, std::int64_t n_fft, std::int64_t offset);
    std::int64_t n_fft_;
    std::int64_t offset_;
};

class CascadedASPPNet final : public TarnNet {
public:
    // n_fft: FFT size of the combined spectrogram (2 x bins). The table fixes the widths;
    // nn_architecture picks the pyramid (6 branches and a fifth stage for 129605, 7
    // branches for 537238, 537227 and 33966, else 5). Throws InvalidInputError for a table
    // whose widths do not chain or an FFT size that does not halve cleanly.
    CascadedASPPNet(std::int64_t n_fft, const TarnCapacity& table, std::int64_t nn_architecture);
    ~CascadedASPPNet() override;

    at::Tensor forward(const at::Tensor& x) const override;
    // An empty time axis when T <= 2 x offset.
    at::Tensor predict_mask(const at::Tensor& x) const override;
    std::int64_t frame_multiple() const override;
    std::int64_t nn_architecture() const { return nn_architecture_; }

    struct Impl;

private:
    std::int64_t nn_architecture_;
    std::unique_ptr<Impl> impl_;
};

// The legacy network of one of the seven sizes for FFT size n_fft_bins.
std::unique_ptr<CascadedASPPNet> determine_model_capacity(std::int64_t n_fft_bins, std::int64_t nn_architecture);

class CascadedNet final : public TarnNet {
public:
    // nn_arch_size 218409 sets nout to 64 whatever is passed. Throws InvalidInputError for
    // widths that cannot form the network or an FFT size that does not halve cleanly.
    CascadedNet(std::int64_t n_fft, std::int64_t nn_arch_size = 51000, std::int64_t nout = 32,
                std::int64_t nout_lstm = 128);
    ~CascadedNet() override;

    at::Tensor forward(const at::Tensor& x) const override;
    // Throws InvalidInputError when no frame remains (T <= 2 x offset).
    at::Tensor predict_mask(const at::Tensor& x) const override;
    // The same crop applied to mask x input.
    at::Tensor predict(const at::Tensor& x) const;
    std::int64_t frame_multiple() const override { return 16; }
    std::int64_t nout() const { return nout_; }
    std::int64_t nout_lstm() const { return nout_lstm_; }

    struct Impl;

private:
    std::int64_t nout_;
    std::int64_t nout_lstm_;
    std::unique_ptr<Impl> impl_;
};

// The widths {nout, nout_lstm} of a newer-generation network, read from the shapes in its
// weight file; nothing when the file holds a legacy network. Throws ModelFileError when the
// file cannot be read.
std::optional<std::pair<std::int64_t, std::int64_t>> cascaded_net_widths(const std::filesystem::path& file);

}  // namespace snx::nets
