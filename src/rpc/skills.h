// The skills a session sees, read afresh from its skill roots on every
// call (no cache): the listing of skills/list and the lookup of a skill a
// prompt invokes. The reads block; callers run them on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_tools/skills.h"
#include "protocol/web_api.h"

namespace brelm::server {
struct AppState;
}

namespace brelm::rpc {

// One skill read from a root.
struct ScannedSkill {
  protocol::SkillEntry entry;  // `path`: the file read, absent when not UTF-8
  std::string body;            // trimmed; may be empty
};

// One folder of skills; `fence` judges its files.
struct SkillRoot {
  std::filesystem::path dir;
  agent_tools::SkillFence fence;
};

// The workspace layer (fenced by the workspace and the `sensitive` places,
// their links resolved; none when null), then the user layer of `home`
// (fenced by the sensitive places).
std::vector<SkillRoot> session_skill_roots(const std::filesystem::path& workspace,
                                           const std::filesystem::path& home,
                                           std::shared_ptr<const base::PlaceSet> sensitive);

// The skills of the root's direct entries, stably sorted by name (bytes);
// what cannot be read is left out. Never fails.
std::vector<ScannedSkill> scan_skills(const SkillRoot& root);

protocol::SkillEntry builtin_skill_entry(const agent_tools::ParsedSkill& skill);

// The built-in skills, then each root's in order, a later one of a name
// replacing the earlier in place; sorted by name.
std::vector<protocol::SkillEntry> merge_skills(const std::vector<SkillRoot>& roots);

// The skill named exactly `name` with the same precedence: the last root
// that has one, else the built-in; none when nothing has the name.
std::optional<ScannedSkill> find_skill(const std::vector<SkillRoot>& roots, std::string_view name);

// The same for a session's roots (`session_skill_roots` of `workspace`, the
// state's home and sensitive roots), on the blocking pool: empty and none
// when the job fails.
boost::asio::awaitable<std::vector<protocol::SkillEntry>> list_session_skills(
    const server::AppState& state, std::filesystem::path workspace);
boost::asio::awaitable<std::optional<ScannedSkill>> lookup_session_skill(
    const server::AppState& state, std::filesystem::path workspace, std::string name);

}  // namespace brelm::rpc
