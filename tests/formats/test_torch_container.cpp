// The weight-container reader against files written by PyTorch 1.13
// (tools/make_container_fixtures.py): exact values, dtypes, shapes, strides and storage
// sharing; hostile, corrupt and truncated files.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <zlib.h>

#include <ATen/ATen.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/errors.h"
#include "formats/torch_container.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace snx::pt;

namespace {

// SONARIS_FIXTURES is a compile-time definition that gives the fixtures root.
const fs::path kDir = fs::path(SONARIS_FIXTURES) / "torch_container";

// expected.json maps each fixture file name to a JSON description of the value tree that reading
// it must produce.
json expected_all() {
    std::ifstream in(kDir / "expected.json");
    return json::parse(in);
}

// The whole file is read as raw bytes. A file that cannot be opened gives an empty vector.
std::vector<std::uint8_t> file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each byte becomes two lowercase hex digits, high nibble first, so 0x3f becomes "3f". These
// strings are compared with the bytes and tensor data recorded in expected.json.
std::string hex(const void* data, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// These names follow the dtype strings in expected.json. Any other type maps to "other", which
// matches no description, so the comparison fails.
const char* dtype_name(at::ScalarType t) {
    switch (t) {
    case at::kFloat: return "float32";
    case at::kHalf: return "float16";
    case at::kBFloat16: return "bfloat16";
    case at::kDouble: return "float64";
    case at::kLong: return "int64";
    case at::kInt: return "int32";
    case at::kShort: return "int16";
    case at::kChar: return "int8";
    case at::kByte: return "uint8";
    case at::kBool: return "bool";
    default: return "other";
    }
}

// Compares a value with its description; storage ids of the description are mapped to
// the storages seen, so that sharing must match both ways.
struct Comparer {
    // Storage ids are per fixture, so each fixture gets a fresh Comparer. Together the two maps
    // make the id-to-storage mapping one-to-one.
    std::map<int, const void*> storage_of_id;
    // This reverse map catches a single storage that appears under two ids, which would be sharing
    // that the file does not have.
    std::map<const void*, int> id_of_storage;

    // The sizes are asserted first, so a length mismatch stops before indexing past the shorter
    // side.
    void items(const std::vector<Value>& got, const json& want, const std::string& path) {
        ASSERT_EQ(got.size(), want.size()) << path;
        for (std::size_t i = 0; i < got.size(); ++i)
            same(got[i], want[i], path + "[" + std::to_string(i) + "]");
    }
    // The wanted dict is a JSON array of [key, value] pairs, so keys must match in file order and
    // not only as a set. The path names each value by its key's JSON text.
    void pairs(const Dict& got, const json& want, const std::string& path) {
        ASSERT_EQ(got.items.size(), want.size()) << path;
        for (std::size_t i = 0; i < want.size(); ++i) {
            same(got.items[i].first, want[i][0], path + ".key" + std::to_string(i));
            same(got.items[i].second, want[i][1], path + "." + want[i][0].dump());
        }
    }

    // Null, boolean and string descriptions are plain JSON values. Every other kind is a JSON
    // object keyed by its kind, and the first key found in this order decides the branch.
    void same(const Value& got, const json& want, const std::string& path) {
        SCOPED_TRACE(path);
        if (want.is_null()) {
            EXPECT_TRUE(got.is_none()) << got.type_name();
        } else if (want.is_boolean()) {
            ASSERT_TRUE(got.is_bool()) << got.type_name();
            EXPECT_EQ(got.boolean(), want.get<bool>());
        } else if (want.is_string()) {
            ASSERT_TRUE(got.is_string()) << got.type_name();
            EXPECT_EQ(got.str(), want.get<std::string>());
        } else if (want.contains("int")) {
            ASSERT_TRUE(got.is_int()) << got.type_name();
            // The integer is held as a decimal string in the JSON, so 64-bit values are compared
            // without going through a JSON double.
            EXPECT_EQ(std::to_string(got.integer()), want["int"].get<std::string>());
        } else if (want.contains("float")) {
            ASSERT_TRUE(got.is_float()) << got.type_name();
            // The float string is parsed with strtod and compared with exact equality, not within
            // a tolerance.
            EXPECT_EQ(got.number(), std::strtod(want["float"].get<std::string>().c_str(), nullptr));
        } else if (want.contains("bytes")) {
            ASSERT_TRUE(got.is_bytes()) << got.type_name();
            EXPECT_EQ(hex(got.bytes().data(), got.bytes().size()), want["bytes"].get<std::string>());
        } else if (want.contains("list")) {
            ASSERT_TRUE(got.is_list()) << got.type_name();
            items(got.list(), want["list"], path);
        } else if (want.contains("tuple")) {
            ASSERT_TRUE(got.is_tuple()) << got.type_name();
            items(got.tuple().items, want["tuple"], path);
        } else if (want.contains("dict")) {
            ASSERT_TRUE(got.is_dict()) << got.type_name();
            pairs(got.dict(), want["dict"], path);
        } else if (want.contains("global")) {
            ASSERT_TRUE(got.is_global()) << got.type_name();
            EXPECT_EQ(got.global().module + "." + got.global().name, want["global"].get<std::string>());
        } else if (want.contains("object")) {
            ASSERT_TRUE(got.is_object()) << got.type_name();
            const Object& o = got.object();
            EXPECT_EQ(o.type.module + "." + o.type.name, want["object"].get<std::string>());
            // Each part of an object is compared only when the description lists it, so parts that
            // are not listed are not checked.
            if (want.contains("args")) items(o.args, want["args"], path + ".args");
            if (want.contains("state")) items(o.state, want["state"], path + ".state");
            if (want.contains("items")) items(o.items, want["items"], path + ".items");
            if (want.contains("set_items")) pairs(o.set_items, want["set_items"], path + ".set_items");
        } else if (want.contains("tensor")) {
            ASSERT_TRUE(got.is_tensor()) << got.type_name();
            const at::Tensor& t = got.tensor();
            const json& w = want["tensor"];
            EXPECT_EQ(dtype_name(t.scalar_type()), w["dtype"].get<std::string>());
            EXPECT_EQ(t.sizes().vec(), w["shape"].get<std::vector<std::int64_t>>());
            // Strides and offset are checked as read, so views must keep their layout; an input
            // made contiguous would fail here.
            EXPECT_EQ(t.strides().vec(), w["stride"].get<std::vector<std::int64_t>>());
            EXPECT_EQ(t.storage_offset(), w["offset"].get<std::int64_t>());
            // The data is compared after contiguous(), so the bytes follow logical element order
            // whatever the strides are.
            at::Tensor c = t.contiguous();
            EXPECT_EQ(hex(c.data_ptr(), c.nbytes()), w["data"].get<std::string>());
            const void* storage = t.storage().data();
            const int id = w["storage"].get<int>();
            // emplace leaves an existing entry alone and returns it. If this id was already tied
            // to another storage, a->second differs from the current storage and the check below
            // fails.
            auto [a, fresh_id] = storage_of_id.emplace(id, storage);
            auto [b, fresh_storage] = id_of_storage.emplace(storage, id);
            EXPECT_EQ(a->second, storage) << "storage " << id << " should be shared";
            // Likewise, a storage already recorded under a different id makes b->second differ
            // from id.
            EXPECT_EQ(b->second, id) << "storages " << b->second << " and " << id << " should differ";
        } else {
            FAIL() << "unknown description " << want.dump();
        }
    }
};

// This returns the message of a ModelFileError, or an empty string when nothing is thrown. Any
// other exception type escapes and fails the calling test.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const snx::ModelFileError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(TorchContainer, EveryFixtureReadsBackExactly) {
    const json all = expected_all();
    // Requiring at least 17 entries stops an empty or truncated expected.json from passing with
    // nothing checked.
    ASSERT_GE(all.size(), 17u);
    for (const auto& [name, want] : all.items()) {
        SCOPED_TRACE(name);
        Value v = load(kDir / name);
        Comparer().same(v, want, name);
    }
}

TEST(TorchContainer, MemoryAndFileGiveTheSameTree) {
    const json all = expected_all();
    for (const char* name : {"state_dict_zip.pth", "state_dict_legacy.pth", "state_dict_zip.pth.gz"}) {
        SCOPED_TRACE(name);
        auto bytes = file_bytes(kDir / name);
        // The name passed with the bytes lets the in-memory reader pick the format, including the
        // gzip case, and produce the same tree as reading the file.
        Comparer().same(load_memory(bytes, name), all[name], name);
    }
}

TEST(TorchContainer, StorageViewsShareMemory) {
    Value v = load(kDir / "state_dict_legacy.pth");
    const Dict& d = v.dict();
    at::Tensor base = d.find("base")->tensor();
    at::Tensor window = d.find("window")->tensor();
    // In the legacy file, "window" is a view into the storage of "base" that starts 8 floats in.
    EXPECT_EQ(window.data_ptr<float>(), base.data_ptr<float>() + 8);
    base.fill_(-1);
    // After base is filled with -1, a window sum of -6 shows that writes through base are visible
    // in the view, and that the view has 6 elements.
    EXPECT_EQ(window.sum().item<float>(), -6.0f);
}

TEST(TorchContainer, LargeStoragesReadWholeFromMemoryAndFromDisk) {
    // 3 MB storage (the path for blocks of 2 MB and more), viewed from element 1
    auto check = [](const Value& v) {
        const at::Tensor& t = v.dict().find("big")->tensor();
        // The storage holds 256 * 3072 = 786432 floats, which is 3145728 bytes. The view starts at
        // element 1, so it has one element fewer.
        ASSERT_EQ(t.numel(), 256 * 3072 - 1);
        EXPECT_EQ(t.storage_offset(), 1);
        EXPECT_EQ(t.storage().nbytes(), 256u * 3072 * 4);
        const float* p = t.data_ptr<float>();
        std::int64_t wrong = 0;
        // Storage element j holds j % 256. Viewed from element 1, element i of the view should be
        // (i + 1) % 256. Every mismatch is counted, not just the first.
        for (std::int64_t i = 0; i < t.numel(); ++i) wrong += p[i] != static_cast<float>((i + 1) % 256);
        EXPECT_EQ(wrong, 0);
    };
    const fs::path gz = kDir / "large_storage.pth.gz";
    check(load(gz));
    // the same container uncompressed on disk
    gzFile in = gzopen(gz.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    std::vector<char> raw;
    char buf[65536];
    // gzread returns 0 at end of stream and a negative value on error; either ends the loop.
    for (int n; (n = gzread(in, buf, sizeof buf)) > 0;) raw.insert(raw.end(), buf, buf + n);
    gzclose(in);
    const fs::path plain = fs::path(SONARIS_TEST_TMP) / "large_storage.pth";
    // The uncompressed zip is written to the temporary directory so that the file-based read path
    // runs on the same container.
    std::ofstream(plain, std::ios::binary).write(raw.data(), static_cast<std::streamsize>(raw.size()));
    check(load(plain));
    fs::remove(plain);
}

TEST(TorchContainer, TensorsOfFlattensStateDictsInFileOrder) {
    auto names = [](const Value& v) {
        std::vector<std::string> out;
        // tensors_of yields (name, tensor) pairs, and only the names are kept here.
        for (auto& [name, t] : tensors_of(v)) out.push_back(name);
        return out;
    };
    Value sd = load(kDir / "module_state_dict.pth");
    EXPECT_EQ(names(sd), (std::vector<std::string>{"0.weight", "0.bias", "1.weight", "1.bias",
                                                   "1.running_mean", "1.running_var",
                                                   "1.num_batches_tracked"}));
    // The seventh entry, num_batches_tracked, is a scalar int64 tensor holding 0.
    EXPECT_EQ(tensors_of(sd)[6].second.item<std::int64_t>(), 0);

    Value ckpt = load(kDir / "checkpoint.ckpt");
    // Names inside the nested state_dict are relative to it. Flattening from the top adds the
    // "state_dict." prefix, and the other checkpoint entries add no names.
    EXPECT_EQ(names(*ckpt.dict().find("state_dict")),
              (std::vector<std::string>{"first_conv.0.weight", "first_conv.1.weight",
                                        "first_conv.1.num_batches_tracked", "window"}));
    // nested maps give dotted names; lists and objects with state are not state dicts
    EXPECT_EQ(names(ckpt), (std::vector<std::string>{
                               "state_dict.first_conv.0.weight", "state_dict.first_conv.1.weight",
                               "state_dict.first_conv.1.num_batches_tracked", "state_dict.window"}));
}

TEST(TorchContainer, CheckpointHyperParametersReadThroughTheFrameworkDict) {
    Value ckpt = load(kDir / "checkpoint.ckpt");
    const Value* hp = ckpt.dict().find("hyper_parameters");
    ASSERT_NE(hp, nullptr);
    ASSERT_TRUE(hp->is_object());
    // The hyper_parameters object carries the global name AttributeDict, yet dict() still reads
    // its contents as a mapping.
    EXPECT_EQ(hp->global().name, "AttributeDict");
    EXPECT_EQ(hp->dict().find("dim_c")->integer(), 4);
    EXPECT_EQ(hp->dict().find("n_fft")->integer(), 6144);
    EXPECT_EQ(hp->dict().find("target_name")->str(), "vocals");
    EXPECT_DOUBLE_EQ(hp->dict().find("lr")->number(), 0.0001);
    // find returns nullptr for a missing key, while a typed accessor used on the wrong kind throws
    // ModelFileError.
    EXPECT_EQ(hp->dict().find("missing"), nullptr);
    EXPECT_THROW(hp->dict().find("target_name")->integer(), snx::ModelFileError);

    Value pkg = load(kDir / "package.th");
    // The class reference is read back as a module and name pair.
    EXPECT_EQ(pkg.dict().find("klass")->global().module, "sepnet.model");
    EXPECT_EQ(pkg.dict().find("klass")->global().name, "Separator");
}

TEST(TorchContainer, HostilePickleIsReadInertly) {
    const fs::path dir = fs::path(SONARIS_TEST_TMP) / "torch_container_hostile";
    fs::create_directories(dir);
    const fs::path marker = dir / "hostile_pickle_ran";
    fs::remove(marker);
    const fs::path old = fs::current_path();
    // The working directory is switched to a fresh temporary directory so that the marker would be
    // created there if the stored call ran.
    fs::current_path(dir);  // the payload would create the marker here
    for (const char* name : {"hostile.pth", "hostile_legacy.pth"}) {
        SCOPED_TRACE(name);
        Value v = load(kDir / name);
        // The call is only recorded: it comes back as an Object whose type and single string
        // argument are plain data.
        const Object& o = v.dict().find("payload")->object();
        EXPECT_EQ(o.type.module, "posix");
        EXPECT_EQ(o.type.name, "system");
        ASSERT_EQ(o.args.size(), 1u);
        EXPECT_EQ(o.args[0].str(), "touch hostile_pickle_ran");
    }
    fs::current_path(old);
    // If the marker is absent after both loads, nothing in either file was executed.
    EXPECT_FALSE(fs::exists(marker));
}

TEST(TorchContainer, CorruptFilesGiveCleanErrors) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"bad_huge_storage.pth", "holds 16 bytes, the pickle claims 4398046511104"},
        {"bad_short_storage.pth", "holds 16 bytes, the pickle claims 32"},
        {"bad_view.pth", "tensor view reaches element 5 of a storage of 4 elements"},
        {"bad_missing_storage.pth", "storage entry archive/data/0 is missing"},
        {"bad_legacy_huge.pth", "is larger than the rest of the file"},
        {"bad_legacy_count.pth", "holds 3 elements, the pickle claims 4"},
        {"bad_cycle.pth", "reference cycle"},
        {"bad_deep.pth", "nested deeper than 1000 levels"},
        {"bad_opcode.pth", "archive/data.pkl at offset 5: unknown opcode 0xff"},
        {"bad_length.pth", "at offset 7: truncated (needs 2147483647 bytes, 4 left)"},
        {"bad_no_pickle.pth", "zip container without data.pkl"},
        {"bad_text.pth", "not a PyTorch container"},
    };
    // Each message must contain both the file name and the expected text. If nothing is thrown,
    // error_of returns an empty string and both finds fail.
    for (auto& [name, message] : cases) {
        SCOPED_TRACE(name);
        std::string e = error_of([&] { load(kDir / name); });
        EXPECT_NE(e.find(name), std::string::npos) << e;
        EXPECT_NE(e.find(message), std::string::npos) << e;
    }
    // A missing file is reported with its own exception type, not with ModelFileError.
    EXPECT_THROW(load(kDir / "no_such_file.pth"), snx::FileMissingError);
}

TEST(TorchContainer, EveryTruncationIsAnError) {
    for (const char* name : {"state_dict_legacy.pth", "state_dict_zip.pth", "values_p4.pth",
                             "values_legacy_p5.pth", "whole_model_legacy.th.gz"}) {
        SCOPED_TRACE(name);
        auto bytes = file_bytes(kDir / name);
        // The full file must load first, so that the failures below come from truncation alone.
        ASSERT_NO_THROW(load_memory(bytes, name));
        // Every strict prefix is tried, from 0 bytes up to one byte short. ASSERT stops at the
        // first prefix that loads, so a regression does not flood the output.
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            // The braces build a view of the first n bytes without copying them.
            std::string e = error_of([&] { load_memory({bytes.data(), n}, name); });
            ASSERT_FALSE(e.empty()) << "a prefix of " << n << " bytes loaded";
            // rfind(name, 0) == 0 tests that the message starts with the file name.
            ASSERT_EQ(e.rfind(name, 0), 0u) << e;
        }
    }
}

TEST(TorchContainer, FlippedBytesNeverEscapeAsOtherFailures) {
    // Every single-byte change either still reads or gives ModelFileError; nothing
    // else (libtorch errors, crashes under the sanitizers) may come out.
    for (const char* name : {"values_legacy_p2.pth", "checkpoint.ckpt"}) {
        SCOPED_TRACE(name);
        auto bytes = file_bytes(kDir / name);
        int failed = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // Each byte is flipped three ways: XOR 0x01 flips the low bit, 0x80 the high bit and
            // 0xff every bit. That makes three loads per byte of each fixture.
            for (std::uint8_t x : {0x01, 0x80, 0xff}) {
                auto copy = bytes;
                copy[i] ^= x;
                try {
                    load_memory(copy, name);
                } catch (const snx::ModelFileError&) {
                    ++failed;
                }
            }
        }
        // A positive count shows that at least some flips are detected, not only tolerated.
        EXPECT_GT(failed, 0);
    }
}

// Compressed data is inflated only as far as the reader needs it, and every inflated
// byte counts against max_decompressed_bytes: a small file cannot make the reader
// produce far more than the tensors it describes.
TEST(TorchContainer, InflatesOnlyWhatTheReaderNeeds) {
    ReadLimits tight;
    // The limit is 1 << 20 = 1048576 bytes, the number quoted in the expected messages below.
    tight.max_decompressed_bytes = 1 << 20;

    // A deflated storage entry of 8 MiB behind a storage of 16 bytes.
    Value v = load(kDir / "long_deflated_entry.pth", tight);
    // Only the 16 bytes of the storage are inflated, so the 8 MiB entry stays under the 1 MiB
    // limit. The four floats read back as 0 to 3.
    EXPECT_TRUE(v.dict().find("w")->tensor().equal(at::arange(4, at::kFloat)));

    // gzip wrappers of 16 MiB of zeros behind a few leading bytes: the format, and for
    // the legacy layout its first pickle, are judged from the first inflated bytes; only
    // a zip, whose directory sits at the end, has to be inflated whole.
    auto gzip_of = [](const std::string& head, std::size_t zeros) {
        z_stream zs{};
        // A windowBits of 16 + MAX_WBITS selects the gzip wrapper. Level 1 keeps the 16 MiB of
        // zeros quick to compress.
        EXPECT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
        std::vector<std::uint8_t> in(head.begin(), head.end());
        // resize value-initialises the added bytes, so the head is followed by the requested
        // number of zeros.
        in.resize(head.size() + zeros);
        // deflateBound sizes the output so that one Z_FINISH call can finish the stream.
        std::vector<std::uint8_t> out(deflateBound(&zs, in.size()));
        zs.next_in = in.data();
        zs.avail_in = static_cast<uInt>(in.size());
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
        // total_out is the exact compressed length, so the buffer is trimmed to it.
        out.resize(zs.total_out);
        deflateEnd(&zs);
        return out;
    };
    // Each head decides how far inflation goes. The first three fail on their leading bytes, and
    // only the zip head runs into the inflation limit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "not a PyTorch container (unknown format)"},
        {std::string("\x80\x02", 2), "legacy pickle at offset 2: unknown opcode 0x00"},
        {"\x1f\x8b", "nested gzip compression is not supported"},
        {"PK\x03\x04", "decompresses to more than the limit of 1048576 bytes"},
    };
    for (const auto& [head, message] : cases) {
        SCOPED_TRACE(message);
        // 16 << 20 is 16 MiB of zeros, 16 times the tight limit.
        auto gz = gzip_of(head, 16 << 20);
        std::string e = error_of([&] { load_memory(gz, "bomb.pth.gz", tight); });
        EXPECT_NE(e.find("bomb.pth.gz: " + message), std::string::npos) << e;
    }
    // With the default limits, a zip inside gzip of about 100 kB that would inflate to
    // 96 MiB stops at 64 MiB (the floor of the ratio bound), not at the 8 GiB limit.
    const auto bomb = gzip_of("PK\x03\x04", 96 << 20);
    // The assertion keeps the compressed input under (64 MiB) / 32 = 2 MiB, which is the
    // precondition for expecting exactly the 64 MiB figure in the message.
    ASSERT_LT(bomb.size(), (64u << 20) / 32);
    const std::string e = error_of([&] { load_memory(bomb, "ratio.pth.gz"); });
    EXPECT_NE(e.find("decompresses to more than the limit of " + std::to_string(64 << 20)), std::string::npos) << e;
}

TEST(TorchContainer, LimitsStopHostileSizes) {
    const fs::path file = kDir / "state_dict_zip.pth";
    // Each ReadLimits field is lowered on its own, and the message must name the value that was
    // exceeded.
    ReadLimits small_storage;
    small_storage.max_total_storage = 100;
    EXPECT_NE(error_of([&] { load(file, small_storage); }).find("storages exceed the limit of 100"),
              std::string::npos);
    ReadLimits small_pickle;
    small_pickle.max_pickle_bytes = 64;
    EXPECT_NE(error_of([&] { load(file, small_pickle); }).find("over the limit of 64"),
              std::string::npos);
    ReadLimits small_values;
    small_values.max_object_bytes = 4096;
    EXPECT_NE(error_of([&] { load(file, small_values); }).find("memory limit of 4096"),
              std::string::npos);
    ReadLimits shallow;
    shallow.max_depth = 3;
    EXPECT_NE(error_of([&] { load(kDir / "values_p2.pth", shallow); }).find("deeper than 3"),
              std::string::npos);
    ReadLimits small_gzip;
    small_gzip.max_decompressed_bytes = 1000;
    // Both the gzip wrapper and a zip with deflated entries count against max_decompressed_bytes.
    for (const char* name : {"state_dict_zip.pth.gz", "state_dict_deflated.pth"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(error_of([&] { load(kDir / name, small_gzip); })
                      .find("decompresses to more than the limit of 1000"),
                  std::string::npos);
    }
    ReadLimits checked;
    checked.verify_storage_crc = true;
    // With CRC checking turned on, a valid file must still load.
    EXPECT_NO_THROW(load(file, checked));
}
