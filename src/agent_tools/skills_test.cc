#include "agent_tools/skills.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "agent_tools/skill_tool.h"
#include "agent_tools/test_support.h"
#include "base/test_files.h"
#include "base/utf8.h"
#include "config/documents.h"
#include "config/mcp.h"
#include "log/capture.h"
#include "settings/project_mcp.h"

namespace brelm::agent_tools {

void PrintTo(const ParsedSkill& s, std::ostream* os) {
  auto opt = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("-"); };
  *os << "{name \"" << s.name << "\", description " << opt(s.description) << ", when "
      << opt(s.when_to_use) << ", invocable " << s.model_invocable << ", body \"" << s.body
      << "\"}";
}

namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::js;

// ---- the file format ------------------------------------------------------------------------

TEST(ParseSkillFile, FrontmatterKeysFallbacksAndBody) {
  struct Case {
    std::string_view content;
    ParsedSkill want;
  };
  auto skill = [](std::string name, std::optional<std::string> description, std::string body,
                  bool invocable = true, std::optional<std::string> when = std::nullopt) {
    return ParsedSkill{std::move(name), std::move(description), std::move(when), invocable,
                       std::move(body), std::nullopt};
  };
  const Case cases[] = {
      // No frontmatter: the fallback name, the first line that is not a heading.
      {"\n# Title\n\n  First line.  \nSecond.\n", skill("fb", "First line.", "# Title\n\n  First line.  \nSecond.")},
      {"---\nname: 'quoted'\n---", skill("quoted", std::nullopt, "")},
      // The first non-empty value of a key wins; an empty pair of quotes is no value.
      {"---\nname: \"\"\nname: second\nname: third\n---\nbody", skill("second", "body", "body")},
      // Other spellings of a key are ignored.
      {"---\nName: x\nname : y\nnames: z\n---\nbody", skill("fb", "body", "body")},
      {"---\nmodelInvocable: TRUE\n---\nb", skill("fb", "b", "b", true)},
      {"---\nmodelInvocable: true\nmodelInvocable: FALSE\n---\nb", skill("fb", "b", "b", false)},
      {"---\nmodelInvocable: \"true\"\n---\nb", skill("fb", "b", "b", false)},
      {"---\nmodelInvocable:\n---\nb", skill("fb", "b", "b", false)},
      {"---\nmodelInvocable: no\n---\nb", skill("fb", "b", "b", false)},
      // A byte-order mark goes first; CR line ends are trimmed off keys and
      // the closing line but stay inside the body.
      {"\xEF\xBB\xBF---\r\nname: crlf\r\ndescription: d\r\n---\r\nline one\r\nline two\r\n",
       skill("crlf", "d", "line one\r\nline two")},
      // An opening line of more hyphens still opens; an unclosed block is body.
      {"----- x\nname: n\nbody text", skill("n", "----- x", "----- x\nname: n\nbody text")},
      // Only the outer pair of quotes goes.
      {"---\ndescription: 'it''s'\nwhenToUse: \"w\"\n---\nb", skill("fb", "it''s", "b", true, "w")},
      // The description fallback skips headings and rules.
      {"---\n---\n# H\n---\n\n real one \n", skill("fb", "real one", "# H\n---\n\n real one")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_skill_file("fb", c.content), c.want) << c.content;
  }
}

TEST(IsOversized, TheCapIsInclusiveAndOnlyLargerFilesWarn) {
  base::test::TempDir tmp;
  const fs::path at_cap = tmp.write("at.md", std::string(kMaxSkillFileBytes, 'x'));
  const fs::path over = tmp.write("over.md", std::string(kMaxSkillFileBytes + 1, 'x'));
  log::ScopedCapture capture;
  EXPECT_FALSE(is_oversized(at_cap));
  EXPECT_FALSE(is_oversized(tmp / "missing.md"));
  EXPECT_TRUE(is_oversized(over));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "tools::skill");
  EXPECT_EQ(events[0].message,
            "skill file too large \u2014 skipping (instructions are injected into the context "
            "verbatim)");
  EXPECT_EQ(events[0].field("bytes"), "262145");
  EXPECT_EQ(events[0].field("max"), "262144");
  EXPECT_EQ(events[0].field("path"), over.string());
}

TEST(RenderSkillContent, QuotesInTheNameAndTheBaseDirectoryParagraph) {
  EXPECT_EQ(render_skill_content("a\"b", "say \"hi\" & <go>", std::nullopt),
            "<skill_content name=\"a&quot;b\">\nsay \"hi\" & <go>\n</skill_content>");
  EXPECT_EQ(render_skill_content("s", "body", std::string("/skills/s")),
            "<skill_content name=\"s\">\nbody\n\nBase directory for this skill: /skills/s\n"
            "Resolve relative paths mentioned by this skill against the base directory before "
            "using them. Load referenced resources only as needed.\n</skill_content>");
}

// ---- the catalogue -----------------------------------------------------------------------------

struct CatalogFixture : ::testing::Test {
  base::test::TempDir tmp;
  fs::path home = tmp / "home";
  fs::path ws = tmp / "ws";
  fs::path secrets = tmp / "secrets";
  DiskSkillCatalog catalog{home, {secrets}};

  CatalogFixture() {
    fs::create_directories(home);
    fs::create_directories(ws);
    fs::create_directories(secrets);
  }
  fs::path ws_skill(std::string_view rel, std::string_view text) {
    return tmp.write("ws/.ylorn/skills/" + std::string(rel), text);
  }
  fs::path user_skill(std::string_view rel, std::string_view text) {
    return tmp.write("home/skills/" + std::string(rel), text);
  }
  std::vector<std::string> names() { return catalog.names(ws); }
  std::vector<std::string> entry_names() {
    std::vector<std::string> out;
    for (const auto& e : catalog.entries(ws)) out.push_back(e.name + "=" + e.description);
    return out;
  }
};

TEST_F(CatalogFixture, LayersLayoutsAndPrecedence) {
  const std::string builtin = builtin_skill_name();
  EXPECT_EQ(catalog.reload(ws), 1u);  // the built-in skill alone
  ws_skill("deploy/SKILL.md", "---\ndescription: ws deploy\n---\nworkspace {workspace} {home}");
  user_skill("deploy.md", "---\ndescription: user deploy\n---\nuser's own");
  ws_skill("SKILL.md", "flat skill named SKILL");
  ws_skill(".hidden.md", "hidden but listed");
  ws_skill(".md", "no stem: ignored");
  ws_skill("upper.MD", "wrong case: ignored");
  ws_skill("notes.txt", "other extension: ignored");
  ws_skill("deep/inner/SKILL.md", "too deep: ignored");
  ws_skill("empty.md", "---\nname: empty\n---\n   \n");
  fs::create_directories(ws / ".ylorn/skills/dir.md");  // a directory, without SKILL.md
  // Two of one name in one root: the later listed wins.
  ws_skill("a-dir/SKILL.md", "---\nname: twin\n---\nfrom the directory");
  ws_skill("b-flat.md", "---\nname: twin\n---\nfrom the flat file");
  ws_skill("quiet.md", "---\nmodelInvocable: false\n---\nonly when asked");
  // A user skill under the built-in skill's name replaces it.
  user_skill(builtin + "/SKILL.md", "my own customisation");

  log::ScopedCapture capture;
  EXPECT_EQ(names(), (std::vector<std::string>{".hidden", "SKILL", builtin, "deploy", "quiet", "twin"}));
  EXPECT_EQ(entry_names(), (std::vector<std::string>{".hidden=hidden but listed",
                                                     "SKILL=flat skill named SKILL",
                                                     builtin + "=my own customisation",
                                                     "deploy=user deploy", "twin=from the flat file"}));
  bool warned_empty = false;
  for (const auto& e : capture.events()) {
    if (e.message == "skill file has an empty instruction body \u2014 skipping") {
      warned_empty = true;
      EXPECT_EQ(e.field("path"), (ws / ".ylorn/skills/empty.md").string());
      EXPECT_EQ(e.target, "tools::skill");
    }
  }
  EXPECT_TRUE(warned_empty);

  // load: the exact name only; tokens resolved against the workspace as given.
  EXPECT_EQ(catalog.load("Deploy", ws), std::nullopt);
  EXPECT_EQ(catalog.load("quiet", ws), (tools::LoadedSkill{"only when asked", ws / ".ylorn/skills"}));
  fs::remove(home / "skills/deploy.md");
  EXPECT_EQ(catalog.load("deploy", ws / "."),
            (tools::LoadedSkill{"workspace " + (ws / ".").string() + " " + home.string(),
                                ws / ".ylorn/skills/deploy"}));
}

TEST_F(CatalogFixture, FingerprintDecidesWhenFilesAreReadAgain) {
  const fs::path skill = ws_skill("one.md", "first");
  EXPECT_EQ(catalog.load("one", ws)->content, "first");
  const std::uint64_t scans = catalog.rebuilds();
  // Unchanged, other extensions, a directory without SKILL.md: no new scan.
  catalog.names(ws);
  ws_skill("readme.txt", "x");
  fs::create_directories(ws / ".ylorn/skills/nothing");
  catalog.entries(tmp / "ws/sub/..");  // the same workspace, written otherwise
  EXPECT_EQ(catalog.rebuilds(), scans);
  // A changed skill file shows at the next request.
  base::test::write_file(skill, "second, longer");
  EXPECT_EQ(catalog.load("one", ws)->content, "second, longer");
  EXPECT_EQ(catalog.rebuilds(), scans + 1);
  user_skill("two.md", "user");
  EXPECT_EQ(catalog.names(ws).size(), 3u);

  // A 17th workspace empties the cache first.
  for (int i = 0; i < 15; ++i) catalog.reload(tmp / ("w" + std::to_string(i)));
  EXPECT_EQ(catalog.cached_workspaces(), 16u);
  catalog.reload(tmp / "w-last");
  EXPECT_EQ(catalog.cached_workspaces(), 1u);
}

// Workspace skills come with cloned repositories: a link that leaves the
// workspace, or leads to a sensitive place (by name or, for a hard link,
// by identity), is not read, with one warning naming it; a FIFO is never
// opened. The user layer may link anywhere but into a sensitive place.
TEST_F(CatalogFixture, WorkspaceSkillsStayInsideTheWorkspace) {
  base::test::write_file(secrets / "credentials", "aws_secret_access_key = AKIA\n");
  fs::create_directories(ws / ".ylorn/skills");
  fs::create_symlink(secrets / "credentials", ws / ".ylorn/skills/leak.md");
  ASSERT_EQ(::link((secrets / "credentials").c_str(), (ws / ".ylorn/skills/hard.md").c_str()), 0);
  fs::create_directories(tmp / "elsewhere/stolen");
  base::test::write_file(tmp / "elsewhere/stolen/SKILL.md", "outside");
  fs::create_directory_symlink(tmp / "elsewhere/stolen", ws / ".ylorn/skills/stolen");
  tmp.write("ws/docs/guide.md", "inside the workspace");
  fs::create_symlink(ws / "docs/guide.md", ws / ".ylorn/skills/guide.md");
  ASSERT_EQ(::mkfifo((ws / ".ylorn/skills/pipe.md").c_str(), 0600), 0);
  fs::create_directories(home / "skills");
  fs::create_symlink(tmp / "elsewhere/stolen/SKILL.md", home / "skills/mine.md");
  fs::create_symlink(secrets / "credentials", home / "skills/keys.md");

  log::ScopedCapture capture;
  EXPECT_EQ(names(), (std::vector<std::string>{builtin_skill_name(), "guide", "mine"}));
  EXPECT_EQ(names(), (std::vector<std::string>{builtin_skill_name(), "guide", "mine"}));
  std::multiset<std::string> outside, sensitive;
  for (const auto& e : capture.events()) {
    if (e.message == "skill file outside the workspace \u2014 skipping") {
      EXPECT_EQ(e.target, "tools::skill");
      outside.insert(*e.field("path"));
    }
    if (e.message.starts_with("skill file leads to a sensitive location")) {
      EXPECT_EQ(e.target, "tools::skill");
      sensitive.insert(*e.field("path"));
    }
  }
  EXPECT_EQ(outside, (std::multiset<std::string>{(ws / ".ylorn/skills/stolen/SKILL.md").string()}));
  // Once each, however often the catalogue is read.
  EXPECT_EQ(sensitive, (std::multiset<std::string>{(home / "skills/keys.md").string(),
                                                   (ws / ".ylorn/skills/hard.md").string(),
                                                   (ws / ".ylorn/skills/leak.md").string()}));

  // A sensitive place inside the workspace is fenced too (and only the
  // catalogue's own places are).
  DiskSkillCatalog fenced(home, {ws / "docs"});
  EXPECT_EQ(fenced.names(ws), (std::vector<std::string>{builtin_skill_name(), "hard", "keys", "mine"}));
}

// A skill link flipped between a harmless file and a secret while the
// catalogue reads it: the file read is the file judged, so no load ever
// returns the secret, whichever way the race goes.
TEST_F(CatalogFixture, AFlippingSkillLinkNeverYieldsTheSecret) {
  base::test::write_file(secrets / "token", "SECRET-TOKEN-VALUE with a longer tail");
  tmp.write("ws/docs/x.md", "harmless instructions");
  fs::create_directories(ws / ".ylorn/skills");
  const fs::path link = ws / ".ylorn/skills/x.md";
  fs::create_symlink(ws / "docs/x.md", link);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (bool to_secret = true; !stop.load(); to_secret = !to_secret) {
      const fs::path next = ws / ".ylorn/skills/.next";
      std::error_code ec;
      fs::remove(next, ec);
      fs::create_symlink(to_secret ? secrets / "token" : ws / "docs/x.md", next, ec);
      fs::rename(next, link, ec);
    }
  });
  // Until the catalogue has read the file anew many times (each flip
  // changes its fingerprint), however slowly the flipper is scheduled.
  int loads = 0;
  for (; loads < 200 || (catalog.rebuilds() < 50 && loads < 200'000); ++loads) {
    if (auto loaded = catalog.load("x", ws)) {
      EXPECT_EQ(loaded->content.find("SECRET"), std::string::npos);
    }
  }
  stop = true;
  flipper.join();
  EXPECT_GE(catalog.rebuilds(), 50u);
}

// ---- the built-in skill --------------------------------------------------------------------------

// The keys a declared record reads.
template <class T>
void add_keys(std::set<std::string>& out) {
  constexpr auto& fields = serde::Describe<T>::fields;
  using Fields = std::remove_cvref_t<decltype(fields)>;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (out.insert(std::string(serde::detail::field_at<I>(fields).key)), ...);
  }(std::make_index_sequence<serde::detail::field_list_size<Fields>::value>{});
}

// The texts between pairs of single backticks, outside code blocks.
std::vector<std::string> backticked(const std::string& text) {
  std::vector<std::string> out;
  bool in_block = false;
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("```")) {
      in_block = !in_block;
      continue;
    }
    if (in_block) continue;
    for (std::size_t open = line.find('`'); open != std::string::npos;) {
      const std::size_t close = line.find('`', open + 1);
      if (close == std::string::npos) break;
      out.push_back(line.substr(open + 1, close - open - 1));
      open = line.find('`', close + 1);
    }
  }
  return out;
}

// The fenced code blocks of a Markdown text with the given info string.
std::vector<std::string> code_blocks(const std::string& text, std::string_view info) {
  std::vector<std::string> out;
  const std::string open = "```" + std::string(info) + "\n";
  for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    at += open.size();
    const std::size_t end = text.find("```", at);
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

TEST_F(CatalogFixture, TheBuiltInCustomizeSkill) {
  const ParsedSkill& builtin = builtin_skills().at(0);
  EXPECT_EQ(builtin.name, "customize-y-lorn");
  EXPECT_TRUE(builtin.description->starts_with("Use ONLY when editing Y-Lorn's own configuration"));
  EXPECT_TRUE(builtin.when_to_use);
  EXPECT_TRUE(builtin.model_invocable);
  EXPECT_EQ(builtin.base_dir, std::nullopt);
  EXPECT_TRUE(builtin.body.starts_with("# Customizing Y-Lorn\n"));
  EXPECT_EQ(builtin.body.find("{{"), std::string::npos);
  // The project entries are said to need the user's approval, and so is
  // every change of the home's files.
  EXPECT_NE(builtin.body.find("(`mcp/approve-project`)"), std::string::npos);
  EXPECT_NE(builtin.body.find("the sandbox refuses the agent's writes there"), std::string::npos);

  // Loaded, every path token is an absolute path of this home and workspace.
  const tools::LoadedSkill loaded = *catalog.load(builtin.name, ws);
  EXPECT_EQ(loaded.base_dir, std::nullopt);
  EXPECT_EQ(loaded.content.find("{home}"), std::string::npos);
  EXPECT_EQ(loaded.content.find("{workspace}"), std::string::npos);
  EXPECT_NE(loaded.content.find("`" + home.string() + "/settings.yaml`"), std::string::npos);
  EXPECT_NE(loaded.content.find("`" + ws.string() + "/.ylorn/mcp.yaml`"), std::string::npos);
  EXPECT_NE(loaded.content.find("`$Y_LORN_HOME`"), std::string::npos);
  EXPECT_NE(loaded.content.find("\"customize-y-lorn\""), std::string::npos);

  // Every key it names in backticks is one the settings readers know.
  std::set<std::string> known = {"sse", "api_key", "oauth", "name", "description"};
  add_keys<config::SettingsYaml>(known);
  add_keys<config::McpConfig>(known);
  add_keys<config::McpCommonConfig>(known);
  add_keys<config::ReconnectConfig>(known);
  add_keys<config::McpToolGate>(known);
  add_keys<config::McpStdioConfig>(known);
  add_keys<config::McpHttpConfig>(known);
  known.insert({"transport", "type"});
  int named = 0;
  for (const std::string& quoted : backticked(loaded.content)) {
    std::string_view key = quoted;
    if (key.ends_with(':')) key.remove_suffix(1);
    if (key.empty() || key.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string_view::npos) {
      continue;  // a path, a placeholder, a tool name
    }
    ++named;
    EXPECT_TRUE(known.contains(std::string(key))) << key;
  }
  EXPECT_GT(named, 20);
  // So is every section of the first table row.
  const std::size_t row = loaded.content.find("| User features: ");
  const std::string sections = loaded.content.substr(row + 17, loaded.content.find(" |", row) - row - 17);
  std::set<std::string> settings_sections;
  add_keys<config::SettingsYaml>(settings_sections);
  std::stringstream list(sections);
  for (std::string section; std::getline(list, section, ',');) {
    section = std::string(base::trim_white_space(section));
    EXPECT_TRUE(settings_sections.contains(section)) << section;
  }

  // Its examples read as it says.
  const auto yaml = code_blocks(loaded.content, "yaml");
  ASSERT_EQ(yaml.size(), 2u);
  auto user_scope = config::read_settings_text(yaml[0]);
  ASSERT_TRUE(user_scope) << user_scope.error().display();
  ASSERT_TRUE(user_scope->mcp.config);
  const auto& servers = user_scope->mcp.config->servers;
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_TRUE(servers.at("files").is_stdio());
  EXPECT_EQ(std::get<config::McpStdioConfig>(servers.at("files").value).env.at("FILES_TOKEN"),
            "${env:FILES_TOKEN}");
  EXPECT_FALSE(servers.at("tracker").is_stdio());
  auto project = settings::parse_project_mcp(yaml[1], ws / ".ylorn/mcp.yaml", ws);
  ASSERT_TRUE(project) << project.error().message;
  EXPECT_EQ(project->servers.size(), 1u);
  const auto example = code_blocks(loaded.content, "markdown");
  ASSERT_EQ(example.size(), 1u);
  const ParsedSkill shown = parse_skill_file("x", example[0]);
  EXPECT_EQ(shown.name, "release-notes");
  EXPECT_FALSE(shown.model_invocable);
}

// ---- the skill tool --------------------------------------------------------------------------------

TEST_F(CatalogFixture, SkillToolLoadsByNameFromTheCallsWorkspace) {
  ws_skill("lint/SKILL.md", "run the linter");
  auto shared = std::make_shared<DiskSkillCatalog>(home, std::vector<fs::path>{});
  SkillTool tool(shared, nullptr);
  tools::ToolContext ctx;
  ctx.cwd = ws.string();

  testing::Called r = call(tool, js(R"({"name":"lint"})"), ctx);
  ASSERT_FALSE(r.error) << *r.error;
  const std::string dir = (ws / ".ylorn/skills/lint").string();
  EXPECT_EQ(r.content, json::Value(json::Object{{"name", json::Value("lint")},
                                                {"instructions", json::Value("run the linter")},
                                                {"base_dir", json::Value(dir)}}));
  EXPECT_EQ(r.rendered, render_skill_content("lint", "run the linter", dir));

  testing::Called builtin = call(tool, json::Value(json::Object{{"name", json::Value(builtin_skill_name())}}), ctx);
  EXPECT_EQ(builtin.content.find("base_dir"), nullptr);
  EXPECT_TRUE(builtin.rendered.ends_with("\n</skill_content>"));
  EXPECT_EQ(builtin.rendered.find("Base directory"), std::string::npos);

  for (std::string_view bad : {"{}", R"({"name":7})", "[]"}) {
    EXPECT_EQ(call(tool, js(bad), ctx).error, "tool error (skill): name is required") << bad;
  }
  EXPECT_EQ(call(tool, js(R"({"name":"LINT"})"), ctx).error, "tool error (skill): skill not found: LINT");
  EXPECT_EQ(call(tool, js(R"({"name":""})"), ctx).error, "tool error (skill): skill not found: ");
  // Without a working directory or a file backend the workspace is ".".
  ASSERT_EQ(::chdir(ws.c_str()), 0);
  EXPECT_EQ(call(tool, js(R"({"name":"lint"})"), tools::ToolContext{}).content.find("base_dir")->as_string(),
            "./.ylorn/skills/lint");
  EXPECT_EQ(tool.render({}, tools::ToolOutput{js("3")}), "<skill_content name=\"\">\n\n</skill_content>");
}

}  // namespace
}  // namespace brelm::agent_tools
