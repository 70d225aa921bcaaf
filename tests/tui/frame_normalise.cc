/*
 * Rewrites recorded JSON frames so that what changes from run to run gets fixed values. Each line
 * is parsed and its times replaced in the tree, then dumped so that quoted wall times, the
 * caller's places and UUIDs can be replaced as text, and finally parsed and dumped again. The time
 * counter and the UUID table are shared by all lines of one call, so the results depend on the
 * order of the lines.
 */
#include "tests/tui/frame_normalise.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <regex>
#include <stdexcept>
#include <string_view>

#include "json/value.h"

namespace brelm::tui::testing {

namespace {

bool is_time_key(std::string_view key) {
  return key == "time" || key == "created_at" || key == "at_ms";
}

constexpr int64_t kTimeBase = 1767225600000;  // 2026-01-01T00:00:00Z

void normalise_value(json::Value& v, int64_t& next_time) {
  if (json::Array* a = v.if_array()) {
    for (json::Value& e : *a) normalise_value(e, next_time);
    return;
  }
  json::Object* o = v.if_object();
  if (!o) return;
  for (auto& [key, member] : *o) {
    // A time key whose value is not an integer falls through to the recursion and uses up no step
    // of the series. The first two times become 1767225600000 and 1767225600100.
    if (is_time_key(key) && member.is_integer()) {
      member = json::Value(next_time);
      next_time += 100;
    } else if (key == "sessionStats" && member.is_object()) {
      for (auto& [stat, value] : member.as_object()) {
        // Only members directly in sessionStats whose names end in "Ms" are zeroed; the others
        // keep their values and are not searched for times.
        if (stat.ends_with("Ms")) value = json::Value(0);
      }
    } else {
      normalise_value(member, next_time);
    }
  }
}

bool is_uuid_at(std::string_view s, std::size_t pos) {
  if (pos + 36 > s.size()) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = s[pos + i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast matters: isxdigit is undefined for a negative char, which a UTF-8 byte can be.
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Wall-clock times the prompt quotes (the turn's time context), with the
// zone they were read in.
std::string fixed_wall_times(const std::string& text) {
  static const std::regex kWallTime(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})(\[[^\]"]*\])?)");
  return std::regex_replace(text, kWallTime, "2026-01-01T00:00:00+00:00[UTC]");
}

std::string replaced(std::string text, const Places& places) {
  for (const auto& [from, to] : places) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

}  // namespace

std::vector<std::string> normalise_frames(std::vector<std::string> lines, const Places& places) {
  int64_t next_time = kTimeBase;
  std::map<std::string, std::string> uuids;
  for (std::string& line : lines) {
    auto v = json::Value::parse(line);
    if (!v.ok()) throw std::runtime_error("a frame that is not JSON: " + line);
    normalise_value(*v, next_time);
    std::string text = replaced(fixed_wall_times(v->dump()), places);
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
      if (is_uuid_at(text, i)) {
        const std::string found = text.substr(i, 36);
        auto [at, fresh] = uuids.try_emplace(found, "");
        if (fresh) {
          char buf[40];
          std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012zu", uuids.size());
          at->second = buf;
        }
        out += at->second;
        i += 36;
      } else {
        out += text[i++];
      }
    }
    // Members keyed by an id (a baseline's sessions) sort by the new ids.
    auto renamed = json::Value::parse(out);
    if (!renamed.ok()) throw std::runtime_error("a normalised frame that is not JSON: " + out);
    line = renamed->dump();
  }
  return lines;
}

}  // namespace brelm::tui::testing
