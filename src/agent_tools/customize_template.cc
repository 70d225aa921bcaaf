/*
 * Holds the built-in skill text that tells a model how to change the application's own
 * configuration, as one string constant with no logic beside it. The text is a template:
 * double-brace markers stand for product-specific names, and `{home}` and `{workspace}` stand for
 * directories. It tells its reader that the paths are already absolute, so both kinds of marker
 * have to be filled in before a model sees the text. Its statements about paths, polling, approval
 * and override order are instructions the model will act on, so a change in that behaviour needs a
 * matching change here.
 */
#include "agent_tools/internal/customize.h"

namespace brelm::agent_tools::internal {

// The frontmatter has to open the text, so `---` follows the opening parenthesis with no line
// break between them. The raw string ends only at a closing parenthesis followed by SKILL and a
// quote, so quotes, backticks and parentheses need no escaping. Not every brace is a marker:
// `${env:VAR}`, `{root}` and `{name}` are meant to reach the reader as written, while
// `${{ENV_PREFIX}}HOME` is a dollar sign before a marker, so a prefix of `X_` gives `$X_HOME`. The
// value for `{{SKILL_NAME}}` must equal the frontmatter name, or the advice on replacing this
// skill would name the wrong one.
const std::string_view kCustomizeTemplate = R"SKILL(---
name: customize-{{SKILL_SLUG}}
description: Use ONLY when editing {{PRODUCT_NAME}}'s own configuration — settings.yaml, the project mcp.yaml, skills, or AGENTS.md for {{PRODUCT_NAME}} itself. Also use when the user asks to add, change, or remove an MCP server, skill, LLM connection, or any {{PRODUCT_NAME}} setting. Do not use for the user's own application code.
whenToUse: Use when a task names {{PRODUCT_NAME}}'s configuration files, skills, MCP servers, or settings — not when it names the user's project files.
---

# Customizing {{PRODUCT_NAME}}

This skill explains how {{PRODUCT_NAME}}'s configuration is organised, which file owns which concern, and how a change takes effect. {{PRODUCT_NAME}} validates its configuration when it loads it and skips or refuses entries it cannot use, so never guess a field: when something is unclear, verify it against the sources named under "When knowledge is missing".

## Where configuration lives

| Concern | File | Effect |
|---|---|---|
| User features: llm, security, tool_system, context, system_prompt, web_search, mcp, subagent, agent_loop, bash_env, shell | `{home}/settings.yaml` | Hot-reloaded — polled every few seconds (default 5s) |
| Project-scope MCP servers (per-workspace, committed to VCS) | `{workspace}/{{PROJECT_DIR}}/mcp.yaml` | Loaded per session — connects once the user approved the entry |
| Skills — workspace layer | `{workspace}/{{PROJECT_DIR}}/skills/` | Scanned on demand — no restart |
| Skills — user layer | `{home}/skills/` | Scanned on demand — overrides the workspace layer |
| Workspace instructions | `AGENTS.md` up the `{workspace}` tree plus `{home}/AGENTS.md` | Injected as session context |

The paths above are absolute: they were resolved for this installation and this workspace when the skill was loaded. Edit the files at exactly these paths. In shell commands use `${{ENV_PREFIX}}HOME` and `${{ENV_PREFIX}}WORKSPACE`. Never rewrite a path with a `~/` shorthand and never guess one: the home directory is specific to this installation.

Everything in the home directory is the user's own: the sandbox refuses the agent's writes there, from the file tools and from shell commands alike. To make a change the user asked for, retry the exact refused call once with the argument sandbox_permissions set to `danger-full-access` and a justification that names the file and the change; the user is asked to approve that one call.

## MCP servers

The user scope lives in `{home}/settings.yaml`, nested under `mcp:` then `servers:`:

```yaml
mcp:
  servers:
    files:
      transport: stdio
      command: npx
      args: ["-y", "@modelcontextprotocol/server-filesystem", "/srv/shared"]
      env:
        LOG_LEVEL: info
        FILES_TOKEN: ${env:FILES_TOKEN}
    tracker:
      transport: streamable-http   # also accepted: http, streamable_http, or the key type:
      url: https://mcp.example.com/mcp
      headers:
        Authorization: Bearer ${env:TRACKER_TOKEN}
```

The project scope lives in `{workspace}/{{PROJECT_DIR}}/mcp.yaml`, with `servers:` at the root and no `mcp:` wrapper:

```yaml
servers:
  docs:
    transport: stdio
    command: node
    args: ["docs-server.js"]
    cwd: tools
```

Project-scope rules:
- A project entry is untrusted until the user approves that exact entry (`mcp/approve-project`); a changed entry needs a new approval. Approved entries connect when they are loaded: per session and on the explicit MCP reload.
- Entries that carry structured `auth:` are skipped: credentials belong to the user scope only.
- A relative `cwd` resolves against the directory of the configuration file.
- On a name conflict the project entry replaces the user entry whole; fields are not merged.

Common fields of every entry: `enabled`, `tool_call_timeout_ms`, `fail_on_startup_error`, `reconnect` (`enabled`, `initial_delay_ms`, `max_delay_ms`, `max_attempts`) and `tools` (`allow` and `deny` glob lists matched against the raw tool names the server reports; deny wins).

Never paste a secret: reference the environment with `${env:VAR}` in `env` or `headers`, or, in the user scope, use structured `auth` (`api_key` or `oauth`, through the credential store).

## Skills

Two layouts: a flat file `{root}/{name}.md`, or a directory `{root}/{name}/SKILL.md`. A skill file starts with a frontmatter block:

```markdown
---
name: release-notes
description: Use when the user asks for release notes or a changelog entry.
whenToUse: Optional extra routing guidance.
modelInvocable: false
---
The full instructions.
```

- `name`: kebab-case; defaults to the file stem or the directory name.
- `description`: drives routing from the skill catalogue.
- `whenToUse`: optional extra routing guidance.
- `modelInvocable`: set it to false only for skills that only a user invokes.

The body is the full instruction text, at most 256KB per file. The roots are scanned again on every use, so edits apply without a restart. For the same name later roots override earlier ones: `{home}/skills/` overrides `{workspace}/{{PROJECT_DIR}}/skills/`, which overrides this built-in skill; a user skill named "{{SKILL_NAME}}" replaces it entirely.

## Shape notes worth being explicit about

- The settings file nests MCP under `mcp:` then `servers:`; the project file has `servers:` at its root. A wrong root shape loads no servers and logs a warning rather than an error.
- `transport` is the canonical tag key; `type:` is accepted and normalised; `sse` is not supported.
- `args` is always a list of strings; `env` and `headers` are maps.
- Comments in the settings file survive direct edits, but they are dropped when the application itself rewrites the file through its RPC methods.

## Verify after every change

- Settings file: wait for the hot-reload poll (default 5 seconds), then read `{home}/settings.yaml` back.
- Project MCP file: trigger the explicit MCP reload, or open a new session in that workspace.
- Skills: load the new skill by name, or list the skills.
- MCP server: confirm that its tools appear, named `mcp__<server>__<tool>`. With `fail_on_startup_error` false a failed connection stays a disabled entry with a diagnostic instead of failing the session.

## When knowledge is missing

This text documents the configuration surface of this build. For anything it does not describe, read the settings schema source, the MCP schema source or the settings guide in {{PRODUCT_NAME}}'s source repository when it is available; otherwise state exactly what you were unable to verify.

## Do not

- Put literal secrets in any configuration file.
- Use this skill for the user's own application code.
)SKILL";

}  // namespace brelm::agent_tools::internal
