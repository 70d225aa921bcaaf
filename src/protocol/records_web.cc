// Readers and writers of the web-API records, their request members and
// the member writers of result objects.
#include "protocol/internal/records_impl.h"
#include "protocol/prompt.h"
#include "protocol/ready_signal.h"
#include "protocol/session.h"
#include "protocol/web_api.h"

namespace brelm::protocol {

// The enumerations and small unions are listed beside the records because they too are read and
// written on their own.
BRELM_CLIENT_RECORD(SessionSummary);
BRELM_CLIENT_RECORD(SessionJob);
BRELM_CLIENT_RECORD(SessionListPage);
BRELM_CLIENT_RECORD(SessionProjectionBaseline);
BRELM_CLIENT_RECORD(SessionQueuedItem);
BRELM_CLIENT_RECORD(Attachment);
BRELM_CLIENT_RECORD(SkillEntry);
BRELM_CLIENT_RECORD(FileReferenceCandidate);
BRELM_CLIENT_RECORD(WorkspaceBrowseEntry);
BRELM_CLIENT_RECORD(CredentialsListRecordsEntry);
BRELM_CLIENT_RECORD(ApproveDecision);
BRELM_CLIENT_RECORD(QueueAction);
BRELM_CLIENT_RECORD(SessionAddress);
BRELM_CLIENT_RECORD(PromptDelivery);
BRELM_CLIENT_RECORD(CredentialTarget);
// The list type is registered as a whole, so a prompt's content can be converted in one call.
BRELM_CLIENT_RECORD(std::vector<PromptContentPart>);
// The ready signal goes out as a line of text and never inside a value, hence the request macro.
BRELM_REQUEST_RECORD(ReadySignal);
template serde::Result<ReadySignal> parse_record_text<ReadySignal>(std::string_view);
template serde::Result<Attachment> parse_record_text<Attachment>(std::string_view);
// The spawner's view is only read, so it has a text reader and no writer here.
template serde::Result<ReadyLine> parse_record_text<ReadyLine>(std::string_view);

// An empty list gives `"items":[]`, and an earlier `items` is replaced.
void write_session_summary_items(json::Object& out, const std::vector<SessionSummary>& summaries) {
  out.insert_or_assign("items", serde::to_value(summaries));
}

void write_jobs_field(json::Object& out, const std::vector<SessionJob>& jobs) {
  out.insert_or_assign("jobs", serde::to_value(jobs));
}

// The baseline has a `projections` member of its own, so the data ends up one level deeper, under
// `projections.projections`, with `cursor` beside it.
void write_projections_field(json::Object& out, const SessionProjectionBaseline& baseline) {
  out.insert_or_assign("projections", serde::to_value(baseline));
}

}  // namespace brelm::protocol
