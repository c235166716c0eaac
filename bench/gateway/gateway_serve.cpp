// Serves GET /api/health for a load generator, e.g.
//   gateway_serve 127.0.0.1:18080 chain &        # the whole gateway, limiter raised
//   gateway_serve 127.0.0.1:18081 bare &         # the HTTP layer and router only
//   gateway_serve 127.0.0.1:18082 limited &      # the gateway with the default limit
//   wrk -t4 -c128 -d10s --latency http://127.0.0.1:18080/api/health
// The request log is formatted and written to /dev/null. Runs until SIGINT or
// SIGTERM.
#include <fcntl.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "internal/gateway/server.h"
#include "pkg/httpserver/mux.h"
#include "pkg/httpserver/server.h"
#include "pkg/logger/logger.h"

using namespace talven;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s host:port chain|bare|limited\n", argv[0]);
    return 2;
  }
  logger::Init(logger::kInfo, std::make_shared<logger::FdWriter>(open("/dev/null", O_WRONLY)));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::string mode = argv[2];
  if (mode == "bare") {
    httpserver::Mux mux;
    (void)mux.Handle("GET /api/health", [](httpserver::ResponseWriter& w, httpserver::Request&) {
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write("{\"status\":\"ok\",\"timestamp\":1,\"version\":\"0.4.0\"}\n");
    });
    httpserver::Server srv({.addr = argv[1], .handler = mux.AsHandler()});
    if (auto st = srv.Listen(); !st)
      return std::fprintf(stderr, "%s\n", st.error().message().c_str()), 1;
    std::printf("bare on %s\n", srv.addr().c_str());
    std::fflush(stdout);
    std::thread t([&] { (void)srv.Serve(); });
    int sig;
    sigwait(&set, &sig);
    (void)srv.Shutdown(Context::Background());
    t.join();
    return 0;
  }
  gateway::Config cfg;
  cfg.addr = argv[1];
  cfg.auth_disabled = true;
  if (mode == "chain") {
    cfg.rate_limit_per_second = 1e12;
    cfg.rate_limit_burst = 1 << 30;
  }
  auto s = gateway::New(cfg);
  if (!s) return std::fprintf(stderr, "%s\n", s.error().message().c_str()), 1;
  if (auto st = (*s)->Listen(); !st)
    return std::fprintf(stderr, "%s\n", st.error().message().c_str()), 1;
  std::printf("%s on %s\n", mode.c_str(), (*s)->Addr().c_str());
  std::fflush(stdout);
  std::thread t([&] { (void)(*s)->Start(); });
  int sig;
  sigwait(&set, &sig);
  (void)(*s)->Shutdown(Context::Background());
  t.join();
  return 0;
}
