/*
 * Adds each finished run to the tallies of its local day, then writes all kept days to one JSON
 * file and answers reads with copies. A recorded run gets a change number under the tally lock,
 * and the save that follows uses it to tell whether another run's save has already covered it.
 * Encoding happens under a shared tally lock and the disk write after its release, so slow storage
 * does not hold up readers. Opening loads the file before the ledger is handed out, and closing
 * tries once more if the last save failed.
 */
#include "internal/stats/stats.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/fsutil/fsutil.h"
#include "pkg/base/os.h"
#include "pkg/base/retry.h"

namespace talven::stats {

namespace {

// Saves wait out a passing shortage for a few seconds; the run's caller
// waits with them.
const Backoff kSaveBackoff{.budget = seconds(3)};

// The usage file is this system's own: keys are matched exactly and a
// mistyped count reads as zero.
constexpr unsigned kUsageKeys = json::RecordReader::kExactKeys | json::RecordReader::kWholeFloats;

// Tolerates damaged input: a value that is not an array gives 24 zeros, an element that is not a
// number leaves its hour at zero, a short array leaves the later hours at zero and elements past
// the 24th are dropped.
std::array<int64_t, 24> HoursFrom(const json::Map& v) {
  std::array<int64_t, 24> out{};
  if (!v.is_array()) return out;
  for (size_t i = 0; i < v.size() && i < 24; ++i) {
    if (v[i].is_number()) out[i] = v[i].get<int64_t>();
  }
  return out;
}

// A usage file's list of days; null when it has none.
Result<const json::Map*> DaysOf(const json::Map& doc) {
  // A wrong shape is an error, while a missing or null "days" is a valid empty ledger. The
  // returned pointer points into doc, so doc must outlive its use.
  if (!doc.is_object()) return Fail(json::MistypedValue(doc, "a usage ledger"));
  auto it = doc.find("days");
  if (it == doc.end() || it->is_null()) return nullptr;
  if (!it->is_array()) return Fail(json::MistypedField(*it, "days", "[]DayUsage"));
  return &*it;
}

json::Object HoursJSON(const std::array<int64_t, 24>& h) {
  json::Object arr = json::Object::array();
  for (int64_t v : h) arr.push_back(v);
  return arr;
}

// The same wall-clock time moved by whole calendar days (normalised).
Time AddDays(Time t, int days) {
  // Works on calendar fields because a local day can last 23 or 25 hours when the clocks change,
  // and a shift by 24 hours could then miss the wanted date. For 1 March and -1 the day becomes 0,
  // which is normalised to the last day of February.
  CivilTime c = ToLocal(t);
  Time moved = LocalDate(c.year, c.month, c.day + days, c.hour, c.minute, c.second);
  return moved + nanoseconds(c.nanos);
}

}  // namespace

// Keys in this form sort as text in date order, which trimming and the order of the saved days
// depend on.
std::string DayKey(Time t) { return FormatDate(t); }

// Zero tokens and calls are left out to keep the file small; they read back as zero from the field
// defaults.
json::Object ModelUsage::ToJSON() const {
  json::Object o;
  o["runs"] = runs;
  if (tokens != 0) o["tokens"] = tokens;
  if (calls != 0) o["calls"] = calls;
  return o;
}

// A value that is neither an integer nor an object gives zero tallies instead of an error, so one
// bad model does not cost the whole day.
ModelUsage ModelUsage::FromJSON(const json::Map& v) {
  ModelUsage m;
  if (v.is_number_integer()) {
    m.runs = v.get<int64_t>();
  } else if (v.is_object()) {
    json::RecordReader rd(v, kUsageKeys);
    rd.Int("runs", &m.runs);
    rd.Int("tokens", &m.tokens);
    rd.Int("calls", &m.calls);
  }
  return m;
}

json::Object DayUsage::ToJSON() const {
  json::Object o;
  o["day"] = day;
  o["prompt"] = prompt;
  o["completion"] = completion;
  o["total"] = total;
  o["calls"] = calls;
  o["runs"] = runs;
  o["failed"] = failed;
  o["duration_ms"] = duration_ms;
  if (!models.empty()) {
    json::Object m = json::Object::object();
    for (const auto& [name, u] : models) m[name] = u.ToJSON();
    o["models"] = std::move(m);
  }
  o["hours"] = HoursJSON(hours);
  if (!hour_models.empty()) {
    json::Object m = json::Object::object();
    for (const auto& [name, h] : hour_models) m[name] = HoursJSON(h);
    o["hour_models"] = std::move(m);
  }
  return o;
}

// Missing fields keep their zero defaults. The day may come back empty, and Load drops such a
// record.
DayUsage DayUsage::FromJSON(const json::Map& v) {
  DayUsage d;
  json::RecordReader rd(v, kUsageKeys);
  rd.String("day", &d.day);
  for (auto [key, field] :
       {std::pair{"prompt", &d.prompt}, std::pair{"completion", &d.completion},
        std::pair{"total", &d.total}, std::pair{"calls", &d.calls}, std::pair{"runs", &d.runs},
        std::pair{"failed", &d.failed}, std::pair{"duration_ms", &d.duration_ms}}) {
    rd.Int(key, field);
  }
  if (auto it = v.find("models"); it != v.end() && it->is_object()) {
    for (auto m = it->begin(); m != it->end(); ++m) d.models[m.key()] = ModelUsage::FromJSON(*m);
  }
  if (auto it = v.find("hours"); it != v.end()) d.hours = HoursFrom(*it);
  if (auto it = v.find("hour_models"); it != v.end() && it->is_object()) {
    for (auto m = it->begin(); m != it->end(); ++m) d.hour_models[m.key()] = HoursFrom(*m);
  }
  return d;
}

json::Object Snapshot::ToJSON() const {
  json::Object o;
  o["today"] = today.ToJSON();
  o["yesterday"] = yesterday.ToJSON();
  json::Object day_list = json::Object::array();
  for (const auto& d : days) day_list.push_back(d.ToJSON());
  o["days"] = std::move(day_list);
  json::Object limits;
  limits["limit"] = budget.limit;
  limits["used"] = budget.used;
  limits["exceeded"] = budget.exceeded;
  o["budget"] = std::move(limits);
  o["updated_at"] = FormatRFC3339Nano(updated_at);
  return o;
}

Ledger::Ledger(std::string path, LedgerOptions opts)
    : path_(std::move(path)), opts_(std::move(opts)) {}

Result<std::unique_ptr<Ledger>> Ledger::Open(const std::string& data_dir, LedgerOptions opts) {
  std::string dir = path::Join(data_dir, "stats");
  if (auto s = os::MkdirAll(dir, fsutil::kPrivateDirMode); !s) {
    return Fail(s.error().Wrap(fmt::format("创建统计目录 {}", dir)));
  }
  std::unique_ptr<Ledger> l(new Ledger(path::Join(dir, "usage.json"), std::move(opts)));
  {
    // The inner block releases the lock before the ledger is returned or, on failure, destroyed.
    MutexLock g(l->mu_);
    if (auto s = l->Load(); !s) return Fail(s.error());
  }
  return l;
}

Status Ledger::Load() {
  auto raw = fsutil::ReadRegularFile(path_);
  if (!raw) {
    // A missing file is a normal first start. Other read errors stop the opening, since an empty
    // ledger would overwrite the unread file at its next save.
    if (Is(raw.error(), ErrNotExist)) return OK();
    return Fail(raw.error().Wrap(fmt::format("读取统计账本 {}", path_)));
  }
  if (raw->empty()) return OK();
  auto doc = json::Parse(*raw);
  // Joins syntax errors and wrong shapes into one result, so both are handled as damage below.
  auto days = doc ? DaysOf(*doc) : Result<const json::Map*>(Fail(doc.error()));
  if (!days) {
    const Error& why = days.error();
    // If the damaged file cannot be moved away, opening fails, because the next save would replace
    // it.
    if (auto mv = os::Rename(path_, path_ + ".broken"); !mv) {
      return Fail(why.Wrap(fmt::format("统计账本损坏且无法另存 {}", path_)));
    }
    Log()->Warn("[STATS] usage ledger damaged, set aside", "path", path_ + ".broken", "error", why);
    return OK();
  }
  if (*days) {
    for (const auto& entry : **days) {
      if (!entry.is_object()) continue;
      DayUsage d = DayUsage::FromJSON(entry);
      // When a day appears twice in the file, the later record replaces the earlier one; they are
      // not added up.
      if (!d.day.empty()) days_[d.day] = std::move(d);
    }
  }
  TrimLocked();
  return OK();
}

// The returned pointer is good only while mu_ is held, since a later trim may erase the day.
DayUsage* Ledger::DayLocked(Time t) {
  std::string key = DayKey(t);
  auto it = days_.find(key);
  if (it != days_.end()) return &it->second;
  DayUsage fresh;
  fresh.day = key;
  days_.emplace(key, std::move(fresh));
  TrimLocked();
  // A day older than all the kept ones is trimmed at once.
  it = days_.find(key);
  return it == days_.end() ? nullptr : &it->second;
}

void Ledger::TrimLocked() {
  while (static_cast<int>(days_.size()) > kMaxKeepDays) days_.erase(days_.begin());
}

// Warns at the limit itself: with a budget of 1000, a total of 999 is silent and 1000 warns.
// Further runs of that day stay silent, even if the budget is changed in between.
void Ledger::CheckBudgetLocked(const DayUsage& day) {
  if (budget_ <= 0 || day.day == warned_day_ || day.total < budget_) return;
  warned_day_ = day.day;
  Log()->Warn("[STATS] daily token budget exceeded", "day", day.day, "used", day.total, "limit",
              budget_);
}

std::string Ledger::EncodeLocked() const {
  json::Object list = json::Object::array();
  for (const auto& [key, d] : days_) list.push_back(d.ToJSON());  // map order = day order
  json::Object doc;
  doc["days"] = std::move(list);
  return json::Marshal(doc);
}

// save_mu_ is held from the check to the end of the write, so an older copy can never replace a
// newer one. If runs 5 and 6 are both added and run 6 saves first, saved_ becomes 6 and run 5
// returns without writing.
Status Ledger::SaveOnce(uint64_t change) {
  MutexLock w(save_mu_);
  if (saved_ >= change) return OK();  // a later run's save wrote it
  std::string doc;
  uint64_t upto = 0;
  {
    ReaderLock g(mu_);
    doc = EncodeLocked();
    // Read under the same lock as the tallies, so the number matches exactly what doc holds.
    upto = changes_;
  }
  if (auto s = fsutil::WriteFileAtomic(path_, doc, fsutil::kPrivateFileMode); !s) return s;
  // Set only after a successful write; after a failure the change still counts as unsaved and the
  // next attempt encodes it again.
  saved_ = upto;
  return OK();
}

void Ledger::Save(uint64_t change) {
  // A passing shortage (out of descriptors under a crowd of streams) is
  // waited out for a while rather than left to the next run's save. No lock
  // is held while it waits: reads and other runs go on.
  auto note = [&](const Error& err, Duration wait) {
    Log()->Warn("[STATS] usage ledger save retrying", "path", path_, "error", err, "retry_in_ms",
                Millis(wait));
  };
  // Each attempt calls SaveOnce afresh and so writes the tallies as they are by then, including
  // runs added during the wait.
  Status s = RetryTransient(
      Context::Background(), kSaveBackoff, [&] { return SaveOnce(change); }, note);
  MutexLock w(save_mu_);
  if (s) {
    save_failing_ = false;
    return;
  }
  if (!save_failing_) {
    Log()->Warn("[STATS] usage ledger save failed, keeping tallies in memory", "path", path_,
                "error", s.error());
  }
  save_failing_ = true;
}

Ledger::~Ledger() {
  MutexLock w(save_mu_);
  // The tallies of runs whose saves failed get a last chance.
  if (!save_failing_) return;
  std::string doc;
  {
    ReaderLock g(mu_);
    doc = EncodeLocked();
  }
  // A single attempt without waiting; the destructor cannot return the error, so it is logged.
  if (auto s = fsutil::WriteFileAtomic(path_, doc, fsutil::kPrivateFileMode); !s) {
    Log()->Error("[STATS] usage ledger not saved at close", "path", path_, "error", s.error());
  }
}

bool Ledger::AddLocked(const RunEvent& ev) {
  // The start time decides both day and hour: a run from 23:58 to 00:05 counts wholly for the
  // earlier day, in hour 23.
  Time t = IsZero(ev.now) ? Clock() : ev.now;
  DayUsage* found = DayLocked(t);
  if (!found) return false;
  DayUsage& day = *found;
  day.total += ev.total;
  day.prompt += ev.prompt;
  day.completion += ev.completion;
  day.calls += ev.calls;
  day.runs += 1;
  if (ev.failed) day.failed += 1;
  if (ev.duration > Duration(0)) day.duration_ms += Millis(ev.duration);
  if (!ev.model.empty()) {
    ModelUsage& m = day.models[ev.model];
    m.runs += 1;
    m.tokens += ev.total;
    m.calls += ev.calls;
  }
  // A run without tokens still counts as a run above but leaves the hour tables alone, and so
  // creates no empty row for its model.
  if (ev.total > 0) {
    int hour = ToLocal(t).hour;
    day.hours[hour] += ev.total;
    if (!ev.model.empty()) day.hour_models[ev.model][hour] += ev.total;
  }
  CheckBudgetLocked(day);
  return true;
}

void Ledger::RecordRun(const RunEvent& ev) {
  uint64_t change = 0;
  {
    MutexLock g(mu_);
    if (!AddLocked(ev)) return;  // dated before every kept day: the run is lost
    // Numbered under the same lock as the addition, so a copy that carries this number or a higher
    // one contains this run. The lock must be released before Save, which takes it again and may
    // wait.
    change = ++changes_;
  }
  Save(change);
}

void Ledger::SetDailyBudget(int64_t limit) {
  MutexLock g(mu_);
  // Zero turns the budget off. A new limit is not compared with today's total until the next run
  // is added.
  budget_ = limit < 0 ? 0 : limit;
}

DayUsage Ledger::CopyOfLocked(const std::string& key) const {
  // Looks up without inserting, because callers may hold mu_ only shared.
  if (auto it = days_.find(key); it != days_.end()) return it->second;
  DayUsage empty;
  empty.day = key;
  return empty;
}

stats::Snapshot Ledger::Read(int days) const {
  ReaderLock g(mu_);
  // One clock reading serves the whole snapshot, so today, yesterday and the list agree even when
  // midnight passes meanwhile.
  Time now = Clock();
  stats::Snapshot snap;
  snap.today = CopyOfLocked(DayKey(now));
  snap.yesterday = CopyOfLocked(DayKey(AddDays(now, -1)));
  snap.budget = {budget_, snap.today.total, budget_ > 0 && snap.today.total >= budget_};
  snap.updated_at = now;
  if (days <= 0) days = 7;
  if (days > kMaxQueryDays) days = kMaxQueryDays;
  snap.days.reserve(static_cast<size_t>(days));
  // For 3 days the offsets run 2, 1, 0, giving the day before yesterday, yesterday and today. Days
  // without runs still get a row.
  for (int off = days - 1; off >= 0; --off)
    snap.days.push_back(CopyOfLocked(DayKey(AddDays(now, -off))));
  return snap;
}

std::string CSVOf(const stats::Snapshot& snap) {
  std::string out = std::string(kCSVHeader) + "\n";
  for (const auto& d : snap.days) {
    // The order of the values must match kCSVHeader; the model and hour splits are not exported.
    out += fmt::format("{},{},{},{},{},{},{},{}\n", d.day, d.prompt, d.completion, d.total, d.calls,
                       d.runs, d.failed, d.duration_ms);
  }
  return out;
}

std::string Ledger::ExportCSV(int days) const { return CSVOf(Read(days)); }

// Has no day rows, and its today and yesterday carry no date. The time comes from the system
// clock, as there is no ledger whose clock could be asked.
stats::Snapshot EmptySnapshot() {
  stats::Snapshot snap;
  snap.updated_at = Now();
  return snap;
}

}  // namespace talven::stats
