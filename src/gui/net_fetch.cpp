/*
 * Performs blocking HTTPS GET requests. run_request creates a private network access manager,
 * starts the request and runs a local event loop until the reply finishes, handing body chunks of
 * 2xx replies to a callback and turning the outcome into a single exception. fetch_bytes collects
 * the body in memory under a size cap. fetch_to_file streams the body into the partial file,
 * checks the announced size and the optional `verify`, then renames the partial file to the
 * target. A stop flag set by another thread is checked by a timer on the same loop.
 */
#include "gui/net_fetch.h"

#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <system_error>

#include "core/download_catalogue.h"

namespace snx::gui {

namespace fs = std::filesystem;

namespace {

// A stop request is noticed at the next timer tick, about 50 ms after the flag is set at most,
// while the loop is free to run the timer.
constexpr int STOP_POLL_MS = 50;

// Errors where the address could not be reached at all (as opposed to an answer that
// was an error).
bool is_connection_failure(QNetworkReply::NetworkError e) {
    // These errors become ConnectionError at the end of run_request. Other network errors become
    // IncompleteDownloadError when an HTTP status arrived, and ConnectionError when none did.
    switch (e) {
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::RemoteHostClosedError:
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::TimeoutError:
        case QNetworkReply::SslHandshakeFailedError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::UnknownNetworkError:
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyConnectionClosedError:
        case QNetworkReply::ProxyNotFoundError:
        case QNetworkReply::ProxyTimeoutError:
            return true;
        default:
            return false;
    }
}

// One request run to its end on a local event loop. `on_data` receives the body as it
// arrives (2xx replies only); returns normally when the whole body arrived.
void run_request(const QString& url, const FetchSettings& s, const std::function<void(QNetworkReply&)>& on_data) {
    // Checked before any network object exists, so a non-https address never opens a connection.
    if (!is_https_address(url.toStdString())) throw UnsafeCatalogueEntry("refusing a non-https address: " + url.toStdString());
    QNetworkAccessManager nam;
    // Redirects are followed only when they are not less secure, so an https address redirected to
    // http is refused.
    nam.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkRequest req{QUrl(url)};
    req.setSslConfiguration(s.ssl);
    req.setTransferTimeout(s.idle_timeout_ms);
    QNetworkReply* reply = nam.get(req);
    QEventLoop loop;
    bool stopped = false;
    std::exception_ptr data_error;
    // The status attribute is invalid until the headers arrive, so this stays false before then
    // and for non-2xx answers.
    auto status_ok = [reply] {
        const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        return code.isValid() && code.toInt() / 100 == 2;
    };
    // An exception must not leave a slot that runs inside the event loop. It is therefore stored,
    // the reply is aborted so that the loop ends, and the exception is rethrown after the loop;
    // later chunks are ignored.
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        if (!status_ok() || data_error) return;
        try {
            on_data(*reply);
        } catch (...) {
            data_error = std::current_exception();
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, &loop, [&](qint64 got, qint64 total) {
        if (s.progress && status_ok() && !data_error) s.progress(got, total);
    });
    // Quitting on `finished` is what ends loop.exec(); an abort also leads to `finished`.
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer poll;
    if (s.stop) {
        // Aborting an unfinished reply finishes it and so ends the loop; `stopped` records that
        // the abort came from the stop flag and not from a failure.
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (s.stop->load() && !reply->isFinished()) {
                stopped = true;
                reply->abort();
            }
        });
        poll.start(STOP_POLL_MS);
    }
    // A reply that finished before the connections were made has already sent `finished`, so
    // exec() would never return; the check skips the loop in that case.
    if (!reply->isFinished()) loop.exec();
    poll.stop();
    // Error, status and text are read before deleteLater releases the reply.
    const auto error = reply->error();
    const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QString text = reply->errorString();
    // This final call runs only for a clean 2xx reply, which gets one last chance to hand over any
    // bytes still buffered.
    if (status_ok() && !stopped && !data_error && error == QNetworkReply::NoError) {
        try {
            on_data(*reply);  // whatever arrived with the last signal
        } catch (...) {
            data_error = std::current_exception();
        }
    }
    reply->deleteLater();
    // Checks go in this order: stop first (even if the flag was set just after completion), then
    // the callback's own error, then a non-2xx status, then network errors, then a missing status.
    if (stopped || (s.stop && s.stop->load())) throw DownloadStopped("the download of " + url.toStdString() + " was stopped");
    if (data_error) std::rethrow_exception(data_error);
    // A 404, for example, throws HTTPError with status 404, even though the reply also carries a
    // network error.
    if (code.isValid() && code.toInt() / 100 != 2)
        throw HTTPError("HTTP status " + std::to_string(code.toInt()) + " for " + url.toStdString(), code.toInt());
    if (error != QNetworkReply::NoError) {
        const std::string msg = text.toStdString() + " (" + url.toStdString() + ")";
        if (is_connection_failure(error) || !code.isValid()) throw ConnectionError(msg);
        throw IncompleteDownloadError(msg);
    }
    // No network error and no HTTP status still counts as unreachable.
    if (!code.isValid()) throw ConnectionError("no answer from " + url.toStdString());
}

}  // namespace

// The cap is checked after each chunk. Exceeding it (64 MiB by default) throws inside the
// callback, which aborts the reply, and run_request rethrows the error.
QByteArray fetch_bytes(const QString& url, const FetchSettings& s) {
    QByteArray out;
    run_request(url, s, [&](QNetworkReply& r) {
        out += r.readAll();
        if (out.size() > s.max_document_bytes)
            throw IncompleteDownloadError("document larger than " + std::to_string(s.max_document_bytes) +
                                          " bytes: " + url.toStdString());
    });
    return out;
}

// Appends to the whole file name, so "a.onnx" becomes "a.onnx.tmp" in the same folder.
fs::path partial_path(const fs::path& target) {
    fs::path p = target;
    p += ".tmp";
    return p;
}

void fetch_to_file(const QString& url, const fs::path& target, const FetchSettings& s) {
    const fs::path part = partial_path(target);
    std::error_code ec;
    // A failure to create the folder is ignored here; it surfaces as the open below failing.
    fs::create_directories(target.parent_path(), ec);
    QFile file(QString::fromStdString(part.string()));
    // Truncate drops whatever an earlier attempt left in the partial file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw IncompleteDownloadError("cannot write " + part.string() + ": " + file.errorString().toStdString());
    qint64 written = 0;
    qint64 announced = -1;
    try {
        run_request(url, s, [&](QNetworkReply& r) {
            // The length header is read on each chunk; if it is absent, `announced` stays -1 and
            // the size check below is skipped.
            const QVariant len = r.header(QNetworkRequest::ContentLengthHeader);
            if (len.isValid()) announced = len.toLongLong();
            const QByteArray chunk = r.readAll();
            if (chunk.isEmpty()) return;
            if (file.write(chunk) != chunk.size())
                throw IncompleteDownloadError("cannot write " + part.string() + ": " + file.errorString().toStdString());
            written += chunk.size();
        });
        // Flushing and closing first ensures that verify and the rename see the complete file.
        if (!file.flush()) throw IncompleteDownloadError("cannot write " + part.string());
        file.close();
        // For example, 600 bytes written of an announced 1000 throws "ended after 600 of 1000
        // bytes".
        if (announced >= 0 && written != announced)
            throw IncompleteDownloadError("the transfer of " + url.toStdString() + " ended after " +
                                          std::to_string(written) + " of " + std::to_string(announced) + " bytes");
        if (s.verify) s.verify(part);
        // A rename failure throws filesystem_error, which the handler below also treats by
        // removing the partial file.
        fs::rename(part, target);
    } catch (...) {
        file.close();
        fs::remove(part, ec);
        throw;
    }
}

}  // namespace snx::gui
