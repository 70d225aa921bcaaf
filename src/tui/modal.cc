#include "tui/modal.h"

#include <algorithm>

#include "base/utf8.h"
#include "tui/internal/lenient.h"
#include "tui/slash.h"

namespace brelm::tui {

using lenient::array_member;
using lenient::string_member;

std::optional<QuestionModal> QuestionModal::from_payload(const json::Value& payload) {
  const std::string* question_id = string_member(&payload, "question_id");
  const json::Array* questions = array_member(&payload, "questions");
  if (!question_id || !questions) return std::nullopt;
  QuestionModal modal;
  modal.question_id = *question_id;
  for (const json::Value& q : *questions) {
    const std::string* id = string_member(&q, "id");
    const std::string* text = string_member(&q, "question");
    if (!id || !text) continue;
    Question out{*id, *text, {}, std::nullopt, false};
    if (const json::Array* options = array_member(&q, "options")) {
      for (const json::Value& option : *options) {
        if (const std::string* label = string_member(&option, "label")) out.options.push_back(*label);
      }
    }
    if (const std::string* header = string_member(&q, "header")) out.header = *header;
    const json::Value* multi = q.find("multi_select");
    out.multi_select = multi && multi->is_bool() && multi->as_bool();
    modal.questions.push_back(std::move(out));
  }
  if (modal.questions.empty()) return std::nullopt;
  return modal;
}

std::size_t QuestionModal::option_count(std::size_t question) const {
  return question < questions.size() ? questions[question].options.size() : 0;
}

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
    picked.push_back(cursor);
  }
}

void QuestionModal::type_char(char32_t ch) {
  if (current >= questions.size() || !questions[current].options.empty()) return;
  base::append_utf8(free_text[questions[current].id], ch);
}

void QuestionModal::type_str(std::string_view text) {
  if (current >= questions.size() || !questions[current].options.empty()) return;
  std::string& typed = free_text[questions[current].id];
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
  const std::string* current_id = current < questions.size() ? &questions[current].id : nullptr;
  for (const Question& q : questions) {
    json::Object a;
    a.insert_or_assign("id", json::Value(q.id));
    json::Array selected;
    if (q.options.empty()) {
      auto typed = free_text.find(q.id);
      a.insert_or_assign("custom", json::Value(typed != free_text.end() ? typed->second : ""));
    } else if (q.multi_select) {
      if (auto picked = toggled.find(q.id); picked != toggled.end()) {
        for (std::size_t i : picked->second) {
          if (i < q.options.size()) selected.emplace_back(q.options[i]);
        }
      }
    } else {
      const bool is_current = current_id && *current_id == q.id && cursor < q.options.size();
      selected.emplace_back(q.options[is_current ? cursor : 0]);
    }
    a.insert_or_assign("selected", json::Value(std::move(selected)));
    answers.emplace_back(std::move(a));
  }
  return json::Value(json::Object{{"answers", json::Value(std::move(answers))}});
}

std::optional<ApprovalModal> ApprovalModal::from_payload(const json::Value& payload) {
  const std::string* approval_id = string_member(&payload, "approval_id");
  if (!approval_id) return std::nullopt;
  ApprovalModal modal;
  modal.approval_id = *approval_id;
  const std::string* tool = string_member(&payload, "tool_name");
  modal.tool_name = tool ? *tool : "tool";
  if (const json::Value* arguments = payload.find("arguments")) modal.arguments = arguments->pretty();
  return modal;
}

PickerModal PickerModal::sessions(const json::Value& reply) {
  PickerModal picker;
  const json::Array* items = array_member(&reply, "items");
  if (!items) return picker;
  for (const json::Value& item : *items) {
    const std::string* id = string_member(&item, "session_id");
    if (!id) continue;
    const std::string* title = string_member(&item, "title");
    picker.items.push_back(PickerItem{*id, title && !title->empty() ? *title : "untitled"});
  }
  return picker;
}

PickerModal PickerModal::models(const json::Value& reply) {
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
      if (!default_provider.empty() && default_provider == group_id && default_model == *id) {
        label += "  \u00b7 default";
      }
      picker.items.push_back(PickerItem{group_id + "/" + *id, std::move(label)});
    }
  }
  return picker;
}

std::vector<std::pair<std::string, std::string>> help_rows() {
  std::vector<std::pair<std::string, std::string>> rows = {
      {"Enter", "send message \u00b7 Ctrl+J newline"},
      {"Up/Down (empty)", "browse input history"},
      {"Esc \u00d72", "interrupt the running turn"},
      {"Ctrl+C \u00d72", "exit (Ctrl+D immediate)"},
      {"Ctrl+O", "verbose (tool args + reasoning)"},
      {"Ctrl+L", "redraw"},
  };
  for (const SlashCommand& c : slash_commands()) {
    rows.emplace_back("/" + std::string(c.name), c.description);
  }
  return rows;
}

}  // namespace brelm::tui
