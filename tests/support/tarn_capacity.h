#pragma once
// The width table of the narrow older-generation networks the fixture generator writes
// (tests/fixtures/tarn/legacy_*.pth), built in place of the full-width one a file's size
// would choose.

#include "nets/tarn_nets.h"

namespace snx::test {

inline snx::nets::TarnCapacity tiny_tarn_capacity() {
    snx::nets::TarnCapacity c;
    c.stg1_low_band_net = c.stg1_high_band_net = {2, 1};
    c.stg2_bridge = {3, 1, 1, 1, 0};
    c.stg2_full_band_net = {1, 1};
    c.stg3_bridge = {4, 1, 1, 1, 0};
    c.stg3_full_band_net = {1, 2};
    c.out = {2, 2, 1};
    c.aux1_out = c.aux2_out = {1, 2, 1};
    return c;
}

}  // namespace snx::test
