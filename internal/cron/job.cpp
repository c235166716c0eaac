#include "internal/cron/job.h"

#include <fmt/format.h>

#include <limits>
#include <set>

#include "pkg/base/text.h"

namespace talven::cron {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "H:MM" or "HH:MM" in 24-hour time, as an offset from midnight.
Result<Duration> ParseTimeOfDay(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return Fail("missing ':' between hour and minute");
  std::string_view h = s.substr(0, colon), m = s.substr(colon + 1);
  if (h.empty() || h.size() > 2 || !IsDigit(h[0]) || (h.size() == 2 && !IsDigit(h[1]))) {
    return Fail(fmt::format("hour {} is not one or two digits", text::Quote(h)));
  }
  if (m.size() != 2 || !IsDigit(m[0]) || !IsDigit(m[1])) {
    return Fail(fmt::format("minute {} is not two digits", text::Quote(m)));
  }
  int hour = std::stoi(std::string(h)), minute = std::stoi(std::string(m));
  if (hour > 23) return Fail(fmt::format("hour {} out of range 0-23", hour));
  if (minute > 59) return Fail(fmt::format("minute {} out of range 00-59", minute));
  return std::chrono::hours(hour) + std::chrono::minutes(minute);
}

bool HasBlank(std::string_view s) { return s.find_first_of(" \t\r\n") != std::string_view::npos; }

using Nanos = __int128;
constexpr Nanos kMaxNanos = std::numeric_limits<int64_t>::max();

Nanos NanosOf(Time t) { return t.time_since_epoch().count(); }
Time TimeOf(Nanos n) { return Time(Duration(static_cast<int64_t>(n))); }

void IntervalSlots(const Job& job, Time start, Time until, Time anchor, int cap,
                   std::vector<Time>* out) {
  if (job.interval <= Duration(0) || IsZero(anchor) || anchor > until) return;
  // Wide arithmetic: a slot past the largest time point is never due.
  const Nanos every = job.interval.count(), base = NanosOf(anchor);
  Nanos k = (NanosOf(start) - base) / every + 1;
  while (base + k * every <= NanosOf(start)) ++k;
  for (Nanos slot = base + k * every; slot <= kMaxNanos && slot <= NanosOf(until); slot += every) {
    out->push_back(TimeOf(slot));
    if (static_cast<int>(out->size()) >= cap) return;
  }
}

void DailySlots(const Job& job, Time start, Time until, int cap, std::vector<Time>* out) {
  CivilTime c = ToLocal(start);
  int day = c.day;
  Time midnight = LocalDate(c.year, c.month, day);
  if (midnight + job.at <= start) midnight = LocalDate(c.year, c.month, ++day);
  // Midnights come from the calendar (mktime), so days of 23 or 25 hours
  // advance by one date each.
  while (midnight <= until && static_cast<int>(out->size()) < cap) {
    if (NanosOf(midnight) + Nanos(job.at.count()) > kMaxNanos) return;
    Time slot = midnight + job.at;
    if (slot > until) return;
    out->push_back(slot);
    Time next = LocalDate(c.year, c.month, ++day);
    if (next <= midnight) return;  // the calendar ran out
    midnight = next;
  }
}

}  // namespace

std::vector<Time> Job::SlotsAfter(Time after, Time until, Time anchor, int cap) const {
  std::vector<Time> out;
  if (cap <= 0 || until <= after) return out;
  Time start = anchor > after ? anchor : after;
  if (kind == kKindInterval) {
    IntervalSlots(*this, start, until, anchor, cap, &out);
  } else {
    DailySlots(*this, start, until, cap, &out);
  }
  return out;
}

DueSlot Job::LatestDue(Time after, Time until, Time anchor, int cap) const {
  std::vector<Time> slots = SlotsAfter(after, until, anchor, cap);
  if (slots.empty()) return {};
  return DueSlot{.due = true,
                 .slot = slots.back(),
                 .missed = static_cast<int64_t>(slots.size()) - 1,
                 .truncated = static_cast<int>(slots.size()) == cap};
}

std::string Job::Describe() const {
  if (kind == kKindDaily) {
    auto minutes = std::chrono::duration_cast<std::chrono::minutes>(at).count();
    return fmt::format("每天 {:02d}:{:02d}（本地）", minutes / 60, minutes % 60);
  }
  if (kind == kKindInterval) return "每 " + FormatDuration(interval);
  return "（未解析）";
}

json::Object Job::ToJSON() const {
  json::Object o;
  o["id"] = id;
  if (!name.empty()) o["name"] = name;
  o["prompt"] = prompt;
  if (!every.empty()) o["every"] = every;
  if (!daily_at.empty()) o["daily_at"] = daily_at;
  if (!model.empty()) o["model"] = model;
  if (enabled) o["enabled"] = *enabled;
  return o;
}

Job Job::FromJSON(const json::Object& v) {
  Job j;
  auto str = [&](std::string_view key, std::string* out) {
    const json::Object* m = json::FindCI(v, key);
    if (m != nullptr && m->is_string()) *out = m->get<std::string>();
  };
  str("id", &j.id);
  str("name", &j.name);
  str("prompt", &j.prompt);
  str("every", &j.every);
  str("daily_at", &j.daily_at);
  str("model", &j.model);
  if (const json::Object* m = json::FindCI(v, "enabled"); m != nullptr && m->is_boolean()) {
    j.enabled = m->get<bool>();
  }
  return j;
}

Result<Job> PrepareOne(const Job& job) {
  if (text::TrimSpace(job.id).empty()) return Fail("id 必填（claim 状态按它存，不能空）");
  if (HasBlank(job.id)) return Fail(fmt::format("id {} 不能含空白", text::Quote(job.id)));
  if (text::TrimSpace(job.prompt).empty()) return Fail("prompt 必填（没有它这个作业无事可做）");
  if (job.every.empty() && job.daily_at.empty()) {
    return Fail("必须填 every（如 30m）或 daily_at（如 09:00）之一");
  }
  if (!job.every.empty() && !job.daily_at.empty()) {
    return Fail("every 与 daily_at 只能填一个（都填了不猜你的意图）");
  }
  Job out = job;
  if (!job.every.empty()) {
    auto d = ParseDuration(job.every);
    if (!d) {
      return Fail(Wrapf(d.error(), "every {} 不是合法时长：{}", text::Quote(job.every),
                        d.error().message()));
    }
    if (*d < kMinEvery) {
      return Fail(fmt::format("every {} 太短：最小 1m（更密的轮询该用事件，不是定时任务）",
                              FormatDuration(*d)));
    }
    out.kind = kKindInterval;
    out.interval = *d;
    return out;
  }
  auto at = ParseTimeOfDay(text::TrimSpace(job.daily_at));
  if (!at) {
    return Fail(Wrapf(at.error(), "daily_at {} 应形如 09:00（24 小时制）：{}",
                      text::Quote(job.daily_at), at.error().message()));
  }
  out.kind = kKindDaily;
  out.at = *at;
  return out;
}

Result<std::vector<Job>> Prepare(const std::vector<Job>& jobs) {
  std::vector<Job> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < jobs.size(); ++i) {
    auto p = PrepareOne(jobs[i]);
    if (!p) {
      return Fail(Wrapf(p.error(), "cron.jobs[{}]（id={}）：{}", i, text::Quote(jobs[i].id),
                        p.error().message()));
    }
    if (!seen.insert(p->id).second) {
      return Fail(
          fmt::format("cron.jobs[{}]：id {} 重复——claim 状态按 id 存，重复 id 会让两条作业互相顶掉",
                      i, text::Quote(p->id)));
    }
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace talven::cron
