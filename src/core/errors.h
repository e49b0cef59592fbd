#pragma once
// Error kinds of the application. Every failure a run can meet is thrown as one of
// these (or as a library's own exception) and travels up to the driver, which turns
// it into the error log text. Each error records where it arose (file:line of the
// throw site) and gathers context lines while it travels up (see add_context).

#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

namespace snx {

// The error types are defined once, in the shared core library (their out-of-line
// destructors anchor type information and virtual tables there), so that a failure thrown
// in the engine module is recognised by its kind in the program.
class __attribute__((visibility("default"))) SonarisError : public std::runtime_error {
public:
    explicit SonarisError(const std::string& message,
                          std::source_location where = std::source_location::current());
    ~SonarisError() override;

    // Type name shown in reports ("AudioDecodeError", ...).
    virtual const char* kind() const noexcept { return "SonarisError"; }

    // Trace lines, innermost first: the throw site, then every context added on the way up.
    const std::vector<std::string>& trace() const noexcept { return trace_; }
    void add_context(std::string line) { trace_.push_back(std::move(line)); }

private:
    std::vector<std::string> trace_;
};

#define SNX_ERROR_KIND(Name, Base)                                                        \
    class __attribute__((visibility("default"))) Name : public Base {                     \
    public:                                                                               \
        explicit Name(const std::string& message,                                         \
                      std::source_location where = std::source_location::current())       \
            : Base(message, where) {}                                                     \
        ~Name() override;                                                                 \
        const char* kind() const noexcept override { return #Name; }                      \
    };

// The audio decoder cannot open or read an input file.
SNX_ERROR_KIND(AudioDecodeError, SonarisError)
// A file the run needs does not exist.
SNX_ERROR_KIND(FileMissingError, SonarisError)
// An output audio file could not be written.
SNX_ERROR_KIND(AudioWriteError, SonarisError)
// A job starts without a record for its chosen model.
SNX_ERROR_KIND(ModelMissingError, SonarisError)
// An ensemble finds no output to combine because a selected model was missing.
SNX_ERROR_KIND(EnsembleMissingError, SonarisError)
// The audio is too large to be held as one array.
SNX_ERROR_KIND(AudioTooLargeError, SonarisError)
// A model or weight file is unreadable, truncated, corrupt or of an unsupported kind.
SNX_ERROR_KIND(ModelFileError, SonarisError)
// A settings, table or configuration file (JSON, YAML) is malformed.
SNX_ERROR_KIND(ConfigError, SonarisError)
// Invalid argument or state reached through user input.
SNX_ERROR_KIND(InvalidInputError, SonarisError)
// The user asked the run to stop; not a failure.
SNX_ERROR_KIND(StopRequested, SonarisError)

#undef SNX_ERROR_KIND

// Text for "<type name>" in reports, for any exception.
std::string error_kind_name(const std::exception& e);
// Trace text for reports: one line per entry, innermost first; empty when unknown.
std::string error_trace_text(const std::exception& e);

}  // namespace snx
