/*
 * Turns the map of delivered offsets into JSON text and back, and keeps that text in one file.
 * save() serialises the map and replaces the file through a temporary; load() reads the file and
 * hands its text to read_upload_state(). The parser reports errors, but load() turns every failure
 * into an empty map, so a later save() of that map drops the old offsets.
 */
#include "telemetry/state.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/private_file.h"
#include "base/text_file.h"
#include "json/value.h"
#include "json/writer.h"
#include "log/log.h"

namespace brelm::telemetry {

namespace {

constexpr std::string_view kStateTarget = "telemetry_upload::state";
// A state names every spool file once; no real one comes near this.
constexpr std::uint64_t kMaxStateBytes = 64ull << 20;

}  // namespace

std::string write_upload_state(const UploadState& state) {
  std::string out;
  // Two braces plus a rough 64 bytes per entry; longer keys merely make the string grow.
  out.reserve(2 + state.size() * 64);
  json::Writer w(out);
  w.begin_object();
  for (const auto& [key, offset] : state) {
    w.key(key);
    w.write_u64(offset);
  }
  w.end_object();
  return out;
}

base::Result<UploadState, std::string> read_upload_state(std::string_view text) {
  auto parsed = json::Value::parse(text);
  if (!parsed) return base::Fail(parsed.error().to_string());
  const json::Object* object = parsed->if_object();
  if (object == nullptr) return base::Fail(std::string("the upload state is not a JSON object"));
  UploadState state;
  for (const auto& [key, value] : *object) {
    // One bad offset, such as -1, 1.5 or "1", rejects the whole state and not just its entry.
    if (value.kind() != json::Value::Kind::kU64) {
      return base::Fail("the offset of `" + key + "` is not an unsigned 64-bit integer");
    }
    // emplace() keeps the first value of a key, so reading {"a":1,"a":7} as 7 relies on
    // json::Object having settled duplicates already.
    state.emplace(key, value.as_u64());
  }
  return state;
}

UploadState LocalUploadState::load() {
  auto bytes = base::read_regular_file(path_, kMaxStateBytes);
  // Only an oversized file goes on to the warning below; other read failures, a missing file
  // included, return silently.
  if (!bytes && bytes.error().code != EFBIG) return {};
  base::Result<UploadState, std::string> state = base::Fail(std::string());
  if (bytes) {
    state = read_upload_state(*bytes);
  } else {
    state = base::Fail(bytes.error().message);  // longer than any state
  }
  if (!state) {
    BRELM_WARN(kStateTarget, "telemetry: unreadable upload state, starting over",
               {{"error", state.error()}, {"path", base::display_path(path_)}});
    return {};
  }
  return std::move(*state);
}

base::Result<void, base::IoError> LocalUploadState::save(const UploadState& state) {
  const std::filesystem::path dir = path_.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      return base::Fail(base::io_error("create " + base::display_path(dir), ec.value()));
    }
    ::chmod(dir.c_str(), 0700);  // narrowing is best effort
  }
  std::filesystem::path temp = path_;
  // Turns upload-state.json into upload-state.json.tmp. The temporary shares the target's
  // directory, because a rename is atomic only within one file system.
  temp.replace_extension("json.tmp");
  auto replaced = base::replace_file(path_, temp, write_upload_state(state));
  if (!replaced) {
    // The failed step decides which paths the message names; the system's error code is passed on
    // unchanged.
    const bool renaming = replaced.error().step == base::ReplaceStep::kRename;
    const std::string what = renaming ? "rename " + base::display_path(temp) + " to " +
                                            base::display_path(path_)
                                      : "write " + base::display_path(temp);
    return base::Fail(base::IoError(what + ": " + replaced.error().message, replaced.error().code));
  }
  return {};
}

}  // namespace brelm::telemetry
