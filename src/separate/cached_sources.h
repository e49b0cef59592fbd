#pragma once
// What each engine family keeps in the per-file cache of model outputs, so that a model
// needed twice on one file (main and secondary model, pre-process model) runs once.
// A job takes a cached value only when it holds its own family's type.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

namespace snx {

// MDX-Net (ONNX or checkpoint): the prepared mix and the channel-major primary source.
struct MdxCachedSources {
    at::Tensor mix;
    at::Tensor source;
};

// MDX23C: the prepared mix and the separated sources as the network produced them, in
// the model's stem order.
struct MdxcCachedSources {
    at::Tensor mix;
    std::vector<std::pair<std::string, at::Tensor>> sources;
};

// Demucs: all stems, stems × 2 × samples.
struct DemucsCachedSources {
    at::Tensor sources;
};

// Tarn: the primary and secondary spectrograms.
struct TarnCachedSources {
    at::Tensor primary_spec;
    at::Tensor secondary_spec;
};

}  // namespace snx
