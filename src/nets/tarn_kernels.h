#pragma once
// CPU convolution of the band-split networks as tiled matrix products.
//
// For a tile of output pixels, the receptive fields of all input sources are copied side
// by side into a small row-major matrix (tile x k*k*channels, kept in cache) and multiplied
// by the prepared weight matrix; bias and activation are applied to the tile while it is
// still in cache. Several sources act as one input joined on channels (a decoder's
// up-sampled tensor and its skip connection, a stage's input and the earlier stages'
// outputs), so the joined tensor is never built, and a source may start at a column
// offset (the centre crop of a skip connection). Sources may be any strided float views
// whose channels are contiguous (channels-last tensors and their slices).

#include <cstdint>
#include <vector>

namespace snx::nets::detail {

struct ConvSource {
    const float* data = nullptr;
    std::int64_t channels = 0;
    std::int64_t height = 0, width = 0;      // the rows and columns the convolution sees
    std::int64_t stride_n = 0, stride_h = 0, stride_w = 0;  // in floats; channels have stride 1
    std::int64_t col_offset = 0;             // first column used (a centre crop)
    // The source is a low-resolution tensor (src_height x src_width) seen bilinearly
    // up-sampled to height x width (twice its size) with corners aligned; no crop.
    bool upsample2x = false;
    std::int64_t src_height = 0, src_width = 0;
};

struct ConvShape {
    std::int64_t batch = 1;
    std::int64_t out_h = 0, out_w = 0;
    std::int64_t k = 3;
    std::int64_t stride_h = 1, stride_w = 1, pad_h = 1, pad_w = 1, dil_h = 1, dil_w = 1;
};

enum class EpilogueAct { none, relu, leaky_relu };

// out (batch*out_h*out_w x cout, row-major, row stride ldo) = act(patches x weight + bias).
// weight: (k*k*sum(channels)) x cout, rows ordered (kernel row, kernel column, channel),
// the sources' channels in order. bias may be null.
void conv_gemm(const std::vector<ConvSource>& sources, const ConvShape& shape, const float* weight,
               std::int64_t cout, const float* bias, EpilogueAct act, float* out, std::int64_t ldo);

// The same convolution in the lower precision (bfloat16 products, float sums, centred
// inputs) with the weight as a channels-last convolution weight: cout x (k*k*sum(channels)),
// each row ordered (kernel row, kernel column, channel). Only stride-1 convolutions whose
// padding keeps the size, over 16 or more input channels, whose weight has a kept bfloat16
// copy (low_precision.h): returns false, computing nothing, for others.
bool conv_taps_bf16(const std::vector<ConvSource>& sources, const ConvShape& shape, const float* weight_oc,
                    std::int64_t cout, const float* bias, EpilogueAct act, float* out, std::int64_t ldo);

// x (batch x height x width x cout) += add (batch x width x cout, the same for every row),
// then the activation; in parallel.
void add_broadcast_act(float* x, std::int64_t batch, std::int64_t height, std::int64_t width, std::int64_t cout,
                       const float* add, EpilogueAct act);

// Depthwise convolution (one kernel per channel, k 1 or 3): out (batch x out_h x out_w x
// channels, row-major) from one source; weight: (k*k) x channels.
void depthwise_conv(const ConvSource& source, const ConvShape& shape, const float* weight, float* out);

// Bidirectional one-layer LSTM over `steps` time steps of `batch` sequences, from zero
// states. pre: steps x batch x (8*hidden), the input projections plus both biases, forward
// direction's four gates (input, forget, cell, output) then the reverse direction's;
// whh_t_*: the recurrent weights transposed (hidden x 4*hidden). out: steps x batch x
// (2*hidden), forward hidden states then reverse ones.
void lstm_bidirectional(const float* pre, const float* whh_t_forward, const float* whh_t_reverse, std::int64_t steps,
                        std::int64_t batch, std::int64_t hidden, float* out);

// x[r][c] = act(x[r][c] + bias[c]) for rows x cout values with row stride ldx, in parallel.
void bias_act(float* x, std::int64_t rows, std::int64_t cout, std::int64_t ldx, const float* bias,
              EpilogueAct act);

}  // namespace snx::nets::detail
