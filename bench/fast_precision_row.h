#pragma once
// One line of a network benchmark: the lower precision (bfloat16 products) against the
// float run of the same network and input.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>

#include <ATen/ATen.h>

#include "nets/mdx_kernels.h"

namespace snx::bench {

// The lower precision (bfloat16 products) against the float run: best time of `reps` after
// a warm-up, and the signal-to-difference ratio of its output to the float output `full`.
inline void fast_row(const char* what, int reps, double full_s, const at::Tensor& full,
                     const std::function<at::Tensor()>& run) {
    if (!snx::nets::detail::set_fast_precision(true)) {
        std::printf("%-10s fast (lower precision): not available on this processor\n", what);
        return;
    }
    at::Tensor y = run();
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        y = run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    snx::nets::detail::set_fast_precision(false);
    const double err = (y - full).pow(2).sum().item<double>();
    const double snr = 10.0 * std::log10(full.pow(2).sum().item<double>() / std::max(err, 1e-300));
    std::printf("%-10s fast (lower precision) %8.3f s, %.2fx the float speed, SNR against float %.1f dB\n", what,
                best, full_s / best, snr);
}

}  // namespace snx::bench
