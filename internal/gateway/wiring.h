// Where the gateway's configuration meets its areas: the server's state with
// the configuration (defaults applied) and each area's services built from
// it. Only the server and the route table see this; an area sees its own
// services struct. Internal to the package.
#pragma once

#include "internal/gateway/routes.h"
#include "internal/gateway/server.h"
#include "pkg/httpserver/mux.h"

namespace talven::gateway {

// What the server keeps: the configuration, fixed before serving starts, and
// the areas wired from it. The areas point at the services of cfg and at the
// state this struct is, so an Env never moves.
struct Env : ServerState {
  explicit Env(Config c);
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // How the open-file limit is shared out; read once, at the start.
  const DescriptorPlan plan;
  const Config cfg;
  Areas areas;
  // The columns of the routes on the server's mux (RegisterRoutes).
  RouteTable routes;
};

// Each area's services from the configuration, sharing state.
Areas WireAreas(const Config& cfg, ServerState& state);

// Registers every route on the mux behind its session check and drain guard,
// and its columns in env.routes.
Status RegisterRoutes(Env& env, httpserver::Mux& mux);

}  // namespace talven::gateway
