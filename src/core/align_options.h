#pragma once
// The alignment tool's settings as the signal code takes them: window lengths of the fine
// correction, where the excerpts for the global shift are taken, the gain search and the
// phase-rotation step. Each setting's menu text maps to one value (unknown texts fall back
// to the setting's default choice).

#include <optional>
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

}  // namespace snx
