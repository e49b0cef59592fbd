/*
 * Reads the shipped model catalogue and an optional file of online addresses, and turns the
 * catalogue's per-architecture download lists into what the interface lists and what the
 * downloader fetches. download_list_fill lists names whose files are absent from the model folders
 * and sets aside entries with unsafe file names or non-https addresses. download_model_select
 * turns one chosen name into a DownloadPlan of target paths, URLs and published digests, and
 * update_target does the same for application updates. After a download, check_download_digest
 * compares the file's OpenSSL SHA-256 against the catalogue's digest tables and any
 * eight-hex-digit prefix carried in a .th name.
 */
#include "core/download_catalogue.h"

#include <array>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include <openssl/evp.h>

#include "core/base_folders.h"
#include "core/constants.h"
#include "core/version.h"

namespace snx {

namespace fs = std::filesystem;

namespace {

// Sentinel list text; download_model_select returns an empty plan when it is chosen.
constexpr std::string_view NO_NEW_MODELS_TEXT = "All Available Models Downloaded";
constexpr std::string_view DEMUCS_V3 = "Demucs v3";
constexpr std::string_view DEMUCS_V4 = "Demucs v4";

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Names containing either text are stored in demucs_newer_repo, and their plans keep every file
// and are marked queued.
bool is_newer_demucs(std::string_view name) { return contains(name, DEMUCS_V3) || contains(name, DEMUCS_V4); }

// The error_code overload reports false for a missing or unreachable path instead of throwing.
bool exists_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Callers can iterate the result without checks: a missing key or a non-object value yields a
// static empty object that outlives every caller.
const ModelJson& object_or_empty(const ModelJson& catalogue, const char* key) {
    static const ModelJson empty = ModelJson::object();
    const auto it = catalogue.find(key);
    return it != catalogue.end() && it->is_object() ? *it : empty;
}

// The model file (and configuration) of an MDX-Net list value: a file name, or a
// one-entry object {model file: configuration file}.
struct MdxFile {
    std::string file;
    std::optional<std::string> config;
};
// Example: "a.onnx" gives file a.onnx with no config; {"b.ckpt": "b.yaml"} gives file b.ckpt with
// config b.yaml; a number or a two-entry object gives nullopt, which callers treat as refused.
std::optional<MdxFile> mdx_file_of(const ModelJson& value) {
    if (value.is_string()) return MdxFile{value.get<std::string>(), std::nullopt};
    if (value.is_object() && value.size() == 1 && value.begin().value().is_string())
        return MdxFile{value.begin().key(), value.begin().value().get<std::string>()};
    return std::nullopt;
}

// An empty address stays empty rather than becoming "/", so an unset repository remains visibly
// unset.
std::string with_slash(std::string s) {
    if (!s.empty() && s.back() != '/') s += '/';
    return s;
}

}  // namespace

// Maps the enum to its catalogue text; arch_from_value inverts it by trying each of the three
// values and returns nullopt for unknown text.
std::string_view arch_value(ModelArch arch) {
    switch (arch) {
        case ModelArch::Tarn: return TARN_ARCH_REF;
        case ModelArch::Mdx: return MDX_ARCH_TYPE;
        case ModelArch::Demucs: return DEMUCS_ARCH_TYPE;
    }
    return {};
}

std::optional<ModelArch> arch_from_value(std::string_view value) {
    for (ModelArch a : {ModelArch::Tarn, ModelArch::Mdx, ModelArch::Demucs})
        if (arch_value(a) == value) return a;
    return std::nullopt;
}

bool is_https_address(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    const char host0 = url[scheme.size()];
    if (host0 == '/' || host0 == '?' || host0 == '#') return false;
    for (char c : url)
        if (static_cast<unsigned char>(c) < 0x20 || c == ' ') return false;
    return true;
}

// Tightens is_safe_model_file_name: ".." anywhere (so "a..b" too), any colon, any control
// character, and absolute paths are refused, so a catalogue name joined to a model folder stays
// inside it.
bool is_safe_catalogue_file_name(std::string_view name) {
    if (!is_safe_model_file_name(name)) return false;  // empty, ".", "..", separators, NUL
    if (contains(name, "..") || contains(name, ":")) return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20) return false;
    return !fs::path(std::string(name)).is_absolute();
}

void check_catalogue_file_name(std::string_view name) {
    if (!is_safe_catalogue_file_name(name))
        throw UnsafeCatalogueEntry("catalogue file name refused (it could leave the model folders): \"" +
                                   std::string(name) + "\"");
}

// A missing file yields default addresses. Only keys present in the file replace them, and each
// must be a string passing is_https_address, otherwise ConfigError names the key.
OnlineAddresses load_online_addresses(const fs::path& base) {
    OnlineAddresses a;
    const fs::path file = base / ONLINE_SOURCES_FILE;
    if (!exists_file(file)) return a;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(ss.str());
    } catch (const nlohmann::json::exception& e) {
        throw ConfigError(file.string() + " is not valid JSON: " + e.what());
    }
    if (!j.is_object()) throw ConfigError(file.string() + " is not a JSON object");
    const std::pair<const char*, std::string*> keys[] = {
        {"application_data", &a.application_data},   {"model_repository", &a.model_repository},
        {"update_repository", &a.update_repository}, {"update_mac_arm", &a.update_mac_arm},
        {"update_mac_x86_64", &a.update_mac_x86_64}, {"update_linux", &a.update_linux}};
    for (const auto& [key, field] : keys) {
        const auto it = j.find(key);
        if (it == j.end()) continue;
        if (!it->is_string() || !is_https_address(it->get<std::string>()))
            throw ConfigError(file.string() + ": \"" + key + "\" must be an https:// address");
        *field = it->get<std::string>();
    }
    // Only the three repository addresses get a trailing slash, because file names are appended to
    // them directly; the per-platform update addresses are used whole by update_target.
    a.application_data = with_slash(a.application_data);
    a.model_repository = with_slash(a.model_repository);
    a.update_repository = with_slash(a.update_repository);
    return a;
}

// Throws FileMissingError when the catalogue is absent and ConfigError when it is not a parsable
// JSON object.
ModelJson load_shipped_catalogue(const fs::path& base) {
    const fs::path file = resource_file(base, SHIPPED_CATALOGUE);
    if (!exists_file(file)) throw FileMissingError("the model catalogue " + file.string() + " is missing");
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    ModelJson j;
    try {
        j = ModelJson::parse(ss.str());
    } catch (const nlohmann::json::exception& e) {
        throw ConfigError(file.string() + " is not valid JSON: " + e.what());
    }
    if (!j.is_object()) throw ConfigError(file.string() + " is not a JSON object");
    // no remote source of versions: the running one is the latest known
    j["current_version"] = PATCH;
    j["current_version_mac"] = PATCH_MAC;
    j["current_version_linux"] = PATCH_LINUX;
    return j;
}

// macOS and Linux have their own keys; every other OsKind reads "current_version". A missing or
// non-text value throws ConfigError.
std::string latest_version(const ModelJson& catalogue, OsKind os) {
    const char* key = os == OsKind::MacOS ? "current_version_mac"
                      : os == OsKind::Linux ? "current_version_linux"
                                            : "current_version";
    const auto it = catalogue.find(key);
    if (it == catalogue.end() || !it->is_string())
        throw ConfigError(std::string("the download catalogue has no text \"") + key + "\"");
    return it->get<std::string>();
}

// Works on a copy, so the catalogue is untouched; when both lists hold a name, the mdx23c value
// replaces the MDX-Net one.
ModelJson mdx_download_list(const ModelJson& catalogue) {
    ModelJson merged = object_or_empty(catalogue, "mdx_download_list");
    for (const auto& [name, value] : object_or_empty(catalogue, "mdx23c_download_list").items()) merged[name] = value;
    return merged;
}

// Unsafe entries are collected in refused instead of throwing, so one bad entry does not hide the
// rest. A name enters names only when its model file is absent from the architecture's folder.
DownloadListFill download_list_fill(const ModelJson& catalogue, ModelArch arch, const fs::path& base) {
    const ModelFolders f(base);
    DownloadListFill out;
    switch (arch) {
        case ModelArch::Tarn:
            for (const auto& [name, value] : object_or_empty(catalogue, "tarn_download_list").items()) {
                if (!value.is_string() || !is_safe_catalogue_file_name(value.get<std::string>())) {
                    out.refused.push_back(name);
                    continue;
                }
                if (!exists_file(f.tarn_models / value.get<std::string>())) out.names.push_back(name);
            }
            break;
        case ModelArch::Mdx: {
            const ModelJson mdx = mdx_download_list(catalogue);
            for (const auto& [name, value] : mdx.items()) {
                const auto m = mdx_file_of(value);
                if (!m || !is_safe_catalogue_file_name(m->file) ||
                    (m->config && !is_safe_catalogue_file_name(*m->config))) {
                    out.refused.push_back(name);
                    continue;
                }
                // A missing MDX configuration is recorded even when the model file itself is
                // already present.
                if (m->config && !exists_file(f.mdx_c_config_dir / *m->config)) out.configs_missing.push_back(*m->config);
                if (!exists_file(f.mdx_models / m->file)) out.names.push_back(name);
            }
            break;
        }
        case ModelArch::Demucs: {
            std::set<std::string> seen;
            for (const auto& [name, files] : object_or_empty(catalogue, "demucs_download_list").items()) {
                const fs::path folder = is_newer_demucs(name) ? f.demucs_newer_repo : f.demucs_models;
                // A Demucs entry needs a non-empty object mapping each file name to an https
                // address; one bad pair refuses the whole entry.
                bool ok = files.is_object() && !files.empty();
                bool missing = false;
                if (ok) {
                    for (const auto& [file, address] : files.items()) {
                        if (!is_safe_catalogue_file_name(file) || !address.is_string() ||
                            !is_https_address(address.get<std::string>())) {
                            ok = false;
                            break;
                        }
                        if (!exists_file(folder / file)) missing = true;
                    }
                }
                if (!ok) {
                    out.refused.push_back(name);
                    continue;
                }
                // The entry is listed when any of its files is absent; seen keeps each name at
                // most once.
                if (missing && seen.insert(name).second) out.names.push_back(name);
            }
            break;
        }
    }
    return out;
}

// Returns an empty plan for the sentinel, an empty name or a name not in the list, but throws
// UnsafeCatalogueEntry for a listed entry with an unsafe name or address, so nothing unsafe is
// ever fetched.
DownloadPlan download_model_select(const ModelJson& catalogue, const std::string& name, ModelArch arch,
                                   const fs::path& base, const OnlineAddresses& addresses) {
    DownloadPlan plan;
    if (name == NO_NEW_MODELS_TEXT || name.empty()) return plan;
    const ModelFolders f(base);
    // URL is the repository address plus the file name, relying on the slash added by
    // load_online_addresses; the digest is nullopt when model_sha256 publishes none.
    auto single = [&](const std::string& file, const fs::path& folder) {
        check_catalogue_file_name(file);
        if (!is_https_address(addresses.NORMAL_REPO()))
            throw UnsafeCatalogueEntry("the model repository address is not https://: " + addresses.NORMAL_REPO());
        plan.items.push_back({folder / file, addresses.NORMAL_REPO() + file, published_model_digest(catalogue, file)});
    };
    switch (arch) {
        case ModelArch::Tarn: {
            const ModelJson& list = object_or_empty(catalogue, "tarn_download_list");
            const auto it = list.find(name);
            if (it == list.end()) return plan;
            if (!it->is_string()) throw UnsafeCatalogueEntry("catalogue entry \"" + name + "\" names no file");
            single(it->get<std::string>(), f.tarn_models);
            break;
        }
        case ModelArch::Mdx: {
            const ModelJson list = mdx_download_list(catalogue);
            const auto it = list.find(name);
            if (it == list.end()) return plan;
            const auto m = mdx_file_of(*it);
            if (!m) throw UnsafeCatalogueEntry("catalogue entry \"" + name + "\" names no file");
            single(m->file, f.mdx_models);
            break;
        }
        case ModelArch::Demucs: {
            const ModelJson& list = object_or_empty(catalogue, "demucs_download_list");
            const auto it = list.find(name);
            if (it == list.end() || !it->is_object()) return plan;
            const bool newer = is_newer_demucs(name);
            for (const auto& [file, address] : it->items()) {
                check_catalogue_file_name(file);
                if (!address.is_string() || !is_https_address(address.get<std::string>()))
                    throw UnsafeCatalogueEntry("catalogue address of \"" + file + "\" is not https://");
                DownloadItem item{(newer ? f.demucs_newer_repo : f.demucs_models) / file, address.get<std::string>(),
                                  published_model_digest(catalogue, file)};
                if (newer) {
                    plan.items.push_back(std::move(item));
                } else {
                    // Older Demucs models keep a single file, so after the loop the plan holds
                    // only the pair visited last.
                    plan.items.assign(1, std::move(item));  // the last pair wins
                }
            }
            // Only v3/v4 plans, which hold several files, are marked queued.
            plan.queued = newer;
            break;
        }
    }
    return plan;
}

// Windows gets an installer URL of the update repository plus "<latest>.exe", saved under base;
// the name is checked because it is joined to base. macOS and Linux get only their configured
// address and an empty path.
UpdateTarget update_target(const std::string& latest, OsKind os, bool arm, const fs::path& base,
                           const OnlineAddresses& addresses) {
    switch (os) {
        case OsKind::Windows:
            check_catalogue_file_name(latest + ".exe");
            return {addresses.UPDATE_REPO() + latest + ".exe", base / (latest + ".exe")};
        case OsKind::MacOS: return {arm ? addresses.update_mac_arm : addresses.update_mac_x86_64, {}};
        case OsKind::Linux: return {addresses.update_linux, {}};
    }
    return {};
}

namespace {

// `text` lower-cased when it is `digits` hex digits.
std::optional<std::string> hex_digits(std::string text, std::size_t digits) {
    // Example: ("ABcd", 4) gives "abcd"; ("abc", 4) or ("abcg", 4) gives nullopt.
    if (text.size() != digits) return std::nullopt;
    for (char& c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Any missing table, missing key, non-text value or value that is not 64 hex digits gives nullopt,
// so a malformed digest counts as unpublished.
std::optional<std::string> published_digest(const ModelJson& catalogue, const char* table_key, const std::string& key) {
    const auto table = catalogue.find(table_key);
    if (table == catalogue.end() || !table->is_object()) return std::nullopt;
    const auto it = table->find(key);
    if (it == table->end() || !it->is_string()) return std::nullopt;
    return hex_digits(it->get<std::string>(), 64);
}

}  // namespace

std::optional<std::string> published_update_digest(const ModelJson& catalogue, const std::string& latest) {
    return published_digest(catalogue, "update_sha256", latest);
}

std::optional<std::string> published_model_digest(const ModelJson& catalogue, const std::string& file_name) {
    return published_digest(catalogue, "model_sha256", file_name);
}

// Example: "model-1a2b3c4d.th" has stem "model-1a2b3c4d" of 14 characters; stem[5] is '-', so
// "1a2b3c4d" is returned. The stem must be at least 10 characters, leaving at least one character
// before the dash.
std::optional<std::string> name_digest_prefix(std::string_view file_name) {
    constexpr std::string_view ext = ".th";
    if (!file_name.ends_with(ext)) return std::nullopt;
    const std::string_view stem = file_name.substr(0, file_name.size() - ext.size());
    if (stem.size() < 10 || stem[stem.size() - 9] != '-') return std::nullopt;
    return hex_digits(std::string(stem.substr(stem.size() - 8)), 8);
}

// With neither a published digest nor a name prefix the file is accepted without hashing. Both
// comparisons use lower-case hex, since file_sha256 and hex_digits both produce it. Either
// mismatch throws DigestMismatchError.
void check_download_digest(const fs::path& file, const std::string& file_name, const std::optional<std::string>& sha256) {
    const std::optional<std::string> prefix = name_digest_prefix(file_name);
    if (!sha256 && !prefix) return;
    const std::string digest = file_sha256(file);
    if (sha256 && digest != *sha256)
        throw DigestMismatchError("SHA-256 of the downloaded " + file_name + " is " + digest + ", the catalogue publishes " +
                                  *sha256 + "; the file was not kept");
    if (prefix && digest.compare(0, prefix->size(), *prefix) != 0)
        throw DigestMismatchError("SHA-256 of the downloaded " + file_name + " is " + digest + ", its name says it begins with " +
                                  *prefix + "; the file was not kept");
}

// Reads in 64 KiB chunks. The final short read sets failbit but still reports its byte count
// through gcount, so the tail is hashed; bad() then separates a real read error from end of file.
// The context is freed before any throw.
std::string file_sha256(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw FileMissingError("cannot read " + file.string());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        throw SonarisError("SHA-256 is not available");
    }
    std::array<char, 1 << 16> buf{};
    while (in) {
        in.read(buf.data(), buf.size());
        if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    const bool failed = in.bad();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    if (failed) throw FileMissingError("cannot read " + file.string());
    // Two lower-case hex characters per digest byte, 64 characters for SHA-256.
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// Order matters: Tarn Arc is tested first, then MDX names; everything else is Demucs, with any
// "v3" or "v4" in the name (a looser test than is_newer_demucs) selecting the newer folder.
fs::path manual_target_folder(const std::string& name, const fs::path& base) {
    const ModelFolders f(base);
    if (contains(name, "Tarn Arc")) return f.tarn_models;
    if (contains(name, "MDX-Net") || contains(name, "MDX23C Model")) return f.mdx_models;
    return contains(name, "v3") || contains(name, "v4") ? f.demucs_newer_repo : f.demucs_models;
}

std::vector<ManualEntry> manual_download_entries(const ModelJson& catalogue, const fs::path& base,
                                                 const OnlineAddresses& addresses) {
    const ModelFolders f(base);
    std::vector<ManualEntry> out;
    // Names come from download_list_fill, so each has a safe file name that is missing, and its
    // list value is known to be a string.
    for (const auto& name : download_list_fill(catalogue, ModelArch::Tarn, base).names) {
        const std::string file = catalogue["tarn_download_list"][name].get<std::string>();
        out.push_back({name, ModelArch::Tarn, {addresses.NORMAL_REPO() + file}, manual_target_folder(name, base), {}});
    }
    const ModelJson mdx = mdx_download_list(catalogue);
    for (const auto& [name, value] : mdx.items()) {
        const auto m = mdx_file_of(value);
        if (!m || !is_safe_catalogue_file_name(m->file) || (m->config && !is_safe_catalogue_file_name(*m->config)))
            continue;
        if (exists_file(f.mdx_models / m->file)) continue;
        std::optional<std::string> config;
        // The configuration is offered only when its file is absent.
        if (m->config && !exists_file(f.mdx_c_config_dir / *m->config)) config = m->config;
        out.push_back({name, ModelArch::Mdx, {addresses.NORMAL_REPO() + m->file}, manual_target_folder(name, base), config});
    }
    for (const auto& [name, files] : object_or_empty(catalogue, "demucs_download_list").items()) {
        if (!files.is_object()) continue;
        ManualEntry e{name, ModelArch::Demucs, {}, manual_target_folder(name, base), {}};
        // Demucs links are gathered from every safe pair without looking at the folders; an entry
        // is kept when at least one link survives.
        for (const auto& [file, address] : files.items())
            if (address.is_string() && is_https_address(address.get<std::string>()) && is_safe_catalogue_file_name(file))
                e.links.push_back(address.get<std::string>());
        if (!e.links.empty()) out.push_back(std::move(e));
    }
    return out;
}

// Returns each distinct tarn_model_param name whose "<name>.json" parameter file is absent, in
// first-seen order. Non-object entries, missing or non-text params and unsafe names are skipped.
std::vector<std::string> missing_tarn_params(const ModelJson& tarn_table, const fs::path& base) {
    const ModelFolders f(base);
    std::vector<std::string> out;
    std::set<std::string> seen;
    if (!tarn_table.is_object()) return out;
    for (const auto& [hash, entry] : tarn_table.items()) {
        if (!entry.is_object()) continue;
        const auto it = entry.find("tarn_model_param");
        if (it == entry.end() || !it->is_string()) continue;
        const std::string name = it->get<std::string>();
        if (!is_safe_catalogue_file_name(name + ".json")) continue;
        if (exists_file(param_set_file(f, name + ".json"))) continue;
        if (seen.insert(name).second) out.push_back(name);
    }
    return out;
}

}  // namespace snx
