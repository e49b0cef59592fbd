// Stem vocabulary, model folders, model tables, the folder scan and model hashing.

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <unordered_map>

#include <openssl/evp.h>

#include "core/constants.h"
#include "core/errors.h"
#include "core/model_data.h"
#include "core/startup.h"

namespace snx {

namespace fs = std::filesystem;

// ---- stems ------------------------------------------------------------------------------

std::string secondary_stem(std::string_view stem_in) {
    // The stem is copied so an empty one can be replaced: it becomes NO_STEM and is then handled
    // by the stripping branch below, like any other name that already carries that marker.
    std::string stem(stem_in);
    if (stem.empty()) stem = std::string(NO_STEM);
    // Each named pair maps both ways (vocals and instrumental, lead and backing vocals, primary
    // and secondary), so applying the function twice gives back the input for these stems.
    if (stem == VOCAL_STEM) return std::string(INST_STEM);
    if (stem == INST_STEM) return std::string(VOCAL_STEM);
    if (stem == LEAD_VOCAL_STEM) return std::string(BV_VOCAL_STEM);
    if (stem == BV_VOCAL_STEM) return std::string(LEAD_VOCAL_STEM);
    if (stem == PRIMARY_STEM) return std::string(SECONDARY_STEM);
    // The two are complements of each other; without this the secondary side of an
    // ensemble would pair with "No Secondary Stem".
    if (stem == SECONDARY_STEM) return std::string(PRIMARY_STEM);
    // A stem that already carries the NO_STEM marker has every occurrence removed, so NO_STEM +
    // VOCAL_STEM gives back VOCAL_STEM. Together with the prefixing at the end, this makes the
    // function its own inverse for stems outside the named pairs.
    if (stem.find(NO_STEM) != std::string::npos) {
        std::string out;
        for (std::size_t i = 0; i < stem.size();) {
            // compare clamps the length at the end of the string, so a partial marker near the end
            // fails the match and its characters are copied to the output one at a time.
            if (stem.compare(i, NO_STEM.size(), NO_STEM) == 0) {
                i += NO_STEM.size();
            } else {
                out += stem[i++];
            }
        }
        return out;
    }
    return std::string(NO_STEM) + stem;
}

// A function-local static is built once, on the first call, and the language makes that first
// build thread-safe. The returned reference stays valid for the rest of the program, and every
// other table below uses the same pattern.
const std::vector<std::string>& instrument_stems() {
    static const std::vector<std::string> v = {
        std::string(VOCAL_STEM),  std::string(INST_STEM),      std::string(OTHER_STEM),
        std::string(BASS_STEM),   std::string(DRUM_STEM),      std::string(GUITAR_STEM),
        std::string(PIANO_STEM),  std::string(SYNTH_STEM),     std::string(STRINGS_STEM),
        std::string(WOODWINDS_STEM), std::string(BRASS_STEM),  std::string(WIND_INST_STEM)};
    return v;
}

const std::vector<std::string>& demucs_2_source() {
    static const std::vector<std::string> v = {"instrumental", "vocals"};
    return v;
}
const std::vector<std::string>& demucs_4_source() {
    static const std::vector<std::string> v = {"drums", "bass", "other", "vocals"};
    return v;
}
// Maps each stem name to its index among the two sources listed in demucs_2_source: instrumental
// is 0 and vocals is 1.
const std::map<std::string, int>& demucs_2_source_map() {
    static const std::map<std::string, int> m = {{std::string(INST_STEM), 0}, {std::string(VOCAL_STEM), 1}};
    return m;
}
const std::map<std::string, int>& demucs_4_source_map() {
    static const std::map<std::string, int> m = {{std::string(BASS_STEM), 0},
                                                 {std::string(DRUM_STEM), 1},
                                                 {std::string(OTHER_STEM), 2},
                                                 {std::string(VOCAL_STEM), 3}};
    return m;
}
// `auto m6 =` copies the four-source map, so adding guitar (4) and piano (5) leaves the map
// returned by demucs_4_source_map unchanged.
const std::map<std::string, int>& demucs_6_source_map() {
    static const std::map<std::string, int> m = [] {
        auto m6 = demucs_4_source_map();
        m6[std::string(GUITAR_STEM)] = 4;
        m6[std::string(PIANO_STEM)] = 5;
        return m6;
    }();
    return m;
}
const std::vector<std::string>& demucs_4_stem_secondary_order() {
    static const std::vector<std::string> v = {std::string(BASS_STEM), std::string(DRUM_STEM),
                                               std::string(OTHER_STEM), std::string(VOCAL_STEM)};
    return v;
}

// The tags are checked from v1 to v4, and each match overwrites the earlier result, so the last
// matching tag wins. A name containing both the v1 and v3 tags gives "v3", and a name with no tag
// gives "v4".
std::string demucs_version_of(std::string_view model_name) {
    std::string version = "v4";
    const std::pair<std::string_view, const char*> tags[] = {
        {DEMUCS_V1_TAG, "v1"}, {DEMUCS_V2_TAG, "v2"}, {DEMUCS_V3_TAG, "v3"}, {DEMUCS_V4_TAG, "v4"}};
    for (const auto& [tag, v] : tags)
        if (model_name.find(tag) != std::string_view::npos) version = v;
    return version;
}

// ---- folders and tables -------------------------------------------------------------------

bool is_safe_model_file_name(std::string_view name) {
    // Rejects names that would not stay a single entry inside their folder: empty, ".", "..", or
    // any name with a path separator or NUL. On Windows a colon is rejected too, because it can
    // name a drive or a file stream.
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\\' || c == '\0') return false;
#ifdef _WIN32
        if (c == ':') return false;
#endif
    }
    return true;
}

// Members are initialised in their order of declaration, not the order of this list. The hash
// folders are built from tarn_models, mdx_models and demucs_models, and mdx_c_config_dir is built
// from mdx_hash_dir, so those members must be declared before the ones that use them.
ModelFolders::ModelFolders(const fs::path& base)
    : tarn_models(base / layout::TARN_MODELS),
      mdx_models(base / layout::MDX_MODELS),
      demucs_models(base / layout::DEMUCS_MODELS),
      demucs_newer_repo(base / layout::DEMUCS_NEWER_REPO),
      tarn_hash_dir(tarn_models / MODEL_DATA_FOLDER),
      mdx_hash_dir(mdx_models / MODEL_DATA_FOLDER),
      demucs_hash_dir(demucs_models / MODEL_DATA_FOLDER),
      mdx_c_config_dir(mdx_hash_dir / MDX_C_CONFIG_FOLDER),
      model_params(base / layout::MODEL_PARAMS),
      denoiser_model(tarn_models / DENOISER_MODEL_FILE),
      deverber_model(tarn_models / DEVERBER_MODEL_FILE) {}

// A missing file raises FileMissingError, while an unreadable file or bad JSON raises ConfigError,
// so callers can tell the two apart. The whole file is read into memory before parsing, and only a
// top-level JSON object is accepted; an array or a scalar is rejected.
ModelJson load_model_hash_data(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) throw FileMissingError("model table " + path.string() + " does not exist");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError("cannot open model table " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    // bad() reports a real read failure. Reaching the end of the file, or an empty file, only
    // affects the string stream, so such a file goes on to the parser.
    if (in.bad()) throw ConfigError("cannot read model table " + path.string());
    ModelJson j;
    try {
        j = ModelJson::parse(ss.str());
    } catch (const nlohmann::json::exception& e) {
        throw ConfigError("model table " + path.string() + " is not valid JSON: " + e.what());
    }
    if (!j.is_object()) throw ConfigError("model table " + path.string() + " is not a JSON object");
    return j;
}

// Only SonarisError and its subclasses are swallowed and turned into an empty object, on which
// lookups find nothing. Any other exception still reaches the caller.
ModelJson load_model_table_or_empty(const fs::path& path) {
    try {
        return load_model_hash_data(path);
    } catch (const SonarisError&) {
        return ModelJson::object();
    }
}

// Each of the four tables is loaded on its own, so a missing or broken table leaves only that
// member empty while the others still load.
ModelTables ModelTables::load(const fs::path& base) {
    ModelFolders f(base);
    ModelTables t;
    t.tarn_hash_data = load_model_table_or_empty(f.tarn_hash_dir / MODEL_DATA_TABLE);
    t.mdx_hash_data = load_model_table_or_empty(f.mdx_hash_dir / MODEL_DATA_TABLE);
    t.mdx_name_select_mapper = load_model_table_or_empty(f.mdx_hash_dir / MODEL_NAME_MAPPER);
    t.demucs_name_select_mapper = load_model_table_or_empty(f.demucs_hash_dir / MODEL_NAME_MAPPER);
    return t;
}

namespace {

// The name must be longer than the suffix, so a file named exactly ".pth" is not taken. This also
// guarantees that removing the suffix in model_display_names leaves at least one character.
bool has_suffix(const std::string& s, std::string_view suf) { return s.size() > suf.size() && s.ends_with(suf); }

// The display name of the first mapper entry whose key contains `name`.
std::string mapped_name(const ModelJson& mapper, const std::string& name) {
    // A mapper that is not an object, for example a table that failed to load, leaves the name
    // unchanged.
    if (!mapper.is_object()) return name;
    // This matches a substring of the key, not the whole key: the name "abc" matches the key
    // "x-abc-y". The first matching key in the object's iteration order wins, and keys whose value
    // is not a string are skipped.
    for (auto it = mapper.begin(); it != mapper.end(); ++it)
        if (it.key().find(name) != std::string::npos && it.value().is_string()) return it.value().get<std::string>();
    return name;
}

}  // namespace

// Returns bare file names, not paths. A missing or unreadable folder gives an empty list, and an
// error during iteration stops the scan but keeps the names already gathered. An entry whose type
// cannot be read is skipped, and symlinks count when they lead to a regular file. The sort makes
// the order the same on every file system.
std::vector<std::string> files_in_folder(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        if (it->is_regular_file(ec2)) names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Builds references of the form "<method><separator><name>", listing all Tarn names first, then
// MDX, then Demucs, each in the order stored.
std::vector<std::string> AvailableModels::ensemble_model_list() const {
    std::vector<std::string> out;
    for (const auto& n : tarn) out.push_back(std::string(TARN_ARCH_REF) + std::string(MODEL_REF_SEPARATOR) + n);
    for (const auto& n : mdx) out.push_back(std::string(MDX_ARCH_TYPE) + std::string(MODEL_REF_SEPARATOR) + n);
    for (const auto& n : demucs) out.push_back(std::string(DEMUCS_ARCH_TYPE) + std::string(MODEL_REF_SEPARATOR) + n);
    return out;
}

// Each folder keeps only its own extensions: .pth for Tarn; .onnx or .ckpt for MDX; .ckpt, .gz or
// .th for Demucs; and .yaml in the newer Demucs repository. The names are moved out of the
// temporary lists, and each list stays sorted.
ModelFiles scan_model_files(const fs::path& base) {
    const ModelFolders f(base);
    ModelFiles m;
    for (auto& n : files_in_folder(f.tarn_models))
        if (has_suffix(n, ".pth")) m.tarn.push_back(std::move(n));
    for (auto& n : files_in_folder(f.mdx_models))
        if (has_suffix(n, ".onnx") || has_suffix(n, ".ckpt")) m.mdx.push_back(std::move(n));
    for (auto& n : files_in_folder(f.demucs_models))
        if (has_suffix(n, ".ckpt") || has_suffix(n, ".gz") || has_suffix(n, ".th")) m.demucs.push_back(std::move(n));
    for (auto& n : files_in_folder(f.demucs_newer_repo))
        if (has_suffix(n, ".yaml")) m.demucs_yaml.push_back(std::move(n));
    return m;
}

AvailableModels model_display_names(const ModelFiles& files, const ModelTables& tables) {
    AvailableModels m;
    // Removes the four characters of ".pth". This assumes every Tarn name passed the suffix filter
    // in scan_model_files, so "model.pth" becomes "model".
    for (const auto& n : files.tarn) m.tarn.push_back(n.substr(0, n.size() - 4));
    for (const auto& n : files.mdx)
        m.mdx.push_back(mapped_name(tables.mdx_name_select_mapper, has_suffix(n, ".onnx") ? n.substr(0, n.size() - 5) : n));
    // Demucs checkpoints come first, then the YAML names. stem() removes only the last extension,
    // so "a.b.th" is looked up as "a.b".
    for (const auto* v : {&files.demucs, &files.demucs_yaml})
        for (const auto& n : *v)
            m.demucs.push_back(mapped_name(tables.demucs_name_select_mapper, fs::path(n).stem().string()));
    return m;
}

// Scans the folders and maps the results in one step. Each call rescans the disk.
AvailableModels scan_available_models(const fs::path& base, const ModelTables& tables) {
    return model_display_names(scan_model_files(base), tables);
}

// ---- hashing ------------------------------------------------------------------------------

std::string md5_file_tail(const fs::path& path, std::uintmax_t tail_bytes) {
    std::error_code ec;
    // The size is taken once, before opening. It fixes how many bytes are hashed even if the file
    // changes afterwards.
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) throw ModelFileError("cannot read model file " + path.string() + ": " + ec.message());
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ModelFileError("cannot open model file " + path.string());
    // Hashes only the last tail_bytes of the file. For example, a 10 MiB file with a 1 MiB tail
    // starts at 9 MiB, and a file no larger than the tail is hashed whole from offset 0.
    const std::uintmax_t start = size > tail_bytes ? size - tail_bytes : 0;
    in.seekg(static_cast<std::streamoff>(start));

    // The context is freed by EVP_MD_CTX_free on every path, including each throw below.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1)
        throw ModelFileError("cannot start the MD5 digest for " + path.string());
    std::vector<char> buf(1 << 20);
    std::uintmax_t left = size - start;
    // Reads exactly size - start bytes in chunks of at most 1 MiB. If the file shrank since
    // file_size, a read returns nothing and this throws instead of hashing a short tail; bytes
    // added after that call are ignored.
    while (left > 0) {
        const auto want = static_cast<std::streamsize>(std::min<std::uintmax_t>(left, buf.size()));
        in.read(buf.data(), want);
        const std::streamsize got = in.gcount();
        if (got <= 0) throw ModelFileError("cannot read model file " + path.string());
        EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(got));
        left -= static_cast<std::uintmax_t>(got);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md.get(), digest, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Writes each digest byte as two lowercase hex digits, high nibble first, so the 16-byte MD5
    // digest becomes 32 characters.
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// entries maps a normalised path to a shared future, which may still be pending while its owner
// hashes the file. computed counts only hashes that finished successfully through get();
// remember() does not add to it.
struct ModelHashCache::Impl {
    mutable std::mutex mutex;
    std::unordered_map<std::string, std::shared_future<std::string>> entries;
    std::atomic<std::size_t> computed{0};
};

std::shared_ptr<ModelHashCache::Impl> ModelHashCache::make_impl() { return std::make_shared<Impl>(); }

// One cache per process, built on first use.
ModelHashCache& ModelHashCache::global() {
    static ModelHashCache cache;
    return cache;
}

namespace {
// The path is made absolute and then normalised lexically, so "models/a.pth" and
// "./models/../models/a.pth" share one entry. Symlinks are not resolved, so two links to the same
// file get separate entries. If absolute() fails, the given path is normalised as it is.
std::string cache_key(const fs::path& p) {
    std::error_code ec;
    auto abs = fs::absolute(p, ec);
    return (ec ? p : abs).lexically_normal().string();
}
}  // namespace

// The first caller for a key becomes the owner: it inserts a pending future while holding the
// lock. Later callers copy that future, even while the hash is still running, and wait on it, so
// each file is hashed at most once at a time.
std::string ModelHashCache::get(const fs::path& path) {
    const std::string key = cache_key(path);
    std::promise<std::string> promise;
    std::shared_future<std::string> future;
    bool owner = false;
    {
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->entries.find(key);
        if (it != impl_->entries.end()) {
            future = it->second;
        } else {
            future = promise.get_future().share();
            impl_->entries.emplace(key, future);
            owner = true;
        }
    }
    if (owner) {
        // Hash outside the lock: other paths are not held up, and callers for this
        // path wait on the future instead of hashing again.
        try {
            std::string h = md5_file_tail(path);
            impl_->computed.fetch_add(1);
            promise.set_value(std::move(h));
        } catch (...) {
            {
                // The entry is erased before the exception is stored. A call arriving after the
                // failure therefore finds no entry and hashes again, instead of receiving the
                // cached failure. Callers already waiting still get this exception.
                std::lock_guard lock(impl_->mutex);
                impl_->entries.erase(key);
            }
            promise.set_exception(std::current_exception());
        }
    }
    // Blocks until the owner finishes. It returns the hash, or rethrows the error the owner
    // stored.
    return future.get();
}

bool ModelHashCache::contains(const fs::path& path) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->entries.find(cache_key(path));
    // A pending entry counts as absent. A failed entry is erased before it becomes ready, so a
    // ready entry can only hold a hash.
    return it != impl_->entries.end() &&
           it->second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Stores an already-finished future and overwrites any entry for the path, even one still being
// hashed; callers of that hash keep the future they copied. The computed count does not change.
void ModelHashCache::remember(const fs::path& path, std::string hash) {
    std::promise<std::string> promise;
    promise.set_value(std::move(hash));
    std::lock_guard lock(impl_->mutex);
    impl_->entries[cache_key(path)] = promise.get_future().share();
}

// Forgets every entry but not the computed count. Callers already holding a future still receive
// its result.
void ModelHashCache::clear() {
    std::lock_guard lock(impl_->mutex);
    impl_->entries.clear();
}

std::size_t ModelHashCache::computed_count() const { return impl_->computed.load(); }

// ---- record cache -------------------------------------------------------------------------

std::vector<ModelDataPtr> ModelRecordCache::get() const {
    // Returns a copy of the vector taken under the lock, so the caller keeps a stable snapshot
    // while set() or clear() run.
    std::lock_guard lock(mutex_);
    return records_;
}
void ModelRecordCache::set(std::vector<ModelDataPtr> records) {
    std::lock_guard lock(mutex_);
    // The vector is taken by value and moved in, so the lock is held only for the move.
    records_ = std::move(records);
}
void ModelRecordCache::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

}  // namespace snx
