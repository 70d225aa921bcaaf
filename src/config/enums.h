// Enumerations of the configuration files and of the LLM route records.
//
// Each is stored as a small integer in the declared order and read and
// written by its spelling: in settings YAML a scalar (plain or quoted) that
// names the variant exactly, or the local tag "!name" on an empty or null
// node; in JSON a string or a one-key object whose value is null. Unknown
// names fail with "unknown variant `x`, expected ..." listing the spellings
// in declared order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/credentials.h"
#include "protocol/settings.h"
#include "serde/describe.h"

namespace brelm::config {

enum class LogFormat : uint8_t { kPretty, kJson, kCompact };
enum class McpToolsApproval : uint8_t { kAsk, kAllow, kNever };
enum class CodeModeBackendKind : uint8_t { kProcess };
enum class WebSearchBackendYaml : uint8_t { kTavily, kServerTools, kOff };
enum class SessionTitleCadenceYaml : uint8_t { kFirstPrompt, kAllPrompts };
enum class TelemetryBackend : uint8_t { kOff, kLocal, kHttp };
enum class SubagentBackgroundMode : uint8_t { kOneShot, kContinuable };

enum class LlmApi : uint8_t { kOpenAiCompletions, kOpenAiResponses, kAnthropicMessages };
enum class Modality : uint8_t { kText, kImage };
enum class ThinkingFormat : uint8_t { kReasoningEffort, kZai };

// How an LLM route authenticates (credential identities own it).
using protocol::credentials::AuthStrategyKind;

// The modes a session carries are the session vocabulary's own types, so
// that a configured value and a session's value are the same value.
using protocol::AgentMode;
using protocol::ApprovalPolicy;
using protocol::RetryMode;
using protocol::SandboxMode;
using protocol::ToolMode;  // tools offered natively, or only through code cells

// Exactly "standard" or "minimal"; any other text (other case, spaces,
// empty) gives nothing.
std::optional<AgentMode> agent_mode_from_preset_name(std::string_view name);

}  // namespace brelm::config

namespace brelm::serde {

#define BRELM_CONFIG_ENUM(Type, ...)                                   \
  template <>                                                          \
  struct Describe<config::Type> {                                      \
    static constexpr EnumOpts enumeration{.name = #Type};              \
    static constexpr std::array variants = {__VA_ARGS__};              \
  }

BRELM_CONFIG_ENUM(LogFormat, Variant{"pretty"}, Variant{"json"}, Variant{"compact"});
BRELM_CONFIG_ENUM(McpToolsApproval, Variant{"ask"}, Variant{"allow"}, Variant{"never"});
BRELM_CONFIG_ENUM(CodeModeBackendKind, Variant{"process"});
BRELM_CONFIG_ENUM(WebSearchBackendYaml, Variant{"tavily"}, Variant{"server_tools"},
                  Variant{"off"});
BRELM_CONFIG_ENUM(SessionTitleCadenceYaml, Variant{"first-prompt"}, Variant{"all-prompts"});
BRELM_CONFIG_ENUM(TelemetryBackend, Variant{"off"}, Variant{"local"}, Variant{"http"});
BRELM_CONFIG_ENUM(SubagentBackgroundMode, Variant{"one-shot"}, Variant{"continuable"});
BRELM_CONFIG_ENUM(LlmApi, Variant{"openai-completions"}, Variant{"openai-responses"},
                  Variant{"anthropic-messages"});
BRELM_CONFIG_ENUM(Modality, Variant{"text"}, Variant{"image"});
BRELM_CONFIG_ENUM(ThinkingFormat, Variant{"reasoning-effort"}, Variant{"zai"});

#undef BRELM_CONFIG_ENUM

}  // namespace brelm::serde

namespace brelm::config {

// The spelling of a value, as written in the files ("workspace-write").
template <class E>
  requires serde::DeclaredEnum<E>
constexpr std::string_view spelling(E value) {
  return serde::Describe<E>::variants[static_cast<size_t>(value)].name;
}

}  // namespace brelm::config
