/*
 * Turns caught exceptions into the texts the user sees. describe_error flattens an exception, its
 * ErrorContext wrappers and any nested cause into a type name, a message and a trace. The log and
 * dialog search texts built from that description are matched against ERROR_MAPPER to choose a
 * user message, which error_text and error_dialouge put into the report and the dialog. ErrorLog
 * keeps the last report under a mutex and passes a copy of it to an optional listener.
 */
#include "core/error_report.h"

#include <cstring>

#include "core/settings.h"

namespace snx {

namespace {

std::string site_line(const std::string& note, const std::source_location& where) {
    const char* file = where.file_name();
    // the path below src/, as in the throw-site lines of our own kinds
    if (const char* p = std::strstr(file, "/src/")) file = p + 5;
    return note + " (at " + file + ":" + std::to_string(where.line()) + ")";
}

// Empty lines are dropped, and the newline goes only between lines, so the trace never starts with
// a blank line.
void append_line(std::string& trace, const std::string& line) {
    if (line.empty()) return;
    if (!trace.empty()) trace += '\n';
    trace += line;
}

}  // namespace

ErrorContext::ErrorContext(std::string note, std::source_location where)
    : line_(site_line(note, where)) {}

ErrorDescription describe_error(const std::exception& e) {
    // An ErrorContext has no type or message of its own: the result is the wrapped exception's
    // description with the context's site line added after its trace, so stacked wrappers add
    // their lines innermost first. With nothing wrapped, the type is UnknownError and the message
    // is empty.
    if (auto* ctx = dynamic_cast<const ErrorContext*>(&e)) {
        ErrorDescription inner;
        auto* nested = dynamic_cast<const std::nested_exception*>(&e);
        if (nested && nested->nested_ptr()) {
            inner = describe_error(nested->nested_ptr());
        } else {
            inner.type_name = "UnknownError";
        }
        append_line(inner.trace, ctx->line());
        return inner;
    }
    ErrorDescription d;
    // If naming, what() or tracing throws, the fields already filled are kept and only a missing
    // type name becomes UnknownError.
    try {
        d.type_name = error_kind_name(e);
        d.message = e.what();
        d.trace = error_trace_text(e);
        // an error of ours raised while handling another one: keep the cause visible
        if (auto* nested = dynamic_cast<const std::nested_exception*>(&e);
            nested && nested->nested_ptr()) {
            const ErrorDescription cause = describe_error(nested->nested_ptr());
            append_line(d.trace, "caused by " + cause.type_name + ": \"" + cause.message + "\"");
            append_line(d.trace, cause.trace);
        }
    } catch (...) {
        // a report never fails on account of the error it describes
        if (d.type_name.empty()) d.type_name = "UnknownError";
    }
    return d;
}

ErrorDescription describe_error(const std::exception_ptr& e) {
    // A null pointer or a thrown value not derived from std::exception gives UnknownError with an
    // empty message and trace.
    if (!e) return {"UnknownError", "", ""};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return describe_error(ex);
    } catch (...) {
        return {"UnknownError", "", ""};
    }
}

std::string log_search_text(const ErrorDescription& d) {
    return d.type_name + ": \"" + d.message + "\"\nTraceback Error: \"\n" + d.trace + "\"\n";
}

std::string dialog_search_text(const ErrorDescription& d) {
    return d.type_name + ": \"" + d.message + "\"\n" + d.trace + "\"";
}

std::optional<std::string_view> map_error(std::string_view search_text) {
    // Rows are tried in table order and the first whose text occurs anywhere in the search text
    // wins, so more specific rows must come before broader ones.
    for (const auto& row : ERROR_MAPPER) {
        if (search_text.find(row.matched_text) != std::string_view::npos) return row.user_message;
    }
    return std::nullopt;
}

std::tm local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    return t;
}

std::string time_stamp_text(const std::tm& t) {
    char buf[64];
    // strftime returns the length written without the NUL; the stamp needs 19 characters, well
    // within the buffer.
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
    return std::string(buf, n);
}

std::string error_text(std::string_view process, const ErrorDescription& error,
                       const LocalClock& clock) {
    const std::string search = log_search_text(error);
    const std::string_view message = map_error(search).value_or(CONTACT_DEV);
    std::string out = "Last Error Received:\n\nProcess: ";
    out += process;
    out += "\n\n";
    out += message;
    out += "\n\nRaw Error Details:\n\n";
    out += search;
    out += "\nError Time Stamp [";
    // An injected clock, when set, fixes the stamp, for example in tests; otherwise the local time
    // is used.
    out += time_stamp_text(clock ? clock() : local_now());
    out += "]\n";
    return out;
}

std::string error_text(std::string_view process, const std::exception& error,
                       const LocalClock& clock) {
    return error_text(process, describe_error(error), clock);
}

std::string error_text_with_settings(std::string_view process, const ErrorDescription& error,
                                     const SettingsMap& settings, const LocalClock& clock) {
    return error_text(process, error, clock) + settings_list_text(settings);
}

DialogText error_dialouge(const ErrorDescription& error) {
    DialogText d;
    d.title = ERROR_DIALOG_TITLE;
    // Matching here runs on the dialog search text, which has no "Traceback Error" wrapper, so a
    // row must match this form as well as the log form.
    if (auto m = map_error(dialog_search_text(error))) {
        d.text = *m;
    } else {
        d.text = std::string(ERROR_OCCURED_PREFIX) + error.type_name + "\n\n" +
                 std::string(CONTACT_DEV);
    }
    d.text += OPEN_ERROR_LOG_QUESTION;
    return d;
}

DialogText error_dialouge(const std::exception& error) {
    return error_dialouge(describe_error(error));
}

// True only when the mapped message placed in the dialog contains MODEL_MISSING_MARK; the generic
// text never does unless the type name carries it.
bool dialog_reports_missing_model(const DialogText& dialog) {
    return dialog.text.find(MODEL_MISSING_MARK) != std::string::npos;
}

std::string raw_error_details(const ErrorDescription& error) {
    return error.type_name + ": \"" + error.message + "\"\n" + error.trace + "\"";
}

std::string file_loading_error_text(std::string_view base_name, const ErrorDescription& error) {
    std::string out = "Error Loading the Following File:\n\n\"";
    out += base_name;
    out += "\"\n\nRaw Error Details:\n\n";
    out += raw_error_details(error);
    return out;
}

std::string input_verification_report(const std::vector<std::string>& removed_paths,
                                      const std::vector<BrokenFile>& broken) {
    // Removed paths are joined by newlines, and each broken file's block is framed by a rule of 52
    // '+' characters.
    const std::string rule(52, '+');
    std::string out = "Audio Input Verification Report:\n\nRemoved Files:\n\n";
    for (std::size_t i = 0; i < removed_paths.size(); ++i) {
        if (i) out += '\n';
        out += removed_paths[i];
    }
    out += "\n\nError Details:\n\n";
    for (const auto& b : broken) {
        out += rule;
        out += "\n\nBroken File Removed: \n\n";
        out += b.path;
        out += "\n\nError Details:\n\n";
        out += raw_error_details(b.error);
        out += '\n';
        out += rule;
    }
    return out;
}

void ErrorLog::set(std::string text) {
    // The listener and a copy of the text are taken under the lock but the listener is called
    // after it is released, so a listener may call text() or set() without deadlocking on m_.
    Listener fn;
    std::string copy;
    {
        std::lock_guard lock(m_);
        text_ = std::move(text);
        fn = listener_;
        if (fn) copy = text_;
    }
    if (fn) fn(copy);
}

std::string ErrorLog::text() const {
    std::lock_guard lock(m_);
    return text_;
}

bool ErrorLog::empty() const {
    std::lock_guard lock(m_);
    return text_.empty();
}

std::string ErrorLog::report(std::string_view process, const std::exception& error,
                             const LocalClock& clock) {
    std::string t = error_text(process, error, clock);
    set(t);
    return t;
}

void ErrorLog::set_listener(Listener fn) {
    std::lock_guard lock(m_);
    listener_ = std::move(fn);
}

}  // namespace snx
