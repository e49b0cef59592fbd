#pragma once
// The signal operations of the audio tools, bound for the audio-tools driver.

#include "driver/audio_tools.h"

namespace snx::dsp {

// Alignment, reference matching, time and pitch, manual ensemble and sum of inputs.
AudioToolOps audio_tool_ops();

}  // namespace snx::dsp
