/*
 * Plays a WAV chime on the default audio output through Qt's QSoundEffect and lets a worker thread
 * wait until it ends, bounded by the file's length plus a margin. play_chime_and_wait first reads
 * the length from the WAV header. On the GUI thread it starts the sound and returns at once. From
 * any other thread it queues the start onto the application's thread and waits on a promise that
 * start_effect's `done` callback fulfils.
 */
#include "ui/chime.h"

#include <QAudioDevice>
#include <QCoreApplication>
#include <QMediaDevices>
#include <QSoundEffect>
#include <QThread>
#include <QUrl>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <fstream>
#include <future>
#include <memory>

namespace snx::ui {

namespace {

// Length of a PCM WAV from its header: data bytes / byte rate. Zero when unknown.
std::chrono::milliseconds wav_length(const std::filesystem::path& wav) {
    std::ifstream in(wav, std::ios::binary);
    char riff[12];
    if (!in.read(riff, 12) || std::string_view(riff, 4) != "RIFF" || std::string_view(riff + 8, 4) != "WAVE")
        return std::chrono::milliseconds(0);
    std::uint32_t byte_rate = 0;
    // Chunks are walked one by one, at most 64. Odd sizes skip one pad byte, since RIFF chunks are
    // word-aligned.
    for (int guard = 0; guard < 64; ++guard) {
        char id[4];
        std::uint32_t size = 0;
        if (!in.read(id, 4) || !in.read(reinterpret_cast<char*>(&size), 4)) break;
        const std::string_view tag(id, 4);
        if (tag == "fmt " && size >= 16) {
            char fmt[16];
            if (!in.read(fmt, 16)) break;
            // The byte rate sits at offset 8 of the format fields. For example, 176400 data bytes
            // at 176400 bytes per second give 1000 ms.
            std::memcpy(&byte_rate, fmt + 8, 4);
            in.seekg(size - 16 + (size & 1), std::ios::cur);
        } else if (tag == "data") {
            // A data chunk that comes before any usable fmt chunk gives zero.
            if (byte_rate == 0) break;
            return std::chrono::milliseconds(std::uint64_t(size) * 1000 / byte_rate);
        } else {
            in.seekg(size + (size & 1), std::ios::cur);
        }
    }
    return std::chrono::milliseconds(0);
}

// Starts the sound; `done` is called once when it has stopped (or could not start).
void start_effect(const std::filesystem::path& wav, std::function<void()> done) {
    // The effect has no parent; `end` frees it with deleteLater. `finish` is cleared after its
    // first call, so `done` runs once even if both signals reach `end`.
    auto* effect = new QSoundEffect(QMediaDevices::defaultAudioOutput());
    auto finish = std::make_shared<std::function<void()>>(std::move(done));
    auto end = [effect, finish] {
        if (*finish) {
            (*finish)();
            *finish = nullptr;
        }
        effect->deleteLater();
    };
    QObject::connect(effect, &QSoundEffect::playingChanged, effect, [effect, end] {
        // Not playing while Ready means the sound has played to its end.
        if (!effect->isPlaying() && effect->status() == QSoundEffect::Ready) end();
    });
    QObject::connect(effect, &QSoundEffect::statusChanged, effect, [effect, end] {
        if (effect->status() == QSoundEffect::Error) end();
        // Playback starts only once loading has reached Ready; an Error status ends the effect
        // without playing.
        if (effect->status() == QSoundEffect::Ready && !effect->isPlaying()) effect->play();
    });
    effect->setSource(QUrl::fromLocalFile(QString::fromStdString(wav.string())));
}

}  // namespace

bool has_sound_output() { return !QMediaDevices::defaultAudioOutput().isNull(); }

bool play_chime_and_wait(const std::filesystem::path& wav, std::chrono::milliseconds margin) {
    auto* app = QCoreApplication::instance();
    std::error_code ec;
    // Returns false when there is no application, no file or no length, or when no output device
    // exists.
    if (!app || !std::filesystem::is_regular_file(wav, ec)) return false;
    const auto length = wav_length(wav);
    if (length.count() == 0) return false;

    // Waiting on this thread would block the event loop that delivers the effect's signals, so the
    // call returns right after starting the sound.
    if (QThread::currentThread() == app->thread()) {
        if (!has_sound_output()) return false;
        start_effect(wav, {});
        return true;
    }
    // The promise is shared, so it stays alive for the queued call and the callback even after
    // this function returns on a timeout.
    auto played = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = played->get_future();
    QMetaObject::invokeMethod(
        app,
        [wav, played] {
            if (!has_sound_output()) {
                played->set_value(false);
                return;
            }
            start_effect(wav, [played] { played->set_value(true); });
        },
        Qt::QueuedConnection);
    // The GUI thread may be busy or the device may never report the end: never hang a run.
    if (answer.wait_for(length + margin) != std::future_status::ready) return true;
    // false here means only that the GUI thread found no output device.
    return answer.get();
}

}  // namespace snx::ui
