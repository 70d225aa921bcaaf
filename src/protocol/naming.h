// Small pure helpers that many parts of the system call and that must
// behave identically everywhere: lexical path clean-up, the text form of a
// path shown to the model, session titles, the product's name and what is
// derived from it, and the tool-name wildcard matcher of code mode.
//
// None of them touches the file system, keeps state or fails. Paths are
// byte strings in POSIX form ("/" the only separator). Length limits count
// UTF-8 bytes and cut only between whole characters; whitespace is the
// Unicode White_Space property.
#pragma once

#include <string>
#include <string_view>

namespace brelm::protocol {

namespace path {

// Without "." components: a leading "./" removed, runs of "/" collapsed, a
// trailing "/" dropped ("./" and "." give "").
std::string strip_curdir(std::string_view p);

// "." and ".." resolved lexically, without consulting symbolic links.
// A ".." removes the component before it; on an absolute path a ".." at the
// root stays at the root ("/../x" is "/x"), and on a relative path leading
// ".." components are kept ("a/../.." is "..", "../.." stays "../..").
// Because the result feeds containment checks, no ".." is ever lost.
std::string normalize_lexical(std::string_view p);

// Without an extended-length prefix: "\\?\UNC\srv\x" gives "\\srv\x",
// "\\?\C:\x" gives "C:\x"; anything else is returned byte for byte.
std::string strip_verbatim_prefix(std::string_view p);

}  // namespace path

namespace display {

// The text form of a path shown to the model: without an extended-length
// prefix, invalid UTF-8 shown as U+FFFD.
std::string display_path(std::string_view p);

}  // namespace display

namespace title {

// Applied to every title that enters the system: terminal escape sequences,
// control and invisible format characters removed, whitespace collapsed to
// single spaces and trimmed, at most 200 bytes. May be empty.
std::string normalize_session_title(std::string_view text);

// The title made from a prompt's text when there is no better one: the
// normalised text's first 8 words, at most 60 bytes; "Untitled" when
// nothing is left.
std::string fallback_session_title(std::string_view text);

}  // namespace title

namespace product {

inline constexpr std::string_view kDisplayName = "Y-Lorn";
// The display name in lower case, words joined by hyphens.
inline constexpr std::string_view kLowerName = "y-lorn";
// The program's version, one for every place that names it: the version
// line, the start-up log, traces, telemetry, the SDK and MCP handshakes,
// and the User-Agent of outbound requests.
inline constexpr std::string_view kProgramVersion = "0.3.0";
inline constexpr std::string_view kUserAgent = "y-lorn/0.3.0";
static_assert(kUserAgent.size() == kLowerName.size() + 1 + kProgramVersion.size() &&
              kUserAgent.starts_with(kLowerName) && kUserAgent.ends_with(kProgramVersion));
// The directory inside a workspace that holds its project-scope
// configuration (MCP servers, skills), and the name of the fallback home.
inline constexpr std::string_view kProjectDirName = ".ylorn";

// The prefix of the program's own environment variables, derived from a
// display name: ASCII letters upper-cased, digits kept, every other
// character (however many bytes it takes) "_", then one "_".
std::string env_var_prefix_for(std::string_view display_name);
// env_var_prefix_for(kDisplayName): "Y_LORN_".
std::string env_var_prefix();
// The folder name of the data directory: the display name.
std::string data_dir_name();

}  // namespace product

namespace code_mode {

// Whole-name match of a tool name against an allow or deny pattern: "*"
// matches any run of characters (also none); every other character matches
// only itself (no "?", no classes, no escapes); case-sensitive.
bool glob_match(std::string_view pattern, std::string_view name);

}  // namespace code_mode

}  // namespace brelm::protocol
