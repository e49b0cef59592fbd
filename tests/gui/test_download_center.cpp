// The Download Center against a local HTTPS server (Python's http.server with a
// certificate authority made for the run): catalogue refresh, list filling, downloads
// with their texts, stop and clean-up, failures, the offline state, refused catalogue
// entries and the update installer's digest check.
#include <QApplication>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/constants.h"
#include "core/settings.h"
#include "core/version.h"
#include "gui/download_center.h"
#include "gui/main_window.h"
#include "gui/manual_downloads.h"
#include "gui/net_fetch.h"
#include "ui/combo_box.h"

namespace fs = std::filesystem;
using namespace snx;
using namespace snx::gui;

namespace {

// Creates any missing parent folders first, so tests can write deep paths in the served tree or a
// fresh base without preparing them; the binary stream truncates, so writing again replaces the
// old content.
void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}
// Returns the whole file as bytes; a missing file yields an empty string because the stream just
// fails, and the comparisons then report a mismatch instead of throwing.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
// True only when the program finished within 60 seconds, exited normally and returned 0; a
// timeout, a crash or a nonzero exit code all count as failure, so the QVERIFY around each call
// stops the setup.
bool run(const QString& program, const QStringList& args, const QString& dir) {
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(program, args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// What a read-only list shows: its current entry, or the text it holds outside its entries.
QString shown(const QComboBox* box) { return box->currentIndex() >= 0 ? box->currentText() : box->placeholderText(); }

// Services that never block or show anything: a fixed 1080-pixel screen, no GPU, errors swallowed,
// every yes/no question answered no and system opens ignored, so the tests run unattended.
WindowServices quiet_services() {
    WindowServices s;
    s.screen_height = [] { return std::optional<int>(1080); };
    s.gpu_available = [] { return false; };
    s.show_error = [](const QString&, const QString&) {};
    s.ask_yes_no = [](const QString&, const QString&) { return false; };
    s.open_in_system = [](const QString&) {};
    return s;
}

// Download Center texts in the order they were shown.
struct TextLog {
    // Each shown text, deduplicated only against the last entry; a text that comes back after a
    // different one is logged again.
    QStringList texts;
    void attach(OnlineState& s) {
        // Empty texts and a text equal to the last one are skipped, so several changed emissions
        // carrying the same progress text leave one entry.
        QObject::connect(&s, &OnlineState::changed, &s, [this, &s] {
            const QString t = s.progress_text();
            if (!t.isEmpty() && (texts.isEmpty() || texts.back() != t)) texts << t;
        });
    }
};

}  // namespace

class TestDownloadCenter : public QObject {
    Q_OBJECT

    fs::path dir_;       // certificates and the served tree
    // Root folder the HTTPS server is started on; the tests write files under it and fetch them
    // through url() with the same relative path.
    fs::path served_;
    QProcess server_;
    // Taken from the server's first output line; stays 0 until the server has started.
    int port_ = 0;
    // Default configuration whose CA list is replaced by the run's own CA alone, so the local
    // server's certificate validates when state() hands it over.
    QSslConfiguration ssl_;
    // Recreated empty for every test by init, so downloaded models never carry over between tests.
    fs::path base_;
    // One window per test; cleanup resets it, so the OnlineState found through it starts fresh
    // each time.
    std::unique_ptr<MainWindow> main_;

    // The path is appended after the port and a slash, so the address bases in addresses() end in
    // '/' and file names can be added to them directly.
    QString url(const QString& path) const { return QStringLiteral("https://127.0.0.1:%1/%2").arg(port_).arg(path); }

    // Only the three bases are set; every other field keeps its default, which the first test
    // relies on when it compares the Linux update address with a default-constructed
    // OnlineAddresses.
    OnlineAddresses addresses() const {
        OnlineAddresses a;
        a.application_data = url(QStringLiteral("appdata/")).toStdString();
        a.model_repository = url(QStringLiteral("models/")).toStdString();
        a.update_repository = url(QStringLiteral("updates/")).toStdString();
        return a;
    }

    // The default latest version is PATCH_LINUX, which with set_os(Linux) makes the version read
    // as current. The lists mix entries the tests need: a good Tarn model, one whose file name
    // climbs out of its folder with "..", an MDX file the server does not hold, an MDX23C
    // checkpoint paired with its config, and a Demucs model of three files given as full
    // addresses.
    ModelJson catalogue(const std::string& latest = PATCH_LINUX) const {
        const std::string demucs = url(QStringLiteral("demucs/")).toStdString();
        // All three platform keys carry the same version, so the comparison does not depend on
        // which OS a test sets.
        ModelJson j = {{"current_version", latest}, {"current_version_mac", latest}, {"current_version_linux", latest}};
        j["tarn_download_list"] = {{"Tarn Arc Model: A", "A.pth"}, {"Tarn Arc Model: Evil", "../evil.pth"}};
        j["mdx_download_list"] = {{"MDX-Net Model: Missing", "missing.onnx"}, {"MDX-Net Model: Slow", "slow.pth"}};
        // The inner object pairs the checkpoint with its config name; a refresh that fills the
        // lists fetches that config from appdata/mdx_model_data/mdx_c_configs.
        j["mdx23c_download_list"] = {{"MDX23C Model: C", {{"C.ckpt", "c_cfg.yaml"}}}};
        // Demucs entries map each file name to a full address on the served demucs folder rather
        // than to a name under model_repository.
        j["demucs_download_list"] = {
            {"Demucs v4: trio", {{"t1.th", demucs + "t1.th"}, {"t2.th", demucs + "t2.th"}, {"trio.yaml", demucs + "trio.yaml"}}}};
        return j;
    }
    // Pretty-printed with 4-space indentation; init publishes the default again, so a test that
    // published another catalogue does not affect the next.
    void publish(const ModelJson& cat) { write(served_ / "appdata/filelists/download_checks.json", cat.dump(4)); }

    // The state belongs to the main window; each call sets the addresses, the SSL configuration,
    // Linux and a URL opener that does nothing again, so calling it undoes changes an earlier step
    // made, such as dead addresses or Windows.
    OnlineState& state() {
        OnlineState& s = OnlineState::of(*main_);
        s.set_addresses(addresses());
        s.set_ssl_configuration(ssl_);
        s.set_os(OsKind::Linux);
        s.set_url_opener([](const QString&) {});
        return s;
    }
    // A refresh with default arguments followed by wait_idle; tests using it start from an online
    // state with the lists filled.
    OnlineState& online() {
        OnlineState& s = state();
        s.online_data_refresh();
        s.wait_idle();
        return s;
    }

private slots:
    void initTestCase() {
        // The whole folder is removed first so certificates and served files from an earlier run
        // cannot be reused.
        dir_ = fs::path(SONARIS_TEST_TMP) / "gui_download_center";
        fs::remove_all(dir_);
        served_ = dir_ / "www";
        fs::create_directories(served_);
        const QString d = QString::fromStdString(dir_.string());
        // a certificate authority and a server certificate for 127.0.0.1, made for this run
        write(dir_ / "ext.cnf", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
        // A self-signed EC P-256 CA with an unencrypted key (-nodes), valid for 2 days and marked
        // as a CA that may sign certificates.
        QVERIFY(run(QStringLiteral("openssl"),
                    {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Sonaris Test CA", "-addext",
                     "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                    d));
        // The server key and a signing request for the common name 127.0.0.1.
        QVERIFY(run(QStringLiteral("openssl"),
                    {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
                    d));
        QVERIFY(run(QStringLiteral("openssl"),
                    {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                     "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf"},
                    d));
        // The PEM file must hold exactly the one CA certificate made above.
        const auto ca = QSslCertificate::fromPath(d + QStringLiteral("/ca.pem"));
        QCOMPARE(ca.size(), 1);
        ssl_ = QSslConfiguration::defaultConfiguration();
        ssl_.setCaCertificates(ca);

        // The server's stderr goes to the test's own stderr, so stdout carries only what the test
        // reads, the port line.
        server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server_.start(QStringLiteral("/usr/bin/python3"),
                      {QString::fromLatin1(SONARIS_FIXTURES) + QStringLiteral("/download_center/https_server.py"),
                       QString::fromStdString(served_.string()), d + QStringLiteral("/server.pem"),
                       d + QStringLiteral("/server.key")});
        QVERIFY(server_.waitForStarted(10000));
        // Waits for the script's first output, which is parsed as the listening port; a non-number
        // gives 0 and fails the next check.
        QVERIFY(server_.waitForReadyRead(20000));
        port_ = server_.readLine().trimmed().toInt();
        QVERIFY(port_ > 0);

        // the served tree
        write(served_ / "appdata/bulletin.txt", "News ~ one");
        write(served_ / "appdata/mdx_model_data/mdx_c_configs/c_cfg.yaml", "audio:\n  chunk_size: 261120\n");
        // The new Tarn table names the parameter set "newset", which a refresh then fetches from
        // modelparams; the first test checks newset.json arrived.
        write(served_ / "appdata/tarn_model_data/model_data_new.json", R"({"h1": {"tarn_model_param": "newset"}})");
        write(served_ / "appdata/tarn_model_data/modelparams/newset.json", R"({"bins": 672})");
        write(served_ / "appdata/mdx_model_data/model_data_new.json", R"({"m1": {"compensate": 1.035}})");
        // Served compactly; the first test checks that a table is stored again with 4-space
        // indentation.
        write(served_ / "appdata/mdx_model_data/model_name_mapper.json", R"({"M.onnx": "M"})");
        write(served_ / "appdata/demucs_model_data/model_name_mapper.json", R"({"trio": "Demucs v4: trio"})");
        // 300000 bytes of 'a', compared whole after a fresh download to show the file arrived
        // complete.
        write(served_ / "models/A.pth", std::string(300000, 'a'));
        // Each Demucs file's content names the file, so tests can tell a served copy from one that
        // was already local.
        for (const char* f : {"t1.th", "t2.th", "trio.yaml"}) write(served_ / "demucs" / f, std::string("served ") + f);
        publish(catalogue());
    }

    // Closing stdin asks the server to end; if it has not exited in 5 seconds it is killed and
    // reaped within 2 more.
    void cleanupTestCase() {
        server_.closeWriteChannel();
        if (!server_.waitForFinished(5000)) server_.kill();
        server_.waitForFinished(2000);
    }

    // Every test gets an empty base folder, a new main window with the default settings data and
    // the default catalogue.
    void init() {
        base_ = dir_ / "base";
        fs::remove_all(base_);
        fs::create_directories(base_);
        main_ = std::make_unique<MainWindow>(base_, DEFAULT_DATA(), quiet_services());
        publish(catalogue());
    }
    void cleanup() { main_.reset(); }

    void catalogue_refresh_fills_lists_fetches_configs_and_tables() {
        OnlineState& s = state();
        // Before any refresh the state is offline and shows the placeholder bulletin.
        QVERIFY(!s.is_online());
        QCOMPARE(s.bulletin(), QStringLiteral("Information unavailable."));
        QSignalSpy went_online(&s, &OnlineState::online_changed);
        // Only the last flag is named here; with it the lists are filled and the progress text
        // ends as "Download List Refreshed!".
        s.online_data_refresh(true, false, true, false, /*is_download_complete=*/true);
        s.wait_idle();
        // The error log text is printed as the message, so a failed refresh shows why.
        QVERIFY2(s.is_online(), main_->error_log().text().c_str());
        QCOMPARE(went_online.count(), 1);
        // The refresh loads the MDX hash table into the menus' tables, here with the key m1 from
        // the served model_data_new.json.
        QVERIFY(main_->menus().tables()->mdx_hash_data.contains("m1"));
        // The served bulletin "News ~ one" is shown with the tilde turned into a bullet.
        QCOMPARE(s.bulletin(), QStringLiteral("News • one"));
        QCOMPARE(s.progress_text(), QStringLiteral("Download List Refreshed!"));
        QCOMPARE(s.version_status(), QStringLiteral("SNX Version Current"));
        QCOMPARE(s.list(ModelArch::Tarn).entries, QStringList{QStringLiteral("Tarn Arc Model: A")});
        // MDX23C entries join the MDX-Net list after the MDX-Net models, in catalogue order.
        QCOMPARE(s.list(ModelArch::Mdx).entries,
                 (QStringList{"MDX-Net Model: Missing", "MDX-Net Model: Slow", "MDX23C Model: C"}));
        // A filled list starts with no selection, shown as the placeholder text.
        QCOMPARE(s.list(ModelArch::Tarn).selection, QStringLiteral("No Model Selected"));
        QVERIFY(s.download_button_enabled());
        const ModelFolders f(base_);
        QCOMPARE(read(f.mdx_c_config_dir / "c_cfg.yaml"), std::string("audio:\n  chunk_size: 261120\n"));
        // the tables are written with 4-space indentation, and the parameter set they name is fetched
        QCOMPARE(read(f.mdx_hash_dir / "model_data.json"), std::string("{\n    \"m1\": {\n        \"compensate\": 1.035\n    }\n}"));
        QCOMPARE(read(f.model_params / "newset.json"), std::string("{\n    \"bins\": 672\n}"));
        // the unsafe entry was refused and said so
        QVERIFY(!s.list(ModelArch::Tarn).entries.contains(QStringLiteral("Tarn Arc Model: Evil")));
        QVERIFY(main_->error_log().text().find("Tarn Arc Model: Evil") != std::string::npos);

        // another latest version: an update is found (the test runs as Linux: instructions, no download)
        publish(catalogue("SNX_Patch_99"));
        // A refresh with a confirmation box returns true here; with SNX_Patch_99 as latest an
        // update is reported.
        QVERIFY(s.online_data_refresh(true, /*confirmation_box=*/true));
        QCOMPARE(s.version_status(), QStringLiteral("Update Found: SNX_Patch_99"));
        QCOMPARE(s.update_button_text(), QStringLiteral("Click Here to Update"));
        // On Linux the update address is the default Linux one, not the served update repository,
        // and no local installer target is set.
        QCOMPARE(s.update_address(), QString::fromStdString(OnlineAddresses{}.update_linux));
        QVERIFY(s.update_target().isEmpty());
    }

    void everything_downloaded_offers_nothing() {
        // A.pth already exists locally, so the only Tarn model is not offered.
        write(ModelFolders(base_).tarn_models / "A.pth", "mine");
        OnlineState& s = online();
        s.select_arch(QStringLiteral("Tarn Arc"));
        QCOMPARE(s.list(ModelArch::Tarn).entries, QStringList{QStringLiteral("All Available Models Downloaded")});
        // Only the selected architecture's list is enabled; the MDX list stays disabled.
        QVERIFY(s.list(ModelArch::Tarn).enabled);
        QVERIFY(!s.list(ModelArch::Mdx).enabled);
        // Choosing the placeholder leaves no selection, so download_item only reports "No Model
        // Selected" and starts nothing.
        s.download_model_select(QStringLiteral("All Available Models Downloaded"), ModelArch::Tarn);
        QCOMPARE(s.list(ModelArch::Tarn).selection, QStringLiteral("No Model Selected"));
        s.download_item();
        QCOMPARE(s.progress_text(), QStringLiteral("No Model Selected"));
        QVERIFY(!s.is_download_running());
    }

    void newer_demucs_three_files_one_present() {
        const ModelFolders f(base_);
        // The second of the three files is already present and must be kept untouched.
        write(f.demucs_newer_repo / "t2.th", "already here");
        OnlineState& s = online();
        s.select_arch(QStringLiteral("Demucs"));
        QCOMPARE(s.list(ModelArch::Demucs).entries, QStringList{QStringLiteral("Demucs v4: trio")});
        s.download_model_select(QStringLiteral("Demucs v4: trio"), ModelArch::Demucs);
        TextLog log;
        log.attach(s);
        // Expects exactly two changes: running on start and stopped at the end.
        QSignalSpy running(&s, &OnlineState::download_running_changed);
        s.download_item();
        // Checked before wait_idle: download_item returns while the download runs, with the
        // settings tabs locked and Stop enabled.
        QVERIFY(!s.settings_tabs_enabled());
        QVERIFY(s.stop_button_enabled());
        s.wait_idle();
        // Three files give three item texts even though t2.th is skipped, then the completion
        // text.
        QCOMPARE(log.texts, (QStringList{"Downloading Item 1/3...", "Downloading Item 2/3...", "Downloading Item 3/3...",
                                         "Download Complete"}));
        QCOMPARE(read(f.demucs_newer_repo / "t1.th"), std::string("served t1.th"));
        QCOMPARE(read(f.demucs_newer_repo / "t2.th"), std::string("already here"));
        QCOMPARE(read(f.demucs_newer_repo / "trio.yaml"), std::string("served trio.yaml"));
        QCOMPARE(running.count(), 2);
        QVERIFY(s.settings_tabs_enabled());
        // On completion the bar reads 100 and the percentage text "100 %".
        QCOMPARE(s.progress_value(), 100);
        QCOMPARE(s.percentage_text(), QStringLiteral("100 %"));
        // after the refresh the model is no longer offered
        QCOMPARE(s.list(ModelArch::Demucs).entries, QStringList{QStringLiteral("All Available Models Downloaded")});
    }

    void existing_target_says_so_and_completes() {
        OnlineState& s = online();
        s.select_arch(QStringLiteral("Tarn Arc"));
        s.download_model_select(QStringLiteral("Tarn Arc Model: A"), ModelArch::Tarn);
        // The file appears after the list was filled, so the download must notice it at download
        // time rather than trust the list.
        write(ModelFolders(base_).tarn_models / "A.pth", "mine");  // arrived since the list was filled
        TextLog log;
        log.attach(s);
        s.download_item();
        s.wait_idle();
        // An existing target is reported and counted as done, and its content is kept.
        QCOMPARE(log.texts, (QStringList{"Downloading Item 1/1...", "File already exists!", "Download Complete"}));
        QCOMPARE(read(ModelFolders(base_).tarn_models / "A.pth"), std::string("mine"));

        // and a fresh one arrives whole
        fs::remove(ModelFolders(base_).tarn_models / "A.pth");
        s.download_model_select(QStringLiteral("Tarn Arc Model: A"), ModelArch::Tarn);
        s.download_item();
        s.wait_idle();
        QCOMPARE(s.progress_text(), QStringLiteral("Download Complete"));
        QCOMPARE(read(ModelFolders(base_).tarn_models / "A.pth"), std::string(300000, 'a'));
    }

    void stopped_download_leaves_nothing() {
        OnlineState& s = online();
        s.select_arch(QStringLiteral("MDX-Net"));
        s.download_model_select(QStringLiteral("MDX-Net Model: Slow"), ModelArch::Mdx);
        s.download_item();
        const fs::path target = ModelFolders(base_).mdx_models / "slow.pth";
        // Waits up to 10 seconds until the download has made progress or its partial file exists,
        // so the stop hits a running transfer.
        QTRY_VERIFY_WITH_TIMEOUT(s.progress_value() > 0 || fs::exists(partial_path(target)), 10000);
        QElapsedTimer t;
        t.start();
        // The stop must return within 3 seconds and leave the state stopped at once, not after the
        // transfer ends.
        s.stop_download();
        QVERIFY(t.elapsed() < 3000);
        QCOMPARE(s.progress_text(), QStringLiteral("Download Stopped"));
        QVERIFY(!s.is_download_running());
        QVERIFY(!s.stop_button_enabled());
        QVERIFY(s.settings_tabs_enabled());
        // Neither the final file nor the partial one remains after a stop.
        QVERIFY(!fs::exists(target));
        QVERIFY(!fs::exists(partial_path(target)));
        s.wait_idle();
        // After the worker has finished, its last messages must not replace the stopped text.
        QCOMPARE(s.progress_text(), QStringLiteral("Download Stopped"));  // nothing late overwrote it
    }

    void failed_download_texts() {
        OnlineState& s = online();
        s.select_arch(QStringLiteral("MDX-Net"));
        // missing.onnx is not in the served tree, so the server answers with an error status.
        s.download_model_select(QStringLiteral("MDX-Net Model: Missing"), ModelArch::Mdx);
        s.download_item();
        s.wait_idle();
        QCOMPARE(s.progress_text(), QStringLiteral("Download Failed"));
        // The percentage field shows the error's type name, and the state stays online with the
        // download button enabled.
        QCOMPARE(s.percentage_text(), QStringLiteral("HTTPError"));
        QVERIFY(s.is_online());
        QVERIFY(s.download_button_enabled());
        // The failure is logged under the downloading-item process name.
        QVERIFY2(main_->error_log().text().find("Downloading Item") != std::string::npos, main_->error_log().text().c_str());
        QVERIFY(!fs::exists(ModelFolders(base_).mdx_models / "missing.onnx"));
        QVERIFY(!fs::exists(partial_path(ModelFolders(base_).mdx_models / "missing.onnx")));
    }

    // Without an application-data location the catalogue shipped with the program is used:
    // a small Demucs v4 model of the real layout (a .yaml bag and a weight file named with
    // its digest prefix) downloads and is checked; a forged weight file is refused.
    void shipped_catalogue_downloads_a_checked_model() {
        const fs::path repo = fs::path(SONARIS_FIXTURES) / "demucs/v3_v4_repo";
        const std::string weights = "aa11bb22-c9b11152.th", yaml = "snx_ht_small.yaml";
        for (const std::string& f : {weights, yaml}) write(served_ / "public" / f, read(repo / f));
        // The weight file is served under a name whose digest prefix belongs to the real weight
        // file while its bytes are another file's.
        write(served_ / "public/ee55ff66-c9b11152.th", read(repo / "ee55ff66-a050ab72.th"));  // not what its name says
        const std::string pub = url(QStringLiteral("public/")).toStdString();
        ModelJson cat;
        cat["demucs_download_list"] = {
            {"Demucs v4: small", {{weights, pub + weights}, {yaml, pub + yaml}}},
            {"Demucs v4: forged", {{"ee55ff66-c9b11152.th", pub + "ee55ff66-c9b11152.th"}}}};
        // Only the yaml has a published digest; the weight files are checked against the digest
        // prefix in their names.
        cat["model_sha256"] = {{yaml, file_sha256(repo / yaml)}};
        // The shipped catalogue is read from the base folder when no application-data address is
        // set.
        write(base_ / SHIPPED_CATALOGUE, cat.dump(4));

        OnlineState& s = state();
        OnlineAddresses a = addresses();
        // An empty application-data address makes the refresh use the shipped catalogue instead of
        // fetching one.
        a.application_data.clear();
        s.set_addresses(a);
        s.online_data_refresh(true, false, false, false, /*is_download_complete=*/true);
        s.wait_idle();
        QVERIFY2(s.is_online(), main_->error_log().text().c_str());
        QCOMPARE(s.version_status(), QStringLiteral("SNX Version Current"));
        QCOMPARE(s.bulletin(), QStringLiteral("Information unavailable."));
        // No tables are fetched from the shipped catalogue, so nothing is logged.
        QVERIFY2(main_->error_log().text().empty(), main_->error_log().text().c_str());  // no tables were asked for
        s.select_arch(QStringLiteral("Demucs"));
        QCOMPARE(s.list(ModelArch::Demucs).entries, (QStringList{"Demucs v4: small", "Demucs v4: forged"}));  // catalogue order

        const ModelFolders f(base_);
        s.download_model_select(QStringLiteral("Demucs v4: small"), ModelArch::Demucs);
        s.download_item();
        s.wait_idle();
        QCOMPARE(s.progress_text(), QStringLiteral("Download Complete"));
        QCOMPARE(read(f.demucs_newer_repo / weights), read(repo / weights));
        QCOMPARE(read(f.demucs_newer_repo / yaml), read(repo / yaml));
        // After success the model is no longer offered; only the forged one is left.
        QCOMPARE(s.list(ModelArch::Demucs).entries, QStringList{QStringLiteral("Demucs v4: forged")});

        s.download_model_select(QStringLiteral("Demucs v4: forged"), ModelArch::Demucs);
        s.download_item();
        s.wait_idle();
        QCOMPARE(s.progress_text(), QStringLiteral("Download Failed"));
        // The forged file fails its digest check, is removed with its partial file, and its name
        // is logged.
        QCOMPARE(s.percentage_text(), QStringLiteral("DigestMismatchError"));
        QVERIFY(!fs::exists(f.demucs_newer_repo / "ee55ff66-c9b11152.th"));
        QVERIFY(!fs::exists(partial_path(f.demucs_newer_repo / "ee55ff66-c9b11152.th")));
        QVERIFY(main_->error_log().text().find("ee55ff66-c9b11152.th") != std::string::npos);

        // a yaml whose published digest does not match is refused too
        fs::remove(f.demucs_newer_repo / yaml);
        // A digest of the right length that does not match the yaml; refreshing reads the
        // rewritten catalogue.
        cat["model_sha256"] = {{yaml, std::string(64, '0')}};
        write(base_ / SHIPPED_CATALOGUE, cat.dump(4));
        s.online_data_refresh();
        s.wait_idle();
        s.select_arch(QStringLiteral("Demucs"));
        s.download_model_select(QStringLiteral("Demucs v4: small"), ModelArch::Demucs);
        s.download_item();
        s.wait_idle();
        QCOMPARE(s.progress_text(), QStringLiteral("Download Failed"));
        QVERIFY(!fs::exists(f.demucs_newer_repo / yaml));
        // The weight file was downloaded and checked earlier, so it stays; only the refused yaml
        // is missing.
        QVERIFY(fs::exists(f.demucs_newer_repo / weights));  // what passed stays
    }

    void unreachable_host_goes_offline() {
        // a download whose host cannot be reached switches to the offline state
        OnlineState& s = online();
        // The tab is created before going offline so the test sees that an open settings window
        // follows the state.
        auto tab = std::make_unique<DownloadCenterTab>(*main_);  // the settings window is open
        s.wait_idle();
        OnlineAddresses dead = addresses();
        // Port 1 on the local host has no listener, so the download's connection is refused.
        dead.model_repository = "https://127.0.0.1:1/models/";
        s.set_addresses(dead);
        s.select_arch(QStringLiteral("Tarn Arc"));
        s.download_model_select(QStringLiteral("Tarn Arc Model: A"), ModelArch::Tarn);
        s.download_item();
        s.wait_idle();
        QVERIFY(!s.is_online());
        // Losing the connection during a download resets everything to offline: texts, Refresh as
        // the update button, Stop off and the tabs unlocked.
        QCOMPARE(s.progress_text(), QStringLiteral("No Internet Connection"));
        QCOMPARE(s.version_status(), QStringLiteral("Version Status: No Internet Connection"));
        QCOMPARE(s.update_button_text(), QStringLiteral("Refresh"));
        QVERIFY(!s.stop_button_enabled());
        QVERIFY(s.refresh_button_enabled());
        QVERIFY(s.settings_tabs_enabled());
        QVERIFY(!s.is_download_running());
        // the manual download window works offline: its button is offered at once, and by a
        // settings window opened again
        QVERIFY(tab->manual_button()->isEnabled());
        tab.reset();
        // A tab created while offline must also enable the manual download button from the start.
        tab = std::make_unique<DownloadCenterTab>(*main_);
        QVERIFY(tab->manual_button()->isEnabled());
        s.wait_idle();

        // the check against a dead address: offline, lists say so, download button off
        dead.application_data = "https://127.0.0.1:1/appdata/";
        s.set_addresses(dead);
        main_->error_log().clear();
        tab->refresh_button()->click();
        s.wait_idle();
        QVERIFY(!s.is_online());
        // Each list, empty and read-only, shows the offline text as its placeholder.
        for (ModelArch a : {ModelArch::Tarn, ModelArch::Mdx, ModelArch::Demucs})
            QCOMPARE(shown(tab->model_list(a)), QStringLiteral("No Internet Connection"));
        QVERIFY(!tab->download_button()->isEnabled());
        // The failed refresh is logged under the "Online Data Refresh" process name.
        QVERIFY(main_->error_log().text().find("Online Data Refresh") != std::string::npos);
    }

    // The start-up check fills no list, so it fetches no MDX23C configuration: one missing
    // on the server leaves it online. A refresh that fills the lists does fetch them.
    void start_up_check_fetches_no_configurations() {
        ModelJson cat = catalogue();
        // The added entry names a config the server does not hold.
        cat["mdx23c_download_list"]["MDX23C Model: Gone"] = {{"G.ckpt", "gone_cfg.yaml"}};
        publish(cat);
        OnlineState& s = state();
        // The start-up check must succeed despite the missing config, because it fetches none.
        s.online_data_refresh(/*user_refresh=*/false, false, false, /*is_start_up=*/true);
        s.wait_idle();
        QVERIFY2(s.is_online(), main_->error_log().text().c_str());
        const ModelFolders f(base_);
        // Not even the served config is fetched by the start-up check.
        QVERIFY(!fs::exists(f.mdx_c_config_dir / "c_cfg.yaml"));
        // A default refresh fills the lists, so it fetches the configs and the missing one takes
        // the state offline.
        s.online_data_refresh();
        s.wait_idle();
        QVERIFY(!s.is_online());
        QVERIFY(main_->error_log().text().find("Online Data Refresh") != std::string::npos);
    }

    void unsafe_catalogue_entry_is_refused() {
        OnlineState& s = online();
        s.select_arch(QStringLiteral("Tarn Arc"));
        // The entry whose file climbs out of its folder never reaches the list.
        QVERIFY(!s.list(ModelArch::Tarn).entries.contains(QStringLiteral("Tarn Arc Model: Evil")));
        // Choosing it by name anyway leaves nothing pending and logs "UnsafeCatalogueEntry".
        s.download_model_select(QStringLiteral("Tarn Arc Model: Evil"), ModelArch::Tarn);
        QVERIFY(s.pending_download().empty());
        QVERIFY(main_->error_log().text().find("UnsafeCatalogueEntry") != std::string::npos);
        s.download_item();
        QCOMPARE(s.progress_text(), QStringLiteral("No Model Selected"));
        // Nothing is written outside the models folders.
        QVERIFY(!fs::exists(base_ / "models" / "evil.pth"));
    }

    void update_installer_needs_its_digest() {
        // The served installer has exactly the bytes written to probe.exe below, so probe.exe's
        // digest is the installer's digest.
        write(served_ / "updates/SNX_Patch_99.exe", "installer bytes");
        const std::string wrong = "ca3ff1e9a2bb4b5bc8a7c1ffe54a05c3e2fbd1ba14b6cd8ba2d4a9d1e07c8f3d";  // not its digest
        // First a digest that does not match, then the matching one; each pass publishes its own
        // catalogue.
        for (const bool matching : {false, true}) {
            ModelJson cat = catalogue("SNX_Patch_99");
            write(dir_ / "probe.exe", "installer bytes");
            cat["update_sha256"] = {{"SNX_Patch_99", matching ? file_sha256(dir_ / "probe.exe") : wrong}};
            publish(cat);
            OnlineState& s = state();
            // On Windows the update is downloaded as an installer instead of shown as
            // instructions.
            s.set_os(OsKind::Windows);
            QStringList started;
            // Records the installer path instead of running it and reports that it started.
            s.set_installer_starter([&started](const QString& p) {
                started << p;
                return true;
            });
            main_->error_log().clear();
            QVERIFY(s.online_data_refresh(true, true));
            // The installer target is the base folder plus the version name with .exe.
            QCOMPARE(s.update_target(), QString::fromStdString((base_ / "SNX_Patch_99.exe").string()));
            s.download_item(true);
            s.wait_idle();
            // The completion text is shown in both passes; only a matching digest starts the
            // installer, and a mismatch removes the file and logs "DigestMismatchError".
            QCOMPARE(s.progress_text(), QStringLiteral("Update Download Complete"));
            if (matching) {
                QCOMPARE(started, QStringList{s.update_target()});
            } else {
                QVERIFY(started.isEmpty());
                QVERIFY2(main_->error_log().text().find("DigestMismatchError") != std::string::npos, main_->error_log().text().c_str());
                QVERIFY(!fs::exists(base_ / "SNX_Patch_99.exe"));
            }
            // Lets any work queued after the download finish before the next pass reconfigures the
            // state.
            s.wait_idle();
        }
    }

    void manual_download_window_lists_links() {
        OnlineState& s = online();
        auto* w = new ManualDownloads(*main_);
        // After placement the window lists every catalogue entry of all architectures in catalogue
        // order; the refused Tarn entry is absent.
        w->menu_placement();
        QStringList names;
        for (const auto& e : w->entries()) names << QString::fromStdString(e.name);
        QCOMPARE(names, (QStringList{"Tarn Arc Model: A", "MDX-Net Model: Missing", "MDX-Net Model: Slow",
                                     "MDX23C Model: C", "Demucs v4: trio"}));
        QStringList opened;
        // Replaces the no-op opener that online() set, so clicked links are recorded.
        s.set_url_opener([&opened](const QString& u) { opened << u; });
        w->choose(QStringLiteral("Demucs v4: trio"));
        const auto links = w->link_buttons();
        // The Demucs model has three files, so three link buttons, labelled by 1-based item
        // number.
        QCOMPARE(int(links.size()), 3);
        QCOMPARE(links[1]->text(), QStringLiteral("Open Link to Model - Item 2"));
        links[0]->click();
        QCOMPARE(opened, QStringList{url(QStringLiteral("demucs/t1.th"))});
        QVERIFY(w->folder_button());
        // Screenshots are saved only when SONARIS_SHOTS names a folder; they use the offscreen
        // rendering.
        if (qEnvironmentVariableIsSet("SONARIS_SHOTS")) {
            const QString dir = qEnvironmentVariable("SONARIS_SHOTS");
            w->grab().save(dir + QStringLiteral("/manual_downloads.png"));
            DownloadCenterTab tab(*main_);
            s.wait_idle();
            tab.resize(560, 640);
            tab.arch_button(ModelArch::Mdx)->click();
            tab.grab().save(dir + QStringLiteral("/download_center.png"));
        }
        w->close_window();
        // offline, the cached catalogue is used
        s.offline_state_set(true);
        auto* cached = new ManualDownloads(*main_);
        QCOMPARE(int(cached->entries().size()), 5);
        cached->close_window();
    }
};

QTEST_MAIN(TestDownloadCenter)
#include "test_download_center.moc"
