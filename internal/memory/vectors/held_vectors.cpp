// The held copy (held_vectors.h).

#include "internal/memory/vectors/held_vectors.h"

#include <cstring>

namespace talven::memory {

// Runs before the caller pushes the id, so size() is the index of the new slot. With base_rows 100
// and 99 ids, slot 99 reuses mapped space; with 100 ids, the slot goes into codes and forms.
void Segment::Grow() {
  if (size() < base_rows) return;  // a slot of the mapped file given back before
  codes.resize(codes.size() + dim);
  forms.emplace_back();
}

void Segment::ShrinkLast() {
  if (size() < base_rows) return;
  codes.resize(codes.size() - dim);
  forms.pop_back();
}

// Returns an index, not a pointer, because push_back may move the segments. HeldRow stores it, so
// segments must keep their order while rows refer to them.
uint32_t HeldVectors::SegmentOf(const std::string& model, uint32_t dim) {
  for (size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].dim == dim && segs[i].model == model) return static_cast<uint32_t>(i);
  }
  segs.push_back(Segment{.model = model, .dim = dim});
  return static_cast<uint32_t>(segs.size() - 1);
}

// Moves the segment's last row into the freed slot, so slots stay dense.
void HeldVectors::FreeSlot(const HeldRow& r) {
  Segment& sg = segs[r.seg];
  const auto last = static_cast<uint32_t>(sg.size() - 1);
  if (r.slot != last) {
    std::memcpy(sg.CodeAt(r.slot), sg.CodeAt(last), sg.dim);
    sg.FormAt(r.slot) = sg.FormAt(last);
    sg.ids[r.slot] = sg.ids[last];
    // The moved row is found through its id and told its new slot. With five rows and slot 1
    // freed, the row of slot 4 is from now on at slot 1.
    rows.find(*sg.ids[r.slot])->second.slot = r.slot;
  }
  // The id goes first: ShrinkLast reads size() to tell whether the dropped slot was a mapped one.
  sg.ids.pop_back();
  sg.ShrinkLast();
}

void HeldVectors::Set(const std::string& id, const std::string& model, const std::string& hash,
                      const std::vector<float>& unit) {
  skipped.erase(id);
  const uint32_t seg = SegmentOf(model, static_cast<uint32_t>(unit.size()));
  auto it = rows.find(id);
  if (it != rows.end()) {
    if (it->second.seg == seg) {  // same model and size: overwrite in place
      Segment& sg = segs[seg];
      it->second.hash = hash;
      sg.FormAt(it->second.slot) = QuantizeRow(unit.data(), sg.dim, sg.CodeAt(it->second.slot));
      return;
    }
    FreeSlot(it->second);
  } else {
    it = rows.emplace(id, HeldRow{}).first;
  }
  Segment& sg = segs[seg];
  const auto slot = static_cast<uint32_t>(sg.size());
  sg.Grow();
  // Points at the map's own key, whose address survives rehashing and holds until the entry is
  // erased.
  sg.ids.push_back(&it->first);
  it->second = HeldRow{seg, slot, hash};
  sg.FormAt(slot) = QuantizeRow(unit.data(), sg.dim, sg.CodeAt(slot));
}

bool HeldVectors::Remove(const std::string& id) {
  skipped.erase(id);
  auto it = rows.find(id);
  if (it == rows.end()) return false;
  // Must precede the erase: the slot's id pointer and the HeldRow passed here both live in the
  // entry.
  FreeSlot(it->second);
  rows.erase(it);
  return true;
}

void HeldVectors::Skip(std::string id) {
  // Drops a held copy first, so the id is not in both containers and TableRows counts it once.
  Remove(id);
  skipped.insert(std::move(id));
}

const Segment* HeldVectors::Find(std::string_view model, size_t dim) const {
  for (const Segment& sg : segs) {
    if (sg.dim == dim && sg.model == model) return &sg;
  }
  return nullptr;
}

int64_t HeldVectors::RowsOf(std::string_view model) const {
  int64_t n = 0;
  for (const Segment& sg : segs) {
    if (sg.model == model) n += std::ssize(sg.ids);
  }
  return n;
}

std::unordered_map<std::string, std::string> HeldVectors::HashesOf(std::string_view model) const {
  std::unordered_map<std::string, std::string> out;
  for (const auto& [id, r] : rows) {
    if (segs[r.seg].model == model) out.emplace(id, r.hash);
  }
  return out;
}

void HeldVectors::Compact() {
  for (Segment& sg : segs) {  // give back what a large removal freed
    // The slack avoids reallocating for small gains: 10 MiB of codes shrink only above 21 MiB of
    // capacity. The forms and ids follow the codes' test.
    if (sg.codes.capacity() > 2 * sg.codes.size() + (size_t{1} << 20)) {
      sg.codes.shrink_to_fit();
      sg.forms.shrink_to_fit();
      sg.ids.shrink_to_fit();
    }
  }
}

void HeldVectors::MoveInto(std::unique_ptr<sidefile::Mapped> m, const std::vector<Placed>& placed) {
  for (size_t i = 0; i < segs.size(); ++i) {
    Segment& sg = segs[i];
    sg.base_codes = reinterpret_cast<int8_t*>(m->body() + placed[i].codes_at);
    sg.base_forms = reinterpret_cast<RowCode*>(m->body() + placed[i].forms_at);
    sg.base_rows = sg.size();
    std::vector<int8_t>().swap(sg.codes);
    std::vector<RowCode>().swap(sg.forms);
  }
  // Replaced last: until the loop has repointed every segment, base pointers may still lead into
  // the old mapping.
  map = std::move(m);
}

}  // namespace talven::memory
