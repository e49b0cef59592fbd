#pragma once
// HTTPS transfers for the online check and the downloads. Each call blocks its calling
// thread (running a local event loop with its own network access manager), so it is
// meant for the background threads of the online check and of a download; it works on
// any thread that has no other event loop running.
//
// Certificates are verified as usual; `ssl` may add certificate authorities (tests) but
// errors are never ignored. Only https:// addresses are fetched.

#include <QByteArray>
#include <QSslConfiguration>
#include <QString>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/errors.h"

namespace snx::gui {

struct FetchSettings {
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    // No data for this long ends the transfer as a connection failure.
    int idle_timeout_ms = 30000;
    // Set from another thread to end the transfer promptly (DownloadStopped).
    const std::atomic<bool>* stop = nullptr;
    // (bytes so far, total bytes or -1), on the fetching thread, for 2xx replies only.
    std::function<void(std::int64_t, std::int64_t)> progress;
    // fetch_to_file: checks the complete temporary file before it takes the target name;
    // what it throws ends the download and the temporary file is removed.
    std::function<void(const std::filesystem::path&)> verify;
    // Largest document fetch_bytes accepts.
    std::int64_t max_document_bytes = 64ll << 20;
};

// The address cannot be reached: no connection, unknown host, refused, timed out, TLS
// handshake or certificate failure. The program treats this as being offline.
class ConnectionError : public SonarisError {
public:
    using SonarisError::SonarisError;
    const char* kind() const noexcept override { return "ConnectionError"; }
};
// The server answered with an error status.
class HTTPError : public SonarisError {
public:
    HTTPError(const std::string& message, int status) : SonarisError(message), status_(status) {}
    const char* kind() const noexcept override { return "HTTPError"; }
    int status() const { return status_; }

private:
    int status_;
};
// The transfer ended before the announced size, or the data could not be stored.
class IncompleteDownloadError : public SonarisError {
public:
    using SonarisError::SonarisError;
    const char* kind() const noexcept override { return "IncompleteDownloadError"; }
};
class DownloadStopped : public SonarisError {
public:
    using SonarisError::SonarisError;
    const char* kind() const noexcept override { return "DownloadStopped"; }
};

// A document (catalogue, table, bulletin, configuration) in memory.
QByteArray fetch_bytes(const QString& url, const FetchSettings& s);

// Fetches `url` into `target`: the data goes to "<target>.tmp" in the same folder, which is
// renamed to `target` once the transfer is complete (status 2xx, every announced byte)
// and removed on failure or stop. The target never holds partial data.
void fetch_to_file(const QString& url, const std::filesystem::path& target, const FetchSettings& s);

// The temporary name fetch_to_file writes.
std::filesystem::path partial_path(const std::filesystem::path& target);

}  // namespace snx::gui
