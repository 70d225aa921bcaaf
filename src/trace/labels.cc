/*
 * Reduces logged text to fixed labels by cutting out the part that matters and looking it up in a
 * constant table. The lookups share find_in, which hands back the table's own entry, so a label
 * outlives both the input and the lowercased temporary it was compared with. Commands pass through
 * shell_program_label, which splits, unwraps and skips words before program_label names the
 * result; URLs pass through url_host before web_domain_label looks them up. logged_label,
 * identifier_like and the UUID functions use no table and judge the text itself. The functions
 * share no mutable state and need no order of calls.
 */
#include "trace/labels.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "base/utf8.h"
#include "json/value.h"

namespace brelm::trace {

namespace {

// Entries must be lowercase and at most 16 bytes, or program_label can never match them. The array
// size must equal the number of entries: a larger size would leave empty views at the end, and the
// empty word would then match one instead of becoming "other".
constexpr std::array<std::string_view, 73> kProgramLabels = {
    "awk",    "bash",   "brew",   "bun",    "cargo",   "cat",     "cd",      "chmod",
    "chown",  "clang",  "cmake",  "cp",     "curl",    "deno",    "diff",    "docker",
    "dotnet", "echo",   "export", "fd",     "find",    "gcc",     "git",     "go",
    "gofmt",  "gradle", "grep",   "head",   "java",    "javac",   "jq",      "kubectl",
    "ls",     "make",   "mkdir",  "mv",     "mvn",     "node",    "npm",     "npx",
    "pip",    "pip3",   "pnpm",   "popd",   "pushd",   "pwd",     "pwsh",    "pytest",
    "python", "python3", "rg",    "rm",     "rustc",   "rustfmt", "rustup",  "sed",
    "sh",     "sleep",  "sort",   "tail",   "tar",     "terraform", "touch", "tsc",
    "uniq",   "unzip",  "wc",     "wget",   "which",   "xargs",   "yarn",    "zip",
    "zsh",
};

// Entries are lowercase and without the dot; one longer than 8 bytes could never match, since
// file_extension_label rejects such a suffix before the lookup.
constexpr std::array<std::string_view, 46> kFileExtensions = {
    "bat", "c",    "cc",   "cfg",  "cjs",  "conf", "cpp",  "cs",  "css",    "csv",
    "go",  "h",    "hpp",  "html", "ini",  "java", "js",   "json", "jsx",   "kt",
    "lock", "log", "lua",  "md",   "mjs",  "php",  "pl",   "ps1", "py",     "rb",
    "rs",  "scss", "sh",   "sql",  "svelte", "svg", "swift", "toml", "ts",  "tsx",
    "txt", "vue",  "xml",  "yaml", "yml",  "zsh",
};

// Hosts whose label may be shown: public sites a coding agent reads, none
// of which says anything about the user. Matched whole: a subdomain needs
// its own entry.
constexpr std::array<std::string_view, 56> kPublicWebDomains = {
    // Code hosting, with API, raw-content, gist and documentation hosts (7).
    "github.com", "api.github.com", "raw.githubusercontent.com", "gist.github.com",
    "docs.github.com", "gitlab.com", "bitbucket.org",
    // Questions and answers (4).
    "stackoverflow.com", "superuser.com", "serverfault.com", "askubuntu.com",
    // Language and web-platform documentation and package registries (14).
    "docs.python.org", "pypi.org", "doc.rust-lang.org", "docs.rs", "crates.io", "npmjs.com",
    "registry.npmjs.org", "nodejs.org", "pkg.go.dev", "go.dev", "rubygems.org", "packagist.org",
    "developer.mozilla.org", "web.dev",
    // Platform vendors' developer documentation and language references (8).
    "developer.apple.com", "learn.microsoft.com", "docs.microsoft.com", "developer.android.com",
    "cppreference.com", "en.cppreference.com", "docs.oracle.com", "kotlinlang.org",
    // An encyclopedia and its English host (2).
    "wikipedia.org", "en.wikipedia.org",
    // Blogging, developer community, discussion, news, video, search (6).
    "medium.com", "dev.to", "reddit.com", "news.ycombinator.com", "youtube.com", "google.com",
    // Containers and orchestration, and an image registry (3).
    "docs.docker.com", "kubernetes.io", "hub.docker.com",
    // Front-end frameworks, CSS and a typed language (6).
    "react.dev", "vuejs.org", "angular.dev", "tailwindcss.com", "getbootstrap.com",
    "typescriptlang.org",
    // Two cloud providers' documentation (2).
    "docs.aws.amazon.com", "cloud.google.com",
    // Two AI model vendors' documentation (2).
    "docs.anthropic.com", "platform.openai.com",
    // A model hub and a preprint server (2).
    "huggingface.co", "arxiv.org",
};

// Words passed over when looking for the program of a shell segment.
constexpr std::array<std::string_view, 11> kCommandPrefixes = {
    "env", "sudo", "doas", "time", "nice", "exec", "nohup", "xargs", "ionice", "stdbuf", "command",
};

// Words whose "-c" or "-lc" argument is the command to label.
constexpr std::array<std::string_view, 5> kShellLaunchers = {"sh", "zsh", "bash", "pwsh",
                                                             "command"};

// Returns the entry and not `text`, because callers pass a lowercased temporary that is gone after
// the statement. The comparison is exact, so folding case is the caller's task.
template <size_t N>
std::optional<std::string_view> find_in(const std::array<std::string_view, N>& table,
                                        std::string_view text) {
  for (std::string_view entry : table) {
    if (entry == text) return entry;
  }
  return std::nullopt;
}

// Explicit ranges keep the answer independent of the locale, and bytes of a multi-byte UTF-8
// character fall outside them whether char is signed or not.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_quote(char c) { return c == '\'' || c == '"'; }

// NAME=value, NAME an identifier of the shell.
bool env_assignment(std::string_view word) {
  const size_t eq = word.find('=');
  // Rejecting an '=' at position 0 also guarantees that name[0] and name.begin() + 1 below are
  // valid. "FOO=" passes with an empty value, while "--jobs=8" fails on its first character.
  if (eq == std::string_view::npos || eq == 0) return false;
  const std::string_view name = word.substr(0, eq);
  if (!(name[0] == '_' || ascii_letter(name[0]))) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return c == '_' || ascii_letter(c) || ascii_digit(c); });
}

std::string_view strip_leading_quotes(std::string_view s) {
  while (!s.empty() && is_quote(s.front())) s.remove_prefix(1);
  return s;
}
// Quotes need not pair up: `test"`, the tail of a quoted command split at spaces, becomes `test`.
// Quotes inside the word stay.
std::string_view strip_quotes(std::string_view s) {
  s = strip_leading_quotes(s);
  while (!s.empty() && is_quote(s.back())) s.remove_suffix(1);
  return s;
}

// The text after the last '/', else after the last '\', else all of it.
std::string_view last_component(std::string_view token) {
  // A '/' anywhere wins over every '\', so "a\b/c" gives "c". A token ending in its separator,
  // such as "bin/", gives the empty text.
  if (size_t slash = token.rfind('/'); slash != std::string_view::npos) {
    return token.substr(slash + 1);
  }
  if (size_t back = token.rfind('\\'); back != std::string_view::npos) {
    return token.substr(back + 1);
  }
  return token;
}

std::string_view component_label(std::string_view component) {
  return component.empty() ? std::string_view("other") : program_label(component);
}

// Decodes whole scalars instead of testing bytes, so white space outside ASCII is found too. The
// loop relies on each decoding step having a length of at least 1.
bool holds_white_space(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const base::Utf8Step step = base::utf8_decode_at(text, i);
    if (base::is_white_space(step.scalar)) return true;
    i += step.length;
  }
  return false;
}

}  // namespace

bool identifier_like(std::string_view text) {
  // The limit counts bytes, which equals characters for anything accepted, since only ASCII passes
  // the tests below.
  if (text.empty() || text.size() > 40) return false;
  if (!(text[0] >= 'a' && text[0] <= 'z')) return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || ascii_digit(c) || c == '_';
  });
}

std::optional<base::Uuid> canonical_uuid(std::string_view text) {
  auto parsed = base::parse_uuid(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Parses and prints again instead of editing the text, so different spellings of one id give the
// same string.
std::optional<std::string> canonical_uuid_text(std::string_view text) {
  auto id = canonical_uuid(text);
  if (!id) return std::nullopt;
  return id->to_string();
}

// An accepted name is returned as a view into the caller's bytes, so it is valid only as long as
// they are; "other" is static.
std::string_view logged_label(std::string_view text) {
  if (text.empty()) return {};
  constexpr std::string_view kOther = "other";
  if (text.size() > 128) return kOther;
  // Only the first character is tested here. A '/' further in is allowed, which keeps names such
  // as "llm/stream-error".
  if (text[0] == '/' || text[0] == '~' || text[0] == '.') return kOther;
  if (text.find("://") != std::string_view::npos) return kOther;
  for (char c : text) {
    // Read as unsigned, the bytes of non-ASCII text are 0x80 or more and exceed the upper bound;
    // space (0x20) and tab fall below the lower one.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E || c == '\\') return kOther;
  }
  return text;
}

std::string_view program_label(std::string_view word) {
  // Skips the lowercased copy for long words. The longest entry has 9 bytes, so no entry is lost
  // to the limit.
  if (word.size() <= 16) {
    if (auto hit = find_in(kProgramLabels, base::ascii_lower(word))) return *hit;
  }
  return "other";
}

std::optional<std::string_view> shell_program_label(std::string_view command) {
  const std::vector<std::string_view> words = base::split_white_space(command);
  if (words.empty()) return std::nullopt;
  size_t k = 0;
  while (k < words.size() && env_assignment(words[k])) ++k;
  if (k == words.size()) return "(env)";

  const std::string_view head = words[k];
  size_t rest = k;
  // The launcher must be spelled exactly, without path or capitals: "/bin/bash -c ..." is not
  // unwrapped and is labelled "bash". For "bash -c" alone, `rest` equals words.size(), the joined
  // text is empty and the fallback at the end labels `head`.
  if (find_in(kShellLaunchers, head) && k + 1 < words.size() &&
      (words[k + 1] == "-c" || words[k + 1] == "-lc")) {
    rest = k + 2;
  }
  // Rejoined because segments are cut at characters that may stand inside a word: "a;ls" is one
  // word but two segments.
  std::string joined;
  for (size_t i = rest; i < words.size(); ++i) {
    if (i > rest) joined += ' ';
    joined += words[i];
  }
  // Drops the quote that opens a "-c" argument. It also keeps a quotes-only first word from ending
  // the segment: `"" go` becomes ` go` and is labelled "go".
  std::string_view text = strip_leading_quotes(joined);

  std::optional<std::string_view> remembered;
  // Each pass handles one segment. For `cd x && go test"` the segments are "cd x ", an empty one
  // between the two '&', and ` go test"`: the first sets `remembered`, the second holds no word,
  // the third returns "go".
  while (true) {
    const size_t cut = text.find_first_of(";&|\n");
    const std::string_view segment = text.substr(0, cut);
    for (std::string_view raw : base::split_white_space(segment)) {
      const std::string_view token = strip_quotes(raw);
      if (env_assignment(token)) continue;
      if (token.empty()) break;  // only quotes: the segment ends here
      // Only the option itself is skipped, as its arity is unknown here: in "sudo -u root make"
      // the word "root" is taken as the program and gives "other".
      if (token.front() == '-') continue;
      const std::string_view component = last_component(token);
      // Tested after the directory is cut off, so "/usr/bin/env python3" skips to "python3".
      // "xargs" is also a program label, but is skipped here and can only be returned by the
      // fallback below.
      if (component.size() <= 16 && find_in(kCommandPrefixes, base::ascii_lower(component))) continue;
      const std::string_view label = component_label(component);
      // These words change the shell's state and say little about the work done, so the search
      // moves on to the next segment and their arguments are not read as programs.
      if (label == "cd" || label == "pushd" || label == "export") {
        if (!remembered) remembered = label;
        break;
      }
      // An unknown program ends the search as well: "cd x; ./run.sh; make" is "other", not "make".
      return label;
    }
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  if (remembered) return remembered;
  // Reached when every segment held only skipped words. `head` still carries its quotes and path,
  // so it is cleaned like any token: "sudo" gives "other", "xargs" gives "xargs".
  return component_label(last_component(strip_quotes(head)));
}

PathShape path_shape(std::string_view path) {
  PathShape shape;
  // A drive letter with a colon counts as absolute even without a separator, so "c:" is absolute
  // with depth 0.
  const bool absolute = (!path.empty() && (path[0] == '/' || path[0] == '\\')) ||
                        (path.size() >= 2 && ascii_letter(path[0]) && path[1] == ':');
  shape.relative = !absolute;
  const auto separators =
      static_cast<uint64_t>(std::count_if(path.begin(), path.end(),
                                          [](char c) { return c == '/' || c == '\\'; }));
  // Clamped before the narrowing cast, so a huge count would stay at the maximum instead of
  // wrapping to a small depth.
  shape.depth = static_cast<uint32_t>(
      std::min<uint64_t>(separators, std::numeric_limits<uint32_t>::max()));
  return shape;
}

std::optional<std::string_view> file_extension_label(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view candidate = path.substr(dot + 1);
  if (candidate.empty() || candidate.size() > 8) return std::nullopt;
  // The last dot may belong to a directory: in "a.d/x" the suffix is "d/x", so the file has no
  // extension.
  if (candidate.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  if (auto hit = find_in(kFileExtensions, base::ascii_lower(candidate))) return *hit;
  return "other";
}

std::optional<std::string> url_host(std::string_view url) {
  std::string_view s = url;
  if (size_t scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
  // Path, query and fragment must go before the search for '@', or an '@' in a path would be taken
  // for the end of the user information.
  s = s.substr(0, s.find_first_of("?#"));
  s = s.substr(0, s.find('/'));
  // Must precede the cut at ':', since "user:pw@host" would otherwise yield "user".
  if (size_t at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  // Handled before the port is cut, because an IPv6 literal holds colons itself. The ']' is left
  // out of the copy and appended, so "[FE80::1" without one also gives "[fe80::1]".
  if (!s.empty() && s.front() == '[') {
    std::string literal = base::ascii_lower(s.substr(0, s.find(']')));
    literal += ']';
    return literal;
  }
  s = s.substr(0, s.find(':'));
  if (s.empty() || holds_white_space(s)) return std::nullopt;
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return base::ascii_lower(s);
}

std::string_view web_domain_label(std::string_view url) {
  const std::optional<std::string> host = url_host(url);
  if (!host) return "(url)";
  std::string_view h = *host;
  if (!h.empty() && h.front() == '[') return "other";
  if (h.starts_with("www.")) h.remove_prefix(4);
  if (auto hit = find_in(kPublicWebDomains, h)) return *hit;
  return "other";
}

json::Value pick_scalar_members(const json::Value& value,
                                std::initializer_list<std::string_view> names) {
  json::Object out;
  if (const json::Object* in = value.if_object()) {
    for (std::string_view name : names) {
      const json::Value* member = in->find(name);
      // Strings, nulls, arrays and nested objects are left out, so a number written as "5" does
      // not pass. An absent name is a null pointer and is skipped.
      if (member && (member->is_bool() || member->is_number())) {
        out.insert_or_assign(std::string(name), *member);
      }
    }
  }
  return json::Value(std::move(out));
}

}  // namespace brelm::trace
