#pragma once
// The download catalogue of the remote model repository and the rules the Download
// Center follows with it: where the repository and the application data are (addresses
// the user can change), which models a catalogue offers that are not installed yet, where
// each file goes and from which address, and which names are refused because they could
// leave the model folders. No network and no Qt here.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/model_data.h"
#include "core/startup.h"

namespace snx {

enum class ModelArch { Tarn = 0, Mdx = 1, Demucs = 2 };

// "Tarn Arc", "MDX-Net", "Demucs".
std::string_view arch_value(ModelArch arch);
std::optional<ModelArch> arch_from_value(std::string_view value);

// A catalogue entry or address the program will not use.
class UnsafeCatalogueEntry : public SonarisError {
public:
    using SonarisError::SonarisError;
    const char* kind() const noexcept override { return "UnsafeCatalogueEntry"; }
};
// A downloaded file whose SHA-256 digest is not the one published for it.
class DigestMismatchError : public SonarisError {
public:
    using SonarisError::SonarisError;
    const char* kind() const noexcept override { return "DigestMismatchError"; }
};

// Remote addresses. Every base address ends with "/"; the documents below the
// application-data base have fixed relative paths.
struct OnlineAddresses {
    // Empty: no remote application-data location; the catalogue shipped with the program
    // (SHIPPED_CATALOGUE) is used and the model tables stay as they are.
    std::string application_data;
    std::string model_repository = "https://models.example.invalid/models/";
    std::string update_repository = "https://models.example.invalid/updates/";
    std::string update_mac_arm = "https://models.example.invalid/updates/mac-arm64.dmg";
    std::string update_mac_x86_64 = "https://models.example.invalid/updates/mac-x86_64.dmg";
    std::string update_linux = "https://models.example.invalid/updates/linux.html";

    std::string DOWNLOAD_CHECKS() const { return application_data + "filelists/download_checks.json"; }
    std::string BULLETIN_CHECK() const { return application_data + "bulletin.txt"; }
    std::string TARN_MODEL_DATA_LINK() const { return application_data + "tarn_model_data/model_data_new.json"; }
    std::string MDX_MODEL_DATA_LINK() const { return application_data + "mdx_model_data/model_data_new.json"; }
    std::string MDX_MODEL_NAME_DATA_LINK() const { return application_data + "mdx_model_data/model_name_mapper.json"; }
    std::string DEMUCS_MODEL_NAME_DATA_LINK() const {
        return application_data + "demucs_model_data/model_name_mapper.json";
    }
    std::string MDX23_CONFIG_CHECKS() const { return application_data + "mdx_model_data/mdx_c_configs/"; }
    // Tarn band parameter sets a model table names but the program lacks.
    std::string TARN_MODEL_PARAMS() const { return application_data + "tarn_model_data/modelparams/"; }
    bool has_application_data() const { return !application_data.empty(); }
    const std::string& NORMAL_REPO() const { return model_repository; }
    const std::string& UPDATE_REPO() const { return update_repository; }
};

// gui_data/online_sources.json: the keys "application_data", "model_repository",
// "update_repository", "update_mac_arm", "update_mac_x86_64" and "update_linux" replace the
// defaults (a missing base's trailing "/" is added). Missing file: the defaults. Throws
// ConfigError for a malformed file or an address that is not https://.
inline constexpr const char* ONLINE_SOURCES_FILE = "gui_data/online_sources.json";
OnlineAddresses load_online_addresses(const std::filesystem::path& base);

// The catalogue shipped with the program (read-only data): public sources of models, used
// when no application-data location is set. Its version fields are those of the running
// program: it carries no news of updates.
inline constexpr const char* SHIPPED_CATALOGUE = "gui_data/model_catalogue.json";
// Reads the shipped catalogue below `base` or the program's read-only folder. Throws
// FileMissingError or ConfigError.
ModelJson load_shipped_catalogue(const std::filesystem::path& base);

// Addresses must be https:// with a host.
bool is_https_address(std::string_view url);

// A file name from the catalogue: a single component (no '/' or '\\', not absolute),
// without "..", NUL or control characters. Throws UnsafeCatalogueEntry naming it otherwise.
void check_catalogue_file_name(std::string_view name);
bool is_safe_catalogue_file_name(std::string_view name);

// Latest patch names by system.
std::string latest_version(const ModelJson& catalogue, OsKind os);

// The MDX-Net list with the MDX23C entries merged in (theirs override equal names).
ModelJson mdx_download_list(const ModelJson& catalogue);

// What the Download Center offers for one architecture: display names of models with a
// file missing locally, in catalogue order; entries with unsafe names are left out and
// named in `refused`. For MDX23C entries whose configuration file is missing locally the
// (configuration name) is added to `configs_missing` (the caller fetches them, then the
// entry is offered). An empty list is shown as the single NO_NEW_MODELS entry by the view.
struct DownloadListFill {
    std::vector<std::string> names;
    std::vector<std::string> configs_missing;
    std::vector<std::string> refused;
};
DownloadListFill download_list_fill(const ModelJson& catalogue, ModelArch arch, const std::filesystem::path& base);

// One file to fetch.
struct DownloadItem {
    std::filesystem::path target;
    std::string address;
    std::optional<std::string> sha256;  // published full digest, lower-case hex
};
// The pending download of a list choice: one item, or for the newer Demucs models several
// (`queued`). Empty: nothing chosen.
struct DownloadPlan {
    std::vector<DownloadItem> items;
    bool queued = false;
    bool empty() const { return items.empty(); }
};
// download_model_select: the plan for a display name (NO_NEW_MODELS and unknown names give
// an empty plan). Throws UnsafeCatalogueEntry for file names that could leave the model
// folders or addresses that are not https://.
DownloadPlan download_model_select(const ModelJson& catalogue, const std::string& name, ModelArch arch,
                                   const std::filesystem::path& base, const OnlineAddresses& addresses);

// The update download for the system (`arm`: an ARM Mac). The installer is fetched into
// the base folder on Windows; on macOS and Linux the address is opened in the browser.
struct UpdateTarget {
    std::string address;
    std::filesystem::path target;  // empty where nothing is downloaded
};
UpdateTarget update_target(const std::string& latest, OsKind os, bool arm, const std::filesystem::path& base,
                           const OnlineAddresses& addresses);
// SHA-256 the catalogue publishes for the installer of `latest`: the text under
// "update_sha256" → latest, lower-case hex; none when absent or malformed.
std::optional<std::string> published_update_digest(const ModelJson& catalogue, const std::string& latest);
// Lower-case hex SHA-256 of a file. Throws FileMissingError when it cannot be read.
std::string file_sha256(const std::filesystem::path& file);

// SHA-256 the catalogue publishes for a model file: "model_sha256" → file name, 64 hex
// digits (returned lower-case); none when absent or malformed.
std::optional<std::string> published_model_digest(const ModelJson& catalogue, const std::string& file_name);
// The Demucs project names its weight files "<signature>-<first 8 hex digits of the
// file's SHA-256>.th": those digits (lower-case), or none for other names.
std::optional<std::string> name_digest_prefix(std::string_view file_name);
// Checks a downloaded file (`file`, perhaps still under a temporary name) meant to be
// stored as `file_name`: against the full digest when one is published, and against the
// digest prefix its name carries. Throws DigestMismatchError naming both digests.
void check_download_digest(const std::filesystem::path& file, const std::string& file_name,
                           const std::optional<std::string>& sha256);

// Entries for the manual download window.
struct ManualEntry {
    std::string name;
    ModelArch arch;
    // (label suffix, address) per file: one "Open Link to Model" button each.
    std::vector<std::string> links;
    std::filesystem::path folder;     // where the files go
    std::optional<std::string> config; // MDX23C configuration to fetch first when missing
};
std::vector<ManualEntry> manual_download_entries(const ModelJson& catalogue, const std::filesystem::path& base,
                                                 const OnlineAddresses& addresses);
// The folder for a display name: Tarn, MDX-Net/MDX23C, newer Demucs ("v3"/"v4") or Demucs.
std::filesystem::path manual_target_folder(const std::string& name, const std::filesystem::path& base);

// Band parameter sets named by a Tarn model table ("tarn_model_param" values) and missing in
// lib_v5/tarn_network/modelparams, each name once (unsafe names left out).
std::vector<std::string> missing_tarn_params(const ModelJson& tarn_table, const std::filesystem::path& base);

}  // namespace snx
