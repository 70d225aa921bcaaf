// Base URLs of the maker's hosted services.
//
// The real addresses are supplied by the product build; until then these
// placeholders stand under the reserved ".invalid" domain, so that nothing
// built from this tree can reach a third party by accident (names under
// .invalid never resolve). Every hosted address lives here, in one place.
#pragma once

#include <string_view>

namespace brelm::config {

// The telemetry intake; the uploader appends its own paths.
inline constexpr std::string_view kTelemetryIntakeUrl = "https://telemetry.y-lorn.invalid/";

// The hosted LLM service behind the first built-in preset ("quassivar").
// The preset only sends traffic there once the user has signed in (its
// channel authenticates with the user's sign-in grant), and an override
// file in the presets folder replaces the whole preset.
namespace hosted {

// Display name of the hosted provider (the product's brand name).
inline constexpr std::string_view kBrandName = "Y-Lorn";
// The hosted LLM endpoint: HTTPS, host only.
inline constexpr std::string_view kLlmBaseUrl = "https://llm.y-lorn.invalid";
// The OpenID Connect token endpoint of the maker's identity service.
inline constexpr std::string_view kTokenUrl =
    "https://id.y-lorn.invalid/realms/y-lorn/protocol/openid-connect/token";
// Public client id of the desktop application.
inline constexpr std::string_view kClientId = "y-lorn-desktop";

}  // namespace hosted

}  // namespace brelm::config
