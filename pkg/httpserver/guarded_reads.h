// Internal to pkg/httpserver: the connection's socket as Beast's reads see
// it. Beast parses what a read brought inside that read's completion, so
// each completion runs under a guard: an exception thrown there (by the
// parser, or by whatever runs when the read completes) goes to on_throw
// instead of out of the I/O thread. A read started with bytes already
// buffered parses them at once, in the caller: the caller guards that start
// itself.
//
// Before the parser sees the bytes a read brought, on_bytes weighs them (a
// connection bounds what an unfinished header, chunk line or trailer may
// park); an error it gives ends the read with that error instead, the bytes
// dropped. Loop thread only; it refers to the socket, which must outlive it.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

namespace talven::httpserver::internal {

class GuardedReads {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using Weigh = std::function<boost::system::error_code(size_t n)>;

  GuardedReads(boost::asio::ip::tcp::socket& sock, Weigh on_bytes,
               std::function<void(std::exception_ptr)> on_throw)
      : sock_(sock), on_bytes_(std::move(on_bytes)), on_throw_(std::move(on_throw)) {}

  executor_type get_executor() { return sock_.get_executor(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    sock_.async_read_some(buffers, [this, h = std::forward<Handler>(handler)](
                                       boost::system::error_code ec, size_t n) mutable {
      try {
        if (!ec && n > 0) {
          if (boost::system::error_code refused = on_bytes_(n)) {
            ec = refused;
            n = 0;
          }
        }
        std::move(h)(ec, n);
      } catch (...) {
        on_throw_(std::current_exception());
      }
    });
  }

 private:
  boost::asio::ip::tcp::socket& sock_;
  Weigh on_bytes_;
  std::function<void(std::exception_ptr)> on_throw_;
};

}  // namespace talven::httpserver::internal
