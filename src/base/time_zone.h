// Time zones from the system's zone database: one compiled file per zone
// (the TZif format zic writes), named by its path below the database's
// root, "Europe/Paris" for /usr/share/zoneinfo/Europe/Paris. Linux and
// macOS keep the database at that same root.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brelm::base {

// One zone's rules: its offset from UTC at any instant. Immutable once
// parsed; share it freely between threads.
class TimeZone {
 public:
  // Reads a zone file: version 1 (32-bit transition times), or version 2
  // and later (the 64-bit block, and the footer's rule for instants after
  // the last transition). Zone files that count leap seconds (the
  // "right/" zones) are refused: their transition times are not UTC.
  // Fails with "malformed zone file: <why>".
  static Expected<TimeZone> parse(std::string_view tzif);

  // The offset in effect at `t`: local time is `t + offset_at(t)`.
  std::chrono::seconds offset_at(std::chrono::sys_seconds t) const;

  // A rule of the footer's form ("CET-1CEST,M3.5.0,M10.5.0/3"): standard
  // offset, and optionally a daylight offset with the days it starts and
  // ends on, every year.
  struct Rule;

 private:
  TimeZone() = default;

  std::vector<std::int64_t> transitions_;  // ascending, seconds since the epoch
  std::vector<std::uint8_t> types_;        // the type each transition starts
  std::vector<std::int32_t> offsets_;      // per type, seconds east of UTC
  std::shared_ptr<const Rule> rule_;       // after the last transition; may be null
};

// A zone database and the zones read from it so far. A zone's first
// lookup reads its file (a few KiB; blocks on the file system); later ones
// are served from memory. Thread-safe.
class TimeZoneDatabase {
 public:
  explicit TimeZoneDatabase(std::filesystem::path root);

  // The system's database, /usr/share/zoneinfo.
  static TimeZoneDatabase& system();

  // The zone called `name`. The name must be a relative path of plain
  // components (letters, digits, '_', '-', '+', '.', no component starting
  // with '.'), so no name reaches outside the root; the file must be a
  // regular file (a link to one is followed) of at most 256 KiB holding a
  // valid zone. Fails with "invalid zone name", the system's error, or the
  // parser's.
  Expected<std::shared_ptr<const TimeZone>> find(std::string_view name);

 private:
  std::filesystem::path root_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const TimeZone>, std::less<>> zones_;
};

}  // namespace brelm::base
