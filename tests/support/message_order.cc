/*
 * Judges a provider's request body by walking its parsed JSON from front to back and returning at
 * the first fault, worded as an error text. The order checks carry a list of unanswered call ids
 * from item to item: a call adds its id, an answer removes it, and an id left over when its
 * answers should be complete is the fault. The shape checks look at single fields and at ids
 * repeated across the request. request_fault and message_order_fault take raw text, parse it and
 * pick the check by API. Calls share no state, so a result depends on the arguments alone.
 */
#include "tests/support/message_order.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/utf8.h"

namespace brelm::testing {

namespace {

// A null pointer, a value that is not a string and an empty string all come back as "". Callers
// can pass the result of find() straight in, but cannot tell the three cases apart.
std::string text_of(const json::Value* v) {
  const std::string* s = v != nullptr ? v->if_string() : nullptr;
  return s != nullptr ? *s : std::string();
}

// Null stands both for a missing key and for a value of another type. The order checks rely on
// this to treat a message with string "content" as one without blocks.
const json::Array* array_at(const json::Value& v, std::string_view key) {
  const json::Value* a = v.find(key);
  return a != nullptr ? a->if_array() : nullptr;
}

// Gives the path prefix of a fault with its separator included: where("messages", 2) is
// "messages.2: ", the index counted from 0.
std::string where(std::string_view list, std::size_t i) {
  return std::string(list) + "." + std::to_string(i) + ": ";
}

// Takes `id` out of `open`; false when it was not there.
bool take(std::vector<std::string>& open, const std::string& id) {
  // Only the first match is removed, so an id listed twice needs two answers before `open` is
  // empty.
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
      // Answers may come in any order, but each uses up its id. After calls a and b, the answers
      // b, a empty `open`; a second answer for a then finds nothing to take and is the fault.
      if (!in_answers || !take(open, id)) {
        return where("messages", i) +
               "messages with role 'tool' must be a response to a preceding message with "
               "'tool_calls' (tool_call_id " + id + ")";
      }
      continue;
    }
    // Any other role ends the run of answers, so nothing may be left open here. With user,
    // assistant (calls a and b), tool b, user, the fault is at "messages.3" and names a as
    // missing.
    if (!open.empty()) {
      return where("messages", i) +
             "an assistant message with 'tool_calls' must be followed by tool messages "
             "responding to each 'tool_call_id'; missing: " + joined(open);
    }
    in_answers = false;
    if (role != "assistant") continue;
    if (const json::Array* calls = array_at(m, "tool_calls"); calls != nullptr && !calls->empty()) {
      // `open` is empty at this point, because the check above returned otherwise, so it holds the
      // ids of this message alone.
      for (const json::Value& c : *calls) open.push_back(text_of(c.find("id")));
      in_answers = true;
    }
  }
  // Calls in the last assistant message have no later message to trip the check in the loop, so
  // they are caught here.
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
    // The ids are handed over for this one message only. `uses` starts empty again, so a
    // tool_result can match the message directly before it and nothing older.
    std::vector<std::string> open = std::move(uses);
    uses.clear();
    if (role == "assistant") {
      // An assistant message cannot carry the answers, so two assistant messages in a row are a
      // fault when the first one has a tool_use, and pass when it has none.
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
    // Set by the first block that is not a tool_result and not reset within the message:
    // tool_result then text passes, text then tool_result is refused even when the id is right.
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
    // Also reached when the content is a plain string, which holds no results and so leaves all
    // the ids open.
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
      // Calls made side by side are pushed one after another while no output has been seen. Once
      // outputs begin, the run must be answered in full before the next call: call a, call b,
      // output a, call c is refused at c with b unanswered, while call a, call b, output b, output
      // a, call c passes.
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
      // An item of another type closes the run too, so one placed between a call and its output is
      // a fault.
      if (!open.empty()) return where("input", i) + "no tool output found for function call " + joined(open);
      outputs_seen = false;
    }
  }
  if (!open.empty()) return "input: no tool output found for function call " + joined(open);
  return std::nullopt;
}

namespace {

// Needs at least one character after the prefix, and judges only those characters: with
// "srvtoolu_" and no hyphen, "srvtoolu_a1" matches, while "srvtoolu_" and "srvtoolu_a-1" do not.
// The ranges are spelled out so that the result does not hang on the locale.
bool matches_id(std::string_view id, std::string_view prefix, bool hyphen) {
  if (!id.starts_with(prefix) || id.size() == prefix.size()) return false;
  for (char c : id.substr(prefix.size())) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || (hyphen && c == '-');
    if (!ok) return false;
  }
  return true;
}

// A missing or non-string id is a fault as well as a long one. The limit is inclusive and counts
// bytes, not characters: with a limit of 40, 40 bytes pass and 41 do not. `at` comes without a
// separator, since ": " is added here.
std::optional<std::string> id_too_long(const json::Value* id, std::string_view at, std::size_t limit) {
  const std::string* s = id != nullptr ? id->if_string() : nullptr;
  if (s == nullptr) return std::string(at) + ": expected a string";
  if (s->size() <= limit) return std::nullopt;
  return std::string(at) + ": string too long. Expected a string with maximum length " +
         std::to_string(limit) + ", but got a string with length " + std::to_string(s->size()) +
         " instead.";
}

// Unlike id_too_long, this adds no separator, so `at` must end in ": " already, as the result of
// where() does. A block without a "text" string counts as empty.
std::optional<std::string> text_fault(const json::Value& block, const std::string& at) {
  const std::string text = text_of(block.find("text"));
  if (text.empty()) return at + "text content blocks must be non-empty";
  if (base::trim_white_space(text).empty()) return at + "text content blocks must contain non-whitespace text";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> chat_completions_shape_fault(const json::Value& body) {
  const json::Array* messages = array_at(body, "messages");
  if (messages == nullptr) return "messages: not an array";
  if (messages->empty()) return "messages: [] is too short";
  for (std::size_t i = 0; i < messages->size(); ++i) {
    const json::Value& m = (*messages)[i];
    const std::string at = "messages[" + std::to_string(i) + "]";
    if (text_of(m.find("role")) == "tool") {
      if (auto f = id_too_long(m.find("tool_call_id"), at + ".tool_call_id", 40)) return f;
    }
    // Tool calls are checked whatever the role of the message, and a missing or empty list passes.
    const json::Array* calls = array_at(m, "tool_calls");
    if (calls == nullptr) continue;
    for (std::size_t k = 0; k < calls->size(); ++k) {
      const std::string call_at = at + ".tool_calls[" + std::to_string(k) + "]";
      if (auto f = id_too_long((*calls)[k].find("id"), call_at + ".id", 40)) return f;
      const json::Value* fn = (*calls)[k].find("function");
      const json::Value* arguments = fn != nullptr ? fn->find("arguments") : nullptr;
      // The arguments must be JSON carried as a string, so an object in their place is refused.
      // The text inside the string is not parsed.
      if (arguments == nullptr || !arguments->is_string()) {
        return call_at + ".function.arguments: expected a string";
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> anthropic_messages_shape_fault(const json::Value& body) {
  // Only the block form of the system prompt goes through text_fault. It is looked at before the
  // messages, so its fault is the one reported when both have one.
  if (const json::Value* system = body.find("system"); system != nullptr && system->is_array()) {
    for (std::size_t k = 0; k < system->as_array().size(); ++k) {
      if (auto f = text_fault(system->as_array()[k], where("system", k))) return f;
    }
  }
  const json::Array* messages = array_at(body, "messages");
  if (messages == nullptr) return "messages: not an array";
  if (messages->empty()) return "messages: at least one message is required";
  std::set<std::string> use_ids;  // a tool_result answers exactly one tool_use
  for (std::size_t i = 0; i < messages->size(); ++i) {
    const json::Value& m = (*messages)[i];
    const json::Value* content = m.find("content");
    // True for content that is absent, an empty array, an empty string, or neither array nor
    // string. Past this test `content` is not null and is a filled array or a filled string, which
    // the code below depends on.
    const bool empty = content == nullptr ||
                       (content->is_array() ? content->as_array().empty()
                                            : !content->is_string() || content->as_string().empty());
    if (empty) {
      return where("messages", i) +
             "all messages must have non-empty content except for the optional final assistant message";
    }
    if (!content->is_array()) continue;
    for (std::size_t j = 0; j < content->as_array().size(); ++j) {
      const json::Value& b = content->as_array()[j];
      const std::string type = text_of(b.find("type"));
      // The two prefixes serve different messages: for a tool_use in the first block of message 1,
      // `block_at` is "messages.1.content.0" and `at` is "messages.1.content.0.tool_use.", ready
      // for a field name. Block types not listed below pass without a check.
      const std::string block_at = "messages." + std::to_string(i) + ".content." + std::to_string(j);
      const std::string at = block_at + "." + type + ".";
      if (type == "text") {
        if (auto f = text_fault(b, block_at + ": ")) return f;
      } else if (type == "tool_use") {
        if (!matches_id(text_of(b.find("id")), "", true)) {
          return at + "id: String should match pattern '^[a-zA-Z0-9_-]+$'";
        }
        // The set spans the whole request, so an id used again many messages later is found. The
        // order check would miss that, since it forgets ids after the next message.
        if (!use_ids.insert(text_of(b.find("id"))).second) return block_at + ": `tool_use` ids must be unique";
        const json::Value* input = b.find("input");
        if (input == nullptr || !input->is_object()) return at + "input: Input should be a valid dictionary";
      } else if (type == "tool_result") {
        if (!matches_id(text_of(b.find("tool_use_id")), "", true)) {
          return at + "tool_use_id: String should match pattern '^[a-zA-Z0-9_-]+$'";
        }
      } else if (type == "redacted_thinking") {
        const json::Value* data = b.find("data");
        if (data == nullptr || !data->is_string() || data->as_string().empty()) return at + "data: Field required";
      } else if (type == "server_tool_use") {
        if (!matches_id(text_of(b.find("id")), "srvtoolu_", false)) {
          return at + "id: String should match pattern '^srvtoolu_[a-zA-Z0-9_]+$'";
        }
      } else if (type == "web_search_tool_result" || type == "web_fetch_tool_result") {
        if (!matches_id(text_of(b.find("tool_use_id")), "srvtoolu_", false)) {
          return at + "tool_use_id: String should match pattern '^srvtoolu_[a-zA-Z0-9_]+$'";
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> responses_shape_fault(const json::Value& body) {
  const json::Array* input = array_at(body, "input");
  if (input == nullptr) return "input: not an array";
  // An empty input array is accepted, whereas the other two shape checks refuse an empty message
  // list.
  std::set<std::string> call_ids;  // an output is paired with its call by call_id alone
  for (std::size_t i = 0; i < input->size(); ++i) {
    const json::Value& item = (*input)[i];
    const std::string type = text_of(item.find("type"));
    const std::string at = "input[" + std::to_string(i) + "]";
    if (type != "function_call" && type != "function_call_output") continue;
    if (auto f = id_too_long(item.find("call_id"), at + ".call_id", 64)) return f;
    // Only calls enter the set, since an output has to repeat the id of its call. The length check
    // before has already made sure that call_id is a string, so a missing one is not taken for a
    // duplicate "".
    if (type == "function_call" && !call_ids.insert(text_of(item.find("call_id"))).second) {
      return at + ".call_id: Duplicate value for 'call_id' of '" + text_of(item.find("call_id")) + "' in 'input'";
    }
    const char* payload = type == "function_call" ? "arguments" : "output";
    const json::Value* v = item.find(payload);
    if (v == nullptr || !v->is_string()) return at + "." + payload + ": expected a string";
  }
  return std::nullopt;
}

std::optional<std::string> request_fault(WireApi api, std::string_view body) {
  auto parsed = json::Value::parse(body);
  if (!parsed || !parsed->is_object()) return "the body is not a JSON object";
  std::optional<std::string> fault;
  switch (api) {
    case WireApi::kChatCompletions: fault = chat_completions_shape_fault(*parsed); break;
    case WireApi::kAnthropicMessages: fault = anthropic_messages_shape_fault(*parsed); break;
    case WireApi::kResponses: fault = responses_shape_fault(*parsed); break;
  }
  // The order check runs only when the shape is sound, and parses the text anew. The sequence
  // shows in the result: an empty "messages" array gets its fault from the shape check, while the
  // order check alone would accept it.
  return fault ? fault : message_order_fault(api, body);
}

// A body that is not a JSON object gives an empty list, the same as a body without prompts.
std::vector<std::string> system_prompts(WireApi api, std::string_view body) {
  std::vector<std::string> out;
  auto parsed = json::Value::parse(body);
  if (!parsed || !parsed->is_object()) return out;
  switch (api) {
    case WireApi::kChatCompletions:
      if (const json::Array* messages = array_at(*parsed, "messages")) {
        for (const json::Value& m : *messages) {
          // Each system message takes one place in the result, as "" when its content is not a
          // string, so the positions still match the messages.
          if (text_of(m.find("role")) == "system") out.push_back(text_of(m.find("content")));
        }
      }
      break;
    case WireApi::kAnthropicMessages:
      if (const json::Value* system = parsed->find("system")) {
        if (system->is_string()) out.push_back(system->as_string());
        if (system->is_array()) {
          for (const json::Value& b : system->as_array()) out.push_back(text_of(b.find("text")));
        }
      }
      break;
    case WireApi::kResponses:
      // An absent key adds nothing, while a present one that is not a string adds "".
      if (const json::Value* instructions = parsed->find("instructions")) {
        out.push_back(text_of(instructions));
      }
      break;
  }
  return out;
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
