// The installation id file, the client identity, and processes racing to
// create the id on a fresh home.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/test_files.h"
#include "brelm_test_paths.h"
#include "log/capture.h"
#include "protocol/naming.h"
#include "telemetry/identity.h"

namespace brelm::telemetry {
namespace {

namespace fs = std::filesystem;
using base::test::read_file;
using base::test::TempDir;

// Compared for equality with the logged message, so it must change together with the text in
// load_or_create_installation_id().
constexpr std::string_view kPerRunWarning =
    "cannot persist the installation id — using a per-run id for behavior traces";

TEST(InstallationIdTest, ReadsTheUsualFormsAndNothingElse) {
  struct Case {
    std::string_view file;
    // None marks contents that must be rejected. An id followed by " x" is among them, since
    // everything left after trimming has to parse.
    std::optional<std::string_view> id;
  };
  const Case cases[] = {
      {"67e55044-10b1-426f-9247-bb680e5fe0c8\n", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {" \r\n 67E55044-10B1-426F-9247-BB680E5FE0C8 \n\n", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"\xE2\x80\x83{67e55044-10b1-426f-9247-bb680e5fe0c8}", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"67e5504410b1126f9247bb680e5fe0c8", "67e55044-10b1-126f-9247-bb680e5fe0c8"},  // any version
      {"", std::nullopt},
      {"not an id", std::nullopt},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8 x", std::nullopt},
      {"\xff\xfe", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case gets its own home, so a file replaced in one cannot affect the next.
    TempDir home;
    home.write("installation_id", c.file);
    const auto got = read_installation_id(home.path());
    EXPECT_EQ(got, c.id ? std::optional<std::string>(*c.id) : std::nullopt) << c.file;
    // A valid file is used as it stands; an invalid one is replaced.
    const std::string used = load_or_create_installation_id(home.path()).installation_id;
    if (c.id) {
      EXPECT_EQ(used, *c.id);
      // The bytes must be untouched even where the returned id is normalised: the upper-case file
      // stays upper-case while the id comes back in lower case.
      EXPECT_EQ(read_file(home / "installation_id"), c.file);
    } else {
      // Here the hard link fails because the invalid file exists, reading it gives no id, and the
      // rename then puts the new id in its place.
      EXPECT_EQ(read_file(home / "installation_id"), used + "\n") << c.file;
      EXPECT_EQ(read_installation_id(home.path()), used);
    }
  }
  TempDir empty;
  EXPECT_FALSE(read_installation_id(empty.path()));
  EXPECT_FALSE(fs::exists(empty / "installation_id"));  // reading never creates it
}

TEST(InstallationIdTest, AnIdThatCannotBeStoredIsPerRunAndSaysSoOnce) {
  TempDir tmp;
  // With a regular file at the home path nothing can be created beneath it, whatever the user's
  // permissions, so storing the id has to fail.
  tmp.write("home", "a file where the home should be");
  log::ScopedCapture capture;
  const std::string first = load_or_create_installation_id(tmp / "home").installation_id;
  const std::string second = load_or_create_installation_id(tmp / "home").installation_id;
  EXPECT_NE(first, second);
  EXPECT_TRUE(base::parse_uuid(first));
  const auto events = capture.events();
  // Asserted, not just expected, because the lines below index into the events.
  ASSERT_EQ(events.size(), 2u);  // one per start
  EXPECT_EQ(events[0].message, kPerRunWarning);
  EXPECT_EQ(events[0].target, "brelm::installation_id");
  EXPECT_TRUE(events[0].field("error"));
}

TEST(InstallationIdTest, ProcessesRacingOnAFreshHomeAgreeOnOneId) {
  TempDir tmp;
  // Neither "fresh" nor "home" exists yet, so the processes also race to create the directories.
  const fs::path home = tmp / "fresh" / "home";
  const std::string driver = std::string(BRELM_BINARY_DIR) + "/src/telemetry/telemetry_test_driver";
  std::vector<FILE*> runs;
  // All eight processes are started before any output is read. Reading inside this loop would wait
  // for each one in turn and remove the race.
  for (int i = 0; i < 8; ++i) {
    runs.push_back(::popen((driver + " identity '" + home.string() + "'").c_str(), "r"));
    ASSERT_NE(runs.back(), nullptr);
  }
  std::set<std::string> ids;
  for (FILE* p : runs) {
    char buf[128] = {};
    // fgets keeps the line end, so the set holds the id with its newline, which is the exact
    // content expected of the file below.
    if (std::fgets(buf, sizeof buf, p) != nullptr) ids.insert(buf);
    // pclose waits for the process, so all of them have finished before the directory is
    // inspected.
    EXPECT_EQ(::pclose(p), 0);
  }
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(read_file(home / "installation_id"), *ids.begin());
  // The winner deletes its temporary after linking and the losers delete theirs after reading the
  // winner's id, so one name remains.
  for (const auto& e : fs::directory_iterator(home)) {
    EXPECT_EQ(e.path().filename(), "installation_id");  // no temporary left
  }
}

TEST(ClientIdentityTest, TheBuildsPlatformAndTheDeploymentLabel) {
  struct Case {
    std::optional<std::string> value;
    std::string label;
  };
  // The longest accepted label; the row with one more character, 65 in all, falls back to the
  // default.
  const std::string longest(64, 'a');
  const Case cases[] = {
      {"staging-2.eu_west", "staging-2.eu_west"},
      {longest, longest},
      {longest + "a", "production"},
      {"", "production"},
      {"with space", "production"},
      {"caf\xc3\xa9", "production"},
      {"a/b", "production"},
      {std::nullopt, "production"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deployment_label(c.value), c.label) << c.value.value_or("(unset)");
  }

  ::setenv("Y_LORN_DEPLOYMENT_LABEL", "canary", 1);
  // The environment is read on each call, so the variable has to be set before the identity is
  // built.
  const protocol::ClientIdentity id = behavior_client_identity("67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(id, (protocol::ClientIdentity{"67e55044-10b1-426f-9247-bb680e5fe0c8", "linux",
                                          std::string(build_cpu_arch()), "Y-Lorn",
                                          std::string(protocol::product::kProgramVersion),
                                          "canary"}));
  ::unsetenv("Y_LORN_DEPLOYMENT_LABEL");
  // With the variable removed, a newly built identity returns to the default label.
  EXPECT_EQ(behavior_client_identity("x").deployment_label, "production");
}

}  // namespace
}  // namespace brelm::telemetry
