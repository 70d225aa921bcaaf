// Skills: named blocks of task instructions the model loads on demand.
//
// A skill file is Markdown with an optional frontmatter block, at most
// 256 KiB:
//
//   ---
//   name: release-notes
//   description: Use when the user asks for release notes.
//   whenToUse: Extra routing guidance.
//   modelInvocable: false
//   ---
//   The instructions ...
//
// The frontmatter is line-oriented text, not YAML: a "---" first line opens
// it (only its first three bytes are looked at), the next line that trims
// to "---" closes it, and between them only the four keys above count
// (case-sensitive, the colon right after the key); one pair of matching
// quotes around a value is dropped. Without a `description` the first body
// line that is neither blank, a "#" heading nor "---" describes the skill.
//
// The catalogue of a workspace is, by increasing precedence, the built-in
// skills, the workspace layer <workspace>/.ylorn/skills and the user layer
// <home>/skills; a later skill replaces an earlier one of the same name.
// In a layer a skill is either <root>/<name>/SKILL.md (its directory is its
// base directory) or a flat <root>/<name>.md (the root is its base
// directory); deeper files are not looked at, and links are followed.
// Workspace skills come with the repositories a user clones, so a
// workspace-layer file whose real path leaves the workspace is skipped
// with a warning; so is a file of either layer that leads to a sensitive
// location (SkillFence).
//
// Every request first fingerprints the two layers (their listings, the
// candidate files' sizes and modification times) and reuses the previous
// scan of that workspace while the fingerprint is unchanged; the cache
// keeps at most 16 workspaces and is emptied when a 17th comes.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/opened_file.h"
#include "base/result.h"
#include "base/text_file.h"
#include "tools/agent_services.h"

namespace brelm::agent_tools {

// The largest skill file that is read.
inline constexpr std::uint64_t kMaxSkillFileBytes = 262'144;

// One skill file, parsed.
struct ParsedSkill {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> when_to_use;
  bool model_invocable = true;
  std::string body;  // trimmed; may be empty
  // The directory the skill's relative paths refer to; set by the
  // catalogue, never by the parser.
  std::optional<std::filesystem::path> base_dir;
  friend bool operator==(const ParsedSkill&, const ParsedSkill&) = default;
};

// Any text yields a record; `fallback_name` names a file without a `name`.
ParsedSkill parse_skill_file(std::string_view fallback_name, std::string_view content);

// True when the file (links followed) is larger than kMaxSkillFileBytes,
// with the warning "skill file too large — skipping ..." (fields `path`,
// `bytes`, `max`; target "tools::skill"). A file that cannot be looked at
// is not oversized. Blocks on the file system.
bool is_oversized(const std::filesystem::path& path);

// "customize-" and the product's lower-case name.
std::string builtin_skill_name();
// The skills compiled into the program (the customize skill), built once
// on first use; shared and never changed.
const std::vector<ParsedSkill>& builtin_skills();

// The workspace layer and the user layer, in that order.
std::vector<std::filesystem::path> default_skill_roots(const std::filesystem::path& workspace,
                                                       const std::filesystem::path& home);

// `text` with every "{home}" replaced by `home`, then every "{workspace}"
// by `workspace` (both as displayed: bytes that are not UTF-8 become
// U+FFFD).
std::string resolve_path_tokens(std::string_view text, const std::filesystem::path& home,
                                const std::filesystem::path& workspace);

// Which skill files may be read, judged on the file each name opens (the
// name is opened once and that descriptor read, so that a link flipped
// meanwhile cannot lead the read elsewhere): a file on a proc file system
// or under one of the sensitive places (the agent's own secrets and
// sessions, the user's credential files; their links resolved already:
// tools::sensitive_places), also by identity for a hard link, is refused
// with one warning naming it; a workspace comes with the repositories a
// user clones, so there (`workspace_bound`) a file whose real path leaves
// the workspace is refused as well. Built and used on a blocking thread (it
// resolves the workspace and opens each file judged).
class SkillFence {
 public:
  SkillFence(const std::filesystem::path& workspace,
             const std::vector<std::filesystem::path>& sensitive_roots, bool workspace_bound = true);
  SkillFence(const std::filesystem::path& workspace, std::shared_ptr<const base::PlaceSet> sensitive,
             bool workspace_bound = true);
  // The text of `file` (links followed), at most kMaxSkillFileBytes, or why
  // it is not read (warned: sensitive, outside the workspace, too large).
  base::Result<std::string, base::JudgedRefusal> read(const std::filesystem::path& file) const;

 private:
  std::optional<std::string> real_workspace_;
  std::shared_ptr<const base::PlaceSet> sensitive_;
  bool workspace_bound_;
};

// One direct entry of a skill root, read as a skill: a directory (links
// followed) holding a regular SKILL.md, or a flat "<stem>.md" file. The
// name falls back to the directory's name or the file's stem ("unknown"
// when that is not UTF-8).
struct SkillEntryRead {
  ParsedSkill skill;  // `base_dir` left unset
  std::filesystem::path file;
  bool directory = false;
};
enum class SkillEntrySkip : std::uint8_t {
  kNotSkill,    // neither form
  kFenced,      // refused by the fence (warned)
  kOversized,   // over kMaxSkillFileBytes (warned)
  kUnreadable,  // not a regular file when opened, unreadable or not UTF-8
};
// `fence` judges the file it opens and reads. Blocks.
base::Result<SkillEntryRead, SkillEntrySkip> read_skill_entry(const std::filesystem::path& entry,
                                                              const SkillFence& fence);

// The skill catalogue on disk. Shared by every session and task; the scan
// runs on the calling thread with no lock held (two callers that both find
// a stale entry both scan, and the later store wins).
class DiskSkillCatalog final : public tools::SkillCatalogBackend {
 public:
  static constexpr std::size_t kMaxCachedWorkspaces = 16;

  // `home`: the agent's home directory (the user layer is its "skills").
  // `sensitive_roots`: places no skill may lead to (the agent's own
  // secrets, the user's credential files), their links resolved.
  DiskSkillCatalog(std::filesystem::path home, std::vector<std::filesystem::path> sensitive_roots);
  DiskSkillCatalog(std::filesystem::path home, std::shared_ptr<const base::PlaceSet> sensitive);
  ~DiskSkillCatalog() override;

  std::optional<tools::LoadedSkill> load(std::string_view name,
                                         const std::filesystem::path& workspace) override;
  std::vector<std::string> names(const std::filesystem::path& workspace) override;
  std::vector<protocol::source::SkillCatalogEntry> entries(
      const std::filesystem::path& workspace) override;
  std::size_t reload(const std::filesystem::path& workspace) override;

  // The skills of `workspace`, ascending by name: the cached scan while the
  // fingerprint holds, else a new one.
  std::shared_ptr<const std::vector<ParsedSkill>> scan_workspace(
      const std::filesystem::path& workspace);

  // How many scans read the skill files (for tests and benchmarks).
  std::uint64_t rebuilds() const;
  std::size_t cached_workspaces() const;

 private:
  struct CachedScan {
    std::shared_ptr<const std::vector<ParsedSkill>> skills;
    std::uint64_t fingerprint = 0;
  };

  std::shared_ptr<const std::vector<ParsedSkill>> rebuild(const std::filesystem::path& workspace,
                                                          const std::vector<std::filesystem::path>& roots);

  const std::filesystem::path home_;
  std::shared_ptr<const base::PlaceSet> sensitive_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, CachedScan> cache_;
  std::atomic<std::uint64_t> rebuilds_{0};
};

// The block in which a skill's instructions reach the model (the skill
// tool's result, and a skill a user invokes in a prompt):
//
//   <skill_content name="NAME">
//   INSTRUCTIONS
//
//   Base directory for this skill: DIR
//   Resolve relative paths mentioned by this skill against the base
//   directory before using them. Load referenced resources only as needed.
//   </skill_content>
//
// The base-directory paragraph only when a directory is given; in the name
// every '"' becomes "&quot;", nothing else is escaped.
std::string render_skill_content(std::string_view name, std::string_view instructions,
                                 const std::optional<std::string>& base_dir);

}  // namespace brelm::agent_tools
