#include "base/time_zone.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "base/test_files.h"

namespace brelm::base {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

sys_seconds at(std::int64_t unix_seconds) { return sys_seconds(seconds(unix_seconds)); }

sys_seconds utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return sys_seconds(std::chrono::sys_days(std::chrono::year(y) / m / d)) + std::chrono::hours(hh) +
         std::chrono::minutes(mm) + seconds(ss);
}

// The offset the C library computes for `t` under the TZ value `tz`.
long libc_offset(const char* tz, sys_seconds t) {
  ::setenv("TZ", tz, 1);
  ::tzset();
  const std::time_t tt = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
}

// A zone file as zic writes it: the same data in the 32-bit block and,
// from version 2 on, in the 64-bit block followed by the footer.
struct ZoneFile {
  char version = '2';
  std::vector<std::int64_t> transitions;
  std::vector<std::uint8_t> types;
  std::vector<std::int32_t> offsets{0};
  std::string footer;
  std::uint32_t leaps = 0;

  std::string bytes() const {
    std::string out = block(4);
    if (version != '\0') out += block(8) + "\n" + footer + "\n";
    return out;
  }

 private:
  static void be(std::string& out, std::uint64_t v, int width) {
    // Wider than the value (a leap record's 12 bytes): zeros in front.
    for (int i = width - 1; i >= 0; --i) out.push_back(i < 8 ? static_cast<char>(v >> (8 * i) & 0xff) : '\0');
  }
  std::string block(int time_size) const {
    std::string out = "TZif";
    out.push_back(version);
    out.append(15, '\0');
    const auto n = static_cast<std::uint32_t>(offsets.size());
    for (std::uint32_t count :
         {n, n, leaps, static_cast<std::uint32_t>(transitions.size()), n, std::uint32_t{4}}) {
      be(out, count, 4);
    }
    for (std::int64_t t : transitions) be(out, static_cast<std::uint64_t>(t), time_size);
    for (std::uint8_t type : types) out.push_back(static_cast<char>(type));
    for (std::int32_t offset : offsets) {
      be(out, static_cast<std::uint32_t>(offset), 4);
      out.push_back(0);  // is_dst
      out.push_back(0);  // designation "ABC"
    }
    out += std::string("ABC", 4);
    for (std::uint32_t i = 0; i < leaps; ++i) be(out, 0, time_size + 4);
    out.append(2 * offsets.size(), '\0');  // standard/wall and UT/local indicators
    return out;
  }
};

// Two transitions: +1h from 1000, back to 0 from 2000; after that the rule.
ZoneFile two_transitions(std::string footer = "") {
  ZoneFile f;
  f.transitions = {1000, 2000};
  f.types = {1, 0};
  f.offsets = {0, 3600};
  f.footer = std::move(footer);
  return f;
}

TEST(TimeZone, ReadsTransitionsOfEachVersion) {
  for (char version : {'\0', '2', '3'}) {
    ZoneFile f = two_transitions();
    f.version = version;
    auto zone = TimeZone::parse(f.bytes());
    ASSERT_TRUE(zone) << zone.error().message;
    struct Case {
      std::int64_t t;
      std::int64_t offset;
    };
    for (const Case c : {Case{-5000000000, 0}, Case{999, 0}, Case{1000, 3600}, Case{1999, 3600},
                         Case{2000, 0}, Case{9000000000, 0}}) {
      EXPECT_EQ(zone->offset_at(at(c.t)).count(), c.offset) << int(version) << " at " << c.t;
    }
  }
  // Version 2 keeps 64-bit times beyond 2038, and its footer rules after
  // the last transition.
  ZoneFile far = two_transitions("<+05>-5");
  far.transitions.push_back(5000000000);
  far.types.push_back(1);
  auto zone = TimeZone::parse(far.bytes());
  ASSERT_TRUE(zone) << zone.error().message;
  EXPECT_EQ(zone->offset_at(at(4999999999)).count(), 0);
  EXPECT_EQ(zone->offset_at(at(5000000000)).count(), 3600);
  EXPECT_EQ(zone->offset_at(at(5000000001)).count(), 5 * 3600);
}

TEST(TimeZone, RefusesMalformedFiles) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  std::vector<Case> cases;
  const std::string good = two_transitions("CET-1CEST,M3.5.0,M10.5.0/3").bytes();
  cases.push_back({"empty", "", "no TZif header"});
  cases.push_back({"magic", "TZix" + good.substr(4), "no TZif header"});
  cases.push_back({"version", good.substr(0, 4) + "1" + good.substr(5), "unknown version"});
  ZoneFile f = two_transitions();
  f.types = {1, 2};
  cases.push_back({"type index", f.bytes(), "transition to an unknown time type"});
  f = two_transitions();
  f.transitions = {2000, 1000};
  cases.push_back({"order", f.bytes(), "transition times out of order"});
  f = two_transitions();
  f.leaps = 1;
  cases.push_back({"leap seconds", f.bytes(), "leap seconds are not supported"});
  f = two_transitions();
  f.offsets = {0, 90000};
  cases.push_back({"offset", f.bytes(), "bad time type"});
  f.offsets.clear();
  f.types.clear();
  f.transitions.clear();
  cases.push_back({"no types", f.bytes(), "bad count of time types"});
  for (std::string_view rule : {"CET", "CET-1CEST", "CET-1CEST,M3.5.0", "CET-1CEST,M13.5.0,M10.5.0",
                                "CET-1CEST,M3.6.0,M10.5.0", "CET-1CEST,J0,J365", "X-1",
                                "CET-25", "CET-1CEST,M3.5.0/168,M10.5.0", "<+05-5"}) {
    cases.push_back({std::string(rule), two_transitions(std::string(rule)).bytes(),
                     "bad rule '" + std::string(rule) + "'"});
  }
  cases.push_back({"no footer", good.substr(0, good.size() - 1), "truncated footer"});
  for (const Case& c : cases) {
    auto zone = TimeZone::parse(c.bytes);
    ASSERT_FALSE(zone) << c.name;
    EXPECT_EQ(zone.error().message, "malformed zone file: " + c.error) << c.name;
  }
  // Every cut of a valid file is refused, never read past its end.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(TimeZone::parse(std::string_view(good).substr(0, n))) << n;
  }
}

// Footer rules agree with the C library reading the same rule from TZ,
// every half hour of three years (so at each change of these rules).
TEST(TimeZone, FooterRulesAgreeWithTheCLibrary) {
  const char* rules[] = {
      "CET-1CEST,M3.5.0,M10.5.0/3",       // Europe: last Sundays
      "EST5EDT,M3.2.0,M11.1.0",           // North America
      "AEST-10AEDT,M10.1.0,M4.1.0/3",     // southern: daylight spans the new year
      "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",  // half-hour daylight saving
      "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", // negative times of day
      "IST-2IDT,M3.4.4/26,M10.5.0",       // past 24 hours
      "ABC3DEF,J60/2,300/2",              // Julian and zero-based days
      "<+0530>-5:30",                     // no daylight time
  };
  for (const char* rule : rules) {
    ZoneFile f;
    f.footer = rule;
    auto zone = TimeZone::parse(f.bytes());
    ASSERT_TRUE(zone) << rule << ": " << zone.error().message;
    for (int year : {2023, 2024, 2100}) {
      for (sys_seconds t = utc(year, 1, 1) - std::chrono::days(2); t < utc(year + 1, 1, 3);
           t += std::chrono::minutes(30)) {
        const long expected = libc_offset(rule, t);
        ASSERT_EQ(zone->offset_at(t).count(), expected)
            << rule << " at " << t.time_since_epoch().count();
      }
    }
  }
  ::unsetenv("TZ");

  // Daylight time all year: it ends at 25:00 on 31 December, the instant
  // the next year's starts. (The C library computes each year alone and
  // shows standard time for the first hours of the year.)
  ZoneFile f;
  f.footer = "EST5EDT,0/0,J365/25";
  auto zone = TimeZone::parse(f.bytes());
  ASSERT_TRUE(zone) << zone.error().message;
  for (sys_seconds t : {utc(2023, 1, 1), utc(2023, 1, 1, 3, 59), utc(2023, 1, 1, 4), utc(2023, 7, 1),
                        utc(2023, 12, 31, 23, 59), utc(2024, 12, 31, 12)}) {
    EXPECT_EQ(zone->offset_at(t).count(), -4 * 3600) << t.time_since_epoch().count();
  }
}

// Every zone of the system's database reads, and agrees with the C
// library at instants from 1900 to 2100 (past its files' last
// transitions, so the footers count too).
TEST(TimeZone, SystemZonesAgreeWithTheCLibrary) {
  const std::filesystem::path root = "/usr/share/zoneinfo";
  if (!std::filesystem::exists(root / "Europe" / "Paris")) GTEST_SKIP() << "no zone database";
  TimeZoneDatabase db(root);
  int zones = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(root).string();
    if (it->is_directory() && (name == "posix" || name == "right")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || base::test::read_file(it->path()).substr(0, 4) != "TZif") continue;
    auto zone = db.find(name);
    ASSERT_TRUE(zone) << name << ": " << zone.error().message;
    ++zones;
    for (sys_seconds t = utc(1900, 1, 1); t < utc(2100, 1, 1); t += std::chrono::hours(24 * 97 + 7)) {
      ASSERT_EQ((*zone)->offset_at(t).count(), libc_offset((":" + name).c_str(), t))
          << name << " at " << t.time_since_epoch().count();
    }
  }
  EXPECT_GT(zones, 300);
  ::unsetenv("TZ");
}

TEST(TimeZone, KnownChanges) {
  TimeZoneDatabase& db = TimeZoneDatabase::system();
  if (!db.find("Europe/Paris")) GTEST_SKIP() << "no zone database";
  struct Case {
    std::string_view zone;
    sys_seconds t;
    int offset_minutes;
  };
  const Case cases[] = {
      {"Europe/Paris", utc(2026, 3, 29, 0, 59, 59), 60},
      {"Europe/Paris", utc(2026, 3, 29, 1), 120},
      {"Europe/Paris", utc(2026, 10, 25, 0, 59, 59), 120},
      {"Europe/Paris", utc(2026, 10, 25, 1), 60},
      {"America/New_York", utc(2026, 3, 8, 6, 59, 59), -300},
      {"America/New_York", utc(2026, 3, 8, 7), -240},
      {"US/Eastern", utc(2026, 7, 1), -240},  // a link
      {"Australia/Sydney", utc(2026, 1, 1), 660},
      {"Australia/Lord_Howe", utc(2026, 1, 1), 660},
      {"Australia/Lord_Howe", utc(2026, 7, 1), 630},
      {"Asia/Kolkata", utc(2026, 7, 1), 330},
      {"Europe/Paris", utc(2090, 7, 1), 120},  // past the file's last transition
      {"UTC", utc(2026, 7, 1), 0},
  };
  for (const Case& c : cases) {
    auto zone = db.find(c.zone);
    ASSERT_TRUE(zone) << c.zone << ": " << zone.error().message;
    EXPECT_EQ((*zone)->offset_at(c.t).count(), c.offset_minutes * 60) << c.zone;
  }
}

TEST(TimeZoneDatabase, FindsOnlyRegularZoneFilesUnderItsRoot) {
  base::test::TempDir dir;
  const std::string good = two_transitions("<+01>-1").bytes();
  dir.write("zones/Area/City", good);
  dir.write("zones/Area/Broken", good.substr(0, 60));
  dir.write("zones/Big", std::string(256 * 1024 + 1, 'x'));
  dir.write("outside", good);
  ASSERT_EQ(::mkfifo((dir / "zones/Fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "zones/Area/City", dir / "zones/Link");
  TimeZoneDatabase db(dir / "zones");

  struct Case {
    std::string name;
    std::optional<std::string_view> error;  // nullopt: found
  };
  const Case cases[] = {
      {"Area/City", std::nullopt},
      {"Link", std::nullopt},
      {"Area/Broken", "malformed zone file: truncated"},
      {"Area/Nowhere", "No such file or directory"},
      {"Area", "not a regular file"},
      {"Fifo", "not a regular file"},  // and the open does not wait for a writer
      {"Big", "file larger than 262144 bytes"},
      {"../outside", "invalid zone name"},
      {"Area/../Area/City", "invalid zone name"},
      {"Area/./City", "invalid zone name"},
      {"Area//City", "invalid zone name"},
      {"/etc/localtime", "invalid zone name"},
      {dir.path().string() + "/outside", "invalid zone name"},
      {"Area/City/", "invalid zone name"},
      {std::string("Area/City\0x", 11), "invalid zone name"},
      {"Area/Ci ty", "invalid zone name"},
      {".hidden", "invalid zone name"},
      {"", "invalid zone name"},
  };
  for (const Case& c : cases) {
    auto zone = db.find(c.name);
    if (!c.error) {
      ASSERT_TRUE(zone) << c.name << ": " << zone.error().message;
      EXPECT_EQ((*zone)->offset_at(at(5000)).count(), 3600) << c.name;
    } else {
      ASSERT_FALSE(zone) << c.name;
      EXPECT_EQ(zone.error().message, *c.error) << c.name;
    }
  }
  // A zone is read once: later lookups do not touch the file.
  std::filesystem::remove(dir / "zones/Area/City");
  EXPECT_TRUE(db.find("Area/City"));
}

// Concurrent first lookups of the same zones (run under -DTSAN=ON).
TEST(TimeZoneDatabase, ConcurrentLookups) {
  base::test::TempDir dir;
  for (int i = 0; i < 4; ++i) dir.write("Z" + std::to_string(i), two_transitions().bytes());
  TimeZoneDatabase db(dir.path());
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto zone = db.find("Z" + std::to_string((t + i) % 4));
        if (zone && (*zone)->offset_at(at(1500)).count() == 3600) ++found;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(found.load(), 8 * 200);
}

}  // namespace
}  // namespace brelm::base
