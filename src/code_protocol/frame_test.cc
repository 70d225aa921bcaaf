/*
 * Checks the exact bytes that core messages turn into and the exact answers that host bodies give,
 * first on strings in memory and then through a pipe. Tables of cases pair a message or a body
 * with what is expected of it, and a loop runs them in turn. The writing tests split a frame into
 * its four-byte big-endian length and its JSON body. The stream tests build their frames by hand
 * with the same layout, so the reader is not fed by the writer. They run read_frame in a coroutine
 * while a second thread feeds the pipe, and compare the list of outcomes up to the end or the
 * first error.
 */
#include "code_protocol/frame.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

namespace brelm::code_protocol {
namespace {

namespace asio = boost::asio;

// Drops the four length bytes. substr throws when the frame is shorter than four bytes and gives
// an empty body when it is exactly four.
std::string body_of(const std::string& frame) { return frame.substr(4); }

// Reads the first four bytes as a big-endian length; the frame must hold at least four. The cast
// to unsigned char comes before the widening because plain char may be signed: byte 0x80 would
// otherwise widen to 0xffffff80 and spoil the higher bytes. For 00 80 00 00 the result is 8388608.
uint32_t prefix_of(const std::string& frame) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(frame[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Builds a frame without write_core_message, which takes core messages only, while the stream
// tests need host messages. It checks neither the cap nor the JSON, so empty and broken bodies can
// be framed too.
std::string frame_of(std::string_view body) {
  const auto n = static_cast<uint32_t>(body.size());
  // The braces list four characters, highest byte first; each cast keeps the low eight bits of its
  // shifted value. A body of 29 bytes gets the prefix 00 00 00 1d.
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 8), static_cast<char>(n)};
  out += body;
  return out;
}

// The fixed ids "c1" and 7 reappear in the expected bodies of the cases that use this helper.
CoreMessage tool_result(json::Value value) {
  return CoreMessage{ToolResult{"c1", 7, ToolOutcome{ToolOk{std::move(value)}}}};
}

// ---- writing ---------------------------------------------------------------------

TEST(WriteCoreMessage, WritesEachMessageInItsOneForm) {
  // "$" is taken as an identifier and written without an escape. The limits are given by position,
  // so this list has to follow the member order of Limits: heap, cpu, value size, output size.
  Execute exec{"cell-1", "sess", "return 1;", {{"read", "read_file"}, {"$", "bash"}},
               Limits{268435456, 60000, 4194304, 1048576}};
  json::Object built;
  built.insert_or_assign("b", 1);
  built.insert_or_assign("a", 2);
  struct Case {
    CoreMessage message;
    std::string_view body;
  };
  const Case cases[] = {
      {CoreMessage{Hello{ProtoVersion{}, 8388608, "Y-Lorn"}},
       R"({"type":"hello","proto_version":{"major":1,"minor":0},"max_frame":8388608,"product":"Y-Lorn"})"},
      {CoreMessage{exec},
       R"({"type":"execute","cell_id":"cell-1","session_tag":"sess","code":"return 1;",)"
       R"("tools":[{"ident":"read","tool":"read_file"},{"ident":"$","tool":"bash"}],)"
       R"("limits":{"heap_bytes":268435456,"cpu_ms":60000,"max_value_bytes":4194304,"max_output_bytes":1048576}})"},
      // An object built with "b" first is written with "a" first.
      {tool_result(json::Value(built)),
       R"({"type":"tool_result","cell_id":"c1","call_id":7,"outcome":{"status":"ok","value":{"a":2,"b":1}}})"},
      {tool_result(json::Value()),
       R"({"type":"tool_result","cell_id":"c1","call_id":7,"outcome":{"status":"ok","value":null}})"},
      // Without a result the key is left out.
      {CoreMessage{ToolResult{"c1", 7, ToolOutcome{ToolErr{ToolFailureKind::kDenied, "no", {}}}}},
       R"({"type":"tool_result","cell_id":"c1","call_id":7,"outcome":{"status":"err","kind":"denied","message":"no"}})"},
      {CoreMessage{ToolResult{"c1", 18446744073709551615u,
                              ToolOutcome{ToolErr{ToolFailureKind::kUnknownTool, "gone",
                                                  json::Value(json::Array{1, "x"})}}}},
       R"({"type":"tool_result","cell_id":"c1","call_id":18446744073709551615,)"
       R"("outcome":{"status":"err","kind":"unknown_tool","message":"gone","result":[1,"x"]}})"},
      {CoreMessage{Terminate{"c1", "wall clock limit exceeded"}},
       R"({"type":"terminate","cell_id":"c1","reason":"wall clock limit exceeded"})"},
      {CoreMessage{Shutdown{}}, R"({"type":"shutdown"})"},
      // Only what JSON requires is escaped: quote, backslash, the five short
      // control escapes, \u00xx in lower case for the other controls;
      // "/", DEL and non-ASCII go out as they are.
      {CoreMessage{Terminate{"c", "\"\\\b\t\n\f\r\x01\x1f/\x7f\xc3\xa9\xe2\x82\xac"}},
       "{\"type\":\"terminate\",\"cell_id\":\"c\",\"reason\":"
       "\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f\xc3\xa9\xe2\x82\xac\"}"},
  };
  for (const Case& c : cases) {
    auto frame = write_core_message(c.message);
    // Ends the whole test at the first message that cannot be written, because the checks below
    // dereference the result. They use EXPECT instead, so a wrong body does not keep the later
    // cases from running.
    ASSERT_TRUE(frame) << c.body;
    EXPECT_EQ(body_of(*frame), c.body);
    // The prefix counts the body alone, without its own four bytes.
    EXPECT_EQ(prefix_of(*frame), c.body.size()) << c.body;
  }
}

TEST(WriteCoreMessage, ShutdownIsTheFourPrefixBytesAndItsObject) {
  auto frame = write_core_message(CoreMessage{Shutdown{}});
  ASSERT_TRUE(frame);
  // The explicit length 4 is needed because the literal begins with NUL bytes; without it the
  // string would end at the first one and be empty. 0x13 is 19, the length of the shutdown object.
  EXPECT_EQ(*frame, std::string("\0\0\0\x13", 4) + R"({"type":"shutdown"})");
}

TEST(WriteCoreMessage, TheCapHoldsForTheBodyExactly) {
  // Sizes the code so that the body is exactly `size` bytes.
  const std::string empty_body = body_of(*write_core_message(CoreMessage{Execute{"c", "", "", {}, {}}}));
  // Everything but the code is the same as in empty_body, and each 'x' goes out unescaped as one
  // byte, so the body grows by exactly one byte per character. The size asked for must not be
  // below empty_body.size(), as the unsigned subtraction would wrap.
  auto execute_of_size = [&](size_t size) {
    return CoreMessage{Execute{"c", "", std::string(size - empty_body.size(), 'x'), {}, {}}};
  };
  auto at_cap = write_core_message(execute_of_size(kMaxFrameBytes));
  ASSERT_TRUE(at_cap);
  // The cap limits the body and not the frame: a full body of 8388608 bytes makes a frame of
  // 8388612.
  EXPECT_EQ(at_cap->size(), kMaxFrameBytes + 4);
  EXPECT_EQ(prefix_of(*at_cap), kMaxFrameBytes);

  auto over = write_core_message(execute_of_size(kMaxFrameBytes + 1));
  ASSERT_FALSE(over);
  // The error reports the body size, 8388609, and not the 8388613 bytes the frame would have had.
  EXPECT_EQ(over.error(), FrameError::too_large(8388609));
  EXPECT_EQ(over.error().text(), "frame of 8388609 bytes exceeds the 8388608-byte cap");
}

TEST(WriteCoreMessage, RefusesTextThatIsNotUtf8) {
  auto r = write_core_message(CoreMessage{Terminate{"c1", "bad \xff byte"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FrameError::Kind::kInvalidBody);
  // The place is a zero-based offset into the whole body, not into the string. The text up to and
  // including the opening quote of the reason takes 45 bytes and "bad " four more, which puts the
  // 0xff at 49; counted within the reason alone it would be 4.
  EXPECT_EQ(r.error().text(), "invalid frame body: invalid UTF-8 in a string at byte 49");
}

// ---- decoding --------------------------------------------------------------------

Done done_ok(std::string cell, uint64_t outputs, json::Value v) {
  // Members not set here keep the defaults of Done. The cases with only the required keys rely on
  // this: they compare a body that lacks the optional keys with exactly these defaults.
  Done d;
  d.cell_id = std::move(cell);
  d.output_count = outputs;
  d.outcome = DoneOutcome{DoneOk{json::RawJson::from_value(v)}};
  return d;
}

// Leaves output_count at its default, so the bodies compared with it send an output_count of 0 and
// the message "boom".
Done done_err(CellErrorKind kind, std::optional<std::string> stack) {
  Done d;
  d.cell_id = "c1";
  d.outcome = DoneOutcome{DoneErr{kind, "boom", std::move(stack)}};
  return d;
}

TEST(DecodeHostMessage, ReadsTheHostsMessagesLeniently) {
  Ready ready{ProtoVersion{1, 7}, Engine{"node", "18.19.0"},
              Caps{16, {OutputKind::kText, OutputKind::kUnrecognized},
                   Limits{1073741824, 600000, 4194304, 4194304}}};
  // Sets every optional member to something other than its default, so a key that the reader
  // dropped would show up as a difference.
  Done full = done_ok("c2", 3, json::Value("v"));
  full.output_truncated = true;
  full.dangling_calls = 2;
  full.unhandled_rejections = UnhandledRejections{4, "first"};
  json::Object args;
  // Holds only the later of the two "a" values in the body below, since a repeated key inside a
  // free value is no error, unlike a repeated field of the message itself.
  args.insert_or_assign("a", 2);
  struct Case {
    std::string_view body;
    HostMessage expected;
  };
  const Case cases[] = {
      {R"({"type":"ready","proto_version":{"major":1,"minor":7},"engine":{"name":"node","version":"18.19.0"},)"
       R"("caps":{"max_concurrent_cells":16,"output_kinds":["text","image"],)"
       R"("ceilings":{"heap_bytes":1073741824,"cpu_ms":600000,"max_value_bytes":4194304,"max_output_bytes":4194304}}})",
       HostMessage{ready}},
      // The tag may stand last; a repeated key inside a free value keeps
      // the last; unknown keys are ignored at every level.
      {R"({"cell_id":"c1","call_id":18446744073709551615,"tool":"read","args":{"a":1,"a":2},"x":{"y":1},"type":"tool_call"})",
       HostMessage{ToolCall{"c1", 18446744073709551615u, "read", json::RawJson::from_value(json::Value(args))}}},
      {R"({"data":"hi","kind":"text","seq":1,"cell_id":"c1","type":"output"})",
       HostMessage{Output{"c1", 1, OutputKind::kText, "hi"}}},
      // An unknown output kind is not an error here.
      {R"({"type":"output","cell_id":"c1","seq":0,"kind":"image","data":"x"})",
       HostMessage{Output{"c1", 0, OutputKind::kUnrecognized, "x"}}},
      // Only the four required keys: the rest takes its defaults.
      {R"({"type":"done","cell_id":"c1","output_count":0,"outcome":{"status":"ok","value":null}})",
       HostMessage{done_ok("c1", 0, json::Value())}},
      {R"({"type":"done","cell_id":"c2","output_count":3,"output_truncated":true,"dangling_calls":2,)"
       R"("unhandled_rejections":{"count":4,"first_message":"first","extra":1},"outcome":{"value":"v","status":"ok"}})",
       HostMessage{full}},
      {R"({"type":"done","cell_id":"c1","output_count":0,"unhandled_rejections":{"first_message":null},)"
       R"("outcome":{"status":"ok","value":null}})",
       HostMessage{done_ok("c1", 0, json::Value())}},
      // A kind outside the list reads as unknown; the stack may be absent
      // or null.
      {R"({"type":"done","cell_id":"c1","output_count":0,"outcome":{"status":"err","kind":"segfault","message":"boom"}})",
       HostMessage{done_err(CellErrorKind::kUnknown, std::nullopt)}},
      {R"({"type":"done","cell_id":"c1","output_count":0,"outcome":{"status":"err","kind":"cpu_limit","message":"boom","stack":null}})",
       HostMessage{done_err(CellErrorKind::kCpuLimit, std::nullopt)}},
      {R"({"type":"done","cell_id":"c1","output_count":0,"outcome":{"status":"err","kind":"host_crash","message":"boom","stack":"s"}})",
       HostMessage{done_err(CellErrorKind::kHostCrash, "s")}},
      {R"({"type":"fatal","reason":"gone"})", HostMessage{Fatal{"gone"}}},
      // White space after the object.
      {"{\"type\":\"fatal\",\"reason\":\"r\"}\n \t\r", HostMessage{Fatal{"r"}}},
      // The positional form: the tag, then the fields in declared order.
      {R"(["output","c1",0,"text","hi"])", HostMessage{Output{"c1", 0, OutputKind::kText, "hi"}}},
      {R"({"type":"done","cell_id":"c1","output_count":0,"outcome":["ok",[1]]})",
       HostMessage{done_ok("c1", 0, json::Value(json::Array{1}))}},
  };
  for (const Case& c : cases) {
    auto m = decode_host_message(c.body);
    // The error text is streamed only when the check fails, so error() is not asked of a
    // successful result.
    ASSERT_TRUE(m) << c.body << ": " << m.error();
    // Compares whole messages with ==, which covers members that a case does not mention, such as
    // the defaulted ones. The body is printed to tell which case differed.
    EXPECT_TRUE(*m == c.expected) << c.body;
  }
}

TEST(DecodeHostMessage, FaultsOfTheTextCarryTheirPlaceAndFaultsOfTheMessageNone) {
  struct Case {
    std::string body;
    std::string_view error;
  };
  // Columns count bytes up to and including the one at fault. The object
  // {"type":"fatal","reason":"r"} has 29 bytes, so the stray x after it is column 30; an unknown
  // tag is reported at its closing quote, column 14 for "ping"; an empty body gives column 0. The
  // 4294967296 further down is one more than a u32 can hold.
  const Case cases[] = {
      // Faults of the JSON text and of the tag: with their place.
      {"", "invalid frame body: EOF while parsing a value at line 1 column 0"},
      {R"({"type":"fatal","reason":"r"}x)", "invalid frame body: trailing characters at line 1 column 30"},
      {R"({"type":"fatal",)", "invalid frame body: EOF while parsing a value at line 1 column 16"},
      {R"({"type":"ping","cell_id":"c1"})",
       "invalid frame body: unknown variant `ping`, expected one of `ready`, `tool_call`, `output`, "
       "`done`, `fatal` at line 1 column 14"},
      {R"({"cell_id":"c1"})", "invalid frame body: missing field `type` at line 1 column 16"},
      {R"({"type":"fatal","type":"fatal","reason":"r"})",
       "invalid frame body: duplicate field `type` at line 1 column 22"},
      {"5", "invalid frame body: invalid type: integer `5`, expected internally tagged enum HostMessage "
            "at line 1 column 1"},
      // Faults of the message built from the object: no place.
      {R"({"type":"output","seq":0,"kind":"text","data":"x"})",
       "invalid frame body: missing field `cell_id`"},
      {R"({"type":"output","cell_id":"c1","seq":0,"seq":1,"kind":"text","data":"x"})",
       "invalid frame body: duplicate field `seq`"},
      {R"({"type":"tool_call","cell_id":"c1","call_id":-1,"tool":"t","args":1})",
       "invalid frame body: invalid value: integer `-1`, expected u64"},
      {R"({"type":"tool_call","cell_id":"c1","call_id":1.5,"tool":"t","args":1})",
       "invalid frame body: invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"tool_call","cell_id":"c1","call_id":1e3,"tool":"t","args":1})",
       "invalid frame body: invalid type: floating point `1000.0`, expected u64"},
      {R"({"type":"tool_call","cell_id":"c1","call_id":1,"tool":"t"})",
       "invalid frame body: missing field `args`"},
      {R"({"type":"output","cell_id":7,"seq":0,"kind":"text","data":"x"})",
       "invalid frame body: invalid type: integer `7`, expected a string"},
      {R"({"type":"done","cell_id":"c1","output_count":0,"dangling_calls":4294967296,"outcome":{"status":"ok","value":1}})",
       "invalid frame body: invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"done","cell_id":"c1","output_count":0,"output_truncated":1,"outcome":{"status":"ok","value":1}})",
       "invalid frame body: invalid type: integer `1`, expected a boolean"},
      {R"({"type":"done","cell_id":"c1","output_count":0,"outcome":{"status":"maybe"}})",
       "invalid frame body: unknown variant `maybe`, expected `ok` or `err`"},
      {R"({"type":"done","cell_id":"c1","output_count":0,"outcome":{"value":1}})",
       "invalid frame body: missing field `status`"},
      {R"({"type":"done","cell_id":"c1","output_count":0,"outcome":"ok"})",
       "invalid frame body: invalid type: string \"ok\", expected internally tagged enum DoneOutcome"},
      {R"({"type":"done","cell_id":"c1","output_count":0,"outcome":{"status":"ok"}})",
       "invalid frame body: missing field `value`"},
      {R"({"type":"done","cell_id":"c1","output_count":0,"unhandled_rejections":{"count":null},"outcome":{"status":"ok","value":1}})",
       "invalid frame body: invalid type: null, expected u32"},
      {R"({"type":"ready","proto_version":"1.0","engine":{"name":"n","version":"1"},"caps":{}})",
       "invalid frame body: invalid type: string \"1.0\", expected struct ProtoVersion"},
      {R"({"type":"ready","proto_version":{"major":1,"minor":0},"engine":{"name":"n","version":"1"},)"
       R"("caps":{"max_concurrent_cells":1,"output_kinds":[]}})",
       "invalid frame body: missing field `ceilings`"},
      {R"({"type":"fatal","reason":["r"]})", "invalid frame body: invalid type: sequence, expected a string"},
      {R"({"type":"fatal"})", "invalid frame body: missing field `reason`"},
  };
  for (const Case& c : cases) {
    auto m = decode_host_message(c.body);
    ASSERT_FALSE(m) << c.body;
    // The full text has to match, so the wording, the order of the listed variants and the
    // presence or absence of a place are all fixed by these cases.
    EXPECT_EQ(m.error(), c.error) << c.body;
  }
}

TEST(DecodeHostMessage, FreeValuesKeepTheirTextAndFailAtTheirFault) {
  // Tag first (how the host writes): `args` and `value` come as sent.
  const std::string args = R"({ "b" : [1.0, "\u0041"], "a":{}, "a":-0 })";
  // The spaces inside the argument text, the escape, the repeated key and the -0 are there because
  // a reader that parsed and rewrote the value would change some of them.
  auto call = decode_host_message(R"({"type":"tool_call","cell_id":"c1","call_id":0,"tool":"t","args":)" + args + "}");
  ASSERT_TRUE(call) << call.error();
  // Checks text() rather than the value: the escape must still be six characters, 1.0 must keep
  // its fraction and both "a" members must remain.
  EXPECT_EQ(std::get<ToolCall>(call->value).args.text(), args);
  auto done = decode_host_message(
      R"({"type":"done","cell_id":"c1","output_count":0,"outcome":{"status":"ok","value":[ 1, {"x":null} ]}})");
  ASSERT_TRUE(done) << done.error();
  // The same holds one level down, where the tag that must come first is the outcome's own
  // "status".
  EXPECT_EQ(std::get<DoneOk>(std::get<Done>(done->value).outcome.value).value.text(), R"([ 1, {"x":null} ])");
  // Tag last: read buffered, the same value.
  auto late = decode_host_message(R"({"cell_id":"c1","call_id":0,"tool":"t","args":)" + args + R"(,"type":"tool_call"})");
  ASSERT_TRUE(late) << late.error();
  // Compares with == and not through text(), because with the tag last only the value is promised,
  // not the spelling. Parsing the argument text on its own gives the reference.
  EXPECT_EQ(std::get<ToolCall>(late->value).args, *json::RawJson::from_text(args));

  struct Case {
    std::string body;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"type":"tool_call","cell_id":"c1","call_id":0,"tool":"t","args":{"s":"\udc00"}})",
       "invalid frame body: lone trailing surrogate in hex escape at line 1 column 77"},
      {R"({"type":"tool_call","cell_id":"c1","call_id":0,"tool":"t","args":["\ud800\u0041"]})",
       "invalid frame body: lone leading surrogate in hex escape at line 1 column 79"},
      {R"({"type":"tool_call","cell_id":"c1","call_id":0,"tool":"t","args":[1,1e400]})",
       "invalid frame body: number out of range at line 1 column 73"},
      {"{\"type\":\"tool_call\",\"cell_id\":\"c1\",\"call_id\":0,\"tool\":\"t\",\"args\":\"\xff\"}",
       "invalid frame body: invalid unicode code point at line 1 column 67"},
      {R"({"type":"done","cell_id":"c1","output_count":0,"outcome":{"status":"ok","value":{"a":[1,]}}})",
       "invalid frame body: trailing comma at line 1 column 89"},
      {R"({"type":"done","cell_id":"c1","output_count":0,"outcome":{"status":"ok","value":{"a":1}})",
       "invalid frame body: EOF while parsing an object at line 1 column 88"},
      // Passed over, an unknown member is checked all the same.
      {R"({"type":"fatal","reason":"r","x":["\udc00"]})",
       "invalid frame body: lone trailing surrogate in hex escape at line 1 column 41"},
      // Tag last.
      {R"({"cell_id":"c1","call_id":0,"tool":"t","args":{"s":"\udc00"},"type":"tool_call"})",
       "invalid frame body: lone trailing surrogate in hex escape at line 1 column 58"},
  };
  for (const Case& c : cases) {
    auto m = decode_host_message(c.body);
    ASSERT_FALSE(m) << c.body;
    EXPECT_EQ(m.error(), c.error) << c.body;
  }
}

TEST(DecodeHostMessage, TheShortPositionalFormNamesTheVariant) {
  // The tag is not counted among the elements: "output" picks the variant, which leaves one
  // element where cell_id, seq, kind and data are four. The check is on the beginning only, so
  // whatever follows the element count is left open.
  auto m = decode_host_message(R"(["output","c1"])");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().starts_with(
      "invalid frame body: invalid length 1, expected struct variant HostMessage::Output with 4 elements"))
      << m.error();
}

TEST(DecodeHostMessage, AcceptsAHundredAndTwentySevenLevelsOfNesting) {
  // The message is the first level; `args` opens the second.
  auto nested = [](int arrays) {
    // Opens and closes the same number of arrays, so nested(2) sends [[]] as the arguments and the
    // JSON is well formed at any depth; only the depth can make it fail.
    return R"({"type":"tool_call","cell_id":"c1","call_id":0,"tool":"t","args":)" +
           std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  // With the message object as one level, 126 arrays reach 127 and pass, while 127 arrays reach
  // 128 and are refused. Both sides of the limit are tested so that a shift by one in either
  // direction is noticed.
  EXPECT_TRUE(decode_host_message(nested(126)));
  auto deep = decode_host_message(nested(127));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().starts_with("invalid frame body: recursion limit exceeded at line 1 column "))
      << deep.error();
}

// ---- reading from a stream ----------------------------------------------------------

// What one read_frame call gave: "end", "message <type>" or the error text.
std::string outcome_text(const base::Result<std::optional<HostMessage>, std::string>& r) {
  // The order matters: the optional can be looked at only once the result is known to hold no
  // error, and an empty optional stands for a clean end of the stream.
  if (!r) return r.error();
  if (!*r) return "end";
  // Indexed by the position of the alternative in HostMessage's variant, so the names must stay in
  // that order; a new message type needs its entry here, or the index runs past the array.
  static constexpr std::string_view kTypes[] = {"ready", "tool_call", "output", "done", "fatal"};
  return "message " + std::string(kTypes[(*r)->value.index()]);
}

// Feeds `bytes` into a pipe from another thread, closes it, and reads frames
// until the end of the stream or a failure.
std::vector<std::string> read_all(std::string bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Writing needs its own thread because a pipe holds only a limited amount: a body of 8 MiB would
  // block the write before the reader had started. The lambda owns the bytes and a copy of the
  // descriptor, so it depends on no local of this function.
  std::thread writer([fd = fds[1], bytes = std::move(bytes)] {
    size_t done = 0;
    while (done < bytes.size()) {
      // A write to a pipe may take fewer bytes than offered, so the loop goes on from where the
      // last one stopped and gives up on an error.
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  asio::io_context io;
  // Takes over the read end and closes it when destroyed; the writer thread closes the other end,
  // and without that close the reader would never see the end of the stream. It is declared after
  // the io_context so that it is destroyed first.
  asio::posix::stream_descriptor in(io, fds[0]);
  std::vector<std::string> seen;
  // The coroutine refers to `in` and `seen` by reference, which holds because io.run() below
  // drives it to its end before this function returns.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto r = co_await read_frame(in);
          seen.push_back(outcome_text(r));
          // Stops after the first error or the end, having recorded it, so the last entry of the
          // list is always "end" or an error text.
          if (!r || !*r) co_return;
        }
      },
      asio::detached);
  // Returns when the coroutine has finished, as no other work is queued on the context.
  io.run();
  // Has to come before the return: destroying a thread that is still joinable terminates the
  // program.
  writer.join();
  return seen;
}

TEST(ReadFrame, EndsCleanlyOnlyAtAFrameBoundary) {
  const std::string fatal = frame_of(R"({"type":"fatal","reason":"r"})");
  const std::string output = frame_of(R"({"type":"output","cell_id":"c","seq":0,"kind":"text","data":"d"})");
  using Seen = std::vector<std::string>;
  EXPECT_EQ(read_all(""), Seen{"end"});
  // Both frames travel in one stream, so a read that took bytes beyond its own frame would lose
  // the start of the second message.
  EXPECT_EQ(read_all(fatal + output), (Seen{"message fatal", "message output", "end"}));
  // Leaves one to three of the four prefix bytes. A cut of 0 would be the clean end tested above,
  // and with all four bytes the missing part would be the body.
  for (size_t cut = 1; cut <= 3; ++cut) {
    EXPECT_EQ(read_all(fatal + output.substr(0, cut)),
              (Seen{"message fatal", "truncated frame header: early eof"}))
        << cut;
  }
  // The prefix is whole but the last body byte is missing, which must give an error and not "end".
  EXPECT_EQ(read_all(output.substr(0, output.size() - 1)), Seen{"truncated frame body: early eof"});
  // A length of zero is read as a frame with an empty body, and the failure then comes from
  // decoding, with the same text as decode_host_message gives for "".
  EXPECT_EQ(read_all(frame_of("")), Seen{"invalid frame body: EOF while parsing a value at line 1 column 0"});
}

TEST(ReadFrame, TakesABodyOfExactlyTheCapAndRefusesOneByteMore) {
  const std::string head = R"({"type":"output","cell_id":"c","seq":0,"kind":"text","data":")";
  const std::string tail = R"("})";
  // Fills the data with as many 'x' as head and tail leave room for; none of them needs an escape,
  // so the body is valid JSON of exactly the cap.
  std::string body = head + std::string(kMaxFrameBytes - head.size() - tail.size(), 'x') + tail;
  // Guards the arithmetic above: with a body of another size the read below would no longer test
  // the limit itself.
  ASSERT_EQ(body.size(), kMaxFrameBytes);
  using Seen = std::vector<std::string>;
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces. The prefix in the next check, 00 80 00 01, is 8388609, one above the cap; its explicit
  // length of 4 keeps the leading NUL from ending the string.
  EXPECT_EQ(read_all(frame_of(body)), (Seen{"message output", "end"}));
  // Only the prefix is sent: the refusal comes before any of the body is read.
  EXPECT_EQ(read_all(std::string("\x00\x80\x00\x01", 4)),
            Seen{"frame of 8388609 bytes exceeds the 8388608-byte cap"});
}

}  // namespace
}  // namespace brelm::code_protocol
