#include "internal/strategy/expand.h"

#include <algorithm>
#include <optional>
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

Error TooLong() {
  return Errorf("strategy: variable expansion exceeds {} bytes", kMaxExpandedBytes);
}

// Replaces "{{name}}" by each variable's value (JSON-escaped when `escape`),
// names in ascending order, each over the text as replaced so far. Only the
// names whose placeholder is in the text at their turn are visited, so the
// cost follows the placeholders present, not the number of variables. Each
// replacement is measured before it is built: one that would make the text
// longer than `limit` fails, so no step costs more than the cap.
Status ReplaceEach(std::string* text, const Variables& vars, bool escape, size_t limit) {
  std::optional<std::string> last;
  for (;;) {
    const std::string* next = nullptr;
    const std::string* value = nullptr;
    // A replaced text repeats its placeholders: the previous lookup is
    // reused while the name stays the same.
    std::string_view seen;
    auto it = vars.end();
    for (size_t pos = text->find("{{"); pos != std::string::npos; pos = text->find("{{", pos + 2)) {
      size_t end = text->find("}}", pos + 2);
      if (end == std::string::npos) break;
      std::string_view name(text->data() + pos + 2, end - pos - 2);
      if (seen.data() == nullptr || name != seen) {
        seen = name;
        it = vars.find(std::string(name));
      }
      if (it == vars.end() || (last && it->first <= *last)) continue;
      if (next == nullptr || it->first < *next) {
        next = &it->first;
        value = &it->second;
      }
    }
    if (next == nullptr) return OK();
    const std::string placeholder = Placeholder(*next);
    const std::string to = escape ? Escaped(*value) : *value;
    size_t count = 0;
    for (size_t p = text->find(placeholder); p != std::string::npos;
         p = text->find(placeholder, p + placeholder.size())) {
      ++count;
    }
    const size_t rest = text->size() - count * placeholder.size();
    if (rest > limit || (count > 0 && to.size() > (limit - rest) / count)) return Fail(TooLong());
    *text = text::ReplaceAll(*text, placeholder, to);
    last = *next;
  }
}

}  // namespace

Result<std::string> ExpandVars(std::string_view text, const Variables& vars) {
  std::string out(text);
  if (auto st = ReplaceEach(&out, vars, false, std::max(kMaxExpandedBytes, text.size())); !st) {
    return Fail(st.error());
  }
  return out;
}

Result<std::string> ExpandParams(std::string_view raw, const Variables& vars) {
  if (vars.empty()) return std::string(raw);
  const size_t limit = std::max(kMaxExpandedBytes, raw.size());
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
    // What is written so far and what is still to come (at least its own
    // bytes) share the one cap.
    const size_t others = out.size() + 2 + (raw.size() - std::min(j + 1, raw.size()));
    if (others > limit) return Fail(TooLong());
    if (auto st = ReplaceEach(&inner, vars, true, limit - others); !st) return Fail(st.error());
    out.push_back('"');
    out += inner;
    if (j < raw.size()) out.push_back('"');
    i = j + 1;
  }
  return out;
}

Result<bool> EvalCondition(std::string_view cond, const Variables& vars) {
  auto expanded = ExpandVars(cond, vars);
  if (!expanded) return Fail(expanded.error());
  std::string_view c = text::TrimSpace(*expanded);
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
  for (const Step& s : steps) by_id[s.id] = &s;  // a later declaration wins
  std::set<std::string> visited;
  std::vector<std::string> order;
  // Depth first with a stack of our own: a long chain of dependencies must
  // not exhaust the thread's stack. Each frame is an id and its next
  // dependency to visit.
  struct Frame {
    const std::string* id;
    const std::vector<std::string>* deps;
    size_t next = 0;
  };
  static const std::vector<std::string> kNone;
  std::vector<Frame> stack;
  auto enter = [&](const std::string& id) {
    if (!visited.insert(id).second) return;
    auto it = by_id.find(id);
    stack.push_back({&id, it != by_id.end() ? &it->second->depends_on : &kNone});
  };
  for (const Step& s : steps) {
    enter(s.id);
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next < f.deps->size()) {
        enter((*f.deps)[f.next++]);  // may grow the stack: f is not used after
        continue;
      }
      order.push_back(*f.id);
      stack.pop_back();
    }
  }
  return order;
}

}  // namespace talven::strategy
