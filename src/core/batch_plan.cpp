/*
 * Holds the batch driver's helpers; each is called on its own and none keeps state.
 * process_input_selections expands the chosen paths, checking files with has_accepted_suffix and
 * descending into folders through walk. process_storage_check reads statvfs and leaves the
 * arithmetic to storage_check_from_bytes, which works on any byte counts given. output_target is
 * the one helper with a side effect: it creates the model folder it names. The console texts are
 * built from prefixes in constants.h.
 */
#include "core/batch_plan.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "core/errors.h"
#include "core/model_menus.h"

namespace fs = std::filesystem;

namespace snx {

bool has_accepted_suffix(const std::string& path) {
    // "Song.Wav" is as much a WAV file as "song.wav" and "SONG.WAV"
    auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    // Each suffix is compared with the tail of the path, both lowered, so "Song.Wav" matches
    // ".wav"; a path shorter than a suffix is skipped for that suffix.
    for (auto suffix : ACCEPTED_SUFFIXES) {
        if (path.size() < suffix.size()) continue;
        const std::size_t from = path.size() - suffix.size();
        bool same = true;
        for (std::size_t i = 0; same && i < suffix.size(); ++i) same = lower(path[from + i]) == lower(suffix[i]);
        if (same) return true;
    }
    return false;
}

namespace {
void walk(const fs::path& dir, bool accept_any, std::vector<std::string>& out, int depth) {
    if (depth > 64) return;  // a loop of links, not music
    std::vector<std::string> files, dirs;
    std::error_code ec;
    // The error_code overload makes an unreadable folder yield no entries instead of throwing; an
    // entry whose type cannot be read is neither file nor folder and is dropped.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::error_code tec;
        // is_directory follows links, so a link to a folder is walked like the folder itself.
        if (entry.is_directory(tec))
            dirs.push_back(entry.path().string());
        else if (entry.is_regular_file(tec))
            files.push_back(entry.path().string());
    }
    // the order the window's lists use, not the order the file system happens to list
    natural_sort(files);
    natural_sort(dirs);
    for (const auto& f : files)
        if (accept_any || has_accepted_suffix(f)) out.push_back(f);
    // Subfolders are walked only after this folder's files are added, each in sorted order, which
    // makes the result depth first with a folder's own files ahead of its children's.
    for (const auto& d : dirs) walk(d, accept_any, out, depth + 1);
}
}  // namespace

std::vector<std::string> process_input_selections(const std::vector<std::string>& chosen, bool accept_any) {
    std::vector<std::string> out;
    for (const auto& p : chosen) {
        std::error_code ec;
        // The chosen order is kept and nothing is merged, so a path chosen twice contributes its
        // files twice. A dangling link exists as a link, so it is neither kept nor walked.
        if (fs::is_regular_file(p, ec)) {
            if (accept_any || has_accepted_suffix(p)) out.push_back(p);
        } else if (fs::is_directory(p, ec)) {
            walk(p, accept_any, out, 0);
        } else if (!fs::exists(fs::symlink_status(p, ec))) {
            // A named input that is not there stays in the list: the run reports it as
            // missing instead of leaving it out without a word.
            out.push_back(p);
        }
    }
    return out;
}

std::string process_check_wav_type(const std::string& wav_type_set, const std::string& save_format) {
    // Only the two float texts are translated; any other text, the PCM names included, is returned
    // unchanged.
    if (wav_type_set == "32-bit Float") return "FLOAT";
    // 64-bit samples stay DOUBLE only for WAV output; any other save_format, such as "FLAC", gets
    // FLOAT.
    if (wav_type_set == "64-bit Float") return save_format == "WAV" ? "DOUBLE" : "FLOAT";
    return wav_type_set;
}

StorageCheck storage_check_from_bytes(std::uint64_t total, std::uint64_t free,
                                      std::optional<std::uint64_t> free_with_reserve) {
    // Integer division by this unit truncates, so 2,999,999,999 free bytes count as 2 and are
    // refused below.
    constexpr std::uint64_t kGB = 1'074'000'000ull;
    StorageCheck c{};
    // blocks reserved for the system are free, not used, though the user cannot fill them
    const std::uint64_t unused = std::max(free, free_with_reserve.value_or(free));
    // Clamped at 0 so the unsigned subtraction cannot wrap when the free count exceeds the total.
    const std::uint64_t used = total >= unused ? total - unused : 0;
    c.total_gb = static_cast<std::int64_t>(total / kGB);
    c.used_gb = static_cast<std::int64_t>(used / kGB);
    c.free_gb = static_cast<std::int64_t>(free / kGB);
    c.details = "Detected Total Space: " + std::to_string(c.total_gb) + " GB's\n" +
                "Detected Used Space: " + std::to_string(c.used_gb) + " GB's\n" +
                "Detected Free Space: " + std::to_string(c.free_gb) + " GB's\n";
    // Example: total 10,740,000,000, user-free 3,222,000,000 and reserve-free 4,296,000,000 bytes
    // give 10 total, 6 used and 3 free, and a free count of 3 lands in Ask.
    if (c.free_gb <= 2) {
        c.verdict = StorageCheck::Verdict::Refuse;
    } else if (c.free_gb <= 8) {
        c.verdict = StorageCheck::Verdict::Ask;
    } else {
        c.verdict = StorageCheck::Verdict::Pass;
    }
    return c;
}

StorageCheck process_storage_check(const fs::path& root) {
    struct statvfs st {};
    if (statvfs(root.c_str(), &st) != 0) throw SonarisError("cannot read the free space of " + root.string());
    // f_blocks, f_bavail and f_bfree count units of f_frsize; f_bsize is used when that field is
    // 0.
    const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    // Each count is cast to 64 bits before the multiply, so the product is taken in 64 bits
    // whatever the width of the statvfs fields.
    return storage_check_from_bytes(static_cast<std::uint64_t>(st.f_blocks) * unit,
                                    static_cast<std::uint64_t>(st.f_bavail) * unit,
                                    static_cast<std::uint64_t>(st.f_bfree) * unit);
}

std::string process_get_baseText(int total_files, int file_num, bool is_dual) {
    // Total 12 and file 3 give "File 3/12 "; the trailing space lets the caller's text follow
    // directly.
    return std::string(is_dual ? "Files " : "File ") + std::to_string(file_num) + "/" + std::to_string(total_files) +
           " ";
}

double RunProgress::value(int total_files, double step) const {
    // With 2 models and 5 files, c is 10 and each model run is 10%; iteration 3 at step 0.5 gives
    // 10·3 − 10 + 5 = 25.
    const double c = static_cast<double>(true_model_count) * total_files;
    // With no models or no files the division would be by zero, so the value is 0.
    if (c <= 0) return 0;
    const double base = 100.0 / c;
    return base * iteration - base + base * step;
}

std::string RunProgress::button_text(double progress) {
    // The value is floored, not rounded: 99.9 shows as 99%, so 100% appears only once progress
    // reaches 100.
    return std::string(PROCESS_PROGRESS) + std::to_string(static_cast<long long>(std::floor(progress))) + "%";
}

OutputTarget output_target(int file_num, const fs::path& audio_file, const std::string& model_basename,
                           const fs::path& export_path, const OutputNaming& naming) {
    OutputTarget t;
    // stem drops the folder and the last extension: "/in/Song.mp3" gives "Song".
    const std::string name = audio_file.stem().string();
    // File 2 "Song" becomes "2_Song"; with the testing flag outside an ensemble it becomes
    // "<unix_seconds>_2_Song"; an ensemble or the model-name option then appends "_<model>".
    t.audio_file_base = std::to_string(file_num) + "_" + name;
    if (naming.is_testing_audio && !naming.is_ensemble)
        t.audio_file_base = std::to_string(naming.unix_seconds) + "_" + t.audio_file_base;
    if (naming.is_ensemble || naming.is_add_model_name) t.audio_file_base += "_" + model_basename;
    t.export_path = export_path;
    // Inside an ensemble the model-folder option has no effect, and the export path is used as
    // given.
    if (!naming.is_ensemble && naming.is_create_model_folder) {
        // a model name is one folder level, never a way out of the export folder
        fs::path model_dir(model_basename);
        // has_parent_path is true for any name with a separator, so "a/b" is refused along with
        // "", "." and "..".
        if (model_basename.empty() || model_dir.has_parent_path() || model_basename == "." || model_basename == "..")
            throw InvalidInputError("model name \"" + model_basename + "\" cannot name a folder");
        t.export_path = export_path / model_dir / name;
        // This is the throwing overload: a folder that cannot be made raises
        // std::filesystem::filesystem_error, while one that already exists is accepted.
        fs::create_directories(t.export_path);
    }
    return t;
}

std::string time_elapsed_text(std::int64_t seconds) {
    // A negative duration shows as 00:00:00.
    if (seconds < 0) seconds = 0;
    // Hours wrap at 24: 90,061 seconds are 25 h 1 min 1 s and print as "01:01:01".
    const std::int64_t h = (seconds / 3600) % 24, m = (seconds / 60) % 60, s = seconds % 60;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(h), static_cast<long long>(m),
                  static_cast<long long>(s));
    return std::string(TIME_ELAPSED) + buf;
}

}  // namespace snx
