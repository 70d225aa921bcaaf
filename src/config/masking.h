// Keeping secrets out of messages.
//
// Values under `env`, `headers` and `auth` are often secrets (API keys,
// bearer tokens), and reading errors end up in logs. A reading error that
// quotes a found string there shows it as string "***" instead, the mask
// the MCP configuration redaction uses; names (keys, `key_ref`) are not
// secrets and stay visible.
#pragma once

#include <string>
#include <string_view>

#include "serde/codec.h"
#include "serde/error.h"

namespace brelm::config {

inline constexpr std::string_view kSecretMask = "***";

// Rewrites "invalid type: string \"...\", ..." and the invalid-value form so
// that the quoted text reads "***". Other messages are left alone.
void mask_found_string(std::string& message);

// The codec C, with the found string of its errors masked.
template <class C>
struct Masked {
  template <class S, class T>
  static serde::Status read(S& s, T& out) {
    auto st = C::read(s, out);
    if (!st) {
      serde::Error e = std::move(st).error();
      mask_found_string(e.message);
      return serde::Fail(std::move(e));
    }
    return {};
  }
  template <class W, class T>
  static void write(W& w, const T& v) {
    C::write(w, v);
  }
  template <class T>
    requires requires(const T& v) { v.empty(); }
  static bool empty(const T& v) {
    return v.empty();
  }
};

}  // namespace brelm::config
