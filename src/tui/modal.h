// The dialogs laid over the terminal UI: a question the agent asks, a tool
// call waiting for approval, the session and model pickers, and help. This
// is what each holds, how it is built from its JSON payload and what it
// answers; the key routing is keys.h, the look the view's.
//
// Payloads are read leniently: a member of the wrong JSON kind counts as
// absent; a payload without what a dialog needs opens nothing.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "json/value.h"

namespace brelm::tui {

struct Question {
  // The question's "id"; one the payload did not give is "#" and its
  // place (1-based), answered by its text instead (`has_id` false).
  std::string id;
  bool has_id = true;
  std::string question;
  std::vector<std::string> options;  // labels; none for a free-text question
  std::optional<std::string> header;
  bool multi_select = false;
  friend bool operator==(const Question&, const Question&) = default;
};

struct QuestionModal {
  std::string question_id;
  std::vector<Question> questions;  // at least one
  std::map<std::string, std::string> free_text;         // question id -> typed answer
  std::map<std::string, std::vector<std::size_t>> toggled;  // question id -> options, in toggle order
  // Question id -> the option chosen, for questions of one choice. Each
  // keeps its own, and none is chosen for the user: a question answered
  // is one whose option the user marked.
  std::map<std::string, std::size_t> chosen;
  std::size_t current = 0;  // the current question
  std::size_t cursor = 0;   // the highlighted option of the current question

  // From a "user_question" payload: {"question_id","questions":[{"id",
  // "question","options":[{"label"}],"header","multi_select"}]}.
  static std::optional<QuestionModal> from_payload(const json::Value& payload);

  void up();
  // The highlight to the next option, then to the next question.
  void down();
  // Multi-select questions only: the highlighted option in or out.
  void toggle();
  // Questions of one choice only: the highlighted option becomes its
  // choice.
  void choose();
  // The first question of one choice with nothing chosen yet.
  std::optional<std::size_t> unanswered() const;
  // Free-text questions only.
  void type_char(char32_t ch);
  // Free-text questions only: the words of `text`, each after one space.
  void type_str(std::string_view text);
  void backspace();
  // {"answers":[{"id","selected":[labels],"custom"?}...]}: each
  // question's own choice, toggled options or typed text ("selected" []
  // for a question of one choice nothing was chosen for).
  json::Value answer() const;

  friend bool operator==(const QuestionModal&, const QuestionModal&) = default;

 private:
  std::size_t option_count(std::size_t question) const;
};

// One argument of a tool call as the approval dialog shows it.
struct ApprovalField {
  std::string key;   // empty when the arguments are no object
  std::string text;  // a string as it is, any other value as indented JSON
  friend bool operator==(const ApprovalField&, const ApprovalField&) = default;
};

// A tool call waiting for the user's decision. The dialog shows every
// argument, wrapped, and scrolls when they do not fit; the call is allowed
// only once every line has been on screen (what was drawn is the view's
// record, ViewFigures), so that nothing is approved that was not shown.
struct ApprovalModal {
  std::string approval_id;
  std::string tool_name;
  std::string arguments;  // indented JSON text, or empty
  // The arguments in the order shown: what the call acts on first (paths,
  // commands, URLs), then the sandbox escalation and its justification,
  // then the others, long texts (a file's content) last.
  std::vector<ApprovalField> fields = {};
  // What the call reaches that only the user changes, as the request
  // says it ("~/.ssh/config is in a credential place, ..."); empty for none.
  std::string kept_place = {};
  std::size_t scroll = 0;  // the first content line shown
  bool asked_early = false;  // "y" came before every line was shown
  // Its place among the approvals the current step asked for (1 for the
  // first; 0 when not known, as for one asked before the client came).
  std::size_t in_step = 0;

  // From an "approval_request" payload: {"approval_id","tool_name","arguments","kept_place"?}.
  static std::optional<ApprovalModal> from_payload(const json::Value& payload);

  friend bool operator==(const ApprovalModal&, const ApprovalModal&) = default;
};

// The fields of a tool call's arguments in the order the dialog shows them.
std::vector<ApprovalField> approval_fields(const json::Value& arguments);

struct PickerItem {
  std::string value;  // what choosing it returns
  std::string label;  // what is shown
  friend bool operator==(const PickerItem&, const PickerItem&) = default;
};

struct PickerModal {
  std::vector<PickerItem> items;
  std::size_t selected = 0;

  // From the "session/list" reply value: one item per session, by id,
  // labelled so that sessions tell apart: how long ago it changed (with
  // `now`), its title ("untitled" without one), its turns and its first
  // prompt ("5 min ago · Files · 2 turns · find the notes"); the session
  // `current` ends with "  (this session)".
  static PickerModal sessions(const json::Value& reply, std::optional<base::WallTime> now = std::nullopt,
                              const std::optional<std::string>& current = std::nullopt);
  // From the "llm/models/list" reply value: one item per model,
  // "provider/model", the default marked, and `current` (the session's
  // "provider/model") marked "  · current".
  static PickerModal models(const json::Value& reply, const std::optional<std::string>& current = std::nullopt);

  friend bool operator==(const PickerModal&, const PickerModal&) = default;
};

struct Modal {
  struct Question {
    QuestionModal dialog;
    friend bool operator==(const Question&, const Question&) = default;
  };
  struct Approval {
    ApprovalModal dialog;
    friend bool operator==(const Approval&, const Approval&) = default;
  };
  struct SessionPicker {
    PickerModal picker;
    friend bool operator==(const SessionPicker&, const SessionPicker&) = default;
  };
  struct ModelPicker {
    PickerModal picker;
    friend bool operator==(const ModelPicker&, const ModelPicker&) = default;
  };
  // Scrolls when its rows do not fit (a low or narrow terminal).
  struct Help {
    std::size_t scroll = 0;  // the first line shown
    friend bool operator==(const Help&, const Help&) = default;
  };

  std::variant<Question, Approval, SessionPicker, ModelPicker, Help> value;
  // A question or approval opens on its own, perhaps while the user types:
  // it takes keys only once it has been on screen for a moment. When it
  // was first drawn (none until then), whether that moment is over, and
  // whether keys went on to the input line because the user kept typing.
  std::optional<base::SteadyTime> shown_at = std::nullopt;
  bool ready = false;
  bool held_for_typing = false;
  friend bool operator==(const Modal&, const Modal&) = default;
};

// Whether `m` is a dialog that opens on its own (a question, an approval)
// and so waits before it takes keys; pickers and help open at the user's
// own command and take keys at once.
bool opens_unasked(const Modal& m);

// The rows of the help dialog: (key text, description), the keys and one
// row per slash command.
std::vector<std::pair<std::string, std::string>> help_rows();

}  // namespace brelm::tui
