// The file tools the model calls: read, write, edit, glob, grep and
// read_image, each over the shared FsBackend; the read-before-write guard;
// and their registration.
//
// read, write, edit and read_image use the call's working directory and
// its ledger (when the context carries one): a read or an image read
// records the version it saw, a write or an edit requires it and records
// the new one. glob and grep skip the security policy's sensitive
// locations.
//
// Every tool is stateless beyond its backend handles and may serve any
// number of calls at once.
#pragma once

#include <memory>
#include <vector>

#include "tools/agent_services.h"
#include "tools/fs_backend.h"
#include "tools/pipeline.h"
#include "tools/registry.h"
#include "tools/tool.h"

namespace brelm::file_tools {

namespace asio = boost::asio;

class FileTool : public tools::Tool {
 public:
  explicit FileTool(std::shared_ptr<tools::FsBackend> fs) : fs_(std::move(fs)) {}
  bool is_long_running() const override { return false; }

 protected:
  std::shared_ptr<tools::FsBackend> fs_;
};

class ReadTool final : public FileTool {
 public:
  using FileTool::FileTool;
  std::string_view name() const override { return "read"; }
  tools::ToolSpec spec() const override;
  bool supports_parallel() const override { return true; }
  asio::awaitable<tools::ToolResult> handle(const json::Value& arguments,
                                            const tools::ToolContext& context) override;
  std::string render(const json::Value& arguments, const tools::ToolOutput& output) const override;
};

class WriteTool final : public FileTool {
 public:
  using FileTool::FileTool;
  std::string_view name() const override { return "write"; }
  tools::ToolSpec spec() const override;
  bool supports_parallel() const override { return false; }
  asio::awaitable<tools::ToolResult> handle(const json::Value& arguments,
                                            const tools::ToolContext& context) override;
  std::string render(const json::Value& arguments, const tools::ToolOutput& output) const override;
};

class EditTool final : public FileTool {
 public:
  using FileTool::FileTool;
  std::string_view name() const override { return "edit"; }
  tools::ToolSpec spec() const override;
  bool supports_parallel() const override { return false; }
  asio::awaitable<tools::ToolResult> handle(const json::Value& arguments,
                                            const tools::ToolContext& context) override;
  std::string render(const json::Value& arguments, const tools::ToolOutput& output) const override;
};

class GlobTool final : public FileTool {
 public:
  using FileTool::FileTool;
  std::string_view name() const override { return "glob"; }
  tools::ToolSpec spec() const override;
  bool supports_parallel() const override { return true; }
  asio::awaitable<tools::ToolResult> handle(const json::Value& arguments,
                                            const tools::ToolContext& context) override;
  std::string render(const json::Value& arguments, const tools::ToolOutput& output) const override;
};

class GrepTool final : public FileTool {
 public:
  using FileTool::FileTool;
  std::string_view name() const override { return "grep"; }
  tools::ToolSpec spec() const override;
  bool supports_parallel() const override { return true; }
  asio::awaitable<tools::ToolResult> handle(const json::Value& arguments,
                                            const tools::ToolContext& context) override;
  std::string render(const json::Value& arguments, const tools::ToolOutput& output) const override;
};

// Loads a PNG, JPEG, WebP or GIF file (recognised by its first bytes, not
// its name) into the attachment store; answers {media_type, path, ref}.
class ReadImageTool final : public FileTool {
 public:
  ReadImageTool(std::shared_ptr<tools::FsBackend> fs, std::shared_ptr<tools::AttachmentStore> store)
      : FileTool(std::move(fs)), store_(std::move(store)) {}
  std::string_view name() const override { return "read_image"; }
  tools::ToolSpec spec() const override;
  bool supports_parallel() const override { return true; }
  asio::awaitable<tools::ToolResult> handle(const json::Value& arguments,
                                            const tools::ToolContext& context) override;
  std::string render(const json::Value& arguments, const tools::ToolOutput& output) const override;
  tools::CodeModeExposure code_mode_exposure() const override {
    return tools::CodeModeExposure::kDirectOnly;
  }

 private:
  std::shared_ptr<tools::AttachmentStore> store_;
};

// The media type of an image from its first bytes; nullopt for anything else.
std::optional<std::string_view> detect_image_type(std::string_view bytes);

// The `file_path` of a read, read_image, write or edit call, exactly as
// given; nullopt for other tools or when it is missing or not a string.
std::optional<std::string> extract_path(std::string_view tool, const json::Value& arguments);

// The read-before-write guard: refuses a write or an edit of an existing
// file that the session's ledger (the one it was built with) does not
// hold. New files pass. Shared by the concurrent calls of a turn.
class ObservationGuard final : public tools::Guard {
 public:
  explicit ObservationGuard(std::shared_ptr<tools::ReadLedger> ledger) : ledger_(std::move(ledger)) {}
  static std::shared_ptr<ObservationGuard> arc(std::shared_ptr<tools::ReadLedger> ledger) {
    return std::make_shared<ObservationGuard>(std::move(ledger));
  }
  asio::awaitable<security::CheckResult> check(const tools::ToolCall& call,
                                               const tools::ToolContext& context) override;

 private:
  std::shared_ptr<tools::ReadLedger> ledger_;
};

// Registers read, write, edit, glob and grep over `fs`, in this order (the
// first group of the built-in tools). Keep the Disposers for as long as the
// tools should stay.
std::vector<tools::Disposer> register_file_tools(tools::ToolRegistry& registry,
                                                 std::shared_ptr<tools::FsBackend> fs);

// Registers read_image over `fs` and `store`.
tools::Disposer register_read_image(tools::ToolRegistry& registry, std::shared_ptr<tools::FsBackend> fs,
                                    std::shared_ptr<tools::AttachmentStore> store);

}  // namespace brelm::file_tools
