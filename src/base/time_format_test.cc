/*
 * Checks the time and duration texts against fixed expectations, mostly in tables of input and
 * expected output where nullopt stands for a refusal. Instants are compared through their
 * formatted text, so the parsing tests also rely on the formatter, which is tested first on its
 * own. The zone tests read the machine's time-zone database and need its files installed.
 */
#include "base/time_format.h"

#include <gtest/gtest.h>

#include <optional>

namespace brelm::base {
namespace {

using namespace std::chrono_literals;

// 2026-01-02T03:04:05.123456789Z
WallTime sample() {
  // The nanosecond term makes the whole sum a nanosecond count, which is then cast to the clock's
  // own unit.
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::sys_days(std::chrono::year(2026) / 1 / 2).time_since_epoch() + 3h + 4min + 5s +
      123456789ns));
}

// The sample's digits go on past each shorter form, so a formatter that rounded would show: six
// digits would end in 457 instead of 456.
TEST(Rfc3339, FormatsUtcWithTruncatedFractions) {
  const WallTime t = sample();
  EXPECT_EQ(format_rfc3339(t), "2026-01-02T03:04:05Z");
  EXPECT_EQ(format_rfc3339(t, FractionDigits::kMillis), "2026-01-02T03:04:05.123Z");
  EXPECT_EQ(format_rfc3339(t, FractionDigits::kMicros), "2026-01-02T03:04:05.123456Z");
  EXPECT_EQ(format_rfc3339(t, FractionDigits::kNanos), "2026-01-02T03:04:05.123456789Z");
  // A zero fraction still prints all the digits asked for.
  EXPECT_EQ(format_rfc3339(WallTime{}, FractionDigits::kMillis), "1970-01-01T00:00:00.000Z");
  // Before the epoch the fraction still counts forward from the second.
  EXPECT_EQ(format_rfc3339(WallTime{} - 1ms, FractionDigits::kMillis), "1969-12-31T23:59:59.999Z");
  // A leap day in a century year, which exists only because 2000 is divisible by 400.
  EXPECT_EQ(format_rfc3339(from_unix_millis(951782400000)), "2000-02-29T00:00:00Z");
  // The first and last instants a time holds (the earliest one's day starts
  // before that range).
  EXPECT_EQ(format_rfc3339(WallTime::min(), FractionDigits::kNanos), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(format_rfc3339(WallTime::max(), FractionDigits::kNanos), "2262-04-11T23:47:16.854775807Z");
}

// Covers the accepted spellings, offsets in both directions, the leap second and both ends of the
// range. The entry at 1677-09-21T00:13:45+00:01 is the earliest whole second accepted, reached
// only after its offset is taken off; one second earlier is refused.
TEST(Rfc3339, Parses) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> utc;  // as format_rfc3339(.., kNanos); nullopt: error
  };
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05.000000000Z"},
      {"2026-01-02T03:04:05.123Z", "2026-01-02T03:04:05.123000000Z"},
      {"2026-01-02T03:04:05.123456789Z", "2026-01-02T03:04:05.123456789Z"},
      {"2026-01-02t03:04:05.5z", "2026-01-02T03:04:05.500000000Z"},
      {"2026-01-02 03:04:05Z", "2026-01-02T03:04:05.000000000Z"},
      {"2026-01-02T04:34:05+01:30", "2026-01-02T03:04:05.000000000Z"},
      {"2026-01-01T23:04:05-04:00", "2026-01-02T03:04:05.000000000Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000000000Z"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00.000000000Z"},
      {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999000000Z"},
      {"2026-01-02T03:04:05", std::nullopt},
      {"2026-01-02T03:04:05.Z", std::nullopt},
      {"2026-01-02T03:04:05.1234567891Z", std::nullopt},
      {"2026-01-02T03:04:05+0100", std::nullopt},
      {"2026-01-02T03:04:05Z ", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-01-02T24:00:00Z", std::nullopt},
      {"2026-1-02T03:04:05Z", std::nullopt},
      {"2262-04-11T23:47:15.999999999Z", "2262-04-11T23:47:15.999999999Z"},
      {"1677-09-21T00:13:45+00:01", "1677-09-21T00:12:45.000000000Z"},
      {"1677-09-21T00:12:44Z", std::nullopt},
      {"5041-01-02T03:04:05.123456+05:30", std::nullopt},  // past what nanoseconds hold
      {"2262-04-11T23:47:17Z", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = parse_rfc3339(c.text);
    if (c.utc) {
      // Asserts instead of expecting, because the next line dereferences the result and must not
      // run on a failure.
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(format_rfc3339(*r, FractionDigits::kNanos), *c.utc) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
  // The date and time are complete here, so this pins the message of the later step that looks for
  // the offset.
  auto bad = parse_rfc3339("2026-01-02T03:04:05");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid RFC 3339 time '2026-01-02T03:04:05': expected 'Z' or an offset");
}

// Compares texts, not instants: the shorter forms lose the sample's last digits, but formatting
// the parsed instant again must give the same text.
TEST(Rfc3339, RoundTrips) {
  for (FractionDigits d : {FractionDigits::kNone, FractionDigits::kMillis, FractionDigits::kMicros}) {
    const std::string text = format_rfc3339(sample(), d);
    EXPECT_EQ(format_rfc3339(*parse_rfc3339(text), d), text);
  }
}

TEST(Duration, ShortForm) {
  struct Case {
    std::chrono::nanoseconds d;
    std::optional<int> precision;
    std::string_view text;
  };
  const Case cases[] = {
      {10s, std::nullopt, "10s"},
      {1500ms, std::nullopt, "1.5s"},
      {873400us, std::nullopt, "873.4ms"},
      {150s, std::nullopt, "150s"},
      {1s + 1ns, std::nullopt, "1.000000001s"},
      {1ms, std::nullopt, "1ms"},
      {2500ns, std::nullopt, "2.5\u00B5s"},
      {999ns, std::nullopt, "999ns"},
      {0ns, std::nullopt, "0ns"},
      {-5s, std::nullopt, "0ns"},
      {3600s, std::nullopt, "3600s"},
      {1234567us, 1, "1.2s"},
      {1250ms, 1, "1.3s"},          // half rounds up
      {999999us, 0, "1000ms"},      // carry into the integer keeps the unit
      {1999ms, 2, "2.00s"},
      {2s, 3, "2.000s"},
      {1500ms, 0, "2s"},
  };
  for (const Case& c : cases) {
    // Prints the nanosecond count on failure, since the rows have no names.
    EXPECT_EQ(format_duration(c.d, c.precision), c.text) << c.d.count();
  }
}

TEST(TimeZone, FormatsInNamedZones) {
  preload_time_zones();
  const WallTime winter = sample();                       // 2026-01-02T03:04:05Z
  // With the winter sample this puts Paris on both sides of its daylight change, so a fixed offset
  // per zone would fail.
  const WallTime summer = *parse_rfc3339("2026-07-01T12:00:00Z");
  struct Case {
    WallTime t;
    std::string_view zone;
    std::optional<std::string_view> text;
  };
  // The New York row also crosses midnight, so the date has to move back with the hour. Names are
  // matched as spelled, so the lower-case one is unknown where file names are case-sensitive.
  const Case cases[] = {
      {winter, "UTC", "2026-01-02T03:04:05+00:00"},
      {winter, "Europe/Paris", "2026-01-02T04:04:05+01:00"},
      {summer, "Europe/Paris", "2026-07-01T14:00:00+02:00"},
      {winter, "America/New_York", "2026-01-01T22:04:05-05:00"},
      {winter, "Asia/Kolkata", "2026-01-02T08:34:05+05:30"},
      {winter, "Mars/Olympus_Mons", std::nullopt},
      {winter, "europe/paris", std::nullopt},
      {winter, "", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = format_in_time_zone(c.t, c.zone);
    // Both functions must agree on which zones exist, also for the empty name.
    EXPECT_EQ(is_known_time_zone(c.zone), c.text.has_value()) << c.zone;
    if (c.text) {
      ASSERT_TRUE(r) << c.zone << ": " << r.error().message;
      EXPECT_EQ(*r, *c.text);
    } else {
      ASSERT_FALSE(r) << c.zone;
      EXPECT_EQ(r.error().message, "unknown time zone '" + std::string(c.zone) + "'");
    }
  }
}

// Each test runs in its own process, so changing TZ here touches no other.
TEST(TimeZone, LocalNameFollowsTz) {
  // The leading ':' must be gone from the returned name. The final 1 lets setenv replace a TZ that
  // is already set.
  ASSERT_EQ(::setenv("TZ", ":Asia/Tokyo", 1), 0);
  EXPECT_EQ(local_time_zone_name(), "Asia/Tokyo");
  // An unknown TZ must not be returned. What comes instead depends on the machine and may be
  // nothing, so only a name that was found is checked.
  ASSERT_EQ(::setenv("TZ", "Not/AZone", 1), 0);
  const auto fallback = local_time_zone_name();  // whatever /etc/localtime says
  if (fallback) {
    EXPECT_TRUE(is_known_time_zone(*fallback)) << *fallback;
  }
  ::unsetenv("TZ");
}

}  // namespace
}  // namespace brelm::base
