// The secrets this process holds, for the checks that must keep them in:
// the keys and tokens it sends to providers and services (added as they
// are used), and the values of its own environment whose names look like
// secrets (read once, at the first question).
//
// A value shorter than kMinHeldSecret is not kept: too short to tell from
// ordinary text. The set only grows (a rotated key keeps the old one too),
// bounded at kMaxHeldSecrets values.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::base {

inline constexpr std::size_t kMinHeldSecret = 8;
inline constexpr std::size_t kMaxHeldSecrets = 256;

// A name holding KEY, PASSWORD, SECRET or TOKEN (ASCII case ignored),
// anywhere: the names whose values count as secrets.
bool looks_secret(std::string_view name);

// Keeps `value` as a secret this process holds.
void hold_secret(std::string_view value);

// The values held now (the environment's included), oldest first. The
// list is shared and never changed: a later hold_secret makes a new one.
std::shared_ptr<const std::vector<std::string>> held_secrets();

// The spellings a text may carry `secret` in: as it is; percent-encoded
// (the characters a URL may not carry bare, with hex digits of either
// case); as hexadecimal digits (either case); and, for base64, base64url
// (RFC 4648) and base32, the digits that stay the same wherever it sits in
// a longer encoded run (one spelling per byte offset, the digits made of
// the secret's bits alone, so that "Bearer <key>" encoded whole still
// shows them). Without repeats, the value itself first. A secret split
// into pieces or reversed has none of these spellings.
std::vector<std::string> secret_spellings(std::string_view secret);

// `text` with every spelling (secret_spellings) of every held secret in
// it, and of every one of `extra`, replaced by "***" (longer spellings
// first, so that one holding another goes whole).
std::string redact_secrets(std::string text, const std::vector<std::string>& extra = {});

}  // namespace brelm::base
