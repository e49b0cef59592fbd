/*
 * Maps the alignment tool's menu texts to the numbers the signal code reads. Matching is exact and
 * case-sensitive, and each function ends in a fallback, so an unmatched text yields that setting's
 * default and no call can fail. No state is shared: each call builds a fresh result, and the two
 * helpers build the gain-step lists for db_analysis_for.
 */
#include "core/align_options.h"

#include <string>
#include <utility>

namespace snx {

namespace {

// Steps 0, 0.5, … up to last_db: 12 gives 25 values ending at 12.0, and a negative argument gives
// an empty list.
std::vector<double> half_db_steps(int last_db) {
    std::vector<double> s;
    for (int i = 0; i <= 2 * last_db; ++i) s.push_back(0.5 * i);
    return s;
}

// Values 0 to count − 1: 8 gives 0…7, so the largest step is one below the argument.
std::vector<double> whole_db_steps(int count) {
    std::vector<double> s;
    for (int i = 0; i < count; ++i) s.push_back(i);
    return s;
}

}  // namespace

std::optional<std::vector<double>> align_window_for(std::string_view t) {
    if (t == "None") return std::nullopt;
    if (t == "1") return std::vector<double>{0.0625};
    if (t == "2") return std::vector<double>{0.125};
    if (t == "4") return std::vector<double>{0.5};
    if (t == "5") return std::vector<double>{0.75};
    if (t == "6") return std::vector<double>{1};
    if (t == "7") return std::vector<double>{2};
    // The shift choices search several windows, smallest first; "Shifts: High" also includes 0.25,
    // the fallback window.
    if (t == "Shifts: Low") return std::vector<double>{0.0625, 0.5};
    if (t == "Shifts: Medium") return std::vector<double>{0.0625, 0.125, 0.5};
    if (t == "Shifts: High") return std::vector<double>{0.0625, 0.125, 0.25, 0.5};
    return std::vector<double>{0.25};  // "3", the default
}

std::vector<int> align_intro_for(std::string_view t) {
    if (t == "1") return {8};
    if (t == "2") return {6};
    if (t == "3") return {4};
    if (t == "4") return {2};
    if (t == "Shifts: Low") return {1, 10};
    if (t == "Shifts: Medium") return {1, 10, 8};
    if (t == "Shifts: High") return {1, 10, 8, 6, 4};
    return {10};  // "Default"
}

DbAnalysis db_analysis_for(std::string_view t) {
    // No gain search: base 0 dB and the single step 0.
    if (t == "None") return {0, {0}};
    if (t == "Low") return {-4, whole_db_steps(8)};
    if (t == "High") return {-6, half_db_steps(12)};
    if (t == "Very High") return {-10, half_db_steps(20)};
    return {-6, whole_db_steps(12)};  // "Medium", the default
}

int phase_shifts_for(std::string_view t) {
    if (t == "Shifts: Very Low") return 180;
    if (t == "Shifts: Low") return 90;
    if (t == "Shifts: Medium") return 45;
    if (t == "Shifts: High") return 20;
    if (t == "Shifts: Very High") return 10;
    if (t == "Shifts: Maximum") return 1;
    return 190;  // "None", the default
}

}  // namespace snx
