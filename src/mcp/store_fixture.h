// Tests' credential store: the real file store over a throw-away file,
// with a runtime to drive its calls.
#pragma once

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/test_support.h"
#include "auth/file_store.h"
#include "base/test_files.h"

namespace brelm::mcp::testing {

// Gives each test a store over a file in its own temporary directory. The constructor body runs
// after all members are initialized, so open() can already use file_ and rt_.
class StoreFixture : public ::testing::Test {
 protected:
  StoreFixture() { store_ = open(); }

  // May be called again for a second store over the same file; a failure is recorded and gives
  // null.
  std::shared_ptr<auth::FileCredentialStore> open() {
    auto s = auth::FileCredentialStore::open(file_, rt_.blocking());
    EXPECT_TRUE(s);
    return s ? *s : nullptr;
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return async::testing::block_on(rt_, std::move(a));
  }

  void put(std::string_view id, protocol::credentials::CredentialRecord record) {
    namespace cred = protocol::credentials;
    // The callback ignores the current record, so an existing one is replaced.
    auto r = run(store_->modify_record(
        {std::string(id), cred::CredentialScope::kMcp},
        [record](std::optional<cred::CredentialRecord>)
            -> base::Expected<std::optional<cred::CredentialRecord>> { return record; }));
    ASSERT_TRUE(r);
  }

  // Order matters: file_ is built from dir_, and store_, declared last, is destroyed before the
  // runtime and the directory.
  base::test::TempDir dir_;
  std::filesystem::path file_ = dir_ / ".credentials.yaml";
  async::Runtime rt_{async::RuntimeOptions{1, 1}};
  std::shared_ptr<auth::FileCredentialStore> store_;
};

}  // namespace brelm::mcp::testing
