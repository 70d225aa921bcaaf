/*
 * Finds DSML tool-call tags in streamed model output, takes the marked-up region out of the text
 * and puts tool calls or a notice in its place. The scanner alternates between two modes: plain
 * text, which it emits except for an end that may still turn into markup, and a block, which it
 * collects until its tags balance. A finished block goes to heal_region(), which on the text
 * channel parses it into calls. Lexer offsets refer to the block collected so far, so the block
 * may only grow at its end until the lexer is reset.
 */
#include "llm/dsml.h"

#include <utf8proc.h>

#include <array>

#include "base/utf8.h"
#include "base/uuid.h"
#include "log/log.h"

namespace brelm::llm::markup {

std::string_view channel_name(MarkupChannel channel) {
  return channel == MarkupChannel::kText ? "Text" : "Reasoning";
}

namespace dsml {

namespace {

constexpr std::string_view kFullWidthBar = "\xEF\xBD\x9C";  // U+FF5C

struct NameEntry {
  std::string_view text;
  TagName name;
};
constexpr std::array<NameEntry, 4> kNames = {{{"tool_calls", TagName::kToolCalls},
                                              {"function_calls", TagName::kFunctionCalls},
                                              {"invoke", TagName::kInvoke},
                                              {"parameter", TagName::kParameter}}};

enum class Match : std::uint8_t { kYes, kNo, kShort };

// Whether `literal` is written at `pos`; kShort when the text ends inside a
// matching beginning.
Match match_at(std::string_view text, std::size_t pos, std::string_view literal) {
  // `pos` may equal the text's size: nothing contradicts the literal yet, so the answer is kShort.
  // Likewise "DS" is kShort against "DSML", while "DX" is kNo.
  std::size_t avail = text.size() - pos;
  std::size_t n = std::min(avail, literal.size());
  if (text.compare(pos, n, literal, 0, n) != 0) return Match::kNo;
  return n == literal.size() ? Match::kYes : Match::kShort;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void skip_blanks(std::string_view text, std::size_t& i) {
  // At most two blanks are passed. A third one is left for the next match, which then fails, so a
  // long run of spaces cannot keep a head undecided.
  for (int k = 0; k < 2 && i < text.size() && is_blank(text[i]); ++k) ++i;
}

// Length of the UTF-8 sequence a lead byte announces (1 for stray bytes).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

bool is_alnum(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// One or two bars at `i`.
Match read_bars(std::string_view text, std::size_t& i) {
  int bars = 0;
  while (bars < 2) {
    // The end of the text after one bar is still kShort, because the next delta may bring the
    // second bar. On any result `i` may already have moved past the bars that were read.
    if (i == text.size()) return Match::kShort;
    if (text[i] == '|') {
      ++i;
    } else {
      Match m = match_at(text, i, kFullWidthBar);
      if (m == Match::kShort) return Match::kShort;
      if (m == Match::kNo) break;
      i += kFullWidthBar.size();
    }
    ++bars;
  }
  return bars > 0 ? Match::kYes : Match::kNo;
}

// Each character of `word` is a Unicode letter or digit, "-", "." or "_".
bool is_word(std::string_view word) {
  if (word.empty()) return false;
  for (std::size_t i = 0; i < word.size();) {
    base::Utf8Step step = base::utf8_decode_at(word, i);
    char32_t c = step.scalar;
    if (!step.valid || !(c == '-' || c == '.' || c == '_' || is_alnum(c))) return false;
    i += step.length;
  }
  return true;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A line that holds nothing but a tool's name.
bool is_tool_name(std::string_view name) {
  // The limits keep prose from passing as a name: "functions.bash" is accepted, but "Done." fails
  // on its final point and a line with a space inside fails on the space.
  if (name.empty() || name.size() > 64) return false;
  if (!(name.front() == '_' || is_ascii_alpha(name.front()))) return false;
  if (name.back() == '-' || name.back() == '.') return false;
  for (char c : name) {
    if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '_' || c == '-' || c == '.')) return false;
  }
  return true;
}

// The start of a tool-name line standing right before `p` (only spaces and
// tabs between its line feed and `p`). `text` may begin in the middle of a
// line (the rest was emitted already): a line that runs into its start only
// counts when `starts_line` says a line begins there.
std::optional<std::size_t> tool_name_line(std::string_view text, std::size_t p, bool starts_line) {
  // For "Hi\nbash\n<" with `p` at 8, the line feed before `p` is at 7 and the one before that at
  // 2, so the line is "bash" and the answer is 3.
  std::size_t i = p;
  while (i > 0 && is_blank(text[i - 1])) --i;
  if (i == 0 || text[i - 1] != '\n') return std::nullopt;
  std::size_t line_end = i - 1;
  std::size_t line_start = text.rfind('\n', line_end == 0 ? std::string_view::npos : line_end - 1);
  if (line_end == 0 || line_start == std::string_view::npos) {
    if (!starts_line) return std::nullopt;
    line_start = 0;
  } else {
    line_start += 1;
  }
  std::string_view line = text.substr(line_start, line_end - line_start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!is_tool_name(base::trim_white_space(line))) return std::nullopt;
  return line_start;
}

// The first offset at or after `pos` that is not white space; text.size()
// when only white space (or the beginning of a character) follows.
std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t len = sequence_length(static_cast<unsigned char>(text[pos]));
    // A character cut off by the end might still be white space, so the answer is the same as for
    // reaching the end, and the caller waits for more.
    if (pos + len > text.size()) return text.size();
    base::Utf8Step step = base::utf8_decode_at(text, pos);
    if (!step.valid || !base::is_white_space(step.scalar)) return pos;
    pos += step.length;
  }
  return pos;
}

// Where a character cut off at the end of `text` begins (text.size() when
// the text ends on a character boundary): its rest comes with the next delta.
std::size_t incomplete_tail_start(std::string_view text) {
  // Looking back three bytes is enough, as a cut-off character has at most three of its four. For
  // "a" and the bytes EF BD, the lead byte EF is two back and announces three, so the tail starts
  // at 1.
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    if (c >= 0xC0 && sequence_length(c) > back) return text.size() - back;
    break;
  }
  return text.size();
}

// Reads name="value" pairs and stops at the first thing that does not fit, keeping the pairs read
// before it. Values are taken byte for byte up to the next quote, with no escapes. A slash counts
// as self-closing only at the very end, so the one in `name="a/"` stays part of the value.
void read_attributes(std::string_view inner, Tag& tag) {
  inner = base::trim_white_space_end(inner);
  if (!inner.empty() && inner.back() == '/') {
    tag.self_closing = true;
    while (!inner.empty() && inner.back() == '/') inner.remove_suffix(1);
  }
  std::size_t i = 0;
  for (;;) {
    i = inner.size() - base::trim_white_space_start(inner.substr(i)).size();
    if (i >= inner.size()) return;
    std::size_t eq = inner.find('=', i);
    if (eq == std::string_view::npos) return;
    std::string_view name = base::trim_white_space(inner.substr(i, eq - i));
    if (name.empty()) return;
    for (std::size_t k = 0; k < name.size();) {
      base::Utf8Step step = base::utf8_decode_at(name, k);
      char32_t c = step.scalar;
      if (!step.valid || !(c == '-' || c == '_' || is_alnum(c))) return;
      k += step.length;
    }
    std::size_t j = eq + 1;
    j = inner.size() - base::trim_white_space_start(inner.substr(j)).size();
    if (j >= inner.size() || inner[j] != '"') return;
    std::size_t close = inner.find('"', j + 1);
    if (close == std::string_view::npos) return;
    tag.attributes.emplace_back(std::string(name), std::string(inner.substr(j + 1, close - j - 1)));
    i = close + 1;
  }
}

}  // namespace

const std::string* Tag::attribute(std::string_view key) const {
  for (const auto& [k, v] : attributes) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Walks the head piece by piece: "<", an optional "/", bars, "DSML", bars, a known name. When the
// text ends while it still fits, the answer is kUndecided and the caller must ask again from the
// same "<" with more text. In `<|DSML|invoke name="x">` the name starts at 7 and `name_end` is 13,
// where the attributes begin.
HeadResult test_tag_head(std::string_view text, std::size_t pos) {
  HeadResult r;
  if (pos >= text.size() || text[pos] != '<') return r;
  std::size_t i = pos + 1;
  skip_blanks(text, i);
  if (i == text.size()) return {HeadOutcome::kUndecided};
  if (text[i] == '/') {
    r.closing = true;
    ++i;
    skip_blanks(text, i);
  }
  if (Match m = read_bars(text, i); m != Match::kYes) {
    return {m == Match::kShort ? HeadOutcome::kUndecided : HeadOutcome::kNotTag};
  }
  skip_blanks(text, i);
  if (i == text.size()) return {HeadOutcome::kUndecided};
  if (Match m = match_at(text, i, "DSML"); m != Match::kYes) {
    return {m == Match::kShort ? HeadOutcome::kUndecided : HeadOutcome::kNotTag};
  }
  i += 4;
  skip_blanks(text, i);
  if (Match m = read_bars(text, i); m != Match::kYes) {
    return {m == Match::kShort ? HeadOutcome::kUndecided : HeadOutcome::kNotTag};
  }
  skip_blanks(text, i);
  if (i == text.size()) return {HeadOutcome::kUndecided};
  bool short_match = false;
  for (const NameEntry& entry : kNames) {
    Match m = match_at(text, i, entry.text);
    if (m == Match::kShort) short_match = true;
    if (m != Match::kYes) continue;
    std::size_t after = i + entry.text.size();
    // A complete name at the end of the text could still grow into a longer word, such as "invoke"
    // into "invoked", so the character after it must be whole before the tag is accepted.
    if (after == text.size()) return {HeadOutcome::kUndecided};
    std::size_t len = sequence_length(static_cast<unsigned char>(text[after]));
    if (after + len > text.size()) return {HeadOutcome::kUndecided};
    base::Utf8Step step = base::utf8_decode_at(text, after);
    if (step.scalar == '_' || (step.valid && is_alnum(step.scalar))) return r;
    r.outcome = HeadOutcome::kTag;
    r.name = entry.name;
    r.name_end = after;
    return r;
  }
  return {short_match ? HeadOutcome::kUndecided : HeadOutcome::kNotTag};
}

// Takes the whole text again on each call, not just the new part, and goes on from the saved
// offsets. A head that was accepted is kept open while its ">" is looked for, so bytes already
// searched are not read twice. `incomplete_` tells whether the text ended inside a tag or a
// possible one.
void TagLexer::feed(std::string_view text) {
  incomplete_ = false;
  for (;;) {
    if (open_head_) {
      std::size_t k = close_search_;
      for (; k < text.size(); ++k) {
        char c = text[k];
        if (c == '"') {
          in_quote_ = !in_quote_;
        } else if (c == '>' && !in_quote_) {
          break;
        }
      }
      if (k == text.size()) {
        close_search_ = k;
        incomplete_ = true;
        return;
      }
      Tag tag;
      tag.name = open_head_->name;
      tag.closing = open_head_->closing;
      tag.start = pos_;
      tag.end = k + 1;
      read_attributes(text.substr(open_head_->name_end, k - open_head_->name_end), tag);
      tags_.push_back(std::move(tag));
      pos_ = k + 1;
      open_head_.reset();
      in_quote_ = false;
      continue;
    }
    std::size_t lt = text.find('<', pos_);
    if (lt == std::string_view::npos) {
      pos_ = text.size();
      return;
    }
    HeadResult head = test_tag_head(text, lt);
    if (head.outcome == HeadOutcome::kUndecided) {
      // Staying on the "<" lets the next call test the head again once more text is there.
      pos_ = lt;
      incomplete_ = true;
      return;
    }
    if (head.outcome == HeadOutcome::kNotTag) {
      pos_ = lt + 1;
      continue;
    }
    pos_ = lt;
    open_head_ = head;
    close_search_ = head.name_end;
    in_quote_ = false;
  }
}

TagLexer lex_tags(std::string_view text) {
  TagLexer lexer;
  lexer.feed(text);
  return lexer;
}

// Goes through the tags, not the characters. A named opening "invoke" starts a call, and the inner
// loop follows it until it is recorded or given up. Giving up marks the region malformed but keeps
// the other calls, so the result can hold both calls and the flag. Each way out of the inner loop
// sets `i` past the opening tag, so the outer loop advances.
ParsedRegion parse_region(std::string_view region) {
  TagLexer lexer = lex_tags(region);
  const std::vector<Tag>& tags = lexer.tags();
  ParsedRegion out;
  out.malformed = lexer.incomplete();
  const std::size_t n = tags.size();
  std::size_t i = 0;
  while (i < n) {
    const Tag& t = tags[i];
    if (t.is_container()) {
      ++i;
      continue;
    }
    const std::string* name = t.attribute("name");
    if (name == nullptr || t.name != TagName::kInvoke || t.closing || t.self_closing ||
        name->empty()) {
      out.malformed = true;
      ++i;
      continue;
    }
    // Inside one call until its closing "invoke".
    json::Object params;
    std::string body;
    std::size_t prev_end = t.end;
    std::size_t j = i + 1;
    bool recorded = false;
    for (;;) {
      if (j >= n) {
        i = n;
        break;
      }
      const Tag& u = tags[j];
      // `body` gathers the text between the tags but leaves out parameter values, because
      // `prev_end` jumps past each parameter.
      body.append(region.substr(prev_end, u.start - prev_end));
      const std::string* pname = u.attribute("name");
      if (u.name == TagName::kParameter && !u.closing && !u.self_closing) {
        // The closing tag must come directly next in the list: any other tag inside a value makes
        // the whole call unusable.
        if (j + 1 >= n || tags[j + 1].name != TagName::kParameter || !tags[j + 1].closing) {
          i = j + 1;
          break;
        }
        const Tag& close = tags[j + 1];
        // A repeated parameter name gives the call up, so neither value is chosen over the other.
        if (pname == nullptr || pname->empty() || params.contains(*pname)) {
          i = j + 2;
          break;
        }
        std::string_view raw = region.substr(u.end, close.start - u.end);
        json::Value value = std::string(raw);
        // Only string="false" asks for JSON: " 5 " becomes the number 5, and text that does not
        // parse stays a string. Otherwise the raw text is kept with its white space.
        if (const std::string* s = u.attribute("string"); s != nullptr && *s == "false") {
          if (auto parsed = json::Value::parse(base::trim_white_space(raw))) {
            value = std::move(*parsed);
          }
        }
        params.insert_or_assign(*pname, std::move(value));
        prev_end = close.end;
        j += 2;
        continue;
      }
      if ((u.name == TagName::kParameter || u.name == TagName::kInvoke) && u.self_closing &&
          !u.closing) {
        // In the self-closing form the `string` attribute carries the value itself: `name="path"
        // string="a.txt"` gives path the value "a.txt".
        const std::string* s = u.attribute("string");
        if (s == nullptr || pname == nullptr || pname->empty() || params.contains(*pname)) {
          i = j + 1;
          break;
        }
        params.insert_or_assign(*pname, *s);
        prev_end = u.end;
        ++j;
        continue;
      }
      if (u.name == TagName::kInvoke && u.closing) {
        i = j + 1;
        // With parameters, stray text in the body spoils the call. Without them, a blank body
        // means a call with no arguments, and a body that is one JSON object supplies them all.
        bool blank = base::trim_white_space(body).empty();
        if (!params.empty()) {
          if (blank) {
            out.calls.push_back({*name, json::Value(std::move(params))});
            recorded = true;
          }
        } else if (blank) {
          out.calls.push_back({*name, json::Value(json::Object())});
          recorded = true;
        } else if (auto parsed = json::Value::parse(body); parsed && parsed->is_object()) {
          out.calls.push_back({*name, std::move(*parsed)});
          recorded = true;
        }
        break;
      }
      // The tag is not consumed, so the outer loop sees it again. An "invoke" opened before the
      // last one closed thus starts a call of its own.
      i = j;
      break;
    }
    if (!recorded) out.malformed = true;
  }
  return out;
}

// Markup in the reasoning channel is never turned into calls, only replaced by a notice. In the
// text channel the notice is added when no call was found or some part was malformed, so it can
// follow the healed calls.
std::vector<StreamChunk> heal_region(std::string_view region, MarkupChannel channel) {
  std::vector<StreamChunk> out;
  bool note = true;
  if (channel == MarkupChannel::kText) {
    ParsedRegion parsed = parse_region(region);
    if (!parsed.calls.empty()) {
      BRELM_INFO("llm::markup", "DSML tool-call markup healed into tool calls",
                 {{"n", parsed.calls.size()}});
      for (ParsedCall& call : parsed.calls) {
        // The markup carries no call id, so a fresh one is made for each call.
        out.emplace_back(StreamChunk::ToolCall{protocol::message::ToolCall{
            "dsml_" + base::Uuid::new_v4().to_simple_string(), std::move(call.name),
            std::move(call.arguments)}, std::nullopt});
      }
    }
    note = parsed.calls.empty() || parsed.malformed;
  }
  if (note) {
    BRELM_WARN("llm::markup", "DSML tool-call markup leaked by the model and removed",
               {{"channel", channel_name(channel)}});
    bool reasoning = channel == MarkupChannel::kReasoning;
    StreamChunk::HealingNotice notice;
    notice.message = reasoning ? kReasoningNote : kTextNote;
    notice.in_reasoning = reasoning;
    notice.replaceable = reasoning;
    out.emplace_back(std::move(notice));
  }
  return out;
}

void DsmlScanner::emit(std::string text, std::vector<StreamChunk>& out) const {
  if (text.empty()) return;
  if (channel_ == MarkupChannel::kText) {
    out.emplace_back(StreamChunk::Text{std::move(text)});
  } else {
    out.emplace_back(StreamChunk::Reasoning{std::move(text)});
  }
}

// Each step answers true when it switched mode and the rest needs another look, so one delta may
// hold text, a block and more text. It answers false when it needs more input. `final` lets go of
// everything held back.
std::vector<StreamChunk> DsmlScanner::push(std::string_view delta, bool final) {
  buffer_.append(delta);
  std::vector<StreamChunk> out;
  for (;;) {
    bool go_on = block_ ? run_block(final, out) : run_plain(final, out);
    if (!go_on) break;
  }
  return out;
}

bool DsmlScanner::run_plain(bool final, std::vector<StreamChunk>& out) {
  std::size_t hold = std::string::npos;
  std::size_t i = scanned_;
  for (; i < buffer_.size(); ++i) {
    char c = buffer_[i];
    if (c == '`') {
      ++backticks_;
      continue;
    }
    // A run of backticks is judged only at the first other character, and the count survives
    // between calls, so "``" and then "`" in the next delta still make a fence. Shorter runs
    // toggle inline code, which a line feed also ends. Tags within either kind of code stay plain
    // text.
    if (backticks_ >= 3) {
      in_fence_ = !in_fence_;
      in_code_ = false;
    } else if (backticks_ > 0 && !in_fence_) {
      in_code_ = !in_code_;
    }
    backticks_ = 0;
    if (c == '\n') in_code_ = false;
    if (c != '<' || in_fence_ || in_code_) continue;
    HeadResult head = test_tag_head(buffer_, i);
    if (head.outcome == HeadOutcome::kTag) {
      std::size_t cut = i;
      // A region that begins with a closing tag or a parameter has lost its opening, and a bare
      // tool name on the line above is taken as its remains. The bytes from `cut` to the tag are
      // dropped: they go neither to the output nor to the block.
      if (head.closing || head.name == TagName::kParameter) {
        if (auto line = tool_name_line(buffer_, i, at_line_start_)) cut = *line;
      }
      emit(buffer_.substr(0, cut), out);
      block_ = buffer_.substr(i);
      buffer_.clear();
      scanned_ = 0;
      lexer_ = TagLexer();
      walk_ = 0;
      calls_ = 0;
      invokes_ = 0;
      return true;
    }
    if (head.outcome == HeadOutcome::kUndecided && !final) {
      hold = i;
      break;
    }
  }
  scanned_ = i;
  if (final) {
    emit(std::move(buffer_), out);
    buffer_.clear();
    scanned_ = 0;
    return false;
  }
  // Text that may yet prove to be a tool-name line is held back, as emitted text cannot be
  // recalled. Of "Sure.\nbash" only "Sure.\n" goes out. If a line feed comes next, the buffer is
  // "bash\n", its last line is blank, and tool_name_line() finds the name at 0, so it is still
  // held.
  if (hold == std::string::npos) hold = incomplete_tail_start(buffer_);
  std::size_t line_start = hold == 0 ? std::string::npos : buffer_.rfind('\n', hold - 1);
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  std::string_view line = std::string_view(buffer_).substr(line_start, hold - line_start);
  if (line.size() <= 64) {
    std::string_view trimmed = base::trim_white_space(line);
    if (trimmed.empty()) {
      hold = tool_name_line(buffer_, hold, at_line_start_).value_or(line_start);
    } else if (is_word(trimmed)) {
      hold = line_start;
    }
  }
  if (hold > 0) {
    // Remembers whether the remaining buffer begins a line, as the emitted bytes can no longer be
    // looked at. `hold` is at most `scanned_`, so the subtraction below cannot wrap.
    at_line_start_ = buffer_[hold - 1] == '\n';
    emit(buffer_.substr(0, hold), out);
    buffer_.erase(0, hold);
    scanned_ -= hold;
  }
  return false;
}

// Splits the block at `end`: what follows returns to the buffer to be scanned as plain text, and
// must be copied before the markup is cut. The lexer and the counters start afresh because their
// state belongs to the old block.
void DsmlScanner::end_block(std::size_t end, std::vector<StreamChunk>& out) {
  std::string markup = std::move(*block_);
  block_.reset();
  buffer_ = markup.substr(end);
  at_line_start_ = false;  // the text resumes right after a tag
  markup.resize(end);
  scanned_ = 0;
  lexer_ = TagLexer();
  walk_ = 0;
  calls_ = 0;
  invokes_ = 0;
  for (StreamChunk& chunk : heal_region(markup, channel_)) out.push_back(std::move(chunk));
}

// A block ends at a closing tag that leaves no container and no call open, unless another tag
// follows after white space. In tool_calls, invoke, /invoke, /tool_calls, the third tag leaves
// `calls_` at 1 and the walk goes on; the fourth brings both counts to 0.
bool DsmlScanner::run_block(bool final, std::vector<StreamChunk>& out) {
  block_->append(buffer_);
  buffer_.clear();
  scanned_ = 0;
  const std::string& block = *block_;
  lexer_.feed(block);
  const std::vector<Tag>& tags = lexer_.tags();
  for (; walk_ < tags.size(); ++walk_) {
    const Tag& t = tags[walk_];
    const std::uint32_t calls_before = calls_;
    const std::uint32_t invokes_before = invokes_;
    bool check = false;
    if (t.is_container()) {
      if (!t.closing) {
        ++calls_;
      } else {
        if (calls_ > 0) --calls_;
        check = true;
      }
    } else if (t.name == TagName::kInvoke) {
      if (!t.closing) {
        if (!t.self_closing) ++invokes_;
      } else {
        if (invokes_ > 0) --invokes_;
        check = true;
      }
    } else if (t.closing) {
      check = true;
    }
    if (!check || calls_ != 0 || invokes_ != 0) continue;
    std::size_t next = skip_white_space(block, t.end);
    bool ends = true;
    if (next >= block.size()) {
      if (!final) {
        // Whether another tag follows is not known yet. `walk_` still points at this tag, which
        // the next call counts again, so its effect on the counters is undone.
        calls_ = calls_before;
        invokes_ = invokes_before;
        return false;
      }
    } else {
      HeadOutcome outcome = test_tag_head(block, next).outcome;
      if (outcome == HeadOutcome::kTag) {
        ends = false;
      } else if (outcome == HeadOutcome::kUndecided && !final) {
        calls_ = calls_before;
        invokes_ = invokes_before;
        return false;
      }
    }
    if (ends) {
      // This destroys the block and the tags that `block`, `tags` and `t` refer to, so nothing may
      // use them afterwards.
      end_block(t.end, out);
      return true;
    }
  }
  if (final) final_flush(out);
  return false;
}

// Handles a stream that stops inside a block. The text after a last closing tag is kept, and after
// a last opening tag only what follows the first blank line: "ls\n\nDone." gives back "Done.".
// With no complete tag or no blank line, nothing is given back and heal_region() alone decides
// what is sent.
void DsmlScanner::final_flush(std::vector<StreamChunk>& out) {
  std::string text = std::move(*block_);
  block_.reset();
  std::size_t end = text.size();
  const std::vector<Tag>& tags = lexer_.tags();
  if (!tags.empty()) {
    const Tag& last = tags.back();
    if (last.closing) {
      end = last.end;
    } else {
      for (std::size_t q = text.find('\n', last.end); q != std::string::npos;
           q = text.find('\n', q + 1)) {
        std::size_t k = q + 1;
        while (k < text.size() && (is_blank(text[k]) || text[k] == '\r')) ++k;
        if (k < text.size() && text[k] == '\n') {
          end = q;
          break;
        }
      }
    }
  }
  lexer_ = TagLexer();
  walk_ = 0;
  calls_ = 0;
  invokes_ = 0;
  // The whole text can go in, as parse_region() takes nothing after the last tag into a call.
  for (StreamChunk& chunk : heal_region(text, channel_)) out.push_back(std::move(chunk));
  std::string_view rest = base::trim_white_space_start(std::string_view(text).substr(end));
  if (!rest.empty()) emit("\n\n" + std::string(rest), out);
}

}  // namespace dsml
}  // namespace brelm::llm::markup
