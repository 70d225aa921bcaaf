// The server state as with_all leaves it, and the builders that install
// shared cells and channels.
#include "server/state.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "server/cold_cache.h"
#include "server/default_model.h"

namespace brelm::server {
namespace {

TEST(AppStateTest, DefaultsAndBuildersShareTheirCells) {
  async::BlockingPool pool({.threads = 1, .max_threads = 1});
  AppStateParts parts;
  parts.settings_path = "/nonexistent/settings.yaml";
  AppState state = AppState::with_all(std::move(parts), pool);
  EXPECT_EQ(state.shutdown_tx, nullptr);
  EXPECT_EQ(state.static_assets, nullptr);
  EXPECT_EQ(state.compaction, nullptr);
  EXPECT_FALSE(state.cold_session_cache->has_store());
  EXPECT_TRUE(state.default_model->get().provider.empty());
  EXPECT_EQ(state.ws_connection_count->load(), 0u);

  // A holder of the cell (the turn machine) sees what with_compaction stores.
  std::shared_ptr<routes::default_model::DefaultModelCell> held = state.default_model;
  config::ModelSelection chosen;
  chosen.provider = "p";
  chosen.model = "m";
  state = std::move(state).with_compaction(nullptr, nullptr, chosen);
  EXPECT_EQ(held->get().model, "m");

  // Copies share the shutdown channel.
  auto [tx, rx] = async::watch_channel<bool>(false);
  state = std::move(state).with_shutdown_tx(std::move(tx));
  const AppState copy = state;
  ASSERT_TRUE(copy.shutdown_tx->send(true));
  EXPECT_TRUE(rx.get());
}

}  // namespace
}  // namespace brelm::server
