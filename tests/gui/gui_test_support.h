#pragma once
// Helpers shared by the window tests.

#include <QApplication>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "audio/audio_write.h"

namespace snx::test {

// Runs `fn` on the first visible window named `name` (a modal dialog being shown) once it
// appears; the polling stops after that.
inline void when_shown(const QString& name, std::function<void(QWidget*)> fn) {
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, name, fn] {
        for (QWidget* w : QApplication::allWidgets()) {
            if (w->objectName() == name && w->isVisible() && w->isWindow()) {
                timer->stop();
                timer->deleteLater();
                fn(w);
                return;
            }
        }
    });
    timer->start();
}

// A 16-bit stereo file of two quiet tones, `seconds` long at 44.1 kHz.
inline void write_tone(const std::filesystem::path& file, double seconds) {
    const std::int64_t frames = std::int64_t(44100 * seconds);
    std::vector<float> s(static_cast<std::size_t>(frames) * 2);
    for (std::int64_t i = 0; i < frames; ++i) {
        s[2 * i] = 0.3f * static_cast<float>(std::sin(i * 0.031));
        s[2 * i + 1] = 0.2f * static_cast<float>(std::sin(i * 0.017));
    }
    audio::write_wav(file, {s.data(), frames, 2}, 44100, "PCM_16");
}

}  // namespace snx::test
