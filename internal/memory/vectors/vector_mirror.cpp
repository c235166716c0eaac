// The mirror codec (vector_mirror.h).

#include "internal/memory/vectors/vector_mirror.h"

#include <cstring>
#include <type_traits>

#include "internal/fsutil/fsutil.h"

namespace talven::memory {

namespace {

// Turns a held copy into the body of a side file and back. LayOut fixes the offsets first,
// WriteHead and WriteSegment append the bytes in that same order, and WriteMirror compares the
// written size with the planned one before it commits. ReadMirror goes the other way: it tests the
// stored counts through Body and Fits, points each segment at the scales and codes in the mapping,
// and copies just the names and hashes out. A change to the layout has to be made in the planner,
// the writers and the reader together.
struct MirrorHead {
  uint64_t segments;
  uint64_t skipped;     // ids the table holds but the copy cannot
  uint64_t skipped_at;  // their names: u32 length and bytes each
  uint64_t skipped_len;
};

// Offsets count from the start of the body. The two 32-bit fields come first, so the struct has no
// padding: 48 bytes, written as they lie in memory.
struct MirrorSegment {
  uint32_t dim;
  uint32_t model_len;
  uint64_t rows;
  uint64_t names_at;
  uint64_t names_len;
  uint64_t forms_at;
  uint64_t codes_at;
};

// RowCodes are written as raw memory and used in place through a cast pointer, so another size or
// alignment would change the file format.
static_assert(std::is_trivially_copyable_v<RowCode> && sizeof(RowCode) == 8 &&
              alignof(RowCode) <= 8);
static_assert(std::is_trivially_copyable_v<MirrorHead> &&
              std::is_trivially_copyable_v<MirrorSegment>);

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
constexpr uint64_t Align8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// Slots whose names are gathered before they go to the writer at once.
constexpr size_t kNameBatch = 4096;

template <class T>
std::string_view Raw(const T& v) {
  return {reinterpret_cast<const char*>(&v), sizeof v};
}

void PutName(std::string* out, std::string_view name) {
  const auto n = static_cast<uint32_t>(name.size());
  out->append(Raw(n));
  out->append(name);
}

// Where everything goes.
struct Layout {
  MirrorHead head{};
  std::vector<MirrorSegment> dir;
  uint64_t size = 0;
};

// Example: one segment of dim 3, a 5-byte model name, no skipped ids and two rows with 6-byte ids
// and 4-byte hashes. The entry ends at 32 + 48 + 5 = 85, so names_at is 88; the names take 2 * (8
// + 6 + 4) = 36 bytes to 124, so forms_at is 128, codes_at is 144, and the size is 150 rounded up
// to 152.
Layout LayOut(const HeldVectors& held) {
  Layout l;
  uint64_t at = sizeof(MirrorHead);
  for (const Segment& sg : held.segs) at = Align8(at + sizeof(MirrorSegment) + sg.model.size());
  l.head.segments = held.segs.size();
  l.head.skipped = held.skipped.size();
  l.head.skipped_at = at;
  for (const std::string& id : held.skipped) l.head.skipped_len += 4 + id.size();
  at = Align8(at + l.head.skipped_len);
  l.dir.resize(held.segs.size());
  for (size_t i = 0; i < held.segs.size(); ++i) {
    const Segment& sg = held.segs[i];
    MirrorSegment& d = l.dir[i];
    d.dim = sg.dim;
    d.model_len = static_cast<uint32_t>(sg.model.size());
    d.rows = sg.size();
    d.names_at = at;
    d.names_len = 0;
    // The 8 stands for the two u32 lengths PutName writes, one before the id and one before the
    // hash.
    for (const std::string* id : sg.ids)
      d.names_len += 8 + id->size() + held.rows.at(*id).hash.size();
    d.forms_at = Align8(d.names_at + d.names_len);
    // Needs no rounding: forms_at is a multiple of 8 and so is the size of a RowCode.
    d.codes_at = d.forms_at + d.rows * sizeof(RowCode);
    at = Align8(d.codes_at + d.rows * sg.dim);
  }
  l.size = at;
  return l;
}

Status WriteHead(sidefile::Writer& w, const Layout& l, const HeldVectors& held) {
  Status st = w.Append(Raw(l.head));
  for (size_t i = 0; st && i < held.segs.size(); ++i) {
    st = w.Append(Raw(l.dir[i]));
    if (st) st = w.Append(held.segs[i].model);
    if (st) st = w.PadTo(Align8(w.size()));
  }
  std::string names;
  for (const std::string& id : held.skipped) PutName(&names, id);
  if (st) st = w.Append(names);
  if (st) st = w.PadTo(Align8(w.size()));
  return st;
}

// A run of bytes in pieces, a stop looked at between them: a gigabyte of
// codes takes a while.
Status AppendRun(sidefile::Writer& w, const char* p, size_t n,
                 const std::function<bool()>& stopped) {
  constexpr size_t kPiece = size_t{64} << 20;
  // A run of 150 MiB goes out as 64, 64 and 22; an empty run writes nothing.
  for (size_t at = 0; at < n; at += kPiece) {
    if (stopped && stopped()) return Fail(sidefile::ErrStopped);
    if (auto st = w.Append(std::string_view(p + at, std::min(kPiece, n - at))); !st) return st;
  }
  return OK();
}

Status WriteSegment(sidefile::Writer& w, const MirrorSegment& d, const Segment& sg,
                    const HeldVectors& held, const std::function<bool()>& stopped) {
  std::string names;
  Status st = OK();
  for (size_t slot = 0; st && slot < sg.size(); ++slot) {
    const std::string& id = *sg.ids[slot];
    PutName(&names, id);
    PutName(&names, held.rows.at(id).hash);
    // The second test flushes the last, shorter batch: 10000 slots are appended after 4096, 8192
    // and 10000.
    if ((slot + 1) % kNameBatch == 0 || slot + 1 == sg.size()) {
      st = stopped && stopped() ? Status(Fail(sidefile::ErrStopped)) : w.Append(names);
      names.clear();
    }
  }
  if (st) st = w.PadTo(d.forms_at);
  // The scales and codes in two runs each at most: the mapped slots, then
  // the others.
  const size_t mapped = std::min(sg.size(), sg.base_rows);
  auto run = [&](const void* p, size_t n) {
    if (st) st = AppendRun(w, static_cast<const char*>(p), n, stopped);
  };
  // Slots below mapped come from the base pointers, the others from the segment's own vectors,
  // which start at slot mapped. Because mapped never exceeds the size, the subtractions below
  // cannot wrap.
  run(sg.base_forms, mapped * sizeof(RowCode));
  run(sg.forms.data(), (sg.size() - mapped) * sizeof(RowCode));
  run(sg.base_codes, mapped * sg.dim);
  run(sg.codes.data(), (sg.size() - mapped) * sg.dim);
  if (st) st = w.PadTo(Align8(w.size()));
  return st;
}

// Reads what the body holds at an offset, within its bounds.
class Body {
 public:
  Body(const char* data, uint64_t size) : data_(data), size_(size) {}
  uint64_t size() const { return size_; }
  // Compares by subtraction, since at + n could wrap: with 100 bytes, at 96 and n at the largest
  // uint64_t, the sum would be 95 and pass.
  bool Has(uint64_t at, uint64_t n) const { return at <= size_ && n <= size_ - at; }
  template <class T>
  bool Get(uint64_t at, T* out) const {
    if (!Has(at, sizeof(T))) return false;
    std::memcpy(out, data_ + at, sizeof(T));
    return true;
  }
  // A u32 length and that many bytes at *at, which moves past them.
  bool Text(uint64_t* at, uint64_t end, std::string_view* out) const {
    uint32_t n = 0;
    // The first test keeps end - *at from wrapping. The view is bounded by end alone, so callers
    // check end against the body beforehand.
    if (*at > end || end - *at < 4 || !Get(*at, &n) || end - *at - 4 < n) return false;
    *out = std::string_view(data_ + *at + 4, n);
    *at += 4 + uint64_t{n};
    return true;
  }

 private:
  const char* data_;
  uint64_t size_;
};

std::unexpected<Error> Damaged(std::string_view what) {
  return Fail(sidefile::ErrDamaged.Wrap(what));
}

// Every count of the entry checked against the bytes that must hold it.
bool Fits(const Body& b, const MirrorSegment& d) {
  // A zero dim would divide by zero below, and slots are kept as 32-bit numbers in HeldRow.
  if (d.dim == 0 || d.dim > b.size() || d.rows > UINT32_MAX) return false;
  // A row takes at least 8 bytes of names, its two lengths, so 36 bytes can hold 4 rows at most.
  // This also bounds what ReadNames reserves.
  if (d.rows > d.names_len / 8 || !b.Has(d.names_at, d.names_len)) return false;
  // Dividing before multiplying keeps d.rows * sizeof(RowCode) from overflowing; the alignment is
  // needed by the cast in ReadMirror.
  if (d.forms_at % alignof(RowCode) != 0 || d.rows > b.size() / sizeof(RowCode) ||
      !b.Has(d.forms_at, d.rows * sizeof(RowCode))) {
    return false;
  }
  return d.rows <= b.size() / d.dim && b.Has(d.codes_at, d.rows * d.dim);
}

// The ids and hashes of one segment's slots, into held.
Status ReadNames(const Body& b, const MirrorSegment& d, uint32_t seg, HeldVectors* held,
                 const std::function<bool()>& stopped) {
  Segment& sg = held->segs[seg];
  sg.ids.reserve(d.rows);
  held->rows.reserve(held->rows.size() + d.rows);  // rehashed as they come, a million cost a second
  uint64_t at = d.names_at;
  const uint64_t end = d.names_at + d.names_len;
  for (uint64_t slot = 0; slot < d.rows; ++slot) {
    if (slot % 65536 == 0 && stopped && stopped()) return Fail(sidefile::ErrStopped);
    std::string_view id, hash;
    if (!b.Text(&at, end, &id) || !b.Text(&at, end, &hash) || id.empty()) {
      return Damaged("names");
    }
    auto [it, fresh] =
        held->rows.try_emplace(std::string(id), HeldRow{seg, static_cast<uint32_t>(slot), {}});
    // An id may occur once over all segments and not among the skipped ones, so ReadSkipped has to
    // run before this.
    if (!fresh || held->skipped.contains(it->first)) return Damaged("an id twice");
    it->second.hash = hash;
    // Points at the map's own key, so the entry must stay where it is for as long as the slot uses
    // it.
    sg.ids.push_back(&it->first);
  }
  // Bytes left over after the last row count as damage too.
  return at == end ? OK() : Status(Damaged("names"));
}

Status ReadSkipped(const Body& b, const MirrorHead& h, HeldVectors* held) {
  if (h.skipped > h.skipped_len / 4 || !b.Has(h.skipped_at, h.skipped_len)) {
    return Damaged("skipped ids");
  }
  uint64_t at = h.skipped_at;
  for (uint64_t i = 0; i < h.skipped; ++i) {
    std::string_view id;
    if (!b.Text(&at, h.skipped_at + h.skipped_len, &id)) return Damaged("skipped ids");
    held->skipped.emplace(id);
  }
  return OK();
}

}  // namespace

Result<SavedMirror> WriteMirror(const std::string& path, const sidefile::Stamp& stamp,
                                const HeldVectors& held, const std::function<bool()>& stopped) {
  const Layout l = LayOut(held);
  auto w = sidefile::Writer::Create(path, kMirrorKind, stamp, fsutil::kPrivateFileMode);
  if (!w) return Fail(w.error());
  Status st = WriteHead(*w, l, held);
  for (size_t i = 0; st && i < held.segs.size(); ++i) {
    st = WriteSegment(*w, l.dir[i], held.segs[i], held, stopped);
  }
  // Checked before Commit, so a body whose offsets may be off is not put in place.
  if (st && w->size() != l.size) st = Fail(Error::New("mirror: laid out and written differ"));
  if (st) st = w->Commit();
  if (!st) return Fail(st.error());
  auto map = w->Map();
  if (!map) return Fail(map.error());
  SavedMirror out{std::move(*map), {}};
  for (const MirrorSegment& d : l.dir) out.placed.push_back({d.forms_at, d.codes_at});
  return out;
}

Result<HeldVectors> ReadMirror(const std::string& path, const sidefile::Stamp& stamp,
                               const std::function<bool()>& stopped) {
  auto m = sidefile::Open(path, kMirrorKind, stamp, stopped);
  if (!m) return Fail(m.error());
  char* base = (*m)->body();
  const Body b(base, (*m)->body_size());
  MirrorHead h{};
  // Bounds the directory by the body's size before the vector for it is allocated.
  if (!b.Get(0, &h) || h.segments > b.size() / sizeof(MirrorSegment)) return Damaged("head");
  HeldVectors held;
  if (auto st = ReadSkipped(b, h, &held); !st) return Fail(st.error());
  std::vector<MirrorSegment> dir(h.segments);
  uint64_t at = sizeof h;
  for (MirrorSegment& d : dir) {
    if (!b.Get(at, &d) || !b.Has(at + sizeof d, d.model_len) || !Fits(b, d)) {
      return Damaged("segment");
    }
    Segment sg;
    sg.model.assign(base + at + sizeof d, d.model_len);
    sg.dim = d.dim;
    // All slots start out mapped; the segment's own forms and codes stay empty.
    sg.base_rows = d.rows;
    sg.base_forms = reinterpret_cast<RowCode*>(base + d.forms_at);
    sg.base_codes = reinterpret_cast<int8_t*>(base + d.codes_at);
    held.segs.push_back(std::move(sg));
    at = Align8(at + sizeof d + d.model_len);
  }
  for (size_t i = 0; i < dir.size(); ++i) {
    if (auto st = ReadNames(b, dir[i], static_cast<uint32_t>(i), &held, stopped); !st) {
      return Fail(st.error());
    }
  }
  // The base pointers set above point into this mapping, so held has to own it from here on.
  held.map = std::move(*m);
  return held;
}

}  // namespace talven::memory
