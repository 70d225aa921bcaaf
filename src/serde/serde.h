// The mapper's front door: read a declared type from any input, write it to
// any output.
//
//   auto frame = serde::from_json_text<StreamOpen>(text);   // streamed
//   auto args  = serde::from_value<SessionCreateRequest>(params);
//   auto line  = serde::from_content<TokenUsage>(buffered);
//   auto sec   = serde::from_yaml<SettingsYaml>(doc);
//   std::string s = serde::to_json(frame);                  // declared order
//   json::Value v = serde::to_value(frame);                 // sorted keys
//   yaml::Value y = serde::to_yaml(section);                // insertion order
//
// Declarations: describe.h. Errors: error.h (display() renders the path and
// position the input supports).
#pragma once

#include <string>
#include <string_view>

#include "json/content.h"
#include "json/tokenizer.h"
#include "json/value.h"
#include "json/writer.h"
#include "serde/codec.h"
#include "serde/describe.h"
#include "serde/error.h"
#include "serde/read.h"
#include "serde/sinks.h"
#include "serde/text_source.h"
#include "serde/tree_source.h"
#include "serde/union.h"
#include "serde/write.h"
#include "serde/yaml_source.h"
#include "yaml/cursor.h"
#include "yaml/document.h"
#include "yaml/value.h"

namespace brelm::serde {

// One JSON text holding exactly one value of T.
template <class T>
Result<T> from_json_text(std::string_view text, json::TokenizerOptions options = {}) {
  json::Tokenizer t(text, options);
  TextSource src(t);
  T out{};
  if (auto st = read(src, out); !st) return Fail(std::move(st).error());
  if (auto st = src.finish(); !st) return Fail(std::move(st).error());
  return out;
}

template <class T>
Result<T> from_value(const json::Value& v) {
  ValueSource src(const_cast<json::Value&>(v));  // read-only: consume=false
  T out{};
  if (auto st = read(src, out); !st) return Fail(std::move(st).error());
  return out;
}

// Like from_value, with the error's path set to where below the root the
// read failed ("content_blocks[0].text"; unset at the root): for readers
// that tell a client which member is wrong.
template <class T>
Result<T> from_value_located(const json::Value& v) {
  ValueSource src(const_cast<json::Value&>(v));  // read-only: consume=false
  T out{};
  if (auto st = read(src, out); !st) {
    Error e = std::move(st).error();
    if (!e.path) {
      std::vector<PathStep> steps = src.path();
      for (PathStep& step : src.buffered_below(e)) steps.push_back(std::move(step));
      if (std::string at = path_text(steps); !at.empty()) e.path = std::move(at);
    }
    return Fail(std::move(e));
  }
  return out;
}

// Strings are moved out of `v`, which is left valid but unspecified.
template <class T>
Result<T> from_value(json::Value&& v) {
  ValueSource src(v, NullText::kNull, /*consume=*/true);
  T out{};
  if (auto st = read(src, out); !st) return Fail(std::move(st).error());
  return out;
}

// Strings are moved out of `c`, which is left valid but unspecified.
template <class T>
Result<T> from_content(json::Content&& c, NullText null_text = NullText::kNull) {
  ContentSource src(c, null_text, /*consume=*/true);
  T out{};
  if (auto st = read(src, out); !st) return Fail(std::move(st).error());
  return out;
}

template <class T>
Result<T> from_content(const json::Content& c, NullText null_text = NullText::kNull) {
  ContentSource src(const_cast<json::Content&>(c), null_text, /*consume=*/false);
  T out{};
  if (auto st = read(src, out); !st) return Fail(std::move(st).error());
  return out;
}

// The root node of a parsed YAML document; afterwards the document's own
// failures (a syntax error further on, a second document).
template <class T>
Result<T> from_yaml(const yaml::Document& doc) {
  yaml::Cursor cur(doc);
  YamlSource src(cur);
  T out{};
  if (auto st = read(src, out); !st) return Fail(std::move(st).error());
  if (auto fin = doc.finish(); !fin) {
    const yaml::Error& e = fin.error();
    Error err(e.message);
    if (!e.path.empty() && e.path != ".") err.path = e.path;
    if (e.mark) err.position = Position{e.mark->line, e.mark->column};
    return Fail(std::move(err));
  }
  return out;
}

template <class T>
Result<T> from_yaml_text(std::string_view text) {
  yaml::Document doc = yaml::parse(text);
  return from_yaml<T>(doc);
}

// Compact JSON text, fields in declared order.
template <class T>
void append_json(std::string& out, const T& v, json::Layout layout = json::Layout::kCompact) {
  json::Writer w(out, layout);
  JsonSink sink(w);
  write(sink, v);
}

template <class T>
std::string to_json(const T& v, json::Layout layout = json::Layout::kCompact) {
  std::string out;
  append_json(out, v, layout);
  return out;
}

template <class T>
json::Value to_value(const T& v) {
  ValueSink sink;
  write(sink, v);
  return sink.take();
}

template <class T>
yaml::Value to_yaml(const T& v) {
  YamlSink sink;
  write(sink, v);
  return sink.take();
}

}  // namespace brelm::serde
