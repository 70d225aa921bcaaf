// The messages of the code-mode protocol: what brelm (the core) and the
// code host `brelm-code-host` say to each other about JavaScript cells.
//
// The core writes `CoreMessage`s to the host's stdin and reads
// `HostMessage`s from its stdout, one per frame (frame.h). On the wire each
// message is a JSON object tagged by its "type" key:
//
//   core -> host   hello, execute, tool_result, terminate, shutdown
//   host -> core   ready, tool_call, output, done, fatal
//
// The core writes its messages in one fixed form: compact, keys in the
// order the members are declared below, "type" first, a free JSON value's
// object members in ascending key order. It reads the host's leniently:
// keys in any order, the tag too; unknown keys ignored at every level; a
// known key twice in one object refused (inside a free value such as `args`
// the last one wins); the optional fields below take their defaults when
// missing. Which host messages make sense for which cell is checked by the
// connection, not here.
//
// The mapping of every message is declared once (internal/mapping.h) and
// compiled in message.cc; users go through frame.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/raw.h"
#include "json/value.h"

namespace brelm::code_protocol {

inline constexpr uint32_t kProtoMajor = 1;
inline constexpr uint32_t kProtoMinor = 0;
// The most bytes a frame's body may hold, in both directions (frame.h).
inline constexpr uint32_t kMaxFrameBytes = 8388608;

struct ProtoVersion {
  uint32_t major = kProtoMajor;
  uint32_t minor = kProtoMinor;
  friend bool operator==(const ProtoVersion&, const ProtoVersion&) = default;
};

// The limits of one cell: its heap in bytes, its CPU time in milliseconds,
// the largest JSON text of a value passed between the cell and the core
// (tool arguments, tool results, the returned value) and the most output
// bytes it may emit. The host announces its own ceilings in the same form.
struct Limits {
  uint64_t heap_bytes = 0;
  uint64_t cpu_ms = 0;
  uint64_t max_value_bytes = 0;
  uint64_t max_output_bytes = 0;
  friend bool operator==(const Limits&, const Limits&) = default;
};

// One tool a cell may call: `ident` is the name under which the cell's
// code reaches it (`tools.<ident>(args)`), `tool` its name in the core's
// tool registry. The rules a manifest meets are in manifest.h.
struct ManifestEntry {
  std::string ident;
  std::string tool;
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

// Why a tool call made by a cell failed; "tool_error", "denied", "timeout",
// "cancelled", "limit_exceeded", "unknown_tool", "unknown".
enum class ToolFailureKind : uint8_t {
  kToolError,
  kDenied,
  kTimeout,
  kCancelled,
  kLimitExceeded,
  kUnknownTool,
  kUnknown,
};
std::string_view tool_failure_kind_name(ToolFailureKind kind);

// The outcome of one tool call, tagged by "status": "ok" with the tool's
// value, or "err" with a kind, a message and, when the failure carries one,
// a result (the key is left out when `result` is absent).
struct ToolOk {
  json::Value value;
  friend bool operator==(const ToolOk&, const ToolOk&) = default;
};
struct ToolErr {
  ToolFailureKind kind = ToolFailureKind::kToolError;
  std::string message;
  std::optional<json::Value> result;
  friend bool operator==(const ToolErr&, const ToolErr&) = default;
};
struct ToolOutcome {
  std::variant<ToolOk, ToolErr> value;
  friend bool operator==(const ToolOutcome&, const ToolOutcome&) = default;
};

// ---- core to host --------------------------------------------------------------

// The first message of a connection. `max_frame` announces the frame cap,
// which both sides apply whatever is announced.
struct Hello {
  ProtoVersion proto_version;
  uint32_t max_frame = kMaxFrameBytes;
  std::string product;
  friend bool operator==(const Hello&, const Hello&) = default;
};

// Starts a cell. `session_tag` is passed through for the host's own use.
struct Execute {
  std::string cell_id;
  std::string session_tag;
  std::string code;
  std::vector<ManifestEntry> tools;
  Limits limits;
  friend bool operator==(const Execute&, const Execute&) = default;
};

// The answer to the host's `tool_call` with the same cell and call id.
struct ToolResult {
  std::string cell_id;
  uint64_t call_id = 0;
  ToolOutcome outcome;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// Ends a running cell; `reason` is free text for the host's diagnostics.
struct Terminate {
  std::string cell_id;
  std::string reason;
  friend bool operator==(const Terminate&, const Terminate&) = default;
};

// Asks the host to exit.
struct Shutdown {
  friend bool operator==(const Shutdown&, const Shutdown&) = default;
};

struct CoreMessage {
  std::variant<Hello, Execute, ToolResult, Terminate, Shutdown> value;
  friend bool operator==(const CoreMessage&, const CoreMessage&) = default;
};

// ---- host to core --------------------------------------------------------------

// An output kind: "text", or any other name, kept as unrecognised (whether
// a kind is acceptable is the connection's decision).
enum class OutputKind : uint8_t { kText, kUnrecognized };

// The kind of a failed cell. A name the core does not know reads as
// kUnknown. kHostCrash is the core's own: it gives it to the cells of a
// host that died.
enum class CellErrorKind : uint8_t {
  kSyntaxError,
  kRuntimeError,
  kOutOfMemory,
  kCpuLimit,
  kMarshalingError,
  kInvalidManifest,
  kInvalidLimits,
  kBusy,
  kInternalError,
  kTerminated,
  kHostCrash,
  kUnknown,
};
std::string_view cell_error_kind_name(CellErrorKind kind);

struct Engine {
  std::string name;
  std::string version;
  friend bool operator==(const Engine&, const Engine&) = default;
};

// What the host can do: how many cells may run at once, which output kinds
// it emits, and the largest limits it accepts for a cell.
struct Caps {
  uint32_t max_concurrent_cells = 0;
  std::vector<OutputKind> output_kinds;
  Limits ceilings;
  friend bool operator==(const Caps&, const Caps&) = default;
};

// The host's answer to `hello`; valid only as its first message.
struct Ready {
  ProtoVersion proto_version;
  Engine engine;
  Caps caps;
  friend bool operator==(const Ready&, const Ready&) = default;
};

// A cell calls a tool; `tool` is the manifest entry's `tool`, `call_id`
// rises strictly within the cell. `args` is kept as the host sent it,
// checked: the connection makes it a tree for its checks and the tool.
struct ToolCall {
  std::string cell_id;
  uint64_t call_id = 0;
  std::string tool;
  json::RawJson args;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// One chunk of a cell's output; `seq` counts the cell's chunks from 0.
struct Output {
  std::string cell_id;
  uint64_t seq = 0;
  OutputKind kind = OutputKind::kText;
  std::string data;
  friend bool operator==(const Output&, const Output&) = default;
};

struct UnhandledRejections {
  uint32_t count = 0;
  std::optional<std::string> first_message;  // null reads as absent
  friend bool operator==(const UnhandledRejections&, const UnhandledRejections&) = default;
};

// How a cell ended, tagged by "status": "ok" with the returned value, or
// "err" with a kind, a message and an optional stack (null reads as absent).
// The value is kept as the host sent it, checked (up to 8 MiB of small
// objects: a tree of it would cost far more than reading the frame); who
// looks into it makes it a tree.
struct DoneOk {
  json::RawJson value;
  friend bool operator==(const DoneOk&, const DoneOk&) = default;
};
struct DoneErr {
  CellErrorKind kind = CellErrorKind::kUnknown;
  std::string message;
  std::optional<std::string> stack;
  friend bool operator==(const DoneErr&, const DoneErr&) = default;
};
struct DoneOutcome {
  std::variant<DoneOk, DoneErr> value;
  friend bool operator==(const DoneOutcome&, const DoneOutcome&) = default;
};

// A cell's last message. Optional on the wire: `output_truncated` (false),
// `dangling_calls` (0), `unhandled_rejections` (none).
struct Done {
  std::string cell_id;
  uint64_t output_count = 0;
  bool output_truncated = false;
  uint32_t dangling_calls = 0;  // tool calls still pending when the cell ended
  UnhandledRejections unhandled_rejections;
  DoneOutcome outcome;
  friend bool operator==(const Done&, const Done&) = default;
};

// The host gives up as a whole.
struct Fatal {
  std::string reason;
  friend bool operator==(const Fatal&, const Fatal&) = default;
};

struct HostMessage {
  std::variant<Ready, ToolCall, Output, Done, Fatal> value;
  friend bool operator==(const HostMessage&, const HostMessage&) = default;
};

}  // namespace brelm::code_protocol
