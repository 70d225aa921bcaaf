// Reading JSON that comes from the server, leniently: a member that is
// missing or of the wrong JSON kind counts as absent (a null pointer), and
// the step that needed it is skipped. Every helper takes a possibly null
// value, so lookups chain.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"

namespace brelm::tui::lenient {

inline const json::Value* member(const json::Value* v, std::string_view key) {
  return v ? v->find(key) : nullptr;
}

inline const std::string* string_member(const json::Value* v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m ? m->if_string() : nullptr;
}

// A string member read as a tag to tell kinds apart: empty when missing
// or not a string. Compared as a view, each test of a dispatch chain looks
// at the length before any byte, where a std::string against a literal
// would measure the literal and compare out of line on every frame.
inline std::string_view tag_member(const json::Value* v, std::string_view key) {
  const std::string* s = string_member(v, key);
  return s ? std::string_view(*s) : std::string_view();
}

inline const json::Array* array_member(const json::Value* v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m ? m->if_array() : nullptr;
}

inline const json::Object* object_member(const json::Value* v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m ? m->if_object() : nullptr;
}

// The member is the boolean true.
inline bool true_member(const json::Value* v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m && m->is_bool() && m->as_bool();
}

// A record of a snapshot or history page: the event itself, or its
// "event" member.
inline const json::Value& event_of(const json::Value& record) {
  const json::Value* e = record.is_object() ? record.find("event") : nullptr;
  return e ? *e : record;
}

}  // namespace brelm::tui::lenient
