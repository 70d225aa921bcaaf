// Makes recorded frames byte-stable: times (event and chunk "time",
// "created_at", "at_ms") become a rising series in order of appearance, the
// session statistics' durations 0, wall-clock times the prompt quotes one
// fixed time, UUIDs ordinal ones, and each text of `places` (a scratch
// directory, say) its stand-in.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace brelm::tui::testing {

using Places = std::vector<std::pair<std::string, std::string>>;

// Frames are one JSON text each; a line that is not JSON throws.
std::vector<std::string> normalise_frames(std::vector<std::string> lines, const Places& places = {});

}  // namespace brelm::tui::testing
