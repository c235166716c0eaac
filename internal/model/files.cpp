// Provider files: upload of an image, listing and deletion of what the
// provider stores. Single attempts; the breaker is neither consulted nor fed.
#include <cstring>

#include "internal/model/router.h"
#include "internal/model/router_internal.h"
#include "pkg/httpclient/multipart.h"
#include "pkg/httpclient/url.h"

namespace talven::model {

namespace {

// The provider's file address: the endpoint without trailing "/", then "/files"
// (no "/v1" is inserted here).
std::string FileEndpoint(std::string_view endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  return std::string(endpoint) + "/files";
}

// The length test must come first, because memcmp would otherwise read past the end of short data.
bool HasPrefix(std::string_view data, std::string_view prefix) {
  return data.size() >= prefix.size() &&
         std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

// Judges by leading bytes alone, not by file name or by decoding the image, so three bytes FF D8
// FF already pass as JPEG.
bool SniffImage(std::string_view d) {
  using namespace std::string_view_literals;
  if (d.size() >= 3 && HasPrefix(d, "\xFF\xD8\xFF"sv)) return true;
  if (d.size() >= 8 && HasPrefix(d, "\x89PNG\r\n\x1A\n"sv)) return true;
  if (d.size() >= 6 && (HasPrefix(d, "GIF87a"sv) || HasPrefix(d, "GIF89a"sv))) return true;
  // RIFF is a container shared with other formats, so the form type at bytes 8 to 11 must match
  // too. Bytes 4 to 7 hold a size and are skipped.
  return d.size() >= 12 && HasPrefix(d, "RIFF"sv) && d.substr(8, 4) == "WEBP"sv;
}

// Reads at most one byte more than the upload limit. That extra byte lets UploadBytes tell a file
// of exactly the limit from a larger one without draining the reader.
Result<std::string> ReadUpload(io::Reader& data) {
  std::string buf;
  const size_t limit = static_cast<size_t>(kMaxUploadFileBytes) + 1;
  while (buf.size() < limit) {
    size_t have = buf.size();
    // Asks for up to 1 MiB at a time, less near the end, so the buffer cannot outgrow the limit.
    size_t want = std::min<size_t>(limit - have, 1 << 20);
    buf.resize(have + want);
    auto n = data.Read(buf.data() + have, want);
    if (!n) {
      return Fail(n.error().Wrap("read upload"));
    }
    // The buffer was enlarged before the read to give it room; this cuts it back to the bytes
    // received. A read of zero bytes means the end.
    buf.resize(have + *n);
    if (*n == 0) break;
  }
  return buf;
}

template <class T>
Result<T> DecodeAnswer(const std::string& body) {
  auto v = Unmarshal<T>(body);
  if (!v) return Fail(v.error().Wrap("decode response"));
  return v;
}

}  // namespace

// The provider is resolved before the reader is touched, so an unknown one consumes no input.
Result<FileInfo> Router::UploadFile(const Context& ctx, std::string_view provider,
                                    std::string_view filename, io::Reader& data) {
  auto chosen = Resolve(provider);
  if (!chosen) return Fail(chosen.error());
  auto bytes = ReadUpload(data);
  if (!bytes) return Fail(bytes.error());
  return UploadBytes(ctx, **chosen, filename, *bytes);
}

Result<FileInfo> Router::UploadFile(const Context& ctx, std::string_view provider,
                                    std::string_view filename, std::string_view data) {
  auto chosen = Resolve(provider);
  if (!chosen) return Fail(chosen.error());
  return UploadBytes(ctx, **chosen, filename, data);
}

// Both UploadFile overloads end here, so the checks apply to either source. Their order decides
// the error: empty data would otherwise be called an unsupported image, and an oversized file is
// reported by size whatever its content.
Result<FileInfo> Router::UploadBytes(const Context& ctx, const ProviderState& p,
                                     std::string_view filename, std::string_view bytes) {
  if (bytes.empty()) return Fail(ErrEmptyFile);
  if (bytes.size() > static_cast<size_t>(kMaxUploadFileBytes)) return Fail(ErrFileTooLarge);
  if (!SniffImage(bytes)) return Fail(ErrUnsupportedImage);

  httpclient::MultipartWriter form;
  form.AddField("purpose", kFilePurpose);
  form.AddFile("file", filename, bytes);
  httpclient::Request hr = NewRequest(p, "POST", FileEndpoint(p.cfg.endpoint), form.Finish());
  // The header has to carry the same boundary that separates the parts in the body, or the
  // provider cannot split the form.
  hr.headers.Set("Content-Type", form.ContentType());
  auto resp = Send(ctx, hr);
  if (!resp) return Fail(resp.error().Wrap("http call"));
  if (resp->status != 200) return Fail(StatusError(resp->status, resp->body));
  return DecodeAnswer<FileInfo>(resp->body);
}

Result<FileList> Router::ListFiles(const Context& ctx, std::string_view provider, int limit) {
  auto chosen = Resolve(provider);
  if (!chosen) return Fail(chosen.error());
  const ProviderState& p = **chosen;
  std::string url = FileEndpoint(p.cfg.endpoint) + "?purpose=" + std::string(kFilePurpose);
  // Zero or a negative limit leaves the parameter out, and the provider's own default applies.
  if (limit > 0) url += "&limit=" + std::to_string(limit);
  auto resp = Send(ctx, NewRequest(p, "GET", std::move(url), ""));
  if (!resp) return Fail(resp.error().Wrap("http call"));
  if (resp->status != 200) return Fail(StatusError(resp->status, resp->body));
  return DecodeAnswer<FileList>(resp->body);
}

Status Router::DeleteFile(const Context& ctx, std::string_view provider, std::string_view file_id) {
  auto chosen = Resolve(provider);
  if (!chosen) return Fail(chosen.error());
  const ProviderState& p = **chosen;
  // An empty id would address the file collection instead of one file.
  if (file_id.empty()) return Fail(Error::New("file id is required"));
  // Escaping keeps the id within one path segment: "../a/b?c" is sent as "..%2Fa%2Fb%3Fc".
  std::string url = FileEndpoint(p.cfg.endpoint) + "/" + httpclient::EscapePathSegment(file_id);
  auto resp = Send(ctx, NewRequest(p, "DELETE", std::move(url), ""));
  if (!resp) return Fail(resp.error().Wrap("http call"));
  if (resp->status == 200) return OK();
  // Wrapping the sentinel lets callers test for a missing file with Is(), while the provider's
  // answer stays in the text.
  if (resp->status == 404) {
    return Fail(Error::Wrapping(fmt::format("{}: {}", ErrFileNotFound.message(), resp->body),
                                ErrFileNotFound));
  }
  return Fail(StatusError(resp->status, resp->body));
}

}  // namespace talven::model
