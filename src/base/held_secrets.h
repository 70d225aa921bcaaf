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

// `text` with every held secret in it, and every one of `extra`, replaced
// by "***" (longer values first, so that one holding another goes whole).
std::string redact_secrets(std::string text, const std::vector<std::string>& extra = {});

}  // namespace brelm::base
