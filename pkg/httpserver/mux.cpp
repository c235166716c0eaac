/*
 * Routes requests through a tree with one level per path segment. Handle parses a pattern into
 * segments, walks or builds the nodes for them and hangs the route on the last one; ServeHTTP
 * decodes the request path, lets Find walk the same tree, stores the path values and runs the
 * handler. Match and ServeRoute split this into two steps, with the route's number carried between
 * them. mu_ guards the tree and routes_, but handlers run after it is released; that works because
 * routes are added and not removed, so a Route pointer stays good while the mux lives.
 */
#include "pkg/httpserver/mux.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "pkg/base/text.h"

namespace talven::httpserver {

namespace {

enum class SegKind { kLiteral, kWild, kRest };

struct Seg {
  SegKind kind;
  std::string text;  // literal (decoded) or wildcard name
};

bool ValidMethod(std::string_view m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
  });
}

// Splits "/a/b/" into {"a", "b", ""}; "/" into {""}.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  // The first byte is dropped unseen, so path must not be empty. The results are views into the
  // caller's string.
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

struct Mux::Route {
  std::string pattern;
  std::string method;  // "" for every method
  std::vector<Seg> segs;
  Handler handler;
  int index = -1;  // its place in the order of registration
};

// One wild child serves wildcards of whatever name, so "/a/{id}" and "/a/{other}" end at the same
// node; the names stay in each route's segs. Nodes point at routes, but routes_ owns them.
struct Mux::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> wild;
  std::vector<const Route*> exact;  // the path ends at this node
  std::vector<const Route*> rest;   // the rest of the path, after a slash
};

namespace {

struct Parsed {
  std::string method;
  std::vector<Seg> segs;
  bool subtree = false;  // trailing slash or "{name...}"
};

Result<Parsed> ParsePattern(std::string_view pattern) {
  Parsed p;
  std::string_view s = text::TrimSpace(pattern);
  if (!s.starts_with("/")) {
    size_t sp = s.find_first_of(" \t");
    if (sp == std::string_view::npos)
      return Fail(Errorf("invalid pattern {}", text::Quote(pattern)));
    p.method = std::string(s.substr(0, sp));
    if (!ValidMethod(p.method))
      return Fail(Errorf("invalid method in pattern {}", text::Quote(pattern)));
    s = text::TrimSpace(s.substr(sp));
  }
  if (!s.starts_with("/"))
    return Fail(Errorf("pattern {} must begin with \"/\"", text::Quote(pattern)));
  std::vector<std::string_view> parts = SplitPath(s);
  std::set<std::string, std::less<>> names;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    bool last = i + 1 == parts.size();
    if (part.empty()) {
      if (!last) return Fail(Errorf("empty segment in pattern {}", text::Quote(pattern)));
      p.subtree = true;
      break;
    }
    if (part.front() == '{' && part.back() == '}') {
      std::string_view name = part.substr(1, part.size() - 2);
      // An empty literal matches the empty last segment of a path ending in a slash: "/exact/"
      // splits into "exact" and "".
      if (name == "$") {
        if (!last) return Fail(Errorf("{{$}} not at the end of pattern {}", text::Quote(pattern)));
        p.segs.push_back({SegKind::kLiteral, ""});
        break;
      }
      bool rest = name.ends_with("...");
      if (rest) name.remove_suffix(3);
      if (rest && !last)
        return Fail(Errorf("{{...}} not at the end of pattern {}", text::Quote(pattern)));
      if (name.empty() || name.find_first_of("{}/") != std::string_view::npos) {
        return Fail(Errorf("bad wildcard name in pattern {}", text::Quote(pattern)));
      }
      if (!names.insert(std::string(name)).second) {
        return Fail(Errorf("duplicate wildcard name {} in pattern {}", name, text::Quote(pattern)));
      }
      if (rest) {
        p.segs.push_back({SegKind::kRest, std::string(name)});
        p.subtree = true;
      } else {
        p.segs.push_back({SegKind::kWild, std::string(name)});
      }
      continue;
    }
    // Tested before decoding, so an escaped brace can still be part of a literal.
    if (part.find_first_of("{}") != std::string_view::npos) {
      return Fail(Errorf("bad wildcard segment in pattern {}", text::Quote(pattern)));
    }
    auto lit = PathUnescape(part);
    if (!lit) return Fail(Errorf("bad escape in pattern {}", text::Quote(pattern)));
    p.segs.push_back({SegKind::kLiteral, std::move(*lit)});
  }
  return p;
}

// The request's own method wins at once, then GET for a HEAD request, then a route without a
// method; null if none fits. The order of the list does not matter, as Handle admits one route per
// method.
const Mux::Route* Pick(const std::vector<const Mux::Route*>& routes, std::string_view method) {
  const Mux::Route* get = nullptr;
  const Mux::Route* any = nullptr;
  for (const Mux::Route* r : routes) {
    if (r->method == method) return r;
    if (r->method == "GET" && method == "HEAD") get = r;
    if (r->method.empty()) any = r;
  }
  return get ? get : any;
}

using Segments = std::vector<std::string>;

// Depth-first search that backs out of a branch when nothing in it fits both path and method. With
// GET on "/skills/market" and DELETE on "/skills/{name}", a DELETE of "/skills/market" enters the
// literal node, finds no fitting method there, and goes on to the wildcard.
const Mux::Route* Find(const Mux::Node* n, const Segments& segs, size_t i,
                       std::string_view method) {
  // A path that ends here does not look at rest, so "/a" is not served by the pattern "/a/".
  if (i == segs.size()) return Pick(n->exact, method);
  if (auto it = n->literals.find(segs[i]); it != n->literals.end()) {
    if (const Mux::Route* r = Find(it->second.get(), segs, i + 1, method)) return r;
  }
  if (n->wild && !segs[i].empty()) {
    if (const Mux::Route* r = Find(n->wild.get(), segs, i + 1, method)) return r;
  }
  return Pick(n->rest, method);
}

// Every method some pattern accepts for this path.
void CollectMethods(const Mux::Node* n, const Segments& segs, size_t i,
                    std::set<std::string>* out) {
  // Runs after Find failed under the same lock and visits the same nodes, without stopping at the
  // first hit. A route without a method would have been found there, so "" does not get into the
  // set.
  auto add = [out](const std::vector<const Mux::Route*>& rs) {
    for (const Mux::Route* r : rs) out->insert(r->method);
  };
  if (i == segs.size()) {
    add(n->exact);
    return;
  }
  if (auto it = n->literals.find(segs[i]); it != n->literals.end()) {
    CollectMethods(it->second.get(), segs, i + 1, out);
  }
  if (n->wild && !segs[i].empty()) CollectMethods(n->wild.get(), segs, i + 1, out);
  add(n->rest);
}

// A path's segments, decoded. One rule for every use: a segment with a bad
// escape gives the path none, so it has no route (the mux answers 400).
std::optional<Segments> DecodePath(std::string_view path) {
  Segments out;
  for (std::string_view part : SplitPath(path)) {
    auto d = PathUnescape(part);
    if (!d) return std::nullopt;
    out.push_back(std::move(*d));
  }
  return out;
}

// segs[k] pairs with decoded[k] because each level of the tree took one segment. decoded[k] is not
// range-checked, so decoded must come from a path this route matches.
void SetPathValues(const Mux::Route& route, const Segments& decoded, Request& r) {
  for (size_t k = 0; k < route.segs.size(); ++k) {
    const Seg& seg = route.segs[k];
    if (seg.kind == SegKind::kWild) {
      r.SetPathValue(seg.text, decoded[k]);
    } else if (seg.kind == SegKind::kRest) {
      std::string joined;
      // Segments "a/b", "c d" and "" join to "a/b/c d/": the empty last one gives the final slash.
      for (size_t j = k; j < decoded.size(); ++j) {
        if (j > k) joined.push_back('/');
        joined.append(decoded[j]);
      }
      r.SetPathValue(seg.text, joined);
    }
  }
}

}  // namespace

Mux::Mux() : root_(std::make_unique<Node>()) {}
Mux::~Mux() = default;

Status Mux::Handle(std::string_view pattern, Handler handler) {
  auto parsed = ParsePattern(pattern);
  if (!parsed) return Fail(parsed.error());
  if (!handler) return Fail(Errorf("nil handler for pattern {}", text::Quote(pattern)));
  auto route = std::make_unique<Route>();
  route->pattern = std::string(text::TrimSpace(pattern));
  route->method = parsed->method;
  route->segs = std::move(parsed->segs);
  route->handler = std::move(handler);

  MutexLock lock(mu_);
  // Read under the same lock as the push_back below, so index is the route's position in routes_;
  // a refused pattern uses up no number.
  route->index = static_cast<int>(routes_.size());
  Node* n = root_.get();
  for (const Seg& seg : route->segs) {
    // "{name...}" makes no node: its route joins the parent's rest list, where it conflicts with a
    // plain trailing slash of the same method.
    if (seg.kind == SegKind::kRest) break;
    std::unique_ptr<Node>* next;
    if (seg.kind == SegKind::kLiteral) {
      next = &n->literals[seg.text];
    } else {
      next = &n->wild;
    }
    if (!*next) *next = std::make_unique<Node>();
    n = next->get();
  }
  auto& list = parsed->subtree ? n->rest : n->exact;
  // A conflict means a route already sits at this node, so the loop above created no nodes that
  // would need undoing.
  for (const Route* other : list) {
    if (other->method == route->method) {
      return Fail(Errorf("pattern {} conflicts with pattern {}", text::Quote(route->pattern),
                         text::Quote(other->pattern)));
    }
  }
  list.push_back(route.get());
  routes_.push_back(std::move(route));
  return OK();
}

void Mux::ServeHTTP(ResponseWriter& w, Request& r) const {
  const std::string& path = r.path();
  if (path.empty() || path[0] != '/') {
    PlainError(w, "400 Bad Request", 400);
    return;
  }
  if (r.method() != "CONNECT") {
    std::string clean = CleanPath(path);
    if (clean != path) {
      if (!r.raw_query().empty()) clean += "?" + r.raw_query();
      Redirect(w, r, clean, 301);
      return;
    }
  }
  std::optional<Segments> segs = DecodePath(path);
  if (!segs) {
    PlainError(w, "400 Bad Request", 400);
    return;
  }
  const Route* route = nullptr;
  std::set<std::string> methods;
  {
    // Both walks share one lock, so a Handle in between cannot make them disagree. The lock ends
    // before the handler runs, which may block for long.
    ReaderLock lock(mu_);
    route = Find(root_.get(), *segs, 0, r.method());
    if (!route) CollectMethods(root_.get(), *segs, 0, &methods);
  }
  if (!route) {
    if (methods.empty()) {
      NotFound(w, r);
      return;
    }
    // Pick serves HEAD from GET routes, so Allow has to list it too.
    if (methods.contains("GET")) methods.insert("HEAD");
    std::string allow;
    for (const std::string& m : methods) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    w.Header().Set("Allow", allow);
    PlainError(w, StatusText(405), 405);
    return;
  }
  r.set_pattern(route->pattern);
  SetPathValues(*route, *segs, r);
  route->handler(w, r);
}

// Repeats ServeHTTP's tests in the same order; a change to one must be made in the other, or the
// number would name a route ServeHTTP does not run.
int Mux::Match(std::string_view method, std::string_view path) const {
  if (path.empty() || path[0] != '/') return -1;
  if (method != "CONNECT" && CleanPath(path) != path) return -1;
  std::optional<Segments> segs = DecodePath(path);
  if (!segs) return -1;
  ReaderLock lock(mu_);
  const Route* route = Find(root_.get(), *segs, 0, method);
  return route == nullptr ? -1 : route->index;
}

void Mux::ServeRoute(int index, ResponseWriter& w, Request& r) const {
  const Route* route = nullptr;
  {
    ReaderLock lock(mu_);
    if (index >= 0 && static_cast<size_t>(index) < routes_.size()) {
      route = routes_[static_cast<size_t>(index)].get();
    }
  }
  std::optional<Segments> segs = DecodePath(r.path());
  // Match's -1, an out-of-range number and an undecodable path end up here, and ServeHTTP works
  // out the answer afresh.
  if (route == nullptr || !segs) return ServeHTTP(w, r);
  r.set_pattern(route->pattern);
  SetPathValues(*route, *segs, r);
  route->handler(w, r);
}

Handler Mux::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

}  // namespace talven::httpserver
