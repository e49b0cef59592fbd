#pragma once
// Small helpers shared by the FFmpeg-based decoder and encoder.

#include <string>

namespace snx::audio::ffmpeg {

// FFmpeg's text for an error code.
std::string error_text(int err);

// Routes FFmpeg's log output away from the terminal; the last error-level line of the
// calling thread is kept so that error messages can quote it. Safe to call repeatedly.
void install_log_capture();
std::string last_log_line();
void clear_log_line();

}  // namespace snx::audio::ffmpeg
