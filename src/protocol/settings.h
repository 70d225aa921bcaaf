// The settings values that session operations and events carry: the
// sandbox, approval, tool and agent modes, the retry mode and the model
// selection. Declared once, here, below the configuration records, so that
// the session vocabulary does not depend on configuration loading; the
// configuration records (config/enums.h, config/llm.h) name these same
// types.
//
// Text forms: "read-only" / "workspace-write" / "danger-full-access";
// "ask" / "never"; "native" / "code_only"; "standard" / "minimal";
// "normal" / "always", read and written by spelling like every declared
// enumeration.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "serde/describe.h"

namespace brelm::protocol {

enum class SandboxMode : uint8_t { kReadOnly, kWorkspaceWrite, kDangerFullAccess };
enum class ApprovalPolicy : uint8_t { kAsk, kNever };
// Tools offered natively, or only through code cells.
enum class ToolMode : uint8_t { kNative, kCodeOnly };
enum class AgentMode : uint8_t { kStandard, kMinimal };
enum class RetryMode : uint8_t { kNormal, kAlways };

// The model chosen for a session, or as the default (`llm.default` in the
// settings): a route (provider), a model of it (both empty when left out)
// and the reasoning effort in force, as text.
struct ModelSelection {
  std::string provider{};
  std::string model{};
  std::optional<std::string> reasoning_effort{};
  friend bool operator==(const ModelSelection&, const ModelSelection&) = default;
};

}  // namespace brelm::protocol

namespace brelm::serde {

template <>
struct Describe<protocol::SandboxMode> {
  static constexpr EnumOpts enumeration{.name = "SandboxMode"};
  static constexpr std::array variants = {Variant{"read-only"}, Variant{"workspace-write"},
                                          Variant{"danger-full-access"}};
};
template <>
struct Describe<protocol::ApprovalPolicy> {
  static constexpr EnumOpts enumeration{.name = "ApprovalPolicy"};
  static constexpr std::array variants = {Variant{"ask"}, Variant{"never"}};
};
template <>
struct Describe<protocol::ToolMode> {
  static constexpr EnumOpts enumeration{.name = "ToolMode"};
  static constexpr std::array variants = {Variant{"native"}, Variant{"code_only"}};
};
template <>
struct Describe<protocol::AgentMode> {
  static constexpr EnumOpts enumeration{.name = "AgentMode"};
  static constexpr std::array variants = {Variant{"standard"}, Variant{"minimal"}};
};
template <>
struct Describe<protocol::RetryMode> {
  static constexpr EnumOpts enumeration{.name = "RetryMode"};
  static constexpr std::array variants = {Variant{"normal"}, Variant{"always"}};
};
template <>
struct Describe<protocol::ModelSelection> {
  using T = protocol::ModelSelection;
  static constexpr RecordOpts record{.name = "ModelSelection"};
  static constexpr auto fields = serde::Fields{
      field("provider", &T::provider).defaulted(),
      field("model", &T::model).defaulted(),
      field("reasoning_effort", &T::reasoning_effort),
  };
};

}  // namespace brelm::serde
