/*
 * Turns skill files on disk into parsed records, keeps them cached per workspace, and formats a
 * chosen skill for the model. Each catalogue query goes through scan_workspace(), which
 * fingerprints the two roots and calls rebuild() only when the cached scan no longer matches.
 * rebuild() starts from the built-in skills and lays the files of each root over them, reading
 * every file through a SkillFence before it is parsed. Finished scans are immutable and handed out
 * by shared pointer, so the catalogue's lock covers just the cache map. Path tokens stay
 * unresolved in the cache and are replaced on load.
 */
#include "agent_tools/skills.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "agent_tools/internal/customize.h"
#include "base/text_file.h"
#include "base/utf8.h"
#include "log/log.h"
#include "protocol/naming.h"

namespace brelm::agent_tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSkillTarget = "tools::skill";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kSkillFileName = "SKILL.md";

std::string shown(const fs::path& p) { return protocol::display::display_path(p.native()); }

// The value of `line` for `key` ("key:" at its start), trimmed; nullopt when
// the line is not that key's.
std::optional<std::string_view> key_value(std::string_view line, std::string_view key) {
  // The colon must follow the key directly: for key "name", "name: x" gives "x", while "names: x"
  // and "name : x" are refused. The size test comes before the index, so a line that is just the
  // key is not read past its end.
  if (!line.starts_with(key) || line.size() == key.size() || line[key.size()] != ':') {
    return std::nullopt;
  }
  return base::trim_white_space(line.substr(key.size() + 1));
}

// A text value without one pair of matching quotes around it; nullopt when
// nothing is left.
std::optional<std::string> text_value(std::string_view value) {
  // The size test keeps a lone quote character from counting as both ends of a pair. So "'a'"
  // gives a, a single ' stays as it is, and an empty pair of quotes gives nullopt, as if the key
  // had no value.
  if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

bool equals_ascii_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// The first body line that can describe the skill.
std::optional<std::string> first_describing_line(std::string_view body) {
  // Walks the body line by line: for "# Title", a blank line and "Do X" it skips the first two and
  // returns "Do X". On the last line `end` is npos, so substr takes the rest and the loop stops
  // after judging it.
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    const std::string_view line = base::trim_white_space(body.substr(0, end));
    if (!line.empty() && !line.starts_with('#') && line != "---") return std::string(line);
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// A name from a path component: the component when it is UTF-8, else
// "unknown".
std::string fallback_name_of(const fs::path& component) {
  const std::string& text = component.native();
  return base::is_valid_utf8(text) ? text : std::string("unknown");
}

bool is_dir(const fs::path& p) {
  // The error_code overload reports a failed lookup as false instead of throwing, so a dangling
  // link is simply not a directory. is_regular() works the same way.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The entries of a directory, by name (the file system's own order is
// arbitrary); empty when it cannot be listed.
std::vector<fs::path> list_dir(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // An error while listing ends the loop and keeps the entries gathered so far; nothing is thrown.
  // The sort below makes both the fingerprint and the choice between equally named skills
  // repeatable.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// The files of a root that make up its fingerprint: every flat .md entry
// that is not a directory, and the SKILL.md of every directory that has a
// regular one; sorted by path.
std::vector<fs::path> fingerprint_candidates(const fs::path& root) {
  std::vector<fs::path> out;
  for (const fs::path& entry : list_dir(root)) {
    if (is_dir(entry)) {
      fs::path skill = entry / kSkillFileName;
      if (is_regular(skill)) out.push_back(std::move(skill));
    } else if (entry.extension() == ".md") {
      out.push_back(entry);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::uint64_t fingerprint_of(const std::vector<fs::path>& roots) {
  std::string material;
  for (const fs::path& root : roots) {
    // The root goes in even when it has no candidates, and NUL, which no path can contain, ends
    // each path so that neighbouring fields cannot run together.
    material.append(root.native());
    material.push_back('\0');
    for (const fs::path& file : fingerprint_candidates(root)) {
      material.append(file.native());
      material.push_back('\0');
      struct ::stat st {};
      // A file of 120 bytes changed at second 50, nanosecond 7 adds "120:50.7". When stat fails,
      // the path alone is added, so the material changes once the file can be looked at. stat
      // follows links, so an edit to a link's target counts too.
      if (::stat(file.c_str(), &st) == 0) {
        material.append(fmt::format("{}:{}.{}", static_cast<std::uint64_t>(st.st_size),
                                    static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                    static_cast<std::int64_t>(st.st_mtim.tv_nsec)));
      }
      material.push_back('\n');
    }
  }
  return std::hash<std::string_view>{}(material);
}

}  // namespace

// ---- the file format ----------------------------------------------------------------------

ParsedSkill parse_skill_file(std::string_view fallback_name, std::string_view content) {
  ParsedSkill skill;
  // A byte order mark has to go first, or the "---" test below would miss the frontmatter.
  if (content.starts_with(kBom)) content.remove_prefix(kBom.size());
  if (content.size() < 3 || !content.starts_with("---")) {
    skill.body = std::string(base::trim_white_space(content));
  } else {
    bool closed = false;
    std::optional<std::string> name;
    // `at` is the newline before the line to be read, so the opening line is skipped whatever
    // follows its dashes. A text without any newline never enters the loop and counts as unclosed.
    std::size_t at = content.find('\n');
    while (at != std::string_view::npos) {
      const std::size_t start = at + 1;
      const std::size_t end = content.find('\n', start);
      const std::string_view line = base::trim_white_space(
          content.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                              : end - start));
      if (line == "---") {
        closed = true;
        // When the closing line is also the end of the text, the body stays empty; rebuild() skips
        // such a skill.
        if (end != std::string_view::npos) {
          skill.body = std::string(base::trim_white_space(content.substr(end + 1)));
        }
        break;
      }
      // The first value that is not empty wins for name, description and whenToUse: after an empty
      // "name:" a later "name: b" still counts. For modelInvocable the last line wins, and
      // anything but "true" in any letter case means false.
      if (!name) {
        if (auto v = key_value(line, "name")) name = text_value(*v);
      }
      if (!skill.description) {
        if (auto v = key_value(line, "description")) skill.description = text_value(*v);
      }
      if (!skill.when_to_use) {
        if (auto v = key_value(line, "whenToUse")) skill.when_to_use = text_value(*v);
      }
      if (auto v = key_value(line, "modelInvocable")) {
        skill.model_invocable = equals_ascii_ignore_case(*v, "true");
      }
      at = end;
    }
    // Without a closing line the whole text, opening dashes included, becomes the body. Values
    // picked up on the way are kept.
    if (!closed) skill.body = std::string(base::trim_white_space(content));
    if (name) skill.name = std::move(*name);
  }
  // This runs after the body is settled, because the description may be taken from it.
  if (!skill.description) skill.description = first_describing_line(skill.body);
  if (skill.name.empty()) skill.name = std::string(fallback_name);
  return skill;
}

namespace {

void warn_oversized(const fs::path& path, std::uint64_t bytes) {
  BRELM_WARN(kSkillTarget,
             "skill file too large \u2014 skipping (instructions are injected into the context "
             "verbatim)",
             {{"path", shown(path)}, {"bytes", bytes}, {"max", kMaxSkillFileBytes}});
}

// Once per file and what it led to, so that every scan does not say it
// again (a link flipped back and forth changes the fingerprint each time).
void warn_sensitive_once(const fs::path& path, const std::string& real) {
  static std::mutex mu;
  static std::set<std::string> warned;  // guarded by mu
  {
    std::lock_guard lock(mu);
    // Bounds the memory used: at 1024 remembered pairs the set starts afresh, after which an old
    // pair can be warned about once more.
    if (warned.size() >= 1024) warned.clear();
    // NUL separates the two paths, which keeps different pairs from joining into the same key. A
    // pair that is already there returns early; the lock is released before the message is logged.
    if (!warned.insert(path.native() + '\0' + real).second) return;
  }
  BRELM_WARN(kSkillTarget,
             "skill file leads to a sensitive location (credentials, the agent's own files or /proc) "
             "-- skipping it",
             {{"path", shown(path)}, {"leads_to", protocol::display::display_path(real)}});
}

}  // namespace

bool is_oversized(const fs::path& path) {
  struct ::stat st {};
  // stat follows links, so the size is that of the target. Exactly 262144 bytes still passes;
  // 262145 is oversized.
  if (::stat(path.c_str(), &st) != 0) return false;
  const auto bytes = static_cast<std::uint64_t>(st.st_size);
  if (bytes <= kMaxSkillFileBytes) return false;
  warn_oversized(path, bytes);
  return true;
}

// ---- the built-in skill -------------------------------------------------------------------

std::string builtin_skill_name() {
  // Trailing hyphens are cut, so a lower-case name of "abc-" gives "customize-abc".
  // builtin_skills() cuts its slug the same way, and the two must stay in step.
  std::string_view slug = protocol::product::kLowerName;
  while (slug.ends_with('-')) slug.remove_suffix(1);
  return "customize-" + std::string(slug);
}

const std::vector<ParsedSkill>& builtin_skills() {
  // A function-local static is initialised once even when several threads arrive together, so
  // callers can share the reference without a lock.
  static const std::vector<ParsedSkill> skills = [] {
    std::string_view slug = protocol::product::kLowerName;
    while (slug.ends_with('-')) slug.remove_suffix(1);
    const std::string name = builtin_skill_name();
    std::string text(internal::kCustomizeTemplate);
    auto replace_all = [&text](std::string_view token, std::string_view with) {
      // The search resumes behind the inserted text, so a replacement that contained its own token
      // could not make the loop run forever.
      for (std::size_t at = text.find(token); at != std::string::npos;
           at = text.find(token, at + with.size())) {
        text.replace(at, token.size(), with);
      }
    };
    replace_all("{{SKILL_NAME}}", name);
    replace_all("{{SKILL_SLUG}}", slug);
    replace_all("{{PRODUCT_NAME}}", protocol::product::kDisplayName);
    replace_all("{{PROJECT_DIR}}", protocol::product::kProjectDirName);
    replace_all("{{ENV_PREFIX}}", protocol::product::env_var_prefix());
    // Tokens are filled in before parsing, since the name in the frontmatter is compared with
    // `name` just below.
    ParsedSkill skill = parse_skill_file("customize", text);
    if (skill.name != name) {
      // The template's own frontmatter: no input can get here.
      BRELM_ERROR(kSkillTarget, "built-in customize frontmatter name must match builtin_skill_name()");
      std::abort();
    }
    return std::vector<ParsedSkill>{std::move(skill)};
  }();
  return skills;
}

// ---- the catalogue ------------------------------------------------------------------------

std::vector<fs::path> default_skill_roots(const fs::path& workspace, const fs::path& home) {
  // The order matters: rebuild() lets later roots win and treats index 0 as the workspace layer,
  // the one bound to its folder.
  return {workspace / protocol::product::kProjectDirName / "skills", home / "skills"};
}

std::string resolve_path_tokens(std::string_view text, const fs::path& home,
                                const fs::path& workspace) {
  auto replace_all = [](std::string_view in, std::string_view token, std::string_view with) {
    std::string out;
    out.reserve(in.size());
    // Each round copies the text before a token, then the replacement, and cuts both text and
    // token off `in`. With home "/h", "see {home}/x" becomes "see /h/x". Inserted text is not
    // searched again within the same pass.
    for (std::size_t at = in.find(token); at != std::string_view::npos; at = in.find(token)) {
      out.append(in.substr(0, at));
      out.append(with);
      in.remove_prefix(at + token.size());
    }
    out.append(in);
    return out;
  };
  const std::string with_home = replace_all(text, "{home}", shown(home));
  return replace_all(with_home, "{workspace}", shown(workspace));
}

DiskSkillCatalog::DiskSkillCatalog(fs::path home, std::vector<fs::path> sensitive_roots)
    : DiskSkillCatalog(std::move(home), std::make_shared<const base::PlaceSet>(std::move(sensitive_roots))) {}

DiskSkillCatalog::DiskSkillCatalog(fs::path home, std::shared_ptr<const base::PlaceSet> sensitive)
    : home_(std::move(home)),
      sensitive_(sensitive ? std::move(sensitive) : std::make_shared<const base::PlaceSet>()) {}

DiskSkillCatalog::~DiskSkillCatalog() = default;

std::shared_ptr<const std::vector<ParsedSkill>> DiskSkillCatalog::scan_workspace(
    const fs::path& workspace) {
  // Different spellings of one workspace share a cache entry through the normalized key.
  // Normalizing is lexical, so links in the path are not resolved here.
  std::string key = protocol::path::normalize_lexical(workspace.native());
  if (key.empty()) key = ".";  // "." and "a/.." alike
  const std::vector<fs::path> roots = default_skill_roots(key, home_);
  // The fingerprint is taken before the files are read. If a file changes during the scan, the
  // result is stored under the older fingerprint, so the next request sees a difference and scans
  // again.
  const std::uint64_t fingerprint = fingerprint_of(roots);
  {
    std::shared_lock lock(mu_);
    auto it = cache_.find(key);
    // Returning the shared pointer keeps this scan alive for its caller even if the cache is
    // emptied or the entry replaced meanwhile.
    if (it != cache_.end() && it->second.fingerprint == fingerprint) return it->second.skills;
  }
  std::shared_ptr<const std::vector<ParsedSkill>> skills = rebuild(key, roots);
  // Relaxed order is enough because the counter publishes no other data.
  rebuilds_.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock lock(mu_);
  // Refreshing a workspace that is already cached does not empty a full cache. With 16 entries, a
  // new key clears them all and leaves just itself.
  if (cache_.size() >= kMaxCachedWorkspaces && !cache_.contains(key)) cache_.clear();
  cache_.insert_or_assign(key, CachedScan{skills, fingerprint});
  return skills;
}

SkillFence::SkillFence(const fs::path& workspace, const std::vector<fs::path>& sensitive_roots,
                       bool workspace_bound)
    : SkillFence(workspace, std::make_shared<const base::PlaceSet>(sensitive_roots), workspace_bound) {}

SkillFence::SkillFence(const fs::path& workspace, std::shared_ptr<const base::PlaceSet> sensitive,
                       bool workspace_bound)
    : sensitive_(sensitive ? std::move(sensitive) : std::make_shared<const base::PlaceSet>()),
      workspace_bound_(workspace_bound) {
  std::error_code ec;
  // canonical() needs the path to exist. On failure real_workspace_ stays unset, which read()
  // takes as a refusal for a bound fence.
  fs::path real = fs::canonical(workspace, ec);
  if (!ec) real_workspace_ = real.native();
}

base::Result<std::string, base::JudgedRefusal> SkillFence::read(const fs::path& file) const {
  using Kind = base::JudgedRefusal::Kind;
  // A workspace that does not resolve admits nothing of its own layer.
  if (workspace_bound_ && !real_workspace_) {
    BRELM_WARN(kSkillTarget, "skill file outside the workspace \u2014 skipping", {{"path", shown(file)}});
    return base::Fail(base::JudgedRefusal{Kind::kOutside, base::IoError("outside its folder", EACCES), {}, 0});
  }
  // A sensitive place is kept out even where it holds the workspace: no
  // skill of a workspace inside one is read.
  const std::string_view within =
      workspace_bound_ && real_workspace_ ? std::string_view(*real_workspace_) : std::string_view();
  auto read = base::read_judged_text(file.native(), *sensitive_, {}, kMaxSkillFileBytes, within);
  if (read) return std::move(read->text);
  const base::JudgedRefusal& why = read.error();
  switch (why.kind) {
    case Kind::kSensitive: warn_sensitive_once(file, why.real_path); break;
    case Kind::kOutside:
      BRELM_WARN(kSkillTarget, "skill file outside the workspace \u2014 skipping", {{"path", shown(file)}});
      break;
    case Kind::kTooLarge: warn_oversized(file, why.size); break;
    // Other refusals are not logged here; the caller gets the reason and decides whether to report
    // it.
    default: break;
  }
  return base::Fail(std::move(read.error()));
}

base::Result<SkillEntryRead, SkillEntrySkip> read_skill_entry(const fs::path& entry, const SkillFence& fence) {
  const bool directory = is_dir(entry);
  // The entry's type decides the form, so a directory called "x.md" is searched for SKILL.md and
  // not taken as a flat file.
  fs::path file = directory ? entry / kSkillFileName : entry;
  if (directory ? !is_regular(file) : !(is_regular(file) && file.extension() == ".md")) {
    return base::Fail(SkillEntrySkip::kNotSkill);
  }
  // The type and size are judged on the file opened, which is the one read.
  auto text = fence.read(file);
  if (!text) {
    using Kind = base::JudgedRefusal::Kind;
    // The fence's reasons are reduced to what a caller needs: refused by place, too large, or
    // unreadable for whatever other cause.
    switch (text.error().kind) {
      case Kind::kSensitive:
      case Kind::kOutside: return base::Fail(SkillEntrySkip::kFenced);
      case Kind::kTooLarge: return base::Fail(SkillEntrySkip::kOversized);
      default: return base::Fail(SkillEntrySkip::kUnreadable);
    }
  }
  ParsedSkill skill =
      parse_skill_file(fallback_name_of(directory ? entry.filename() : entry.stem()), *text);
  return SkillEntryRead{std::move(skill), std::move(file), directory};
}

std::shared_ptr<const std::vector<ParsedSkill>> DiskSkillCatalog::rebuild(
    const fs::path& workspace, const std::vector<fs::path>& roots) {
  std::map<std::string, ParsedSkill> by_name;
  // Built-in skills go in first, so a file from either root with the same name replaces them.
  for (const ParsedSkill& skill : builtin_skills()) by_name.insert_or_assign(skill.name, skill);

  for (std::size_t layer = 0; layer < roots.size(); ++layer) {
    const fs::path& root = roots[layer];
    // Only the workspace layer is bound to its folder.
    const SkillFence fence(workspace, sensitive_, layer == 0);
    for (const fs::path& entry : list_dir(root)) {
      auto read = read_skill_entry(entry, fence);
      if (!read) {
        // Fenced and oversized files were already reported while being read, and entries that are
        // no skill at all pass silently. This message is for flat files.
        if (read.error() == SkillEntrySkip::kUnreadable && !is_dir(entry)) {
          BRELM_WARN(kSkillTarget, "failed to read skill file", {{"path", shown(entry)}});
        }
        continue;
      }
      ParsedSkill& skill = read->skill;
      // Skipping before the insert means an empty file does not displace a skill of the same name
      // from an earlier layer.
      if (skill.body.empty()) {
        BRELM_WARN(kSkillTarget, "skill file has an empty instruction body \u2014 skipping",
                   {{"path", shown(read->file)}});
        continue;
      }
      skill.base_dir = read->directory ? entry : root;
      std::string name = skill.name;
      // Within one root the later path wins: if a.md and b.md both declare "x", b.md is kept. The
      // name is copied out beforehand because the record holding it is moved in the same call.
      by_name.insert_or_assign(std::move(name), std::move(skill));
    }
  }

  auto out = std::make_shared<std::vector<ParsedSkill>>();
  out->reserve(by_name.size());
  // The map iterates in ascending name order, which gives the scan its sorted order.
  for (auto& [name, skill] : by_name) out->push_back(std::move(skill));
  return out;
}

std::optional<tools::LoadedSkill> DiskSkillCatalog::load(std::string_view name,
                                                         const fs::path& workspace) {
  const auto skills = scan_workspace(workspace);
  for (const ParsedSkill& skill : *skills) {
    if (skill.name == name) {
      // Tokens are resolved on a copy, against the workspace as the caller spelled it, so the
      // shared cached body keeps its placeholders.
      return tools::LoadedSkill{resolve_path_tokens(skill.body, home_, workspace), skill.base_dir};
    }
  }
  return std::nullopt;
}

std::vector<std::string> DiskSkillCatalog::names(const fs::path& workspace) {
  const auto skills = scan_workspace(workspace);
  std::vector<std::string> out;
  out.reserve(skills->size());
  for (const ParsedSkill& skill : *skills) out.push_back(skill.name);
  return out;
}

std::vector<protocol::source::SkillCatalogEntry> DiskSkillCatalog::entries(
    const fs::path& workspace) {
  const auto skills = scan_workspace(workspace);
  std::vector<protocol::source::SkillCatalogEntry> out;
  for (const ParsedSkill& skill : *skills) {
    // Skills marked as not invocable by the model are left out of this list only; names() still
    // returns them and load() still finds them.
    if (skill.model_invocable) out.push_back({skill.name, skill.description.value_or("")});
  }
  return out;
}

std::size_t DiskSkillCatalog::reload(const fs::path& workspace) {
  // This goes through the same fingerprint check as the other queries, so unchanged files are not
  // parsed again.
  return scan_workspace(workspace)->size();
}

std::uint64_t DiskSkillCatalog::rebuilds() const {
  return rebuilds_.load(std::memory_order_relaxed);
}

std::size_t DiskSkillCatalog::cached_workspaces() const {
  std::shared_lock lock(mu_);
  return cache_.size();
}

// ---- the block the model reads --------------------------------------------------------------

std::string render_skill_content(std::string_view name, std::string_view instructions,
                                 const std::optional<std::string>& base_dir) {
  std::string out = "<skill_content name=\"";
  // A raw quote would end the name attribute early, so a"b is written as a&quot;b.
  for (char c : name) {
    if (c == '"') {
      out.append("&quot;");
    } else {
      out.push_back(c);
    }
  }
  out.append("\">\n");
  out.append(instructions);
  if (base_dir) {
    out.append("\n\nBase directory for this skill: ");
    out.append(*base_dir);
    out.append(
        "\nResolve relative paths mentioned by this skill against the base directory before "
        "using them. Load referenced resources only as needed.");
  }
  out.append("\n</skill_content>");
  return out;
}

}  // namespace brelm::agent_tools
