/*
 * Shows the models of a download catalogue as browser links, for downloading by hand. The
 * catalogue comes from the online state when the program is online, and that copy is also written
 * to a cache file. When offline, it comes from that cache. The constructor keeps each entry and
 * fetches the configuration file of any MDX23C entry first, dropping the entry if the fetch fails.
 * It fills one submenu per architecture; picking a name calls choose, which rebuilds the link area
 * with the entry's link buttons and a button that opens its folder. confirm_update_window is a
 * separate modal Yes/No pop-up whose answer is returned as an UpdateChoice.
 */
#include "gui/manual_downloads.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/startup.h"
#include "gui/download_center.h"
#include "gui/main_window.h"
#include "ui/theme.h"

namespace snx::gui {

namespace fs = std::filesystem;

namespace {

// Resolved against the program's base folder; rewritten from the online data with four-space
// indented JSON each time the catalogue is read while online.
constexpr const char* DOWNLOAD_MODEL_CACHE = "gui_data/model_manual_download.json";

QString qstr(const std::string& s) { return QString::fromStdString(s); }

ChildWindowOptions window_options(const QString& title, bool pop_up) {
    ChildWindowOptions o;
    o.title = title;
    o.pop_up = pop_up;
    return o;
}

// The catalogue to show: the current one when online (kept as the cache), else the cache.
ModelJson manual_catalogue(OnlineState& state, const fs::path& base) {
    const fs::path cache = base / DOWNLOAD_MODEL_CACHE;
    if (state.is_online()) {
        try {
            fs::create_directories(cache.parent_path());
            // Any exception from creating the folder or writing the file is caught below, so an
            // unwritable cache still returns the online data.
            write_file_atomic(cache, state.online_data().dump(4));
        } catch (const std::exception&) {
            // the window works without its cache
        }
        return state.online_data();
    }
    try {
        std::ifstream in(cache, std::ios::binary);
        // A missing or unopenable cache gives an empty object, which the constructor shows with
        // the no-catalogue note.
        if (!in) return ModelJson::object();
        std::ostringstream ss;
        ss << in.rdbuf();
        ModelJson j = ModelJson::parse(ss.str());
        // Valid JSON that is not an object, such as an array, is treated as having no cache; a
        // parse exception is caught below with the same result.
        return j.is_object() ? j : ModelJson::object();
    } catch (const std::exception&) {
        return ModelJson::object();
    }
}

}  // namespace

ManualDownloads::ManualDownloads(MainWindow& main)
    : ChildWindow(main, window_options(QLatin1String(MANUAL_DOWNLOADS_TITLE), false)) {
    OnlineState& state = OnlineState::of(main);
    const ModelJson catalogue = manual_catalogue(state, main.base());
    std::vector<ManualEntry> all = manual_download_entries(catalogue, main.base(), state.addresses());
    // MDX23C entries need their configuration file; one that cannot be fetched leaves the entry out
    const ModelFolders folders(main.base());
    for (auto& e : all) {
        // Only entries with a config name fetch anything. The YAML is saved under that same name
        // in the MDX23C config folder, which is the folder the MDX23C parameter dialog lists.
        if (e.config) {
            try {
                FetchSettings settings;
                settings.ssl = state.ssl_configuration();
                // The URL is the checks address with the config file name appended.
                const QByteArray yaml = fetch_bytes(qstr(state.addresses().MDX23_CONFIG_CHECKS() + *e.config), settings);
                fs::create_directories(folders.mdx_c_config_dir);
                write_file_atomic(folders.mdx_c_config_dir / *e.config, yaml.toStdString());
            } catch (const std::exception&) {
                // Skipping push_back means an entry whose configuration cannot be fetched or
                // written never reaches the menu.
                continue;
            }
        }
        entries_.push_back(std::move(e));
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->addWidget(make_caption(QLatin1String(SELECT_MODEL_TEXT), this));
    select_ = new QPushButton(QLatin1String(SELECT_MODEL_TEXT), this);
    auto* menu = new QMenu(select_);
    // Submenu order is Tarn, MDX-Net, Demucs; an entry whose arch matches none of the three gets
    // no menu item.
    const std::pair<ModelArch, const char*> groups[] = {
        {ModelArch::Tarn, TARN_MODELS_MENU}, {ModelArch::Mdx, MDX_MODELS_MENU}, {ModelArch::Demucs, DEMUCS_MODELS_MENU}};
    for (const auto& [arch, title] : groups) {
        QMenu* sub = menu->addMenu(QLatin1String(title));
        for (const auto& e : entries_)
            if (e.arch == arch) {
                const QString name = qstr(e.name);
                sub->addAction(name, this, [this, name] { choose(name); });
            }
    }
    select_->setMenu(menu);
    layout->addWidget(select_, 0, Qt::AlignHCenter);
    // Empty when offline with no usable cache, or when the online catalogue itself is empty.
    if (catalogue.empty()) {
        auto* note = new QLabel(QLatin1String(NO_CATALOGUE_TEXT), this);
        note->setWordWrap(true);
        layout->addWidget(note);
    }
    link_area_ = new QWidget(this);
    link_layout_ = new QVBoxLayout(link_area_);
    link_layout_->setContentsMargins(0, 10, 0, 0);
    layout->addWidget(link_area_);
    layout->addStretch(1);
    auto* close = new QPushButton(QLatin1String(CLOSE_WINDOW_TEXT), this);
    connect(close, &QPushButton::clicked, this, &ChildWindow::close_window);
    layout->addWidget(close, 0, Qt::AlignHCenter);
    setMinimumWidth(460);
}

void ManualDownloads::choose(const QString& name) {
    const ManualEntry* entry = nullptr;
    for (const auto& e : entries_)
        if (qstr(e.name) == name) entry = &e;
    if (!entry) return;
    // Widgets go through deleteLater so they are destroyed by the event loop rather than in the
    // middle of this call; each layout item is deleted at once.
    while (QLayoutItem* item = link_layout_->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    // Reset before the rebuild so folder_button does not hand out the button just scheduled for
    // deletion.
    folder_ = nullptr;
    link_layout_->addWidget(make_caption(QLatin1String(DOWNLOAD_LINKS_CAPTION), link_area_));
    const std::size_t n = entry->links.size();
    for (std::size_t k = 0; k < n; ++k) {
        QString text = QLatin1String(OPEN_LINK_TEXT);
        // Numbering applies only to Demucs entries with two or more links; with three links, the
        // labels run from "Open Link to Model - Item 1" to "Item 3", since k + 1 is 1-based.
        if (entry->arch == ModelArch::Demucs && n >= 2) text += QStringLiteral(" - Item %1").arg(k + 1);
        auto* b = new QPushButton(text, link_area_);
        // link_buttons finds the buttons by this object name.
        b->setObjectName(QStringLiteral("link"));
        const QString url = qstr(entry->links[k]);
        connect(b, &QPushButton::clicked, this, [this, url] { OnlineState::of(main_window()).open_url(url); });
        link_layout_->addWidget(b, 0, Qt::AlignHCenter);
    }
    link_layout_->addWidget(make_caption(QLatin1String(PLACEMENT_CAPTION), link_area_));
    folder_ = new QPushButton(QLatin1String(OPEN_MODEL_DIR_TEXT), link_area_);
    const QString folder = qstr(entry->folder.string());
    connect(folder_, &QPushButton::clicked, this, [this, folder] {
        std::error_code ec;
        // The folder is created on click, with any error kept in ec and ignored, so the system
        // file browser opens an existing folder.
        fs::create_directories(folder.toStdString(), ec);
        main_window().services().open_in_system(folder);
    });
    link_layout_->addWidget(folder_, 0, Qt::AlignHCenter);
    // Resizes to the new set of buttons, then centres again over the main window.
    adjustSize();
    main_window().centre_over(this);
}

std::vector<QPushButton*> ManualDownloads::link_buttons() const {
    std::vector<QPushButton*> out;
    // findChildren searches recursively by default, so the buttons are found even though they sit
    // inside link_layout_.
    for (auto* b : link_area_->findChildren<QPushButton*>(QStringLiteral("link"))) out.push_back(b);
    return out;
}

// choice is a local captured by reference, which is valid here because run_modal blocks until the
// window closes. Only Yes fills it; No or any other close returns it as default-constructed.
UpdateChoice confirm_update_window(MainWindow& main, bool windows) {
    UpdateChoice choice;
    auto* w = new ChildWindow(main, window_options(QLatin1String(CONFIRM_UPDATE_TITLE), true));
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->addWidget(ChildWindow::make_title(QLatin1String(UPDATE_FOUND_TITLE), w));
    auto* text = new QLabel(QLatin1String(UPDATE_CONFIRM_TEXT), w);
    text->setAlignment(Qt::AlignCenter);
    layout->addWidget(text);
    QCheckBox* in_app = nullptr;
    // Without the box, in_app stays null and the Yes handler sets download_in_app to false.
    if (windows) {
        in_app = new QCheckBox(QLatin1String(DOWNLOAD_UPDATE_IN_APP), w);
        layout->addWidget(in_app, 0, Qt::AlignHCenter);
    }
    auto* row = new QHBoxLayout;
    auto* yes = new QPushButton(QStringLiteral("Yes"), w);
    auto* no = new QPushButton(QStringLiteral("No"), w);
    row->addWidget(yes);
    row->addWidget(no);
    layout->addLayout(row);
    QObject::connect(yes, &QPushButton::clicked, w, [&choice, w, in_app] {
        choice.yes = true;
        choice.download_in_app = in_app && in_app->isChecked();
        w->close_window();
    });
    QObject::connect(no, &QPushButton::clicked, w, &ChildWindow::close_window);
    w->run_modal();
    return choice;
}

}  // namespace snx::gui
