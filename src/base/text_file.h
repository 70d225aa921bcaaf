// Reading a whole text file that may come from an untrusted place (a
// workspace's project settings, instruction files, skills) or from the
// user's home.
//
// The file must be a regular file: a symbolic link may point at a FIFO or a
// device, which would stall the reader (or, in the stdio mode, consume the
// protocol's own input). The open does not block on such a file, and the
// type is checked on the open descriptor, so the check and the read concern
// the same file. A link to a regular file reads as usual.
//
// Blocks on the file system: async callers run it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/result.h"

namespace brelm::base {

class PlaceSet;  // opened_file.h

// The whole content of a regular file. Fails with the system's error; with
// "not a regular file" (code EINVAL) for anything else; with "stream did
// not contain valid UTF-8" (code EILSEQ) for bytes that are not UTF-8; with
// "file larger than N bytes" (code EFBIG) when `max_bytes` is given and the
// file is longer.
Result<std::string, IoError> read_text_file(const std::filesystem::path& path,
                                            std::optional<uint64_t> max_bytes = std::nullopt);

// The same without the UTF-8 check, for binary formats.
Result<std::string, IoError> read_regular_file(const std::filesystem::path& path,
                                               std::optional<uint64_t> max_bytes = std::nullopt);

// read_regular_file over a descriptor the caller opened (read-only, maybe
// O_NONBLOCK) and judged already; the descriptor stays the caller's. The
// type and size checks and the read all concern that one open file.
Result<std::string, IoError> read_regular_fd(int fd, std::optional<uint64_t> max_bytes = std::nullopt);

// A text file of an untrusted place (a workspace's instruction files and
// skills), read as what it is once opened: the name is opened once
// (open_file: links followed, never /proc's magic ones) and that
// descriptor judged and read, so that a link flipped meanwhile cannot send
// the read elsewhere.
struct JudgedText {
  std::string text;
  std::string real_path;  // where the name led
};
struct JudgedRefusal {
  enum class Kind : std::uint8_t {
    kUnopened,    // the name could not be opened (`error` tells why)
    kSensitive,   // on a proc file system, or in the places kept out
    kOutside,     // not below the folder it must lie in
    kNotRegular,  // a FIFO, device, folder, ...
    kTooLarge,    // over the bound (code EFBIG; `size` is its length)
    kUnreadable,  // a read failed or the bytes are not UTF-8 (code EILSEQ)
  };
  Kind kind = Kind::kUnopened;
  IoError error{"", 0};
  std::string real_path;  // empty when it was not opened
  std::uint64_t size = 0;
};
// Refused in this order: on a proc file system or held by `places` (the
// places that hold `except`, a real path, left out: see PlaceSet::holds);
// outside `within` (a real path; empty: anywhere); not a regular file; over
// `max_bytes`; not UTF-8. Blocks on the file system.
Result<JudgedText, JudgedRefusal> read_judged_text(std::string_view path, const PlaceSet& places,
                                                   std::string_view except, std::uint64_t max_bytes,
                                                   std::string_view within = {});

}  // namespace brelm::base
