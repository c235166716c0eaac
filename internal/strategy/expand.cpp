#include "internal/strategy/expand.h"

#include <functional>
#include <set>

#include "pkg/base/text.h"

namespace talven::strategy {

namespace {

std::string Placeholder(const std::string& name) { return "{{" + name + "}}"; }

// The JSON string form of v without its quotes.
std::string Escaped(std::string_view v) {
  std::string q;
  json::AppendQuoted(&q, v);
  return q.substr(1, q.size() - 2);
}

}  // namespace

std::string ExpandVars(std::string_view text, const Variables& vars) {
  std::string out(text);
  for (const auto& [name, value] : vars) out = text::ReplaceAll(out, Placeholder(name), value);
  return out;
}

std::string ExpandParams(std::string_view raw, const Variables& vars) {
  if (vars.empty()) return std::string(raw);
  std::map<std::string, std::string> escaped;
  for (const auto& [name, value] : vars) escaped[name] = Escaped(value);
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] != '"') {
      out.push_back(raw[i++]);
      continue;
    }
    size_t j = i + 1;
    while (j < raw.size() && raw[j] != '"') j += raw[j] == '\\' ? 2 : 1;
    std::string inner(raw.substr(i + 1, std::min(j, raw.size()) - i - 1));
    for (const auto& [name, value] : escaped)
      inner = text::ReplaceAll(inner, Placeholder(name), value);
    out.push_back('"');
    out += inner;
    if (j < raw.size()) out.push_back('"');
    i = j + 1;
  }
  return out;
}

bool EvalCondition(std::string_view cond, const Variables& vars) {
  std::string expanded = ExpandVars(cond, vars);
  std::string_view c = text::TrimSpace(expanded);
  if (c.empty()) return true;
  for (std::string_view op :
       {std::string_view("=="), std::string_view("!="), std::string_view(" contains ")}) {
    size_t at = c.find(op);
    if (at == std::string_view::npos || at == 0) continue;
    std::string_view left = text::TrimSpace(c.substr(0, at));
    std::string_view right = text::TrimSpace(c.substr(at + op.size()));
    if (left.empty() || right.empty()) continue;
    if (op == "==") return left == right;
    if (op == "!=") return left != right;
    return left.find(right) != std::string_view::npos;
  }
  std::string lower = text::ToLower(c);
  return !(lower == "0" || lower == "no" || lower == "off" || lower == "false");
}

std::vector<std::string> ResolveExecutionOrder(const std::vector<Step>& steps) {
  std::map<std::string, const Step*> by_id;
  for (const Step& s : steps) by_id[s.ID] = &s;  // a later declaration wins
  std::set<std::string> visited;
  std::vector<std::string> order;
  std::function<void(const std::string&)> visit = [&](const std::string& id) {
    if (!visited.insert(id).second) return;
    if (auto it = by_id.find(id); it != by_id.end()) {
      for (const std::string& dep : it->second->DependsOn) visit(dep);
    }
    order.push_back(id);
  };
  for (const Step& s : steps) visit(s.ID);
  return order;
}

}  // namespace talven::strategy
