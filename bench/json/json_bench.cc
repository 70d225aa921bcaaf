// Throughput of the JSON reader on lines shaped like a session log, beside
// Boost.JSON's parse and simdjson's DOM parse (the floor).
//
// BRELM_JSON_BENCH_MB sets the size of the generated lines (default 20 MB;
// use 100 for the full comparison).
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <simdjson.h>

#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/content.h"
#include "json/tokenizer.h"
#include "json/value.h"
#include "json/writer.h"

namespace {

using brelm::json::Content;
using brelm::json::Token;
using brelm::json::Tokenizer;
using brelm::json::Value;
using brelm::json::Writer;

// Times tokenizing, parsing and writing JSON over one generated set of log-like lines, so that the
// rates can be compared within a run. The set is built once, on first use, and shared read-only by
// the benchmarks that work on lines; each fetches it before its timed loop, which keeps generation
// out of the measurement. One iteration is one pass over the whole set, and finish() turns the
// iteration count into bytes per second. The stream-event benchmark stands apart: it tokenizes a
// single literal and does its own byte count.
class Corpus {
 public:
  static const Corpus& get() {
    static const Corpus c;
    return c;
  }
  const std::vector<std::string_view>& lines() const { return lines_; }
  // Sum of the line lengths alone; line feeds and the trailing padding are not counted.
  size_t bytes() const { return bytes_; }

 private:
  Corpus() {
    size_t mb = 20;
    // Text that is not a number reads as 0, which makes the target 0 and leaves the corpus without
    // lines.
    if (const char* e = std::getenv("BRELM_JSON_BENCH_MB")) mb = std::strtoul(e, nullptr, 10);
    const size_t target = mb << 20;
    // The fixed seed gives the same lines in every run of a given size, so results stay
    // comparable.
    std::mt19937_64 rng(42);
    std::string line;
    // Offsets and lengths, not views: text_ reallocates as it grows, which would leave earlier
    // views dangling.
    std::vector<std::pair<size_t, size_t>> spans;
    uint64_t seq = 0;
    // Whole lines only, so the last one may carry the text past the target (20 MB is 20,971,520
    // bytes).
    while (text_.size() < target) {
      line.clear();
      make_line(rng, seq++, line);
      spans.emplace_back(text_.size(), line.size());
      text_ += line;
      text_ += '\n';
    }
    // This append may also move the buffer, so it has to come before the views are taken below.
    text_.append(simdjson::SIMDJSON_PADDING, ' ');  // simdjson reads past a line's end
    for (auto [off, len] : spans) {
      lines_.emplace_back(text_.data() + off, len);
      bytes_ += len;
    }
  }

  // Source-code-like text: mostly ASCII, a line feed or a quotation mark
  // (escaped when written) every few words, a non-ASCII word now and then.
  static std::string words(std::mt19937_64& rng, size_t n) {
    static const char* kAscii[] = {"the", "session", "tool", "reads", "file", "function", "return",
                                   "value", "{", "}", "if", "error", "path/to/file.cc", "ok", "x = 1;",
                                   "std::string", "\"quoted\"", "\n", "\n    ", "\t"};
    static const char* kOther[] = {"naïve", "résumé", "λ", "über", "数据", "—"};
    std::string s;
    // n is a lower bound in bytes, not characters: with n = 5, "the " (4) is too short, and adding
    // "ok " ends at 7.
    while (s.size() < n) {
      if (rng() % 50 == 0) {
        s += kOther[rng() % (sizeof(kOther) / sizeof(kOther[0]))];
      } else {
        s += kAscii[rng() % (sizeof(kAscii) / sizeof(kAscii[0]))];
      }
      s += ' ';
    }
    return s;
  }

  // Random characters of the base64 alphabet, exactly n of them, with no '=' padding; it stands
  // for a long string without escapes and is not meant to be decoded. The modulus of 64 keeps the
  // array's terminating zero from being picked.
  static std::string base64(std::mt19937_64& rng, size_t n) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s(n, 'A');
    for (char& c : s) c = kAlphabet[rng() % 64];
    return s;
  }

  // Appends one object to out without clearing it; the caller does that. The closing members come
  // after the payload, so a reader wanting the whole envelope must get past the payload first.
  static void make_line(std::mt19937_64& rng, uint64_t seq, std::string& out) {
    Writer w(out);
    w.begin_object();
    w.key("seq");
    w.write_u64(seq);
    // Chooses the record's shape: 0-59 a message, 60-79 a tool result, 80-99 a step end.
    const unsigned pick = rng() % 100;
    if (pick < 60) {
      w.key("type");
      w.write_string("message");
      w.key("message");
      w.begin_object();
      w.key("id");
      w.write_string("0b7f3c1e-6a55-4f0e-9a4c-" + std::to_string(1000000 + seq));
      w.key("role");
      w.write_string(pick % 2 ? "assistant" : "user");
      w.key("content");
      w.begin_array();
      const unsigned blocks = 1 + rng() % 3;
      for (unsigned b = 0; b < blocks; ++b) {
        w.begin_object();
        // Block mix: 0-5 text, 6-8 a tool call, 9 an image. Images are the rarest but can be by
        // far the longest, at 4,000 to 43,999 characters of data.
        const unsigned kind = rng() % 10;
        if (kind < 6) {
          w.key("type");
          w.write_string("text");
          w.key("content");
          w.begin_object();
          w.key("text");
          w.write_string(words(rng, 50 + rng() % 1500));
          w.end_object();
        } else if (kind < 9) {
          w.key("type");
          w.write_string("tool_call");
          w.key("content");
          w.begin_object();
          w.key("id");
          w.write_string("call_" + std::to_string(rng() % 100000));
          w.key("name");
          w.write_string("edit_file");
          w.key("arguments");
          w.begin_object();
          w.key("path");
          w.write_string("src/module/file_" + std::to_string(rng() % 1000) + ".cc");
          w.key("old_text");
          w.write_string(words(rng, 100 + rng() % 2500));
          w.key("new_text");
          w.write_string(words(rng, 100 + rng() % 2500));
          w.key("line");
          w.write_u64(rng() % 5000);
          w.key("dry_run");
          w.write_bool(false);
          w.end_object();
          w.end_object();
        } else {
          w.key("type");
          w.write_string("image");
          w.key("content");
          w.begin_object();
          w.key("media_type");
          w.write_string("image/png");
          w.key("data");
          w.write_string(base64(rng, 4000 + rng() % 40000));
          w.end_object();
        }
        w.end_object();
      }
      w.end_array();
      w.key("usage");
      w.begin_object();
      w.key("input_tokens");
      w.write_u64(rng() % 200000);
      w.key("output_tokens");
      w.write_u64(rng() % 8000);
      w.key("cache_read_tokens");
      w.write_u64(rng() % 100000);
      w.end_object();
      w.end_object();
    } else if (pick < 80) {
      w.key("type");
      w.write_string("tool_result");
      w.key("tool_call_id");
      w.write_string("call_" + std::to_string(rng() % 100000));
      w.key("output");
      w.write_string(words(rng, 200 + rng() % 4800));
      w.key("is_error");
      w.write_bool(rng() % 10 == 0);
    } else {
      w.key("type");
      w.write_string("step_end");
      w.key("turn");
      w.write_u64(rng() % 100);
      w.key("duration_s");
      // Dividing by 997 mostly gives fractions with many digits, while the division by 10 below
      // gives short ones, so number reading meets both.
      w.write_f64(static_cast<double>(rng() % 100000) / 997.0);
      w.key("cpu_percent");
      w.write_f64(static_cast<double>(rng() % 1000) / 10.0);
      w.key("delta");
      // The cast comes before the minus because rng() is unsigned and negating it would wrap; the
      // result runs from -999 to 0.
      w.write_i64(-static_cast<int64_t>(rng() % 1000));
      w.key("tags");
      w.begin_array();
      w.write_string("a");
      w.write_null();
      w.write_string("b");
      w.end_array();
    }
    w.key("at");
    w.write_u64(1734300000 + seq);
    w.key("ts_ms");
    w.write_u64(1734300000000 + seq * 7);
    w.key("ignorable");
    w.write_bool(false);
    w.end_object();
  }

  // Owns the bytes that lines_ points into, so it must not change once the constructor has taken
  // the views.
  std::string text_;
  std::vector<std::string_view> lines_;
  size_t bytes_ = 0;
};

void finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Corpus::get().bytes()));
}

// Walks each line to its end token without building a value. The count is handed to DoNotOptimize
// so the work keeps a visible result.
void BM_Tokenize(benchmark::State& state) {
  const auto& lines = Corpus::get().lines();
  for (auto _ : state) {
    size_t tokens = 0;
    for (std::string_view line : lines) {
      Tokenizer t(line);
      for (Token k = t.next(); k != Token::kEnd; k = t.next()) {
        if (k == Token::kError) state.SkipWithError("tokenizer failed");
        ++tokens;
      }
    }
    benchmark::DoNotOptimize(tokens);
  }
  finish(state);
}
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMillisecond);

// The mapper's road for a line of which only the envelope is wanted.
void BM_TokenizeSkipMembers(benchmark::State& state) {
  const auto& lines = Corpus::get().lines();
  for (auto _ : state) {
    size_t keys = 0;
    for (std::string_view line : lines) {
      Tokenizer t(line);
      // Consumes the opening brace; every corpus line is an object.
      t.next();
      while (t.next() == Token::kKey) {
        ++keys;
        // Passes over the whole value, nested members included, so the next token is another
        // top-level key or the closing brace. A message line therefore counts 6 keys, however many
        // blocks it holds.
        if (!t.skip_value()) state.SkipWithError("skip failed");
      }
    }
    benchmark::DoNotOptimize(keys);
  }
  finish(state);
}
BENCHMARK(BM_TokenizeSkipMembers)->Unit(benchmark::kMillisecond);

// A model provider's stream event (a chat-completions text delta): short
// compact members, the shape the stream readers tokenize per event.
void BM_TokenizeStreamEvent(benchmark::State& state) {
  const std::string_view event =
      R"({"id":"chatcmpl-9x8y7z","object":"chat.completion.chunk","created":1718000000,)"
      R"("model":"gpt-4o-mini","system_fingerprint":"fp_0123456789","choices":[{"index":0,)"
      R"("delta":{"content":" the quick brown fox"},"logprobs":null,"finish_reason":null}]})";
  // Declared outside the loop to add up over all iterations, since the kIsRate counter below
  // divides the total by the elapsed time.
  int64_t tokens = 0;
  for (auto _ : state) {
    Tokenizer t(event);
    for (Token k = t.next(); k != Token::kEnd; k = t.next()) {
      if (k == Token::kError) state.SkipWithError("tokenizer failed");
      ++tokens;
    }
    benchmark::DoNotOptimize(tokens);
  }
  // The event's own size is used here because finish() would count the corpus.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * event.size()));
  state.counters["tokens"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TokenizeStreamEvent);

// Each value is built and destroyed inside the loop, so the time includes freeing it.
void BM_ValueParse(benchmark::State& state) {
  const auto& lines = Corpus::get().lines();
  for (auto _ : state) {
    for (std::string_view line : lines) {
      auto v = Value::parse(line);
      if (!v) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(v);
    }
  }
  finish(state);
}
BENCHMARK(BM_ValueParse)->Unit(benchmark::kMillisecond);

void BM_ContentParse(benchmark::State& state) {
  const auto& lines = Corpus::get().lines();
  for (auto _ : state) {
    for (std::string_view line : lines) {
      auto v = Content::parse(line);
      if (!v) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(v);
    }
  }
  finish(state);
}
BENCHMARK(BM_ContentParse)->Unit(benchmark::kMillisecond);

void BM_BoostJsonParse(benchmark::State& state) {
  const auto& lines = Corpus::get().lines();
  for (auto _ : state) {
    for (std::string_view line : lines) {
      boost::system::error_code ec;
      // The error_code overload reports bad input through ec instead of throwing.
      auto v = boost::json::parse(boost::json::string_view(line.data(), line.size()), ec);
      if (ec) state.SkipWithError("boost parse failed");
      benchmark::DoNotOptimize(v);
    }
  }
  finish(state);
}
BENCHMARK(BM_BoostJsonParse)->Unit(benchmark::kMillisecond);

void BM_SimdjsonDomParse(benchmark::State& state) {
  const auto& lines = Corpus::get().lines();
  // Kept across lines so that its buffers are reused. An element refers to the parser's memory and
  // is valid only until the next parse.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (std::string_view line : lines) {
      simdjson::dom::element e;
      // The false tells simdjson not to copy the input first, which requires readable padding
      // after every line: later lines provide it, and the spaces at the end of the corpus do so
      // for the last ones.
      if (parser.parse(line.data(), line.size(), false).get(e)) state.SkipWithError("simdjson failed");
      benchmark::DoNotOptimize(e);
    }
  }
  finish(state);
}
BENCHMARK(BM_SimdjsonDomParse)->Unit(benchmark::kMillisecond);

void BM_ValueWrite(benchmark::State& state) {
  const auto& lines = Corpus::get().lines();
  std::vector<Value> values;
  values.reserve(lines.size());
  // Parsing happens before the timed loop, so only writing is measured.
  for (std::string_view line : lines) values.push_back(*Value::parse(line));
  std::string out;
  for (auto _ : state) {
    for (const Value& v : values) {
      // Clearing rather than making a new string lets the buffer be reused from one value to the
      // next.
      out.clear();
      Writer(out).write_value(v);
      benchmark::DoNotOptimize(out.data());
    }
  }
  // The rate is based on the source lines' size, not on the bytes written to out.
  finish(state);
}
BENCHMARK(BM_ValueWrite)->Unit(benchmark::kMillisecond);

}  // namespace
