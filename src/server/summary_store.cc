/*
 * Keeps session summaries in one JSON checkpoint file. The Describe tables and UuidMapCodec fix
 * its JSON form, and the free read and write functions convert between that text and a
 * SummaryCheckpoint. LocalFsSummaryStore adds the file work, which runs on the blocking pool while
 * the coroutine waits. A checkpoint that cannot be used loads as an empty one, and a failed save
 * is logged and skipped, so callers get no error from either.
 */
#include "server/summary_store.h"

#include <cerrno>

#include "async/runtime.h"
#include "base/private_file.h"
#include "base/text_file.h"
#include "log/log.h"
#include "protocol/text.h"
#include "serde/serde.h"

namespace brelm::server {

// Maps keyed by a session's UUID: written as its lower-case hyphenated
// text, read from any text base::parse_uuid accepts; a key twice keeps the
// later value.
template <class T>
struct UuidMapCodec {
  static constexpr std::string_view expected = "a map";
  template <class S>
  static serde::Status read(S& s, std::map<base::Uuid, T>& out) {
    // Starts empty so that the result holds this map's keys alone. If a later entry fails, out
    // keeps the entries read before it, so a caller must not use it after an error.
    out.clear();
    // Taken before the peek, so a type error points at the start of the value.
    auto mark = s.mark();
    auto k = s.peek();
    if (!k) return serde::Fail(std::move(k).error());
    if (*k != serde::Kind::kMap) {
      return serde::Fail(s.fail(mark, serde::invalid_type(s.found(), expected)));
    }
    if (auto st = s.enter_map(); !st) return st;
    for (;;) {
      auto key = s.next_key(/*text_only=*/true);
      if (!key) return serde::Fail(std::move(key).error());
      // Two layers: a failed result is a read error, handled above, while a good result without a
      // key is the end of the map.
      if (!*key) return {};
      // One key that is not a UUID fails the whole map, and with it the checkpoint; the entry is
      // not skipped. The error is placed at the key, not at the value behind it.
      auto id = base::parse_uuid((*key)->text);
      if (!id) {
        std::string msg(base::kUuidParseFailed);
        msg += ": ";
        msg += id.error().message;
        return serde::Fail(s.fail(s.key_mark(), serde::Error(std::move(msg))));
      }
      // A fresh value for each entry, so that nothing carries over from the entry before.
      T v{};
      if (auto st = serde::Codec<T>::read(s, v); !st) return st;
      // Keys are compared as parsed UUIDs, so two spellings of one id count as the same key. A
      // plain insert would keep the earlier value.
      out.insert_or_assign(*id, std::move(v));
    }
  }
  template <class W>
  static void write(W& w, const std::map<base::Uuid, T>& v) {
    w.begin_object();
    // std::map iterates in key order, so equal content is written in the same order each time.
    for (const auto& [id, item] : v) {
      w.key(id.to_string());
      serde::Codec<T>::write(w, item);
    }
    w.end_object();
  }
  static bool empty(const std::map<base::Uuid, T>& v) { return v.empty(); }
};

}  // namespace brelm::server

namespace brelm::serde {

// The quoted names are the file format: a member can be renamed freely, but a changed name no
// longer matches files on disk. Fields marked defaulted() may be absent from a file. A new
// non-optional field needs that mark too, or a checkpoint without it fails to parse and load drops
// every summary in it.
template <>
struct Describe<server::ColdSummary> {
  using T = server::ColdSummary;
  static constexpr RecordOpts record{.name = "ColdSummary"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("title", &T::title).write_null_when_absent(),
      field("created_at", &T::created_at),
      field("updated_at", &T::updated_at).write_null_when_absent(),
      field("seq", &T::seq),
      field("blank", &T::blank),
      protocol::text_field("cwd", &T::cwd).write_null_when_absent(),
      protocol::text_field("agent_preset", &T::agent_preset).write_null_when_absent(),
      protocol::text_field("parent_session", &T::parent_session).write_null_when_absent(),
      field("sandbox_mode", &T::sandbox_mode).write_null_when_absent(),
      field("approval_policy", &T::approval_policy).write_null_when_absent(),
      protocol::text_field("client_kind", &T::client_kind).write_null_when_absent(),
      field("origin", &T::origin).defaulted().write_null_when_absent(),
      field("continuable", &T::continuable).defaulted(),
      field("plan_mode", &T::plan_mode).defaulted(),
      protocol::text_field("last_turn_end", &T::last_turn_end).defaulted().write_null_when_absent(),
      field("jobs", &T::jobs).defaulted(),
      protocol::text_field("search_blob", &T::search_blob),
      protocol::text_field("first_prompt", &T::first_prompt).defaulted(),
      field("turns", &T::turns).defaulted(),
      protocol::text_field("original_id", &T::original_id).defaulted(),
      field("owed_prompts", &T::owed_prompts).defaulted(),
  };
};

template <>
struct Describe<server::SummaryEntry> {
  using T = server::SummaryEntry;
  static constexpr RecordOpts record{.name = "SummaryEntry"};
  static constexpr auto fields = serde::Fields{
      field("mtime_ms", &T::mtime_ms),
      field("summary", &T::summary),
  };
};

// Both maps go through UuidMapCodec because JSON object keys are text. original_ids may be absent,
// while version and entries are expected.
template <>
struct Describe<server::SummaryCheckpoint> {
  using T = server::SummaryCheckpoint;
  static constexpr RecordOpts record{.name = "SummaryCheckpoint"};
  static constexpr auto fields = serde::Fields{
      field("version", &T::version),
      field<server::UuidMapCodec<server::SummaryEntry>>("entries", &T::entries),
      field<server::UuidMapCodec<std::string>>("original_ids", &T::original_ids).defaulted(),
  };
};

}  // namespace brelm::serde

namespace brelm::server {

namespace {

constexpr std::string_view kSummaryTarget = "server::summary_store";

// The checkpoint's temporary: "<file name>.<uuid>.tmp" beside it.
std::filesystem::path temp_path_of(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  // replace_extension drops the old ".json", so the new extension brings it back: "a.json" becomes
  // "a.json.<uuid>.tmp". The name stays in the same directory, which keeps the rename within one
  // file system, and the fresh UUID keeps two saves from sharing a temporary.
  temp.replace_extension("json." + base::Uuid::new_v4().to_string() + ".tmp");
  return temp;
}

// A missing file is kept apart from an unreadable one because only the latter is worth a warning.
enum class LoadFailure : uint8_t { kNone, kMissing, kUnreadable };

// Carries the outcome of the read from the pool thread back to the coroutine. text counts only
// with kNone and error only with kUnreadable; with kMissing both stay empty.
struct LoadedText {
  std::string text;
  LoadFailure failure = LoadFailure::kNone;
  std::string error;
};

}  // namespace

std::string write_summary_checkpoint(const SummaryCheckpoint& checkpoint) {
  return serde::to_json(checkpoint, json::Layout::kPretty);
}

// Does not judge the version: text of a newer format that still parses is returned as it is, and
// load makes that check.
serde::Result<SummaryCheckpoint> read_summary_checkpoint(std::string_view text) {
  return serde::from_json_text<SummaryCheckpoint>(text);
}

boost::asio::awaitable<SummaryCheckpoint> LocalFsSummaryStore::load() {
  // Copied so that the closure run on the pool owns its path and does not reach into this object.
  std::filesystem::path path = path_;
  auto read = [path]() {
    LoadedText out;
    auto text = base::read_text_file(path, kMaxSummaryCheckpointBytes);
    if (text) {
      out.text = std::move(*text);
    } else if (text.error().code == ENOENT) {
      out.failure = LoadFailure::kMissing;
    } else {
      out.failure = LoadFailure::kUnreadable;
      out.error = text.error().message;
    }
    return out;
  };
  LoadedText loaded = co_await pool_.spawn_blocking(std::move(read));
  // No file yet is an ordinary state, so it gives an empty checkpoint without a log line.
  if (loaded.failure == LoadFailure::kMissing) co_return SummaryCheckpoint{};
  if (loaded.failure == LoadFailure::kUnreadable) {
    BRELM_WARN(kSummaryTarget, "summary checkpoint unreadable \u2014 ignoring", {{"error", loaded.error}});
    co_return SummaryCheckpoint{};
  }
  auto parsed = read_summary_checkpoint(loaded.text);
  if (!parsed) {
    BRELM_WARN(kSummaryTarget, "summary checkpoint unreadable \u2014 ignoring",
               {{"error", parsed.error().display()}});
    co_return SummaryCheckpoint{};
  }
  // Only a higher version is refused; an equal or lower one is used, with absent defaulted fields
  // filled in. The check follows the parse, so a newer file whose shape no longer parses is logged
  // as unreadable instead.
  if (parsed->version > kSummaryCheckpointVersion) {
    BRELM_WARN(kSummaryTarget, "summary checkpoint from a newer format \u2014 ignoring, re-deriving",
               {{"version", static_cast<uint64_t>(parsed->version)}});
    co_return SummaryCheckpoint{};
  }
  co_return std::move(*parsed);
}

boost::asio::awaitable<void> LocalFsSummaryStore::save(const SummaryCheckpoint& checkpoint) {
  // Serialized before the first suspension. The checkpoint is held by reference and must live
  // until this line has run; the pool then works on its own bytes.
  std::string bytes = write_summary_checkpoint(checkpoint);
  std::filesystem::path path = path_;
  auto write = [path, bytes = std::move(bytes)]() {
    base::ReplaceOptions options;
    options.exclusive = true;  // the name is fresh; never someone else's
    return base::replace_file(path, temp_path_of(path), bytes, options);
  };
  auto written = co_await pool_.spawn_blocking(std::move(write));
  if (written) co_return;
  // The step only picks the message: a failed rename means the temporary could not take the
  // checkpoint's name, and any other failure is logged as a failed write of the temporary.
  if (written.error().step == base::ReplaceStep::kRename) {
    BRELM_WARN(kSummaryTarget, "summary checkpoint publish failed \u2014 skipping save",
               {{"error", written.error().message}});
  } else {
    BRELM_WARN(kSummaryTarget, "summary checkpoint temp write failed \u2014 skipping save",
               {{"error", written.error().message}});
  }
}

}  // namespace brelm::server
