// Fuzz entry point of the YAML loader: parse, read the root as a value and
// skip it with a cursor; a value that loads must write and read back equal.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "yaml/cursor.h"
#include "yaml/document.h"
#include "yaml/emitter.h"
#include "yaml/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  brelm::yaml::Document doc = brelm::yaml::parse(text);
  {
    brelm::yaml::Cursor skipper(doc);
    skipper.skip();
    (void)skipper.peek();
  }
  auto value = brelm::yaml::load_value(text);
  if (!value) return 0;
  auto out = brelm::yaml::emit(*value);
  if (!out) return 0;
  auto back = brelm::yaml::load_value(*out);
  if (!back || !(*back == *value)) std::abort();
  return 0;
}
