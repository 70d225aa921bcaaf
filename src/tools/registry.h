// ToolRegistry: the tools a session can call, by name, in the order they
// were registered (the order in which the model is offered them).
//
// A cheap handle: copies share one table. `fork` makes an independent table
// with the same (shared) tools; the turn loop works on a fork per turn, so
// registrations in the shared registry do not change a running turn's
// tools.
//
// Order: a replaced tool keeps its name's place; a name removed and added
// again goes to the end.
//
// Thread-safety: any thread may use a registry. The table sits behind a
// reader-writer lock held only for the map operation; tool names and specs
// are asked under it, so those tool operations must not touch the registry.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/tool.h"

namespace brelm::config {
struct CodeModeTools;
}

namespace brelm::tools {

class Disposer;

class ToolRegistry {
 public:
  ToolRegistry();

  // Adds `tool` under its name; an existing entry of that name keeps its
  // place and gets the new tool. Keep the Disposer for as long as the
  // registration should last: dropping it undoes the registration.
  [[nodiscard]] Disposer register_tool(std::shared_ptr<Tool> tool);
  [[nodiscard]] Disposer register_shared(std::shared_ptr<Tool> tool);
  // Removes the entry of that name, if any.
  void unregister(std::string_view name);
  // Exact, case-sensitive lookup.
  std::shared_ptr<Tool> get(std::string_view name) const;
  ToolRegistry fork() const;
  // The spec of every tool, in order.
  std::vector<ToolSpec> specs() const;
  std::vector<std::shared_ptr<Tool>> tools() const;
  std::vector<std::string> names() const;
  std::size_t size() const;
  // A new registry with the tools whose names are in `names`, in this
  // registry's order; names without a tool are ignored.
  ToolRegistry scoped(const std::set<std::string, std::less<>>& names) const;
  // Code mode off: every tool. On: "exec" and every tool not script-only.
  ToolRegistry direct_view(bool code_mode) const;
  // The tools code cells may call: not "exec", not direct-only, not matched
  // by a deny pattern, and, when allow patterns are given, matched by one.
  std::vector<std::shared_ptr<Tool>> script_tools(const config::CodeModeTools& filter) const;

  // True when both handles share one table.
  bool same_table(const ToolRegistry& other) const { return table_ == other.table_; }

 private:
  friend class Disposer;
  struct Table;
  explicit ToolRegistry(std::shared_ptr<Table> table) : table_(std::move(table)) {}
  std::shared_ptr<Table> table_;
};

// The undo record of one registration: removes its name from the registry
// only while the entry still holds the very tool it registered. Runs on
// destruction unless already used. Move-only.
class Disposer {
 public:
  Disposer() = default;
  Disposer(std::string name, ToolRegistry registry, std::shared_ptr<Tool> tool)
      : name_(std::move(name)), registry_(std::move(registry)), tool_(std::move(tool)) {}
  Disposer(Disposer&& o) noexcept
      : name_(std::exchange(o.name_, std::nullopt)),
        registry_(std::move(o.registry_)),
        tool_(std::move(o.tool_)) {}
  Disposer& operator=(Disposer&& o) noexcept;
  Disposer(const Disposer&) = delete;
  Disposer& operator=(const Disposer&) = delete;
  ~Disposer() { dispose(); }

  void dispose();
  const std::optional<std::string>& name() const { return name_; }

 private:
  std::optional<std::string> name_;
  std::optional<ToolRegistry> registry_;
  std::shared_ptr<Tool> tool_;
};

}  // namespace brelm::tools
