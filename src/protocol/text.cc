#include "protocol/text.h"

#include <vector>

#include "json/writer.h"

namespace brelm::protocol {

std::string sanitize_text(std::string text) {
  if (base::is_valid_utf8(text)) return text;
  return base::utf8_lossy(text);
}

bool json_text_is_valid(const json::Value& v) {
  std::vector<const json::Value*> pending{&v};
  while (!pending.empty()) {
    const json::Value* n = pending.back();
    pending.pop_back();
    if (n->is_string()) {
      if (!base::is_valid_utf8(n->as_text())) return false;
    } else if (const json::Array* a = n->if_array()) {
      for (const json::Value& item : *a) pending.push_back(&item);
    } else if (const json::Object* o = n->if_object()) {
      for (const auto& [key, item] : *o) {
        if (!base::is_valid_utf8(key)) return false;
        pending.push_back(&item);
      }
    }
  }
  return true;
}

json::Value sanitize_json_text(const json::Value& v) {
  // Invalid sequences are bytes >= 0x80 inside strings and keys, so
  // replacing them in the written text leaves its structure intact. The
  // writer does not recurse; a tree deeper than the reader's limit cannot
  // be read back anyway and is written as null.
  std::string text;
  json::Writer w(text);
  w.write_value(v);
  auto back = json::Value::parse(base::utf8_lossy(text));
  if (!back) return json::Value();
  return std::move(*back);
}

}  // namespace brelm::protocol
