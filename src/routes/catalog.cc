/*
 * Builds the list of LLM presets from JSON texts compiled into the code and from override files on
 * disk. Both sources go through read_preset(), which turns a text into an entry, and then
 * validate_preset(), which checks rules between the fields. They differ in how a failure ends: a
 * bad built-in aborts the process, while a bad file is logged and passed over. load_presets()
 * starts from the built-ins and merges files one at a time in listing order, so a later file can
 * replace what an earlier one put in.
 */
#include "routes/catalog.h"

#include <dirent.h>
#include <fmt/format.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/utf8.h"
#include "json/repeated_key.h"
#include "json/value.h"
#include "log/log.h"
#include "config/hosted.h"
#include "serde/serde.h"

namespace brelm::routes::catalog {

namespace {

constexpr std::string_view kTarget = "llm::catalog";

// The name is a view of a string literal and serves the message for a broken built-in; the text is
// formatted at run time, so it has to be owned.
struct BuiltinText {
  std::string_view name;
  std::string text;
};

// A preset whose one channel authenticates with an API key, the shape of
// every built-in but the hosted one.
std::string api_key_preset(std::string_view id, std::string_view name, std::string_view api,
                           std::string_view channel, std::string_view label,
                           std::string_view base_url) {
  // Doubled braces come out as single JSON braces. The arguments are inserted without escaping, so
  // they must not hold quotes, backslashes or control characters.
  return fmt::format(
      R"({{"id":"{}","name":"{}","api":"{}","channels":[{{"id":"{}","label":"{}",)"
      R"("base_url":"{}","supported_auth":["api_key_env"],"default_auth":"api_key_env"}}]}})",
      id, name, api, channel, label, base_url);
}

// The push order here becomes the order of the catalogue, and load_presets() keeps it when an
// override replaces an entry.
std::vector<BuiltinText> builtin_texts() {
  std::vector<BuiltinText> texts;
  texts.push_back(
      {"quassivar.json",
       fmt::format(R"({{"id":"quassivar","name":"{}","api":"anthropic-messages","channels":[{{)"
                   R"("id":"subscription","label":"Subscription","base_url":"{}",)"
                   R"("supported_auth":["user_grant"],"default_auth":"user_grant",)"
                   R"("models_dialect":"quassivar","oauth":{{"token_url":"{}","client_id":"{}"}}}}]}})",
                   config::hosted::kBrandName, config::hosted::kLlmBaseUrl, config::hosted::kTokenUrl,
                   config::hosted::kClientId)});
  texts.push_back({"openai.json", api_key_preset("openai", "OpenAI", "openai-completions", "api",
                                                 "API", "https://api.openai.com")});
  texts.push_back({"anthropic.json",
                   api_key_preset("anthropic", "Anthropic", "anthropic-messages", "api", "API",
                                  "https://api.anthropic.com")});
  texts.push_back({"openrouter.json",
                   api_key_preset("openrouter", "OpenRouter", "openai-completions", "api", "API",
                                  "https://openrouter.ai/api")});
  texts.push_back({"deepseek.json", api_key_preset("deepseek", "DeepSeek", "openai-completions",
                                                   "api", "API", "https://api.deepseek.com")});
  texts.push_back({"ollama.json", api_key_preset("ollama", "Ollama", "openai-completions", "local",
                                                 "Local", "http://127.0.0.1:11434")});
  texts.push_back({"lm-studio.json",
                   api_key_preset("lm-studio", "LM Studio", "openai-completions", "local",
                                  "Local", "http://127.0.0.1:1234")});
  return texts;
}

[[noreturn]] void die(const std::string& message) {
  std::fputs(message.c_str(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// Compares what follows the last dot, with case: "extra.json.bak" gives "bak" and "extra.JSON"
// gives "JSON", so neither matches. A dot at position 0 marks a hidden file with no extension,
// which rules out ".json".
bool has_json_extension(const std::filesystem::path& name) {
  std::string s = name.filename().string();
  auto dot = s.rfind('.');
  return dot != std::string::npos && dot > 0 && s.substr(dot + 1) == "json";
}

base::Result<std::string, std::string> read_text(const std::filesystem::path& path) {
  std::error_code ec;
  // Opening a directory as a stream can succeed on Linux and fail only on reading, so it is caught
  // first with a clear message. The error_code overload does not throw: a path that cannot be
  // examined counts as no directory and goes on to the open below.
  if (std::filesystem::is_directory(path, ec)) return base::Fail(std::string("Is a directory (os error 21)"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(fmt::format("cannot open file: {}", std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file sets the fail bit on `ss`, not on `in`, so it passes here as an empty text and
  // is left to the JSON reader.
  if (in.bad()) return base::Fail(std::string("read failed"));
  std::string text = ss.str();
  if (!base::is_valid_utf8(text)) return base::Fail(std::string("stream did not contain valid UTF-8"));
  return text;
}

// Gives "[A, B]" for two kinds and "[]" for none, the form that the default_auth message below
// shows.
std::string join_kinds(const std::vector<config::AuthStrategyKind>& kinds) {
  std::string out = "[";
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i) out += ", ";
    out += protocol::credentials::display_name(kinds[i]);
  }
  out += "]";
  return out;
}

}  // namespace

base::Result<config::LlmPresetCatalogEntry, std::string> read_preset(std::string_view text) {
  // The parsed tree keeps the last of repeated keys, so repetitions are
  // found on the text first, with the place where the second one stands.
  if (auto repeated = json::first_repeated_key(text)) return base::Fail(repeated->place.to_string());
  // Three stages can fail, each with its own message: the repeated-key scan, the JSON syntax, and
  // the conversion to the entry type. The rules of validate_preset() are not applied here, so a
  // preset with no channels can still be read.
  auto parsed = json::Value::parse(text);
  if (!parsed) return base::Fail(parsed.error().to_string());
  auto entry = serde::from_value<config::LlmPresetCatalogEntry>(std::move(*parsed));
  if (!entry) return base::Fail(entry.error().display());
  return std::move(*entry);
}

base::Result<void, std::string> validate_preset(const config::LlmPresetCatalogEntry& preset) {
  if (preset.channels.empty()) {
    return base::Fail(fmt::format("preset '{}' must have at least one channel", preset.id));
  }
  for (std::size_t i = 0; i < preset.channels.size(); ++i) {
    const config::LlmPresetChannel& c = preset.channels[i];
    // Comparing with the earlier channels is enough to find a duplicate: for ids a, b, a the third
    // channel meets the first at i = 2, j = 0. This runs before the base_url check, so a repeated
    // id is reported even if that channel's URL is empty too.
    for (std::size_t j = 0; j < i; ++j) {
      if (preset.channels[j].id == c.id) {
        return base::Fail(
            fmt::format("preset '{}' has duplicate channel id '{}'", preset.id, c.id));
      }
    }
    if (c.base_url.empty()) {
      return base::Fail(
          fmt::format("preset '{}' channel '{}' has empty base_url", preset.id, c.id));
    }
    // Stays false for an empty supported_auth, so a channel must list at least its own default.
    bool supported = false;
    for (auto k : c.supported_auth) supported = supported || k == c.default_auth;
    if (!supported) {
      return base::Fail(fmt::format("preset '{}' channel '{}' default_auth {} not in supported_auth {}",
                                    preset.id, c.id,
                                    protocol::credentials::display_name(c.default_auth),
                                    join_kinds(c.supported_auth)));
    }
    // An absent dialect passes, but a present one must match a known name exactly: "" and
    // "OpenRouter" both fail. A new dialect has to be added to this condition and to the message.
    if (c.models_dialect && *c.models_dialect != "openrouter" && *c.models_dialect != "quassivar") {
      return base::Fail(fmt::format(
          "preset '{}' channel '{}' has unknown models_dialect '{}' (known: openrouter, quassivar)",
          preset.id, c.id, *c.models_dialect));
    }
  }
  return {};
}

Catalog builtin_presets() {
  Catalog out;
  for (const BuiltinText& b : builtin_texts()) {
    auto entry = read_preset(b.text);
    if (!entry) die(fmt::format("{} must be valid: {}", b.name, entry.error()));
    if (auto st = validate_preset(*entry); !st) die(st.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

// The pointer refers into `presets`, so it dangles once that vector is destroyed or reallocates.
// Keep the catalogue alive in a variable rather than passing a temporary.
const config::LlmPresetCatalogEntry* find_preset(const Catalog& presets, std::string_view id) {
  for (const auto& p : presets) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

std::optional<std::vector<ListingEntry>> list_folder(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<ListingEntry> out;
  for (;;) {
    // readdir() returns null both at the end and on an error, and errno tells the two apart only
    // if it was cleared before the call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) out.push_back({{}, std::error_code(errno, std::generic_category()).message()});
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The name is copied because the next readdir() or the closedir() may invalidate the entry
    // that the view points into.
    out.push_back({std::string(name), std::nullopt});
  }
  ::closedir(dir);
  return out;
}

Catalog load_presets(const std::filesystem::path& preset_dir, const FolderListing& listing) {
  Catalog presets = builtin_presets();
  const std::filesystem::path folder = preset_dir / "llm";
  auto entries = listing(folder);
  // A folder that cannot be listed, such as one that does not exist, is an ordinary case and
  // leaves no log event.
  if (!entries) return presets;
  for (const ListingEntry& listed : *entries) {
    if (listed.error) continue;
    const std::filesystem::path path = folder / listed.name;
    if (!has_json_extension(path)) continue;
    const std::string shown = path.string();
    auto text = read_text(path);
    if (!text) {
      BRELM_WARN(kTarget, "skipping unreadable preset override",
                 {{"path", shown}, {"error", text.error()}});
      continue;
    }
    auto entry = read_preset(*text);
    if (!entry) {
      BRELM_WARN(kTarget, "skipping malformed preset override",
                 {{"path", shown}, {"error", entry.error()}});
      continue;
    }
    // Validation comes before the merge, so a rejected file leaves the entry it meant to replace
    // untouched.
    if (auto st = validate_preset(*entry); !st) {
      BRELM_WARN(kTarget, "skipping invalid preset override",
                 {{"path", shown}, {"error", st.error()}});
      continue;
    }
    bool replaced = false;
    // The search also covers entries added by earlier files, so two files with one new id leave a
    // single entry, at the first one's position and with the second one's content.
    for (auto& existing : presets) {
      if (existing.id == entry->id) {
        BRELM_INFO(kTarget, "preset override replaces built-in entry",
                   {{"preset", entry->id}, {"path", shown}});
        // The whole entry is replaced and no field is merged from the old one. The move comes
        // after the log call and is followed by the break, because entry->id must not be read once
        // it has been moved from.
        existing = std::move(*entry);
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      BRELM_INFO(kTarget, "preset override adds new entry", {{"preset", entry->id}, {"path", shown}});
      presets.push_back(std::move(*entry));
    }
  }
  return presets;
}

}  // namespace brelm::routes::catalog
