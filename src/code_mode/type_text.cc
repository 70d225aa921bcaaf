#include "code_mode/type_text.h"

#include <algorithm>

#include "base/utf8.h"
#include "json/writer.h"

namespace brelm::code_mode {

namespace {

constexpr std::string_view kUnknown = "unknown";
constexpr std::string_view kOpenIndex = "{ [key: string]: unknown }";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A property key that TypeScript accepts bare (reserved words included).
bool is_plain_key(std::string_view key) {
  if (key.empty()) return false;
  const char first = key[0];
  if (!is_ascii_letter(first) && first != '_' && first != '$') return false;
  return std::all_of(key.begin() + 1, key.end(), [](char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '$';
  });
}

// One reference token of a JSON Pointer, "~1" and "~0" decoded; nullopt
// for a "~" followed by anything else.
std::optional<std::string> pointer_token(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '~') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 1 >= raw.size()) return std::nullopt;
    if (raw[i + 1] == '0') {
      out.push_back('~');
    } else if (raw[i + 1] == '1') {
      out.push_back('/');
    } else {
      return std::nullopt;
    }
    ++i;
  }
  return out;
}

// An array index token: "0" or digits without a leading zero.
std::optional<std::size_t> array_index(std::string_view token) {
  if (token.empty() || token.size() > 18) return std::nullopt;
  if (token.size() > 1 && token[0] == '0') return std::nullopt;
  std::size_t n = 0;
  for (char c : token) {
    if (!is_ascii_digit(c)) return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

// The value `pointer` (RFC 6901; "" is the whole document) names in `root`.
const json::Value* resolve_pointer(const json::Value& root, std::string_view pointer) {
  if (pointer.empty()) return &root;
  if (pointer[0] != '/') return nullptr;
  const json::Value* at = &root;
  std::size_t pos = 1;
  for (;;) {
    const std::size_t slash = pointer.find('/', pos);
    const std::string_view raw =
        pointer.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    std::optional<std::string> token = pointer_token(raw);
    if (!token) return nullptr;
    if (const json::Object* object = at->if_object()) {
      at = object->find(*token);
    } else if (const json::Array* array = at->if_array()) {
      std::optional<std::size_t> index = array_index(*token);
      at = index && *index < array->size() ? &(*array)[*index] : nullptr;
    } else {
      at = nullptr;
    }
    if (!at) return nullptr;
    if (slash == std::string_view::npos) return at;
    pos = slash + 1;
  }
}

std::string render_ref(TypeTextContext& ctx, const json::Value& ref, uint32_t indent,
                       uint32_t depth) {
  const std::string* text = ref.if_string();
  if (!text) return std::string(kUnknown);
  const auto on_chain = std::count(ctx.ref_stack.begin(), ctx.ref_stack.end(), *text);
  if (on_chain >= 2 || ctx.refs_followed >= kMaxRefExpansions) return std::string(kUnknown);
  if (text->empty() || (*text)[0] != '#') return std::string(kUnknown);
  const json::Value* target = resolve_pointer(*ctx.root, std::string_view(*text).substr(1));
  if (!target) return std::string(kUnknown);
  ++ctx.refs_followed;
  ctx.ref_stack.push_back(*text);
  std::string out = schema_to_type_text(ctx, *target, indent, depth + 1);
  ctx.ref_stack.pop_back();
  return out;
}

std::vector<std::string> render_each(TypeTextContext& ctx, const json::Array& schemas,
                                     uint32_t indent, uint32_t depth) {
  std::vector<std::string> out;
  out.reserve(schemas.size());
  for (const json::Value& s : schemas) out.push_back(schema_to_type_text(ctx, s, indent, depth));
  return out;
}

std::string array_type_text(TypeTextContext& ctx, const json::Object& schema, uint32_t indent,
                            uint32_t depth) {
  const json::Value* prefix = schema.find("prefixItems");
  const json::Value* items = schema.find("items");
  const json::Array* tuple = prefix ? prefix->if_array() : nullptr;
  if (!tuple && items) tuple = items->if_array();
  if (tuple) {
    std::string out = "[";
    bool first = true;
    for (const json::Value& element : *tuple) {
      if (!first) out += ", ";
      first = false;
      out += schema_to_type_text(ctx, element, indent, depth + 1);
    }
    out += "]";
    return out;
  }
  if (items) return wrap_type_operand(schema_to_type_text(ctx, *items, indent, depth + 1)) + "[]";
  return "unknown[]";
}

std::string object_type_text(TypeTextContext& ctx, const json::Object& schema, uint32_t indent,
                             uint32_t depth) {
  const json::Value* properties_member = schema.find("properties");
  const json::Object* properties = properties_member ? properties_member->if_object() : nullptr;
  std::vector<std::string_view> required;
  if (const json::Value* r = schema.find("required"); r && r->is_array()) {
    for (const json::Value& name : r->as_array()) {
      if (const std::string* s = name.if_string()) required.push_back(*s);
    }
  }

  std::optional<std::string> index_type;
  if (const json::Value* extra = schema.find("additionalProperties")) {
    if (extra->is_bool() && extra->as_bool()) {
      index_type = std::string(kUnknown);
    } else if (extra->is_object()) {
      index_type = schema_to_type_text(ctx, *extra, indent + 2, depth + 1);
    }
  }

  if ((!properties || properties->empty()) && !index_type) return std::string(kOpenIndex);

  const std::string inner(indent + 2, ' ');
  std::string out = "{\n";
  if (properties) {
    for (const auto& [key, property] : *properties) {
      if (const json::Value* d = property.find("description")) {
        if (const std::string* text = d->if_string()) {
          std::string doc = doc_comment_text(*text, 200);
          if (!doc.empty()) out += inner + "/** " + doc + " */\n";
        }
      }
      out += inner;
      if (is_plain_key(key)) {
        out += key;
      } else {
        json::append_quoted(out, key);
      }
      const bool is_required = std::find(required.begin(), required.end(), key) != required.end();
      if (!is_required) out += '?';
      out += ": ";
      out += schema_to_type_text(ctx, property, indent + 2, depth + 1);
      out += ";\n";
    }
  }
  if (index_type) out += inner + "[key: string]: " + *index_type + ";\n";
  out += std::string(indent, ' ') + "}";
  return out;
}

}  // namespace

std::string schema_to_type_text(TypeTextContext& ctx, const json::Value& schema, uint32_t indent,
                                uint32_t depth) {
  ++ctx.nodes;
  if (ctx.nodes > kMaxSchemaNodes || depth > kMaxSchemaDepth) return std::string(kUnknown);
  if (schema.is_bool() && !schema.as_bool()) return "never";
  const json::Object* object = schema.if_object();
  if (!object || object->empty()) return std::string(kUnknown);

  if (const json::Value* ref = object->find("$ref")) return render_ref(ctx, *ref, indent, depth);
  if (const json::Value* e = object->find("enum")) {
    if (const json::Array* values = e->if_array()) return literal_union_type_text(*values);
    return literal_union_type_text(std::nullopt);
  }
  if (const json::Value* c = object->find("const")) {
    return literal_union_type_text(std::span<const json::Value>(c, 1));
  }
  for (std::string_view key : {"oneOf", "anyOf"}) {
    const json::Value* member = object->find(key);
    if (member && member->is_array()) {
      std::vector<std::string> parts = render_each(ctx, member->as_array(), indent, depth + 1);
      return union_type_text(parts);
    }
  }
  if (const json::Value* all = object->find("allOf"); all && all->is_array()) {
    std::vector<std::string> parts = render_each(ctx, all->as_array(), indent, depth + 1);
    if (parts.empty() || std::find(parts.begin(), parts.end(), kUnknown) != parts.end()) {
      return std::string(kUnknown);
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += " & ";
      out += wrap_type_operand(parts[i]);
    }
    return out;
  }
  if (const json::Value* type = object->find("type")) {
    if (const std::string* name = type->if_string()) {
      return object_schema_to_type_text(ctx, schema, *name, indent, depth);
    }
    if (const json::Array* names = type->if_array()) {
      std::vector<std::string> parts;
      parts.reserve(names->size());
      for (const json::Value& name : *names) {
        if (const std::string* n = name.if_string()) {
          parts.push_back(object_schema_to_type_text(ctx, schema, *n, indent, depth + 1));
        } else {
          parts.emplace_back(kUnknown);
        }
      }
      return union_type_text(parts);
    }
  }
  if (object->contains("properties")) {
    return object_schema_to_type_text(ctx, schema, "object", indent, depth);
  }
  if (object->contains("items")) {
    return object_schema_to_type_text(ctx, schema, "array", indent, depth);
  }
  return std::string(kUnknown);
}

std::string object_schema_to_type_text(TypeTextContext& ctx, const json::Value& schema,
                                       std::string_view type_name, uint32_t indent,
                                       uint32_t depth) {
  if (type_name == "null") return "null";
  if (type_name == "string") return "string";
  if (type_name == "number" || type_name == "integer") return "number";
  if (type_name == "boolean") return "boolean";
  static const json::Object kEmpty;
  const json::Object* object = schema.if_object();
  if (!object) object = &kEmpty;
  if (type_name == "array") return array_type_text(ctx, *object, indent, depth);
  if (type_name == "object") return object_type_text(ctx, *object, indent, depth);
  return std::string(kUnknown);
}

std::string literal_union_type_text(std::optional<std::span<const json::Value>> values) {
  if (!values) return std::string(kUnknown);
  if (values->empty()) return "never";
  std::vector<std::string> parts;
  parts.reserve(values->size());
  for (const json::Value& v : *values) {
    if (v.is_array() || v.is_object()) return std::string(kUnknown);
    parts.push_back(json::to_string(v));
  }
  return union_type_text(parts);
}

std::string union_type_text(std::span<const std::string> parts) {
  if (parts.empty()) return std::string(kUnknown);
  if (std::find(parts.begin(), parts.end(), kUnknown) != parts.end()) return std::string(kUnknown);
  std::vector<std::string_view> kept;
  kept.reserve(parts.size());
  for (const std::string& p : parts) {
    if (std::find(kept.begin(), kept.end(), p) == kept.end()) kept.push_back(p);
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += " | ";
    out += kept[i];
  }
  return out;
}

std::string wrap_type_operand(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '(': case '[': case '{': ++depth; break;
      case ')': case ']': case '}': --depth; break;
      case '|': case '&':
        if (depth == 0) return "(" + std::string(text) + ")";
        break;
      default: break;
    }
  }
  return std::string(text);
}

std::string doc_comment_text(std::string_view text, std::size_t max_chars) {
  std::string line;
  for (std::string_view word : base::split_white_space(text)) {
    if (!line.empty()) line += ' ';
    line += word;
  }
  std::string safe;
  safe.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '*' && i + 1 < line.size() && line[i + 1] == '/') {
      safe += "*\\/";
      ++i;
    } else {
      safe += line[i];
    }
  }
  if (base::count_scalars(safe) <= max_chars) return safe;
  const std::size_t keep = max_chars > 3 ? max_chars - 3 : 0;
  std::size_t end = 0;
  for (std::size_t n = 0; n < keep && end < safe.size(); ++n) {
    end += base::utf8_decode_at(safe, end).length;
  }
  std::string out(base::trim_white_space_end(std::string_view(safe).substr(0, end)));
  out += "...";
  return out;
}

}  // namespace brelm::code_mode
