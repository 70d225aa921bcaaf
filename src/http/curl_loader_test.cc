// The libcurl entry points load the library on first use and forward each
// kind of variadic argument intact.
#include "http/curl_loader.h"

#include <curl/curl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace brelm::http {
namespace {

bool libcurl_mapped() {
  bool found = false;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (std::strstr(info->dlpi_name, "libcurl") != nullptr) *static_cast<bool*>(data) = true;
        return 0;
      },
      &found);
  return found;
}

// Whether libcurl is mapped depends on what ran before in the process, so
// the check runs in a fresh one: the "threadsafe" death-test style starts
// the test binary again and runs this test alone up to the check.
TEST(CurlLoader, NothingMapsLibcurlBeforeItsFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int failed = 0;
        if (libcurl_mapped()) failed |= 1;
        CURL* easy = curl_easy_init();
        if (easy == nullptr) failed |= 2;
        if (!libcurl_mapped()) failed |= 4;
        if (curl_load_error() != nullptr) failed |= 8;
        if (easy != nullptr) curl_easy_cleanup(easy);
        std::_Exit(failed);
      },
      ::testing::ExitedWithCode(0), "");
}

size_t collect(char* data, size_t size, size_t n, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * n);
  return size * n;
}

// A file:// transfer sets options of every kind (long, pointer, function,
// off_t: the resume offset) and reads information of every kind (long,
// off_t, string, double); a value that lost its type on the way shows as a
// wrong result.
TEST(CurlLoader, ForwardsEveryKindOfOptionAndInformation) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("curl-loader-" + std::to_string(::getpid()));
  std::ofstream(path) << std::string(1000, 'x');
  const std::string url = "file://" + path.string();

  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  std::string body;
  ASSERT_EQ(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, curl_off_t{600}), CURLE_OK);
  ASSERT_EQ(curl_easy_perform(easy), CURLE_OK);
  EXPECT_EQ(body, std::string(400, 'x'));

  long code = -1;
  curl_off_t size = -1;
  char* effective = nullptr;
  double seconds = -1;
  EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code), CURLE_OK);
  EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_OK);
  EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective), CURLE_OK);
  EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME, &seconds), CURLE_OK);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(size, 400);
  ASSERT_NE(effective, nullptr);
  EXPECT_EQ(std::string(effective), url);
  EXPECT_GE(seconds, 0.0);

  // An unknown option is refused by the library, not misread by us.
  EXPECT_EQ(curl_easy_setopt(easy, static_cast<CURLoption>(CURLOPTTYPE_LONG + 9999), 1L),
            CURLE_UNKNOWN_OPTION);
  curl_easy_cleanup(easy);
  std::filesystem::remove(path);
}

// A command has the library loaded beside its start-up: the load is the
// one every later caller gets (a caller that comes meanwhile waits for it),
// and the caller's signal mask is left as it was (the thread blocks every
// signal for itself alone). The load happens once per process, so this
// too runs in a fresh one, reporting a bit for each check that failed.
int load_in_background_then_use() {
  int failed = 0;
  if (libcurl_mapped()) failed |= 1;
  sigset_t before;
  sigset_t after;
  sigemptyset(&before);
  sigaddset(&before, SIGUSR1);
  if (pthread_sigmask(SIG_SETMASK, &before, nullptr) != 0) failed |= 2;
  load_in_background();
  load_in_background();  // once per process
  if (pthread_sigmask(SIG_SETMASK, nullptr, &after) != 0) failed |= 2;
  if (!sigismember(&after, SIGUSR1) || sigismember(&after, SIGINT) ||
      sigismember(&after, SIGTERM)) {
    failed |= 4;
  }
  init_curl_once();  // waits for the thread's initialisation
  if (!libcurl_mapped()) failed |= 8;
  if (curl_load_error() != nullptr) failed |= 16;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) failed |= 32;
  if (easy != nullptr) curl_easy_cleanup(easy);
  return failed;
}

TEST(CurlLoader, ABackgroundLoadIsTheOneEveryCallerGets) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit: the loading thread may still be inside libcrypto's start when
  // the caller's own call won the load, and exit() would tear the
  // libraries down under it (the command ends with _exit too).
  EXPECT_EXIT(std::_Exit(load_in_background_then_use()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brelm::http
