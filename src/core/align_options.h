#pragma once
// The alignment tool's settings as the signal code takes them: window lengths of the fine
// correction, where the excerpts for the global shift are taken, the gain search and the
// phase-rotation step. Each setting's menu text maps to one value (unknown texts fall back
// to the setting's default choice).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace snx {

// Base gain and gain steps in dB.
struct DbAnalysis {
    double base_db = 0.0;
    std::vector<double> steps{0.0};
};

// `time_window`: window lengths in seconds; none for "None" (no fine correction).
std::optional<std::vector<double>> align_window_for(std::string_view time_window);
// `intro_analysis`: divisors v of the song length (v = 1: the song's second second).
std::vector<int> align_intro_for(std::string_view intro_analysis);
// `db_analysis`.
DbAnalysis db_analysis_for(std::string_view db_analysis);
// `phase_shifts`: the rotation step in degrees; 190 means no rotation, 180 the track and
// its inversion.
int phase_shifts_for(std::string_view phase_shifts);

// One Align Inputs run as the signal code takes it (see dsp/align.h, align_audio).
struct AlignRequest {
    std::filesystem::path file1, file2;
    std::filesystem::path file2_aligned;    // where the aligned second file goes (is_save_aligned)
    std::filesystem::path file_subtracted;  // where the difference goes
    std::string wav_type_set = "PCM_16";
    bool is_save_aligned = false;
    // Console writer (the driver adds its prefix).
    std::function<void(const std::string& text)> command_Text;
    // Format converter called on each written WAV.
    std::function<void(const std::filesystem::path& wav)> save_format;
    std::optional<std::vector<double>> align_window = std::vector<double>{0.25};
    std::vector<int> align_intro_val{10};
    DbAnalysis db_analysis{-6, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
    // Progress setter: (base, step), which the driver adds into the current file's step.
    std::function<void(double base, double step)> set_progress_bar;
    std::string phase_option = "Automatic";
    int phase_shifts = 190;
    bool is_match_silence = true;
    bool is_spec_match = false;
};

}  // namespace snx
