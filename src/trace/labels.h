// The fixed vocabularies of the behaviour trace, and the pure functions that
// turn what a session logged (tool names, commands, paths, URLs, ids) into
// them.
//
// The behaviour trace carries no text anyone wrote: a command becomes the
// label of the program it runs, a path its extension class and depth, a URL
// the label of its host, an id its canonical UUID or nothing. Every function
// here is total (no input fails; odd input gets a defined label) and pure;
// all may run concurrently. Labels returned as std::string_view point into
// static tables and live for the whole program.
//
// Lowercasing for table lookups is ASCII-only; character counts are counts
// of Unicode scalar values.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.h"

namespace brelm::json {
class Value;  // json/value.h
}

namespace brelm::trace {

// True for 1 to 40 bytes whose first is 'a'-'z' and the rest 'a'-'z', '0'-'9'
// or '_': the shape of a code ("end_turn", "rate_limited") that may be kept
// as it stands, since no sentence, path or name has it.
bool identifier_like(std::string_view text);

// The UUID that `text` spells in one of its four forms (32 hex digits,
// hyphenated, braced, "urn:uuid:"), or nothing.
std::optional<base::Uuid> canonical_uuid(std::string_view text);
// The same in lowercase hyphenated form (36 characters).
std::optional<std::string> canonical_uuid_text(std::string_view text);

// A name the log records as it came (a model, provider, reasoning effort,
// client kind, agent preset, tool name, job kind, subagent mode, step-error
// code), kept only when it looks like a name: 1 to 128 bytes of ASCII
// 0x21-0x7E, no backslash, no "://", not starting with '/', '~' or '.'.
// Anything else is "other"; the empty text stays empty. A local server's
// model id may be a file path, which must not reach the trace.
std::string_view logged_label(std::string_view text);

// The label of a program name: the ASCII-lowercased word when it is one of
// the 73 well-known programs ("git", "npm", "python3", ...), else "other".
// Also labels the child processes that the metrics sampler reports.
std::string_view program_label(std::string_view word);

// The program a shell command line runs: none when it holds no word,
// "(env)" when it only assigns variables, else a program label. Leading
// assignments, a shell launcher's "-c"/"-lc", prefixes such as "sudo" or
// "time", options, and "cd", "pushd" or "export" segments followed by
// another program are passed over; a command with nothing else is labelled
// by its first word.
std::optional<std::string_view> shell_program_label(std::string_view command);

// Whether a path is relative and how many '/' and '\' it holds.
struct PathShape {
  bool relative = true;
  uint32_t depth = 0;
  friend bool operator==(const PathShape&, const PathShape&) = default;
};
PathShape path_shape(std::string_view path);

// The extension class of a file path: none when its last '.' starts no
// extension of 1 to 8 bytes without a separator, else the lowercased
// extension when it is one of 46 well-known ones, else "other".
std::optional<std::string_view> file_extension_label(std::string_view path);

// The host of a URL (or of a bare host text), lowercased: scheme, user
// information, port, path, query and fragment dropped, trailing dots
// stripped; an IPv6 literal stays bracketed. None when no host is left or
// it holds white space.
std::optional<std::string> url_host(std::string_view url);

// The label of a URL's host: the host without one leading "www." when it is
// one of 56 public developer sites, "(url)" when the URL has no host, else
// "other".
std::string_view web_domain_label(std::string_view url);

// A JSON object with those of `names` that `value` (an object) holds as a
// boolean or a number, values unchanged; empty for anything else.
json::Value pick_scalar_members(const json::Value& value,
                                std::initializer_list<std::string_view> names);

}  // namespace brelm::trace
