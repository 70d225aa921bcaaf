// Turning an assembly (registry.h) into text: the system prompt of a model
// step and the runtime-context pieces of its snapshot (injections.h). Both
// fill {{name}} placeholders with the assembly's variable values. A piece
// whose placeholders cannot be filled is left out with a warning (target
// "brelm::prompt::render") instead of failing the step.
//
// Placeholders: "{{", a variable name, "}}", nothing else between them.
// A name is a lower-case ASCII letter followed by lower-case ASCII letters,
// digits and "_". Single braces, an unclosed "{{" and a "}}" with no "{{"
// before it are ordinary text; values are emitted as they are, never
// scanned again.
//
// Pure functions; callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "prompt/registry.h"

namespace brelm::prompt {

base::Result<void, SystemPromptError> validate_variable_name(std::string_view name);

// The template with every placeholder filled; stops at the first bad
// placeholder (invalid name, or a name without a value) with its error.
base::Result<std::string, SystemPromptError> interpolate(
    std::string_view text, const std::unordered_map<std::string, std::string>& variables);

// The non-empty interpolated section texts joined by a blank line.
std::string render_prompt(const AssembledPrompt& prompt);

// (id, text) of each context whose interpolated text is not empty, in
// context order.
std::vector<std::pair<std::string, std::string>> render_context_sections(
    const AssembledPrompt& prompt);

}  // namespace brelm::prompt
