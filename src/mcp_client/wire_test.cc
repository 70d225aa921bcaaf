// The JSON-RPC frames, error texts, tool records and the tool gate.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "json/value.h"
#include "log/capture.h"
#include "mcp_client/error.h"
#include "mcp_client/jsonrpc.h"
#include "mcp_client/tools.h"
#include "mcp_client/transport.h"
#include "mcp_client/url.h"

namespace brelm::mcp_client {
namespace {

using namespace std::chrono_literals;

// Parses a JSON literal of a test. A text that does not parse fails the test and names itself,
// then yields a default Value, so the caller never dereferences a failed parse. EXPECT is needed
// here because ASSERT returns without a value, which this function may not do.
json::Value parse(std::string_view text) {
  auto v = json::Value::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// Whole texts are compared, so key order is part of the check: the frame keeps jsonrpc, id,
// method, params, while the keys inside params ascend. Absent params leave out the key instead of
// writing null.
TEST(JsonRpcWrite, FramesKeepTheirOrderAndParamsAreSorted) {
  EXPECT_EQ(jsonrpc_request_write(JsonRpcRequest(7, "tools/list", std::nullopt)),
            R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
  // The client name and both versions stand here literally, so a change to initialize_params() has
  // to be repeated here.
  EXPECT_EQ(jsonrpc_request_write(JsonRpcRequest(1, "initialize", initialize_params())),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"Y-Lorn","version":"0.3.0"},"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(jsonrpc_notification_write(
                JsonRpcNotification("notifications/initialized", std::nullopt)),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // The arguments are built as b, a and expected as a, b: sorting reaches nested objects too.
  EXPECT_EQ(jsonrpc_request_write(JsonRpcRequest(
                3, "tools/call", tool_call_params("echo", json::Object{{"b", 1}, {"a", "x"}}))),
            R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{"a":"x","b":1},"name":"echo"}})");
  // Escapes: quote, backslash, the short control forms, \u00xx in lower
  // case; "/", DEL and non-ASCII as they are.
  EXPECT_EQ(jsonrpc_request_write(JsonRpcRequest(2, "a\"b\\c\n\x01\x1f/\x7f\xc3\xa9", std::nullopt)),
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"a\\\"b\\\\c\\n\\u0001\\u001f/\x7f\xc3\xa9\"}");
}

// Pins what parse_jsonrpc_message takes. In these cases a response has a jsonrpc string, an
// unsigned integer id and a result or error key; a notification has a jsonrpc string, a method
// string and no id. The version text is not compared, so "1.0" passes, but a missing or numeric
// version does not.
TEST(JsonRpcRead, ClassifiesIncomingMessages) {
  enum Want { kNone, kResponse, kNotification };
  struct Case {
    std::string_view text;
    Want want;
    // These flags tell which optionals of the parsed message are set, not which keys the text has:
    // "result":null still makes a response, yet leaves has_result false.
    bool has_result = false;
    bool has_error = false;
    bool has_params = false;
  };
  // An error is read from an object, whose unknown keys are skipped, or from an array, which needs
  // all three items: [-32000,"m",null] is read, [1,"m"] is not. An unreadable error rejects the
  // whole message. The code 9223372036854775808 is one past the largest signed 64-bit value and is
  // refused, whereas the id 18446744073709551615, the largest unsigned one, is accepted.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", kResponse, true},
      {R"({"jsonrpc":"2.0","id":3,"result":null})", kResponse},
      {R"({"jsonrpc":"2.0","id":3,"error":null})", kResponse},
      {R"({"jsonrpc":"1.0","id":3,"result":{}})", kResponse, true},
      {R"({"jsonrpc":"2.0","id":3,"result":1,"error":{"code":-1,"message":"m"}})", kResponse, true,
       true},
      {R"({"jsonrpc":"2.0","id":3,"error":[-32000,"m",null]})", kResponse, false, true},
      {R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"message":"m","data":{"x":1},"other":2}})",
       kResponse, false, true},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"result":1})", kResponse, true},
      {R"({"jsonrpc":"2.0","id":3})", kNone},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping"})", kNone},  // a server request
      {R"({"id":3,"result":{}})", kNone},
      {R"({"jsonrpc":2,"id":3,"result":{}})", kNone},
      {R"({"jsonrpc":"2.0","id":-1,"result":{}})", kNone},
      {R"({"jsonrpc":"2.0","id":1.5,"result":{}})", kNone},
      {R"({"jsonrpc":"2.0","id":"3","result":{}})", kNone},
      {R"({"jsonrpc":"2.0","id":null,"result":{}})", kNone},
      {R"({"jsonrpc":"2.0","id":3,"error":{"code":1}})", kNone},
      {R"({"jsonrpc":"2.0","id":3,"error":{"code":1.0,"message":"m"}})", kNone},
      {R"({"jsonrpc":"2.0","id":3,"error":{"code":9223372036854775808,"message":"m"}})", kNone},
      {R"({"jsonrpc":"2.0","id":3,"error":[1,"m"]})", kNone},
      {R"({"jsonrpc":"2.0","id":3,"error":"bad"})", kNone},
      {R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})", kNotification},
      {R"({"jsonrpc":"2.0","method":"x","params":null})", kNotification},
      {R"({"jsonrpc":"2.0","method":"x","params":{"a":1}})", kNotification, false, false, true},
      {R"({"method":"x"})", kNone},
      {R"({"jsonrpc":"2.0","method":7})", kNone},
      {R"({})", kNone},
      {R"([{"jsonrpc":"2.0","id":1,"result":{}}])", kNone},
      {R"("text")", kNone},
  };
  for (const Case& c : cases) {
    // Adds the JSON text to failures below, which otherwise show only the flags and not the case.
    SCOPED_TRACE(c.text);
    auto m = parse_jsonrpc_message(parse(c.text));
    switch (c.want) {
      case kNone:
        EXPECT_FALSE(m);
        break;
      case kResponse: {
        // ASSERT leaves the test at once, since the next line dereferences the message.
        ASSERT_TRUE(m);
        // get_if gives null for the other message kind, so a wrong classification is reported as a
        // failure instead of an exception from std::get.
        auto* r = std::get_if<JsonRpcResponse>(&*m);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->result.has_value(), c.has_result);
        EXPECT_EQ(r->error.has_value(), c.has_error);
        break;
      }
      case kNotification: {
        ASSERT_TRUE(m);
        auto* n = std::get_if<JsonRpcNotification>(&*m);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->params.has_value(), c.has_params);
        break;
      }
    }
  }
  // The table checks only that fields are present; this message checks that id, code and text
  // arrive unchanged.
  auto m = parse_jsonrpc_message(parse(R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"nope"}})"));
  const auto& r = std::get<JsonRpcResponse>(*m);
  EXPECT_EQ(r.id, 9u);
  EXPECT_EQ(r.error->code, -32601);
  EXPECT_EQ(r.error->message, "nope");
}

// An answer is due only when a message has both a method and a usable id. Here ping gets an empty
// result and another method gets error -32601. The id goes back in the type it came in: "p1" stays
// a string, 4 a number.
TEST(JsonRpcRead, ServerRequestsGetAnAnswer) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> answer;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":"p1","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"p1","result":{}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"ping","params":{}})",
       R"({"jsonrpc":"2.0","id":4,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"roots/list"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", std::nullopt},           // a notification
      {R"({"jsonrpc":"2.0","id":5,"result":{}})", std::nullopt},        // a response
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", std::nullopt},  // no usable id
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = answer_server_request(parse(c.text));
    // Presence must agree first, so that the comparison below can dereference both sides.
    ASSERT_EQ(a.has_value(), c.answer.has_value());
    if (a) {
      EXPECT_EQ(*a, *c.answer);
    }
  }
}

// The check shows its outcome only in the log, so the test counts captured events. A response
// without a result logs nothing; one whose result has no protocolVersion string, be it an object,
// an array or one holding the number 3, logs one warning; a different version logs another.
TEST(JsonRpcRead, ProtocolVersionCheckOnlyWarns) {
  struct Case {
    std::string_view result;  // empty: no result
    std::optional<std::string_view> warning;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {R"({"protocolVersion":"2025-06-18"})", std::nullopt},
      {R"({})", "mcp stdio: initialize response missing protocolVersion"},
      {R"([1])", "mcp stdio: initialize response missing protocolVersion"},
      {R"({"protocolVersion":3})", "mcp stdio: initialize response missing protocolVersion"},
      {R"({"protocolVersion":"2024-11-05"})",
       "mcp stdio: server negotiated a different protocol version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    // Declared inside the loop, so the count below covers one case only.
    log::ScopedCapture capture;
    JsonRpcResponse r;
    if (!c.result.empty()) r.result = parse(c.result);
    check_protocol_version(r, "mcp_client::transport::stdio", "mcp stdio");
    auto events = capture.events();
    // Has to stop the test on a mismatch, because events[0] is read next.
    ASSERT_EQ(events.size(), c.warning ? 1u : 0u);
    if (c.warning) {
      EXPECT_EQ(events[0].message, *c.warning);
      EXPECT_EQ(events[0].level, log::Level::warn);
      EXPECT_EQ(events[0].target, "mcp_client::transport::stdio");
    }
  }
  // Both versions travel as fields of the event, while the message stays a fixed text; the table
  // above checks only the message, level and target.
  log::ScopedCapture capture;
  JsonRpcResponse r;
  r.result = parse(R"({"protocolVersion":"2024-11-05"})");
  check_protocol_version(r, "mcp_client::transport::http", "mcp http");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("server_version"), "2024-11-05");
  EXPECT_EQ(events[0].field("client_version"), "2025-06-18");
}

// The message of an McpError already holds its complete line, prefix included, so a change of
// wording in a factory shows up here.
TEST(McpErrorText, EveryKindReadsAsOneLine) {
  // Built by hand, so the test needs no network.
  http::HttpError client_error(http::ErrorKind::kConnect, "connect to 127.0.0.1:9 failed");
  struct Case {
    McpError error;
    std::string_view text;
  };
  // Durations pick their unit by size: 1500ms reads 1.5s, 500ms stays in milliseconds and zero
  // becomes 0ns. Without a second argument, timed_out speaks of a tool call; with one, that text
  // takes its place.
  const Case cases[] = {
      {McpError::transport("t"), "transport error: t"},
      {McpError::json_rpc(-32601, "Method not found"), "json-rpc error (code -32601): Method not found"},
      {McpError::json_rpc_parse("missing field `content`"), "json-rpc parse error: missing field `content`"},
      {McpError::auth("a"), "auth error: a"},
      {McpError::auth_expired("Bearer realm=\"x\""), "authentication expired (HTTP 401) -- re-auth required"},
      {McpError::tool("x"), "tool error: x"},
      {McpError::config("c"), "config error: c"},
      {McpError::not_connected("stdio transport not connected"), "not connected: stdio transport not connected"},
      {McpError::timed_out(30s), "tool call timed out after 30s"},
      {McpError::timed_out(1500ms), "tool call timed out after 1.5s"},
      {McpError::timed_out(500ms), "tool call timed out after 500ms"},
      {McpError::timed_out(0ms), "tool call timed out after 0ns"},
      {McpError::timed_out(30s, "MCP handshake (initialize)"),
       "MCP handshake (initialize) timed out after 30s"},
      {McpError::invalid_server_name("a b"), "invalid server name: a b"},
      {McpError::not_implemented("n"), "not yet implemented: n"},
      {McpError::io("Broken pipe"), "io error: Broken pipe"},
      {McpError::http_status(503, "unavailable"), "http status 503: unavailable"},
      {McpError::from_http(client_error), "http error: connect to 127.0.0.1:9 failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message, c.text);
  // The message of an expired authentication leaves out the server's challenge, so code that needs
  // it must read this field.
  EXPECT_EQ(McpError::auth_expired("Bearer realm=\"x\"").challenge, "Bearer realm=\"x\"");
}

// Records are read from objects or from arrays that give the fields in the order their Describe
// lists them. Absent optional fields stay unset, and unknown object keys are ignored.
TEST(ToolRecords, ReadListsAndResults) {
  auto list = read_tools_list(parse(R"({"tools":[{"name":"a"}]})"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->tools.size(), 1u);
  EXPECT_EQ(list->tools[0], (McpToolDef{"a", std::nullopt, std::nullopt}));
  EXPECT_FALSE(list->next_cursor);

  // One page mixes the forms: an object with null optionals and an extra key, a full array, and
  // the short array ["c"], which gives the name and leaves the rest absent.
  list = read_tools_list(parse(
      R"({"tools":[{"name":"a","description":null,"inputSchema":null,"annotations":{}},)"
      R"(["b","d",{"type":"object"}],["c"]],"nextCursor":"n"})"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->tools.size(), 3u);
  EXPECT_EQ(list->tools[1], (McpToolDef{"b", "d", parse(R"({"type":"object"})")}));
  EXPECT_EQ(list->tools[2].name, "c");
  EXPECT_EQ(list->next_cursor, "n");

  // The tools field is defaulted, so an empty object is an empty last page and not an error.
  list = read_tools_list(parse("{}"));
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->tools.empty());

  // Each text breaks one rule: a missing name, a name or description of the wrong type, tools that
  // are no array, a cursor that is no string. One bad tool fails the whole page.
  for (std::string_view bad : {R"({"tools":[{"description":"x"}]})", R"({"tools":[{"name":1}]})",
                               R"({"tools":[{"name":"a","description":2}]})", R"({"tools":{}})",
                               R"({"nextCursor":5})"}) {
    auto r = read_tools_list(parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, McpError::Kind::kJsonRpcParse) << bad;
  }

  auto result = read_tool_result(parse(R"({"content":[]})"));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (McpToolResult{{}, std::nullopt, false}));
  // Null counts as absent for the optional structuredContent; isError is a plain bool and refuses
  // null, as the bad texts further down show.
  result = read_tool_result(parse(R"({"content":[{"type":"text","text":"x"}],"structuredContent":null,"isError":true})"));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->structured_content);
  EXPECT_TRUE(result->is_error);
  // In array form [1] is the content and {"s":1} the structured content; isError is left out and
  // takes its default.
  result = read_tool_result(parse(R"([[1],{"s":1}])"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->structured_content, parse(R"({"s":1})"));

  // Unlike the tools of a list, content has no default, so leaving it out is an error.
  auto missing = read_tool_result(parse(R"({"isError":false})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "json-rpc parse error: missing field `content`");
  // The last text fails by length alone: its first three items are valid, but the record has no
  // fourth field.
  for (std::string_view bad : {R"({"content":[],"isError":null})", R"({"content":{}})",
                               R"({"content":[],"isError":"yes"})", R"([[],null,false,1])"}) {
    EXPECT_FALSE(read_tool_result(parse(bad))) << bad;
  }
}

// Runs the gate on single names first, then on a list, where order and duplicates matter too.
TEST(ToolGate, DenyWinsThenAllowDecides) {
  using Allow = std::optional<std::vector<std::string>>;
  struct Case {
    Allow allow;
    std::vector<std::string> deny;
    std::string_view name;
    bool kept;
  };
  // A pattern has to cover the whole name, and case counts: read_* keeps "read_", as the star may
  // match nothing, but neither "Read_file" nor "xread_file". A question mark stands for itself,
  // and two stars act as one. In the last row ech*x needs a final x, so echo is not denied, and
  // the second allow pattern keeps it.
  const Case cases[] = {
      {std::nullopt, {}, "anything", true},
      {Allow{std::vector<std::string>{}}, {}, "anything", true},
      {Allow{{"*"}}, {"*"}, "read_file", false},
      {Allow{{"read_*"}}, {}, "read_file", true},
      {Allow{{"read_*"}}, {}, "read_", true},
      {Allow{{"read_*"}}, {}, "Read_file", false},
      {Allow{{"read_*"}}, {}, "xread_file", false},
      {std::nullopt, {"*_admin*"}, "user_admin", false},
      {std::nullopt, {"*_admin*"}, "user_admin_tool", false},
      {std::nullopt, {"*_admin*"}, "admin", true},
      {Allow{{"a**b"}}, {}, "axyb", true},
      {Allow{{"a**b"}}, {}, "ab", true},
      {Allow{{"a**b"}}, {}, "abx", false},
      {Allow{{"a?c"}}, {}, "abc", false},
      {Allow{{"a?c"}}, {}, "a?c", true},
      {Allow{{""}}, {}, "x", false},
      {Allow{{"x", "echo"}}, {"ech*x"}, "echo", true},
  };
  for (const Case& c : cases) {
    config::McpToolGate gate{c.allow, c.deny};
    EXPECT_EQ(tool_gate_allows(gate, c.name), c.kept) << c.name;
  }
  // get-env matches get-* as well as the deny entry and is dropped; zip matches no allow pattern
  // and goes too.
  config::McpToolGate gate{Allow{{"get-*", "echo"}}, {"get-env"}};
  std::vector<McpToolDef> listed;
  for (const char* n : {"echo", "get-env", "get-sum", "zip", "echo"}) listed.push_back({n, {}, {}});
  auto kept = tool_gate_filter(listed, gate);
  std::vector<std::string> names;
  for (const auto& t : kept) names.push_back(t.name);
  // Both echo entries stay in their places: the filter neither merges duplicates nor sorts.
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "get-sum", "echo"}));
}

TEST(Texts, StatusWordsAndStrippedUrls) {
  EXPECT_EQ(status_str(ConnectionStatus::kDisconnected), "disconnected");
  EXPECT_EQ(status_str(ConnectionStatus::kNeedsAuth), "needs_auth");
  // Pins the number as well, so renumbering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(ConnectionStatus::kConnected), 2);
  struct Case {
    std::string_view url, stripped;
  };
  // In the second URL the question mark lies inside the fragment, so the cut at "#" already
  // removes it. In the third both cuts take something: first "#f", then "?a=1". A URL with neither
  // mark comes back unchanged.
  const Case cases[] = {
      {"https://h/mcp?api_key=s3cret", "https://h/mcp"},
      {"https://h/mcp#frag?x", "https://h/mcp"},
      {"https://h/mcp?a=1#f", "https://h/mcp"},
      {"https://h/mcp", "https://h/mcp"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_query_and_fragment(c.url), c.stripped);
}

}  // namespace
}  // namespace brelm::mcp_client
