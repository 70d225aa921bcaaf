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

}  // namespace brelm::config
