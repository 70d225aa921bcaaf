// Conversation content rendered for the OpenAI APIs, which have no native
// form for most block kinds: content parts of a chat-completions user
// message, and the plain-text form of a provider's web-search or web-fetch
// result.
#pragma once

#include <string>

#include "json/value.h"
#include "protocol/message.h"

namespace brelm::llm {

// One content part per block of `message`, `tool_result` blocks skipped:
// text and reasoning as {"type":"text"} parts, images as inline data URLs,
// every other kind as a bracketed text part. Never fails.
json::Array completions_content_parts(const protocol::Message& message);

// "[web_search results for tool call t1]\n- u1 — A\n- u2" and the like.
std::string server_tool_result_text(const protocol::message::ServerToolResult& result);

// The one-line notice that stands for an uploaded file: models get its path,
// never its contents.
std::string file_notice(const protocol::message::FileRef& file);

}  // namespace brelm::llm
