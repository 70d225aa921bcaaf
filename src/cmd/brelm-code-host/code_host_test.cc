// The real code host, started under the isolated confinement and spoken to
// in raw frames, as brelm's connection will speak to it. Outcomes only: no
// test measures time.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cmd/brelm-code-host/test_support.h"
#include "code_runtime/launcher.h"

namespace brelm::code_protocol {
namespace {

using code_host_testing::ConfinedHost;
using code_host_testing::default_limits;
using code_host_testing::execute;
using code_host_testing::tool_err;
using code_host_testing::tool_ok;

constexpr uint64_t kMiB = 1048576;

// Text that does not parse fails the test with that text shown, and a default value is returned so
// that the checks after it still run.
json::Value js(std::string_view text) {
  auto v = json::Value::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

json::RawJson raw(std::string_view text) {
  auto r = json::RawJson::from_text(text);
  EXPECT_TRUE(r) << text;
  return r ? std::move(*r) : json::RawJson();
}

json::Value tree(const json::RawJson& r) {
  auto v = r.to_value();
  EXPECT_TRUE(v) << r.text();
  return v ? std::move(*v) : json::Value();
}

// Names a frame's kind for failure messages. `kTypes` is indexed by the variant's alternative
// number, so its order must be that of the alternatives in HostMessage, and a new alternative
// needs its name at the same place.
std::string describe(const HostMessage& m) {
  static constexpr std::string_view kTypes[] = {"ready", "tool_call", "output", "done", "fatal"};
  std::string out(kTypes[m.value.index()]);
  if (auto* f = std::get_if<Fatal>(&m.value)) out += ": " + f->reason;
  return out;
}

// What a cell did until its `done`.
struct CellRun {
  // Kept in order of arrival. When `finish` stops on a `fatal`, what came before it stays here and
  // `done` is left default-constructed.
  std::vector<ToolCall> calls;
  std::vector<Output> outputs;
  Done done;

  std::optional<json::Value> value() const {
    auto* ok = std::get_if<DoneOk>(&done.outcome.value);
    return ok ? std::optional<json::Value>(tree(ok->value)) : std::nullopt;
  }
  const DoneErr* error() const { return std::get_if<DoneErr>(&done.outcome.value); }
};

// How a test answers a tool call; nullopt leaves it unanswered.
using Answer = std::function<std::optional<CoreMessage>(const ToolCall&)>;

// Sends a call's arguments back as its result, so `await tools.echo(x)` in a cell yields x after
// its trip through JSON.
std::optional<CoreMessage> answer_with_args(const ToolCall& c) { return tool_ok(c.cell_id, c.call_id, tree(c.args)); }

class CodeHostTest : public ::testing::Test {
 protected:
  // A skip leaves `host` null. The test body is then not run but TearDown is, so TearDown must
  // check `host` before it asks for stderr.
  void SetUp() override {
    if (auto why = code_host_testing::skip_reason()) GTEST_SKIP() << *why;
    host = start_host();
  }

  void TearDown() override {
    if (HasFailure() && host) std::cerr << "host stderr:\n" << host->stderr_text() << "\n";
  }

  std::unique_ptr<ConfinedHost> start_host() {
    auto h = ConfinedHost::start();
    if (!h) {
      ADD_FAILURE() << "start: " << h.error();
      return nullptr;
    }
    // A host whose handshake failed is still returned, so that TearDown can print what it wrote to
    // stderr.
    auto ready = (*h)->handshake();
    if (!ready) {
      ADD_FAILURE() << "handshake: " << ready.error();
    } else {
      this->ready = *ready;
    }
    return std::move(*h);
  }

  // The next frame; a failure or the end of the stream fails the test and
  // reads as a `fatal`.
  HostMessage next() {
    // A read has three results: an error, an empty optional at the end of the stream, or a frame.
    // The first two become a Fatal so that `finish` stops on them instead of reading a dead stream
    // again and again.
    auto r = host->next();
    if (!r) {
      ADD_FAILURE() << "read: " << r.error();
      return HostMessage{Fatal{"read failed"}};
    }
    if (!*r) {
      ADD_FAILURE() << "the host closed stdout";
      return HostMessage{Fatal{"end of stream"}};
    }
    return std::move(**r);
  }

  // The cell a frame is about; empty for frames about no cell.
  static std::string cell_of(const HostMessage& m) {
    std::string id;
    std::visit([&](const auto& v) {
      if constexpr (requires { v.cell_id; }) id = v.cell_id;
    }, m.value);
    return id;
  }

  // Reads frames until the `done` of `cell`, answering its tool calls with
  // `answer`; frames of other cells are kept in `others`. Frames of `cell`
  // that came while another cell was awaited are taken first, in order.
  CellRun finish(const std::string& cell, const Answer& answer = answer_with_args) {
    CellRun run;
    // Frames parked by an earlier `finish` are moved out before anything is read. If a cell's
    // `done` already lay in `others` and were not looked for there, `next` would wait for a frame
    // that does not come again.
    std::vector<HostMessage> held;
    for (auto it = others.begin(); it != others.end();) {
      if (cell_of(*it) == cell) {
        held.push_back(std::move(*it));
        it = others.erase(it);
      } else {
        ++it;
      }
    }
    std::size_t taken = 0;
    for (;;) {
      HostMessage m = taken < held.size() ? std::move(held[taken++]) : next();
      // This check stands before the comparison of cells. A Fatal is about no cell, so it would
      // otherwise be put into `others` and the loop would go on reading.
      if (auto* f = std::get_if<Fatal>(&m.value)) {
        ADD_FAILURE() << "fatal while waiting for " << cell << ": " << f->reason;
        return run;
      }
      if (cell_of(m) != cell) {
        others.push_back(std::move(m));
        continue;
      }
      if (auto* c = std::get_if<ToolCall>(&m.value)) {
        run.calls.push_back(*c);
        // An empty reply sends nothing: the call stays pending and the loop still waits for the
        // `done`, as the test of dangling calls needs.
        if (auto reply = answer(*c)) host->send(*reply);
      } else if (auto* o = std::get_if<Output>(&m.value)) {
        run.outputs.push_back(*o);
      } else if (auto* d = std::get_if<Done>(&m.value)) {
        run.done = *d;
        return run;
      }
    }
  }

  CellRun run(const std::string& cell, const std::string& code, std::vector<ManifestEntry> tools = {},
              Limits limits = default_limits(), const Answer& answer = answer_with_args) {
    host->send(execute(cell, code, std::move(tools), limits));
    return finish(cell, answer);
  }

  std::unique_ptr<ConfinedHost> host;
  Ready ready;
  std::vector<HostMessage> others;
};

// The first name is the one the code calls, `tools.echo`; the second goes out in the ToolCall and
// is what a ToolError shows as `tool`. As they differ, a mix-up of the two fails the tests.
const std::vector<ManifestEntry> kEcho = {{"echo", "echo_tool"}};

TEST_F(CodeHostTest, AnswersHelloWithItsEngineAndCeilings) {
  EXPECT_EQ(ready.proto_version, (ProtoVersion{1, 0}));
  EXPECT_EQ(ready.engine.name, "node");
  EXPECT_FALSE(ready.engine.version.empty());
  EXPECT_NE(ready.engine.version.front(), 'v');  // process.versions.node
  EXPECT_EQ(ready.caps.max_concurrent_cells, 16u);
  EXPECT_EQ(ready.caps.output_kinds, std::vector<OutputKind>{OutputKind::kText});
  EXPECT_EQ(ready.caps.ceilings, (Limits{1024 * kMiB, 600000, 4 * kMiB, 4 * kMiB}));
}

TEST_F(CodeHostTest, ACellCallsToolsEmitsTextAndReturns) {
  host->send(execute("c1",
                     "const [a, b] = await Promise.all([tools.echo({n: 1}), tools.echo({n: 2, s: 'x'})]);\n"
                     "text('got ' + a.n + b.n);\n"
                     "text({k: [1, 2]});\n"
                     "text('');\n"
                     "return {sum: a.n + b.n, s: b.s};",
                     kEcho));
  // Both calls are out before either is answered; the answers come back in
  // the other order.
  std::vector<ToolCall> calls;
  // Nothing is sent in this loop. A host that held the second call back until the first was
  // answered would leave the second `next` waiting, and the test would fail.
  for (int i = 0; i < 2; ++i) {
    HostMessage m = next();
    ASSERT_TRUE(std::holds_alternative<ToolCall>(m.value)) << describe(m);
    calls.push_back(std::get<ToolCall>(m.value));
  }
  EXPECT_EQ(calls[0], (ToolCall{"c1", 0, "echo_tool", raw(R"({"n":1})")}));
  EXPECT_EQ(calls[1], (ToolCall{"c1", 1, "echo_tool", raw(R"({"n":2,"s":"x"})")}));
  host->send(tool_ok("c1", 1, tree(calls[1].args)));
  host->send(tool_ok("c1", 0, tree(calls[0].args)));
  CellRun r = finish("c1");
  // Three `text` calls give two outputs: the empty string sends no frame and uses up no number.
  ASSERT_EQ(r.outputs.size(), 2u);
  // The numbers are appended to a string one by one, 'got ' + 1 + 2. Had the answers been matched
  // by arrival instead of by call id, this would read 'got 21'.
  EXPECT_EQ(r.outputs[0], (Output{"c1", 0, OutputKind::kText, "got 12"}));
  EXPECT_EQ(r.outputs[1], (Output{"c1", 1, OutputKind::kText, R"({"k":[1,2]})"}));
  EXPECT_EQ(r.done.output_count, 2u);
  EXPECT_FALSE(r.done.output_truncated);
  EXPECT_EQ(r.done.dangling_calls, 0u);
  EXPECT_EQ(r.done.unhandled_rejections, UnhandledRejections{});
  ASSERT_TRUE(r.value()) << r.error()->message;
  EXPECT_EQ(*r.value(), js(R"({"s":"x","sum":3})"));
}

TEST_F(CodeHostTest, EachFailedCallRejectsWithAToolErrorOfItsKind) {
  // Indexed by call_id: the cell awaits each call before it makes the next, so the call of round i
  // has id i. Order and length must fit the 7 rounds of the loop and the expected rows below.
  static constexpr ToolFailureKind kKinds[] = {
      ToolFailureKind::kToolError, ToolFailureKind::kDenied,       ToolFailureKind::kTimeout,
      ToolFailureKind::kCancelled, ToolFailureKind::kLimitExceeded, ToolFailureKind::kUnknownTool,
      ToolFailureKind::kUnknown};
  CellRun r = run("k",
                  "const out = [];\n"
                  "for (let i = 0; i < 7; i++) {\n"
                  "  try { await tools.echo({i}); out.push('resolved'); }\n"
                  "  catch (e) { out.push([e instanceof ToolError, e instanceof Error, e.name, e.kind, e.tool,\n"
                  "                       e.message, 'result' in e ? e.result : '-']); }\n"
                  "}\n"
                  "return out;",
                  kEcho, default_limits(), [](const ToolCall& c) -> std::optional<CoreMessage> {
                    const auto i = c.call_id;
                    std::optional<json::Value> result;
                    // Only the first failure carries a result. For the others the error object has
                    // no `result` property at all, so the `in` test in the code yields '-'.
                    if (i == 0) result = js(R"({"exit_code":2})");
                    return tool_err(c.cell_id, i, kKinds[i], "m" + std::to_string(i), result);
                  });
  ASSERT_TRUE(r.value()) << r.error()->message;
  EXPECT_EQ(*r.value(), js(R"([
    [true, true, "ToolError", "tool_error", "echo_tool", "m0", {"exit_code": 2}],
    [true, true, "ToolError", "denied", "echo_tool", "m1", "-"],
    [true, true, "ToolError", "timeout", "echo_tool", "m2", "-"],
    [true, true, "ToolError", "cancelled", "echo_tool", "m3", "-"],
    [true, true, "ToolError", "limit_exceeded", "echo_tool", "m4", "-"],
    [true, true, "ToolError", "unknown_tool", "echo_tool", "m5", "-"],
    [true, true, "ToolError", "unknown", "echo_tool", "m6", "-"]])"));
}

TEST_F(CodeHostTest, ErrorsOfTheCodeEndTheCellWithTheirKind) {
  struct Case {
    std::string code;
    CellErrorKind kind;
    std::string message_start;
  };
  // Only the start of a message is compared. A thrown string is the message as it stands, a thrown
  // object becomes its JSON, and an Error reads as name and message. A ToolError that the code
  // does not catch counts as a runtime error like any other.
  const Case cases[] = {
      {"return (", CellErrorKind::kSyntaxError, "SyntaxError: "},
      {"import fs from 'fs';", CellErrorKind::kSyntaxError, "SyntaxError: "},
      {"\nnull.x;", CellErrorKind::kRuntimeError, "TypeError: Cannot read properties of null"},
      {"throw 'plain text';", CellErrorKind::kRuntimeError, "plain text"},
      {"throw {code: 7};", CellErrorKind::kRuntimeError, R"({"code":7})"},
      {"await tools.echo({});", CellErrorKind::kRuntimeError, "ToolError: refused"},
  };
  int n = 0;
  for (const Case& c : cases) {
    CellRun r = run("e" + std::to_string(n++), c.code, kEcho, default_limits(), [](const ToolCall& call) {
      return std::optional(tool_err(call.cell_id, call.call_id, ToolFailureKind::kDenied, "refused"));
    });
    const DoneErr* e = r.error();
    ASSERT_TRUE(e) << c.code;
    EXPECT_EQ(e->kind, c.kind) << c.code;
    EXPECT_TRUE(e->message.starts_with(c.message_start)) << c.code << ": " << e->message;
  }
  // Texts of a cell are cut at 4 KiB on a character boundary, marker
  // included.
  CellRun long_text = run("long", "throw new Error('\\u00e9'.repeat(3000));");
  ASSERT_TRUE(long_text.error());
  std::string expected = "Error: ";
  // Each of these characters takes two bytes. Of the 4096, 'Error: ' takes 7 and the marker 14 (3
  // for the ellipsis, 11 for the bracketed word), which leaves 4075: room for 2037 characters, or
  // 4074 bytes. The whole message is thus 4095 bytes long.
  for (int i = 0; i < 2037; ++i) expected += "\xc3\xa9";
  EXPECT_EQ(long_text.error()->message, expected + "\xe2\x80\xa6[truncated]");
  // A runtime error's stack shows the cell's lines, counted from its
  // first, and none of the host's.
  CellRun r = run("stack", "\n\nnull.x;");
  ASSERT_TRUE(r.error() && r.error()->stack);
  EXPECT_NE(r.error()->stack->find("cell.js:3:"), std::string::npos) << *r.error()->stack;
  EXPECT_EQ(r.error()->stack->find("brelm-code-host"), std::string::npos) << *r.error()->stack;
  EXPECT_EQ(r.error()->stack->find("node:"), std::string::npos) << *r.error()->stack;
}

TEST_F(CodeHostTest, ACellOverItsCpuTimeEndsWhileAnotherCompletes) {
  Limits spin_limits = default_limits();
  spin_limits.cpu_ms = 500;
  // The loop never yields, so it can only be ended from outside its own code. If its `done` comes
  // while `other` is awaited, it is kept in `others` for the second `finish`.
  host->send(execute("spin", "for (;;) {}", {}, spin_limits));
  CellRun other = run("other", "const v = await tools.echo({ok: true}); text('done'); return v;", kEcho);
  ASSERT_TRUE(other.value());
  EXPECT_EQ(*other.value(), js(R"({"ok":true})"));
  CellRun spin = finish("spin");
  ASSERT_TRUE(spin.error());
  EXPECT_EQ(spin.error()->kind, CellErrorKind::kCpuLimit);
  EXPECT_EQ(spin.error()->message, "the cell used more than its 500 ms of CPU time");
}

TEST_F(CodeHostTest, TerminateEndsOnlyItsCellAndLaterFramesForItAreIgnored) {
  host->send(execute("stuck", "await new Promise(() => {});"));
  host->send(execute("waiting", "return await tools.echo({x: 1});", kEcho));
  // `stuck` makes no call, so the first frame must be the call of `waiting`. Reading it by hand
  // leaves it unanswered until after the terminate.
  HostMessage call = next();
  ASSERT_TRUE(std::holds_alternative<ToolCall>(call.value)) << describe(call);
  host->send(code_host_testing::terminate("stuck", "wall clock limit exceeded"));
  CellRun stuck = finish("stuck");
  ASSERT_TRUE(stuck.error());
  EXPECT_EQ(stuck.error()->kind, CellErrorKind::kTerminated);
  EXPECT_EQ(stuck.error()->message, "terminated: wall clock limit exceeded");
  // A second terminate and a result for the ended cell change nothing.
  host->send(code_host_testing::terminate("stuck", "again"));
  host->send(tool_ok("stuck", 0, json::Value(1)));
  host->send(tool_ok("waiting", 0, js(R"({"answer":42})")));
  CellRun waiting = finish("waiting");
  ASSERT_TRUE(waiting.value());
  EXPECT_EQ(*waiting.value(), js(R"({"answer":42})"));
  // `finish` puts frames of other cells into `others`, so an empty list shows that the host sent
  // nothing more for `stuck` before `waiting` was done.
  EXPECT_TRUE(others.empty());
}

TEST_F(CodeHostTest, AFullHeapEndsTheCellAndTheHostGoesOn) {
  Limits small = default_limits();
  small.heap_bytes = 16 * kMiB;
  // Each object stays reachable through `a`, so collecting garbage frees none of them and the heap
  // must fill. `after` runs under the same 16 MiB, which shows that the limit is enough for a
  // small cell.
  CellRun r = run("oom", "const a = []; for (;;) a.push({n: a.length, s: 'x' + a.length});", {}, small);
  ASSERT_TRUE(r.error());
  EXPECT_EQ(r.error()->kind, CellErrorKind::kOutOfMemory);
  EXPECT_EQ(r.error()->message, "the cell ran out of memory (heap limit 16 MiB)");
  CellRun after = run("after", "return 'fine';", {}, small);
  ASSERT_TRUE(after.value());
  EXPECT_EQ(*after.value(), json::Value("fine"));
}

// Typed arrays lie outside a cell's heap: the host's data limit bounds
// them, for all cells together. 4 GiB asked for by one cell (beside a
// second cell that holds some of its own) ends that cell out of memory;
// the host stays below the limit and runs the next cell. (The limit counts
// memory when it is taken, so the arrays need not be written: writing
// gigabytes would only make the test slow.)
TEST_F(CodeHostTest, TypedArraysBeyondTheHostsMemoryEndTheCellAndTheHostGoesOn) {
  host->send(execute("holder", "const kept = new Uint8Array(64 * 1024 * 1024).fill(1);\n"
                               "await tools.echo({});\nreturn kept.length;", kEcho));
  // Waiting for this call makes sure that the 64 MiB are held before the greedy cell starts. The
  // frame is consumed here, so `finish` will not see the call and it has to be answered by hand
  // below.
  HostMessage held = next();
  ASSERT_TRUE(std::holds_alternative<ToolCall>(held.value)) << describe(held);
  CellRun r = run("arrays",
                  "const a = [];\n"
                  "for (let i = 0; i < 16; i++) a.push(new Uint8Array(256 * 1024 * 1024));\n"
                  "return a.length;");
  ASSERT_TRUE(r.error()) << (r.value() ? r.value()->dump() : "");
  EXPECT_EQ(r.error()->kind, CellErrorKind::kOutOfMemory);
  EXPECT_EQ(r.error()->message, "the cell ran out of memory (the code host's memory limit of 2048 MiB)");
  // The peak is read because the arrays may be gone by now. The sum covers the host's whole
  // process group and counts mapped program files too, which lie outside a data limit; the extra
  // 128 MiB leaves room for them.
  EXPECT_LT(host->rss_bytes(/*peak=*/true), code_runtime::kHostMemoryLimitBytes + 128 * kMiB);
  // The other cell kept its array and finishes.
  host->send(tool_ok("holder", std::get<ToolCall>(held.value).call_id, js("{}")));
  CellRun holder = finish("holder");
  ASSERT_TRUE(holder.value());
  EXPECT_EQ(*holder.value(), json::Value(64 * 1024 * 1024));
  // This 1 GiB fits only if the ended cell's memory was given back. Beside the 64 MiB of `holder`,
  // at most seven arrays of 256 MiB fit under 2048 MiB; were those 1792 MiB still held, there
  // would be no room.
  CellRun after = run("after", "return new Uint8Array(1024 * 1024 * 1024).length;");
  ASSERT_TRUE(after.value());
}

TEST_F(CodeHostTest, WhatCannotTravelAsAValueIsAMarshalingError) {
  struct Case {
    std::string code;
    std::optional<std::string> value;  // JSON of the value, or the error's message
    std::string message = "";
  };
  // Sizes are those of the JSON text: 9 * 1048576 is 9437184, and the two quotes make it 9437186.
  // In the surrogate case the C++ literal is split before `b`, which would otherwise be read as
  // one more hex digit of the escape.
  const Case cases[] = {
      {"return 'x'.repeat(9 * 1048576);", std::nullopt, "value of 9437186 bytes exceeds max_value_bytes 4194304"},
      {"return 10n;", std::nullopt, "the returned value is not JSON: Do not know how to serialize a BigInt"},
      {"const a = {}; a.self = a; return a;", std::nullopt, "the returned value is not JSON: Converting circular"},
      {"let v = 1; for (let i = 0; i < 65; i++) v = [v]; return v;", std::nullopt,
       "the returned value is nested deeper than 64"},
      {"let v = 1; for (let i = 0; i < 64; i++) v = [v]; return v.length;", "1"},
      {"return undefined;", "null"},
      {"return () => 1;", "null"},
      // A lone surrogate is not text: it travels as U+FFFD.
      {"return 'a\\ud800b';", "\"a\xef\xbf\xbd" "b\""},
      {"return {b: 1, a: [true, null, 1.5]};", R"({"a":[true,null,1.5],"b":1})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    CellRun r = run("v" + std::to_string(n++), c.code);
    if (c.value) {
      ASSERT_TRUE(r.value()) << c.code << ": " << r.error()->message;
      EXPECT_EQ(*r.value(), js(*c.value)) << c.code;
    } else {
      ASSERT_TRUE(r.error()) << c.code;
      EXPECT_EQ(r.error()->kind, CellErrorKind::kMarshalingError) << c.code;
      EXPECT_TRUE(r.error()->message.starts_with(c.message)) << c.code << ": " << r.error()->message;
    }
  }
}

TEST_F(CodeHostTest, CallsOverTheCellsLimitsAreRefusedInTheHostWithoutUsingAnId) {
  Limits limits = default_limits();
  // 400 bytes are too few for the first call: its 500 characters and 8 of JSON around them make
  // 508. The same limit holds for the value the cell returns, about 350 bytes here; the whole of
  // `all`, with its 257 entries, would not fit.
  limits.max_value_bytes = 400;
  CellRun r = run("lim",
                  "const refused = [];\n"
                  "const why = (p) => p.then(() => 'sent', (e) => [e instanceof ToolError, e.kind, e.message]);\n"
                  "refused.push(await why(tools.echo({s: 'x'.repeat(500)})));\n"
                  "let deep = 1; for (let i = 0; i < 65; i++) deep = [deep];\n"
                  "refused.push(await why(tools.echo(deep)));\n"
                  "refused.push(await why(tools.echo(10n)));\n"
                  "const first = await tools.echo({s: 'ok'});\n"
                  "const pending = [];\n"
                  "for (let i = 0; i < 257; i++) pending.push(why(tools.echo({i})));\n"
                  "const all = await Promise.all(pending);\n"
                  "return [refused, first, all[255], all[256]];",
                  kEcho, limits);
  ASSERT_TRUE(r.value()) << r.error()->message;
  // The refused calls used no id: the first call that left is 0, and the
  // ids run on without a gap; the 257th pending call never left.
  ASSERT_EQ(r.calls.size(), 257u);
  for (size_t i = 0; i < r.calls.size(); ++i) EXPECT_EQ(r.calls[i].call_id, i);
  EXPECT_EQ(r.calls[0].args, raw(R"({"s":"ok"})"));
  // The BigInt fails while it is turned into JSON and not at a limit, so its error is no
  // ToolError, and the `kind` it lacks arrives as null.
  EXPECT_EQ(*r.value(), js(R"([
    [[true, "limit_exceeded", "tool args of 508 bytes exceed max_value_bytes 400"],
     [true, "limit_exceeded", "tool args nested deeper than 64"],
     [false, null, "tool arguments are not plain JSON: Do not know how to serialize a BigInt"]],
    {"s": "ok"},
    "sent",
    [true, "limit_exceeded",
     "256 tool calls of this cell are pending already; await some before starting more"]])"));
}

TEST_F(CodeHostTest, ACellSeesTheLanguageAndItsThreeGlobalsOnly) {
  // `blocked` turns a throw into the error's name. `escape` goes from `this` through two
  // constructors to Function, which builds code from a string without naming eval. `import()`
  // returns a promise that rejects, which `blocked` would not catch, so it is handled with `then`.
  CellRun r = run("g1",
                  "const blocked = (f) => { try { f(); return 'ran'; } catch (e) { return e.name; } };\n"
                  "globalThis.leak = 1;\n"
                  "return {\n"
                  "  absent: [typeof require, typeof process, typeof console, typeof setTimeout,\n"
                  "           typeof setInterval, typeof fetch, typeof WebAssembly, typeof Buffer, typeof module,\n"
                  "           typeof gc],\n"
                  "  present: [typeof tools, typeof text, typeof ToolError, typeof Promise, typeof JSON],\n"
                  "  tools: [Object.getPrototypeOf(tools), Object.isFrozen(tools), Object.keys(tools)],\n"
                  "  eval: blocked(() => eval('1')),\n"
                  "  fn: blocked(() => new Function('return 1')),\n"
                  "  escape: blocked(() => this.constructor.constructor('return process')()),\n"
                  "  import: await import('fs').then(() => 'ran', (e) => e.name),\n"
                  "};",
                  kEcho);
  ASSERT_TRUE(r.value()) << r.error()->message;
  EXPECT_EQ(*r.value(), js(R"({
    "absent": ["undefined", "undefined", "undefined", "undefined", "undefined", "undefined", "undefined",
               "undefined", "undefined", "undefined"],
    "present": ["object", "function", "function", "function", "object"],
    "tools": [null, true, ["echo"]],
    "eval": "EvalError", "fn": "EvalError", "escape": "EvalError", "import": "TypeError"})"));
  // No global outlives its cell.
  CellRun next = run("g2", "return [typeof leak, typeof globalThis.leak];");
  ASSERT_TRUE(next.value());
  EXPECT_EQ(*next.value(), js(R"(["undefined", "undefined"])"));
}

TEST_F(CodeHostTest, OutputStopsAtTheCellsLimit) {
  Limits limits = default_limits();
  limits.max_output_bytes = 14;
  CellRun r = run("out",
                  "text('hello');\n"
                  "text({a: 1});\n"       // 7 bytes: 12 in all
                  "text('\\u00e9\\u00e9');\n"  // 4 bytes: only one whole character fits
                  "text('dropped');\n"
                  "return 1;",
                  {}, limits);
  // 5 and 7 bytes make 12; one accented character of 2 bytes fills the 14 exactly, and a second
  // would make 16. The fourth `text` sends no frame, so `output_count` stays at 3. The cut is only
  // flagged: the cell still returns its value.
  ASSERT_EQ(r.outputs.size(), 3u);
  EXPECT_EQ(r.outputs[0].data, "hello");
  EXPECT_EQ(r.outputs[1].data, R"({"a":1})");
  EXPECT_EQ(r.outputs[2].data, "\xc3\xa9");
  EXPECT_EQ(r.done.output_count, 3u);
  EXPECT_TRUE(r.done.output_truncated);
  ASSERT_TRUE(r.value());
}

TEST_F(CodeHostTest, DoneCountsPendingCallsAndUnhandledRejections) {
  CellRun r = run("loose",
                  "tools.echo({});\n"
                  "Promise.reject(new Error('late'));\n"
                  "Promise.reject('second');\n"
                  "const handled = Promise.reject(new Error('caught'));\n"
                  "await null;\n"
                  "handled.catch(() => {});\n"
                  "return 1;",
                  kEcho, default_limits(), [](const ToolCall&) { return std::optional<CoreMessage>(); });
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.done.dangling_calls, 1u);
  // Three promises reject but two are counted: `handled` gets its handler one `await` later, which
  // is still soon enough. The text kept is that of the first, 'Error: late'; 'second' only adds to
  // the number.
  EXPECT_EQ(r.done.unhandled_rejections, (UnhandledRejections{2, "Error: late"}));
  ASSERT_TRUE(r.value());
}

TEST_F(CodeHostTest, RefusesCellsItCannotRun) {
  struct Case {
    std::vector<ManifestEntry> tools;
    Limits limits;
    CellErrorKind kind;
    std::string message;
  };
  // Each copy breaks one limit only, so a refusal can be traced to it. `cpu` and `value` lie one
  // above their ceilings, `heap` is twice its ceiling, and `tiny` falls below the lower bound.
  Limits heap = default_limits(), cpu = default_limits(), value = default_limits(), tiny = default_limits();
  heap.heap_bytes = 2048 * kMiB;
  cpu.cpu_ms = 600001;
  value.max_value_bytes = 4 * kMiB + 1;
  tiny.heap_bytes = 1000;
  const Case cases[] = {
      {{{"1a", "t"}}, default_limits(), CellErrorKind::kInvalidManifest, "invalid identifier `1a`"},
      {{{"a", "t"}, {"a", "u"}}, default_limits(), CellErrorKind::kInvalidManifest, "duplicate identifier `a`"},
      {{}, heap, CellErrorKind::kInvalidLimits, "heap_bytes 2147483648 exceeds the host's ceiling of 1073741824"},
      {{}, cpu, CellErrorKind::kInvalidLimits, "cpu_ms 600001 exceeds the host's ceiling of 600000"},
      {{}, value, CellErrorKind::kInvalidLimits, "max_value_bytes 4194305 exceeds the host's ceiling of 4194304"},
      {{}, tiny, CellErrorKind::kInvalidLimits, "heap_bytes 1000 is below 1 MiB"},
  };
  int n = 0;
  for (const Case& c : cases) {
    CellRun r = run("r" + std::to_string(n++), "return 1;", c.tools, c.limits);
    ASSERT_TRUE(r.error());
    EXPECT_EQ(r.error()->kind, c.kind);
    EXPECT_EQ(r.error()->message, c.message);
  }
  // Sixteen cells run at once; the seventeenth is refused.
  for (int i = 0; i < 16; ++i) host->send(execute("busy" + std::to_string(i), "await new Promise(() => {});"));
  CellRun busy = run("busy16", "return 1;");
  ASSERT_TRUE(busy.error());
  EXPECT_EQ(busy.error()->kind, CellErrorKind::kBusy);
  EXPECT_EQ(busy.error()->message, "the code host runs 16 cells already");
  for (int i = 0; i < 16; ++i) {
    host->send(code_host_testing::terminate("busy" + std::to_string(i), "done"));
    CellRun ended = finish("busy" + std::to_string(i));
    ASSERT_TRUE(ended.error());
    EXPECT_EQ(ended.error()->kind, CellErrorKind::kTerminated);
  }
  CellRun again = run("again", "return 2;");
  ASSERT_TRUE(again.value());
}

TEST_F(CodeHostTest, ShutdownOrTheEndOfItsInputEndsTheHost) {
  host->send(CoreMessage{Shutdown{}});
  // Reads from `host` itself, because the fixture's `next` would count the end of the stream as a
  // failure. A good result that holds no frame is the expected end; a read error would fail the
  // ASSERT.
  auto end = host->next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_EQ(host->exit_code(), 0);

  host = start_host();
  host->send(execute("hanging", "await new Promise(() => {});"));
  host->close_stdin();
  auto closed = host->next();
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);
  EXPECT_EQ(host->exit_code(), 0);
}

TEST_F(CodeHostTest, AMalformedFrameIsFatal) {
  // Puts the body's length before it as four bytes, highest first: '[1]' becomes 00 00 00 03 and
  // its 3 characters. Within this test it hides the function `raw` above, which builds JSON.
  auto raw = [](std::string_view body) {
    const auto n = static_cast<uint32_t>(body.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    return out + std::string(body);
  };
  struct Case {
    std::string bytes;
    std::string reason_start;
  };
  // The last entry is a length alone, 0x00800001 = 8388609, so the host must refuse it without
  // waiting for a body. The size 4 is passed because a string made from the literal alone would
  // end at its leading zero byte.
  const Case cases[] = {
      {raw("{"), "malformed frame: "},
      {raw("[1]"), "malformed frame: not a JSON object"},
      {raw(R"({"type":"ping"})"), "unknown message type \"ping\""},
      {raw(R"({"type":"execute","cell_id":"c"})"), "malformed execute frame"},
      {raw(R"({"type":"tool_result","cell_id":"c","call_id":-1,"outcome":{"status":"ok","value":1}})"),
       "malformed tool_result frame"},
      {std::string("\x00\x80\x00\x01", 4), "frame of 8388609 bytes exceeds the 8388608-byte cap"},
  };
  for (const Case& c : cases) {
    // A fatal ends the host, so each case needs its own: the first uses the one from SetUp, and
    // the `reset` below makes the next round start another. A failed ASSERT leaves before the
    // `reset`, so TearDown can still print stderr.
    if (!host) host = start_host();
    host->send_raw(c.bytes);
    HostMessage m = next();
    auto* f = std::get_if<Fatal>(&m.value);
    ASSERT_TRUE(f) << describe(m);
    EXPECT_TRUE(f->reason.starts_with(c.reason_start)) << f->reason;
    auto end = host->next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    EXPECT_EQ(host->exit_code(), 1);
    host.reset();
  }
}

}  // namespace
}  // namespace brelm::code_protocol
