/*
 * Renders a JSON Schema value as TypeScript type text, and free text as the body of a doc comment.
 * node_text is the centre of a mutual recursion: it picks one keyword of a node and hands over to
 * the reference, array, object or union code, which comes back to it for child schemas. The
 * context passed along holds the document root, the chain of open references and running counts,
 * so the node and reference limits apply to a whole rendering and not to one branch. A schema that
 * cannot be expressed, resolved or afforded turns into unknown instead of an error.
 */
#include "code_mode/type_text.h"

#include <algorithm>

#include "base/utf8.h"
#include "json/writer.h"

namespace brelm::code_mode {

namespace {

using namespace std::string_view_literals;

// Unions and intersections compare their parts with this exact text and turn unknown as a whole
// when one matches. The string literal "unknown" from an enum keeps its quotes and so does not
// match.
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
    // Steps over the second character. As decoded text is not read again, "~01" gives "~1" and not
    // "/".
    ++i;
  }
  return out;
}

// An array index token: "0" or digits without a leading zero.
std::optional<std::size_t> array_index(std::string_view token) {
  // Eighteen digits stay below 10^18, so the sum cannot overflow a 64-bit size_t.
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
  // One token per turn. A trailing slash yields an empty last token, so "/a/" asks for the key ""
  // inside a.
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

// The members a schema node is read for, found in one pass over its keys
// (schema objects are small; one pass costs less than a lookup per member).
struct Members {
  // Null means that the key is absent. The pointers look into the schema object, which has to
  // outlive this struct.
  const json::Value* ref = nullptr;
  const json::Value* enumeration = nullptr;
  const json::Value* constant = nullptr;
  const json::Value* one_of = nullptr;
  const json::Value* any_of = nullptr;
  const json::Value* all_of = nullptr;
  const json::Value* type = nullptr;
  const json::Value* properties = nullptr;
  const json::Value* items = nullptr;
  const json::Value* prefix_items = nullptr;
  const json::Value* required = nullptr;
  const json::Value* additional = nullptr;
  const json::Value* description = nullptr;

  explicit Members(const json::Object& object) {
    for (const auto& [name, value] : object) {
      const std::string_view key = name;
      const json::Value* v = &value;
      // The length picks the few names worth comparing. A keyword added here must stand under the
      // case of its own length or it will never match.
      switch (key.size()) {
        case 4:
          if (key == "$ref") ref = v;
          else if (key == "enum") enumeration = v;
          else if (key == "type") type = v;
          break;
        case 5:
          if (key == "const") constant = v;
          else if (key == "oneOf") one_of = v;
          else if (key == "anyOf") any_of = v;
          else if (key == "allOf") all_of = v;
          else if (key == "items") items = v;
          break;
        case 8:
          if (key == "required") required = v;
          break;
        case 10:
          if (key == "properties") properties = v;
          break;
        case 11:
          if (key == "prefixItems") prefix_items = v;
          else if (key == "description") description = v;
          break;
        case 20:
          if (key == "additionalProperties") additional = v;
          break;
        default:
          break;
      }
    }
  }
};

// schema_to_type_text of a node whose members have been read already
// (`m`, when the node is an object).
std::string node_text(TypeTextContext& ctx, const json::Value& schema, const Members* m,
                      uint32_t indent, uint32_t depth);

std::string render_ref(TypeTextContext& ctx, const json::Value& ref, uint32_t indent,
                       uint32_t depth) {
  const std::string* text = ref.if_string();
  if (!text) return std::string(kUnknown);
  // The same reference may be open twice before it is cut. For a root whose property next is
  // {"$ref":"#"}, the root and two expansions are written, and the innermost next is unknown,
  // unless another limit strikes sooner.
  const auto on_chain = std::count(ctx.ref_stack.begin(), ctx.ref_stack.end(), *text);
  if (on_chain >= 2 || ctx.refs_followed >= kMaxRefExpansions) return std::string(kUnknown);
  if (text->empty() || (*text)[0] != '#') return std::string(kUnknown);
  const json::Value* target = resolve_pointer(*ctx.root, std::string_view(*text).substr(1));
  if (!target) return std::string(kUnknown);
  // Only grows, so it caps the expansions of the whole rendering. The stack is popped again below,
  // which lets a sibling use the same reference afresh.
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

// A tuple from prefixItems wins over items, and an array in items is read as a tuple too. Tuple
// elements are joined as they are, but an element type before "[]" is wrapped, so a nullable
// string gives (string | null)[].
std::string array_type_text(TypeTextContext& ctx, const Members& schema, uint32_t indent,
                            uint32_t depth) {
  const json::Array* tuple = schema.prefix_items ? schema.prefix_items->if_array() : nullptr;
  if (!tuple && schema.items) tuple = schema.items->if_array();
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
  if (schema.items) {
    return wrap_type_operand(schema_to_type_text(ctx, *schema.items, indent, depth + 1)) + "[]";
  }
  return "unknown[]";
}

// Writes the opening brace in place and the members at `indent` + 2, so the caller supplies what
// stands before the type. The names in `required` are views into the schema, and entries that are
// not strings are passed over.
std::string object_type_text(TypeTextContext& ctx, const Members& schema, uint32_t indent,
                             uint32_t depth) {
  const json::Object* properties = schema.properties ? schema.properties->if_object() : nullptr;
  std::vector<std::string_view> required;
  if (schema.required && schema.required->is_array()) {
    for (const json::Value& name : schema.required->as_array()) {
      if (const std::string* s = name.if_string()) required.push_back(*s);
    }
  }

  // Set for true or a schema; false, or no keyword, leaves it empty and adds no index line. It is
  // rendered ahead of the properties, so its nodes count against the limit first.
  std::optional<std::string> index_type;
  if (const json::Value* extra = schema.additional) {
    if (extra->is_bool() && extra->as_bool()) {
      index_type = std::string(kUnknown);
    } else if (extra->is_object()) {
      index_type = schema_to_type_text(ctx, *extra, indent + 2, depth + 1);
    }
  }

  if ((!properties || properties->empty()) && !index_type) return std::string(kOpenIndex);

  const std::size_t inner = indent + 2;
  const std::string pad(inner, ' ');
  std::string out = "{\n";
  if (properties) out.reserve(properties->size() * (2 * inner + 40));
  if (properties) {
    for (const auto& [key, property] : *properties) {
      const json::Object* fields = property.if_object();
      // Read once for the description and handed on to node_text, which would otherwise scan the
      // same keys again.
      std::optional<Members> pm;
      if (fields) pm.emplace(*fields);
      if (pm && pm->description) {
        if (const std::string* text = pm->description->if_string(); text && !text->empty()) {
          // The comment line is taken back when the text is only white space.
          const std::size_t line = out.size();
          out += pad;
          out += "/** "sv;
          const std::size_t doc = out.size();
          append_doc_comment_text(out, *text, 200);
          if (out.size() == doc) {
            out.resize(line);
          } else {
            out += " */\n"sv;
          }
        }
      }
      out += pad;
      if (is_plain_key(key)) {
        out += key;
      } else {
        json::append_quoted(out, key);
      }
      const bool is_required = std::find(required.begin(), required.end(), key) != required.end();
      if (!is_required) out += '?';
      out += ": "sv;
      out += node_text(ctx, property, pm ? &*pm : nullptr, indent + 2, depth + 1);
      out += ";\n"sv;
    }
  }
  if (index_type) {
    out.append(inner, ' ');
    out += "[key: string]: "sv;
    out += *index_type;
    out += ";\n"sv;
  }
  out.append(indent, ' ');
  out += '}';
  return out;
}

// The type of a node read as JSON type `type_name`.
std::string typed(TypeTextContext& ctx, const Members& m, std::string_view type_name,
                  uint32_t indent, uint32_t depth) {
  if (type_name == "null") return "null";
  if (type_name == "string") return "string";
  if (type_name == "number" || type_name == "integer") return "number";
  if (type_name == "boolean") return "boolean";
  if (type_name == "array") return array_type_text(ctx, m, indent, depth);
  if (type_name == "object") return object_type_text(ctx, m, indent, depth);
  return std::string(kUnknown);
}

std::string node_text(TypeTextContext& ctx, const json::Value& schema, const Members* read,
                      uint32_t indent, uint32_t depth) {
  // Counted before the test and shared by all branches: once the limit is passed, every later node
  // is unknown, even a shallow one.
  ++ctx.nodes;
  if (ctx.nodes > kMaxSchemaNodes || depth > kMaxSchemaDepth) return std::string(kUnknown);
  // The schema false admits no value. The schema true falls through to the next test, as it is not
  // an object, and gives unknown.
  if (schema.is_bool() && !schema.as_bool()) return "never";
  const json::Object* object = schema.if_object();
  if (!object || object->empty()) return std::string(kUnknown);

  std::optional<Members> own;
  if (!read) read = &own.emplace(*object);
  const Members& m = *read;
  // From here the first usable keyword decides and the rest are ignored: a node with both $ref and
  // type shows only the reference. A oneOf, anyOf or allOf that is not an array is skipped, while
  // a malformed $ref or enum still ends in unknown.
  if (m.ref) return render_ref(ctx, *m.ref, indent, depth);
  if (m.enumeration) {
    if (const json::Array* values = m.enumeration->if_array()) return literal_union_type_text(*values);
    return literal_union_type_text(std::nullopt);
  }
  if (m.constant) return literal_union_type_text(std::span<const json::Value>(m.constant, 1));
  for (const json::Value* member : {m.one_of, m.any_of}) {
    if (member && member->is_array()) {
      std::vector<std::string> parts = render_each(ctx, member->as_array(), indent, depth + 1);
      return union_type_text(parts);
    }
  }
  if (m.all_of && m.all_of->is_array()) {
    std::vector<std::string> parts = render_each(ctx, m.all_of->as_array(), indent, depth + 1);
    // One unknown part makes the whole intersection unknown. Otherwise the parts are wrapped,
    // since "&" binds tighter than "|": the parts string | null and number give (string | null) &
    // number.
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
  if (m.type) {
    if (const std::string* name = m.type->if_string()) return typed(ctx, m, *name, indent, depth);
    if (const json::Array* names = m.type->if_array()) {
      std::vector<std::string> parts;
      parts.reserve(names->size());
      for (const json::Value& name : *names) {
        if (const std::string* n = name.if_string()) {
          // Each name reads the same members, so ["object","null"] with properties gives the
          // object text followed by | null.
          parts.push_back(typed(ctx, m, *n, indent, depth + 1));
        } else {
          parts.emplace_back(kUnknown);
        }
      }
      return union_type_text(parts);
    }
  }
  // No usable type: properties imply an object, and items imply an array only when properties are
  // absent.
  if (m.properties) return object_type_text(ctx, m, indent, depth);
  if (m.items) return array_type_text(ctx, m, indent, depth);
  return std::string(kUnknown);
}

}  // namespace

std::string schema_to_type_text(TypeTextContext& ctx, const json::Value& schema, uint32_t indent,
                                uint32_t depth) {
  return node_text(ctx, schema, nullptr, indent, depth);
}

// Enters at typed, so $ref, enum and combinators on this top node are not looked at, and neither
// the depth nor the node limit is tested for it.
std::string object_schema_to_type_text(TypeTextContext& ctx, const json::Value& schema,
                                       std::string_view type_name, uint32_t indent,
                                       uint32_t depth) {
  // Static, so both arms of the conditional are lvalues and the object is not copied. A schema
  // that is no object acts as one without members.
  static const json::Object kEmpty;
  const json::Object* object = schema.if_object();
  return typed(ctx, Members(object ? *object : kEmpty), type_name, indent, depth);
}

std::string literal_union_type_text(std::optional<std::span<const json::Value>> values) {
  // No list at all is unknown, but a list with no values is never, as nothing can match it.
  if (!values) return std::string(kUnknown);
  if (values->empty()) return "never";
  std::vector<std::string> parts;
  parts.reserve(values->size());
  for (const json::Value& v : *values) {
    if (v.is_array() || v.is_object()) return std::string(kUnknown);
    // The JSON text doubles as the TypeScript literal: the string a becomes "a" with quotes, the
    // number 1 stays 1.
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
    // Repeats are dropped by text, keeping the first: the types integer, null and number become
    // number | null.
    if (std::find(kept.begin(), kept.end(), p) == kept.end()) kept.push_back(p);
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += " | ";
    out += kept[i];
  }
  return out;
}

// Looks for a "|" or "&" outside brackets and string literals. The text string | null gets
// parentheses; the literal "a|b" does not.
std::string wrap_type_operand(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // An escaped character is jumped over, so \" does not end the literal.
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
  std::string out;
  out.reserve(text.size() + 4);
  append_doc_comment_text(out, text, max_chars);
  return out;
}

void append_doc_comment_text(std::string& out, std::string_view text, std::size_t max_chars) {
  // One pass over the text: runs of white space become one space, "*/"
  // becomes "*\\/", and non-ASCII characters are counted as they pass.
  const std::size_t base = out.size();
  // Counts what is written, not what is read, so it includes the extra backslash and the joining
  // spaces.
  std::size_t chars = 0;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        // Leading white space is dropped because nothing has been written since `base`. A space at
        // the end stays pending and is never written.
        pending_space = out.size() > base;
        ++pos;
        continue;
      }
      // A run of printable ASCII other than white space, copied at once.
      std::size_t end = pos + 1;
      while (end < text.size()) {
        const unsigned char d = static_cast<unsigned char>(text[end]);
        if (d >= 0x80 || d == ' ' || (d >= '\t' && d <= '\r')) break;
        ++end;
      }
      if (pending_space) {
        out += ' ';
        ++chars;
        pending_space = false;
      }
      std::string_view run = text.substr(pos, end - pos);
      for (std::size_t star; (star = run.find("*/")) != std::string_view::npos;) {
        out.append(run.data(), star);
        out.append("*\\/", 3);
        chars += star + 3;
        run.remove_prefix(star + 2);
      }
      out.append(run.data(), run.size());
      chars += run.size();
      pos = end;
      continue;
    }
    const base::Utf8Step step = base::utf8_decode_at(text, pos);
    if (step.valid && base::is_white_space(step.scalar)) {
      pending_space = out.size() > base;
    } else {
      if (pending_space) {
        out += ' ';
        ++chars;
        pending_space = false;
      }
      out.append(text.data() + pos, step.length);
      ++chars;
    }
    pos += step.length;
  }
  if (chars <= max_chars) return;
  // The three dots are part of the limit. With max_chars 6, "ab cdefg" has 8 characters; 3 are
  // kept, "ab " loses its space, and the result is "ab...". A limit of 3 or less leaves only the
  // dots.
  const std::size_t keep = max_chars > 3 ? max_chars - 3 : 0;
  std::size_t end = base;
  for (std::size_t n = 0; n < keep && end < out.size(); ++n) {
    end += base::utf8_decode_at(out, end).length;
  }
  out.resize(end);
  out.resize(base + base::trim_white_space_end(std::string_view(out).substr(base)).size());
  out += "...";
}

}  // namespace brelm::code_mode
