/*
 * Checks the wizard's three pure functions directly, with no terminal, credential store or network
 * involved.
 */
#include "cmd/brelm/setup.h"

#include <gtest/gtest.h>

#include "routes/catalog.h"

namespace brelm::cmd {
namespace {

// Seven routes are assumed, so 1 and 7 are the accepted edges and 0 and 8 the refused ones. The
// long run of nines covers a value that overflows size_t.
TEST(SetupWizard, RouteChoices) {
  struct Case {
    std::string_view answer;
    std::optional<std::size_t> choice;
  };
  const Case kCases[] = {
      {"2", 2}, {"+2", 2}, {"7", 7}, {"1", 1}, {"0", std::nullopt}, {"8", std::nullopt},
      {"abc", std::nullopt}, {"-1", std::nullopt}, {"1.0", std::nullopt}, {"++2", std::nullopt},
      {"+", std::nullopt}, {"2 ", std::nullopt},  // the caller trims
      {"99999999999999999999999", std::nullopt},
  };
  for (const Case& c : kCases) EXPECT_EQ(parse_route_choice(c.answer, 7), c.choice) << c.answer;
}

// Shrinks one list from 8 to 6 to 5 ids to pin the point where the suffix disappears.
TEST(SetupWizard, ModelListSummary) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 8; ++i) ids.push_back("m" + std::to_string(i));
  EXPECT_EQ(model_list_summary(ids), "m1, m2, m3, m4, m5, … (8 models)");
  ids.resize(6);
  EXPECT_EQ(model_list_summary(ids), "m1, m2, m3, m4, m5, … (6 models)");
  ids.resize(5);
  EXPECT_EQ(model_list_summary(ids), "m1, m2, m3, m4, m5");
  EXPECT_EQ(model_list_summary({"only"}), "only");
}

TEST(SetupWizard, OffersApiKeyChannelsAndShowsSignInOnes) {
  const SetupRoutes routes = setup_routes(routes::catalog::builtin_presets());
  // Must stop the test when the list is empty, since the next lines read options[0]. They also fix
  // the first built-in route, so reordering the catalogue breaks them.
  ASSERT_FALSE(routes.options.empty());
  EXPECT_EQ(routes.options[0].label, "OpenAI — API");
  EXPECT_EQ(routes.options[0].preset_id, "openai");
  EXPECT_EQ(routes.options[0].channel_id, "api");
  EXPECT_FALSE(routes.sign_in_labels.empty());  // the hosted service signs in
  EXPECT_TRUE(setup_routes({}).options.empty());
}

}  // namespace
}  // namespace brelm::cmd
