/*
 * Turns session events into terminal text, with the answer on one stream and everything else on
 * the other. EventPrinter::print picks the form for an event, takes its text from the debug_ and
 * echo_ functions and hands it to HeadlessStreams, which locks each stream separately and passes
 * the text to a writer function. For the real process those writers end in write_all on the
 * standard descriptors. The printer carries two flags from event to event: whether an answer line
 * is still open, and whether this turn's error has been shown. Its output is therefore right only
 * when events arrive in session order.
 */
#include "cmd/brelm/headless_output.h"

#include <unistd.h>

#include <cerrno>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/escape.h"
#include "base/utf8.h"

namespace brelm::cmd {
namespace {

namespace content = protocol::content;

// Builds `Name { a: 1, b: "x" }` one field at a time.
class RecordText {
 public:
  explicit RecordText(std::string_view name) : text_(name) {}
  RecordText& field(std::string_view name, const std::string& rendered) {
    // The first field opens the brace and later ones add a comma, so fields "a" and "b" with
    // values 1 and 2 give `T { a: 1, b: 2 }`. The value is inserted as it is, so callers quote
    // strings before passing them.
    text_ += first_ ? " { " : ", ";
    first_ = false;
    text_ += name;
    text_ += ": ";
    text_ += rendered;
    return *this;
  }
  // Closes the brace only if a field opened one, so a record without fields is just its name. The
  // text is moved out, which makes this the last call on a builder.
  std::string done() {
    if (!first_) text_ += " }";
    first_ = true;
    return std::move(text_);
  }

 private:
  std::string text_;
  bool first_ = true;
};

std::string q(std::string_view text) { return base::quote_debug(text); }

std::string boolean(bool b) { return b ? "true" : "false"; }

// Renders an optional as `Some(...)` or `None`, so that an absent value can be told from an empty
// string. The render function runs only when there is a value.
template <class T, class F>
std::string opt(const std::optional<T>& value, F render) {
  return value ? "Some(" + render(*value) + ")" : "None";
}

std::string opt_text(const std::optional<std::string>& value) {
  return opt(value, [](const std::string& s) { return q(s); });
}

// Joins the rendered items as `[a, b]`; an empty vector gives `[]`.
template <class T, class F>
std::string list(const std::vector<T>& items, F render) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += render(items[i]);
  }
  return out + "]";
}

std::string citation(const protocol::TextCitation& c) {
  return RecordText("TextCitation")
      .field("url", q(c.url))
      .field("title", opt_text(c.title))
      .field("cited_text", opt_text(c.cited_text))
      .field("encrypted_index", opt_text(c.encrypted_index))
      .done();
}

std::string search_source(const content::WebSearchSource& s) {
  return RecordText("WebSearchSource")
      .field("url", q(s.url))
      .field("title", opt_text(s.title))
      .field("page_age", opt_text(s.page_age))
      .field("content", opt_text(s.content))
      .done();
}

std::string fetch_result(const protocol::WebFetchResult& f) {
  return RecordText("WebFetchResult")
      .field("url", q(f.url))
      .field("retrieved_at", opt_text(f.retrieved_at))
      .field("title", opt_text(f.title))
      .field("content", q(f.content))
      .done();
}

// Renders one content block as a record naming its type and fields. Nothing is shortened here, not
// even image data or file content, so a caller that prints the result has to cap it.
std::string block_text(const content::ContentBlock& block) {
  return std::visit(
      [](const auto& b) -> std::string {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, content::Text>) {
          return RecordText("Text")
              .field("text", q(b.text))
              .field("citations", list(b.citations, citation))
              .done();
        } else if constexpr (std::is_same_v<B, content::Reasoning>) {
          return RecordText("Reasoning").field("text", q(b.text)).done();
        } else if constexpr (std::is_same_v<B, content::Image>) {
          return RecordText("Image")
              .field("mime_type", q(b.mime_type))
              .field("data", opt_text(b.data))
              .field("url", opt_text(b.url))
              .done();
        } else if constexpr (std::is_same_v<B, content::File>) {
          return RecordText("File")
              .field("receipt_id", q(b.receipt_id))
              .field("name", opt_text(b.name))
              .field("bytes", opt(b.bytes, [](uint64_t n) { return std::to_string(n); }))
              .done();
        } else if constexpr (std::is_same_v<B, content::ToolCall>) {
          return RecordText("ToolCall")
              .field("id", q(b.id))
              .field("name", q(b.name))
              .field("arguments", q(b.arguments))
              .done();
        } else if constexpr (std::is_same_v<B, content::ToolResult>) {
          return RecordText("ToolResult")
              .field("tool_call_id", q(b.tool_call_id))
              .field("content", list(b.content, block_text))
              .field("is_error", opt(b.is_error, boolean))
              .done();
        } else if constexpr (std::is_same_v<B, content::ServerToolCall>) {
          return RecordText("ServerToolCall")
              .field("id", q(b.id))
              .field("name", q(b.name))
              .field("input", q(b.input))
              .done();
        } else {
          // Makes a new block type a build error until it gets a branch above, instead of letting
          // it be treated as a server tool result.
          static_assert(std::is_same_v<B, content::ServerToolResult>);
          return RecordText("ServerToolResult")
              .field("tool_use_id", q(b.tool_use_id))
              .field("tool", q(b.tool))
              .field("sources", list(b.sources, search_source))
              .field("fetched", opt(b.fetched, fetch_result))
              .field("error", opt_text(b.error))
              .done();
        }
      },
      block.value);
}

// Repeats until everything is written, because write may take only part: if 4 of 10 bytes go out,
// the next round sends the other 6. An interrupted call is retried with the same text; any other
// error drops the rest, and the caller isn't told.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed pipe or a full disk: the run goes on
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// Text of up to kEchoLimit bytes comes back unchanged. Longer text is cut at a character boundary,
// so that no UTF-8 sequence is split: if the limit falls after the second byte of a three-byte
// character, the cut moves back 2 bytes and the whole character counts as left out. The note is
// added after the cut, so the result can be longer than the limit.
std::string echo_capped(std::string text) {
  if (text.size() <= kEchoLimit) return text;
  const std::size_t cut = base::floor_char_boundary(text, kEchoLimit);
  const std::size_t more = text.size() - cut;
  text.resize(cut);
  text += "\u2026 " + std::to_string(more) + " more bytes";
  return text;
}

// Escaping comes before the cap, so both the limit and the count of left-out bytes refer to the
// escaped text, which can be longer than the original.
std::string echo_text(std::string_view text) { return echo_capped(base::escape_controls(text)); }

// Writes the kind of each value along with its content, so the string "1" and the number 1 look
// different. Arrays and objects recurse into their items.
std::string debug_json(const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::kNull:
      return "Null";
    case json::Value::Kind::kBool:
      return "Bool(" + boolean(value.as_bool()) + ")";
    case json::Value::Kind::kString:
      return "String(" + q(value.as_text()) + ")";
    case json::Value::Kind::kArray: {
      std::string out = "Array [";
      bool first = true;
      for (const json::Value& item : value.as_array()) {
        if (!first) out += ", ";
        first = false;
        out += debug_json(item);
      }
      return out + "]";
    }
    case json::Value::Kind::kObject: {
      std::string out = "Object {";
      bool first = true;
      for (const auto& [key, item] : value.as_object()) {
        if (!first) out += ", ";
        first = false;
        out += q(key) + ": " + debug_json(item);
      }
      return out + "}";
    }
    // The kinds not listed above are numbers, printed as the JSON writer dumps them.
    default:
      return "Number(" + value.dump() + ")";
  }
}

std::string debug_block(const content::ContentBlock& block) { return block_text(block); }

std::string debug_tool_result(const protocol::ToolResultData& result) {
  return RecordText("ToolResultData")
      .field("tool_call_id", q(result.tool_call_id))
      .field("canonical", debug_json(result.canonical))
      .field("rendered", q(*result.rendered))
      .field("is_error", boolean(result.is_error))
      .done();
}

std::shared_ptr<HeadlessStreams> HeadlessStreams::process() {
  return std::make_shared<HeadlessStreams>([](std::string_view t) { write_all(STDOUT_FILENO, t); },
                                           [](std::string_view t) { write_all(STDERR_FILENO, t); },
                                           ::isatty(STDOUT_FILENO) == 1);
}

void HeadlessStreams::answer(std::string_view text) {
  // Output to a pipe or file passes through byte for byte, so a program reading it gets the
  // model's exact text.
  if (!out_is_terminal_) {
    out(text);
    return;
  }
  // Each control is escaped on its own, so a sequence split between two
  // deltas is as harmless as a whole one.
  out(base::escape_controls(text));
}

// Standard output and standard error have separate locks. One call's text stays together on its
// stream, but the locks set no order between the two streams when several threads write.
void HeadlessStreams::out(std::string_view text) {
  std::lock_guard lock(out_mu_);
  out_(text);
}

void HeadlessStreams::err(std::string_view text) {
  std::lock_guard lock(err_mu_);
  err_(text);
}

// Holds the error lock while the callback runs, so its lines stay together. The callback must
// write through the writer it is given and not call err, which would take the same lock again.
void HeadlessStreams::err_group(const std::function<void(const Writer&)>& fn) {
  std::lock_guard lock(err_mu_);
  fn(err_);
}

void EventPrinter::print(const protocol::event::Event& event) {
  namespace ev = protocol::event;
  HeadlessStreams& streams = streams_;
  const bool quiet = options_.quiet;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::TextDelta>) {
          streams.answer(e.delta);
          // An empty delta doesn't open a line, but once text has come the flag stays set until a
          // line end is written.
          answer_line_open_ = answer_line_open_ || !e.delta.empty();
        } else if constexpr (std::is_same_v<E, ev::ReasoningDelta>) {
          if (!quiet) streams.err("[reasoning] " + base::escape_controls(e.delta) + "\n");
        } else if constexpr (std::is_same_v<E, ev::AssistantMessage>) {
          // The answer's line end goes out before any block line; a
          // message that streamed no text (a tool call alone) adds none,
          // so that the answer does not begin with an empty line.
          if (answer_line_open_) streams.out("\n");
          answer_line_open_ = false;
          if (quiet) return;
          streams.err_group([&](const HeadlessStreams::Writer& write) {
            for (const content::ContentBlock& block : e.content) {
              // Text blocks are left out because their text has already gone out as deltas.
              if (std::holds_alternative<content::Text>(block.value)) continue;
              write("[assistant block] " + echo_capped(debug_block(block)) + "\n");
            }
          });
        } else if constexpr (std::is_same_v<E, ev::ToolCallRequested>) {
          if (quiet) return;
          streams.err("[tool call] " + echo_text(e.call.name) + "(" +
                      echo_text(e.call.arguments.dump()) + ")\n");
        } else if constexpr (std::is_same_v<E, ev::ToolResultReceived>) {
          if (!quiet) streams.err("[tool result] " + echo_capped(debug_tool_result(e.result)) + "\n");
        } else if constexpr (std::is_same_v<E, ev::TurnStarted>) {
          // Each turn starts clean; otherwise an error shown in an earlier turn would hide how a
          // later one ended.
          error_shown_ = false;
        } else if constexpr (std::is_same_v<E, ev::TurnEnded>) {
          if (e.reason.kind == ev::TurnEndReason::Kind::kCompleted) return;
          const bool error = e.reason.kind == ev::TurnEndReason::Kind::kError;
          // The step failure has already printed the error, so the turn's end would repeat it;
          // verbose prints both. Other ends, such as max-tokens, are reported even when quiet.
          if (error && error_shown_ && !options_.verbose) return;
          std::string text = "[turn ended: " + std::string(e.reason.text()) + "]\n";
          if (error) text += "  " + base::escape_controls(e.reason.error) + "\n";
          if (e.reason.kind == ev::TurnEndReason::Kind::kMaxTokens) {
            text += "  the model stopped at its output limit: the answer is cut short\n";
          }
          streams.err(text);
        } else if constexpr (std::is_same_v<E, ev::LlmRetryScheduled>) {
          // Text of this step already went out: its stream broke off and
          // the answer is asked again from its start.
          if (!answer_line_open_) return;
          // The line is ended before the notice. If "Hel" was streamed before the break, standard
          // output keeps "Hel" as a line of its own and the new answer starts on the next one;
          // with the flag cleared, the coming message adds no extra line end for the old text.
          streams.out("\n");
          answer_line_open_ = false;
          streams.err("[retry " + std::to_string(e.retry) + "] the answer broke off (" +
                      base::escape_controls(e.failure) +
                      "): the line above is void, the answer follows again\n");
        } else if constexpr (std::is_same_v<E, ev::StepFailed>) {
          streams.err("[error " + base::escape_controls(e.code) + "] " +
                      base::escape_controls(e.message) + "\n");
          // Failures are printed even when quiet, and the flag tells the turn's end that the user
          // has seen the error.
          error_shown_ = true;
        }
      },
      event.value);
}

}  // namespace brelm::cmd
