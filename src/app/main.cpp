// The GUI program. Developer switches (not for users): --gallery shows the widget
// gallery instead of the main window; --screenshot <file.png> saves the screen after the
// window and its tips are up, then quits.

#include <QApplication>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/gallery.h"
#include "app/main_window.h"
#include "core/settings.h"
#include "core/startup.h"
#include "ui/theme.h"

int main(int argc, char** argv) {
    snx::tune_process_memory();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Sonaris"));

    bool gallery = false;
    QString screenshot;
    const QStringList args = QApplication::arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--gallery")) gallery = true;
        else if (args[i] == QLatin1String("--screenshot") && i + 1 < args.size()) screenshot = args[++i];
    }

    // The base folder is the executable's folder and becomes the working folder.
    const std::filesystem::path base = snx::executable_folder();
    std::error_code ec;
    std::filesystem::current_path(base, ec);
    const auto print = [](const std::string& s) { std::fprintf(stderr, "%s\n", s.c_str()); };
    if (!gallery) snx::startup_housekeeping(base, print);
    snx::SettingsMap loaded = gallery ? snx::DEFAULT_DATA() : snx::load_data(base);

    const auto& fonts = snx::ui::register_fonts(base);
    for (const auto& note : fonts.notes) std::fprintf(stderr, "%s\n", qPrintable(note));
    snx::ui::apply_theme(app);

    std::unique_ptr<QWidget> window;
    snx::app::GalleryWindow* gallery_window = nullptr;
    if (gallery) {
        auto* g = new snx::app::GalleryWindow;
        gallery_window = g;
        window.reset(g);
        g->resize(1180, 780);
    } else {
        window = std::make_unique<snx::app::MainWindow>(base, std::move(loaded));
    }
    window->move(0, 0);
    window->show();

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
