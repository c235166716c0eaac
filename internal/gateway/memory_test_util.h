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
    mem_sys_ = std::move(*sys);
    auto ws = workspace::Store::New(path::Join(Data(), "workspace"));
    ASSERT_TRUE(ws.has_value());
    ws_store_ = std::move(*ws);
    cfg_.memory_sys = mem_sys_.get();
    cfg_.workspace = ws_store_.get();
    // Tests send bursts of requests from one address.
    cfg_.rate_limit_per_second = 1e6;
    cfg_.rate_limit_burst = 1 << 20;
  }

  void TearDown() override {
    Stop();
    if (mem_sys_) (void)mem_sys_->Close();
    GatewayFixture::TearDown();
  }

  // Starts the gateway and signs a device in.
  void StartSignedIn() {
    Start();
    token_ = Login(Device());
  }

  std::string Data() const { return tmp_.Join("data"); }
  std::string WorkspaceFile(const std::string& rel) const {
    return path::Join(Data(), "workspace", rel);
  }

  httpclient::Response Call(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    return WithToken(method, path, token_, body);
  }

  // POSTs a multipart body to the upload route.
  httpclient::Response PostForm(httpclient::MultipartWriter& form) {
    std::string ct = form.ContentType();
    return Do("POST", "/api/v1/workspace/upload", form.Finish(),
              {{"Authorization", "Bearer " + token_}, {"Content-Type", ct}});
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

  std::unique_ptr<memory::System> mem_sys_;
  std::unique_ptr<workspace::Store> ws_store_;
  std::string token_;
};

}  // namespace talven::gateway::testing
