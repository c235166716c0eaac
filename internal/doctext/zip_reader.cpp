// libzip behind the package's ZIP reader.
#include "internal/doctext/zip_reader.h"

#include <zip.h>

#include <utility>

#include "internal/fsutil/fsutil.h"

namespace talven::doctext {

namespace {

Error ZipError(zip_error_t* err) {
  Error e = Error::New(std::string("zip: ") + zip_error_strerror(err));
  zip_error_fini(err);
  return e;
}

Error ZipCodeError(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  return ZipError(&err);
}

}  // namespace

ZipReader::ZipReader(ZipReader&& other) noexcept : za_(std::exchange(other.za_, nullptr)) {}

ZipReader& ZipReader::operator=(ZipReader&& other) noexcept {
  if (this != &other) {
    if (za_) zip_discard(za_);
    za_ = std::exchange(other.za_, nullptr);
  }
  return *this;
}

ZipReader::~ZipReader() {
  if (za_) zip_discard(za_);
}

Result<ZipReader> ZipReader::OpenFile(const std::string& path) {
  // Opened here, regular files only: libzip's own open would wait on a pipe.
  auto f = fsutil::OpenRegular(path);
  if (!f) return Fail(f.error());
  int code = 0;
  zip_t* za = zip_fdopen(f->fd(), 0, &code);
  if (!za) return Fail(ZipCodeError(code));
  (void)f->Release();  // the archive owns the descriptor now
  return ZipReader(za);
}

Result<ZipReader> ZipReader::OpenBytes(std::string_view data) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  if (!src) return Fail(ZipError(&err));
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) {
    zip_source_free(src);
    return Fail(ZipError(&err));
  }
  zip_error_fini(&err);
  return ZipReader(za);
}

int64_t ZipReader::size() const { return za_ ? zip_get_num_entries(za_, 0) : 0; }

Result<ZipReader::Entry> ZipReader::Stat(int64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za_, static_cast<zip_uint64_t>(index), 0, &st) != 0) {
    return Fail(Error::New(std::string("zip: ") + zip_strerror(za_)));
  }
  Entry e;
  if (st.valid & ZIP_STAT_NAME) e.name = st.name;
  if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
  if (st.valid & ZIP_STAT_COMP_METHOD) e.method = st.comp_method;
  if (st.valid & ZIP_STAT_ENCRYPTION_METHOD) e.encrypted = st.encryption_method != ZIP_EM_NONE;
  return e;
}

Result<ZipMember> ZipReader::Open(int64_t index) const {
  auto st = Stat(index);
  if (!st) return Fail(st.error());
  if (st->method != ZIP_CM_STORE && st->method != ZIP_CM_DEFLATE) {
    return Fail(Errorf("zip: unsupported compression method {}", st->method));
  }
  if (st->encrypted) return Fail(Error::New("zip: encrypted member"));
  zip_file_t* zf = zip_fopen_index(za_, static_cast<zip_uint64_t>(index), 0);
  if (!zf) return Fail(Error::New(std::string("zip: ") + zip_strerror(za_)));
  return ZipMember(zf);
}

ZipMember::ZipMember(ZipMember&& other) noexcept
    : zf_(std::exchange(other.zf_, nullptr)), bytes_read_(other.bytes_read_) {}

ZipMember& ZipMember::operator=(ZipMember&& other) noexcept {
  if (this != &other) {
    if (zf_) zip_fclose(zf_);
    zf_ = std::exchange(other.zf_, nullptr);
    bytes_read_ = other.bytes_read_;
  }
  return *this;
}

ZipMember::~ZipMember() {
  if (zf_) zip_fclose(zf_);
}

Result<size_t> ZipMember::Read(char* buf, size_t n) {
  zip_int64_t got = zip_fread(zf_, buf, n);
  if (got < 0) return Fail(Error::New(std::string("zip: ") + zip_file_strerror(zf_)));
  bytes_read_ += static_cast<uint64_t>(got);
  return static_cast<size_t>(got);
}

Result<std::string> ZipMember::ReadUpTo(size_t limit) {
  std::string out;
  char buf[64 * 1024];
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    auto n = Read(buf, want);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace talven::doctext
