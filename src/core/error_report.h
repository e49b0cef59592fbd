#pragma once
// How a failure becomes text for the user: the short message chosen from ERROR_MAPPER,
// the error log text with its raw details and time stamp, the failure dialog text and
// the other report layouts. Qt-free; the GUI only shows what these functions build.
//
// Thread safety: every free function here is pure (apart from reading the clock) and may
// run on any thread. ErrorLog is safe to use from several threads at once.

#include <array>
#include <atomic>
#include <ctime>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/constants.h"
#include "core/errors.h"

namespace snx {

class SettingsMap;

// What a report knows of an error: its type name, its message text and where it arose
// (trace lines, innermost first, one per line; empty when nothing is known).
struct ErrorDescription {
    std::string type_name;
    std::string message;
    std::string trace;
};

// Describes any exception. Contexts added on the way up (see with_context) are unwrapped:
// the innermost error gives type and message, every context adds a trace line.
ErrorDescription describe_error(const std::exception& e);
// Same for a caught exception of any type; non-standard exceptions become "UnknownError".
ErrorDescription describe_error(const std::exception_ptr& e);

// A note wrapped around an error of a foreign kind (library exceptions) while it travels
// up, so that the report still says where the failure passed. Never shown by itself.
class ErrorContext : public std::exception {
public:
    ErrorContext(std::string note, std::source_location where);
    const char* what() const noexcept override { return line_.c_str(); }
    const std::string& line() const noexcept { return line_; }

private:
    std::string line_;
};

// Runs fn; an error leaving it gets `note` (and this call's site) added to its trace.
// Our own kinds keep their type and receive the note through add_context; any other
// exception is nested inside an ErrorContext (std::throw_with_nested) so no detail is lost.
template <class Fn>
decltype(auto) with_context(const std::string& note, Fn&& fn,
                            std::source_location where = std::source_location::current());

// One row of ERROR_MAPPER: the text looked for in the search text, the user message.
struct ErrorMapperRow {
    std::string_view matched_text;
    std::string_view user_message;
};

// Rows that stand for a condition are matched by our error kind's name as it opens the
// search text ("<kind>: \""), so a kind matches only as the error's own type.
#define SNX_KIND_MATCH(Name) #Name ": \""

// Searched in this order; the first row whose matched text occurs wins.
inline constexpr std::array<ErrorMapperRow, 16> ERROR_MAPPER{{
    {"CUDA out of memory", CUDA_MEMORY_ERROR},
    {"CUDNN error executing cudnnSetTensorNdDescriptor", CUDA_RUNTIME_ERROR},
    {"is neither a single pre-trained model or a bag of models.", DEMUCS_MODEL_MISSING_ERROR},
    {SNX_KIND_MATCH(EnsembleMissingError), ENSEMBLE_MISSING_MODEL_ERROR},
    {SNX_KIND_MATCH(AudioDecodeError), FFMPEG_MISSING_ERROR},
    {SNX_KIND_MATCH(FileMissingError), FILE_MISSING_ERROR},
    {"onnxruntime::CudaCall CUDA failure 2: out of memory", MDX_MEMORY_ERROR},
    {"[ONNXRuntimeError] : 3 : NO_SUCHFILE", MDX_MODEL_MISSING},
    {"onnxruntime::BFCArena::AllocateRawInternal", MDX_MEMORY_ERROR},
    {"h1_shape[3] must be greater than h2_shape[3]", WINDOW_SIZE_ERROR},
    {SNX_KIND_MATCH(AudioWriteError), SF_WRITE_ERROR},
    {"DefaultCPUAllocator: not enough memory", SYSTEM_MEMORY_ERROR},
    {SNX_KIND_MATCH(ModelMissingError), MODEL_MISSING_ERROR},
    {"no kernel image is available for execution on the device", GPU_INCOMPATIBLE_ERROR},
    {"CUDA kernel errors might be asynchronously reported at some other API call,so the "
     "stacktrace below might be incorrect.",
     SELECT_CORRECT_GPU},
    {SNX_KIND_MATCH(AudioTooLargeError), CONTACT_DEV_AUDIO_SIZE_ERROR},
}};

#undef SNX_KIND_MATCH

// The text the table is searched in, for the log and for the dialog.
std::string log_search_text(const ErrorDescription& d);
std::string dialog_search_text(const ErrorDescription& d);
// The user message of the first matching row, or none.
std::optional<std::string_view> map_error(std::string_view search_text);

// The local time of day as a calendar record; replaceable in tests.
using LocalClock = std::function<std::tm()>;
std::tm local_now();
// "YYYY-MM-DD HH:MM:SS"
std::string time_stamp_text(const std::tm& t);

// The error log text of one failure in `process` (a process method, tool or task name).
std::string error_text(std::string_view process, const ErrorDescription& error,
                       const LocalClock& clock = local_now);
std::string error_text(std::string_view process, const std::exception& error,
                       const LocalClock& clock = local_now);

// The error log text of a failed run: error_text followed by the full settings listing.
std::string error_text_with_settings(std::string_view process, const ErrorDescription& error,
                                     const SettingsMap& settings,
                                     const LocalClock& clock = local_now);

// A dialog message with texts of its own.
struct DialogText {
    std::string title;
    std::string text;
};

// The failure dialog of a run: the user message, or "An Error Occurred: <type>" with the
// contact line, followed by the question whether to open the error log.
DialogText error_dialouge(const ErrorDescription& error);
DialogText error_dialouge(const std::exception& error);
// Whether answering the dialog must re-evaluate the chosen model (it vanished).
bool dialog_reports_missing_model(const DialogText& dialog);

// "T: \"E\"\nR\"" — the raw details as the other layouts show them.
std::string raw_error_details(const ErrorDescription& error);

// A file that could not be loaded during a run.
std::string file_loading_error_text(std::string_view base_name, const ErrorDescription& error);

// The input verification report: the removed paths and, per broken file, its details.
struct BrokenFile {
    std::string path;
    ErrorDescription error;
};
std::string input_verification_report(const std::vector<std::string>& removed_paths,
                                      const std::vector<BrokenFile>& broken);

// The error log text of the main window: holds only the last report; empty means no
// error so far. Also carries the confirm-error flag: set when the user asks to see the
// log after a failure, taken (and cleared) by the window's periodic tick.
class ErrorLog {
public:
    using Listener = std::function<void(const std::string& text)>;

    void set(std::string text);
    std::string text() const;
    bool empty() const;
    void clear() { set({}); }

    // error_text of `error` stored as the log; returns the stored text.
    std::string report(std::string_view process, const std::exception& error,
                       const LocalClock& clock = local_now);

    // Called after every change, on the thread that made it.
    void set_listener(Listener fn);

    void request_open() { confirm_error_.store(true); }
    bool take_open_request() { return confirm_error_.exchange(false); }
    bool open_requested() const { return confirm_error_.load(); }

private:
    mutable std::mutex m_;
    std::string text_;
    Listener listener_;
    std::atomic<bool> confirm_error_{false};
};

// ---- template definitions -------------------------------------------------------------

template <class Fn>
decltype(auto) with_context(const std::string& note, Fn&& fn, std::source_location where) {
    try {
        return std::forward<Fn>(fn)();
    } catch (SonarisError& e) {
        e.add_context(ErrorContext(note, where).line());
        throw;
    } catch (...) {
        std::throw_with_nested(ErrorContext(note, where));
    }
}

}  // namespace snx
