// The download catalogue's rules without a network: refused names, what each list offers,
// where each chosen file goes, and the addresses file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include "core/download_catalogue.h"

namespace fs = std::filesystem;
using namespace snx;

namespace {

// Each test starts from an empty base folder, so files left by earlier runs cannot change what the
// lists offer.
fs::path fresh_base(const std::string& name) {
    fs::path d = fs::path(SONARIS_TEST_TMP) / ("catalogue_" + name);
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}
// Creates the parent folders first; the one-byte default content is enough for the existence
// checks.
void touch(const fs::path& p, const std::string& content = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
}

// Each list mixes usable entries with ones that must be refused: a parent-folder file name, a
// plain-http address and an absolute file name. The MDX-Net list and the MDX23C list both contain
// "MDX-Net Model: Same".
ModelJson catalogue() {
    return ModelJson::parse(R"({
        "current_version": "P_win", "current_version_mac": "P_mac", "current_version_linux": "P_linux",
        "tarn_download_list": {"Tarn Arc Model: A": "A.pth", "Tarn Arc Model: Evil": "../evil.pth",
                               "Tarn Arc Model: B": "B.pth"},
        "mdx_download_list": {"MDX-Net Model: M": "M.onnx", "MDX-Net Model: Same": "old.onnx"},
        "mdx23c_download_list": {"MDX23C Model: C": {"C.ckpt": "c_cfg.yaml"},
                                 "MDX-Net Model: Same": {"S.ckpt": "s_cfg.yaml"}},
        "demucs_download_list": {
            "Demucs v4: trio": {"t1.th": "https://h.example.invalid/t1.th", "t2.th": "https://h.example.invalid/t2.th",
                                "trio.yaml": "https://h.example.invalid/trio.yaml"},
            "Demucs v1: old": {"o1.th": "https://h.example.invalid/o1.th", "o2.th": "https://h.example.invalid/o2.th"},
            "Demucs v4: plain": {"p.th": "http://h.example.invalid/p.th"},
            "Demucs v4: sneaky": {"/etc/x.th": "https://h.example.invalid/x.th"}}
    })");
}

}  // namespace

TEST(DownloadCatalogue, FileNamesThatCouldLeaveTheModelFoldersAreRefused) {
    // Only plain single names pass. A "..", even inside "a..b.pth", either slash, a drive colon, a
    // tab, the empty name and "." are all refused, while spaces are allowed.
    const std::pair<const char*, bool> cases[] = {
        {"model.pth", true},   {"Kim_Vocal 2.onnx", true}, {"../evil.pth", false}, {"..", false},
        {"a..b.pth", false},   {"/abs.pth", false},        {"sub/x.pth", false},   {"sub\\x.pth", false},
        {"", false},           {".", false},               {"c:x.pth", false},     {"tab\tname.pth", false},
    };
    // The boolean check and the throwing check must agree on every name.
    for (const auto& [name, ok] : cases) {
        EXPECT_EQ(is_safe_catalogue_file_name(name), ok) << name;
        if (ok) {
            EXPECT_NO_THROW(check_catalogue_file_name(name));
        } else {
            EXPECT_THROW(check_catalogue_file_name(name), UnsafeCatalogueEntry) << name;
        }
    }
    // Only https with a real host passes: other schemes, an empty host and a space in the host
    // fail, while an IP address with a port and a path is accepted.
    for (const char* url : {"http://x.example/", "ftp://x.example/a", "https:///nohost", "https://a b/", "file:///etc"})
        EXPECT_FALSE(is_https_address(url)) << url;
    EXPECT_TRUE(is_https_address("https://127.0.0.1:4443/models/"));
}

TEST(DownloadCatalogue, ListsOfferWhatIsMissingAndLeaveUnsafeEntriesOut) {
    const fs::path base = fresh_base("lists");
    const ModelFolders f(base);
    touch(f.tarn_models / "B.pth");
    touch(f.demucs_newer_repo / "t2.th");
    touch(f.mdx_models / "S.ckpt");

    // A is offered, B is left out because it is already present, and Evil goes to refused instead
    // of to the offered names.
    const auto tarn = download_list_fill(catalogue(), ModelArch::Tarn, base);
    EXPECT_EQ(tarn.names, std::vector<std::string>{"Tarn Arc Model: A"});
    EXPECT_EQ(tarn.refused, std::vector<std::string>{"Tarn Arc Model: Evil"});

    // MDX23C entries merged in, overriding an equal name; their configurations are asked for
    const auto mdx = download_list_fill(catalogue(), ModelArch::Mdx, base);
    // The MDX23C "Same" entry replaces the MDX one, and its S.ckpt is already present, so only M
    // and C are offered; the present checkpoint's configuration is still reported as missing.
    EXPECT_EQ(mdx.names, (std::vector<std::string>{"MDX-Net Model: M", "MDX23C Model: C"}));
    EXPECT_EQ(mdx.configs_missing, (std::vector<std::string>{"s_cfg.yaml", "c_cfg.yaml"}));
    // Once c_cfg.yaml exists, it drops out of the missing list.
    touch(f.mdx_c_config_dir / "c_cfg.yaml");
    EXPECT_EQ(download_list_fill(catalogue(), ModelArch::Mdx, base).configs_missing,
              std::vector<std::string>{"s_cfg.yaml"});

    // one file of three present still offers the model; plain http and absolute names are refused
    const auto demucs = download_list_fill(catalogue(), ModelArch::Demucs, base);
    EXPECT_EQ(demucs.names, (std::vector<std::string>{"Demucs v4: trio", "Demucs v1: old"}));
    // Refused entries are reported in catalogue order rather than hidden.
    EXPECT_EQ(demucs.refused, (std::vector<std::string>{"Demucs v4: plain", "Demucs v4: sneaky"}));

    // everything present: nothing to offer
    touch(f.tarn_models / "A.pth");
    EXPECT_TRUE(download_list_fill(catalogue(), ModelArch::Tarn, base).names.empty());
}

TEST(DownloadCatalogue, ChoiceGivesTargetsInsideTheModelFolders) {
    const fs::path base = fresh_base("select");
    const ModelFolders f(base);
    OnlineAddresses a;
    a.model_repository = "https://repo.example.invalid/m/";

    const DownloadPlan tarn = download_model_select(catalogue(), "Tarn Arc Model: A", ModelArch::Tarn, base, a);
    ASSERT_EQ(tarn.items.size(), 1u);
    // A Tarn file's address is the model repository followed by the file name.
    EXPECT_EQ(tarn.items[0].target, f.tarn_models / "A.pth");
    EXPECT_EQ(tarn.items[0].address, "https://repo.example.invalid/m/A.pth");

    const DownloadPlan c = download_model_select(catalogue(), "MDX23C Model: C", ModelArch::Mdx, base, a);
    // Only the checkpoint is planned; its configuration is not among the items.
    ASSERT_EQ(c.items.size(), 1u);
    EXPECT_EQ(c.items[0].target, f.mdx_models / "C.ckpt");

    const DownloadPlan trio = download_model_select(catalogue(), "Demucs v4: trio", ModelArch::Demucs, base, a);
    // Multi-file v4 models are queued, with one item per file, and the files go to the newer-repo
    // folder.
    EXPECT_TRUE(trio.queued);
    ASSERT_EQ(trio.items.size(), 3u);
    EXPECT_EQ(trio.items[2].target, f.demucs_newer_repo / "trio.yaml");
    EXPECT_EQ(trio.items[2].address, "https://h.example.invalid/trio.yaml");

    // older Demucs models: the last pair wins
    const DownloadPlan old = download_model_select(catalogue(), "Demucs v1: old", ModelArch::Demucs, base, a);
    // Not queued, and the single file goes to demucs_models instead of the newer-repo folder.
    EXPECT_FALSE(old.queued);
    ASSERT_EQ(old.items.size(), 1u);
    EXPECT_EQ(old.items[0].target, f.demucs_models / "o2.th");

    // The placeholder shown when nothing is left gives an empty plan instead of an exception.
    EXPECT_TRUE(download_model_select(catalogue(), "All Available Models Downloaded", ModelArch::Tarn, base, a).empty());
    // Entries that the list fill refuses also throw when chosen by name, so they cannot be
    // downloaded that way.
    EXPECT_THROW(download_model_select(catalogue(), "Tarn Arc Model: Evil", ModelArch::Tarn, base, a),
                 UnsafeCatalogueEntry);
    EXPECT_THROW(download_model_select(catalogue(), "Demucs v4: sneaky", ModelArch::Demucs, base, a),
                 UnsafeCatalogueEntry);
    EXPECT_THROW(download_model_select(catalogue(), "Demucs v4: plain", ModelArch::Demucs, base, a),
                 UnsafeCatalogueEntry);
}

TEST(DownloadCatalogue, VersionsUpdatesAndDigests) {
    const fs::path base = fresh_base("update");
    ModelJson cat = catalogue();
    EXPECT_EQ(latest_version(cat, OsKind::Windows), "P_win");
    EXPECT_EQ(latest_version(cat, OsKind::MacOS), "P_mac");
    EXPECT_EQ(latest_version(cat, OsKind::Linux), "P_linux");
    // A catalogue without the version key throws ConfigError.
    EXPECT_THROW(latest_version(ModelJson::object(), OsKind::Linux), ConfigError);

    OnlineAddresses a;
    const UpdateTarget win = update_target("P_win", OsKind::Windows, false, base, a);
    // On Windows both the address and the target in base are the version name followed by .exe.
    EXPECT_EQ(win.address, a.update_repository + "P_win.exe");
    EXPECT_EQ(win.target, base / "P_win.exe");
    // Linux gets no target file, and macOS with the flag set takes the update_mac_arm address as
    // it stands.
    EXPECT_TRUE(update_target("P_linux", OsKind::Linux, false, base, a).target.empty());
    EXPECT_EQ(update_target("P_mac", OsKind::MacOS, true, base, a).address, a.update_mac_arm);
    // Version names go through the same file-name check as model files.
    EXPECT_THROW(update_target("../P", OsKind::Windows, false, base, a), UnsafeCatalogueEntry);

    touch(base / "file.bin", "abc");
    // The expected digest is the lowercase hex SHA-256 of the three bytes written just above.
    EXPECT_EQ(file_sha256(base / "file.bin"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Without an update_sha256 key there is no published digest.
    EXPECT_FALSE(published_update_digest(cat, "P_win"));
    cat["update_sha256"] = {{"P_win", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
                            {"P_short", "abc"}};
    // An uppercase published digest comes back in lowercase, equal to file_sha256's form, while a
    // value that is not a full digest gives none.
    EXPECT_EQ(published_update_digest(cat, "P_win"), file_sha256(base / "file.bin"));
    EXPECT_FALSE(published_update_digest(cat, "P_short"));
}

TEST(DownloadCatalogue, AddressesFileAndMissingParameterSets) {
    const fs::path base = fresh_base("addresses");
    // Without an addresses file the defaults hold.
    EXPECT_EQ(load_online_addresses(base).model_repository, OnlineAddresses{}.model_repository);
    touch(base / ONLINE_SOURCES_FILE, R"({"application_data": "https://data.example.invalid/app", "model_repository": "https://m.example.invalid/"})");
    const OnlineAddresses a = load_online_addresses(base);
    // DOWNLOAD_CHECKS appends /filelists/download_checks.json to application_data, and NORMAL_REPO
    // is the model repository as given.
    EXPECT_EQ(a.DOWNLOAD_CHECKS(), "https://data.example.invalid/app/filelists/download_checks.json");
    EXPECT_EQ(a.NORMAL_REPO(), "https://m.example.invalid/");
    touch(base / ONLINE_SOURCES_FILE, R"({"model_repository": "http://m.example.invalid/"})");
    // One plain-http address makes the whole file fail with ConfigError.
    EXPECT_THROW(load_online_addresses(base), ConfigError);

    touch(base / "lib_v5/tarn_network/modelparams/present.json", "{}");
    const ModelJson table = ModelJson::parse(R"({
        "h1": {"tarn_model_param": "present"}, "h2": {"tarn_model_param": "absent"},
        "h3": {"tarn_model_param": "absent"}, "h4": {"tarn_model_param": "../../escape"}, "h5": 3})");
    // "absent" is listed once although two entries name it. The installed set, the name that
    // leaves the folder and the non-object entry h5 are all left out.
    EXPECT_EQ(missing_tarn_params(table, base), std::vector<std::string>{"absent"});
}

TEST(DownloadCatalogue, DownloadedFilesAreCheckedAgainstTheirDigests) {
    const struct {
        const char* name;
        std::optional<std::string> prefix;
    } names[] = {
        {"955717e8-8726e21a.th", "8726e21a"}, {"955717E8-8726E21A.th", "8726e21a"}, {"sig-0123abcd.th", "0123abcd"},
        {"955717e8-8726e21.th", std::nullopt},  {"955717e8-8726e21g.th", std::nullopt}, {"955717e8.th", std::nullopt},
        {"955717e8-8726e21a.yaml", std::nullopt}, {"-8726e21a.th", std::nullopt},     {"A.pth", std::nullopt},
    };
    // A prefix is exactly 8 hex digits after a dash, with something before the dash, in a .th
    // file, and it comes back lowercase; 7 digits, a non-hex digit, no dash or a .yaml suffix give
    // none.
    for (const auto& c : names) EXPECT_EQ(name_digest_prefix(c.name), c.prefix) << c.name;

    const fs::path base = fresh_base("digests");
    touch(base / "part.tmp", "abc");  // SHA-256 ba7816bf...
    const std::string full = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    // nothing known: nothing to check; a matching name prefix or full digest passes
    EXPECT_NO_THROW(check_download_digest(base / "part.tmp", "model.yaml", std::nullopt));
    EXPECT_NO_THROW(check_download_digest(base / "part.tmp", "aa11bb22-ba7816bf.th", std::nullopt));
    EXPECT_NO_THROW(check_download_digest(base / "part.tmp", "model.yaml", full));
    EXPECT_NO_THROW(check_download_digest(base / "part.tmp", "aa11bb22-ba7816bf.th", full));
    // either one wrong fails, naming the file and both digests
    try {
        check_download_digest(base / "part.tmp", "aa11bb22-00000000.th", std::nullopt);
        ADD_FAILURE() << "a wrong name prefix passed";
    } catch (const DigestMismatchError& e) {
        const std::string m = e.what();
        EXPECT_NE(m.find("aa11bb22-00000000.th"), std::string::npos) << m;
        EXPECT_NE(m.find(full), std::string::npos) << m;
    }
    EXPECT_THROW(check_download_digest(base / "part.tmp", "model.yaml", std::string(64, '0')), DigestMismatchError);
    // A wrong full digest fails even when the name prefix matches, so both are checked whenever
    // both are known.
    EXPECT_THROW(check_download_digest(base / "part.tmp", "aa11bb22-ba7816bf.th", std::string(64, '0')), DigestMismatchError);

    // published digests reach the download plan, by file name
    ModelJson cat = catalogue();
    // Published digests are keyed by file name and may be uppercase; the malformed "short" is
    // dropped instead of being passed on.
    cat["model_sha256"] = {{"trio.yaml", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"}, {"t1.th", "short"}};
    OnlineAddresses a;
    const DownloadPlan trio = download_model_select(cat, "Demucs v4: trio", ModelArch::Demucs, base, a);
    ASSERT_EQ(trio.items.size(), 3u);
    for (const auto& item : trio.items) {
        if (item.target.filename() == "trio.yaml")
            EXPECT_EQ(item.sha256, full);
        else
            EXPECT_FALSE(item.sha256) << item.target;  // absent, or malformed ("short")
    }
}

// The catalogue the program ships: public HTTPS sources of the Demucs project's models, every
// weight file named with its digest prefix and every other file with a full digest.
TEST(DownloadCatalogue, ShippedCatalogueListsCheckablePublicSources) {
    const fs::path shipped = fs::path(SONARIS_FIXTURES) / "../../data" / SHIPPED_CATALOGUE;
    const fs::path base = fresh_base("shipped");
    // The shipped catalogue is copied into the fresh base, because load_shipped_catalogue reads it
    // from the base folder.
    touch(base / SHIPPED_CATALOGUE, [&] {
        std::ifstream in(shipped);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }());
    const ModelJson cat = load_shipped_catalogue(base);
    // no source of versions: the running one is reported as the latest
    EXPECT_EQ(latest_version(cat, OsKind::Linux), platform_switches(OsKind::Linux).current_patch);
    EXPECT_EQ(latest_version(cat, OsKind::Windows), platform_switches(OsKind::Windows).current_patch);

    const std::set<std::string> wanted = {"Demucs v4: htdemucs", "Demucs v4: htdemucs_6s", "Demucs v4: htdemucs_ft",
                                          "Demucs v3: mdx", "Demucs v3: mdx_extra"};
    std::set<std::string> listed;
    for (const auto& [name, files] : cat.at("demucs_download_list").items()) listed.insert(name);
    EXPECT_EQ(listed, wanted);
    const DownloadListFill fill = download_list_fill(cat, ModelArch::Demucs, base);
    EXPECT_EQ(std::set<std::string>(fill.names.begin(), fill.names.end()), wanted);
    EXPECT_TRUE(fill.refused.empty());

    OnlineAddresses a;
    for (const auto& name : wanted) {
        SCOPED_TRACE(name);
        const DownloadPlan plan = download_model_select(cat, name, ModelArch::Demucs, base, a);
        // Each model has at least one weight file and one configuration, all in the newer-repo
        // folder, fetched over https from an address that ends with the file's name.
        ASSERT_GE(plan.items.size(), 2u);
        EXPECT_TRUE(plan.queued);
        int yaml = 0;
        for (const auto& item : plan.items) {
            const std::string file = item.target.filename().string();
            EXPECT_EQ(item.target.parent_path(), ModelFolders(base).demucs_newer_repo);
            EXPECT_TRUE(is_https_address(item.address)) << item.address;
            EXPECT_TRUE(item.address.ends_with("/" + file)) << item.address;
            if (file.ends_with(".yaml")) {
                ++yaml;
                // The configuration is named after the part of the model name after ": ", so
                // "Demucs v4: htdemucs_ft" gives htdemucs_ft.yaml, and it must have a published
                // digest; weight files must carry a name prefix instead.
                EXPECT_EQ(file, name.substr(name.find(": ") + 2) + ".yaml");
                EXPECT_TRUE(item.sha256) << file;
            } else {
                EXPECT_TRUE(name_digest_prefix(file)) << file;
            }
        }
        // Exactly one configuration per model.
        EXPECT_EQ(yaml, 1);
    }
    // nothing offered for the architectures without a public source
    for (ModelArch arch : {ModelArch::Tarn, ModelArch::Mdx}) EXPECT_TRUE(download_list_fill(cat, arch, base).names.empty());
}
