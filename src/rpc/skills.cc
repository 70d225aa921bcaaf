// skills/list and skills/reload, and the skill scan they and session/prompt
// share.
#include "rpc/skills.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "async/runtime.h"
#include "base/utf8.h"
#include "log/log.h"
#include "protocol/admin_requests.h"
#include "protocol/records.h"
#include "rpc/internal/handlers.h"
#include "rpc/live.h"
#include "server/state.h"
#include "tools/agent_services.h"
#include "tools/security_wiring.h"

namespace brelm::rpc {

namespace fs = std::filesystem;

namespace {

// Name is the only sort key, so entries with equal names compare equal and keep the order they had
// under the stable sorts below.
bool by_name(const protocol::SkillEntry& a, const protocol::SkillEntry& b) { return a.name < b.name; }

}  // namespace

// The order of the result is the order of precedence: merge_skills and find_skill let a later root
// win over an earlier one, so reordering the folders changes which skill a session gets. Index 0
// is taken to be the workspace layer.
std::vector<SkillRoot> session_skill_roots(const fs::path& workspace, const fs::path& home,
                                           std::shared_ptr<const base::PlaceSet> sensitive) {
  std::vector<fs::path> dirs = agent_tools::default_skill_roots(workspace, home);
  std::vector<SkillRoot> out;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    // Only the workspace layer is bound to its folder.
    out.push_back(SkillRoot{std::move(dirs[i]), agent_tools::SkillFence(workspace, sensitive, i == 0)});
  }
  return out;
}

// A folder that is missing or cannot be opened gives an empty list, not an error. An entry that
// does not read as a skill is skipped, and the rest are still scanned.
std::vector<ScannedSkill> scan_skills(const SkillRoot& root) {
  std::vector<ScannedSkill> out;
  std::error_code ec;
  fs::directory_iterator it(root.dir, ec);
  // The error-code forms keep the iteration from throwing; if a step fails midway, the loop ends
  // and the skills read so far are returned.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto read = agent_tools::read_skill_entry(it->path(), root.fence);
    if (!read) continue;
    agent_tools::ParsedSkill& skill = read->skill;
    ScannedSkill scanned;
    // A file name may hold arbitrary bytes, and this path ends up in a JSON reply. One that is not
    // valid UTF-8 is left unset, while the skill itself is still listed under its name.
    if (base::is_valid_utf8(read->file.native())) scanned.entry.path = read->file.native();
    scanned.entry.name = std::move(skill.name);
    scanned.entry.description = std::move(skill.description);
    scanned.entry.when_to_use = std::move(skill.when_to_use);
    scanned.entry.model_invocable = skill.model_invocable;
    scanned.body = std::move(skill.body);
    out.push_back(std::move(scanned));
  }
  // Directory iteration has no specified order, so sorting makes the result repeatable. Skills of
  // the same name within one folder stay in iteration order, and the last of them wins in the
  // callers.
  std::stable_sort(out.begin(), out.end(), [](const ScannedSkill& a, const ScannedSkill& b) {
    return by_name(a.entry, b.entry);
  });
  return out;
}

// The path stays empty because a built-in skill comes from no scanned file.
protocol::SkillEntry builtin_skill_entry(const agent_tools::ParsedSkill& skill) {
  return protocol::SkillEntry{std::nullopt, skill.name, skill.description, skill.when_to_use,
                              skill.model_invocable};
}

// Built-ins go in first, then each root in turn, so the last one to define a name wins. With a
// built-in "a", a first root holding "a" and "b" and a second holding "b", the result is "a" from
// the first root and "b" from the second.
std::vector<protocol::SkillEntry> merge_skills(const std::vector<SkillRoot>& roots) {
  std::vector<protocol::SkillEntry> out;
  for (const agent_tools::ParsedSkill& skill : agent_tools::builtin_skills()) {
    out.push_back(builtin_skill_entry(skill));
  }
  for (const SkillRoot& root : roots) {
    for (ScannedSkill& skill : scan_skills(root)) {
      auto same = std::find_if(out.begin(), out.end(), [&](const protocol::SkillEntry& e) {
        return e.name == skill.entry.name;
      });
      // The whole entry is replaced: nothing of the earlier one, such as its description or path,
      // carries over.
      if (same != out.end()) {
        *same = std::move(skill.entry);
      } else {
        out.push_back(std::move(skill.entry));
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), by_name);
  return out;
}

// Precedence must match merge_skills, or the body found here would belong to another skill than
// the one listed. That is why the search runs through every root instead of stopping at the first
// match. The result is empty when no skill has the name.
std::optional<ScannedSkill> find_skill(const std::vector<SkillRoot>& roots, std::string_view name) {
  std::optional<ScannedSkill> found;
  for (const agent_tools::ParsedSkill& skill : agent_tools::builtin_skills()) {
    if (skill.name == name) found = ScannedSkill{builtin_skill_entry(skill), skill.body};
  }
  for (const SkillRoot& root : roots) {
    for (ScannedSkill& skill : scan_skills(root)) {
      if (skill.entry.name == name) found = std::move(skill);
    }
  }
  return found;
}

namespace {

// `fn` of the session's skill roots, run on the blocking pool; `fallback`
// when there is no pool or the job fails.
template <class F, class R = std::invoke_result_t<F&, const std::vector<SkillRoot>&>>
boost::asio::awaitable<R> with_skill_roots(const server::AppState& state, fs::path workspace, F fn,
                                           R fallback) {
  if (!state.blocking) co_return fallback;
  // The job owns its workspace and its own copy of the configuration, so while it runs on a pool
  // thread it does not reach back into the state.
  auto job = [fn = std::move(fn), workspace = std::move(workspace), config = state.config] {
    return fn(session_skill_roots(workspace, config.paths.home, tools::sensitive_places(config)->set));
  };
  try {
    R done = co_await state.blocking->spawn_blocking(std::move(job));
    co_return done;
  } catch (const std::exception&) {
    // Callers pass an empty value as the fallback, so a failed scan reads as no skills and does
    // not fail the request.
    co_return fallback;
  }
}

}  // namespace

boost::asio::awaitable<std::vector<protocol::SkillEntry>> list_session_skills(
    const server::AppState& state, fs::path workspace) {
  auto merge = [](const std::vector<SkillRoot>& roots) { return merge_skills(roots); };
  std::vector<protocol::SkillEntry> out =
      co_await with_skill_roots(state, std::move(workspace), merge, std::vector<protocol::SkillEntry>{});
  co_return out;
}

boost::asio::awaitable<std::optional<ScannedSkill>> lookup_session_skill(const server::AppState& state,
                                                                        fs::path workspace,
                                                                        std::string name) {
  // The name moves into the closure because the lookup runs later on another thread; find_skill
  // only takes a view of it.
  auto find = [name = std::move(name)](const std::vector<SkillRoot>& roots) {
    return find_skill(roots, name);
  };
  std::optional<ScannedSkill> out =
      co_await with_skill_roots(state, std::move(workspace), find, std::optional<ScannedSkill>{});
  co_return out;
}

namespace internal {

namespace {

// The live catalogue's count after reloading the session's workspace; none
// without a catalogue.
boost::asio::awaitable<std::optional<std::size_t>> reload_catalogue(const server::AppState& state,
                                                                    fs::path workspace) {
  if (!state.skills || !state.blocking) co_return std::nullopt;
  // The job holds its own reference to the catalogue, which keeps it alive until the reload has
  // finished.
  std::shared_ptr<tools::SkillCatalogBackend> skills = state.skills;
  auto reload = [skills, workspace = std::move(workspace)] { return skills->reload(workspace); };
  const std::size_t count = co_await state.blocking->spawn_blocking(std::move(reload));
  co_return count;
}

// The workspace of the session the args name, made live first; the error
// reply when the args do not read or the session cannot be made live.
template <class Request>
boost::asio::awaitable<base::Result<fs::path, RemoteResult>> live_workspace(
    const json::Value& args, const server::AppState& state) {
  auto request = protocol::parse_record<Request>(args);
  if (!request) co_return base::Fail(bad_args("invalid args: ", request.error()));
  // A copy is handed over because the request's own id is needed again below for the workspace.
  std::string address = request->session_id;
  const Resolved resolved = co_await resolve_live_session(state, std::move(address));
  if (auto err = ensure_live_err(resolved, "session")) co_return base::Fail(std::move(*err));
  co_return session_workspace_root(state, request->session_id);
}

}  // namespace

// The reply comes from a fresh scan of the folders, not from the catalogue, whose count only goes
// to the debug log. Skills can therefore be listed even when there is no catalogue to reload.
Reply handle_skills_list(json::Value args, const server::AppState& state) {
  auto workspace = co_await live_workspace<protocol::SkillsListRequest>(args, state);
  if (!workspace) co_return std::move(workspace.error());
  const std::optional<std::size_t> count = co_await reload_catalogue(state, *workspace);
  if (count) {
    BRELM_DEBUG("server::rpc_unary", "skill catalog reloaded on skills/list",
                {{"count", static_cast<uint64_t>(*count)}});
  }
  const std::vector<protocol::SkillEntry> skills = co_await list_session_skills(state, *workspace);
  json::Array out;
  out.reserve(skills.size());
  for (const protocol::SkillEntry& skill : skills) out.push_back(protocol::record_value(skill));
  json::Object reply;
  reply.insert_or_assign("skills", std::move(out));
  co_return RemoteResult::ok(std::move(reply));
}

Reply handle_skills_reload(json::Value args, const server::AppState& state) {
  auto workspace = co_await live_workspace<protocol::SkillsReloadRequest>(args, state);
  if (!workspace) co_return std::move(workspace.error());
  const std::optional<std::size_t> count = co_await reload_catalogue(state, *workspace);
  // Without a catalogue or a pool the count is 0, and the reply still reports success.
  const uint64_t n = count.value_or(0);
  BRELM_DEBUG("server::rpc_unary", "skill catalog reloaded via skills/reload", {{"count", n}});
  json::Object reply;
  reply.insert_or_assign("reloaded", true);
  reply.insert_or_assign("count", n);
  co_return RemoteResult::ok(std::move(reply));
}

}  // namespace internal

}  // namespace brelm::rpc
