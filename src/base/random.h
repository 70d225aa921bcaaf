// Random bytes from the operating system's cryptographically secure source
// (through OpenSSL's DRBG, seeded from it). For identifiers, tokens and
// secrets; never for anything an attacker may predict.
//
// When the system cannot supply random bytes the process stops with a
// fatal error: nothing may go on with a guessable identifier or key.
// Thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace brelm::base {

void fill_random(std::span<std::uint8_t> out);
// `n` random bytes.
std::string random_bytes(std::size_t n);

}  // namespace brelm::base
