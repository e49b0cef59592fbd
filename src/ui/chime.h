#pragma once
// Notification chimes: a short WAV played through the default sound output. A run's
// worker calls play_chime_and_wait() and goes on when the sound has finished. Machines
// without a sound device (servers, the offscreen test platform) play nothing and return
// at once.

#include <chrono>
#include <filesystem>

namespace snx::ui {

// True when the system offers an audio output device.
bool has_sound_output();

// Plays `wav` on the GUI thread and blocks the calling (worker) thread until the sound
// has ended, or until its length plus a margin has passed. Returns false when nothing
// was played (no device, missing or unreadable file, no application object). Called on
// the GUI thread itself it starts the sound and returns without waiting.
bool play_chime_and_wait(const std::filesystem::path& wav,
                         std::chrono::milliseconds margin = std::chrono::milliseconds(2000));

}  // namespace snx::ui
