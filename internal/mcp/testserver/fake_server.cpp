// A stdio MCP server for the tests and benchmarks of the MCP manager.
//
//   fake_server [--mode M] [--log FILE] [--size N] [--tools N] [--grandchild WORD]
//
// Every line read from standard input is appended to FILE first. It answers
// "initialize", lists one tool "echo" (with a description and an input
// schema; --tools N lists N-1 more like it, "t1" ...) and refuses
// "tools/list" before "initialize". "tools/call" of echo
// answers {"content":[{"type":"text","text":<arguments.text>}]}, except in
// these modes:
//   crash    exit 1 on "tools/call"
//   quit     exit 0 on "tools/call"
//   noinit   answer "initialize" with an error
//   junk     write lines that are not JSON-RPC replies before each reply
//   bigline  answer "tools/call" with one line of exactly N bytes
//   silent   never answer "tools/call"
//   collide  before each reply, send a request of its own with the same id
//   noisy    write a 100 KiB line and then "ready" to standard error at start
//   hold     (the grandchild) ignore SIGTERM and wait to be killed
//   listonce exit 1 right after answering the first "tools/list"
//   nolist   answer every "tools/list" with an error
// --grandchild starts a copy of itself in mode hold, with WORD in its
// arguments, in the same process group (no setsid).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

// Built without sanitizers and without the project's libraries: the memory
// limits of a containment domain would refuse a sanitizer's reservations.
namespace {

using Object = nlohmann::ordered_json;
using Map = nlohmann::json;

struct Flags {
  std::string mode = "echo";
  std::string log;
  size_t size = 0;
  int tools = 1;
  std::string grandchild;
};

void Send(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void Reply(const Map& id, const Object& result) {
  Object r = Object::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["result"] = result;
  Send(r.dump());
}

void ReplyError(const Map& id, int code, const std::string& message) {
  Object r = Object::object();
  r["jsonrpc"] = "2.0";
  r["id"] = id;
  r["error"] = Object{{"code", code}, {"message", message}};
  Send(r.dump());
}

Object ToolList(int n) {
  Object schema = Object::parse(
      R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})");
  Object list = Object::array();
  for (int i = 0; i < n; ++i) {
    Object tool = Object::object();
    tool["name"] = i == 0 ? std::string("echo") : "t" + std::to_string(i);
    tool["description"] = "Echoes the text back";
    tool["inputSchema"] = schema;
    list.push_back(std::move(tool));
  }
  return Object{{"tools", list}};
}

// A reply line of exactly n bytes.
std::string BigLine(const Map& id, size_t n) {
  std::string head =
      R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"result":{"content":[{"type":"text","text":")";
  std::string tail = R"("}]}})";
  size_t fill = n > head.size() + tail.size() ? n - head.size() - tail.size() : 0;
  return head + std::string(fill, 'x') + tail;
}

void Call(const Flags& f, const Map& msg) {
  const Map& id = msg["id"];
  if (f.mode == "crash") std::exit(1);
  if (f.mode == "quit") std::exit(0);
  if (f.mode == "silent") return;
  if (f.mode == "bigline") {
    Send(BigLine(id, f.size));
    return;
  }
  if (f.mode == "collide") {
    Object own = Object::object();
    own["jsonrpc"] = "2.0";
    own["id"] = id;
    own["method"] = "roots/list";
    own["result"] = Object{{"content", Object::array({Object{{"type", "text"}, {"text", "own"}}})}};
    Send(own.dump());
  }
  std::string text;
  if (msg.contains("params") && msg["params"].contains("arguments")) {
    const auto& args = msg["params"]["arguments"];
    if (args.is_object() && args.contains("text") && args["text"].is_string()) {
      text = args["text"].get<std::string>();
    }
  }
  Reply(id, Object{{"content", Object::array({Object{{"type", "text"}, {"text", text}}})}});
}

// Returns once the grandchild has exec'd: while an exec is under way its
// /proc cmdline reads empty, and a test looking for it would miss it.
void StartGrandchild(const char* self, const std::string& word) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    execl(self, self, "--mode", "hold", "--tag", word.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char c;
  while (pid > 0 && read(fds[0], &c, 1) < 0 && errno == EINTR) {
  }
  close(fds[0]);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Flags f;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--mode") f.mode = v;
    if (k == "--log") f.log = v;
    if (k == "--size") f.size = std::strtoull(v.c_str(), nullptr, 10);
    if (k == "--tools") f.tools = std::atoi(v.c_str());
    if (k == "--grandchild") f.grandchild = v;
  }
  if (f.mode == "hold") {
    signal(SIGTERM, SIG_IGN);
    for (;;) pause();
  }
  if (!f.grandchild.empty()) StartGrandchild(argv[0], f.grandchild);
  if (f.mode == "noisy") {
    std::string big(100 * 1024, 'e');
    std::fprintf(stderr, "%s\nready\n", big.c_str());
    std::fflush(stderr);
  }
  FILE* log = f.log.empty() ? nullptr : std::fopen(f.log.c_str(), "a");
  bool initialized = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (log != nullptr) {
      std::fprintf(log, "%s\n", line.c_str());
      std::fflush(log);
    }
    Map parsed = Map::parse(line, nullptr, false);
    const Map* msg = &parsed;
    if (parsed.is_discarded() || !msg->is_object() || !msg->contains("method")) continue;
    std::string method = (*msg)["method"].get<std::string>();
    if (!msg->contains("id")) continue;  // a notification
    const Map& id = (*msg)["id"];
    if (f.mode == "junk") {
      Send("this is not json");
      Send(R"({"jsonrpc":"2.0","id":)" + id.dump() + "}");  // neither result nor error
    }
    if (method == "initialize" && f.mode == "noinit") {
      ReplyError(id, -32603, "initialize refused");
    } else if (method == "initialize") {
      initialized = true;
      Reply(id, Object{{"protocolVersion", "2025-03-26"},
                       {"capabilities", Object{{"tools", Object::object()}}},
                       {"serverInfo", Object{{"name", "fake"}, {"version", "1"}}}});
    } else if (!initialized) {
      ReplyError(id, -32002, "server not initialized");
    } else if (method == "tools/list" && f.mode == "nolist") {
      ReplyError(id, -32603, "listing broke");
    } else if (method == "tools/list") {
      Reply(id, ToolList(f.tools));
      if (f.mode == "listonce") std::exit(1);
    } else if (method == "tools/call") {
      Call(f, *msg);
    } else {
      ReplyError(id, -32601, "method not found");
    }
  }
  return 0;
}
