// The system-prompt registry: the parts from which every model step's
// system prompt and runtime-context snapshot are built.
//
// Three kinds of parts:
//   - sections: ordered pieces of the system prompt;
//   - contexts: ordered pieces of the runtime context, delivered to the
//     model as an injected user message rather than as prompt text
//     (injections.h);
//   - variables: named providers whose values fill {{name}} placeholders in
//     section and context texts (render.h).
// A section or context is a fixed text or a provider evaluated at assembly
// time.
//
// Lifetime and sharing: the service assembly builds one registry (new(),
// then the tool guidance of tool_guidance.h) and hands it to the turn
// engine, which keeps it behind its reader-writer lock, copies it at the
// start of every turn, adjusts its copy and assembles the copy once per
// model step. Copies share the providers (reference-counted), so providers
// must be safe to call from several threads at once. The registry itself
// has no lock: one owner mutates it, or many read it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/result.h"
#include "protocol/settings.h"
#include "security/executor.h"

namespace brelm::prompt {

// os, arch and shell of the machine the step runs on.
struct PlatformInfo {
  std::string os;
  std::string arch;
  std::string shell;
};

// The facts of one model step that providers read; filled by the turn
// engine.
struct AssembleContext {
  std::optional<std::string> provider{};
  std::optional<std::string> model{};
  std::optional<std::string> cwd{};  // the session's working directory
  std::optional<PlatformInfo> platform{};
  protocol::ApprovalPolicy approval_policy = protocol::ApprovalPolicy::kAsk;
  bool code_mode = false;
  protocol::SandboxMode sandbox_mode = protocol::SandboxMode::kWorkspaceWrite;
  // Whether the step's request carries provider-side tools (web search):
  // an API without them (chat completions) drops them from the request.
  bool server_tools_sent = true;
};

// A provider returns the empty string when it has nothing to say.
using TextProvider = std::shared_ptr<const std::function<std::string(const AssembleContext&)>>;
using ValueProvider =
    std::shared_ptr<const std::function<std::optional<std::string>(const AssembleContext&)>>;

// A fixed text or a provider.
struct SectionContent {
  std::variant<std::string, TextProvider> value;

  static SectionContent text(std::string t) { return {std::move(t)}; }
  static SectionContent provider(std::function<std::string(const AssembleContext&)> fn) {
    return {std::make_shared<const std::function<std::string(const AssembleContext&)>>(
        std::move(fn))};
  }
  std::string evaluate(const AssembleContext& ctx) const;
};

struct PromptSection {
  std::string id;  // unique among the sections
  SectionContent content;
  int32_t order = 0;
};

struct PromptContext {
  std::string id;  // unique among the contexts
  SectionContent content;
  int32_t order = 0;
};

struct VariableProvider {
  std::string name;  // a valid variable name (render.h)
  ValueProvider value;

  static VariableProvider make(
      std::string name, std::function<std::optional<std::string>(const AssembleContext&)> fn) {
    return {std::move(name),
            std::make_shared<const std::function<std::optional<std::string>(
                const AssembleContext&)>>(std::move(fn))};
  }
};

struct AssembledSection {
  std::string id;
  std::string text;  // evaluated, not yet interpolated
  friend bool operator==(const AssembledSection&, const AssembledSection&) = default;
};
using AssembledContext = AssembledSection;

// One assembly: sections and contexts in final order (contexts empty when
// the runtime context is switched off) and the values of the variables
// whose providers returned one.
struct AssembledPrompt {
  std::vector<AssembledSection> sections;
  std::vector<AssembledContext> contexts;
  std::unordered_map<std::string, std::string> variables;
};

// The error of the registry and of rendering; `name` is the offending id or
// variable name.
struct SystemPromptError {
  enum class Kind : uint8_t {
    kDuplicateSection,
    kDuplicateContext,
    kDuplicateVariable,
    kUnknownVariable,
    kInvalidVariableName,
  };
  Kind kind;
  std::string name;

  // "duplicate prompt section: x", "unknown variable in prompt: {{x}}", ...
  std::string display() const;
  friend bool operator==(const SystemPromptError&, const SystemPromptError&) = default;
};

// Whether commands confined by `runner` (the start-up probe's choice) run
// without network: Bwrap, Seatbelt and Landlock (whose filter refuses every
// socket) deny it; no runner confines nothing.
bool runner_denies_network(std::optional<security::SandboxRunner> runner);

struct SystemPromptConfig {
  std::string persona_prefix{};
  std::string persona_suffix{};
  bool include_harness_identity = true;
  bool include_runtime_context = true;
  // Whether shell commands run confined with the network denied
  // (runner_denies_network of the start-up probe's runner). The sandbox
  // policy mentions the missing network only then.
  bool sandbox_runner_available = false;
};

// Ids and orders of the built-in parts that others replace.
inline constexpr std::string_view kPersonaPrefixId = "deployment:persona-prefix";
inline constexpr int32_t kPersonaPrefixOrder = 0;
inline constexpr std::string_view kPersonaSuffixId = "deployment:persona-suffix";
inline constexpr int32_t kPersonaSuffixOrder = 10200;
inline constexpr std::string_view kPlanPolicyId = "plan:policy";
inline constexpr int32_t kPlanPolicyOrder = 500;
inline constexpr std::string_view kWebSurfaceId = "app:web-surface";
inline constexpr int32_t kWebSurfaceOrder = 10100;
// The tool through which code mode runs scripts.
inline constexpr std::string_view kCodeModeToolName = "exec";

class SystemPrompt {
 public:
  // The registry with the built-in sections, variables and contexts.
  explicit SystemPrompt(SystemPromptConfig config);

  // Copies share providers; see above.
  SystemPrompt(const SystemPrompt&) = default;
  SystemPrompt& operator=(const SystemPrompt&) = default;
  SystemPrompt(SystemPrompt&&) = default;
  SystemPrompt& operator=(SystemPrompt&&) = default;

  // Appends; a taken id fails and leaves the registry unchanged.
  base::Result<void, SystemPromptError> register_section(PromptSection section);
  base::Result<void, SystemPromptError> register_context(PromptContext context);
  // Validates the name first, then refuses a taken one.
  base::Result<void, SystemPromptError> register_variable(VariableProvider variable);
  // Replaces content and order of the section with this id in place (its
  // registration position stays), or appends it. Never fails.
  void replace_section(PromptSection section);

  // Store the text and replace the persona section with it.
  void set_persona_prefix(std::string text);
  void set_persona_suffix(std::string text);
  const std::string& persona_prefix() const { return config_.persona_prefix; }
  const std::string& persona_suffix() const { return config_.persona_suffix; }

  // Calls every provider (variables included, whether referred to or not)
  // once. Sections and contexts are ordered by `order`, ties by id
  // bytewise; empty texts stay in the lists.
  AssembledPrompt assemble(const AssembleContext& ctx) const;

  const std::vector<PromptSection>& sections() const { return sections_; }
  const std::vector<PromptContext>& contexts() const { return contexts_; }

 private:
  std::vector<PromptSection> sections_;
  std::vector<PromptContext> contexts_;
  std::unordered_map<std::string, VariableProvider> variables_;
  SystemPromptConfig config_;
};

}  // namespace brelm::prompt
