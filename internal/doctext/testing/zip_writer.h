// Test fixtures: ZIP archives built in memory with libzip, and byte patches
// that make an archive lie about a member (declared size, compression
// method). Header-only; for tests of this package and of skill packages.
#pragma once

#include <zip.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace talven::doctext::testing {

struct ZipFile {
  std::string name;  // a name ending in "/" is a folder entry
  std::string data;
  bool store = false;  // stored instead of deflated
};

inline std::string MakeZip(const std::vector<ZipFile>& files) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open_from_source failed");
  zip_source_keep(src);
  for (const auto& f : files) {
    if (!f.name.empty() && f.name.back() == '/') {
      if (zip_dir_add(za, f.name.substr(0, f.name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8) < 0) {
        throw std::runtime_error("zip_dir_add " + f.name);
      }
      continue;
    }
    zip_source_t* fs = zip_source_buffer(za, f.data.data(), f.data.size(), 0);
    zip_int64_t idx = zip_file_add(za, f.name.c_str(), fs, ZIP_FL_ENC_UTF_8);
    if (idx < 0) throw std::runtime_error("zip_file_add " + f.name);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx),
                             f.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(za) < 0) throw std::runtime_error("zip_close failed");
  zip_stat_t st;
  zip_source_stat(src, &st);
  std::string out(st.size, '\0');
  zip_source_open(src);
  zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  zip_source_free(src);
  return out;
}

namespace internal {

inline uint32_t Get32(const std::string& z, size_t at) {
  uint32_t v;
  std::memcpy(&v, z.data() + at, 4);
  return v;
}
inline uint16_t Get16(const std::string& z, size_t at) {
  uint16_t v;
  std::memcpy(&v, z.data() + at, 2);
  return v;
}

// Calls fn(offset_of_field_base, is_central) for the local and central header of `name`.
template <class Fn>
void ForHeaders(std::string& z, const std::string& name, Fn fn) {
  for (size_t i = 0; i + 46 <= z.size(); ++i) {
    uint32_t sig = Get32(z, i);
    if (sig == 0x04034b50) {
      uint16_t n = Get16(z, i + 26);
      if (z.compare(i + 30, n, name) == 0 && n == name.size()) fn(i, false);
    } else if (sig == 0x02014b50) {
      uint16_t n = Get16(z, i + 28);
      if (z.compare(i + 46, n, name) == 0 && n == name.size()) fn(i, true);
    }
  }
}

}  // namespace internal

// Makes `name` declare `size` uncompressed bytes in both of its headers.
inline void PatchDeclaredSize(std::string* zip, const std::string& name, uint32_t size) {
  internal::ForHeaders(*zip, name, [&](size_t at, bool central) {
    std::memcpy(zip->data() + at + (central ? 24 : 22), &size, 4);
  });
}

// Makes `name` declare another compression method in both of its headers.
inline void PatchMethod(std::string* zip, const std::string& name, uint16_t method) {
  internal::ForHeaders(*zip, name, [&](size_t at, bool central) {
    std::memcpy(zip->data() + at + (central ? 10 : 8), &method, 2);
  });
}

}  // namespace talven::doctext::testing
