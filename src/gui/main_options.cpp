#include "gui/main_options.h"

#include <algorithm>

#include "core/constants.h"

namespace snx::gui {

namespace {

std::vector<std::string> numbers(int from, int to, int step) {
    std::vector<std::string> out;
    for (int i = from; i <= to; i += step) out.push_back(std::to_string(i));
    return out;
}

std::string digit_set(int modulus, int residue, bool nonzero) {
    std::string s = "[";
    for (int d = nonzero ? 1 : 0; d <= 9; ++d)
        if (d % modulus == residue) s += char('0' + d);
    return s == "[" ? std::string() : s + "]";
}

// Five digits (leading zeros allowed unless `first_nonzero`) whose value is a multiple of
// 32. With 10^5 = 32 x 3125, the value mod 32 is 4 x ((4 d1 + 2 d2 + d3) mod 8) plus the
// last two digits, so each residue c of the first three digits pairs with the two-digit
// endings e where e + 4c is a multiple of 32.
std::string five_digit_multiples(bool first_nonzero) {
    std::string out;
    for (int c = 0; c < 8; ++c) {
        std::string heads;
        for (int p = 0; p < 2; ++p)
            for (int q = 0; q < 4; ++q) {
                const std::string d1 = digit_set(2, p, first_nonzero);
                const std::string d2 = digit_set(4, q, false);
                const std::string d3 = digit_set(8, ((c - 4 * p - 2 * q) % 8 + 8) % 8, false);
                if (d1.empty() || d3.empty()) continue;
                if (!heads.empty()) heads += '|';
                heads += d1 + d2 + d3;
            }
        std::string tails;
        for (int e = 0; e < 100; ++e)
            if ((e + 4 * c) % 32 == 0) {
                if (!tails.empty()) tails += '|';
                tails += (e < 10 ? "0" : "") + std::to_string(e);
            }
        if (heads.empty() || tails.empty()) continue;
        if (!out.empty()) out += '|';
        out += "(?:" + heads + ")(?:" + tails + ")";
    }
    return out;
}

std::string join_alternatives(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : "|") + s;
    return out;
}

}  // namespace

std::string segment_size_pattern() {
    // up to four digits: listed; five: a multiple block without a leading zero; six: any
    // first digit and a multiple block; and the top of the range itself
    return "(?:" + join_alternatives(numbers(32, 9984, 32)) + "|" + five_digit_multiples(true) + "|[1-9](?:" +
           five_digit_multiples(false) + ")|1000000)";
}

const EditableField& window_size_field() {
    // "0" is refused: a window of no samples cannot be processed
    static const EditableField f{"window_size", {"320", "512", "1024"}, "[1-9][0-9]{0,3}", "512"};
    return f;
}

const EditableField& aggression_field() {
    static const EditableField f{"aggression_setting", numbers(0, 50, 1), "[+-]?[0-9]+", "5"};
    return f;
}

const EditableField& mdx_segment_size_field() {
    static const EditableField f{"mdx_segment_size", numbers(32, 4000, 32), segment_size_pattern(), "256"};
    return f;
}

const EditableField& overlap_mdx_field() {
    static const EditableField f{
        "overlap_mdx", {"Default", "0.25", "0.5", "0.75", "0.99"}, "0|0\\.[0-9]{1,6}|Default", "Default"};
    return f;
}

const EditableField& overlap_mdx23_field() {
    static const EditableField f{"overlap_mdx23", numbers(2, 50, 1), "1[0-9]|[2-9][0-9]*|Default", "8"};
    return f;
}

const EditableField& demucs_segment_field() {
    static const EditableField f = [] {
        std::vector<std::string> v{"Default", "1", "5"};
        for (int i = 10; i <= 100; i += 5) v.push_back(std::to_string(i));
        return EditableField{"segment", v, "[1-9]|[1-9][0-9]|1[0-9][0-9]|200|Default", "Default"};
    }();
    return f;
}

const EditableField& time_stretch_field() {
    // a rate of zero is refused: stretching by it has no defined output length
    static const EditableField f{"time_stretch_rate",
                                 {"1.0", "2.0", "3.0", "4.0"},
                                 "\\+?(?:10|[1-9](?:\\.[0-9]+)?|0\\.[0-9]*[1-9][0-9]*)",
                                 "1.0"};
    return f;
}

const EditableField& pitch_field() {
    static const EditableField f{
        "pitch_rate", {"1.0", "2.0", "3.0", "4.0"}, "[+-]?(?:10|[0-9](?:\\.[0-9]+)?)", "1.0"};
    return f;
}

SizeClass size_class_for(std::optional<int> screen_height) {
    if (!screen_height || *screen_height >= 900) return SizeClass::Normal;
    if (*screen_height <= 720) return SizeClass::Small;
    return SizeClass::Medium;
}

SizeValues size_values(SizeClass c) {
    switch (c) {
        case SizeClass::Small: return {140, 75, 262, 30, 80, 25, 5, 680, 50};
        case SizeClass::Medium: return {140, 75, 262, 30, 115, 25, 7, 680, 50};
        case SizeClass::Normal: break;
    }
    return {140, 75, 262, 30, 141, 25, 7, 680, 100};
}

std::string input_display_text(const std::vector<std::string>& inputs) {
    if (inputs.empty()) return {};
    if (inputs.size() == 1) return inputs.front();
    const std::size_t more = inputs.size() - 1;
    return inputs.front() + ", +" + std::to_string(more) + std::string(more == 1 ? ONE_FILE_SUFFIX : MANY_FILES_SUFFIX);
}

std::string dual_display_text(const std::string& base, std::size_t pairs) {
    if (pairs <= 1) return base;
    return base + ", +" + std::to_string(pairs - 1) + std::string(FILES_BATCH_SUFFIX);
}

std::string base_name(const std::string& path) {
    const auto cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace snx::gui
