// The GUI program. Developer switches (not for users): --gallery shows the widget
// gallery instead of the main window; --screenshot <file.png> saves the screen after the
// window and its tips are up, then quits; --screenshot-methods <folder> saves the main
// window once per process method as <folder>/main_<method>.png, then quits;
// --first-frame prints the milliseconds from the start of main to the window's first
// painted frame, then quits.

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/gallery.h"
#include "core/base_folders.h"
#include "core/batch_plan.h"
#include "core/constants.h"
#include "core/settings.h"
#include "core/startup.h"
#include "gui/download_center.h"
#include "gui/main_window.h"
#include "gui/window_coordinator.h"
#include "gui/windows.h"
#include "ui/theme.h"

namespace {

// Reports the first paint of a window once, then quits the program.
class FirstFrame : public QObject {
public:
    explicit FirstFrame(const QElapsedTimer& clock) : clock_(clock) {}
    bool eventFilter(QObject* obj, QEvent* ev) override {
        if (ev->type() == QEvent::Paint && !done_) {
            done_ = true;
            // the frame is out once this paint has been handled
            QTimer::singleShot(0, [this] {
                std::printf("first frame after %lld ms\n", static_cast<long long>(clock_.elapsed()));
                std::fflush(stdout);
                QApplication::exit(0);
            });
        }
        return QObject::eventFilter(obj, ev);
    }

private:
    const QElapsedTimer& clock_;
    bool done_ = false;
};

bool set_in_environment(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

// The name the program was started by, for the advice printed before the window exists.
const char* program_name(int argc, char** argv) {
    return argc > 0 && argv[0] != nullptr && *argv[0] != '\0' ? argv[0] : "sonaris";
}

void print_usage(const char* program) {
    std::printf(
        "Usage: %s [--help] [AUDIO FILE OR FOLDER...]\n"
        "\n"
        "Starts the Sonaris window, which splits music into stems. It needs a display; on a\n"
        "machine without one, start it under a virtual display:\n"
        "    xvfb-run -a %s\n"
        "Files and folders named on the command line become the chosen inputs.\n"
        "Settings, models and presets live beside the program, or for an installed program\n"
        "in ~/.local/share/Sonaris. The headless companion, sonaris-cli, runs without a\n"
        "display (sonaris-cli --help).\n"
        "\n"
        "Options:\n"
        "  -h, --help   print this help and exit\n",
        program, program);
}

// Whether Qt can be expected to find a platform to draw on. On Linux and the BSDs a window
// needs an X11 or Wayland display unless a platform was named (QT_QPA_PLATFORM or -platform).
bool display_available(int argc, char** argv) {
#if defined(__unix__) && !defined(__APPLE__)
    if (set_in_environment("QT_QPA_PLATFORM") || set_in_environment("DISPLAY") ||
        set_in_environment("WAYLAND_DISPLAY"))
        return true;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) return true;
    return false;
#else
    (void)argc;
    (void)argv;
    return true;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    QElapsedTimer clock;
    clock.start();
    // Help and the missing-display advice come before Qt: it aborts when it finds no display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            print_usage(program_name(argc, argv));
            return 0;
        }
    }
    if (!display_available(argc, argv)) {
        const char* program = program_name(argc, argv);
        std::fprintf(stderr,
                     "%s: no display found (DISPLAY and WAYLAND_DISPLAY are unset); start the window under a "
                     "virtual display: xvfb-run -a %s\n",
                     program, program);
        return 1;
    }
    snx::tune_process_memory();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Sonaris"));

    bool gallery = false, first_frame = false;
    QString screenshot, method_shots;
    std::vector<std::string> opened;  // files and folders to separate (the desktop entry's %F)
    const QStringList args = QApplication::arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--gallery")) gallery = true;
        else if (args[i] == QLatin1String("--first-frame")) first_frame = true;
        else if (args[i] == QLatin1String("--screenshot") && i + 1 < args.size()) screenshot = args[++i];
        else if (args[i] == QLatin1String("--screenshot-methods") && i + 1 < args.size()) method_shots = args[++i];
        else if (!args[i].startsWith(QLatin1Char('-'))) opened.push_back(args[i].toStdString());
    }

    // Folders named on the command line are taken from where the program was started.
    std::error_code ec;
    for (QString* out : {&screenshot, &method_shots})
        if (!out->isEmpty()) *out = QString::fromStdString(std::filesystem::absolute(out->toStdString(), ec).string());
    if (!method_shots.isEmpty()) std::filesystem::create_directories(method_shots.toStdString(), ec);

    // The base folder (the executable's folder, or the user's data folder for an installed
    // program) becomes the working folder.
    const std::filesystem::path base = snx::default_base_folder();
    if (snx::base_folders().installed && !gallery) {
        try {
            snx::prepare_base_folder(base);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    std::filesystem::current_path(base, ec);
    const auto print = [](const std::string& s) { std::fprintf(stderr, "%s\n", s.c_str()); };
    if (!gallery) snx::startup_housekeeping(base, print);
    snx::SettingsMap loaded = gallery ? snx::DEFAULT_DATA() : snx::load_data(base);
    if (!opened.empty()) {
        // the audio files among them (folders give the files they hold) replace the inputs
        for (auto& p : opened) p = std::filesystem::absolute(p, ec).string();
        const snx::SettingValue* any = loaded.find("is_accept_any_input");
        const auto files = snx::process_input_selections(opened, any && any->flag());
        if (!files.empty()) loaded.set("input_paths", snx::PathList(files.begin(), files.end()));
    }

    const auto& fonts = snx::ui::register_fonts(base);
    for (const auto& note : fonts.notes) std::fprintf(stderr, "%s\n", qPrintable(note));
    snx::ui::apply_theme(app);

    std::unique_ptr<QWidget> window;
    snx::app::GalleryWindow* gallery_window = nullptr;
    snx::gui::MainWindow* main_window = nullptr;
    if (gallery) {
        auto* g = new snx::app::GalleryWindow;
        gallery_window = g;
        window.reset(g);
        g->resize(1180, 780);
        g->move(0, 0);
    } else {
        snx::gui::WindowServices services;
        // the start-up online check, begun once the window is built and the event loop runs
        services.online_data_refresh = [&main_window] {
            QTimer::singleShot(0, [&main_window] {
                if (main_window) snx::gui::OnlineState::of(*main_window).online_data_refresh(false, false, false, true);
            });
        };
        main_window = new snx::gui::MainWindow(base, std::move(loaded), std::move(services));
        window.reset(main_window);
        // the other windows belong to the main window (deleted with it)
        snx::gui::register_standard_windows(*new snx::gui::WindowCoordinator(*main_window));
    }
    FirstFrame first(clock);
    if (first_frame) window->installEventFilter(&first);
    window->show();

    if (!method_shots.isEmpty() && main_window) {
        QTimer::singleShot(300, &app, [main_window, method_shots] {
            bool ok = true;
            auto shoot = [&](QString name) {
                QCoreApplication::processEvents();
                name = name.toLower().replace(QLatin1Char(' '), QLatin1Char('_'));
                const QString file = method_shots + QStringLiteral("/main_") + name + QStringLiteral(".png");
                const bool saved = main_window->grab().save(file);
                std::fprintf(stderr, "screenshot %s: %s\n", qPrintable(file), saved ? "saved" : "failed");
                ok = ok && saved;
            };
            for (auto method : snx::PROCESS_METHODS) {
                main_window->settings().set("chosen_process_method", std::string(method));
                shoot(QString::fromUtf8(method.data(), qsizetype(method.size())));
            }
            // and every audio tool this system offers
            for (const auto& tool : snx::platform().audio_tools) {
                main_window->settings().set("chosen_audio_tool", tool);
                shoot(QStringLiteral("tool_") + QString::fromStdString(tool));
            }
            QApplication::exit(ok ? 0 : 1);
        });
    }
    if (!screenshot.isEmpty()) {
        QTimer::singleShot(1200, &app, [gallery_window] {
            if (gallery_window) gallery_window->show_overlays();
        });
        QTimer::singleShot(2400, &app, [screenshot, &window] {
            QScreen* screen = QGuiApplication::primaryScreen();
            QPixmap shot = screen ? screen->grabWindow(0) : QPixmap();
            if (shot.isNull()) shot = window->grab();
            const bool ok = shot.save(screenshot);
            std::fprintf(stderr, "screenshot %s: %s\n", qPrintable(screenshot), ok ? "saved" : "failed");
            QApplication::exit(ok ? 0 : 1);
        });
    }
    return app.exec();
}
