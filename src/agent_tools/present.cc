/*
 * Checks that the files the model names can be examined and are not directories, then returns
 * their paths and descriptions as two parallel arrays. handle awaits one stat per file and ends
 * with a tool error at the first bad entry, so a result covers the whole request or there is none.
 * render turns that output into text, pairing each path with its description by index.
 */
#include "agent_tools/present.h"

#include <fmt/format.h>

#include "tools/catalog.h"

namespace brelm::agent_tools {

namespace {

using json::Object;
using json::Value;
using tools::ToolError;

ToolError present_error(std::string message) {
  return ToolError::failed("present", std::move(message));
}

}  // namespace

tools::ToolSpec PresentTool::spec() const { return tools::catalog::present(); }

asio::awaitable<tools::ToolResult> PresentTool::handle(const json::Value& arguments,
                                                       const tools::ToolContext& context) {
  const Value* files = arguments.find("files");
  if (!files || !files->is_array()) co_return base::Fail(present_error("files must be an array"));
  // Exactly kMaxFiles entries still pass, and a longer list is turned down before any file is
  // examined. An empty list passes too, giving two empty arrays and an empty text.
  if (files->as_array().size() > kMaxFiles) {
    co_return base::Fail(present_error(fmt::format("too many files (max {})", kMaxFiles)));
  }
  json::Array presented;
  json::Array descriptions;
  for (const Value& file : files->as_array()) {
    const Value* path = file.find("path");
    if (!path || !path->is_string()) co_return base::Fail(present_error("each file needs a path"));
    const Value* description = file.find("description");
    const std::string& written = path->as_string();
    tools::FsResult<tools::FileStat> stat = co_await fs_->stat(written, context.cwd, context.file_judge);
    if (!stat) co_return base::Fail(present_error(stat.error().display()));
    if (stat->is_dir) {
      co_return base::Fail(present_error(
          written + " is a directory \u2014 present individual files inside it instead"));
    }
    presented.emplace_back(written);
    // A missing or non-string description is stored as an empty string. Skipping it would shift
    // the later descriptions onto the wrong paths.
    descriptions.emplace_back(description && description->is_string() ? description->as_string()
                                                                       : std::string());
  }
  co_return tools::ToolOutput{Value(Object{{"presented", Value(std::move(presented))},
                                           {"descriptions", Value(std::move(descriptions))}}),
                              false};
}

std::string PresentTool::render(const json::Value&, const tools::ToolOutput& output) const {
  const Value* presented = output.content.find("presented");
  // Output without a list of paths is shown as raw JSON.
  if (!presented || !presented->is_array()) return output.content.dump();
  const Value* descriptions = output.content.find("descriptions");
  const json::Array* described = descriptions ? descriptions->if_array() : nullptr;
  std::string out;
  const json::Array& paths = presented->as_array();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Newlines go between entries, with none at the end: a.md described as "notes" and b.md
    // without a description give "Presented a.md: notes", then "Presented b.md".
    if (i > 0) out.push_back('\n');
    out.append("Presented ");
    if (const std::string* path = paths[i].if_string()) out.append(*path);
    if (described && i < described->size()) {
      const std::string* text = (*described)[i].if_string();
      if (text && !text->empty()) {
        out.append(": ");
        out.append(*text);
      }
    }
  }
  return out;
}

}  // namespace brelm::agent_tools
