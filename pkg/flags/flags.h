// A small command-line option parser for the sub-commands: "-name value",
// "-name=value", one or two dashes, booleans as "-name" or "-name=false";
// parsing stops at the first argument that is not an option (or after "--").
// A help request and every mistake are reported through Parse's result so the
// caller decides the exit status (0 for help, 2 for a mistake). Not shared
// between threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/times.h"

namespace talven::flags {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(const std::string& name, std::string def, std::string usage);
  void Int(const std::string& name, int64_t def, std::string usage);
  void Bool(const std::string& name, bool def, std::string usage);
  void DurationFlag(const std::string& name, Duration def, std::string usage);

  enum class Outcome { kOK, kHelp, kError };
  // Parses args; on kError, *message holds the problem ("flag provided but
  // not defined: -x").
  Outcome Parse(const std::vector<std::string>& args, std::string* message);
  // Parse for a command line: on help prints the usage to stderr and returns
  // 0, on a problem prints it with the usage and returns 2; -1 when parsed.
  int ParseCommandLine(const std::vector<std::string>& args);

  std::string GetString(const std::string& name) const;
  int64_t GetInt(const std::string& name) const;
  bool GetBool(const std::string& name) const;
  Duration GetDuration(const std::string& name) const;
  // Arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:" and one entry per option, sorted by name.
  std::string Usage() const;

 private:
  enum class Kind { kString, kInt, kBool, kDuration };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def_text;  // empty: not shown
    std::string str;
    int64_t num = 0;
    bool flag = false;
    Duration dur{0};
  };
  Status Set(Flag& f, const std::string& value);
  const Flag* Find(const std::string& name) const;

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace talven::flags
