#include "driver/input_verification.h"

#include <algorithm>
#include <optional>
#include <set>

#include "core/error_report.h"
#include "driver/batch_driver.h"

namespace snx {

InputCheckResult verify_inputs(const InputCheckRequest& request, const std::atomic<bool>& stop,
                               const InputCheckProgress& progress) {
    InputCheckResult out;
    std::vector<std::string> entries;  // one report entry per broken file
    const std::size_t n = request.files.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (stop.load()) break;
        if (progress) progress(i + 1, n);
        const std::string& file = request.files[i];
        const std::optional<std::filesystem::path> folder =
            request.mode == InputCheckMode::Samples ? std::optional(request.sample_folder) : std::nullopt;
        // outside a run: the result carries the report entry of the failure
        const VerifyResult r = verify_audio({file}, false, folder, request.sample_seconds);
        ++out.checked;
        if (!r.ok) {
            out.broken.push_back(file);
            entries.push_back(r.report);
        }
    }
    // a stop (also one during the last file) removes nothing and reports nothing
    if (stop.load()) {
        out.stopped = true;
        out.broken.clear();
        return out;
    }
    if (!out.broken.empty()) {
        // the header lists the removed files; the entries follow it directly
        out.report = input_verification_report(out.broken, {});
        for (const auto& e : entries) out.report += e;
    }
    return out;
}

std::vector<std::string> remove_input_rows(std::vector<std::string>& paths, const std::vector<int>& rows, bool keep) {
    const std::set<int> chosen(rows.begin(), rows.end());
    std::vector<std::string> kept, removed;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const bool selected = chosen.count(static_cast<int>(i)) != 0;
        (selected != keep ? removed : kept).push_back(paths[i]);
    }
    paths = std::move(kept);
    return removed;
}

std::size_t remove_input_paths(std::vector<std::string>& paths, const std::vector<std::string>& remove) {
    const std::set<std::string> gone(remove.begin(), remove.end());
    const std::size_t before = paths.size();
    paths.erase(std::remove_if(paths.begin(), paths.end(), [&](const std::string& p) { return gone.count(p) != 0; }),
                paths.end());
    return before - paths.size();
}

}  // namespace snx
