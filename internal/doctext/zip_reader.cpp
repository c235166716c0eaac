// libzip behind the package's ZIP reader.
#include "internal/doctext/zip_reader.h"

#include <zip.h>

#include <utility>

#include "internal/fsutil/fsutil.h"
#include "pkg/base/dynlib.h"

namespace talven::doctext {

namespace {

// libzip is opened by the first archive read, not at start: it links
// OpenSSL's libcrypto (for encrypted archives, which are refused anyway),
// whose relocations alone cost an idle daemon over a MiB of memory.
struct ZipLib {
  // decltype takes each signature from zip.h without evaluating the function name, so the table
  // needs no link-time reference to libzip.
  decltype(&::zip_fdopen) fdopen;
  decltype(&::zip_source_buffer_create) source_buffer_create;
  decltype(&::zip_source_free) source_free;
  decltype(&::zip_open_from_source) open_from_source;
  decltype(&::zip_discard) discard;
  decltype(&::zip_get_num_entries) get_num_entries;
  decltype(&::zip_stat_init) stat_init;
  decltype(&::zip_stat_index) stat_index;
  decltype(&::zip_strerror) strerror;
  decltype(&::zip_fopen_index) fopen_index;
  decltype(&::zip_fread) fread;
  decltype(&::zip_fclose) fclose;
  decltype(&::zip_file_strerror) file_strerror;
  decltype(&::zip_error_init) error_init;
  decltype(&::zip_error_init_with_code) error_init_with_code;
  decltype(&::zip_error_strerror) error_strerror;
  decltype(&::zip_error_fini) error_fini;
};

Result<ZipLib> OpenZipLib() {
  auto h = dynlib::Open(TALVEN_ZIP_SONAME);
  if (!h) return Fail(h.error());
  ZipLib z{};
  Status st;
  auto bind = [&](const char* name, auto* out) {
    // After the first failure the remaining binds are skipped, so st still holds the error of the
    // first symbol that was missing.
    if (st) st = dynlib::Bind(*h, name, out);
  };
  bind("zip_fdopen", &z.fdopen);
  bind("zip_source_buffer_create", &z.source_buffer_create);
  bind("zip_source_free", &z.source_free);
  bind("zip_open_from_source", &z.open_from_source);
  bind("zip_discard", &z.discard);
  bind("zip_get_num_entries", &z.get_num_entries);
  bind("zip_stat_init", &z.stat_init);
  bind("zip_stat_index", &z.stat_index);
  bind("zip_strerror", &z.strerror);
  bind("zip_fopen_index", &z.fopen_index);
  bind("zip_fread", &z.fread);
  bind("zip_fclose", &z.fclose);
  bind("zip_file_strerror", &z.file_strerror);
  bind("zip_error_init", &z.error_init);
  bind("zip_error_init_with_code", &z.error_init_with_code);
  bind("zip_error_strerror", &z.error_strerror);
  bind("zip_error_fini", &z.error_fini);
  if (!st) {
    // Closed only on failure: on success the handle stays open, because the pointers in the table
    // are valid only while the library is loaded.
    dynlib::Close(*h);
    return Fail(st.error().Wrap(fmt::format("load {}", TALVEN_ZIP_SONAME)));
  }
  return z;
}

// Opened once, never closed; the same error for every caller when it fails.
Result<const ZipLib*> Zip() {
  // Initialization of a local static runs once even when several threads arrive together; the
  // others wait for its result.
  static const Result<ZipLib> kLib = OpenZipLib();
  if (!kLib) return std::unexpected(kLib.error());
  return &*kLib;
}

// For archives and members that exist: opening one loaded the library.
const ZipLib& Z() { return **Zip(); }

// Uses up err: the message is copied into the Error first, since zip_error_fini frees the text
// that zip_error_strerror returned.
Error ZipError(const ZipLib& z, zip_error_t* err) {
  Error e = Error::New(std::string("zip: ") + z.error_strerror(err));
  z.error_fini(err);
  return e;
}

// zip_fdopen reports a bare integer code, which needs a zip_error_t around it before libzip can
// put it into words.
Error ZipCodeError(const ZipLib& z, int code) {
  zip_error_t err;
  z.error_init_with_code(&err, code);
  return ZipError(z, &err);
}

}  // namespace

// The source is left with a null handle, so just one of the two readers discards the archive.
ZipReader::ZipReader(ZipReader&& other) noexcept : za_(std::exchange(other.za_, nullptr)) {}

ZipReader& ZipReader::operator=(ZipReader&& other) noexcept {
  if (this != &other) {
    if (za_) Z().discard(za_);
    za_ = std::exchange(other.za_, nullptr);
  }
  return *this;
}

ZipReader::~ZipReader() {
  // Discarding closes the archive without writing anything back; a reader that was moved from has
  // nothing to close.
  if (za_) Z().discard(za_);
}

Result<ZipReader> ZipReader::OpenFile(const std::string& path) {
  // Opened here, regular files only: libzip's own open would wait on a pipe.
  auto lib = Zip();
  if (!lib) return Fail(lib.error());
  const ZipLib& z = **lib;
  auto f = fsutil::OpenRegular(path);
  if (!f) return Fail(f.error());
  int code = 0;
  zip_t* za = z.fdopen(f->fd(), 0, &code);
  // On this path the descriptor still belongs to f, which is why Release comes only after
  // zip_fdopen has succeeded.
  if (!za) return Fail(ZipCodeError(z, code));
  (void)f->Release();  // the archive owns the descriptor now
  return ZipReader(za);
}

Result<ZipReader> ZipReader::OpenBytes(std::string_view data) {
  auto lib = Zip();
  if (!lib) return Fail(lib.error());
  const ZipLib& z = **lib;
  zip_error_t err;
  z.error_init(&err);
  // The 0 tells libzip not to free the buffer, which it reads in place, so data must stay valid
  // for as long as the archive is open.
  zip_source_t* src = z.source_buffer_create(data.data(), data.size(), 0, &err);
  if (!src) return Fail(ZipError(z, &err));
  zip_t* za = z.open_from_source(src, ZIP_RDONLY, &err);
  if (!za) {
    // The archive takes over the source only when opening succeeds, so on failure it has to be
    // freed here.
    z.source_free(src);
    return Fail(ZipError(z, &err));
  }
  z.error_fini(&err);
  return ZipReader(za);
}

int64_t ZipReader::size() const { return za_ ? Z().get_num_entries(za_, 0) : 0; }

Result<ZipReader::Entry> ZipReader::Stat(int64_t index) const {
  zip_stat_t st;
  Z().stat_init(&st);
  // An index out of range, including a negative one that the cast turns into a huge number, is
  // refused by libzip and comes back as an error.
  if (Z().stat_index(za_, static_cast<zip_uint64_t>(index), 0, &st) != 0) {
    return Fail(Error::New(std::string("zip: ") + Z().strerror(za_)));
  }
  Entry e;
  // libzip flags the fields it could fill in; one without its flag leaves the default value in the
  // entry.
  if (st.valid & ZIP_STAT_NAME) e.name = st.name;
  if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
  if (st.valid & ZIP_STAT_COMP_METHOD) e.method = st.comp_method;
  if (st.valid & ZIP_STAT_ENCRYPTION_METHOD) e.encrypted = st.encryption_method != ZIP_EM_NONE;
  return e;
}

Result<ZipMember> ZipReader::Open(int64_t index) const {
  auto st = Stat(index);
  if (!st) return Fail(st.error());
  // Checked before opening because libzip can be built with further methods, such as bzip2, that
  // would otherwise be accepted here.
  if (st->method != ZIP_CM_STORE && st->method != ZIP_CM_DEFLATE) {
    return Fail(Errorf("zip: unsupported compression method {}", st->method));
  }
  if (st->encrypted) return Fail(Error::New("zip: encrypted member"));
  zip_file_t* zf = Z().fopen_index(za_, static_cast<zip_uint64_t>(index), 0);
  if (!zf) return Fail(Error::New(std::string("zip: ") + Z().strerror(za_)));
  return ZipMember(zf);
}

ZipMember::ZipMember(ZipMember&& other) noexcept
    : zf_(std::exchange(other.zf_, nullptr)), bytes_read_(other.bytes_read_) {}

ZipMember& ZipMember::operator=(ZipMember&& other) noexcept {
  if (this != &other) {
    if (zf_) Z().fclose(zf_);
    zf_ = std::exchange(other.zf_, nullptr);
    // The count moves along with the handle, so it goes on from where the other member stopped.
    bytes_read_ = other.bytes_read_;
  }
  return *this;
}

ZipMember::~ZipMember() {
  if (zf_) Z().fclose(zf_);
}

// Returns 0 at the end of the member and may return fewer than n bytes before it; bytes_read_
// counts what was actually unpacked, not the size the archive declares.
Result<size_t> ZipMember::Read(char* buf, size_t n) {
  zip_int64_t got = Z().fread(zf_, buf, n);
  if (got < 0) return Fail(Error::New(std::string("zip: ") + Z().file_strerror(zf_)));
  bytes_read_ += static_cast<uint64_t>(got);
  return static_cast<size_t>(got);
}

// Reaching the limit is not an error, so a result of exactly limit bytes does not tell whether the
// member goes on. A limit of 0 gives an empty string without reading.
Result<std::string> ZipMember::ReadUpTo(size_t limit) {
  std::string out;
  char buf[64 * 1024];
  while (out.size() < limit) {
    // With a limit of 100000 and a full first read of 65536 bytes, the second asks for 34464, so
    // out never passes the limit.
    size_t want = std::min(sizeof buf, limit - out.size());
    auto n = Read(buf, want);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace talven::doctext
