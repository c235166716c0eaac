// A session that ends while a request's body is still coming: the request is
// refused as the session check refuses one (401), and nothing it brought is
// stored, installed or sent on; with the session still valid it is kept as
// ever. Every route whose handler reads its body as it arrives is in the
// table, and so is one whose body is read whole before its handler runs.
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "internal/gateway/memory_test_util.h"
#include "internal/gateway/routes.h"
#include "internal/model/router.h"
#include "internal/skill/registry.h"
#include "internal/testutil/http_peer.h"
#include "pkg/httpserver/testclient_test_util.h"

namespace talven::gateway {
namespace {

using testing::Device;
using testing::MemoryFixture;
using testutil::HttpPeer;
using testutil::PeerResponse;
using namespace std::string_view_literals;

constexpr std::string_view kPNG = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv;
constexpr const char* kFileRecord =
    R"({"id":"file-1","object":"file","bytes":16,"created_at":1700000000,)"
    R"("filename":"a.png","purpose":"user_data"})";
constexpr const char* kBoundary = "XyZbOuNdArY";

using Fields = std::vector<std::pair<std::string, std::string>>;

// A form of one file part under the name "file", between the given fields.
std::string Form(const std::string& filename, std::string_view content, const Fields& before,
                 const Fields& after = {}) {
  auto fields = [](const Fields& list) {
    std::string out;
    for (const auto& [name, value] : list) {
      out += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n",
                         kBoundary, name, value);
    }
    return out;
  };
  std::string body = fields(before);
  body += fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      kBoundary, filename);
  body.append(content);
  body += "\r\n" + fields(after) + fmt::format("--{}--\r\n", kBoundary);
  return body;
}

class SessionEndTest : public MemoryFixture {
 protected:
  void SetUp() override {
    MemoryFixture::SetUp();
    auto reg = skill::NewRegistryWithState(tmp_.Join("skills"), tmp_.Join("skills_state.json"));
    ASSERT_TRUE(reg.has_value()) << reg.error().message();
    registry_ = std::move(*reg);
    cfg_.skill_reg = registry_.get();
    model::RouterOptions o;
    o.max_retries = 0;
    router_ = model::NewRouter({{.name = "main",
                                 .endpoint = peer_.URL() + "/v1",
                                 .api_key = "sk-files",
                                 .model = "m",
                                 .is_default = true}},
                               std::move(o));
    cfg_.model_router = router_.get();
    peer_.SetHandler(
        [](const testutil::PeerRequest&) { return PeerResponse::JSON(200, kFileRecord); });
  }
  void TearDown() override {
    MemoryFixture::TearDown();
    peer_.Stop();
  }

  struct Sent {
    int status = 0;
    std::string error;
  };

  // Sends a request under a fresh session: the header (asking to continue),
  // then, once the server asks for the body (the session was checked at the
  // header, and the route's chain has passed it or is reading), all of the
  // body but its end: the last two bytes of a body of declared length, the
  // last chunk of a chunked one. The session is revoked when `revoke` says
  // so, and the end follows.
  Sent SendEndingSession(const std::string& method, const std::string& target,
                         const std::string& content_type, const std::string& body, bool chunked,
                         bool revoke) {
    std::string token = Login(Device());
    const int port = std::stoi(base_.substr(base_.rfind(':') + 1));
    httpserver::testing::Client c(port);
    std::string framing =
        chunked ? "Transfer-Encoding: chunked" : fmt::format("Content-Length: {}", body.size());
    EXPECT_TRUE(
        c.Send(fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                           "Content-Type: {}\r\n{}\r\nExpect: 100-continue\r\n\r\n",
                           method, target, token, content_type, framing)));
    auto asked = c.ReadHead();
    if (!asked || asked->status != 100) {
      ADD_FAILURE() << "no 100 Continue for " << method << " " << target;
      return {};
    }
    std::string most = chunked ? fmt::format("{:x}\r\n{}\r\n", body.size(), body)
                               : body.substr(0, body.size() - 2);
    EXPECT_TRUE(c.Send(most));
    if (revoke) authenticator_->RevokeSession(token);
    EXPECT_TRUE(c.Send(chunked ? std::string("0\r\n\r\n") : body.substr(body.size() - 2)));
    auto resp = c.ReadResponse();
    if (!resp) return {};
    auto b = json::Parse(resp->body);
    return {resp->status, b && b->is_object() ? b->value("error", "") : ""};
  }

  std::unique_ptr<model::Router> router_;

 public:
  // What the table's cases look at.
  bool InWorkspace(const std::string& rel) { return os::Stat(WorkspaceFile(rel)).has_value(); }
  HttpPeer peer_;
  std::unique_ptr<skill::Registry> registry_;
};

// Whether the provider was sent the file named after tag.
bool SentToProvider(SessionEndTest& t, const std::string& tag) {
  for (const auto& req : t.peer_.Requests()) {
    if (req.body.find(tag + ".png") != std::string::npos) return true;
  }
  return false;
}

struct BodyCase {
  const char* method;
  const char* pattern;
  std::string content_type;
  // The body, naming what it brings after `tag`.
  std::function<std::string(const std::string& tag)> body;
  // Whether what the body named after `tag` was kept (stored, installed,
  // sent on).
  std::function<bool(SessionEndTest&, const std::string& tag)> kept;
};

TEST_F(SessionEndTest, ASessionEndedWhileTheBodyCameKeepsNothingAndAnswers401) {
  const std::string form_type = std::string("multipart/form-data; boundary=") + kBoundary;
  const std::vector<BodyCase> cases = {
      {"POST", "/api/v1/workspace/upload", form_type,
       [](const std::string& tag) {
         return Form(tag + ".txt", "up " + tag, {{"path", "in"}});
       },
       [](SessionEndTest& t, const std::string& tag) {
         return t.InWorkspace("in/" + tag + ".txt");
       }},
      // The folder comes after the file: the file waits in a spool.
      {"POST", "/api/v1/workspace/upload", form_type,
       [](const std::string& tag) {
         return Form(tag + ".txt", "late " + tag, {}, {{"path", tag}});
       },
       [](SessionEndTest& t, const std::string& tag) {
         return t.InWorkspace(tag + "/" + tag + ".txt");
       }},
      {"POST", "/api/v1/files", form_type,
       [](const std::string& tag) {
         return Form(tag + ".png", kPNG, {{"purpose", "user_data"}});
       },
       SentToProvider},
      {"POST", "/api/v1/skills", "text/markdown",
       [](const std::string& tag) {
         return "---\nname: notes-" + tag + "\ndescription: Takes notes\n---\n# Notes\nWrite it\n";
       },
       [](SessionEndTest& t, const std::string& tag) {
         return t.registry_->Info("notes-" + tag).has_value();
       }},
      // A body read whole before its handler runs: the route's own check.
      {"POST", "/api/v1/workspace/dir", "application/json",
       [](const std::string& tag) { return R"({"path":"made-)" + tag + R"("})"; },
       [](SessionEndTest& t, const std::string& tag) { return t.InWorkspace("made-" + tag); }},
  };
  std::set<std::pair<std::string, std::string>> covered;
  for (const BodyCase& tc : cases) covered.emplace(tc.method, tc.pattern);
  for (const Route& rt : AllRoutes(Areas{})) {
    if (rt.body.kind != Body::kStreamed) continue;
    EXPECT_TRUE(covered.contains({std::string(rt.method), std::string(rt.pattern)}))
        << rt.method << " " << rt.pattern << " streams its body and has no case here";
  }

  StartSignedIn();
  int n = 0;
  for (const BodyCase& tc : cases) {
    for (bool chunked : {false, true}) {
      const std::string refused_tag = fmt::format("r{}", n), kept_tag = fmt::format("k{}", n++);
      SCOPED_TRACE(fmt::format("{} {} {}: {}", tc.method, tc.pattern,
                               chunked ? "chunked" : "declared length", tc.body(refused_tag)));
      Sent refused = SendEndingSession(tc.method, tc.pattern, tc.content_type, tc.body(refused_tag),
                                       chunked, true);
      EXPECT_EQ(refused.status, 401);
      EXPECT_EQ(refused.error, "invalid or expired session");
      EXPECT_FALSE(tc.kept(*this, refused_tag));
      Sent kept = SendEndingSession(tc.method, tc.pattern, tc.content_type, tc.body(kept_tag),
                                    chunked, false);
      EXPECT_EQ(kept.status, 200) << kept.error;
      EXPECT_TRUE(tc.kept(*this, kept_tag));
    }
  }
  // No spool or temporary file is left behind by the refused uploads.
  auto entries = os::ReadDir(WorkspaceFile(""));
  ASSERT_TRUE(entries.has_value());
  for (const auto& e : *entries) EXPECT_FALSE(e.name.starts_with(".")) << e.name;
}

// A form that came whole but whose body stops short of its declared length
// fails for the request's fault, as a form cut inside does: 408, nothing
// kept, whichever way the upload is read (the folder before the file, the
// folder after it, a provider's file).
TEST_F(SessionEndTest, AFormWhoseBodyStallsAfterItsEndIsAnswered408AndKeepsNothing) {
  const std::string form_type = std::string("multipart/form-data; boundary=") + kBoundary;
  const std::vector<BodyCase> cases = {
      {"POST", "/api/v1/workspace/upload", form_type,
       [](const std::string& tag) {
         return Form(tag + ".txt", "up", {{"path", "in"}});
       },
       [](SessionEndTest& t, const std::string& tag) {
         return t.InWorkspace("in/" + tag + ".txt");
       }},
      {"POST", "/api/v1/workspace/upload", form_type,
       [](const std::string& tag) {
         return Form(tag + ".txt", "late", {}, {{"path", tag}});
       },
       [](SessionEndTest& t, const std::string& tag) {
         return t.InWorkspace(tag + "/" + tag + ".txt");
       }},
      {"POST", "/api/v1/files", form_type,
       [](const std::string& tag) {
         return Form(tag + ".png", kPNG, {{"purpose", "user_data"}});
       },
       SentToProvider},
  };
  StartSignedIn();
  const int port = std::stoi(base_.substr(base_.rfind(':') + 1));
  // All sent first, so the server's pace limit runs out for all at once.
  std::vector<std::unique_ptr<httpserver::testing::Client>> clients;
  for (size_t i = 0; i < cases.size(); ++i) {
    const BodyCase& tc = cases[i];
    const std::string body = tc.body(fmt::format("s{}", i));
    clients.push_back(std::make_unique<httpserver::testing::Client>(port));
    ASSERT_TRUE(clients.back()->Send(fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: {}\r\nContent-Length: {}\r\n\r\n{}",
        tc.method, tc.pattern, Login(Device()), tc.content_type, body.size() + 10, body)));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(fmt::format("{} {} case {}", cases[i].method, cases[i].pattern, i));
    auto resp = clients[i]->ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 408) << resp->body;
    EXPECT_FALSE(cases[i].kept(*this, fmt::format("s{}", i)));
  }
}

}  // namespace
}  // namespace talven::gateway
