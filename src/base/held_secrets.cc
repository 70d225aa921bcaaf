#include "base/held_secrets.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "base/encoding.h"

extern char** environ;

namespace brelm::base {

namespace {

struct Held {
  std::mutex mu;
  std::shared_ptr<const std::vector<std::string>> values = std::make_shared<std::vector<std::string>>();
  bool environment_read = false;
};

Held& held() {
  static Held h;
  return h;
}

// Under the lock.
void add_locked(Held& h, std::string_view value) {
  if (value.size() < kMinHeldSecret) return;
  const auto& now = *h.values;
  if (now.size() >= kMaxHeldSecrets) return;
  if (std::find(now.begin(), now.end(), value) != now.end()) return;
  auto next = std::make_shared<std::vector<std::string>>(now);
  next->emplace_back(value);
  h.values = std::move(next);
}

void read_environment_locked(Held& h) {
  if (h.environment_read) return;
  h.environment_read = true;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    if (looks_secret(entry.substr(0, eq))) add_locked(h, entry.substr(eq + 1));
  }
}

// `bits`-wide digits of `bytes` from `alphabet`, unpadded.
std::string encode_bits(std::string_view bytes, std::string_view alphabet, int bits) {
  std::string out;
  std::uint32_t acc = 0;
  int have = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    have += 8;
    while (have >= bits) {
      have -= bits;
      out.push_back(alphabet[(acc >> have) & ((1u << bits) - 1)]);
    }
  }
  if (have > 0) out.push_back(alphabet[(acc << (bits - have)) & ((1u << bits) - 1)]);
  return out;
}

void add_unique(std::vector<std::string>& out, std::string spelling) {
  if (spelling.empty() || std::find(out.begin(), out.end(), spelling) != out.end()) return;
  out.push_back(std::move(spelling));
}

// The digits of `secret` that stay the same wherever it sits in a longer
// run encoded `bits` bits a digit: for each byte offset of the run, the
// digits made of the secret's bits alone.
void add_encoded(std::vector<std::string>& out, std::string_view secret, std::string_view alphabet,
                 int bits) {
  const int group = bits == 6 ? 3 : 5;  // bytes per whole number of digits
  for (int k = 0; k < group; ++k) {
    const std::string run =
        encode_bits(std::string(static_cast<std::size_t>(k), '\0') + std::string(secret), alphabet, bits);
    const std::size_t first = static_cast<std::size_t>((8 * k + bits - 1) / bits);
    const std::size_t end = (8 * (k + secret.size())) / static_cast<std::size_t>(bits);
    if (end > first) add_unique(out, run.substr(first, end - first));
  }
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

std::vector<std::string> secret_spellings(std::string_view secret) {
  static constexpr std::string_view kBase64 =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr std::string_view kBase64Url =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  static constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::vector<std::string> out;
  add_unique(out, std::string(secret));
  add_unique(out, percent_encode(secret));
  add_unique(out, percent_encode(secret, true));
  const std::string hex = hex_encode(secret);
  add_unique(out, hex);
  add_unique(out, upper(hex));
  add_encoded(out, secret, kBase64, 6);
  add_encoded(out, secret, kBase64Url, 6);
  add_encoded(out, secret, kBase32, 5);
  return out;
}

bool looks_secret(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view word : {"KEY", "PASSWORD", "SECRET", "TOKEN"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

void hold_secret(std::string_view value) {
  Held& h = held();
  std::lock_guard lock(h.mu);
  read_environment_locked(h);
  add_locked(h, value);
}

std::shared_ptr<const std::vector<std::string>> held_secrets() {
  Held& h = held();
  std::lock_guard lock(h.mu);
  read_environment_locked(h);
  return h.values;
}

std::string redact_secrets(std::string text, const std::vector<std::string>& extra) {
  std::vector<std::string> all;
  auto add = [&](const std::string& secret) {
    for (std::string& spelling : secret_spellings(secret)) all.push_back(std::move(spelling));
  };
  const auto held_now = held_secrets();
  for (const std::string& s : *held_now) add(s);
  for (const std::string& s : extra) {
    if (s.size() >= kMinHeldSecret) add(s);
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (std::string_view secret : all) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

}  // namespace brelm::base
