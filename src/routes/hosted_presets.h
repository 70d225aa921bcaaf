// Addresses of the maker's hosted LLM service, used by the first built-in
// preset ("quassivar").
//
// The real addresses are supplied by the product build. Until then they are
// placeholders under the reserved ".invalid" domain, so nothing built from
// this tree can reach a third party by accident: names under .invalid never
// resolve. The preset only sends traffic there once the user has signed in
// (its channel authenticates with the user's sign-in grant), and an
// override file in the presets folder replaces the whole preset.
#pragma once

#include <string_view>

namespace brelm::routes::hosted {

// Display name of the hosted provider (the product's brand name).
inline constexpr std::string_view kBrandName = "Y-Lorn";
// The hosted LLM endpoint: HTTPS, host only.
inline constexpr std::string_view kLlmBaseUrl = "https://llm.y-lorn.invalid";
// The OpenID Connect token endpoint of the maker's identity service.
inline constexpr std::string_view kTokenUrl =
    "https://id.y-lorn.invalid/realms/y-lorn/protocol/openid-connect/token";
// Public client id of the desktop application.
inline constexpr std::string_view kClientId = "y-lorn-desktop";

}  // namespace brelm::routes::hosted
