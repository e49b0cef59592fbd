/*
 * Out-of-line parts of the error kinds and two report helpers. The base constructor stores its
 * throw site as the first trace line, which add_context later extends. error_kind_name gives the
 * type name a report shows for any exception, and error_trace_text joins a kind's trace lines with
 * newlines, giving empty text for exceptions that carry no trace.
 */
#include "core/errors.h"

#include <cstring>
#include <typeinfo>

namespace snx {

namespace {
std::string site(const std::source_location& where) {
    const char* file = where.file_name();
    // keep the path below src/ so that reports do not show build machines' folders
    if (const char* p = std::strstr(file, "/src/")) file = p + 5;
    return std::string("at ") + file + ":" + std::to_string(where.line()) + " in " +
           where.function_name();
}
}  // namespace

SonarisError::SonarisError(const std::string& message, std::source_location where)
    : std::runtime_error(message) {
    trace_.push_back(site(where));
}

SonarisError::~SonarisError() = default;
AudioDecodeError::~AudioDecodeError() = default;
FileMissingError::~FileMissingError() = default;
AudioWriteError::~AudioWriteError() = default;
ModelMissingError::~ModelMissingError() = default;
EnsembleMissingError::~EnsembleMissingError() = default;
AudioTooLargeError::~AudioTooLargeError() = default;
ModelFileError::~ModelFileError() = default;
ConfigError::~ConfigError() = default;
InvalidInputError::~InvalidInputError() = default;
StopRequested::~StopRequested() = default;

std::string error_kind_name(const std::exception& e) {
    // Our kinds are tested first because they also derive from std::runtime_error and would
    // otherwise all read RuntimeError.
    if (auto* s = dynamic_cast<const SonarisError*>(&e)) return s->kind();
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
    if (dynamic_cast<const std::runtime_error*>(&e)) return "RuntimeError";
    return "Exception";
}

std::string error_trace_text(const std::exception& e) {
    auto* s = dynamic_cast<const SonarisError*>(&e);
    if (!s) return {};
    std::string out;
    for (const auto& line : s->trace()) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

}  // namespace snx
