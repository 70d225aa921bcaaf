#include "tests/support/message_order.h"

#include <algorithm>
#include <vector>

namespace brelm::testing {

namespace {

std::string text_of(const json::Value* v) {
  const std::string* s = v != nullptr ? v->if_string() : nullptr;
  return s != nullptr ? *s : std::string();
}

const json::Array* array_at(const json::Value& v, std::string_view key) {
  const json::Value* a = v.find(key);
  return a != nullptr ? a->if_array() : nullptr;
}

std::string where(std::string_view list, std::size_t i) {
  return std::string(list) + "." + std::to_string(i) + ": ";
}

// Takes `id` out of `open`; false when it was not there.
bool take(std::vector<std::string>& open, const std::string& id) {
  auto it = std::find(open.begin(), open.end(), id);
  if (it == open.end()) return false;
  open.erase(it);
  return true;
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

}  // namespace

std::optional<std::string> chat_completions_order_fault(const json::Value& body) {
  const json::Array* messages = array_at(body, "messages");
  if (messages == nullptr) return "messages: not an array";
  std::vector<std::string> open;  // calls of the last assistant message not yet answered
  bool in_answers = false;        // inside the run of tool messages after that message
  for (std::size_t i = 0; i < messages->size(); ++i) {
    const json::Value& m = (*messages)[i];
    const std::string role = text_of(m.find("role"));
    if (role == "tool") {
      const std::string id = text_of(m.find("tool_call_id"));
      if (!in_answers || !take(open, id)) {
        return where("messages", i) +
               "messages with role 'tool' must be a response to a preceding message with "
               "'tool_calls' (tool_call_id " + id + ")";
      }
      continue;
    }
    if (!open.empty()) {
      return where("messages", i) +
             "an assistant message with 'tool_calls' must be followed by tool messages "
             "responding to each 'tool_call_id'; missing: " + joined(open);
    }
    in_answers = false;
    if (role != "assistant") continue;
    if (const json::Array* calls = array_at(m, "tool_calls"); calls != nullptr && !calls->empty()) {
      for (const json::Value& c : *calls) open.push_back(text_of(c.find("id")));
      in_answers = true;
    }
  }
  if (!open.empty()) {
    return "messages: an assistant message with 'tool_calls' must be followed by tool messages "
           "responding to each 'tool_call_id'; missing: " + joined(open);
  }
  return std::nullopt;
}

std::optional<std::string> anthropic_messages_order_fault(const json::Value& body) {
  const json::Array* messages = array_at(body, "messages");
  if (messages == nullptr) return "messages: not an array";
  std::vector<std::string> uses;  // tool_use ids of the message just before
  for (std::size_t i = 0; i < messages->size(); ++i) {
    const json::Value& m = (*messages)[i];
    const std::string role = text_of(m.find("role"));
    if (role != "user" && role != "assistant") return where("messages", i) + "unexpected role " + role;
    if (i == 0 && role != "user") return where("messages", i) + "the first message must use the user role";
    const json::Array* content = array_at(m, "content");
    std::vector<std::string> open = std::move(uses);
    uses.clear();
    if (role == "assistant") {
      if (!open.empty()) {
        return where("messages", i) +
               "tool_use ids were found without tool_result blocks immediately after: " +
               joined(open);
      }
      if (content == nullptr) continue;
      for (const json::Value& b : *content) {
        if (text_of(b.find("type")) == "tool_use") uses.push_back(text_of(b.find("id")));
      }
      continue;
    }
    bool past_results = false;
    if (content != nullptr) {
      for (const json::Value& b : *content) {
        if (text_of(b.find("type")) != "tool_result") {
          past_results = true;
          continue;
        }
        const std::string id = text_of(b.find("tool_use_id"));
        if (past_results) {
          return where("messages", i) + "tool_result blocks must come first in the content (" + id + ")";
        }
        if (!take(open, id)) {
          return where("messages", i) +
                 "unexpected tool_use_id found in tool_result blocks: " + id +
                 ". Each tool_result block must have a corresponding tool_use block in the previous "
                 "message";
        }
      }
    }
    if (!open.empty()) {
      return where("messages", i) +
             "tool_use ids were found without tool_result blocks immediately after: " + joined(open);
    }
  }
  if (!uses.empty()) {
    return "messages: tool_use ids were found without tool_result blocks immediately after: " +
           joined(uses);
  }
  return std::nullopt;
}

std::optional<std::string> responses_order_fault(const json::Value& body) {
  const json::Array* input = array_at(body, "input");
  if (input == nullptr) return "input: not an array";
  std::vector<std::string> open;  // calls of the current run not yet answered
  bool outputs_seen = false;      // outputs have begun after that run
  for (std::size_t i = 0; i < input->size(); ++i) {
    const json::Value& item = (*input)[i];
    const std::string type = text_of(item.find("type"));
    const std::string id = text_of(item.find("call_id"));
    if (type == "function_call") {
      if (outputs_seen && !open.empty()) {
        return where("input", i) + "no tool output found for function call " + joined(open);
      }
      outputs_seen = false;
      open.push_back(id);
    } else if (type == "function_call_output") {
      if (!take(open, id)) {
        return where("input", i) + "no function call found for function_call_output with call_id " + id;
      }
      outputs_seen = true;
    } else {
      if (!open.empty()) return where("input", i) + "no tool output found for function call " + joined(open);
      outputs_seen = false;
    }
  }
  if (!open.empty()) return "input: no tool output found for function call " + joined(open);
  return std::nullopt;
}

std::optional<std::string> message_order_fault(WireApi api, std::string_view body) {
  auto parsed = json::Value::parse(body);
  if (!parsed || !parsed->is_object()) return "the body is not a JSON object";
  switch (api) {
    case WireApi::kChatCompletions: return chat_completions_order_fault(*parsed);
    case WireApi::kAnthropicMessages: return anthropic_messages_order_fault(*parsed);
    case WireApi::kResponses: return responses_order_fault(*parsed);
  }
  return std::nullopt;
}

}  // namespace brelm::testing
