// Text forms of times and durations.
//
// RFC 3339 in UTC is the one timestamp form brelm writes to logs, records
// and wire types: "2026-01-02T03:04:05Z", with 3 or 6 (or 9) fractional
// digits where a record wants them. Fractions are truncated, never
// rounded, so a formatted time never lies in the future of the instant.
//
// Zone-aware functions use the system's time-zone database
// (/usr/share/zoneinfo, see base/time_zone.h). A zone's first use reads its
// file (a few KiB), later uses none; preload_time_zones() reads the local
// zone's at start-up. Everything here is thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace brelm::base {

enum class FractionDigits { kNone = 0, kMillis = 3, kMicros = 6, kNanos = 9 };

// "YYYY-MM-DDTHH:MM:SS[.f...]Z" for `t` in UTC.
std::string format_rfc3339(WallTime t, FractionDigits digits = FractionDigits::kNone);

// Reads an RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", an optional fraction
// of 1 to 9 digits, then "Z" or a "+HH:MM" / "-HH:MM" offset. "t", "z" and a
// single space in place of "T" are accepted as RFC 3339 allows. A leap
// second (second 60) reads as the first instant of the next minute.
Expected<WallTime> parse_rfc3339(std::string_view text);

// The short duration form used in messages: the largest unit among s, ms,
// µs and ns in which the duration is at least 1, with as many decimals as
// needed and no trailing zeros: "10s", "1.5s", "873.4ms", "2µs", "0ns".
// With `precision`, exactly that many decimals (at most 9 significant),
// rounded half up: format_duration(1234567us, 1) == "1.2s". Negative
// durations print as zero.
std::string format_duration(std::chrono::nanoseconds d,
                            std::optional<int> precision = std::nullopt);

// Reads the local zone now (see above). Safe to call more than once.
void preload_time_zones();

// True when `zone` names a zone of the database ("Europe/Paris", "UTC").
bool is_known_time_zone(std::string_view zone);

// `t` in the named zone as "YYYY-MM-DDTHH:MM:SS+HH:MM" (whole seconds,
// offset with a colon). Fails with "unknown time zone '<zone>'".
Expected<std::string> format_in_time_zone(WallTime t, std::string_view zone);

// The IANA name of this machine's zone: $TZ when it names a known zone
// (a leading ':' ignored), else the zone /etc/localtime links to, else the
// one /etc/timezone names; nullopt when none gives a known zone.
std::optional<std::string> local_time_zone_name();

}  // namespace brelm::base
