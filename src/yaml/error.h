// The error of the YAML layer: a one-line message, the dotted key path of
// the node being read and the position (1-based line and column) where the
// failure was found.
//
//   "server.port: invalid type: string \"x\", expected u16 at line 3 column 9"
//
// The path and the position are attached once, by the innermost step that
// fails; callers pass the error on unchanged. Syntax errors and the loader's
// own failures (second document, limits) carry a position but no path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace brelm::yaml {

// A position in the text; both numbers count from 1. Columns count
// characters (code points), not bytes.
struct Mark {
  uint32_t line = 1;
  uint32_t column = 1;

  friend bool operator==(const Mark&, const Mark&) = default;
};

enum class ErrorKind : uint8_t {
  kSyntax,             // the YAML text does not parse
  kUnknownAnchor,      // an alias names no anchor defined before it
  kMultipleDocuments,  // more than one document in the text
  kRecursionLimit,     // more than kMaxDepth nested collections
  kRepetitionLimit,    // too many alias expansions
  kDuplicateEntry,     // a generic mapping holds the same key twice
  kInvalidValue,       // a core-tagged scalar whose text is not of that kind
  kEmit,               // the emitter refused the value
  kRead,               // raised by a reader built on the cursor (the mapper)
};

// Texts of the loader's own failures.
inline constexpr std::string_view kMultipleDocumentsMessage =
    "deserializing from YAML containing more than one document is not supported";
inline constexpr std::string_view kRecursionLimitMessage = "recursion limit exceeded";
inline constexpr std::string_view kRepetitionLimitMessage = "repetition limit exceeded";
inline constexpr std::string_view kUnknownAnchorMessage = "unknown anchor";

struct Error : base::Error {
  ErrorKind kind = ErrorKind::kRead;
  // Dotted key path of the failing node: keys joined by dots, a list item
  // as "[i]" behind its list, a non-text key as "?". Empty or "." at the
  // document root, where no prefix is shown.
  std::string path;
  std::optional<Mark> mark;

  Error() = default;
  Error(ErrorKind k, std::string msg, std::optional<Mark> m = std::nullopt,
        std::string p = {})
      : base::Error(std::move(msg)), kind(k), path(std::move(p)), mark(m) {}

  // "<path>: <message> at line L column C"; the path prefix is left out at
  // the root and the position when there is none.
  std::string display() const;
  // The displayed text as a base error, for callers that only carry text.
  base::Error to_base() const { return base::Error(display()); }
};

template <class T>
using Result = base::Result<T, Error>;
using Status = base::Result<void, Error>;

}  // namespace brelm::yaml
