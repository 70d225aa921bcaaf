/*
 * Answers a model's request for a skill by looking the name up in the shared catalogue and
 * returning a JSON object, which is later turned into text for the model. handle() settles the
 * name and workspace first, then runs the lookup on the blocking pool or inline, and reports a
 * missing name or an unknown skill as a failed tool result. render() works only from the JSON that
 * handle() produced, so the member names used in the two must stay the same.
 */
#include "agent_tools/skill_tool.h"

#include "agent_tools/skills.h"
#include "async/runtime.h"
#include "protocol/naming.h"
#include "tools/catalog.h"
#include "tools/fs_backend.h"

namespace brelm::agent_tools {

namespace {

using json::Object;
using json::Value;

// The member as text when it is a string.
const std::string* string_member(const Value& value, std::string_view key) {
  const Value* v = value.find(key);
  return v ? v->if_string() : nullptr;
}

}  // namespace

tools::ToolSpec SkillTool::spec() const { return tools::catalog::skill(); }

asio::awaitable<tools::ToolResult> SkillTool::handle(const json::Value& arguments,
                                                     const tools::ToolContext& context) {
  const std::string* name = string_member(arguments, "name");
  if (!name) co_return base::Fail(tools::ToolError::failed("skill", "name is required"));
  std::filesystem::path workspace = ".";
  if (context.cwd) {
    workspace = *context.cwd;
  } else if (context.fs) {
    workspace = context.fs->root();
  }
  std::shared_ptr<tools::SkillCatalogBackend> catalog = catalog_;
  // The lambda owns copies of the catalogue pointer, the name and the workspace, so a lookup on a
  // pool thread borrows nothing from this coroutine's frame.
  auto lookup = [catalog, wanted = *name, workspace] { return catalog->load(wanted, workspace); };
  std::optional<tools::LoadedSkill> loaded;
  if (blocking_) {
    loaded = co_await blocking_->spawn_blocking(std::move(lookup));
  } else {
    loaded = lookup();
  }
  if (!loaded) co_return base::Fail(tools::ToolError::failed("skill", "skill not found: " + *name));
  Object out{{"name", Value(*name)}, {"instructions", Value(std::move(loaded->content))}};
  if (loaded->base_dir) {
    out.insert_or_assign("base_dir",
                         Value(protocol::display::display_path(loaded->base_dir->native())));
  }
  co_return tools::ToolOutput{Value(std::move(out)), false};
}

std::string SkillTool::render(const json::Value&, const tools::ToolOutput& output) const {
  const std::string* name = string_member(output.content, "name");
  const std::string* instructions = string_member(output.content, "instructions");
  const std::string* base_dir = string_member(output.content, "base_dir");
  // A missing name or text renders as empty, while a missing base_dir stays nullopt so that its
  // whole paragraph is left out.
  return render_skill_content(name ? *name : std::string_view(),
                              instructions ? *instructions : std::string_view(),
                              base_dir ? std::optional<std::string>(*base_dir) : std::nullopt);
}

}  // namespace brelm::agent_tools
