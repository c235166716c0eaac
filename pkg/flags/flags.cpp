/*
 * Keeps a table of named options, each with a kind, a current value and a default text, and fills
 * it from command-line arguments. Registering an option stores its default as the current value;
 * parsing overwrites that value in place, and the getters read the same field. Options must be
 * registered before parsing, since an unknown name is an error. Parsing itself prints nothing; the
 * command-line wrapper turns its outcome into stderr output and an exit status.
 */
#include "pkg/flags/flags.h"

#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "pkg/base/text.h"

namespace talven::flags {

void FlagSet::String(const std::string& name, std::string def, std::string usage) {
  Flag f{Kind::kString, std::move(usage)};
  // Quoted for the usage text before def is moved from below; an empty default leaves def_text
  // empty, so Usage prints no default.
  f.def_text = def.empty() ? "" : text::Quote(def);
  f.str = std::move(def);
  flags_[name] = std::move(f);
}

void FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
  Flag f{Kind::kInt, std::move(usage)};
  f.def_text = def == 0 ? "" : std::to_string(def);
  f.num = def;
  flags_[name] = std::move(f);
}

void FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  Flag f{Kind::kBool, std::move(usage)};
  f.def_text = def ? "true" : "";
  f.flag = def;
  flags_[name] = std::move(f);
}

void FlagSet::DurationFlag(const std::string& name, Duration def, std::string usage) {
  Flag f{Kind::kDuration, std::move(usage)};
  f.def_text = def == Duration(0) ? "" : FormatDuration(def);
  f.dur = def;
  flags_[name] = std::move(f);
}

Status FlagSet::Set(Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kString:
      f.str = value;
      return OK();
    case Kind::kInt: {
      int64_t v;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // from_chars stops at the first character that does not fit, so ptr must reach the end:
      // "80x" yields 80 but is refused. f.num is written only after this check.
      if (ec != std::errc() || ptr != value.data() + value.size()) {
        return Fail(ec == std::errc::result_out_of_range ? "value out of range" : "parse error");
      }
      f.num = v;
      return OK();
    }
    case Kind::kBool: {
      std::string v = text::ToLowerASCII(value);
      if (v == "1" || v == "t" || v == "true") {
        f.flag = true;
      } else if (v == "0" || v == "f" || v == "false") {
        f.flag = false;
      } else {
        return Fail("parse error");
      }
      return OK();
    }
    case Kind::kDuration: {
      auto d = ParseDuration(value);
      if (!d) return Fail(d.error());
      f.dur = *d;
      return OK();
    }
  }
  return OK();
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* message) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {
      ++i;  // "--" ends the options
      break;
    }
    std::string body = a.substr(dashes);
    // Catches a third dash or a missing name: "---x" leaves the body "-x", and "-=5" leaves "=5".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      *message = "bad flag syntax: " + a;
      return Outcome::kError;
    }
    std::string name = body, value;
    bool has_value = false;
    // Only the first '=' splits, so "-data=a=b" gives "a=b"; "-data=" gives an empty value but
    // still counts as having one.
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Tested only after the lookup fails, so a program may define its own "help" or "h".
      if (name == "help" || name == "h") return Outcome::kHelp;
      *message = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    Flag& f = it->second;
    // A boolean never takes the next argument: in "-verbose false" the word "false" is left over
    // and ends the options.
    if (f.kind == Kind::kBool && !has_value) {
      f.flag = true;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        *message = "flag needs an argument: -" + name;
        return Outcome::kError;
      }
      // The next argument is taken whatever it looks like, so "-port -1" sets -1; the increment
      // keeps the loop from reading it as an option.
      value = args[++i];
    }
    if (auto s = Set(f, value); !s) {
      *message = fmt::format("invalid value {} for flag -{}: {}", text::Quote(value), name,
                             s.error().message());
      return Outcome::kError;
    }
  }
  // i stands at the first plain argument, just past "--", or at the end, which leaves rest_ empty.
  // Help and error returns skip this and leave rest_ as it was.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOK;
}

const FlagSet::Flag* FlagSet::Find(const std::string& name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

std::string FlagSet::GetString(const std::string& name) const {
  const Flag* f = Find(name);
  // A name that was never registered reads as empty rather than failing; the other getters give
  // zero or false likewise.
  return f ? f->str : "";
}
int64_t FlagSet::GetInt(const std::string& name) const {
  const Flag* f = Find(name);
  return f ? f->num : 0;
}
bool FlagSet::GetBool(const std::string& name) const {
  const Flag* f = Find(name);
  return f && f->flag;
}
Duration FlagSet::GetDuration(const std::string& name) const {
  const Flag* f = Find(name);
  return f ? f->dur : Duration(0);
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    const char* type = "";
    switch (f.kind) {
      case Kind::kString:
        type = " string";
        break;
      case Kind::kInt:
        type = " int";
        break;
      case Kind::kBool:
        type = "";
        break;
      case Kind::kDuration:
        type = " duration";
        break;
    }
    out += "  -" + name + type + "\n    \t" + f.usage;
    if (!f.def_text.empty()) out += " (default " + f.def_text + ")";
    out += "\n";
  }
  return out;
}

int FlagSet::ParseCommandLine(const std::vector<std::string>& args) {
  std::string problem;
  switch (Parse(args, &problem)) {
    case Outcome::kHelp:
      std::fputs(Usage().c_str(), stderr);
      return 0;
    case Outcome::kError:
      std::fputs((problem + "\n" + Usage()).c_str(), stderr);
      return 2;
    case Outcome::kOK:
      break;
  }
  return -1;
}

}  // namespace talven::flags
