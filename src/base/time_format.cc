/*
 * Turns instants and durations into text and RFC 3339 text back into instants. The UTC and the
 * zone-aware formatters share format_seconds, which knows no zones: the zone-aware one shifts the
 * instant by the zone's offset first. Parsing checks each field by position, then does its range
 * check in whole seconds before it goes to the clock's finer unit. Zone lookups go through the
 * shared system database, and the local zone's name is sought in the environment, then in two
 * system files, and kept only if that database knows it.
 */
#include "base/time_format.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/text_file.h"
#include "base/time_zone.h"

namespace brelm::base {
namespace {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

using SysNanos = std::chrono::sys_time<nanoseconds>;

// floor rounds toward the past, also before the epoch, where a plain cast would round toward zero.
SysNanos to_nanos(WallTime t) { return floor<nanoseconds>(t); }

// Parses exactly `n` decimal digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Text that is too short fails here, so callers may index any position up to the end of a field
  // that parsed.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

Error bad_time(std::string_view text, std::string_view why) {
  return Error("invalid RFC 3339 time '" + std::string(text) + "': " + std::string(why));
}

// Every lookup failure, whether a bad name, an unreadable file or malformed content, becomes a
// null pointer.
std::shared_ptr<const TimeZone> find_zone(std::string_view zone) {
  auto found = TimeZoneDatabase::system().find(zone);
  return found ? *found : nullptr;
}

// "YYYY-MM-DDTHH:MM:SS" of a whole-second instant.
std::string format_seconds(std::chrono::sys_seconds t) {
  // floor keeps the time of day non-negative before the epoch: one second before 1970 falls on
  // 1969-12-31 with 23:59:59 past midnight.
  const auto day = floor<days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss tod{t - day};
  char buf[48];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d",
                              static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                              static_cast<unsigned>(ymd.day()), static_cast<int>(tod.hours().count()),
                              static_cast<int>(tod.minutes().count()),
                              static_cast<int>(tod.seconds().count()));
  return std::string(buf, static_cast<std::size_t>(n));
}

// The zone named by the path /etc/localtime links to ("…/zoneinfo/Europe/Paris").
std::optional<std::string> zone_of_localtime_link() {
  char target[PATH_MAX];
  // readlink writes no terminating NUL, so the returned length alone marks the end of the target.
  const ssize_t n = ::readlink("/etc/localtime", target, sizeof target - 1);
  if (n <= 0) return std::nullopt;
  const std::string_view path(target, static_cast<std::size_t>(n));
  constexpr std::string_view kDir = "zoneinfo/";
  const std::size_t at = path.rfind(kDir);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view name = path.substr(at + kDir.size());
  // The database's copy of itself in POSIX time holds the same zones.
  if (name.starts_with("posix/")) name.remove_prefix(6);
  return std::string(name);
}

// The first line of /etc/timezone, where some systems name their zone.
std::optional<std::string> zone_of_timezone_file() {
  // A missing file, one over 4096 bytes and one that is not UTF-8 all count as naming no zone.
  auto text = read_text_file("/etc/timezone", 4096);
  if (!text) return std::nullopt;
  std::string_view line(*text);
  // Without a newline find gives npos, and substr then keeps the whole text.
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return std::string(line);
}

}  // namespace

std::string format_rfc3339(WallTime t, FractionDigits fraction) {
  // Whole seconds and the nanoseconds past them are split apart first: the
  // start of the earliest day nanoseconds can hold (1677-09-21) lies below
  // their range, so the day itself must never be counted in nanoseconds.
  constexpr long long kPerSecond = 1'000'000'000;
  const long long count = to_nanos(t).time_since_epoch().count();
  long long whole = count / kPerSecond;
  long long sub = count % kPerSecond;
  // Division truncates toward zero, so an instant before the epoch leaves a negative remainder.
  // One millisecond before it gives whole 0 and sub -1'000'000, which becomes whole -1 and sub
  // 999'000'000, printed as 23:59:59.999.
  if (sub < 0) {
    sub += kPerSecond;
    --whole;
  }
  std::string out = format_seconds(std::chrono::sys_seconds{seconds{whole}});
  // The enumerator's value is the number of digits to print.
  const int k = static_cast<int>(fraction);
  if (k > 0) {
    char buf[16];
    long long scaled = sub;
    // Drops the digits not wanted: for k = 3, six divisions turn 123456789 into 123.
    for (int i = k; i < 9; ++i) scaled /= 10;
    // Pads with zeros on the left to k digits, so 5 ms prints as ".005" and not ".5".
    const int n = std::snprintf(buf, sizeof buf, ".%0*lld", k, scaled);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out.push_back('Z');
  return out;
}

Expected<WallTime> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  // The digit tests must come first. Once the seconds field has parsed, the text holds at least 19
  // characters, and only then are the separator positions safe to index.
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' ||
      text[7] != '-' || text[13] != ':' || text[16] != ':' ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ')) {
    return Fail(bad_time(text, "expected YYYY-MM-DDTHH:MM:SS"));
  }
  const std::chrono::year_month_day ymd{std::chrono::year(*year),
                                        std::chrono::month(static_cast<unsigned>(*month)),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  // Catches what the digit checks cannot, such as month 13 or 29 February 2023.
  if (!ymd.ok()) return Fail(bad_time(text, "no such date"));
  // Second 60 is let through for any minute, and the addition below carries it into the next one.
  if (*hour > 23 || *minute > 59 || *second > 60) return Fail(bad_time(text, "no such time of day"));

  std::size_t pos = 19;
  nanoseconds frac{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    long long value = 0;
    std::size_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Nine digits are the most a nanosecond count holds, and stopping there also keeps `value`
      // below 1'000'000'000.
      if (count == 9) return Fail(bad_time(text, "more than 9 fractional digits"));
      value = value * 10 + (text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return Fail(bad_time(text, "expected digits after '.'"));
    // Scales to nanoseconds by the number of digits read: ".5" has value 5 and eight
    // multiplications make it 500'000'000.
    for (std::size_t i = count; i < 9; ++i) value *= 10;
    frac = nanoseconds(value);
  }

  seconds offset{0};
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const auto oh = digits(text, pos + 1, 2);
    const auto om = digits(text, pos + 4, 2);
    // Both digit reads succeeded before text[pos + 3] is looked at, so the colon's position lies
    // inside the text.
    if (!oh || !om || text[pos + 3] != ':' || *oh > 23 || *om > 59) {
      return Fail(bad_time(text, "expected an offset +HH:MM or -HH:MM"));
    }
    offset = hours(*oh) + minutes(*om);
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return Fail(bad_time(text, "expected 'Z' or an offset"));
  }
  if (pos != text.size()) return Fail(bad_time(text, "unexpected text after the offset"));

  // In whole seconds first: a four-digit year can lie outside what a
  // time in nanoseconds holds (about 1678 to 2261).
  const std::chrono::sys_seconds whole =
      std::chrono::sys_days(ymd) + hours(*hour) + minutes(*minute) + seconds(*second) - offset;
  // One second is held back at each end, so that adding a fraction of almost a second cannot
  // overflow. The last instant accepted is therefore 2262-04-11T23:47:15.999999999Z.
  constexpr auto kLimit = duration_cast<seconds>(WallTime::duration::max()) - seconds(1);
  if (whole.time_since_epoch() > kLimit || whole.time_since_epoch() < -kLimit) {
    return Fail(bad_time(text, "out of the range of times"));
  }
  return WallTime(duration_cast<WallTime::duration>(whole.time_since_epoch()) +
                  duration_cast<WallTime::duration>(frac));
}

std::string format_duration(nanoseconds d, std::optional<int> precision) {
  // Clamping comes before the conversion to unsigned, which would turn a negative count into a
  // huge one.
  if (d < nanoseconds::zero()) d = nanoseconds::zero();
  const unsigned long long total = static_cast<unsigned long long>(d.count());
  const unsigned long long secs = total / 1'000'000'000ULL;
  const unsigned nanos = static_cast<unsigned>(total % 1'000'000'000ULL);

  unsigned long long integer;
  unsigned fractional;
  unsigned divisor;
  const char* unit;
  // Picks the largest unit that gives at least 1. `fractional` is the rest in nanoseconds, and
  // `divisor` is the place value of its first decimal digit: 1.5 s gives integer 1, fractional
  // 500'000'000 and divisor 100'000'000.
  if (secs > 0) {
    integer = secs, fractional = nanos, divisor = 100'000'000, unit = "s";
  } else if (nanos >= 1'000'000) {
    integer = nanos / 1'000'000, fractional = nanos % 1'000'000, divisor = 100'000, unit = "ms";
  } else if (nanos >= 1'000) {
    integer = nanos / 1'000, fractional = nanos % 1'000, divisor = 100, unit = "\u00B5s";
  } else {
    integer = nanos, fractional = 0, divisor = 1, unit = "ns";
  }

  // Decimal digits of the fraction, as many as asked for (or all that are
  // non-zero), then round half up on what is left.
  char buf[9] = {'0', '0', '0', '0', '0', '0', '0', '0', '0'};
  const int want = precision ? std::min(std::max(*precision, 0), 9) : 9;
  int pos = 0;
  // Stops as soon as nothing is left, which is why no trailing zeros appear when no precision is
  // given.
  while (fractional > 0 && pos < want && divisor > 0) {
    buf[pos++] = static_cast<char>('0' + fractional / divisor);
    fractional %= divisor;
    divisor /= 10;
  }
  // `divisor` now stands for the first digit not kept, so five times it is half of the last kept
  // place. For 1250 ms at precision 1, the digit 2 is stored, 50'000'000 is left and divisor is
  // 10'000'000, so it rounds up to 1.3s.
  if (fractional > 0 && fractional >= divisor * 5) {
    bool carry = true;
    for (int i = pos; carry && i > 0; --i) {
      if (buf[i - 1] < '9') {
        ++buf[i - 1];
        carry = false;
      } else {
        buf[i - 1] = '0';
      }
    }
    // The carry ran through every kept digit, or none was kept. The unit is already chosen and
    // stays: 999'999 µs at precision 0 prints "1000ms", not "1s".
    if (carry) ++integer;
  }

  std::string out = std::to_string(integer);
  // With a precision the count is fixed, and the zeros buf was filled with pad a short fraction: 2
  // s at precision 3 gives "2.000s".
  const int shown = precision ? std::max(*precision, 0) : pos;
  if (shown > 0) {
    out.push_back('.');
    out.append(buf, static_cast<std::size_t>(std::min(shown, 9)));
    if (shown > 9) out.append(static_cast<std::size_t>(shown - 9), '0');
  }
  out.append(unit);
  return out;
}

void preload_time_zones() {
  // The zone itself is dropped, because the database keeps what it has loaded. A machine without a
  // known zone is no error here.
  if (auto name = local_time_zone_name()) (void)find_zone(*name);
}

bool is_known_time_zone(std::string_view zone) { return find_zone(zone) != nullptr; }

Expected<std::string> format_in_time_zone(WallTime t, std::string_view zone) {
  const std::shared_ptr<const TimeZone> tz = find_zone(zone);
  if (tz == nullptr) return Fail(Error("unknown time zone '" + std::string(zone) + "'"));
  const auto utc = floor<seconds>(t);
  const seconds offset = tz->offset_at(utc);
  // Shifts the instant by the offset and formats it as if it were UTC, which yields the local date
  // and time, including any change of day.
  std::string out = format_seconds(utc + offset);
  const long long east = offset.count();
  const long long abs = east < 0 ? -east : east;
  char buf[16];
  // The sign is printed apart from the magnitude, so the minutes never carry one. An offset of
  // 19800 s gives 5 and 330 % 60 = 30, hence "+05:30"; seconds within an offset are not shown.
  const int n = std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", east < 0 ? '-' : '+', abs / 3600,
                              abs / 60 % 60);
  out.append(buf, static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> local_time_zone_name() {
  // An empty TZ is treated like one that is not set.
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view name(tz);
    if (name.front() == ':') name.remove_prefix(1);
    // A name the database does not know falls through to the system files instead of ending the
    // search.
    if (is_known_time_zone(name)) return std::string(name);
  }
  if (auto name = zone_of_localtime_link(); name && is_known_time_zone(*name)) return name;
  if (auto name = zone_of_timezone_file(); name && is_known_time_zone(*name)) return name;
  return std::nullopt;
}

}  // namespace brelm::base
