#include "yaml/emitter.h"

#include <yaml.h>

#include <charconv>
#include <string_view>
#include <cmath>

#include "yaml/scalar.h"

namespace brelm::yaml {
namespace {

yaml_char_t* uc(const char* s) {
  return reinterpret_cast<yaml_char_t*>(const_cast<char*>(s));
}

std::string format_float(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, ec == std::errc() ? p : buf);
  // Keep a float a float when read back: 1 would read as an integer.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// The style of a string scalar; libyaml falls back to a quoted style when
// the one asked for cannot hold the text (a literal block to double
// quotes, plain to single or double quotes).
// Digits with a sign or leading zeros ("007", "-00") are integers to any
// YAML 1.2 core-schema reader even though our own integer grammar refuses
// them; written plain they would come back as numbers elsewhere.
bool core_schema_integer(std::string_view s) {
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

yaml_scalar_style_t string_style(const std::string& s) {
  if (s.find_first_of("\n\r") != std::string::npos) return YAML_LITERAL_SCALAR_STYLE;
  if (resolve_plain(s).kind != ScalarKind::kString || core_schema_integer(s)) {
    return YAML_SINGLE_QUOTED_SCALAR_STYLE;
  }
  return YAML_PLAIN_SCALAR_STYLE;
}

class Writer {
 public:
  Writer() {
    ok_ = yaml_emitter_initialize(&em_) != 0;
    if (!ok_) return;
    yaml_emitter_set_output(&em_, &Writer::out, this);
    yaml_emitter_set_unicode(&em_, 1);
    yaml_emitter_set_width(&em_, -1);
    yaml_emitter_set_indent(&em_, 2);
    yaml_emitter_set_break(&em_, YAML_LN_BREAK);
  }
  ~Writer() {
    if (ok_) yaml_emitter_delete(&em_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Result<std::string> run(const Value& v) {
    if (!ok_) return base::Fail(Error(ErrorKind::kEmit, "out of memory"));
    yaml_event_t e;
    yaml_stream_start_event_initialize(&e, YAML_UTF8_ENCODING);
    if (!emit(e)) return failure();
    yaml_document_start_event_initialize(&e, nullptr, nullptr, nullptr, 1);
    if (!emit(e)) return failure();
    if (!node(v, nullptr)) return failure();
    yaml_document_end_event_initialize(&e, 1);
    if (!emit(e)) return failure();
    yaml_stream_end_event_initialize(&e);
    if (!emit(e)) return failure();
    // A document that ends in a kept trailing line break makes libyaml
    // close it with "..."; the end of the text ends it just as well.
    if (out_.size() >= 4 && out_.compare(out_.size() - 4, 4, "...\n") == 0 &&
        (out_.size() == 4 || out_[out_.size() - 5] == '\n')) {
      out_.resize(out_.size() - 4);
    }
    return std::move(out_);
  }

 private:
  static int out(void* data, unsigned char* buffer, size_t size) {
    static_cast<Writer*>(data)->out_.append(reinterpret_cast<char*>(buffer), size);
    return 1;
  }

  bool emit(yaml_event_t& e) { return yaml_emitter_emit(&em_, &e) != 0; }

  Result<std::string> failure() {
    if (!message_.empty()) return base::Fail(Error(ErrorKind::kEmit, message_));
    return base::Fail(Error(ErrorKind::kEmit, em_.problem ? em_.problem : "emitter error"));
  }

  bool scalar(const std::string& text, yaml_scalar_style_t style, const char* tag) {
    yaml_event_t e;
    int implicit = tag ? 0 : 1;
    if (!yaml_scalar_event_initialize(&e, nullptr, tag ? uc(tag) : nullptr, uc(text.c_str()),
                                      static_cast<int>(text.size()), implicit, implicit, style)) {
      message_ = "out of memory";
      return false;
    }
    return emit(e);
  }

  bool node(const Value& v, const char* tag) {
    switch (v.kind()) {
      case Value::Kind::kNull: return scalar("null", YAML_PLAIN_SCALAR_STYLE, tag);
      case Value::Kind::kBool:
        return scalar(v.as_bool() ? "true" : "false", YAML_PLAIN_SCALAR_STYLE, tag);
      case Value::Kind::kUInt: return scalar(std::to_string(v.as_uint()), YAML_PLAIN_SCALAR_STYLE, tag);
      case Value::Kind::kInt: return scalar(std::to_string(v.as_int()), YAML_PLAIN_SCALAR_STYLE, tag);
      case Value::Kind::kFloat: return scalar(format_float(v.as_float()), YAML_PLAIN_SCALAR_STYLE, tag);
      case Value::Kind::kString: {
        const std::string& s = v.as_string();
        // A tag types the scalar itself, so the text needs no quotes to
        // stay a string; keep the untagged rule anyway for readability.
        return scalar(s, string_style(s), tag);
      }
      case Value::Kind::kSequence: {
        yaml_event_t e;
        int implicit = tag ? 0 : 1;
        yaml_sequence_start_event_initialize(&e, nullptr, tag ? uc(tag) : nullptr, implicit,
                                             YAML_BLOCK_SEQUENCE_STYLE);
        if (!emit(e)) return false;
        for (const Value& item : v.as_sequence()) {
          if (!node(item, nullptr)) return false;
        }
        yaml_sequence_end_event_initialize(&e);
        return emit(e);
      }
      case Value::Kind::kMapping: {
        yaml_event_t e;
        int implicit = tag ? 0 : 1;
        yaml_mapping_start_event_initialize(&e, nullptr, tag ? uc(tag) : nullptr, implicit,
                                            YAML_BLOCK_MAPPING_STYLE);
        if (!emit(e)) return false;
        for (const auto& [k, val] : v.as_mapping()) {
          if (!node(k, nullptr)) return false;
          if (!node(val, nullptr)) return false;
        }
        yaml_mapping_end_event_initialize(&e);
        return emit(e);
      }
      case Value::Kind::kTagged: {
        if (tag) {
          message_ = "a value cannot carry two tags";
          return false;
        }
        const Tagged& t = v.as_tagged();
        if (t.tag().empty()) return node(t.value(), nullptr);
        return node(t.value(), t.tag().c_str());
      }
    }
    return false;
  }

  yaml_emitter_t em_{};
  bool ok_ = false;
  std::string out_;
  std::string message_;
};

}  // namespace

Result<std::string> emit(const Value& value) { return Writer().run(value); }

}  // namespace brelm::yaml
