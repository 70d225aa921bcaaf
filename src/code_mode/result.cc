/*
 * Shapes a finished cell's data into a JSON record that fits a byte budget, then turns such a
 * record into text. build_canonical takes its CellResult apart and adds the parts in stages;
 * before each large part it renders the record so far and treats what is left of the budget as
 * room. Sizes therefore come from render itself, so a change to the text's headings or separators
 * also changes how much gets cut. The functions share no mutable state, and render looks members
 * up by key and type, so it does not depend on build_canonical having made the record.
 */
#include "code_mode/result.h"

#include <algorithm>

#include "base/utf8.h"
#include "json/writer.h"

namespace brelm::code_mode {

namespace {

constexpr std::string_view kStepsHeader =
    "Tool calls made before the failure (their effects are not undone):";

// Rounds up: 0 bytes give 0 tokens, 1 to 4 give 1, and 5 give 2.
uint64_t tokens_of(uint64_t bytes) { return (bytes + 3) / 4; }

// The next character boundary at or after `pos`.
std::size_t ceil_char_boundary(std::string_view text, std::size_t pos) {
  while (pos < text.size() && !base::is_char_boundary(text, pos)) ++pos;
  return std::min(pos, text.size());
}

// The pointer refers into `o` and is null both for a missing key and for a member that is not a
// string.
const std::string* string_member(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? v->if_string() : nullptr;
}

json::Value step_value(const StepInfo& s) {
  return json::Value(json::Object{{"duration_ms", json::Value(s.duration_ms)},
                                  {"outcome", json::Value(s.outcome)},
                                  {"tool", json::Value(s.tool)}});
}

// Measures the rendered text, not the JSON form, and copies the whole record on each call.
std::size_t render_length(const json::Object& record) {
  return render(json::Value(record)).size();
}

}  // namespace

std::string_view cell_status_name(CellStatus status) {
  switch (status) {
    case CellStatus::kCompleted: return "completed";
    case CellStatus::kPromoted: return "promoted";
    case CellStatus::kFailed: return "failed";
  }
  return "failed";
}

// The marker's 15 bytes come on top of the limit, so a capped text can reach 4,111 bytes.
std::string cap_text(std::string text) {
  if (text.size() <= kCapTextBytes) return text;
  text.resize(base::floor_char_boundary(text, kCapTextBytes));
  text += "... [truncated]";
  return text;
}

json::Value build_canonical(CellResult result, uint32_t budget_tokens) {
  // Widened before multiplying, since a 32-bit product would wrap from 2^30 tokens on.
  const uint64_t budget = uint64_t{budget_tokens} * 4;
  json::Object record;
  record.insert_or_assign("status", json::Value(cell_status_name(result.status)));
  // Empty output and null value are placeholders: render skips both, so the stages below measure
  // the record without them, and a part that stays absent still has its key.
  record.insert_or_assign("output", json::Value(""));
  record.insert_or_assign("value", json::Value());
  json::Array warnings;
  warnings.reserve(result.warnings.size());
  for (std::string& w : result.warnings) warnings.emplace_back(cap_text(std::move(w)));
  record.insert_or_assign("warnings", json::Value(std::move(warnings)));
  if (result.job_id) record.insert_or_assign("job_id", json::Value(std::move(*result.job_id)));
  if (result.cell_id) record.insert_or_assign("cell_id", json::Value(std::move(*result.cell_id)));
  if (result.error) {
    json::Object error{{"kind", json::Value(std::move(result.error->kind))},
                       {"message", json::Value(cap_text(std::move(result.error->message)))}};
    if (result.error->stack) {
      error.insert_or_assign("stack", json::Value(cap_text(std::move(*result.error->stack))));
    }
    record.insert_or_assign("error", json::Value(std::move(error)));
  }

  // The value, against the record without steps and output.
  if (!result.value.is_null()) {
    // Error and warnings are already in and count here. With neither, the 11 bytes of "(no
    // output)" count: a 308-byte budget leaves a room of 297.
    const uint64_t length = render_length(record);
    const uint64_t room = budget > length ? budget - length : 0;
    std::string text =
        result.value.is_string() ? result.value.as_string() : json::to_string(result.value);
    if (text.size() <= room) {
      record.insert_or_assign("value", std::move(result.value));
    } else {
      // The cut stops 40 bytes short of the room, and a room under 40 keeps no text, as the
      // unsigned subtraction would wrap. A room of 297 keeps 257 of 1,000 one-byte characters and
      // reports the other 743 bytes as 186 tokens.
      const std::size_t cut = base::floor_char_boundary(text, room < 40 ? 0 : room - 40);
      const uint64_t omitted = tokens_of(text.size() - cut);
      text.resize(cut);
      text += "[... value truncated: " + std::to_string(omitted) + " tokens omitted ...]";
      record.insert_or_assign("value", json::Value(std::move(text)));
      record.insert_or_assign("value_truncated", json::Value(true));
    }
  }

  // The steps: the newest that fit, at most 50.
  if (!result.steps.empty()) {
    // Index of the oldest step in the window; 120 steps start at 70.
    std::size_t first = result.steps.size() > kMaxResultSteps ? result.steps.size() - kMaxResultSteps : 0;
    for (;;) {
      json::Array window;
      window.reserve(result.steps.size() - first);
      for (std::size_t i = first; i < result.steps.size(); ++i) {
        window.push_back(step_value(result.steps[i]));
      }
      const bool empty = window.empty();
      record.insert_or_assign("steps", json::Value(std::move(window)));
      // Set before measuring, because the line that reports omitted calls takes up budget too.
      record.insert_or_assign("steps_omitted", json::Value(uint64_t{first}));
      if (render_length(record) <= budget) {
        // render writes nothing for a count of 0, so dropping the key leaves the measured length
        // valid.
        if (first == 0) record.erase("steps_omitted");
        break;
      }
      // Nothing is left to drop, so the empty window stays even over budget; this also ends the
      // loop.
      if (empty) break;
      ++first;
    }
  }

  // The output, against everything else.
  if (!result.output.empty()) {
    // The 4 extra bytes cover the two line feeds render puts after the output when another part
    // follows.
    const uint64_t length = render_length(record) + 4;
    const uint64_t room = budget > length ? budget - length : 0;
    std::string& output = result.output;
    if (output.size() <= room) {
      record.insert_or_assign("output", json::Value(std::move(output)));
    } else {
      // 48 bytes are set aside for the marker, which takes 27 plus the digits of its count. With
      // less room than that, the marker alone is kept.
      const uint64_t usable = room < 48 ? 0 : room - 48;
      const uint64_t head_plan = usable * 7 / 10;
      const std::size_t head_end = base::floor_char_boundary(output, head_plan);
      const uint64_t tail_plan = usable - head_plan;
      std::size_t tail_start = output.size() > tail_plan ? output.size() - tail_plan : 0;
      // Rounds forward, so the tail can only shrink, and never starts inside the head.
      tail_start = ceil_char_boundary(output, std::max(tail_start, head_end));
      const uint64_t kept = head_end + (output.size() - tail_start);
      const uint64_t omitted = tokens_of(tail_start - head_end);
      std::string cut;
      cut.reserve(kept + 48);
      cut.append(output, 0, head_end);
      cut += "\n[... " + std::to_string(omitted) + " tokens omitted ...]\n";
      cut.append(output, tail_start, std::string::npos);
      record.insert_or_assign(
          "truncated", json::Value(json::Object{{"kept_tokens", json::Value(tokens_of(kept))},
                                                {"original_tokens",
                                                 json::Value(tokens_of(output.size()))}}));
      record.insert_or_assign("output", json::Value(std::move(cut)));
    }
  }
  return json::Value(std::move(record));
}

std::string render(const json::Value& value) {
  const json::Object* record = value.if_object();
  if (!record) return "(no output)";
  std::vector<std::string> parts;
  bool has_content = false;

  if (const std::string* output = string_member(*record, "output"); output && !output->empty()) {
    // Output made of line feeds alone becomes an empty part but still counts as content, so "(no
    // output)" does not appear.
    std::string_view text = *output;
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    parts.emplace_back(text);
    has_content = true;
  }
  if (const json::Value* v = record->find("value"); v && !v->is_null()) {
    parts.push_back("Result:\n" + (v->is_string() ? v->as_string() : json::to_string(*v)));
    has_content = true;
  }
  if (const json::Value* e = record->find("error"); e && e->is_object()) {
    const json::Object& error = e->as_object();
    const std::string* kind = string_member(error, "kind");
    const std::string* message = string_member(error, "message");
    std::string part = "Error (" + (kind ? *kind : std::string("error")) + "): " +
                       (message ? *message : std::string());
    if (const std::string* stack = string_member(error, "stack"); stack && !stack->empty()) {
      part += "\n" + *stack;
    }
    parts.push_back(std::move(part));
    has_content = true;
  }
  // Steps leave has_content alone: calls without output, value or error still get "(no output)" in
  // front.
  if (const json::Value* s = record->find("steps"); s && s->is_array()) {
    uint64_t omitted = 0;
    if (const json::Value* o = record->find("steps_omitted"); o && o->is_u64()) omitted = o->as_u64();
    const json::Array& steps = s->as_array();
    if (!steps.empty() || omitted > 0) {
      std::string part(kStepsHeader);
      if (omitted > 0) part += "\n- ... " + std::to_string(omitted) + " earlier call(s) not shown";
      for (const json::Value& step : steps) {
        const json::Object* fields = step.if_object();
        const std::string* tool = fields ? string_member(*fields, "tool") : nullptr;
        const std::string* outcome = fields ? string_member(*fields, "outcome") : nullptr;
        uint64_t duration = 0;
        if (const json::Value* d = fields ? fields->find("duration_ms") : nullptr; d && d->is_u64()) {
          duration = d->as_u64();
        }
        part += "\n- " + (tool ? *tool : std::string("?")) + " -> " +
                (outcome ? *outcome : std::string("?")) + " (" + std::to_string(duration) + " ms)";
      }
      parts.push_back(std::move(part));
    }
  }
  if (!has_content) parts.insert(parts.begin(), "(no output)");
  if (const json::Value* w = record->find("warnings"); w && w->is_array()) {
    std::string part;
    for (const json::Value& item : w->as_array()) {
      if (const std::string* text = item.if_string()) {
        // The heading goes in with the first string found, so a list without strings adds no
        // section.
        part += part.empty() ? "\nWarnings:\n- " : "\n- ";
        part += *text;
      }
    }
    if (!part.empty()) parts.push_back(std::move(part));
  }

  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += parts[i];
  }
  return out;
}

// Output, value and steps stay empty, so nothing here is cut to the budget; only cap_text limits
// the message.
std::pair<json::Value, bool> failed_cell_result(std::string cell_id, std::string kind,
                                                std::string message, uint32_t budget_tokens) {
  CellResult result;
  result.status = CellStatus::kFailed;
  result.cell_id = std::move(cell_id);
  result.error = CellError{std::move(kind), std::move(message), std::nullopt};
  return {build_canonical(std::move(result), budget_tokens), true};
}

}  // namespace brelm::code_mode
