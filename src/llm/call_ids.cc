#include "llm/call_ids.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <unordered_set>

#include "base/utf8.h"

namespace brelm::llm {

namespace {

// "_" and the 16 hex digits of the FNV-1a hash of `id`.
constexpr std::size_t kSuffixSize = 17;

std::string hash_suffix(std::string_view id) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : id) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kSuffixSize, '_');
  for (std::size_t i = 0; i < 16; ++i) out[kSuffixSize - 1 - i] = kHex[(h >> (4 * i)) & 0xf];
  return out;
}

bool id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::string anthropic_call_id(std::string_view id) {
  bool fits = !id.empty() && id.size() <= kAnthropicCallIdLimit;
  for (std::size_t i = 0; fits && i < id.size(); ++i) fits = id_byte(id[i]);
  if (fits) return std::string(id);
  std::string out;
  const std::size_t keep = std::min(id.size(), kAnthropicCallIdLimit - kSuffixSize);
  out.reserve(keep + kSuffixSize);
  for (std::size_t i = 0; i < keep; ++i) out += id_byte(id[i]) ? id[i] : '_';
  return out += hash_suffix(id);
}

std::string bounded_call_id(std::string_view id, std::size_t limit) {
  if (id.size() <= limit) return std::string(id);
  std::string out(base::truncate_utf8(id, limit > kSuffixSize ? limit - kSuffixSize : 0));
  return out += hash_suffix(id);
}

bool is_anthropic_server_tool_id(std::string_view id) {
  constexpr std::string_view kPrefix = "srvtoolu_";
  if (!id.starts_with(kPrefix) || id.size() == kPrefix.size()) return false;
  for (char c : id.substr(kPrefix.size())) {
    if (c == '-' || !id_byte(c)) return false;
  }
  return true;
}

std::string api_call_id(CallIdApi api, std::string_view id) {
  switch (api) {
    case CallIdApi::kMessages: return anthropic_call_id(id);
    case CallIdApi::kResponses: return bounded_call_id(id, kResponsesCallIdLimit);
    case CallIdApi::kCompletions: return bounded_call_id(id, kCompletionsCallIdLimit);
  }
  return std::string(id);
}

namespace {

std::size_t id_limit(CallIdApi api) {
  switch (api) {
    case CallIdApi::kMessages: return kAnthropicCallIdLimit;
    case CallIdApi::kResponses: return kResponsesCallIdLimit;
    case CallIdApi::kCompletions: return kCompletionsCallIdLimit;
  }
  return kCompletionsCallIdLimit;
}

// The stand-in of the `n`th use of `sent` (an id the API takes): its start
// (whole UTF-8 characters, only bytes the API takes when `sent` has only
// those), "_" and the hash of both.
std::string repeat_stand_in(std::string_view sent, std::size_t n, std::size_t limit) {
  std::string out(base::truncate_utf8(sent, limit - kSuffixSize));
  std::string keyed(sent);
  keyed += '#';
  keyed += std::to_string(n);
  return out += hash_suffix(keyed);
}

bool any_call_id_repeats(const protocol::MessageList& messages) {
  std::unordered_set<std::string_view> seen;
  for (const protocol::Message& m : messages) {
    for (const auto& b : m.content) {
      const auto* c = std::get_if<protocol::message::ToolCall>(&b.value);
      if (c != nullptr && !seen.insert(c->id).second) return true;
    }
  }
  return false;
}

}  // namespace

RequestCallIds::RequestCallIds(const protocol::MessageList& messages, CallIdApi api) : api_(api) {
  // Distinct ids stay distinct as the API takes them (short of a hash
  // collision), so a request without a repeat needs no stand-in.
  if (!any_call_id_repeats(messages)) return;
  const std::size_t limit = id_limit(api);
  std::unordered_set<std::string> taken;  // every id a call has gone under so far
  std::unordered_map<std::string, std::size_t> uses;  // the last count of each repeated id
  // By the log's id: the stand-ins of its calls not yet answered, oldest
  // first ("" for a call under its own id).
  std::unordered_map<std::string_view, std::deque<std::string>> open;
  for (const protocol::Message& m : messages) {
    for (const auto& b : m.content) {
      if (const auto* c = std::get_if<protocol::message::ToolCall>(&b.value)) {
        std::string id = api_call_id(api, c->id);
        std::string stand_in;
        if (taken.contains(id)) {
          // The count goes on from the last stand-in of this id, so many
          // repeats of one id cost one hash each.
          std::size_t& n = uses.try_emplace(id, 1).first->second;
          do stand_in = repeat_stand_in(id, ++n, limit);
          while (taken.contains(stand_in));
          stand_ins_.emplace(c, stand_in);
          taken.insert(stand_in);
        } else {
          taken.insert(std::move(id));
        }
        open[c->id].push_back(std::move(stand_in));
      } else if (const auto* r = std::get_if<protocol::ToolResultData>(&b.value)) {
        const auto it = open.find(r->tool_call_id);
        if (it == open.end() || it->second.empty()) continue;
        if (!it->second.front().empty()) stand_ins_.emplace(r, std::move(it->second.front()));
        it->second.pop_front();
      }
    }
  }
}

std::string RequestCallIds::call(const protocol::message::ToolCall& call) const {
  return sent(&call, call.id);
}

std::string RequestCallIds::result(const protocol::ToolResultData& result) const {
  return sent(&result, result.tool_call_id);
}

std::string RequestCallIds::sent(const void* block, std::string_view id) const {
  if (!stand_ins_.empty()) {
    if (const auto it = stand_ins_.find(block); it != stand_ins_.end()) return it->second;
  }
  return api_call_id(api_, id);
}

}  // namespace brelm::llm
