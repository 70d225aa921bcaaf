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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelm::base {

inline constexpr std::size_t kMinHeldSecret = 8;
inline constexpr std::size_t kMaxHeldSecrets = 256;

// The names whose values count as secrets (ASCII case ignored): one
// holding KEY, TOKEN, SECRET, PASS (PASSWORD, PASSWD, PASSPHRASE),
// CREDENTIAL or PRIVATE anywhere, or with a word (the name split at every
// character but letters and digits) that is PAT, DSN or PWD, or that holds
// AUTH (NPM_AUTH, OAUTH, AUTHORIZATION; not AUTHOR, nor XAUTHORITY, a path).
// PWD and OLDPWD themselves, the working folders a shell keeps,
// SSH_AUTH_SOCK, a socket's path, and a name ending in ASKPASS (the program
// git and ssh ask through) are not.
bool looks_secret(std::string_view name);

// The password of a URL that holds one ("postgres://app:pw@db/x", a
// proxy's "http://u:pw@proxy:3128"); nullopt otherwise.
std::optional<std::string_view> url_password(std::string_view value);

// An environment variable whose value is a secret: by its name
// (looks_secret) or by its value (a URL with a password).
bool secret_variable(std::string_view name, std::string_view value);

// Keeps `value` as a secret this process holds.
void hold_secret(std::string_view value);

// The values held now (the environment's included), oldest first. The
// list is shared and never changed: a later hold_secret makes a new one.
std::shared_ptr<const std::vector<std::string>> held_secrets();

// A held key's body is at least this long to count alone.
inline constexpr std::size_t kMinKeyBody = 16;

// The forms a key travels in: as it is; its body without each public
// prefix ("sk-rtkey-9f3b2c71d5e4a086" -> "rtkey-9f3b2c71d5e4a086" ->
// "9f3b2c71d5e4a086"), a leading word of letters and digits and a "-" or
// "_" at a time, while at least kMinKeyBody characters are left; and each
// of those without its "-" and "_" separators. Without repeats, the value
// itself first.
std::vector<std::string> secret_forms(std::string_view secret);

// The spellings a text may carry each form (secret_forms) of `secret` in: as it is; percent-encoded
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
// first, so that one holding another goes whole), also where JSON escapes
// ("\u0073", "\/") spell them.
std::string redact_secrets(std::string text, const std::vector<std::string>& extra = {});

}  // namespace brelm::base
