/*
 * Captures FFmpeg's error-level log output instead of letting it print, keeping each thread's
 * latest line so error messages can quote it, and turns FFmpeg error codes into text; the captured
 * line is only filled once install_log_capture has run.
 */
#include "audio/ffmpeg_util.h"

#include <cstdarg>
#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace snx::audio::ffmpeg {

namespace {
thread_local std::string g_last_line;

void log_callback(void* avcl, int level, const char* fmt, va_list args) {
    // Higher FFmpeg levels are less severe, so warnings, info and debug messages are dropped here.
    if (level > AV_LOG_ERROR) return;
    char line[512];
    int print_prefix = 1;
    av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &print_prefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // A message that is only line breaks leaves the previous line in place.
    if (!text.empty()) g_last_line = std::move(text);
}
}  // namespace

std::string error_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

void install_log_capture() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(log_callback); });
}

std::string last_log_line() { return g_last_line; }
void clear_log_line() { g_last_line.clear(); }

}  // namespace snx::audio::ffmpeg
