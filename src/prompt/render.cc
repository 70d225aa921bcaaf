/*
 * Replaces {{name}} placeholders in prompt pieces with variable values and collects the results.
 * Section and context rendering both go through one helper, which runs interpolate on each piece
 * and drops those that fail or come out empty. Interpolation scans left to right and checks each
 * name's form before looking it up, so a malformed name and an unset one give different errors.
 */
#include "prompt/render.h"

#include "base/escape.h"
#include "log/log.h"

namespace brelm::prompt {

namespace {

constexpr const char* kTarget = "brelm::prompt::render";

// Interpolated, non-empty texts of `parts`; failures logged as "skipping
// <what> <id>: ...".
template <class Part>
std::vector<std::pair<std::string, std::string>> render_parts(
    const std::vector<Part>& parts, const std::unordered_map<std::string, std::string>& vars,
    std::string_view what) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Part& p : parts) {
    if (p.text.empty()) continue;
    auto text = interpolate(p.text, vars);
    if (!text) {
      BRELM_WARN(kTarget, "skipping " + std::string(what) + " " + base::quote_debug(p.id) +
                              ": variable interpolation failed: " + text.error().display());
      continue;
    }
    // Tested again after filling: a text of just "{{x}}" with x set to "" passes the first check
    // but ends up empty here.
    if (!text->empty()) out.emplace_back(p.id, std::move(*text));
  }
  return out;
}

}  // namespace

base::Result<void, SystemPromptError> validate_variable_name(std::string_view name) {
  auto bad = [&] {
    return base::Fail(
        SystemPromptError{SystemPromptError::Kind::kInvalidVariableName, std::string(name)});
  };
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return bad();
  // The empty check above has already returned, so substr(1) is in range; a one-letter name gives
  // an empty loop.
  for (char c : name.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return bad();
  }
  return {};
}

base::Result<std::string, SystemPromptError> interpolate(
    std::string_view text, const std::unordered_map<std::string, std::string>& variables) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "{{") == 0) {
      const size_t name_start = i + 2;
      // The match at i guarantees name_start <= text.size(), so the subtraction cannot wrap
      // around.
      const size_t close =
          text.size() - name_start < 2 ? std::string_view::npos : text.find("}}", name_start);
      if (close == std::string_view::npos) {
        // Only one brace is emitted, so the second is examined again as a possible start of a
        // pair.
        out.push_back('{');
        ++i;
        continue;
      }
      std::string_view name = text.substr(name_start, close - name_start);
      if (auto valid = validate_variable_name(name); !valid) return base::Fail(valid.error());
      auto it = variables.find(std::string(name));
      if (it == variables.end()) {
        return base::Fail(
            SystemPromptError{SystemPromptError::Kind::kUnknownVariable, std::string(name)});
      }
      out.append(it->second);
      i = close + 2;
      continue;
    }
    // Plain text up to the next "{{" (an ASCII pair never lies inside a
    // UTF-8 sequence, so characters stay whole).
    const size_t next = text.find("{{", i + 1);
    const size_t end = next == std::string_view::npos ? text.size() : next;
    out.append(text.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string render_prompt(const AssembledPrompt& prompt) {
  std::string out;
  for (auto& [id, text] : render_parts(prompt.sections, prompt.variables, "section")) {
    // render_parts returns no empty texts, so an empty out means the first section and separators
    // never double up.
    if (!out.empty()) out.append("\n\n");
    out.append(text);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> render_context_sections(
    const AssembledPrompt& prompt) {
  return render_parts(prompt.contexts, prompt.variables, "context");
}

}  // namespace brelm::prompt
