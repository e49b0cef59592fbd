// What the windows look like under the application's theme, on the offscreen platform: the
// secondary-model scale sliders have room for every value, the advanced windows' tab bars
// show every tab whole, check boxes in dialogs over the main window draw a visible mark,
// and a disabled icon is greyed as a whole.
#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QToolButton>
#include <QtTest>

#include <cmath>
#include <filesystem>
#include <memory>
#include <set>

#include "core/settings.h"
#include "gui/advanced_windows.h"
#include "gui/download_center.h"
#include "gui/main_window.h"
#include "gui/model_dialogs.h"
#include "gui/option_windows.h"
#include "gui/window_coordinator.h"
#include "ui/icons.h"
#include "ui/theme.h"
#include "gui_test_support.h"

namespace fs = std::filesystem;
using namespace snx;
using namespace snx::gui;

namespace {

WindowServices quiet_services() {
    WindowServices s;
    s.show_error = [](const QString&, const QString&) {};
    s.ask_yes_no = [](const QString&, const QString&) { return false; };
    s.open_in_system = [](const QString&) {};
    s.screen_height = [] { return std::optional<int>(1080); };
    s.gpu_available = [] { return false; };
    return s;
}

// Pixels of `img` inside `r` whose colour is within `tol` of `c` on every channel.
int pixels_like(const QImage& img, const QRect& r, const QColor& c, int tol = 12) {
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor p = img.pixelColor(x, y);
            if (std::abs(p.red() - c.red()) <= tol && std::abs(p.green() - c.green()) <= tol &&
                std::abs(p.blue() - c.blue()) <= tol)
                ++n;
        }
    return n;
}

}  // namespace

class TestWindowLooks : public QObject {
    Q_OBJECT

    fs::path base_;
    std::unique_ptr<MainWindow> main_;
    std::unique_ptr<WindowCoordinator> windows_;

    AdvancedTabs* open_tabs(const char* name) {
        ChildWindow* w = windows_->check_is_menu_open(QLatin1String(name));
        return w ? w->findChild<AdvancedTabs*>() : nullptr;
    }

private slots:
    void initTestCase() {
        // the application's own look, as the program sets it up
        ui::apply_theme(*qApp);
        base_ = fs::path(SONARIS_TEST_TMP) / "gui_window_looks";
        fs::remove_all(base_);
        fs::create_directories(base_);
    }
    void init() {
        main_ = std::make_unique<MainWindow>(base_, DEFAULT_DATA(), quiet_services());
        main_->move(100, 50);
        main_->show();
        OnlineAddresses dead;
        dead.application_data = "https://127.0.0.1:1/appdata/";
        OnlineState::of(*main_).set_addresses(dead);
        windows_ = std::make_unique<WindowCoordinator>(*main_);
        windows_->setParent(nullptr);
        register_option_windows(*windows_);
        windows_->fill_services();
    }
    void cleanup() {
        windows_->close_all();
        OnlineState::of(*main_).wait_idle();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        windows_.reset();
        main_.reset();
    }

    // The window is sized again once its "Secondary Model" tab is filled: every scale from
    // 0.01 to 0.99 has a slider position, and a drag moves the scale by what it covers,
    // stored with two decimals.
    void secondary_scale_sliders_reach_every_value() {
        const struct {
            const char* window;
            const char* key;
        } cases[] = {{window_names::ADVANCED_TARN, "tarn_voc_inst_secondary_model_scale"},
                     {window_names::ADVANCED_MDX, "mdx_voc_inst_secondary_model_scale"},
                     {window_names::ADVANCED_DEMUCS, "demucs_voc_inst_secondary_model_scale"}};
        for (const auto& c : cases) {
            AdvancedTabs* tabs = open_tabs(c.window);
            QVERIFY2(tabs, c.window);
            tabs->setCurrentWidget(tabs->secondary_tab());
            QVERIFY(tabs->secondary_filled());
            QVERIFY(main_->settings().contains(c.key));
            main_->settings().set("mdx_is_secondary_model_activate", true);
            main_->settings().set("tarn_is_secondary_model_activate", true);
            main_->settings().set("demucs_is_secondary_model_activate", true);
            auto* slider = tabs->secondary_tab()->findChild<QSlider*>(QStringLiteral("secondary_scale_0"));
            QVERIFY(slider && slider->isEnabled());

            const int handle = slider->style()->pixelMetric(QStyle::PM_SliderLength, nullptr, slider);
            const int span = slider->width() - handle;
            std::set<int> reachable;
            for (int x = 0; x <= span; ++x)
                reachable.insert(QStyle::sliderValueFromPosition(slider->minimum(), slider->maximum(), x, span));
            QVERIFY2(reachable.size() == 99, qPrintable(QStringLiteral("%1: %2 px, %3 values")
                                                            .arg(QLatin1String(c.window))
                                                            .arg(slider->width())
                                                            .arg(reachable.size())));

            main_->settings().set(c.key, 0.5);
            const int y = slider->height() / 2;
            const int at = QStyle::sliderPositionFromValue(slider->minimum(), slider->maximum(), 50, span) + handle / 2;
            QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(at, y));
            QTest::mouseMove(slider, QPoint(at + 30, y));
            QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(at + 30, y));
            const double stored = main_->settings().get(c.key).number();
            QVERIFY2(stored > 0.5 && stored < 0.5 + 30.0 / span * 98 / 100 + 0.02, qPrintable(QString::number(stored)));
            QCOMPARE(stored, slider->value() / 100.0);
            QCOMPARE(std::round(stored * 100) / 100, stored);
        }
    }

    // The advanced Demucs and MDX-Net windows show their whole tab bar, whichever tab is
    // selected: no scroll arrows, no shortened caption.
    void advanced_tab_bars_fit() {
        for (const char* name : {window_names::ADVANCED_MDX, window_names::ADVANCED_DEMUCS}) {
            AdvancedTabs* tabs = open_tabs(name);
            QVERIFY2(tabs, name);
            QTabBar* bar = tabs->tabBar();
            QCOMPARE(bar->count(), 3);
            for (int selected = 0; selected < bar->count(); ++selected) {
                tabs->setCurrentIndex(selected);
                QCoreApplication::processEvents();
                QVERIFY2(bar->width() >= bar->sizeHint().width(), name);
                for (QToolButton* arrow : bar->findChildren<QToolButton*>()) QVERIFY(!arrow->isVisible());
                for (int i = 0; i < bar->count(); ++i) {
                    const QRect r = bar->tabRect(i);
                    QVERIFY2(r.left() >= 0 && r.right() < bar->width(), qPrintable(bar->tabText(i)));
                    QVERIFY2(r.width() >= bar->fontMetrics().horizontalAdvance(bar->tabText(i)), qPrintable(bar->tabText(i)));
                }
            }
        }
    }

    // A parameter dialog opened over the main window (from the model menu) draws its check
    // boxes with the theme's outlined mark, filled in the accent colour when ticked.
    void check_boxes_in_a_dialog_over_the_main_window_show_their_mark() {
        bool checked = false;
        test::when_shown(QStringLiteral("tarn_param_dialog"), [&](QWidget* d) {
            QCOMPARE(d->parentWidget(), static_cast<QWidget*>(main_.get()));
            auto* box = d->findChild<QCheckBox*>(QStringLiteral("karaoke"));
            QVERIFY(box && !box->isChecked() && box->isEnabled());
            QStyleOptionButton opt;
            opt.initFrom(box);
            opt.text = box->text();
            const QRect mark = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, box);
            QVERIFY(!mark.isEmpty());
            const QImage off = box->grab().toImage();
            QVERIFY2(pixels_like(off, mark, QColor(0x57, 0x57, 0x57)) >= 8, "no outline around the mark");
            QCOMPARE(pixels_like(off, mark, QColor(ui::colours::ACCENT)), 0);
            box->click();
            const QImage on = box->grab().toImage();
            QVERIFY2(pixels_like(on, mark, QColor(ui::colours::ACCENT)) >= 25, "a ticked box is not filled");
            checked = true;
            d->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
        });
        QVERIFY(!pop_up_tarn_param(*main_, "aaaabbbbccccddddaaaabbbbccccdddd"));
        QVERIFY(checked);
    }

    // A disabled icon is drawn whole in the disabled colour, not partly greyed.
    void disabled_icon_is_greyed_as_a_whole() {
        const QIcon icon = ui::make_icon(ui::IconKind::Download);
        const int size = ui::default_icon_size(ui::IconKind::Download);
        const QImage img = icon.pixmap(size, QIcon::Disabled).toImage().convertToFormat(QImage::Format_ARGB32);
        const QColor grey(ui::colours::DISABLED_TEXT);
        int opaque = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QColor p = img.pixelColor(x, y);
                if (p.alpha() < 128) continue;
                ++opaque;
                QVERIFY2(std::abs(p.red() - grey.red()) <= 2 && std::abs(p.green() - grey.green()) <= 2 &&
                             std::abs(p.blue() - grey.blue()) <= 2,
                         qPrintable(p.name()));
            }
        QVERIFY(opaque > size);
    }
};

QTEST_MAIN(TestWindowLooks)
#include "test_window_looks.moc"
