// The services the daemon hands the gateway (gateway::Config), declared only:
// the server holds each by a non-owning pointer, so neither the face nor the
// areas behind it need their headers.
#pragma once

namespace talven {
namespace agent {
class Runtime;
}
namespace arbitrator {
class Arbitrator;
}
namespace audit {
class Store;
}
namespace auth {
class Authenticator;
}
namespace channel {
class Manager;
}
namespace config {
class Manager;
}
namespace evolution {
class Engine;
}
namespace httpserver {
class Server;
}
namespace kernel {
class EventBus;
class Kernel;
}  // namespace kernel
namespace mcp {
class Manager;
}
namespace memory {
class Extractor;
class System;
}  // namespace memory
namespace model {
class Router;
}
namespace network {
class Identity;
class TrustStore;
}  // namespace network
namespace plugin {
class Runtime;
}
namespace policy {
class Engine;
}
namespace secrets {
class Store;
}
namespace skill {
class Registry;
}
namespace stats {
class Ledger;
}
namespace strategy {
class Interpreter;
}
namespace workspace {
class Store;
}
}  // namespace talven
