// A gateway in process with a real memory system and workspace store under
// a temporary data folder, a signed-in session, and helpers for the
// workspace and memory routes.
#pragma once

#include <memory>
#include <string>

#include "internal/gateway/gateway_test_util.h"
#include "internal/memory/system.h"
#include "internal/workspace/workspace.h"
#include "pkg/base/os.h"
#include "pkg/httpclient/multipart.h"
#include "pkg/httpclient/url.h"

namespace talven::gateway::testing {

class MemoryFixture : public GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    auto sys = memory::NewSystem(Context::Background(), Data(), logger::Get());
    ASSERT_TRUE(sys.has_value()) << sys.error().message();
    memSys = std::move(*sys);
    auto ws = workspace::Store::New(path::Join(Data(), "workspace"));
    ASSERT_TRUE(ws.has_value());
    wsStore = std::move(*ws);
    cfg.MemorySys = memSys.get();
    cfg.Workspace = wsStore.get();
    // Tests send bursts of requests from one address.
    cfg.RateLimitPerSecond = 1e6;
    cfg.RateLimitBurst = 1 << 20;
  }

  void TearDown() override {
    Stop();
    if (memSys) (void)memSys->Close();
    GatewayFixture::TearDown();
  }

  // Starts the gateway and signs a device in.
  void StartSignedIn() {
    Start();
    token = Login(Device());
  }

  std::string Data() const { return tmp.Join("data"); }
  std::string WorkspaceFile(const std::string& rel) const {
    return path::Join(Data(), "workspace", rel);
  }

  httpclient::Response Call(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    return WithToken(method, path, token, body);
  }

  // POSTs a multipart body to the upload route.
  httpclient::Response PostForm(httpclient::MultipartWriter& form) {
    std::string ct = form.ContentType();
    return Do("POST", "/api/v1/workspace/upload", form.Finish(),
              {{"Authorization", "Bearer " + token}, {"Content-Type", ct}});
  }

  // Uploads one file, into dir when it is not empty.
  httpclient::Response Upload(const std::string& filename, const std::string& data,
                              const std::string& dir = "") {
    httpclient::MultipartWriter form;
    if (!dir.empty()) form.AddField("path", dir);
    form.AddFile("file", filename, data);
    return PostForm(form);
  }

  static std::string DocPath(const std::string& name) {
    return "/api/v1/memory/docs/" + httpclient::EscapePathSegment(name);
  }
  static std::string Query(const std::string& path) { return httpclient::QueryEscape(path); }

  std::unique_ptr<memory::System> memSys;
  std::unique_ptr<workspace::Store> wsStore;
  std::string token;
};

}  // namespace talven::gateway::testing
