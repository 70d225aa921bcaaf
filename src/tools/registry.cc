/*
 * Keeps named tools in a table that pairs an ordered list with a name index, both guarded by one
 * reader-writer lock. Registry handles point at a shared table; forks, scoped registries and
 * direct views fill a fresh one, copying tool pointers but not tools. Registering returns a
 * Disposer that holds its own handle to the table and later removes the entry if it is still the
 * same tool.
 */
#include "tools/registry.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "config/config.h"
#include "protocol/naming.h"

namespace brelm::tools {

namespace {
constexpr std::string_view kExecTool = "exec";

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
}  // namespace

struct ToolRegistry::Table {
  mutable std::shared_mutex mu;
  // In registration order; `index` finds an entry by name.
  std::vector<std::pair<std::string, std::shared_ptr<Tool>>> entries;
  // Holds exactly the names in `entries`, each with the same tool. Every change must update both.
  // The transparent hash and equality let a string_view be looked up without building a string.
  std::unordered_map<std::string, std::shared_ptr<Tool>, StringHash, std::equal_to<>> index;

  // The caller holds the exclusive lock, unless the table is not yet shared. Replacing writes the
  // tool in both containers but leaves the list position alone.
  void insert(std::string name, std::shared_ptr<Tool> tool) {
    auto it = index.find(name);
    if (it != index.end()) {
      it->second = tool;
      for (auto& e : entries) {
        if (e.first == name) {
          e.second = std::move(tool);
          break;
        }
      }
      return;
    }
    index.emplace(name, tool);
    entries.emplace_back(std::move(name), std::move(tool));
  }
  void erase(std::string_view name) {
    auto it = index.find(name);
    if (it == index.end()) return;
    index.erase(it);
    // The find_if result is erased unchecked: a name found in the index is also in the list, and
    // erasing end() would be undefined.
    entries.erase(std::find_if(entries.begin(), entries.end(),
                               [&](const auto& e) { return e.first == name; }));
  }
};

ToolRegistry::ToolRegistry() : table_(std::make_shared<Table>()) {}

Disposer ToolRegistry::register_tool(std::shared_ptr<Tool> tool) {
  std::string name(tool->name());
  {
    std::unique_lock lock(table_->mu);
    table_->insert(name, tool);
  }
  return Disposer(std::move(name), *this, std::move(tool));
}

Disposer ToolRegistry::register_shared(std::shared_ptr<Tool> tool) {
  return register_tool(std::move(tool));
}

void ToolRegistry::unregister(std::string_view name) {
  std::shared_ptr<Tool> released;  // destroyed after the lock
  std::unique_lock lock(table_->mu);
  auto it = table_->index.find(name);
  if (it == table_->index.end()) return;
  // Also keeps the tool alive through the erase, in case `name` is a view into that tool's own
  // name.
  released = it->second;
  table_->erase(name);
}

std::shared_ptr<Tool> ToolRegistry::get(std::string_view name) const {
  std::shared_lock lock(table_->mu);
  auto it = table_->index.find(name);
  return it == table_->index.end() ? nullptr : it->second;
}

ToolRegistry ToolRegistry::fork() const {
  // No other thread can reach the new table yet, so only the source needs locking.
  auto copy = std::make_shared<Table>();
  std::shared_lock lock(table_->mu);
  copy->entries = table_->entries;
  copy->index = table_->index;
  return ToolRegistry(std::move(copy));
}

std::vector<ToolSpec> ToolRegistry::specs() const {
  std::shared_lock lock(table_->mu);
  std::vector<ToolSpec> out;
  out.reserve(table_->entries.size());
  for (const auto& e : table_->entries) out.push_back(e.second->spec());
  return out;
}

std::vector<std::shared_ptr<Tool>> ToolRegistry::tools() const {
  std::shared_lock lock(table_->mu);
  std::vector<std::shared_ptr<Tool>> out;
  out.reserve(table_->entries.size());
  for (const auto& e : table_->entries) out.push_back(e.second);
  return out;
}

std::vector<std::string> ToolRegistry::names() const {
  std::shared_lock lock(table_->mu);
  std::vector<std::string> out;
  out.reserve(table_->entries.size());
  for (const auto& e : table_->entries) out.push_back(e.first);
  return out;
}

std::size_t ToolRegistry::size() const {
  std::shared_lock lock(table_->mu);
  return table_->entries.size();
}

ToolRegistry ToolRegistry::scoped(const std::set<std::string, std::less<>>& names) const {
  auto out = std::make_shared<Table>();
  std::shared_lock lock(table_->mu);
  for (const auto& e : table_->entries) {
    if (names.contains(e.first)) out->insert(e.first, e.second);
  }
  return ToolRegistry(std::move(out));
}

ToolRegistry ToolRegistry::direct_view(bool code_mode) const {
  auto out = std::make_shared<Table>();
  std::shared_lock lock(table_->mu);
  for (const auto& e : table_->entries) {
    // In code mode a kBoth or kDirectOnly tool stays and a kScriptOnly one goes, except "exec",
    // which stays whatever its exposure.
    if (!code_mode || e.first == kExecTool ||
        e.second->code_mode_exposure() != CodeModeExposure::kScriptOnly) {
      out->insert(e.first, e.second);
    }
  }
  return ToolRegistry(std::move(out));
}

std::vector<std::shared_ptr<Tool>> ToolRegistry::script_tools(
    const config::CodeModeTools& filter) const {
  auto matches_any = [](const std::vector<std::string>& patterns, std::string_view name) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
      return protocol::code_mode::glob_match(p, name);
    });
  };
  std::vector<std::shared_ptr<Tool>> out;
  std::shared_lock lock(table_->mu);
  for (const auto& e : table_->entries) {
    if (e.first == kExecTool) continue;
    if (e.second->code_mode_exposure() == CodeModeExposure::kDirectOnly) continue;
    // Deny is tested before allow, so a name matching both is left out. An empty allow list admits
    // every name that got this far.
    if (matches_any(filter.deny, e.first)) continue;
    if (!filter.allow.empty() && !matches_any(filter.allow, e.first)) continue;
    out.push_back(e.second);
  }
  return out;
}

Disposer& Disposer::operator=(Disposer&& o) noexcept {
  if (this != &o) {
    // Undoes the registration held so far before taking over the other's. Without the self-check,
    // a self-move would unregister the tool.
    dispose();
    name_ = std::exchange(o.name_, std::nullopt);
    registry_ = std::move(o.registry_);
    tool_ = std::move(o.tool_);
  }
  return *this;
}

void Disposer::dispose() {
  // An empty name marks a Disposer that is default-made, moved from or already used, which makes a
  // second call harmless.
  if (!name_) return;
  std::string name = std::move(*name_);
  name_.reset();
  if (registry_) {
    auto& table = *registry_->table_;
    std::shared_ptr<Tool> released;
    {
      std::unique_lock lock(table.mu);
      auto it = table.index.find(name);
      // Compares the pointer, not just the name: after another tool took the name over, this
      // registration has nothing left to undo.
      if (it != table.index.end() && it->second == tool_) {
        released = it->second;
        table.erase(name);
      }
    }
  }
  // Comes after the lock's scope because this may be the last handle, and dropping it destroys the
  // table with its mutex.
  registry_.reset();
  tool_.reset();
}

}  // namespace brelm::tools
