/*
 * Turns JSON payloads and replies into the state of the terminal UI's dialogs, and a question
 * dialog's state back into the JSON that answers it. Key actions on a question dialog work on the
 * question at `current` and the option at `cursor`; they keep marks and typed text in maps keyed
 * by question id, which answer() reads at the end. Options are marked by index and become labels
 * only there, so the questions and their options must keep their order once built. Approval
 * arguments are sorted for display, while picker items keep the order of the reply. An entry that
 * lacks a needed member is skipped and the rest are still used.
 */
#include "tui/modal.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.h"
#include "tui/internal/lenient.h"
#include "tui/slash.h"

namespace brelm::tui {

using lenient::array_member;
using lenient::string_member;
using lenient::true_member;

// Gives nothing when the id or the array is missing, or when no entry has a question text. A
// returned modal thus holds at least one question, and `current` 0 is valid from the start.
std::optional<QuestionModal> QuestionModal::from_payload(const json::Value& payload) {
  const std::string* question_id = string_member(&payload, "question_id");
  const json::Array* questions = array_member(&payload, "questions");
  if (!question_id || !questions) return std::nullopt;
  QuestionModal modal;
  modal.question_id = *question_id;
  for (std::size_t place = 1; const json::Value& q : *questions) {
    const std::string* id = string_member(&q, "id");
    const std::string* text = string_member(&q, "question");
    // The place advances before an entry without text is skipped, so "#n" counts payload entries,
    // not kept questions: if the first of three has no text and the second has no id, the second
    // becomes "#2".
    const std::size_t n = place++;
    if (!text) continue;
    // A question the model gave no id is asked all the same.
    Question out{id ? *id : fmt::format("#{}", n), id != nullptr, *text, {}, std::nullopt, false};
    if (const json::Array* options = array_member(&q, "options")) {
      for (const json::Value& option : *options) {
        // Options without a label are dropped here, so the indexes in `toggled` and `chosen` count
        // the kept labels, not the payload's options. A question left with no labels becomes a
        // free-text one.
        if (const std::string* label = string_member(&option, "label")) out.options.push_back(*label);
      }
    }
    if (const std::string* header = string_member(&q, "header")) out.header = *header;
    const json::Value* multi = q.find("multi_select");
    // Only a JSON true counts; the string "true" or the number 1 leaves a question of one choice.
    out.multi_select = multi && multi->is_bool() && multi->as_bool();
    modal.questions.push_back(std::move(out));
  }
  if (modal.questions.empty()) return std::nullopt;
  return modal;
}

std::size_t QuestionModal::option_count(std::size_t question) const {
  return question < questions.size() ? questions[question].options.size() : 0;
}

// From the first option this goes to the last option of the question before, so that up retraces
// down. A free-text question has no options and gets cursor 0. At the very first option nothing
// moves.
void QuestionModal::up() {
  if (cursor > 0) {
    --cursor;
  } else if (current > 0) {
    --current;
    const std::size_t n = option_count(current);
    cursor = n > 0 ? n - 1 : 0;
  }
}

void QuestionModal::down() {
  // Written as `cursor + 1 < count` because a count of 0 would wrap if 1 were taken from it. A
  // free-text question fails this test at once, so down leaves it for the next question.
  if (current < questions.size() && cursor + 1 < option_count(current)) {
    ++cursor;
  } else if (current + 1 < questions.size()) {
    ++current;
    cursor = 0;
  }
}

void QuestionModal::toggle() {
  if (current >= questions.size() || !questions[current].multi_select) return;
  std::vector<std::size_t>& picked = toggled[questions[current].id];
  if (auto at = std::find(picked.begin(), picked.end(), cursor); at != picked.end()) {
    picked.erase(at);
  } else {
    // Appended, not sorted in: answer() lists the labels in the order they were toggled. Toggling
    // an option off and on again moves it to the end.
    picked.push_back(cursor);
  }
}

void QuestionModal::choose() {
  if (current >= questions.size()) return;
  const Question& q = questions[current];
  if (q.multi_select || cursor >= q.options.size()) return;
  // Overwrites an earlier choice, so one question never holds two. The highlight stays where it
  // is.
  chosen[q.id] = cursor;
}

std::optional<std::size_t> QuestionModal::unanswered() const {
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const Question& q = questions[i];
    // Multi-select and free-text questions never count as unanswered, since an empty selection or
    // an empty text is a valid answer for them.
    if (!q.multi_select && !q.options.empty() && !chosen.contains(q.id)) return i;
  }
  return std::nullopt;
}

void QuestionModal::type_char(char32_t ch) {
  if (current >= questions.size() || !questions[current].options.empty()) return;
  base::append_utf8(free_text[questions[current].id], ch);
}

void QuestionModal::type_str(std::string_view text) {
  if (current >= questions.size() || !questions[current].options.empty()) return;
  std::string& typed = free_text[questions[current].id];
  // Line breaks and runs of blanks in the text shrink to single spaces. The check for emptiness is
  // made per word, so the first word also gets a space when something was typed before: "a" and
  // then "b  c" gives "a b c".
  for (std::string_view word : base::split_white_space(text)) {
    if (!typed.empty()) typed += ' ';
    typed += word;
  }
}

void QuestionModal::backspace() {
  if (current >= questions.size()) return;
  auto entry = free_text.find(questions[current].id);
  if (entry == free_text.end() || entry->second.empty()) return;
  // Back to the start of the last character.
  std::string& s = entry->second;
  std::size_t last = 0;
  for (std::size_t pos = 0; pos < s.size(); pos += base::utf8_decode_at(s, pos).length) last = pos;
  s.erase(last);
}

json::Value QuestionModal::answer() const {
  json::Array answers;
  for (const Question& q : questions) {
    json::Object a;
    if (q.has_id) {
      a.insert_or_assign("id", json::Value(q.id));
    } else {
      a.insert_or_assign("question", json::Value(q.question));
    }
    json::Array selected;
    // Tested before multi_select: a question without options is answered by its text even when it
    // is marked multi-select. "custom" is then sent even if nothing was typed, as an empty string.
    if (q.options.empty()) {
      auto typed = free_text.find(q.id);
      a.insert_or_assign("custom", json::Value(typed != free_text.end() ? typed->second : ""));
    } else if (q.multi_select) {
      if (auto picked = toggled.find(q.id); picked != toggled.end()) {
        for (std::size_t i : picked->second) {
          if (i < q.options.size()) selected.emplace_back(q.options[i]);
        }
      }
    } else if (auto choice = chosen.find(q.id); choice != chosen.end() && choice->second < q.options.size()) {
      selected.emplace_back(q.options[choice->second]);
    }
    a.insert_or_assign("selected", json::Value(std::move(selected)));
    answers.emplace_back(std::move(a));
  }
  return json::Value(json::Object{{"answers", json::Value(std::move(answers))}});
}

namespace {

// Where an argument stands in the approval dialog: what the call acts on
// first, then the escalation it asks for and why, then the rest, long
// texts last.
int field_rank(std::string_view key, std::string_view text) {
  static constexpr std::string_view kActsOn[] = {"command", "cmd",  "file_path", "path", "paths",
                                                 "url",     "urls", "workdir",   "cwd",  "pattern"};
  for (std::size_t i = 0; i < std::size(kActsOn); ++i) {
    // Returns before the length test below, so a long or multi-line command still comes first.
    // Ranks here run from 0 to 9, in the order of the table.
    if (key == kActsOn[i]) return static_cast<int>(i);
  }
  if (key == "sandbox_permissions") return 100;
  if (key == "justification") return 101;
  constexpr std::size_t kLongText = 120;
  // The size is in bytes: 120 on one line still ranks 200, 121 ranks 300.
  if (text.find('\n') != std::string_view::npos || text.size() > kLongText) return 300;
  return 200;
}

std::string field_text(const json::Value& value) {
  if (const std::string* s = value.if_string()) return *s;
  return value.pretty();
}

}  // namespace

std::vector<ApprovalField> approval_fields(const json::Value& arguments) {
  std::vector<ApprovalField> fields;
  const json::Object* object = arguments.if_object();
  if (!object) {
    if (!arguments.is_null()) fields.push_back(ApprovalField{"", field_text(arguments)});
    return fields;
  }
  for (const auto& [key, value] : *object) fields.push_back(ApprovalField{key, field_text(value)});
  // Must be stable: arguments of equal rank, such as all short unlisted ones, keep the order in
  // which the object yields them.
  std::stable_sort(fields.begin(), fields.end(), [](const ApprovalField& a, const ApprovalField& b) {
    return field_rank(a.key, a.text) < field_rank(b.key, b.text);
  });
  return fields;
}

std::optional<ApprovalModal> ApprovalModal::from_payload(const json::Value& payload) {
  const std::string* approval_id = string_member(&payload, "approval_id");
  if (!approval_id) return std::nullopt;
  ApprovalModal modal;
  modal.approval_id = *approval_id;
  const std::string* tool = string_member(&payload, "tool_name");
  modal.tool_name = tool ? *tool : "tool";
  if (const std::string* place = string_member(&payload, "kept_place")) modal.kept_place = *place;
  if (const json::Value* arguments = payload.find("arguments")) {
    modal.arguments = arguments->pretty();
    // A call whose arguments came as JSON text shows them as its fields.
    if (const std::string* text = arguments->if_string()) {
      auto parsed = json::Value::parse(*text);
      // Text that does not parse is still shown, as one field without a key.
      modal.fields = approval_fields(parsed.ok() ? *parsed : *arguments);
    } else {
      modal.fields = approval_fields(*arguments);
    }
  }
  return modal;
}

namespace {

// "just now", "5 min ago", "3 h ago", "2 d ago".
std::string age(int64_t then_ms, int64_t now_ms) {
  // A time ahead of `now`, as when two clocks differ, counts as 0 minutes and reads "just now".
  const int64_t minutes = std::max<int64_t>(now_ms - then_ms, 0) / 60'000;
  if (minutes < 1) return "just now";
  if (minutes < 60) return fmt::format("{} min ago", minutes);
  // Hours run up to 47, and days start at 2: 119 minutes is "1 h ago", 2880 minutes is "2 d ago".
  if (minutes < 48 * 60) return fmt::format("{} h ago", minutes / 60);
  return fmt::format("{} d ago", minutes / (24 * 60));
}

std::optional<int64_t> millis_member(const json::Value* item, std::string_view key) {
  const json::Value* v = item->find(key);
  if (!v) return std::nullopt;
  if (v->is_i64()) return v->as_i64();
  // A number above INT64_MAX counts as absent, since the cast could not keep its value.
  if (v->is_u64() && v->as_u64() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v->as_u64());
  return std::nullopt;
}

}  // namespace

PickerModal PickerModal::sessions(const json::Value& reply, std::optional<base::WallTime> now,
                                  const std::optional<std::string>& current) {
  PickerModal picker;
  const json::Array* items = array_member(&reply, "items");
  if (!items) return picker;
  for (const json::Value& item : *items) {
    const std::string* id = string_member(&item, "session_id");
    if (!id) continue;
    const std::string* title = string_member(&item, "title");
    std::vector<std::string> parts;
    std::optional<int64_t> changed = millis_member(&item, "updated_at");
    // A session without a usable change time is dated by its creation; with neither, or without
    // `now`, the label starts at the title.
    if (!changed) changed = millis_member(&item, "created_at");
    if (now && changed) parts.push_back(age(*changed, base::unix_millis(*now)));
    parts.push_back(title && !title->empty() ? *title : "untitled");
    if (const json::Value* turns = item.find("turns"); turns && turns->is_u64()) {
      parts.push_back(fmt::format("{} turn{}", turns->as_u64(), turns->as_u64() == 1 ? "" : "s"));
    }
    if (const std::string* prompt = string_member(&item, "first_prompt"); prompt && !prompt->empty()) {
      parts.push_back(*prompt);
    }
    std::string label;
    for (const std::string& part : parts) label += (label.empty() ? "" : " \u00b7 ") + part;
    // A session that runs a turn now (in this server) says so first.
    if (true_member(&item, "awaiting_approval")) {
      label = "\u26a0 waits for your approval \u00b7 " + label;
    } else if (true_member(&item, "running")) {
      label = "\u25cf running \u00b7 " + label;
    }
    if (current && *current == *id) label += "  (this session)";
    picker.items.push_back(PickerItem{*id, std::move(label)});
  }
  return picker;
}

PickerModal PickerModal::models(const json::Value& reply, const std::optional<std::string>& current) {
  PickerModal picker;
  std::string default_provider;
  std::string default_model;
  if (const json::Value* d = reply.find("default")) {
    if (const std::string* p = string_member(d, "provider")) default_provider = *p;
    if (const std::string* m = string_member(d, "model")) default_model = *m;
  }
  const json::Array* groups = array_member(&reply, "groups");
  if (!groups) return picker;
  for (const json::Value& group : *groups) {
    if (!group.is_object()) continue;
    const std::string* gid = string_member(&group, "id");
    const std::string group_id = gid ? *gid : std::string();
    const json::Array* models = array_member(&group, "models");
    if (!models) continue;
    for (const json::Value& model : *models) {
      const std::string* id = string_member(&model, "id");
      if (!id) continue;
      const std::string* name = string_member(&model, "name");
      std::string label = name ? *name + " (" + group_id + ")" : *id;
      // The check for an empty provider keeps a group without an id, whose `group_id` is also
      // empty, from matching a default that names no provider.
      if (!default_provider.empty() && default_provider == group_id && default_model == *id) {
        label += "  \u00b7 default";
      }
      std::string value = group_id + "/" + *id;
      // Compared before `value` is moved into the item below. A model that is both gets both
      // marks, default first.
      if (current && *current == value) label += "  \u00b7 current";
      picker.items.push_back(PickerItem{std::move(value), std::move(label)});
    }
  }
  return picker;
}

// A new kind of dialog counts as opened by the user until it is named here.
bool opens_unasked(const Modal& m) {
  return std::holds_alternative<Modal::Question>(m.value) || std::holds_alternative<Modal::Approval>(m.value);
}

std::vector<std::pair<std::string, std::string>> help_rows() {
  std::vector<std::pair<std::string, std::string>> rows = {
      {"Enter", "send message"},
      {"Shift+Enter Ctrl+J", "new line (Alt+Enter too)"},
      {"Up/Down (empty)", "browse this session's input history"},
      {"Esc", "clear the input (\u2191 brings it back), close the / list, dismiss a question"},
      {"Esc \u00d72 (running)", "interrupt the turn; the input stays"},
      {"Enter (empty)", "send the prompts waiting since an interrupt (Ctrl+X drops them)"},
      {"Ctrl+A/E Alt+B/F", "start / end of line, word back / forward"},
      {"Ctrl+K/U/W", "delete to end / to start / the word before"},
      {"PgUp/PgDn, wheel", "scroll the transcript (End or G: newest)"},
      {"Ctrl+O", "verbose (tool args + reasoning)"},
      {"Ctrl+L", "redraw the whole screen"},
      {"Ctrl+Z", "suspend (fg resumes)"},
      {"Ctrl+C \u00d72", "exit (Ctrl+D immediate)"},
  };
  // Taken from the command table, so a new slash command appears in the help without a change
  // here.
  for (const SlashCommand& c : slash_commands()) {
    rows.emplace_back("/" + std::string(c.name), c.description);
  }
  return rows;
}

}  // namespace brelm::tui
