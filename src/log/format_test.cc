/*
 * Pins the exact text of the three log layouts, the NO_COLOR rule, the time helpers and the layout
 * names. The Layouts fixture builds one event inside two nested spans, and its tests format that
 * event with different options or change parts of it first. Because times are built from a fixed
 * date, expected lines can be compared character by character. JSON with awkward bytes is parsed
 * back, so both its validity and its content are checked.
 */
#include "log/format.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>
#include <regex>

namespace brelm::log {
namespace {

using namespace std::chrono;

// Adds the time of day to the day's offset from the epoch; the cast converts the sum to the tick
// that WallTime uses.
base::WallTime at(sys_days day, microseconds since_midnight) {
  return base::WallTime(duration_cast<base::WallTime::duration>(day.time_since_epoch() +
                                                                 since_midnight));
}

// An event with one field of every kind, inside "session" > "turn".
class Layouts : public ::testing::Test {
 protected:
  // The event holds only a raw pointer to the turn span. The turn_ member keeps that span alive,
  // and the span's parent link keeps session alive after this constructor's local pointer is gone.
  Layouts() {
    auto session = std::make_shared<SpanData>();
    session->name = "session";
    session->fields = {{"id", "s1"}};
    turn_ = std::make_shared<SpanData>();
    turn_->name = "turn";
    turn_->fields = {{"n", 2}};
    turn_->parent = session;
    // The last value is the largest 64-bit unsigned number, too big for a signed one, so it shows
    // that unsigned values keep every digit. The err field is a display value, to contrast with
    // the quoted path.
    fields_ = {{"port", 8080},      {"path", "/tmp/a b"}, {"ok", true},
               {"ratio", 0.5},      {"err", display("no such file")},
               {"big", std::uint64_t{18446744073709551615u}}};
    event_.time = at(2025y / March / 14, hours(12) + minutes(34) + seconds(56) + microseconds(123456));
    event_.level = Level::info;
    event_.target = "brelm::app";
    event_.message = "server listening";
    event_.fields = fields_;
    event_.span = turn_.get();
    event_.location = {"src/app/server.cc", 42};
  }

  // Starts from an empty string on each call because format_event appends, so results can be
  // compared whole.
  std::string format(LogFormat f, bool colour, bool source = false) {
    std::string out;
    format_event(event_, FormatOptions{f, colour, source}, out);
    return out;
  }

  std::shared_ptr<SpanData> turn_;
  std::vector<Field> fields_;
  Event event_;
};

// The span order differs by layout: pretty lists turn before session, while compact puts session's
// id before turn's n, after the event's own fields. JSON shows turn under "span" and again at the
// end of "spans".
TEST_F(Layouts, PlainTextOfEachLayout) {
  const std::string first =
      "  2025-03-14T12:34:56.123456Z  INFO brelm::app: server listening, port: 8080, "
      "path: \"/tmp/a b\", ok: true, ratio: 0.5, err: no such file, "
      "big: 18446744073709551615\n";
  const std::string spans =
      "    in turn with n: 2\n"
      "    in session with id: \"s1\"\n"
      "\n";
  EXPECT_EQ(format(LogFormat::pretty, false), first + spans);
  // The file's pretty layout also names the source line.
  EXPECT_EQ(format(LogFormat::pretty, false, true),
            first + "    at src/app/server.cc:42\n" + spans);
  // show_source is left off here and for JSON; only pretty reacts to it.
  EXPECT_EQ(format(LogFormat::compact, false),
            "2025-03-14T12:34:56.123456Z  INFO session:turn: brelm::app: server listening "
            "port=8080 path=\"/tmp/a b\" ok=true ratio=0.5 err=no such file "
            "big=18446744073709551615 id=\"s1\" n=2\n");
  EXPECT_EQ(format(LogFormat::json, false),
            "{\"timestamp\":\"2025-03-14T12:34:56.123456Z\",\"level\":\"INFO\","
            "\"fields\":{\"message\":\"server listening\",\"port\":8080,\"path\":\"/tmp/a b\","
            "\"ok\":true,\"ratio\":0.5,\"err\":\"no such file\",\"big\":18446744073709551615},"
            "\"target\":\"brelm::app\",\"span\":{\"name\":\"turn\",\"n\":2},"
            "\"spans\":[{\"name\":\"session\",\"id\":\"s1\"},{\"name\":\"turn\",\"n\":2}]}\n");
}

// Removing the escape sequences from a coloured line must give exactly the uncoloured line, so a
// style that altered, dropped or added visible text would fail. Both source settings are tried
// because the "at" line has a styled word of its own.
TEST_F(Layouts, ColourOnlyAddsEscapesAndNeverInJson) {
  const std::regex escapes("\x1b\\[[0-9;]*m");
  for (LogFormat f : {LogFormat::pretty, LogFormat::compact}) {
    for (bool source : {false, true}) {
      const std::string coloured = format(f, true, source);
      // Without this check, a layout that ignored the colour option would pass the comparison
      // below.
      EXPECT_NE(coloured.find('\x1b'), std::string::npos) << to_string(f);
      EXPECT_EQ(std::regex_replace(coloured, escapes, ""), format(f, false, source)) << to_string(f);
      EXPECT_EQ(format(f, false, source).find('\x1b'), std::string::npos);
    }
  }
  EXPECT_EQ(format(LogFormat::json, true), format(LogFormat::json, false));
}

TEST_F(Layouts, EventOutsideSpansAndAwkwardTextInJson) {
  // The bytes field holds a control character and a byte that cannot occur in UTF-8; the other
  // value has no JSON number form.
  const std::vector<Field> fields = {{"bytes", "a\x01\xff"}, {"nan", std::numeric_limits<double>::quiet_NaN()}};
  event_.span = nullptr;
  event_.message = "line\nbreak \"quoted\"";
  event_.fields = fields;
  event_.level = Level::warn;
  const std::string line = format(LogFormat::json, false);
  ASSERT_EQ(line.back(), '\n');
  // The only raw line feed is the one ending the line, so the break inside the message was escaped
  // and the event stays on one line.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  const boost::json::object obj = boost::json::parse(line).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : obj) keys.emplace_back(kv.key());
  // The parsed object keeps the order of the text, so this checks key order too. The span keys are
  // absent because the event's span was set to null.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  EXPECT_EQ(obj.at("level"), "WARN");
  const auto& f = obj.at("fields").as_object();
  EXPECT_EQ(f.at("message"), "line\nbreak \"quoted\"");
  EXPECT_EQ(f.at("bytes"), "a\x01\xEF\xBF\xBD");  // invalid byte replaced by U+FFFD
  EXPECT_TRUE(f.at("nan").is_null());

  const std::string compact = format(LogFormat::compact, false);
  EXPECT_EQ(compact, "2025-03-14T12:34:56.123456Z  WARN brelm::app: line\nbreak \"quoted\" "
                     "bytes=\"a\\u{1}\xff\" nan=nan\n");

  // A message quoting outside text cannot drive the terminal.
  event_.message = "provider said: \x1b]0;title\x07";
  // Without fields the expected line ends right after the message.
  event_.fields = {};
  EXPECT_EQ(format(LogFormat::compact, false),
            "2025-03-14T12:34:56.123456Z  WARN brelm::app: provider said: \\u{1b}]0;title\\u{7}\n");
  EXPECT_EQ(format(LogFormat::pretty, false).find('\x1b'), std::string::npos);
}

// Any non-empty valid text forbids colour, including "0" and "false", which might be taken for a
// request to keep it.
TEST(Colour, NoColorRule) {
  struct Case {
    const char* no_color;
    bool colour;
  };
  const Case cases[] = {
      {nullptr, true}, {"", true}, {"1", false}, {"0", false}, {"false", false},
      {"\xff\xfe", true},  // not valid text: as if unset
  };
  for (const Case& c : cases) {
    // The null case is printed as "(unset)" so that a failure can be told from the empty-string
    // row.
    EXPECT_EQ(colour_allowed(c.no_color), c.colour) << (c.no_color ? c.no_color : "(unset)");
  }
}

// Uses the last microsecond of a leap day: one microsecond more must give 1 March, not 29 February
// again. The time text must show .999999 without rounding up to the next second.
TEST(Time, UtcDateChangesAtMidnight) {
  const auto last = at(2024y / February / 29, hours(24) - microseconds(1));
  EXPECT_EQ(rfc3339_micros(last), "2024-02-29T23:59:59.999999Z");
  EXPECT_EQ(utc_date(last), "2024-02-29");
  EXPECT_EQ(utc_date(last + microseconds(1)), "2024-03-01");
}

// Parsing must invert to_string for each layout. The two rejected words show that case matters and
// that an unknown name gives nullopt instead of a default.
TEST(LogFormatWords, RoundTrip) {
  for (LogFormat f : {LogFormat::pretty, LogFormat::json, LogFormat::compact}) {
    EXPECT_EQ(parse_log_format(to_string(f)), f);
  }
  EXPECT_EQ(parse_log_format("JSON"), std::nullopt);
  EXPECT_EQ(parse_log_format("full"), std::nullopt);
}

}  // namespace
}  // namespace brelm::log
