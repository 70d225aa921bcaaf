/*
 * Matches a typed command name against one fixed table, completes it and runs finished command
 * lines. in_slash_mode decides whether completion applies and filter picks the rows, but
 * run_slash_command compares names by itself and accepts only full ones. Notices, help and the
 * quit flag are written to AppState directly; work on sessions and models goes back to the caller
 * as an Effect.
 */
#include "tui/slash.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/utf8.h"
#include "protocol/naming.h"
#include "tui/state.h"

namespace brelm::tui {

std::string_view without_leading_slashes(std::string_view text) {
  const std::size_t start = text.find_first_not_of('/');
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

void unknown_command(AppState& state, std::string_view name) {
  state.notice = fmt::format("unknown command: /{} (try /help)", name);
  state.dirty = true;
}

const std::vector<SlashCommand>& slash_commands() {
  // A command added here also needs a branch in run_slash_command, or it is offered for completion
  // and then reported as unknown.
  static const std::vector<SlashCommand> commands = {
      {"help", "", "Show keybindings and commands"},
      {"new", "", "Start a new session in the cwd"},
      {"sessions", "", "Pick another session (resume list)"},
      {"model", "[provider/model]", "Show or change this session's model"},
      {"title", "[title]", "Show or change this session's title"},
      {"compact", "", "Show context pressure (compaction is automatic)"},
      {"quit", "", fmt::format("Exit {}", protocol::product::kDisplayName)},
  };
  return commands;
}

// The pointers refer to the static table, so they outlive the call. A text of slashes alone leaves
// an empty prefix, which matches every command.
std::vector<const SlashCommand*> filter(std::string_view text) {
  const std::string_view prefix = without_leading_slashes(text);
  std::vector<const SlashCommand*> out;
  for (const SlashCommand& c : slash_commands()) {
    if (c.name.starts_with(prefix)) out.push_back(&c);
  }
  return out;
}

bool in_slash_mode(std::string_view text) {
  // The empty test comes first because front() on an empty view is undefined.
  return !text.empty() && text.front() == '/' && text.find(' ', 1) == std::string_view::npos;
}

Effect run_slash_command(AppState& state, std::string_view line) {
  // Without a space, substr(0, npos) takes the whole line as the name.
  const std::size_t space = line.find(' ');
  const std::string_view name = line.substr(0, space);
  const std::string_view arg =
      space == std::string_view::npos ? std::string_view() : base::trim_white_space(line.substr(space + 1));
  if (name == "new") return Effect{Effect::NewSession{}};
  if (name == "quit") {
    state.quit = true;
    return Effect{Effect::Quit{}};
  }
  if (name == "help") {
    state.open_overlay(Modal{Modal::Help{}});
    return Effect{Effect::None{}};
  }
  if (name == "model") {
    if (arg.empty()) return Effect{Effect::ListModels{}};
    return Effect{Effect::SelectModel{std::string(arg)}};
  }
  if (name == "title") {
    if (!arg.empty()) return Effect{Effect::Rename{std::string(arg)}};
    // Without a title: what the session is called, and how to change it.
    state.notice = state.title ? fmt::format("title: {} \u00b7 /title NEW TITLE renames this session", *state.title)
                               : std::string("this session has no title yet \u00b7 /title NEW TITLE names it");
    state.dirty = true;
    return Effect{Effect::None{}};
  }
  if (name == "compact") {
    // The pressure is a fraction: 0.42 is shown as 42%.
    const std::string figure = state.context_pressure
                                   ? fmt::format("{:.0f}%", *state.context_pressure * 100.0)
                                   : std::string("unknown");
    state.notice = fmt::format(
        "context pressure: {} (compaction runs automatically when needed)", figure);
    state.dirty = true;
    return Effect{Effect::None{}};
  }
  if (name == "sessions") return Effect{Effect::ListSessions{}};
  unknown_command(state, name);
  return Effect{Effect::None{}};
}

void complete_slash(AppState& state) {
  if (!in_slash_mode(state.composer.text)) return;
  const std::vector<const SlashCommand*> rows = filter(state.composer.text);
  if (!rows.empty()) {
    // The index is capped at the last row: a highlight of 5 with one match picks row 0. The
    // subtraction relies on rows not being empty.
    const SlashCommand& row = *rows[std::min(state.slash_selected, rows.size() - 1)];
    state.composer.text = fmt::format("/{} ", row.name);
    // Counted after the text is replaced, so the cursor lands at the new end. The trailing space
    // ends slash mode, so a second call returns early.
    state.composer.cursor = state.composer.char_count();
  }
  state.slash_selected = 0;
  state.dirty = true;
}

}  // namespace brelm::tui
