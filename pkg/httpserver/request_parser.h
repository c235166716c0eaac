// Internal to pkg/httpserver (conn.cpp alone includes it: it pulls in Beast).
// How a connection reads requests with Beast without letting an exception
// out of its I/O thread.
//
// Beast's request parser keeps each header field in a store whose offsets
// are 16 bits: a field name or value longer than that makes it throw
// std::length_error in the middle of a read. RequestParser refuses such a
// field as a header over the limit instead (431), in the header and in a
// chunked body's trailer alike. Anything else a parse may throw is caught by
// GuardedReads and handed to the connection.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace talven::httpserver::internal {

// The longest field name or value the parser's store holds.
inline constexpr size_t kMaxFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;

class RequestParser final
    : public boost::beast::http::request_parser<boost::beast::http::buffer_body> {
 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::system::error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

// The connection's socket as Beast's reads see it. Beast parses what a read
// brought inside that read's completion, so each completion runs under a
// guard: an exception thrown there (by the parser, or by whatever runs when
// the read completes) goes to on_throw instead of out of the I/O thread. A
// read started with bytes already buffered parses them at once, in the
// caller: the caller guards that start itself. Loop thread only; it refers
// to the socket, which must outlive it.
class GuardedReads {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  GuardedReads(boost::asio::ip::tcp::socket& sock, std::function<void(std::exception_ptr)> on_throw)
      : sock_(sock), on_throw_(std::move(on_throw)) {}

  executor_type get_executor() { return sock_.get_executor(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    sock_.async_read_some(buffers, [this, h = std::forward<Handler>(handler)](
                                       boost::system::error_code ec, size_t n) mutable {
      try {
        std::move(h)(ec, n);
      } catch (...) {
        on_throw_(std::current_exception());
      }
    });
  }

 private:
  boost::asio::ip::tcp::socket& sock_;
  std::function<void(std::exception_ptr)> on_throw_;
};

}  // namespace talven::httpserver::internal
