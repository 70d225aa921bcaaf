// Readers and writers of the client-facing records: the web-API session
// records and results (web_api.h), the request records (session_requests.h,
// admin_requests.h), the envelopes (RpcRequest, StreamOpen, StreamCancel),
// the multiplexer's frames with the session header and event record
// (mux_frames.h; the frames also from text) and the shared records clients
// receive inside values (token usage, tool and web results, content
// blocks, queue items, the enumerations).
//
// They are instantiated once, in this component, for the records listed in
// records_*.cc and sdk.cc (requests and envelopes without `record_value`:
// they never travel inside a value); a type that is not listed there fails
// to link. Code that reads or writes these records calls these instead of
// expanding the mapper in its own translation unit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "protocol/web_api.h"
#include "serde/error.h"

namespace brelm::protocol {

// From a JSON value (a call's `args`, a frame's `params`): an object by its
// keys, or an array of the members in declared order. An error below the
// root has the failing member's path (params_fault tells it).
template <class T>
serde::Result<T> parse_record(const json::Value& v);

// A request's fault as a client is told it: "member `content_blocks[0].text`:
// invalid type: ..." for a member, the reader's message for the request
// itself ("missing field `session_id`", "invalid type: null, ...").
std::string params_fault(const serde::Error& error);

// From JSON text, errors with their line and column: the envelopes read off
// the wire (RpcRequest, StreamOpen, StreamCancel).
template <class T>
serde::Result<T> parse_record_text(std::string_view text);

// Compact JSON text, members in declared order: the canonical form.
template <class T>
std::string write_record(const T& v);

// A JSON value: wherever it is written, the members of every object go out
// in ascending key order (the form of RPC results and multiplexer frames).
template <class T>
json::Value record_value(const T& v);

// ---- member writers of result objects ------------------------------------------

// Inserts `items`: one summary object per record, in the list's order
// (session/list and session/search, RPC and SDK alike).
void write_session_summary_items(json::Object& out, const std::vector<SessionSummary>& summaries);

// Inserts `jobs`, also when the list is empty (the jobs frames of the
// control stream); a summary leaves it out itself when it has no jobs.
void write_jobs_field(json::Object& out, const std::vector<SessionJob>& jobs);

// Inserts `projections` holding the baseline (`cursor`, `projections`).
void write_projections_field(json::Object& out, const SessionProjectionBaseline& baseline);

}  // namespace brelm::protocol
