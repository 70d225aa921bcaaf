/*
 * Registers the parts of a system prompt at construction and evaluates them on demand into ordered
 * lists of texts. The constructor goes through the same register calls as outside callers, so
 * unique ids and names hold for the built-ins too; a part without a text of its own is registered
 * as an empty stub that claims its id until replace_section fills it. Assembling changes nothing
 * in the registry: it runs the providers against one context, sorts the results and returns them
 * with their {{name}} placeholders still in place, next to the variable values that rendering
 * fills in.
 */
#include "prompt/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "prompt/render.h"
#include "protocol/naming.h"

namespace brelm::prompt {

namespace {

// The texts below pass through {{name}} interpolation when rendered. A literal pair of double
// braces added to one would be read as a variable, and a piece whose interpolation fails is
// skipped whole.
constexpr std::string_view kCodingGuidance =
    "When your task involves writing or modifying code:\n\n- Read the relevant files before "
    "editing them, and match the existing style.\n- Fix root causes, not surface symptoms.\n- "
    "Keep changes minimal and focused on the requested task. Do not fix unrelated bugs, refactor "
    "working code, or add unrequested improvements -- mention them to the user instead.\n- Prefer "
    "the simplest solution that works; avoid speculative abstractions. If you see a simpler "
    "approach than the one requested, say so.\n- Verify your work: run the project's build or "
    "tests when practical before claiming completion, and state what you verified.";

constexpr std::string_view kErrorRecovery =
    "When a tool call fails, read the error, fix the root cause, and retry. Do not repeat the "
    "same failing command more than twice. If you cannot fix it after two attempts, explain the "
    "problem to the user and ask how to proceed. Do not silently ignore failures or skip error "
    "checks.";

constexpr std::string_view kFileReference =
    "Tokens prefixed with @ are paths the user explicitly referenced. Relative paths resolve from "
    "the workspace root; absolute paths identify files or directories on the host. A trailing "
    "slash marks a directory: list it when its contents matter. Anything else is a file: use the "
    "read tool when its contents are needed, and do not claim to have inspected it before "
    "reading. @\"...\" quotes a path containing spaces.";

// `{tool}` is a separate marker that the code_mode:policy provider fills through replace_all.
// Single braces mean nothing to interpolation, so a marker left unfilled would reach the model as
// written.
constexpr std::string_view kCodeModeTemplate =
    "Code mode is active. Most tools are available only inside `{tool}`: write a short JavaScript "
    "script (the body of an async function) that calls them as functions on `tools`.\n\n- Use "
    "`{tool}` for chains of dependent calls and for filtering or merging large data. Call a tool "
    "directly (not through `{tool}`) only when it is listed among your tools: for example "
    "`ask_user`, `todo_write` and `job_*`.\n- Tool names in the guidance below are functions on "
    "`tools` inside `{tool}` (for example `read` is `tools.read`).\n- Keep scripts small and "
    "`return` a summary instead of printing a lot.\n- Cells share no state: each `{tool}` call "
    "starts from scratch.\n- A cell that runs long continues as a background job.";

// Each policy sentence, then how to escalate past it: said only where an
// escalation can be approved (not under the never policy).
constexpr std::string_view kReadOnlyPolicy =
    "Current runtime context. File policy: read-only. Any available operation enforced by the "
    "file sandbox cannot modify files.";
// Starts with a space because the sandbox:policy provider appends it straight to the policy
// sentence, with no separator of its own.
constexpr std::string_view kReadOnlyEscalation =
    " To write inside the workspace, retry the tool with sandbox_permissions: "
    "\"workspace-write\"; to write anywhere, use \"danger-full-access\". Each escalation "
    "requires user approval.";
constexpr std::string_view kWorkspaceWritePolicy =
    "Current runtime context. File policy: workspace-write. Any available operation enforced by "
    "the file sandbox may modify files under the session workspace; writes OUTSIDE the workspace "
    "are denied. Some platform temporary areas may also be writable.";
constexpr std::string_view kWorkspaceWriteEscalation =
    " To write outside the workspace, retry the tool with sandbox_permissions: "
    "\"danger-full-access\" (requires user approval). Requesting the current mode is a no-op.";
constexpr std::string_view kFullAccessPolicy =
    "Current runtime context. File policy: danger-full-access. The file sandbox does not restrict "
    "file modifications by available operations.";
// Kept apart from its escalation so that the missing network is still stated under the never
// policy, where only the way past it is dropped.
constexpr std::string_view kNetworkSentence =
    " Shell commands run with no network access (no internet, DNS or localhost connections).";
constexpr std::string_view kNetworkEscalation =
    " If a command needs the network (package install, git fetch/push, curl), retry it with "
    "sandbox_permissions: \"danger-full-access\" (requires user approval).";

constexpr std::string_view kApprovalNever =
    "Current runtime context. Approval policy: never. Approval prompts are disabled in this "
    "session: actions that require approval are rejected automatically \u2014 do not request "
    "sandbox escalation (do not set sandbox_permissions).";
constexpr std::string_view kApprovalAsk =
    "Current runtime context. Approval policy: ask. Operations that require approval may ask "
    "through the configured answerers; without an available answerer, the request fails closed.";

// Copies `text` with the occurrences of `from` replaced from left to right; inserted text is not
// searched again. `from` must not be empty, since an empty match would never move the position
// forward.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  // With "a{tool}b" and "exec", the hit at 1 appends "a" and "exec" and moves pos to 7; the tail
  // "b" is added after the loop.
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos;
       pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  // Without a match pos is still 0 and this copies the whole text. After a match at the very end
  // pos equals the size, for which substr gives an empty view rather than throwing.
  out.append(text.substr(pos));
  return out;
}

// The built-in registrations cannot collide; one that fails is a
// programming error.
void must(base::Result<void, SystemPromptError> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::abort();
  }
}

// Serves sections and contexts alike, since it needs only id, content and order. The providers run
// once each, in registration order, before the sort, so comparing never calls one. The items point
// into `parts`, which must not change meanwhile.
template <class Part>
std::vector<AssembledSection> evaluate_ordered(const std::vector<Part>& parts,
                                               const AssembleContext& ctx) {
  struct Item {
    const Part* part;
    std::string text;
  };
  std::vector<Item> items;
  items.reserve(parts.size());
  for (const Part& p : parts) items.push_back({&p, p.content.evaluate(ctx)});
  // Ids are unique within a list, so comparing order and then id leaves no ties, and the result
  // does not depend on when a part was registered.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.part->order != b.part->order) return a.part->order < b.part->order;
    return a.part->id < b.part->id;
  });
  std::vector<AssembledSection> out;
  out.reserve(items.size());
  // The id is copied because the part still belongs to the registry; the text was made for this
  // call and can be moved out.
  for (Item& i : items) out.push_back({i.part->id, std::move(i.text)});
  return out;
}

}  // namespace

// An empty optional equals none of the enumerators, so having no runner gives false. A runner
// added to the enum counts as leaving the network open until it is listed here.
bool runner_denies_network(std::optional<security::SandboxRunner> runner) {
  // Landlock's commands get no socket at all from their system-call filter.
  return runner == security::SandboxRunner::kBwrap || runner == security::SandboxRunner::kSeatbelt ||
         runner == security::SandboxRunner::kLandlock;
}

// A fixed text is returned as a copy, while a provider runs anew on each call. A null provider
// pointer counts as having nothing to say.
std::string SectionContent::evaluate(const AssembleContext& ctx) const {
  if (const auto* t = std::get_if<std::string>(&value)) return *t;
  const auto& p = std::get<TextProvider>(value);
  return p ? (*p)(ctx) : std::string();
}

std::string SystemPromptError::display() const {
  switch (kind) {
    case Kind::kDuplicateSection: return "duplicate prompt section: " + name;
    case Kind::kDuplicateContext: return "duplicate prompt context: " + name;
    case Kind::kDuplicateVariable: return "duplicate prompt variable: " + name;
    case Kind::kUnknownVariable: return "unknown variable in prompt: {{" + name + "}}";
    case Kind::kInvalidVariableName: return "invalid variable name: " + name;
  }
  // Reached only when `kind` holds a value that is none of the enumerators above.
  return name;
}

// The sequence of calls sets the positions that sections() shows, while the assembled order
// follows the numbers: harness:source (10000) is registered before ui:deliverable-file-references
// (9000) but comes out after it.
SystemPrompt::SystemPrompt(SystemPromptConfig config) : config_(std::move(config)) {
  if (config_.include_harness_identity) {
    // Order -1000 puts the identity ahead of the persona prefix at 0. When switched off, the
    // section is not registered at all, so its id stays free.
    must(register_section({"harness:identity",
                           SectionContent::text(
                               "You are " + std::string(protocol::product::kDisplayName) +
                               ", an AI agent. You operate in a workspace and assist with tasks. "
                               "Be concise -- answer with fewer words when fewer suffice."),
                           -1000}),
         "registering harness identity");
  }
  // Registered even when the text is empty. The text is copied, not moved, because
  // persona_prefix() goes on reading it from config_.
  must(register_section({std::string(kPersonaPrefixId),
                         SectionContent::text(config_.persona_prefix), kPersonaPrefixOrder}),
       "registering persona prefix");
  must(register_section({std::string(kPersonaSuffixId),
                         SectionContent::text(config_.persona_suffix), kPersonaSuffixOrder}),
       "registering persona suffix");

  must(register_section({"guidance:coding", SectionContent::text(std::string(kCodingGuidance)),
                         450}),
       "registering coding-guidelines section");
  // A stub's id is taken: register_section refuses it, and only replace_section can give it a
  // text.
  must(register_section({std::string(kPlanPolicyId), SectionContent::text(""), kPlanPolicyOrder}),
       "registering plan:policy stub");
  // Code mode is looked up at each assembly, so one registry serves steps with and without it.
  must(register_section({"code_mode:policy", SectionContent::provider([](const AssembleContext& c) {
                           if (!c.code_mode) return std::string();
                           return replace_all(kCodeModeTemplate, "{tool}", kCodeModeToolName);
                         }),
                         800}),
       "registering code_mode:policy section");
  must(register_section({"guidance:error-recovery",
                         SectionContent::text(std::string(kErrorRecovery)), 850}),
       "registering error-recovery section");
  must(register_section({"context:file-reference",
                         SectionContent::text(std::string(kFileReference)), 900}),
       "registering file-reference section");
  must(register_section({"harness:source", SectionContent::text(""), 10000}),
       "registering harness:source stub");
  must(register_section({"ui:deliverable-file-references", SectionContent::text(""), 9000}),
       "registering deliverables stub");
  must(register_section({std::string(kWebSurfaceId), SectionContent::text(""), kWebSurfaceOrder}),
       "registering web-surface stub");

  // An unset provider makes the variable absent, so a text that refers to {{provider}} then fails
  // to interpolate instead of showing a gap.
  must(register_variable(VariableProvider::make(
           "provider", [](const AssembleContext& c) { return c.provider; })),
       "registering provider variable");
  must(register_variable(
           VariableProvider::make("model", [](const AssembleContext& c) { return c.model; })),
       "registering model variable");
  must(register_variable(VariableProvider::make(
           "cwd",
           [](const AssembleContext& c) -> std::optional<std::string> {
             if (!c.cwd) return std::nullopt;
             return protocol::display::display_path(*c.cwd);
           })),
       "registering cwd variable");

  // A local copy lets the provider capture a plain bool. Capturing `this` would tie it to this
  // object, while copies of the registry share the provider and may outlive it.
  const bool runner = config_.sandbox_runner_available;
  must(register_context({"sandbox:policy", SectionContent::provider([runner](const AssembleContext& c) {
                           const bool escalates = c.approval_policy != protocol::ApprovalPolicy::kNever;
                           // Built up in pieces: workspace-write with a runner gives policy,
                           // escalation, network sentence and network escalation; under the never
                           // policy only the policy and the network sentence remain.
                           std::string text;
                           switch (c.sandbox_mode) {
                             case protocol::SandboxMode::kReadOnly:
                               text = kReadOnlyPolicy;
                               if (escalates) text += kReadOnlyEscalation;
                               break;
                             case protocol::SandboxMode::kWorkspaceWrite:
                               text = kWorkspaceWritePolicy;
                               if (escalates) text += kWorkspaceWriteEscalation;
                               break;
                             case protocol::SandboxMode::kDangerFullAccess:
                               // Returns before the network part. This mode has nothing further to
                               // escalate to, and it is the one the network escalation sends a
                               // command to, so the missing network is not mentioned even with a
                               // runner.
                               return std::string(kFullAccessPolicy);
                           }
                           if (runner) {
                             text += kNetworkSentence;
                             if (escalates) text += kNetworkEscalation;
                           }
                           return text;
                         }),
                         110}),
       "registering sandbox:policy context");
  must(register_context({"approval:policy", SectionContent::provider([](const AssembleContext& c) {
                           return std::string(c.approval_policy == protocol::ApprovalPolicy::kNever
                                                  ? kApprovalNever
                                                  : kApprovalAsk);
                         }),
                         115}),
       "registering approval:policy context");
  must(register_context({"environment:platform",
                         SectionContent::provider([](const AssembleContext& c) {
                           // The context stays in the list with an empty text, which rendering
                           // leaves out.
                           if (!c.platform) return std::string();
                           return "Platform: " + c.platform->os + " (" + c.platform->arch +
                                  "). Shell: " + c.platform->shell + ".";
                         }),
                         130}),
       "registering environment:platform context");
}

// Looks only through sections_, so a context may carry the same id. The scan is linear because the
// vector keeps registration order.
base::Result<void, SystemPromptError> SystemPrompt::register_section(PromptSection section) {
  for (const PromptSection& s : sections_) {
    if (s.id == section.id) {
      return base::Fail(SystemPromptError{SystemPromptError::Kind::kDuplicateSection, section.id});
    }
  }
  sections_.push_back(std::move(section));
  return {};
}

base::Result<void, SystemPromptError> SystemPrompt::register_context(PromptContext context) {
  for (const PromptContext& c : contexts_) {
    if (c.id == context.id) {
      return base::Fail(SystemPromptError{SystemPromptError::Kind::kDuplicateContext, context.id});
    }
  }
  contexts_.push_back(std::move(context));
  return {};
}

base::Result<void, SystemPromptError> SystemPrompt::register_variable(VariableProvider variable) {
  // Interpolation refuses the same invalid names, so a variable let in with one could never be
  // referred to.
  if (auto valid = validate_variable_name(variable.name); !valid) return valid;
  if (variables_.contains(variable.name)) {
    return base::Fail(
        SystemPromptError{SystemPromptError::Kind::kDuplicateVariable, variable.name});
  }
  // The key is copied out first. Passing variable.name next to the moved variable would have one
  // argument refer into an object that the other empties.
  std::string name = variable.name;
  variables_.emplace(std::move(name), std::move(variable));
  return {};
}

// A known id is the normal case here, so running the same setup twice does not grow the list. The
// kept position shows only in sections(), as assembly sorts by the new order.
void SystemPrompt::replace_section(PromptSection section) {
  for (PromptSection& s : sections_) {
    if (s.id == section.id) {
      s = std::move(section);
      return;
    }
  }
  sections_.push_back(std::move(section));
}

// The text lives in two places: config_, which persona_prefix() reads, and the section, which
// assembly reads. Both must be set together or they disagree.
void SystemPrompt::set_persona_prefix(std::string text) {
  // This copy has to come before the move below, which leaves `text` without its value.
  config_.persona_prefix = text;
  replace_section({std::string(kPersonaPrefixId), SectionContent::text(std::move(text)),
                   kPersonaPrefixOrder});
}

void SystemPrompt::set_persona_suffix(std::string text) {
  config_.persona_suffix = text;
  replace_section({std::string(kPersonaSuffixId), SectionContent::text(std::move(text)),
                   kPersonaSuffixOrder});
}

AssembledPrompt SystemPrompt::assemble(const AssembleContext& ctx) const {
  AssembledPrompt out;
  for (const auto& [name, v] : variables_) {
    // A null provider is treated like one that returns nothing: the name is missing from the
    // result.
    if (!v.value) continue;
    // An empty string is still a value: {{name}} then becomes nothing, whereas an absent variable
    // makes it an unknown one.
    if (auto value = (*v.value)(ctx)) out.variables.emplace(name, std::move(*value));
  }
  out.sections = evaluate_ordered(sections_, ctx);
  // When switched off, the context providers are not called at all.
  if (config_.include_runtime_context) out.contexts = evaluate_ordered(contexts_, ctx);
  return out;
}

}  // namespace brelm::prompt
