/*
 * Builds one JSON object from a compact trace by letting the record writers append text and
 * parsing that text back into values. The session, each turn and the summary take this path in
 * turn through one shared string buffer. The session object then gets the identity members set on
 * top of what its writer gave. If any piece fails to parse as an object, the whole result is null,
 * not a partial reply.
 */
#include "trace/reply.h"

#include <optional>
#include <string>
#include <utility>

#include "trace/behavior_records.h"
#include "trace/compact.h"

namespace brelm::trace {
namespace {

// The value of one object that a record writer appended to `text`.
template <class Write>
std::optional<json::Value> written_object(std::string& text, Write&& write) {
  // The writers append, so text left from the previous object would make the parse see two objects
  // in a row.
  text.clear();
  write(text);
  auto value = json::Value::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

json::Object device_object(const protocol::ClientIdentity& d) {
  json::Object out{{"installation_id", d.installation_id},
                   {"os", d.os},
                   {"cpu_arch", d.cpu_arch},
                   {"product", d.product},
                   {"product_version", d.product_version}};
  if (d.deployment_label) out.insert_or_assign("deployment_label", *d.deployment_label);
  return out;
}

}  // namespace

json::Value trace_reply_value(const CompactTrace& trace) {
  std::string text;
  std::optional<json::Value> session = written_object(
      text, [&](std::string& out) { write_session_opened_body(out, trace.session); });
  if (!session) return {};
  json::Object& block = session->as_object();
  // These members are set after the parse, so they replace any of the same name that the writer
  // produced.
  if (trace.session.session_id) {
    block.insert_or_assign("session_id", trace.session.session_id->to_string());
  }
  block.insert_or_assign("root_session_id", trace.session.root_session_id);
  if (trace.session.initialized) block.insert_or_assign("initialized", true);
  block.insert_or_assign("device", device_object(trace.session.identity));

  json::Object out;
  out.insert_or_assign("snapshot_as_of", iso(trace.snapshot_as_of));
  out.insert_or_assign("session", std::move(*session));
  if (!trace.turns.empty()) {
    json::Array turns;
    turns.reserve(trace.turns.size());
    for (const TraceTurn& turn : trace.turns) {
      std::optional<json::Value> one =
          written_object(text, [&](std::string& o) { write_turn(o, turn); });
      // One unreadable turn drops the whole reply; skipping it would shift the later turns.
      if (!one) return {};
      turns.push_back(std::move(*one));
    }
    out.insert_or_assign("turns", std::move(turns));
  }
  std::optional<json::Value> summary =
      written_object(text, [&](std::string& o) { write_summary(o, trace.summary); });
  if (!summary) return {};
  out.insert_or_assign("summary", std::move(*summary));
  return out;
}

}  // namespace brelm::trace
