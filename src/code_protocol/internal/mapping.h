// How every code-mode message maps to JSON, declared once for the mapper.
// Included by message.cc only, which compiles the readers and writers;
// everyone else uses frame.h.
//
// The names in the records' options are those the reading errors show:
// "struct Limits", "struct variant HostMessage::Output",
// "internally tagged enum HostMessage", ...
#pragma once

#include <array>
#include <string_view>

#include "code_protocol/message.h"
#include "serde/describe.h"

namespace brelm::serde {

// ---- shared records ------------------------------------------------------------

template <>
struct Describe<code_protocol::ProtoVersion> {
  using T = code_protocol::ProtoVersion;
  // Without an expect_prefix the reading errors say "struct ProtoVersion"; the message variants
  // below set their own prefix.
  static constexpr RecordOpts record{.name = "ProtoVersion"};
  // The order of this list is the order in which the keys are written, and also the order in which
  // the positional array form is read, so moving a field changes what goes over the wire.
  static constexpr auto fields = Fields{field("major", &T::major), field("minor", &T::minor)};
};

// Serves both directions: it is written as the `limits` of Execute and read as the `ceilings` of
// Caps. A renamed key or a new required one therefore affects what the host must accept and what
// it must send.
template <>
struct Describe<code_protocol::Limits> {
  using T = code_protocol::Limits;
  static constexpr RecordOpts record{.name = "Limits"};
  static constexpr auto fields = Fields{
      field("heap_bytes", &T::heap_bytes),
      field("cpu_ms", &T::cpu_ms),
      field("max_value_bytes", &T::max_value_bytes),
      field("max_output_bytes", &T::max_output_bytes),
  };
};

template <>
struct Describe<code_protocol::ManifestEntry> {
  using T = code_protocol::ManifestEntry;
  static constexpr RecordOpts record{.name = "ManifestEntry"};
  static constexpr auto fields = Fields{field("ident", &T::ident), field("tool", &T::tool)};
};

// An entry carries only a name, so its position ties it to the enumerator: kUnknownTool is the
// sixth and goes out as "unknown_tool". There is no catch_all, unlike the two kinds read from the
// host.
template <>
struct Describe<code_protocol::ToolFailureKind> {
  static constexpr EnumOpts enumeration{.name = "ToolFailureKind"};
  static constexpr std::array variants = {
      Variant{"tool_error"},     Variant{"denied"},       Variant{"timeout"},
      Variant{"cancelled"},      Variant{"limit_exceeded"}, Variant{"unknown_tool"},
      Variant{"unknown"},
  };
};

// The value is written even when it is null, as "value":null, so an ok outcome always shows the
// key.
template <>
struct Describe<code_protocol::ToolOk> {
  using T = code_protocol::ToolOk;
  static constexpr RecordOpts record{.name = "ToolOutcome::Ok", .expect_prefix = "struct variant "};
  static constexpr auto fields = Fields{field("value", &T::value)};
};
template <>
struct Describe<code_protocol::ToolErr> {
  using T = code_protocol::ToolErr;
  static constexpr RecordOpts record{.name = "ToolOutcome::Err", .expect_prefix = "struct variant "};
  static constexpr auto fields = Fields{
      field("kind", &T::kind),
      field("message", &T::message),
      field("result", &T::result),  // left out when absent
  };
};
// With internal tagging "status" stands among the variant's own keys, as in
// {"status":"ok","value":null}. For that reason no field of ToolOk or ToolErr may be called
// "status".
template <>
struct Describe<code_protocol::ToolOutcome> {
  static constexpr UnionOpts union_{
      .name = "ToolOutcome", .style = Tagging::kInternal, .tag = "status"};
  // Points at the member that holds the variant. The wrapper struct itself leaves no trace in the
  // JSON.
  static constexpr auto value = &code_protocol::ToolOutcome::value;
  // Matched by position to the alternatives of the variant, so swapping the two would label
  // successes as errors.
  static constexpr std::array variants = {Variant{"ok"}, Variant{"err"}};
};

// ---- core to host --------------------------------------------------------------

template <>
struct Describe<code_protocol::Hello> {
  using T = code_protocol::Hello;
  static constexpr RecordOpts record{.name = "CoreMessage::Hello", .expect_prefix = "struct variant "};
  static constexpr auto fields = Fields{
      field("proto_version", &T::proto_version),
      field("max_frame", &T::max_frame),
      field("product", &T::product),
  };
};
template <>
struct Describe<code_protocol::Execute> {
  using T = code_protocol::Execute;
  static constexpr RecordOpts record{.name = "CoreMessage::Execute", .expect_prefix = "struct variant "};
  static constexpr auto fields = Fields{
      field("cell_id", &T::cell_id),
      field("session_tag", &T::session_tag),
      field("code", &T::code),
      field("tools", &T::tools),
      field("limits", &T::limits),
  };
};
// The outcome stays an object of its own with its own tag, so "type" and "status" are found at
// different levels.
template <>
struct Describe<code_protocol::ToolResult> {
  using T = code_protocol::ToolResult;
  static constexpr RecordOpts record{.name = "CoreMessage::ToolResult",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = Fields{
      field("cell_id", &T::cell_id),
      field("call_id", &T::call_id),
      field("outcome", &T::outcome),
  };
};
template <>
struct Describe<code_protocol::Terminate> {
  using T = code_protocol::Terminate;
  static constexpr RecordOpts record{.name = "CoreMessage::Terminate",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = Fields{field("cell_id", &T::cell_id), field("reason", &T::reason)};
};
template <>
struct Describe<code_protocol::Shutdown> {
  static constexpr RecordOpts record{.name = "CoreMessage::Shutdown",
                                     .expect_prefix = "struct variant "};
  // An empty list still gives an object, which then holds the tag alone: {"type":"shutdown"}.
  static constexpr auto fields = Fields{};
};
template <>
struct Describe<code_protocol::CoreMessage> {
  static constexpr UnionOpts union_{
      .name = "CoreMessage", .style = Tagging::kInternal, .tag = "type"};
  static constexpr auto value = &code_protocol::CoreMessage::value;
  // Has to follow the order of the alternatives in CoreMessage's variant, since nothing else links
  // a name to its struct.
  static constexpr std::array variants = {Variant{"hello"}, Variant{"execute"},
                                          Variant{"tool_result"}, Variant{"terminate"},
                                          Variant{"shutdown"}};
};

// ---- host to core --------------------------------------------------------------

template <>
struct Describe<code_protocol::OutputKind> {
  // Every name but "text" reads as the unrecognised kind.
  static constexpr EnumOpts enumeration{.name = "OutputKind", .catch_all = 1};
  // The catch_all counts from zero, so 1 means the second entry here: "image" becomes
  // kUnrecognized instead of failing the message. A name added before that entry must move the
  // index along with it.
  static constexpr std::array variants = {Variant{"text"}, Variant{"unrecognized"}};
};

template <>
struct Describe<code_protocol::CellErrorKind> {
  // Index 11 is the last of the twelve names, "unknown", so a kind such as "segfault" reads as
  // kUnknown. Adding a name before it makes the index 12; left at 11 it would point at the entry
  // now in that place.
  static constexpr EnumOpts enumeration{.name = "CellErrorKind", .catch_all = 11};
  static constexpr std::array variants = {
      Variant{"syntax_error"},     Variant{"runtime_error"},    Variant{"out_of_memory"},
      Variant{"cpu_limit"},        Variant{"marshaling_error"}, Variant{"invalid_manifest"},
      Variant{"invalid_limits"},   Variant{"busy"},             Variant{"internal_error"},
      Variant{"terminated"},       Variant{"host_crash"},       Variant{"unknown"},
  };
};

template <>
struct Describe<code_protocol::Engine> {
  using T = code_protocol::Engine;
  static constexpr RecordOpts record{.name = "Engine"};
  static constexpr auto fields = Fields{field("name", &T::name), field("version", &T::version)};
};

// All three keys are required. An output kind the reader does not know stays in the list as
// kUnrecognized, so ["text","image"] gives two elements and not one.
template <>
struct Describe<code_protocol::Caps> {
  using T = code_protocol::Caps;
  static constexpr RecordOpts record{.name = "Caps"};
  static constexpr auto fields = Fields{
      field("max_concurrent_cells", &T::max_concurrent_cells),
      field("output_kinds", &T::output_kinds),
      field("ceilings", &T::ceilings),
  };
};

template <>
struct Describe<code_protocol::UnhandledRejections> {
  using T = code_protocol::UnhandledRejections;
  static constexpr RecordOpts record{.name = "UnhandledRejections"};
  // `defaulted` covers a missing key only: {"first_message":null} leaves the count at its default,
  // but {"count":null} is refused with "invalid type: null, expected u32".
  static constexpr auto fields = Fields{
      field("count", &T::count).defaulted(),
      field("first_message", &T::first_message),
  };
};

// The value is kept as raw JSON. When "status" comes before it, its text is taken as sent, spaces
// included.
template <>
struct Describe<code_protocol::DoneOk> {
  using T = code_protocol::DoneOk;
  static constexpr RecordOpts record{.name = "DoneOutcome::Ok", .expect_prefix = "struct variant "};
  static constexpr auto fields = Fields{field("value", &T::value)};
};
template <>
struct Describe<code_protocol::DoneErr> {
  using T = code_protocol::DoneErr;
  static constexpr RecordOpts record{.name = "DoneOutcome::Err", .expect_prefix = "struct variant "};
  // `stack` is not marked as defaulted, yet it may be missing or null, and both read as an empty
  // optional. `kind` and `message` must be present.
  static constexpr auto fields = Fields{
      field("kind", &T::kind),
      field("message", &T::message),
      field("stack", &T::stack),
  };
};
// Also read from an array with the tag first and then the fields, so ["ok",[1]] is the value [1].
// A bare string such as "ok" is refused.
template <>
struct Describe<code_protocol::DoneOutcome> {
  static constexpr UnionOpts union_{
      .name = "DoneOutcome", .style = Tagging::kInternal, .tag = "status"};
  static constexpr auto value = &code_protocol::DoneOutcome::value;
  static constexpr std::array variants = {Variant{"ok"}, Variant{"err"}};
};

template <>
struct Describe<code_protocol::Ready> {
  using T = code_protocol::Ready;
  static constexpr RecordOpts record{.name = "HostMessage::Ready", .expect_prefix = "struct variant "};
  static constexpr auto fields = Fields{
      field("proto_version", &T::proto_version),
      field("engine", &T::engine),
      field("caps", &T::caps),
  };
};
template <>
struct Describe<code_protocol::ToolCall> {
  using T = code_protocol::ToolCall;
  static constexpr RecordOpts record{.name = "HostMessage::ToolCall",
                                     .expect_prefix = "struct variant "};
  // `args` may hold any JSON value but must be there; without it the message fails with "missing
  // field `args`".
  static constexpr auto fields = Fields{
      field("cell_id", &T::cell_id),
      field("call_id", &T::call_id),
      field("tool", &T::tool),
      field("args", &T::args),
  };
};
template <>
struct Describe<code_protocol::Output> {
  using T = code_protocol::Output;
  static constexpr RecordOpts record{.name = "HostMessage::Output",
                                     .expect_prefix = "struct variant "};
  // In the positional form these follow the tag, as in ["output","c1",0,"text","hi"]. The list
  // also sets the count of four that a short array is measured against.
  static constexpr auto fields = Fields{
      field("cell_id", &T::cell_id),
      field("seq", &T::seq),
      field("kind", &T::kind),
      field("data", &T::data),
  };
};
template <>
struct Describe<code_protocol::Done> {
  using T = code_protocol::Done;
  static constexpr RecordOpts record{.name = "HostMessage::Done", .expect_prefix = "struct variant "};
  // Only cell_id, output_count and outcome are required besides the tag. A later addition that is
  // not marked as defaulted, and is not an optional, would make bodies without that key fail.
  static constexpr auto fields = Fields{
      field("cell_id", &T::cell_id),
      field("output_count", &T::output_count),
      field("output_truncated", &T::output_truncated).defaulted(),
      field("dangling_calls", &T::dangling_calls).defaulted(),
      field("unhandled_rejections", &T::unhandled_rejections).defaulted(),
      field("outcome", &T::outcome),
  };
};
template <>
struct Describe<code_protocol::Fatal> {
  using T = code_protocol::Fatal;
  static constexpr RecordOpts record{.name = "HostMessage::Fatal", .expect_prefix = "struct variant "};
  static constexpr auto fields = Fields{field("reason", &T::reason)};
};
template <>
struct Describe<code_protocol::HostMessage> {
  static constexpr UnionOpts union_{
      .name = "HostMessage", .style = Tagging::kInternal, .tag = "type"};
  static constexpr auto value = &code_protocol::HostMessage::value;
  // The order follows the alternatives of HostMessage's variant and shows in the error for an
  // unknown tag, which lists the names as they stand here. There is no catch-all, so a type such
  // as "ping" fails the whole message.
  static constexpr std::array variants = {Variant{"ready"}, Variant{"tool_call"},
                                          Variant{"output"}, Variant{"done"}, Variant{"fatal"}};
};

}  // namespace brelm::serde
