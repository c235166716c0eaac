// TempDir: a fresh folder for one test, removed with everything in it when the
// object goes away. Not shared between threads. ModeOf reads a file's
// permission bits (safe from any thread).
#pragma once

#include <cstdint>
#include <string>

namespace talven::testutil {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string Join(const std::string& rel) const;
  // Writes a file under the folder (parents created); aborts the test on failure.
  std::string Write(const std::string& rel, const std::string& content) const;
  // Reads a file under the folder; empty when missing.
  std::string Read(const std::string& rel) const;

 private:
  std::string path_;
};

// The permission bits (0777) of a file or folder; a failed stat fails the
// test and gives 0.
uint32_t ModeOf(const std::string& path);

}  // namespace talven::testutil
