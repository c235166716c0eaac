// Shared fixture of the registry tests: a skills folder and a data folder in
// a temporary directory, and helpers that place skill files by hand.
#pragma once

#include <gtest/gtest.h>

#include "internal/skill/registry.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"

namespace talven::skill {

class RegistryFixture : public ::testing::Test {
 protected:
  std::string Skills() const { return dir_.Join("skills"); }
  std::string StatePath() const { return dir_.Join("data/skills_state.json"); }
  std::string PutSkill(const std::string& rel, const std::string& body) {
    return dir_.Write("skills/" + rel, body);
  }
  static std::string JsonSkill(const std::string& name, const std::string& extra = "") {
    return "{\"name\": \"" + name + "\", \"description\": \"about " + name +
           "\", \"version\": \"1.0\", \"content\": \"do " + name + "\"" + extra + "}";
  }
  std::unique_ptr<Registry> Open() {
    auto r = NewRegistryWithState(Skills(), StatePath());
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : nullptr;
  }
  // Every file and folder under the temporary directory, for before/after checks.
  std::vector<std::string> Tree() const {
    std::vector<std::string> out;
    Walk(dir_.path(), "", &out);
    return out;
  }

  testutil::TempDir dir_;

 private:
  static void Walk(const std::string& root, const std::string& rel, std::vector<std::string>* out) {
    auto entries = os::ReadDir(rel.empty() ? root : path::Join(root, rel));
    if (!entries) return;
    for (const auto& e : *entries) {
      std::string child = rel.empty() ? e.name : rel + "/" + e.name;
      out->push_back(child + (e.is_dir ? "/" : ""));
      if (e.is_dir) Walk(root, child, out);
    }
  }
};

}  // namespace talven::skill
