#pragma once
// Reads the raw tensor files written by the fixture generators in tools/ (.snxr: "SNXR",
// u32 count, then per tensor u32 name length, name, u32 rank, i64 dims, float32 data;
// little-endian).

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <ATen/ATen.h>

namespace snx::test {

inline std::map<std::string, at::Tensor> read_snxr(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + file.string());
    auto u32 = [&] {
        std::uint32_t v = 0;
        in.read(reinterpret_cast<char*>(&v), 4);
        return v;
    };
    char magic[4];
    in.read(magic, 4);
    if (std::memcmp(magic, "SNXR", 4) != 0) throw std::runtime_error("not a tensor file");
    std::map<std::string, at::Tensor> out;
    for (std::uint32_t n = u32(), i = 0; i < n; ++i) {
        std::string name(u32(), '\0');
        in.read(name.data(), static_cast<std::streamsize>(name.size()));
        std::vector<std::int64_t> shape(u32());
        in.read(reinterpret_cast<char*>(shape.data()), static_cast<std::streamsize>(shape.size() * 8));
        at::Tensor t = at::empty(shape, at::kFloat);
        in.read(reinterpret_cast<char*>(t.data_ptr<float>()), static_cast<std::streamsize>(t.numel() * 4));
        if (!in) throw std::runtime_error("truncated tensor file " + file.string());
        out[name] = t;
    }
    return out;
}

}  // namespace snx::test
