#include "base/time_zone.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/text_file.h"

namespace brelm::base {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// The footer's rule. A day is given one of three ways: "Jn", day n of
// 1..365 never counting 29 February; "n", day n of 0..365 counting it;
// "Mm.w.d", weekday d (0 = Sunday) of week w (1..5, 5 = the last) of month
// m. Each change happens at a local time of day (default 02:00) counted in
// the time in force before it, which may be negative or past 24 hours.
struct TimeZone::Rule {
  struct Day {
    enum class Kind { kJulian, kZeroBased, kMonthWeek } kind = Kind::kMonthWeek;
    int n = 0;  // Julian and zero-based day
    int month = 0, week = 0, weekday = 0;
    std::int32_t time = 2 * 3600;
  };
  std::int32_t standard = 0;               // seconds east of UTC
  std::optional<std::int32_t> daylight;    // when the zone has daylight time
  Day start, end;                          // when daylight time starts and ends

  std::int32_t offset_at(std::int64_t t) const;
};

namespace {

constexpr std::size_t kMaxZoneFile = 256 * 1024;

Error malformed(std::string_view why) { return Error("malformed zone file: " + std::string(why)); }

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::int64_t day_start(int year, unsigned month, unsigned day) {
  const sys_days d{std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day)};
  return std::chrono::duration_cast<seconds>(d.time_since_epoch()).count();
}

// The first second (local, as if it were UTC) of the rule's day in `year`.
std::int64_t rule_day(const TimeZone::Rule::Day& d, int year) {
  using Kind = TimeZone::Rule::Day::Kind;
  constexpr std::int64_t kDay = 86400;
  switch (d.kind) {
    case Kind::kJulian: {
      int n = d.n - 1;
      if (is_leap(year) && n >= 59) ++n;  // day 60 is always 1 March
      return day_start(year, 1, 1) + n * kDay;
    }
    case Kind::kZeroBased:
      return day_start(year, 1, 1) + d.n * kDay;
    case Kind::kMonthWeek: {
      const sys_days first{std::chrono::year(year) / std::chrono::month(d.month) / 1};
      const int first_weekday = static_cast<int>(std::chrono::weekday(first).c_encoding());
      int day = 1 + (d.weekday - first_weekday + 7) % 7 + 7 * (d.week - 1);
      const auto last = std::chrono::year_month_day_last(
          std::chrono::year(year), std::chrono::month_day_last(std::chrono::month(d.month)));
      while (day > static_cast<int>(static_cast<unsigned>(last.day()))) day -= 7;
      return day_start(year, d.month, static_cast<unsigned>(day));
    }
  }
  return 0;
}

}  // namespace

std::int32_t TimeZone::Rule::offset_at(std::int64_t t) const {
  if (!daylight) return standard;
  const sys_days local_day = std::chrono::floor<days>(sys_seconds(seconds(t + standard)));
  const int year = static_cast<int>(std::chrono::year_month_day(local_day).year());
  // The latest change at or before `t` among those of the years around it
  // (a change's local time may push it into the next or previous year). At
  // a tie the start wins, so a rule whose daylight time ends as the next
  // one starts stays in daylight time all year.
  std::int64_t latest = std::numeric_limits<std::int64_t>::min();
  bool in_daylight = false;
  for (int y = year - 1; y <= year + 1; ++y) {
    const std::int64_t ends = rule_day(end, y) + end.time - *daylight;
    const std::int64_t starts = rule_day(start, y) + start.time - standard;
    if (ends <= t && ends > latest) latest = ends, in_daylight = false;
    if (starts <= t && starts >= latest) latest = starts, in_daylight = true;
  }
  return in_daylight ? *daylight : standard;
}

namespace {

// Reads the footer's rule text: "std offset [dst [offset] [,start[/time],end[/time]]]".
class RuleReader {
 public:
  explicit RuleReader(std::string_view s) : s_(s) {}

  std::optional<TimeZone::Rule> read() {
    TimeZone::Rule rule;
    if (!name()) return std::nullopt;
    const auto standard = offset(24);
    if (!standard) return std::nullopt;
    rule.standard = -*standard;  // the text counts west of UTC
    if (at_end()) return rule;
    if (!name()) return std::nullopt;
    rule.daylight = rule.standard + 3600;
    if (!at_end() && peek() != ',') {
      const auto daylight = offset(24);
      if (!daylight) return std::nullopt;
      rule.daylight = -*daylight;
    }
    // Files always spell the days out; a rule without them is refused
    // rather than guessed.
    if (!eat(',') || !day(rule.start) || !eat(',') || !day(rule.end) || !at_end()) {
      return std::nullopt;
    }
    return rule;
  }

 private:
  bool at_end() const { return pos_ == s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  static bool alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // "EST", or "<+0530>" quoted.
  bool name() {
    const std::size_t from = pos_;
    if (eat('<')) {
      while (!at_end() && (alpha(peek()) || digit(peek()) || peek() == '+' || peek() == '-')) ++pos_;
      return pos_ - from >= 4 && eat('>');
    }
    while (alpha(peek())) ++pos_;
    return pos_ - from >= 3;
  }

  std::optional<int> number(int max) {
    if (!digit(peek())) return std::nullopt;
    int v = 0;
    while (digit(peek())) {
      v = v * 10 + (s_[pos_++] - '0');
      if (v > max) return std::nullopt;
    }
    return v;
  }

  // "[+-]hh[:mm[:ss]]" in seconds, hours at most `max_hours`.
  std::optional<std::int32_t> offset(int max_hours) {
    int sign = 1;
    if (eat('-')) {
      sign = -1;
    } else {
      eat('+');
    }
    const auto h = number(max_hours);
    if (!h) return std::nullopt;
    std::int32_t total = *h * 3600;
    for (int unit : {60, 1}) {
      if (!eat(':')) break;
      const auto part = number(59);
      if (!part) return std::nullopt;
      total += *part * unit;
    }
    return sign * total;
  }

  bool day(TimeZone::Rule::Day& d) {
    using Kind = TimeZone::Rule::Day::Kind;
    if (eat('J')) {
      const auto n = number(365);
      if (!n || *n < 1) return false;
      d.kind = Kind::kJulian, d.n = *n;
    } else if (eat('M')) {
      const auto m = number(12);
      if (!m || *m < 1 || !eat('.')) return false;
      const auto w = number(5);
      if (!w || *w < 1 || !eat('.')) return false;
      const auto wd = number(6);
      if (!wd) return false;
      d.kind = Kind::kMonthWeek, d.month = *m, d.week = *w, d.weekday = *wd;
    } else {
      const auto n = number(365);
      if (!n) return false;
      d.kind = Kind::kZeroBased, d.n = *n;
    }
    if (eat('/')) {
      // Times of day may run from -167 to 167 hours.
      const auto time = offset(167);
      if (!time) return false;
      d.time = *time;
    }
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Big-endian fields of the file, each read checked against its end.
class Bytes {
 public:
  explicit Bytes(std::string_view s) : s_(s) {}
  bool has(std::uint64_t n) const { return n <= s_.size() - pos_; }
  std::size_t pos() const { return pos_; }
  void skip(std::size_t n) { pos_ += n; }
  std::string_view take(std::size_t n) {
    const std::string_view out = s_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  std::uint64_t be(int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | static_cast<unsigned char>(s_[pos_++]);
    return v;
  }
  std::string_view rest() const { return s_.substr(pos_); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

struct Header {
  char version = 0;
  std::uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;

  std::uint64_t block_size(int time_size) const {
    return std::uint64_t{timecnt} * time_size + timecnt + std::uint64_t{typecnt} * 6 + charcnt +
           std::uint64_t{leapcnt} * (time_size + 4) + isstdcnt + isutcnt;
  }
};

Expected<Header> read_header(Bytes& in) {
  if (!in.has(44) || in.take(4) != "TZif") return Fail(malformed("no TZif header"));
  Header h;
  h.version = in.take(1)[0];
  in.skip(15);
  for (std::uint32_t* field : {&h.isutcnt, &h.isstdcnt, &h.leapcnt, &h.timecnt, &h.typecnt,
                               &h.charcnt}) {
    *field = static_cast<std::uint32_t>(in.be(4));
  }
  if (h.version != '\0' && h.version < '2') return Fail(malformed("unknown version"));
  if (h.typecnt == 0 || h.typecnt > 256) return Fail(malformed("bad count of time types"));
  if ((h.isutcnt != 0 && h.isutcnt != h.typecnt) || (h.isstdcnt != 0 && h.isstdcnt != h.typecnt)) {
    return Fail(malformed("bad indicator counts"));
  }
  if (h.leapcnt != 0) return Fail(malformed("leap seconds are not supported"));
  return h;
}

}  // namespace

Expected<TimeZone> TimeZone::parse(std::string_view tzif) {
  Bytes in(tzif);
  auto header = read_header(in);
  if (!header) return Fail(header.error());
  int time_size = 4;
  if (header->version >= '2') {
    // The 32-bit block comes first for old readers; ours is the second.
    if (!in.has(header->block_size(4))) return Fail(malformed("truncated"));
    in.skip(static_cast<std::size_t>(header->block_size(4)));
    header = read_header(in);
    if (!header) return Fail(header.error());
    time_size = 8;
  }
  const Header& h = *header;
  if (!in.has(h.block_size(time_size))) return Fail(malformed("truncated"));

  TimeZone zone;
  zone.transitions_.reserve(h.timecnt);
  for (std::uint32_t i = 0; i < h.timecnt; ++i) {
    const std::uint64_t raw = in.be(time_size);
    const std::int64_t t = time_size == 4 ? std::int64_t{static_cast<std::int32_t>(raw)}
                                          : static_cast<std::int64_t>(raw);
    if (!zone.transitions_.empty() && t <= zone.transitions_.back()) {
      return Fail(malformed("transition times out of order"));
    }
    zone.transitions_.push_back(t);
  }
  zone.types_.reserve(h.timecnt);
  for (std::uint32_t i = 0; i < h.timecnt; ++i) {
    const auto type = static_cast<std::uint8_t>(in.be(1));
    if (type >= h.typecnt) return Fail(malformed("transition to an unknown time type"));
    zone.types_.push_back(type);
  }
  zone.offsets_.reserve(h.typecnt);
  for (std::uint32_t i = 0; i < h.typecnt; ++i) {
    const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(in.be(4)));
    const auto is_dst = in.be(1);
    const auto designation = in.be(1);
    // Real offsets stay within a day; the bound keeps local-time
    // arithmetic far from overflow.
    if (offset <= -86400 || offset >= 86400 || is_dst > 1 || designation >= h.charcnt) {
      return Fail(malformed("bad time type"));
    }
    zone.offsets_.push_back(offset);
  }
  in.skip(h.charcnt + h.isstdcnt + h.isutcnt);  // names and indicators: not needed

  if (time_size == 8) {
    // Footer: "\n<rule>\n"; an empty rule means none.
    const std::string_view rest = in.rest();
    const std::size_t close = rest.size() >= 2 ? rest.find('\n', 1) : std::string_view::npos;
    if (rest.empty() || rest[0] != '\n' || close == std::string_view::npos) {
      return Fail(malformed("truncated footer"));
    }
    const std::string_view text = rest.substr(1, close - 1);
    if (!text.empty()) {
      auto rule = RuleReader(text).read();
      if (!rule) return Fail(malformed("bad rule '" + std::string(text) + "'"));
      zone.rule_ = std::make_shared<const Rule>(*rule);
    }
  }
  return zone;
}

seconds TimeZone::offset_at(sys_seconds t) const {
  const std::int64_t s = t.time_since_epoch().count();
  if (transitions_.empty()) return seconds(rule_ ? rule_->offset_at(s) : offsets_.front());
  // Before the first transition the first time type holds.
  if (s < transitions_.front()) return seconds(offsets_.front());
  if (s > transitions_.back() && rule_) return seconds(rule_->offset_at(s));
  const auto after = std::upper_bound(transitions_.begin(), transitions_.end(), s);
  return seconds(offsets_[types_[static_cast<std::size_t>(after - transitions_.begin()) - 1]]);
}

namespace {

bool valid_zone_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t slash = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, slash - start);
    if (part.empty() || part.front() == '.') return false;
    for (char c : part) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == '+' || c == '.';
      if (!ok) return false;
    }
    start = slash + 1;
  }
  return true;
}

}  // namespace

TimeZoneDatabase::TimeZoneDatabase(std::filesystem::path root) : root_(std::move(root)) {}

TimeZoneDatabase& TimeZoneDatabase::system() {
  static TimeZoneDatabase database("/usr/share/zoneinfo");
  return database;
}

Expected<std::shared_ptr<const TimeZone>> TimeZoneDatabase::find(std::string_view name) {
  if (!valid_zone_name(name)) return Fail(Error("invalid zone name"));
  {
    std::lock_guard lock(mutex_);
    if (auto it = zones_.find(name); it != zones_.end()) return it->second;
  }
  // Read without the lock: two first lookups of one zone may both read it,
  // and the first stored wins.
  auto bytes = read_regular_file(root_ / std::filesystem::path(name), kMaxZoneFile);
  if (!bytes) return Fail(Error(bytes.error().message));
  auto zone = TimeZone::parse(*bytes);
  if (!zone) return Fail(zone.error());
  auto shared = std::make_shared<const TimeZone>(std::move(*zone));
  std::lock_guard lock(mutex_);
  return zones_.try_emplace(std::string(name), std::move(shared)).first->second;
}

}  // namespace brelm::base
