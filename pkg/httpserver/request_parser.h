// Internal to pkg/httpserver (request_reader.cpp alone includes it: it pulls in
// Beast's parser). How a connection reads requests with Beast without
// letting an exception out of its I/O thread, and what it needs to know of a
// chunked body's progress to bound what the client parks.
//
// Beast's request parser keeps each header field in a store whose offsets
// are 16 bits: a field name or value longer than that makes it throw
// std::length_error in the middle of a read. RequestParser refuses such a
// field as a header over the limit instead (431), in the header and in a
// chunked body's trailer alike. Anything else a parse may throw is caught by
// GuardedReads (guarded_reads.h) and handed to the connection.
//
// Beast holds a chunk's size line, and the trailer, whole in the
// connection's buffer until its end comes, with no bound of its own: the
// parser tells whether the bytes it waits for now are such a line (between
// two chunks' data, or the last one with the trailer after it), so the
// connection bounds them.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace talven::httpserver::internal {

// The longest field name or value the parser's store holds.
inline constexpr size_t kMaxFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;

class RequestParser final
    : public boost::beast::http::request_parser<boost::beast::http::buffer_body> {
 public:
  RequestParser() { on_chunk_header(chunk_header_); }
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // The body's next bytes go to [dst, dst + n).
  void Aim(char* dst, size_t n) {
    delivered_before_ = Delivered();
    get().body().data = dst;
    get().body().size = n;
    room_ = n;
  }
  // Whether the bytes the parser waits for are a chunk's size line (the
  // last one's included, whose trailer Beast holds with it until its end).
  bool AwaitsChunkLine() const { return chunked() && Delivered() == chunk_end_; }

  // The connection saw the last chunk's line: what follows is the trailer,
  // which the parser takes only once it is whole.
  void SawLastChunk() { last_chunk_ = true; }
  bool InTrailer() const { return last_chunk_ && !is_done(); }

 private:
  // Body bytes handed to the spans aimed so far.
  uint64_t Delivered() const { return delivered_before_ + (room_ - get().body().size); }

  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::system::error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }

  uint64_t delivered_before_ = 0;
  size_t room_ = 0;
  uint64_t chunk_end_ = 0;  // where the data of the chunk whose line came last ends
  bool last_chunk_ = false;
  std::function<void(std::uint64_t, boost::beast::string_view, boost::system::error_code&)>
      chunk_header_ = [this](std::uint64_t size, boost::beast::string_view,
                             boost::system::error_code&) { chunk_end_ = Delivered() + size; };
};

}  // namespace talven::httpserver::internal
