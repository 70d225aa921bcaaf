// The name of a working directory's folder under the sessions directory.
#pragma once

#include <string>
#include <string_view>

namespace brelm::persistence {

// One path component naming the project of `cwd`: "_no-cwd" for an empty
// or blank text; otherwise "--" + the path with each run of "/", ":" and
// "\" as one "-", ASCII letters, digits, "-", "." and "_" kept, every other
// character as "~" + its code point in upper-case hex (at least four
// digits), leading "-" removed ("root" when nothing is left), cut to 251
// characters, + "--". At most 255 bytes; never fails. Bytes that are not
// UTF-8 are escaped as U+FFFD.
std::string project_key(std::string_view cwd);

}  // namespace brelm::persistence
