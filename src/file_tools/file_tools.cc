/*
 * Turns JSON tool calls into requests to a shared file backend, and the backend's answers into
 * JSON results. A `handle` checks its arguments before it touches the backend, and `render` later
 * builds the text from the JSON result, so what the text needs must be in that result or in the
 * arguments. The tools that name one file share the session's read ledger: a success records the
 * file's version, and write and edit hand the recorded version back as a condition. The guard
 * consults the same ledger before a write or edit runs.
 */
#include "file_tools/file_tools.h"

#include "base/utf8.h"
#include "file_tools/fs_paths.h"
#include "file_tools/search.h"
#include "file_tools/searcher.h"
#include "protocol/naming.h"
#include "security/security.h"
#include "security/tool_path.h"
#include "tools/catalog.h"
#include "tools/read_ledger.h"

namespace brelm::file_tools {

using tools::FsError;
using tools::ToolContext;
using tools::ToolError;
using tools::ToolOutput;
using tools::ToolResult;

namespace {

// A larger read limit is refused, not lowered silently. The glob and grep caps go to the backend
// with the request; it also returns the full totals, from which render sees that a list was cut.
constexpr std::uint64_t kMaxReadLimit = 2000;
constexpr std::uint64_t kGlobLimit = 100;
constexpr std::uint64_t kGrepLimit = 250;

// The tool's name goes into the error, which displays as "tool error (read): ...".
ToolError fail(std::string_view tool, std::string message) {
  return ToolError::failed(std::string(tool), std::move(message));
}

// Null when `args` is no object, the key is missing or the value is no string; callers cannot tell
// these apart. The pointer leads into `args`, so it is valid only as long as `args` lives
// unchanged.
const std::string* string_member(const json::Value& args, std::string_view key) {
  const json::Value* v = args.is_object() ? args.find(key) : nullptr;
  return v != nullptr ? v->if_string() : nullptr;
}

// For rendering, where a member that is absent or of another type becomes empty text instead of an
// error.
std::string string_or_empty(const json::Value& v, std::string_view key) {
  const std::string* s = string_member(v, key);
  return s ? *s : std::string();
}

// The validated `file_path` of a call, or the tool error.
base::Result<std::string, ToolError> file_path_of(std::string_view tool, const json::Value& args) {
  const std::string* raw = string_member(args, "file_path");
  // A value of the wrong type, such as 7, gets the same message as a missing one.
  if (raw == nullptr) return base::Fail(fail(tool, "file_path must be a non-empty string"));
  auto p = validate_file_path(tool, *raw);
  if (!p) return base::Fail(std::move(p.error()));
  // The validated path may be shorter than the argument ("  a/b.txt " gives "a/b.txt"). It is
  // copied into a string of its own, which the caller can keep across its waits.
  return std::string(*p);
}

// Gives nothing for a negative, fractional or text value as well as for a missing one, so callers
// choose their own fallback.
std::optional<std::uint64_t> u64_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  if (m == nullptr || !m->is_u64()) return std::nullopt;
  return m->as_u64();
}

// Directories a search must not enter. Without a security object in the context there are none to
// leave out.
std::vector<std::filesystem::path> skip_roots(const ToolContext& context) {
  if (!context.security) return {};
  return context.security->deny_read_roots();
}

// The line a capped list's rendering ends with.
std::string truncation_line(std::uint64_t shown, std::uint64_t total, std::string_view what) {
  // Starts with a newline because it follows the last line of a list; 100 of 340 paths gives
  // "[truncated: showing 100 of 340 paths ...".
  return "\n[truncated: showing " + std::to_string(shown) + " of " + std::to_string(total) + " " +
         std::string(what) + " \u2014 narrow the pattern or path]";
}

// File names and file text can hold bytes that are not UTF-8, while a JSON string needs valid
// text. Such bytes are replaced, so a path shown this way may not match the name on disk exactly.
json::Value text_value(std::string_view bytes) { return json::Value(base::utf8_lossy(bytes)); }

// One line of grep's rendered text: the whole line, or the part around the
// match with marks where it was cut and a note of what was cut.
std::string rendered_grep_line(std::uint64_t n, const json::Value& l) {
  std::string out = "  " + std::to_string(n) + ": ";
  const json::Value* cut = l.find("cut");
  if (cut == nullptr || !cut->is_object()) return out + string_or_empty(l, "text") + "\n";
  const std::uint64_t from = u64_member(*cut, "from").value_or(0);
  const std::uint64_t to = u64_member(*cut, "to").value_or(0);
  // Absent when the length of the whole line is not known; the note then says only that the line
  // is over the limit.
  const auto of = u64_member(*cut, "line_bytes");
  // `from` and `to` are byte offsets in the original line. With 500-2500 of 9000 both ends get
  // dots; from 0 there is no mark in front, and with `to` equal to the length none behind.
  if (from > 0) out += "...";
  out += string_or_empty(l, "text");
  if (!of || to < *of) out += "...";
  // Shifting right by 20 turns bytes into whole MiB.
  out += " (line cut to " + std::to_string(kMaxShownLineChars) + " chars around the match: bytes " +
         std::to_string(from) + "-" + std::to_string(to) + " of " +
         (of ? std::to_string(*of) : "a line over " + std::to_string(kMaxLineBytes >> 20) + " MiB") + ")\n";
  return out;
}

// The most rendered text one grep result holds (below what a tool result
// may carry), so that every file is named and the truncation line kept.
constexpr std::size_t kGrepResultBytes = 90'000;

// The canonical result of a grep: files and lines in search order, as many
// as render to kGrepResultBytes: every file's name and its first line
// first, then its further lines in order; the lines of a file left out are
// counted as its `not_shown`, and a file whose name no longer fits is left
// out (its lines stay counted in `total_matches`).
json::Value grep_result(tools::GrepOutput& out) {
  struct Shown {
    json::Value file;
    std::vector<json::Value> lines;
    std::vector<std::size_t> sizes;
  };
  std::vector<Shown> shown;
  // Room for the truncation and sensitive-file lines.
  std::size_t left = kGrepResultBytes - 300;
  // First pass: names take their share of the 89,700 bytes before a single line does, so many long
  // lines in one file cannot push out the names of the others. The first name that does not fit
  // ends the list, even if a later one is shorter.
  for (tools::GrepFileMatches& f : out.files) {
    Shown s{text_value(f.path), {}, {}};
    // The 64 bytes also cover the colon and newline after the name; a 20-byte name costs 84. They
    // are set aside even if no line is left out later.
    const std::size_t name = s.file.as_string().size() + 64;  // with its "not shown" line
    if (name > left) break;
    left -= name;
    for (tools::GrepLine& l : f.lines) {
      // The text is moved out of `out`, so the caller must not use its lines afterwards.
      json::Object line{{"line", json::Value(l.line_number)}, {"text", json::Value(std::move(l.text))}};
      if (l.cut) {
        json::Object cut{{"from", json::Value(l.cut_from)}, {"to", json::Value(l.cut_to)}};
        // A length of 0 stands for "not known" and is left out, which rendered_grep_line shows as
        // a line over the limit.
        if (l.line_bytes > 0) cut.insert_or_assign("line_bytes", json::Value(l.line_bytes));
        line.insert_or_assign("cut", json::Value(std::move(cut)));
      }
      s.lines.push_back(json::Value(std::move(line)));
      // Measured by rendering the line, so the budget counts the number, the marks and the cut
      // note along with the text.
      s.sizes.push_back(rendered_grep_line(l.line_number, s.lines.back()).size());
    }
    shown.push_back(std::move(s));
  }
  // How many leading lines of each file are kept. Counting from the front means that the lines
  // shown have no gap before the last of them.
  std::vector<std::size_t> keep(shown.size(), 0);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    // Second pass: one line for each file. A first line that is too long is passed over, and a
    // later file's shorter one may still fit.
    if (!shown[i].sizes.empty() && shown[i].sizes[0] <= left) {
      left -= shown[i].sizes[0];
      keep[i] = 1;
    }
  }
  bool full = false;
  // Third pass, in search order. With 100 bytes left and line sizes 40, 30, 50 in A and 20, 10 in
  // B, the first lines leave 40; A's second leaves 10; its third does not fit and ends the pass. A
  // keeps two lines and B one, though B's second would have fitted.
  for (std::size_t i = 0; i < shown.size() && !full; ++i) {
    // A file whose first line did not fit gets no later lines either, or its list would start with
    // a gap.
    if (keep[i] == 0) continue;
    for (; keep[i] < shown[i].sizes.size(); ++keep[i]) {
      if (shown[i].sizes[keep[i]] > left) {
        full = true;
        break;
      }
      left -= shown[i].sizes[keep[i]];
    }
  }
  json::Array files;
  json::Array matches;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    Shown& s = shown[i];
    // Has to be taken before the resize, which drops the lines being counted.
    const std::uint64_t not_shown = s.lines.size() - keep[i];
    s.lines.resize(keep[i]);
    // The name is copied here and moved only into `files` below; the other order would leave this
    // entry with an emptied name.
    json::Object entry{{"file", s.file}, {"lines", json::Value(json::Array(std::move(s.lines)))}};
    if (not_shown > 0) entry.insert_or_assign("not_shown", json::Value(not_shown));
    files.push_back(std::move(s.file));
    matches.push_back(json::Value(std::move(entry)));
  }
  json::Object result{
      {"files", json::Value(std::move(files))},
      {"matches", json::Value(std::move(matches))},
      {"total_matches", json::Value(out.total_matches)},
  };
  // Present only when something was skipped; render adds its note on the strength of this member.
  if (out.skipped_links > 0) result.insert_or_assign("skipped_sensitive", json::Value(out.skipped_links));
  return json::Value(std::move(result));
}

}  // namespace

// ---- read ------------------------------------------------------------------

tools::ToolSpec ReadTool::spec() const { return tools::catalog::read(); }

// Bad arguments are refused before the file is touched, and a failed read leaves the ledger as it
// was.
asio::awaitable<ToolResult> ReadTool::handle(const json::Value& args, const ToolContext& context) {
  auto path = file_path_of(name(), args);
  if (!path) co_return base::Fail(std::move(path.error()));
  tools::ReadOptions options;
  for (std::string_view key : {"offset", "limit"}) {
    const json::Value* v = args.find(key);
    if (v == nullptr) continue;
    // A missing key keeps the backend's default, but a key that is present must hold a whole
    // number from 1 up: 0, -2, 1.5, "2" and null are all refused.
    if (!v->is_u64() || v->as_u64() == 0) {
      co_return base::Fail(fail(name(), std::string(key) + " must be a positive integer"));
    }
    (key == "offset" ? options.offset : options.limit) = v->as_u64();
  }
  if (options.limit && *options.limit > kMaxReadLimit) {
    co_return base::Fail(
        fail(name(), "limit must be less than or equal to " + std::to_string(kMaxReadLimit)));
  }
  auto out = co_await fs_->read(*path, context.cwd, options, context.file_judge);
  if (!out) co_return base::Fail(fail(name(), out.error().display()));
  // The version comes from the read itself. One page is enough: the mark does not depend on offset
  // or limit, so later writes of the whole file are allowed too.
  if (context.read_ledger) context.read_ledger->mark(*path, context.cwd, out->fingerprint);
  co_return ToolOutput{json::Value(json::Object{
                           {"content", json::Value(std::move(out->content))},
                           {"lines_returned", json::Value(out->lines_returned)},
                           {"total_lines", json::Value(out->total_lines)},
                           {"truncated_by_bytes", json::Value(out->truncated_by_bytes)},
                       }),
                       false};
}

// Builds the footer that tells the reader whether to go on and from which offset. The first line's
// number is not in the result, so it comes from the arguments.
std::string ReadTool::render(const json::Value& args, const ToolOutput& output) const {
  const json::Value& r = output.content;
  const std::string content = string_or_empty(r, "content");
  const std::uint64_t total = u64_member(r, "total_lines").value_or(0);
  const std::uint64_t returned = u64_member(r, "lines_returned").value_or(0);
  const json::Value* t = r.is_object() ? r.find("truncated_by_bytes") : nullptr;
  const bool truncated = t != nullptr && t->is_bool() && t->as_bool();
  const std::uint64_t first = u64_member(args, "offset").value_or(1);
  // With offset 2 and one line returned, first and last are both 2, and the footer says to
  // continue at 3. For an empty file last is 1 - 1 = 0, which equals the total and gives the
  // end-of-file footer. The test for 0 keeps the unsigned subtraction from wrapping.
  const std::uint64_t last = returned > 0 ? first + returned - 1 : (first == 0 ? 0 : first - 1);
  std::string footer;
  // Asked first, because a result cut by bytes usually also ends before the last line and would
  // otherwise get the footer for an ordinary page.
  if (truncated) {
    footer = "(Output capped. Showing lines " + std::to_string(first) + "-" + std::to_string(last) +
             ". Use offset=" + std::to_string(last + 1) + " to continue.)";
  } else if (last < total) {
    footer = "(Showing lines " + std::to_string(first) + "-" + std::to_string(last) + " of " +
             std::to_string(total) + ". Use offset=" + std::to_string(last + 1) + " to continue.)";
  } else {
    footer = "(End of file - total " + std::to_string(total) + " lines)";
  }
  std::string text = content;
  // The content already ends with a newline, so this one makes a blank line before the footer. An
  // empty result gets the footer alone.
  if (returned > 0) text += '\n';
  return text + footer;
}

// ---- write -----------------------------------------------------------------

tools::ToolSpec WriteTool::spec() const { return tools::catalog::write(); }

// Turns what the session knows of the file into a condition that the backend checks when it
// writes. This covers the time between the guard's check and the write, when another process may
// create or change the file.
asio::awaitable<ToolResult> WriteTool::handle(const json::Value& args, const ToolContext& context) {
  auto path = file_path_of(name(), args);
  if (!path) co_return base::Fail(std::move(path.error()));
  const std::string* content = string_member(args, "content");
  // Only the type matters; an empty string passes and empties the file.
  if (content == nullptr) co_return base::Fail(fail(name(), "content must be a string"));
  tools::WriteExpectation expect;
  if (context.read_ledger) {
    const tools::Observation o = context.read_ledger->observed(*path, context.cwd);
    switch (o.kind) {
      case tools::Observation::Kind::kUnseen:
        // Never read: the write may only create. A file that has appeared meanwhile makes the
        // backend refuse.
        expect = tools::WriteExpectation::absent();
        break;
      case tools::Observation::Kind::kUnversioned:
        // Marked as read but without a version, so there is nothing to compare with.
        expect = tools::WriteExpectation::unchecked();
        break;
      case tools::Observation::Kind::kSeen:
        // The file must still have the recorded fingerprint; otherwise the write fails as stale
        // and the other change is kept.
        expect = tools::WriteExpectation::version(o.fingerprint);
        break;
    }
  }
  auto out = co_await fs_->write(*path, context.cwd, *content, expect, context.file_judge);
  if (!out) co_return base::Fail(fail(name(), out.error().display()));
  // Records the version just written. With the old one left in place, the session's next write
  // would be refused as stale because of its own change.
  if (context.read_ledger) context.read_ledger->mark(*path, context.cwd, out->fingerprint);
  co_return ToolOutput{json::Value(json::Object{
                           {"action", json::Value(out->existed ? "updated" : "created")},
                           {"path", json::Value(*path)},
                       }),
                       false};
}

std::string WriteTool::render(const json::Value&, const ToolOutput& output) const {
  const bool updated = string_or_empty(output.content, "action") == "updated";
  return std::string(updated ? "Updated file " : "Created file ") + string_or_empty(output.content, "path");
}

// ---- edit ------------------------------------------------------------------

tools::ToolSpec EditTool::spec() const { return tools::catalog::edit(); }

// Checks the texts here and leaves finding, counting and replacing to the backend, which does them
// in one operation together with the version check.
asio::awaitable<ToolResult> EditTool::handle(const json::Value& args, const ToolContext& context) {
  auto path = file_path_of(name(), args);
  if (!path) co_return base::Fail(std::move(path.error()));
  const std::string* old_text = string_member(args, "old_string");
  if (old_text == nullptr) co_return base::Fail(fail(name(), "old_string must be a string"));
  // Trimming serves this test only. The backend gets old_string as given, because its white space
  // is part of the match.
  if (base::trim_white_space(*old_text).empty()) {
    co_return base::Fail(fail(name(),
                              "old_string must not be empty or whitespace-only \u2014 provide the exact "
                              "text to replace (use write to replace the whole file)"));
  }
  const std::string* new_text = string_member(args, "new_string");
  // An empty new_string is allowed and deletes the matched text.
  if (new_text == nullptr) co_return base::Fail(fail(name(), "new_string must be a string"));
  // Only a JSON true counts. The text "true" is taken as false, so an old_string found twice is
  // then refused.
  const json::Value* all = args.find("replace_all");
  tools::EditRequest req{*path, context.cwd, *old_text, *new_text,
                         all != nullptr && all->is_bool() && all->as_bool(), std::nullopt,
                         context.file_judge};
  if (context.read_ledger) {
    const tools::Observation o = context.read_ledger->observed(*path, context.cwd);
    // For a file that is unseen or has no version the edit goes ahead without a comparison;
    // demanding a read first is left to ObservationGuard.
    if (o.kind == tools::Observation::Kind::kSeen) req.expected = o.fingerprint;
  }
  auto out = co_await fs_->edit(std::move(req));
  if (!out) co_return base::Fail(fail(name(), out.error().display()));
  // The new version replaces the old one, so several edits can follow one read.
  if (context.read_ledger) context.read_ledger->mark(*path, context.cwd, out->fingerprint);
  co_return ToolOutput{json::Value(json::Object{
                           {"new_content", json::Value(std::move(out->new_content))},
                           {"path", json::Value(*path)},
                       }),
                       false};
}

// The whole new text stays in the JSON result; the rendering names only the file.
std::string EditTool::render(const json::Value&, const ToolOutput& output) const {
  return "Updated file " + string_or_empty(output.content, "path");
}

// ---- glob ------------------------------------------------------------------

tools::ToolSpec GlobTool::spec() const { return tools::catalog::glob(); }

// Passes the pattern and the cap to the backend and returns its paths along with the number
// matched in all, which may be larger than the list.
asio::awaitable<ToolResult> GlobTool::handle(const json::Value& args, const ToolContext& context) {
  const std::string* pattern = string_member(args, "pattern");
  if (pattern == nullptr || pattern->empty()) {
    co_return base::Fail(fail(name(), "pattern must be a non-empty string"));
  }
  tools::GlobRequest req{*pattern, context.cwd, kGlobLimit, skip_roots(context), context.file_judge};
  // A `path` that is not a string is treated as not given.
  if (const std::string* path = string_member(args, "path")) {
    // A relative search directory resolves against the working directory,
    // else against the backend's root: where the policy judged it.
    auto dir = security::tool_path(*path, context.cwd ? std::string_view(*context.cwd)
                                                      : std::string_view(fs_->root()));
    if (!dir) co_return base::Fail(fail(name(), "path " + dir.error()));
    // A path that is empty after trimming leaves search_dir unset, as if none had been given.
    if (!dir->text.empty()) req.search_dir = std::move(dir->path);
  }
  auto out = co_await fs_->glob(std::move(req));
  if (!out) co_return base::Fail(fail(name(), out.error().display()));
  json::Array paths;
  paths.reserve(out->paths.size());
  // The paths go through text_value because a file name need not be valid UTF-8.
  for (const std::string& p : out->paths) paths.push_back(text_value(p));
  co_return ToolOutput{json::Value(json::Object{
                           {"paths", json::Value(std::move(paths))},
                           {"total_matched", json::Value(out->total_matched)},
                       }),
                       false};
}

std::string GlobTool::render(const json::Value&, const ToolOutput& output) const {
  const json::Value* paths = output.content.is_object() ? output.content.find("paths") : nullptr;
  std::string text;
  std::uint64_t shown = 0;
  if (paths != nullptr && paths->is_array()) {
    for (const json::Value& p : paths->as_array()) {
      if (!p.is_string()) continue;
      // The newline goes between paths and not after the last one; truncation_line brings its own.
      if (shown++ > 0) text += '\n';
      text += p.as_string();
    }
  }
  if (shown == 0) text = "(no matches)";
  const std::uint64_t total = u64_member(output.content, "total_matched").value_or(0);
  // 100 paths shown of 340 matched adds the note; equal numbers mean that the list is complete.
  if (shown < total) text += truncation_line(shown, total, "paths");
  return text;
}

// ---- grep ------------------------------------------------------------------

tools::ToolSpec GrepTool::spec() const { return tools::catalog::grep(); }

// The backend finds the matches and caps their number; grep_result then fits them into the size of
// one result.
asio::awaitable<ToolResult> GrepTool::handle(const json::Value& args, const ToolContext& context) {
  const std::string* pattern = string_member(args, "pattern");
  if (pattern == nullptr || pattern->empty()) {
    co_return base::Fail(fail(name(), "pattern must be a non-empty string"));
  }
  std::string path = ".";
  if (const std::string* given = string_member(args, "path")) {
    // No base directory is given here and only the text is taken on, since the working directory
    // goes to the backend as a separate member of the request.
    auto p = security::tool_path(*given, std::nullopt);
    if (!p) co_return base::Fail(fail(name(), "path " + p.error()));
    path = p->text;
  }
  const std::string* include = string_member(args, "include");
  tools::GrepRequest req{*pattern,
                         std::move(path),
                         context.cwd,
                         include ? std::optional<std::string>(*include) : std::nullopt,
                         kGrepLimit,
                         skip_roots(context),
                         context.file_judge};
  auto out = co_await fs_->grep(std::move(req));
  if (!out) co_return base::Fail(fail(name(), out.error().display()));
  // grep_result takes the lines out of *out, so this has to be its last use.
  co_return ToolOutput{grep_result(*out), false};
}

// Counts the lines it really writes and compares them with the total, so matches dropped by the
// backend's cap and those dropped for size both show up in the final note.
std::string GrepTool::render(const json::Value&, const ToolOutput& output) const {
  const json::Value* matches = output.content.is_object() ? output.content.find("matches") : nullptr;
  std::string text;
  std::uint64_t written = 0;
  if (matches != nullptr && matches->is_array()) {
    for (const json::Value& m : matches->as_array()) {
      text += string_or_empty(m, "file");
      text += ":\n";
      const json::Value* lines = m.is_object() ? m.find("lines") : nullptr;
      if (lines != nullptr && lines->is_array()) {
        for (const json::Value& l : lines->as_array()) {
          const auto n = u64_member(l, "line");
          // A line entry without a number is neither written nor counted.
          if (!n) continue;
          text += rendered_grep_line(*n, l);
          ++written;
        }
      }
      // Tells of lines left out of this one file: 1 gives "1 more matching line", 3 gives "3 more
      // matching lines".
      if (const auto hidden = u64_member(m, "not_shown"); hidden && *hidden > 0) {
        text += "  [" + std::to_string(*hidden) + " more matching " + (*hidden == 1 ? "line" : "lines") +
                " not shown: the result is full]\n";
      }
    }
  }
  // Set before the notes are added, so that a search without matches still says so when it also
  // has skipped files to report.
  if (text.empty()) text = "(no matches)";
  const std::uint64_t total = u64_member(output.content, "total_matches").value_or(0);
  if (written < total) text += truncation_line(written, total, "matches");
  if (const auto skipped = u64_member(output.content, "skipped_sensitive"); skipped && *skipped > 0) {
    text += "\n[not searched: " + std::to_string(*skipped) +
            (*skipped == 1 ? " file that leads" : " files that lead") +
            " to a sensitive location (credentials, the agent's own files or /proc)]";
  }
  return text;
}

// ---- read_image ------------------------------------------------------------

std::optional<std::string_view> detect_image_type(std::string_view b) {
  // The type is told from the first bytes, so a wrong file extension does not matter. The size
  // test comes first in each condition because a short file may not hold the whole signature.
  if (b.size() >= 4 && b.substr(0, 4) == "\x89PNG") return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  // RIFF is a container for other formats too, so bytes 8 to 11 must name WEBP. The size test also
  // keeps substr(8, 4) from throwing on input shorter than 8 bytes.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  // The four bytes that GIF87a and GIF89a have in common.
  if (b.size() >= 4 && b.substr(0, 4) == "GIF8") return "image/gif";
  return std::nullopt;
}

tools::ToolSpec ReadImageTool::spec() const { return tools::catalog::read_image(); }

// Refuses by stat what it can, then reads the bytes, checks their type and size, and stores them.
// The ledger is marked last, so a file whose storing failed does not count as read.
asio::awaitable<ToolResult> ReadImageTool::handle(const json::Value& args, const ToolContext& context) {
  auto path = file_path_of(name(), args);
  if (!path) co_return base::Fail(std::move(path.error()));
  auto st = co_await fs_->stat(*path, context.cwd);
  if (!st) co_return base::Fail(fail(name(), st.error().display()));
  const std::string quoted = "\"" + protocol::display::display_path(*path) + "\"";
  if (st->is_dir) co_return base::Fail(fail(name(), "cannot read " + quoted + " as an image: not a regular file"));
  const std::uint64_t limit = store_->max_bytes();
  // Tested on the reported length before reading, so that a file known to be too large is not
  // loaded.
  if (st->len > limit) {
    co_return base::Fail(fail(name(), "image too large: " + std::to_string(st->len) + " bytes (max " +
                                          std::to_string(limit) + ")"));
  }
  auto bytes = co_await fs_->read_bytes(*path, context.cwd, limit, context.file_judge);
  if (!bytes) co_return base::Fail(fail(name(), bytes.error().display()));
  const auto media_type = detect_image_type(*bytes);
  if (!media_type) co_return base::Fail(fail(name(), "cannot read " + quoted + " as an image: unrecognized format"));
  // The file may have grown since the stat, so the limit is applied again to the bytes really
  // read.
  if (bytes->size() > limit) {
    co_return base::Fail(fail(name(), "image too large: " + std::to_string(bytes->size()) + " bytes (max " +
                                          std::to_string(store_->max_bytes()) + ")"));
  }
  auto ref = co_await store_->put(*path, *bytes);
  if (!ref) co_return base::Fail(fail(name(), std::move(ref.error())));
  // The fingerprint is built from the earlier stat, with 0 for an unknown time. If the file's time
  // or length changes after that stat, the ledger holds the older values and a later write is
  // refused as stale.
  if (context.read_ledger) {
    context.read_ledger->mark(*path, context.cwd,
                              tools::FileFingerprint{st->modified_ns.value_or(0), st->len});
  }
  co_return ToolOutput{json::Value(json::Object{
                           {"media_type", json::Value(std::string(*media_type))},
                           {"path", json::Value(*path)},
                           {"ref", json::Value(std::move(*ref))},
                       }),
                       false};
}

std::string ReadImageTool::render(const json::Value&, const ToolOutput& output) const {
  return "Read image " + string_or_empty(output.content, "path") + " (" +
         string_or_empty(output.content, "media_type") + ")";
}

// ---- guard and registration -----------------------------------------------

std::optional<std::string> extract_path(std::string_view tool, const json::Value& arguments) {
  // These four tools name one file in `file_path`; glob and grep take a search place instead and
  // give nothing here. The text is returned as given, neither trimmed nor validated.
  if (tool != "read" && tool != "read_image" && tool != "write" && tool != "edit") return std::nullopt;
  const std::string* p = string_member(arguments, "file_path");
  if (p == nullptr) return std::nullopt;
  return *p;
}

asio::awaitable<security::CheckResult> ObservationGuard::check(const tools::ToolCall& call,
                                                               const ToolContext& context) {
  using security::SecurityDecision;
  // Only the tools that change files need an earlier read.
  if (call.name != "edit" && call.name != "write") co_return SecurityDecision::allow();
  const auto path = extract_path(call.name, call.arguments);
  // A call without a usable path is allowed because the tool will refuse it itself, with an error
  // about the argument.
  if (!path) co_return SecurityDecision::allow();
  // The guard asks about the file the tool will write: the text as the
  // tool trims it. A path it cannot act on is the tool's to refuse.
  auto target = security::tool_path(*path, std::nullopt);
  if (!target || target->text.empty()) co_return SecurityDecision::allow();
  const std::string text(target->text);
  // Asked before the file system: for a file already read, no stat is needed. Whether it has
  // changed since is checked by the backend at the write.
  if (ledger_->is_observed(text, context.cwd)) co_return SecurityDecision::allow();
  const std::string unread = "FS_NOT_OBSERVED: file " + *path + " has not been read; call `read` first";
  // Without a backend there is no way to learn whether the file is new, so the call is denied.
  if (!context.fs) co_return SecurityDecision::deny(unread);
  auto st = co_await context.fs->stat(text, context.cwd);
  // Something exists there that the session has not read. Its type is not looked at, so a
  // directory is denied as well.
  if (st) co_return SecurityDecision::deny(unread);
  // Nothing is there to overwrite, so write may create the file; an edit goes on and gets "not
  // found" from the backend.
  if (st.error().kind == FsError::Kind::kNotFound) co_return SecurityDecision::allow();
  // Any other failure, such as a lack of permission, leaves open whether the file exists, and an
  // open question is answered with a denial.
  co_return SecurityDecision::deny("FS_NOT_OBSERVED: cannot confirm whether file " + *path + " exists (" +
                                   st.error().display() + ") \u2014 read it first before writing");
}

// The order of registration is the order in which the registry lists the tools. The caller must
// keep the returned disposers, since destroying them removes the tools again.
std::vector<tools::Disposer> register_file_tools(tools::ToolRegistry& registry,
                                                 std::shared_ptr<tools::FsBackend> fs) {
  std::vector<tools::Disposer> out;
  out.push_back(registry.register_tool(std::make_shared<ReadTool>(fs)));
  out.push_back(registry.register_tool(std::make_shared<WriteTool>(fs)));
  out.push_back(registry.register_tool(std::make_shared<EditTool>(fs)));
  out.push_back(registry.register_tool(std::make_shared<GlobTool>(fs)));
  // The last use of `fs`, and so the one that may move it. A tool registered after this line would
  // get a null backend.
  out.push_back(registry.register_tool(std::make_shared<GrepTool>(std::move(fs))));
  return out;
}

// Registered apart from the other five because it also needs a store for the image bytes; its
// disposer is likewise the caller's to keep.
tools::Disposer register_read_image(tools::ToolRegistry& registry, std::shared_ptr<tools::FsBackend> fs,
                                    std::shared_ptr<tools::AttachmentStore> store) {
  return registry.register_tool(std::make_shared<ReadImageTool>(std::move(fs), std::move(store)));
}

}  // namespace brelm::file_tools
