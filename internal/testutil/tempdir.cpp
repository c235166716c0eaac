/*
 * Gives a test its own folder under TMPDIR, or under /tmp when that reads as empty, and resolves
 * the names passed to its methods against it.
 */
#include "internal/testutil/tempdir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "pkg/base/os.h"

namespace talven::testutil {

TempDir::TempDir() {
  std::string base = os::Getenv("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::string tmpl = base + "/talven-test-XXXXXX";
  // mkdtemp replaces the six X's in place, so tmpl holds the real path afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() { (void)os::RemoveAll(path_); }

std::string TempDir::Join(const std::string& rel) const { return path::Join(path_, rel); }

std::string TempDir::Write(const std::string& rel, const std::string& content) const {
  std::string p = Join(rel);
  if (!os::MkdirAll(path::Dir(p), 0755) || !os::WriteFile(p, content, 0644)) {
    throw std::runtime_error("write " + p);
  }
  return p;
}

std::string TempDir::Read(const std::string& rel) const {
  auto r = os::ReadFile(Join(rel));
  return r ? *r : std::string();
}

uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // A regular file with st_mode 0100644 gives 0644: the mask drops the type bits.
  return st.st_mode & 0777;
}

}  // namespace talven::testutil
