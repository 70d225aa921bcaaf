/*
 * Checks the label functions against tables of inputs and expected results, most rows sitting on a
 * boundary or pinning a choice between two plausible answers. Each test stands alone and shares no
 * state with the others. Most loops name the failing input, by SCOPED_TRACE or a streamed message,
 * since one assertion line serves all rows.
 */
#include "trace/labels.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/value.h"

namespace brelm::trace::labels_test {
namespace {

using std::nullopt;

// Rows cover the ways a word is passed over and the fallbacks when nothing is left. nullopt (no
// word at all) is kept apart from "(env)" (only assignments) and "other" (a word without a label).
TEST(Labels, ShellProgramLabel) {
  struct Case {
    std::string_view command;
    std::optional<std::string_view> label;
  };
  const Case kCases[] = {
      {"", nullopt},
      {"  \t\n ", nullopt},
      {"FOO=1 BAR=2", "(env)"},
      {"FOO=1 npm test", "npm"},
      {"cd /tmp", "cd"},
      {"export A=1; make", "make"},
      {"cd /repo && cargo test", "cargo"},
      {"bash -lc \"cd x && go test\"", "go"},
      {"/bin/bash -c \"git status\"", "bash"},  // a launcher only by its bare name
      {"sudo -u root make", "other"},          // an option's value is taken as the program
      {"time make -j8", "make"},
      {"/usr/bin/env python3 x.py", "python3"},
      {"command -v git", "git"},
      {"sudo", "other"},  // every word skipped: labelled by the first
      {"./run.sh", "other"},
      {"Git status", "git"},
      {"cat a | grep b", "cat"},
      {"find . | xargs rm", "find"},
      {"xargs", "xargs"},
      {"bash build.sh", "bash"},
      {"\"\"", "other"},
      {"cd a; pushd b; ls", "ls"},
      {"cd a; pushd b", "cd"},       // the first navigation is remembered
      {"C:\\tools\\git.exe", "other"},
      {"'npm' test", "npm"},
      {"A=1 'B=2' \"\" go", "other"},  // a quotes-only token ends its segment
      {"npm\u00a0test", "npm"},        // a no-break space separates words too
  };
  // Comparing two optionals tells a missing label from an empty one and prints both values on
  // failure.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(shell_program_label(c.command), c.label);
  }
}

TEST(Labels, ProgramLabel) {
  EXPECT_EQ(program_label("GIT"), "git");
  // The longest entry of the table, which must pass the length limit in front of the lookup.
  EXPECT_EQ(program_label("terraform"), "terraform");
  EXPECT_EQ(program_label("gît"), "other");  // non-ASCII letters are not folded
  EXPECT_EQ(program_label(""), "other");
  // The word is not trimmed; callers are expected to pass a single word.
  EXPECT_EQ(program_label("git "), "other");
}

// One table serves both functions, since they read the same path independently: "c:" has no
// extension yet is absolute.
TEST(Labels, PathShapeAndExtension) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> extension;
    bool relative;
    uint32_t depth;
  };
  // ".bashrc" shows that a leading dot counts like any other: its suffix "bashrc" is 6 bytes long
  // and unlisted, hence "other". In "//a//" each repeated separator counts, giving depth 4.
  const Case kCases[] = {
      {"src/Main.RS", "rs", true, 1},
      {"/a/b.c", "c", false, 2},
      {"Makefile", nullopt, true, 0},
      {"/x/.config/app", nullopt, false, 3},  // the last dot's suffix holds '/'
      {"notes.", nullopt, true, 0},
      {"data.backup-2024", nullopt, true, 0},  // an 11-byte suffix
      {".bashrc", "other", true, 0},
      {"a.TSX", "tsx", true, 0},
      {"C:\\proj\\x.Py", "py", false, 2},
      {"c:", nullopt, false, 0},
      {"\\\\share\\a.md", "md", false, 3},
      {"", nullopt, true, 0},
      {"//a//", nullopt, false, 4},
      {"x.abcdefgh", "other", true, 0},  // 8 bytes is still an extension
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(file_extension_label(c.path), c.extension);
    // The parentheses around PathShape{...} are required: without them the preprocessor would
    // split the macro's arguments at the comma inside the braces.
    EXPECT_EQ(path_shape(c.path), (PathShape{c.relative, c.depth}));
  }
}

TEST(Labels, UrlHostAndDomainLabel) {
  struct Case {
    std::string_view url;
    std::optional<std::string_view> host;
    std::string_view label;
  };
  const Case kCases[] = {
      {"https://user:pw@WWW.GitHub.com:8443/a/b?q=1#frag", "www.github.com", "github.com"},
      {"http://www.example.org/", "www.example.org", "other"},
      {"https://docs.rs./x", "docs.rs", "docs.rs"},
      {"https://[::1]:8080/x", "[::1]", "other"},
      {"http://[FE80::1", "[fe80::1]", "other"},
      {"https://", nullopt, "(url)"},
      {"", nullopt, "(url)"},
      {"http://a b.com/", nullopt, "(url)"},
      {"http://.../x", "", "other"},
      {"github.com/user/repo", "github.com", "github.com"},
      {"https://user@/x", nullopt, "(url)"},
      {"https://sub.github.com/", "sub.github.com", "other"},  // matched whole
      {"https://api.github.com?x", "api.github.com", "api.github.com"},
      {"https://www.www.github.com/", "www.www.github.com", "other"},  // one "www." only
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    // The expected view is copied into an optional string to match the return type; a row's ""
    // stays a present, empty host and does not equal nullopt.
    EXPECT_EQ(url_host(c.url), c.host ? std::optional<std::string>(*c.host) : nullopt);
    EXPECT_EQ(web_domain_label(c.url), c.label);
  }
}

// The 40 and 41 byte rows fix the length limit from both sides. `text` is a std::string because
// those rows are built at run time.
TEST(Labels, IdentifierLike) {
  struct Case {
    std::string text;
    bool like;
  };
  const Case kCases[] = {
      {"timeout", true},
      {"end_turn", true},
      {"a9_", true},
      {"", false},
      {"End_turn", false},
      {"9lives", false},
      {"rate-limited", false},
      {std::string(40, 'a'), true},
      {std::string(41, 'a'), false},
      {"_x", false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(identifier_like(c.text), c.like) << c.text;
  }
}

// The rows of 128 and 129 bytes fix the length limit. "llm/stream-error" must survive although it
// holds a '/', while the same character in front makes a name "other".
TEST(Labels, LoggedLabel) {
  struct Case {
    std::string text;
    std::string label;
  };
  const Case kCases[] = {
      {"", ""},
      {"gpt-5.1-codex", "gpt-5.1-codex"},
      {"llm/stream-error", "llm/stream-error"},
      {"/models/PIIMARK-1/m.gguf", "other"},
      {"~/m.gguf", "other"},
      {"./m.gguf", "other"},
      {"C:\\m.gguf", "other"},
      {"hf://org/model", "other"},
      {"my model", "other"},
      {"caf\xc3\xa9", "other"},
      {std::string(128, 'm'), std::string(128, 'm')},
      {std::string(129, 'm'), "other"},
      {"tab\tin", "other"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(logged_label(c.text), c.label) << c.text;
  }
}

// Four spellings of one id must give one text, including the form with capitals.
TEST(Labels, CanonicalUuidText) {
  const std::string want = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (std::string_view form :
       {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_EQ(canonical_uuid_text(form), want) << form;
  }
  // The last row is a valid id behind a space: surrounding white space is not trimmed but makes
  // the text invalid.
  for (std::string_view bad : {"", "child-1", " 67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_EQ(canonical_uuid_text(bad), nullopt) << bad;
  }
}

TEST(Labels, PickScalarMembers) {
  // Holds one member of each kind that matters: integers, a fraction and a boolean are kept; a
  // string, an object and a null are dropped.
  auto v = json::Value::parse(
      R"({"offset":10,"limit":"5","replace_all":true,"neg":-2,"f":1.5,"o":{},"n":null})");
  ASSERT_TRUE(v.ok());
  // "x" is asked for but absent, and must not appear as null. The expected keys are in
  // alphabetical order, not in the order of the names or of the input.
  EXPECT_EQ(pick_scalar_members(*v, {"offset", "limit", "replace_all", "neg", "f", "o", "n", "x"})
                .dump(),
            R"({"f":1.5,"neg":-2,"offset":10,"replace_all":true})");
  // The value is a string equal to the requested name, which still gives an empty object.
  EXPECT_EQ(pick_scalar_members(json::Value("offset"), {"offset"}).dump(), "{}");
}

}  // namespace
}  // namespace brelm::trace::labels_test
