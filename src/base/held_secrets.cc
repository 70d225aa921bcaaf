/*
 * Keeps a process-wide list of secret values and replaces them in text with "***". The list is
 * filled from the environment on first use and by hold_secret, under one mutex; readers get a
 * shared snapshot that stays unchanged. For redaction each value is expanded into shorter forms
 * and their encodings, sorted longest first, then searched for in the text as written and once
 * more with JSON escapes read. looks_secret and url_password decide which environment variables
 * count.
 */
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
  // Never null, and a published vector is never changed: add_locked puts a new one in its place.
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
  // Copied, extended, then swapped in, since a caller of held_secrets may still be reading the old
  // vector outside the lock.
  auto next = std::make_shared<std::vector<std::string>>(now);
  next->emplace_back(value);
  h.values = std::move(next);
}

void read_environment_locked(Held& h) {
  if (h.environment_read) return;
  // The scan runs once per process: a variable set later is not picked up and has to come through
  // hold_secret.
  h.environment_read = true;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view value = entry.substr(eq + 1);
    if (!secret_variable(entry.substr(0, eq), value)) continue;
    add_locked(h, value);
    // The password alone travels too (a URL rebuilt around it).
    if (auto password = url_password(value)) add_locked(h, *password);
  }
}

// `bits`-wide digits of `bytes` from `alphabet`, unpadded.
std::string encode_bits(std::string_view bytes, std::string_view alphabet, int bits) {
  // `acc` collects bits and `have` counts those not yet written; older bits are masked off. In
  // base64 "a" (01100001) gives 011000, Y, and the remaining 01 is filled up to 010000, Q.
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
  // Three bytes make four base64 digits and five make eight base32 digits, so after that many
  // offsets the alignment repeats.
  const int group = bits == 6 ? 3 : 5;  // bytes per whole number of digits
  for (int k = 0; k < group; ++k) {
    const std::string run =
        encode_bits(std::string(static_cast<std::size_t>(k), '\0') + std::string(secret), alphabet, bits);
    // Rounded up at the front and down at the end, which drops digits that share bits with
    // neighbouring bytes. For 8 secret bytes in base64 at offset 1, first is 13 / 6 = 2 and end is
    // 72 / 6 = 12, so digits 2 to 11 are kept.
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

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` with the spellings in `all` (longest first) replaced where JSON
// escapes spell them: "\u0073k-..." or "a\/b" read as the characters
// they stand for. An escape pair that is no such character ("\\", "\n")
// stays two characters, so an escaped backslash never starts one.
std::string redact_json_escaped(std::string text, const std::vector<std::string>& all) {
  // Without either escape the view would equal the text itself, which redact_secrets has already
  // searched.
  if (text.find("\\u") == std::string::npos && text.find("\\/") == std::string::npos) return text;
  std::string view;
  std::vector<std::size_t> from;  // beside view: where each character begins in text
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 5 < text.size() && text[i + 1] == 'u') {
      int v = 0;
      bool ok = true;
      for (std::size_t k = 2; k < 6; ++k) {
        const int d = hex_digit(text[i + k]);
        ok = ok && d >= 0;
        v = v * 16 + (d < 0 ? 0 : d);
      }
      if (ok && v < 0x80) {
        view.push_back(static_cast<char>(v));
        from.push_back(i);
        i += 6;
        continue;
      }
    }
    // Both characters are consumed together, so a u0073 that follows an escaped backslash is read
    // as plain text.
    if (text[i] == '\\' && i + 1 < text.size()) {
      view.push_back(text[i + 1] == '/' ? '/' : text[i]);
      from.push_back(i);
      if (text[i + 1] != '/') {
        view.push_back(text[i + 1]);
        from.push_back(i + 1);
      }
      i += 2;
      continue;
    }
    view.push_back(text[i]);
    from.push_back(i);
    ++i;
  }
  from.push_back(text.size());
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // in text
  std::vector<bool> taken(view.size(), false);
  for (const std::string& secret : all) {
    for (std::size_t at = view.find(secret); at != std::string::npos; at = view.find(secret, at + 1)) {
      // A character belongs to one match only, and longer spellings come first. The spans
      // therefore never overlap, which the forward copy below relies on.
      if (std::any_of(taken.begin() + static_cast<std::ptrdiff_t>(at),
                      taken.begin() + static_cast<std::ptrdiff_t>(at + secret.size()), [](bool t) { return t; })) {
        continue;
      }
      std::fill(taken.begin() + static_cast<std::ptrdiff_t>(at),
                taken.begin() + static_cast<std::ptrdiff_t>(at + secret.size()), true);
      spans.emplace_back(from[at], from[at + secret.size()]);
    }
  }
  if (spans.empty()) return text;
  // Matches were found spelling by spelling, not in text order.
  std::sort(spans.begin(), spans.end());
  std::string out;
  std::size_t done = 0;
  for (const auto& [begin, end] : spans) {
    out.append(text, done, begin - done).append("***");
    done = end;
  }
  out.append(text, done, std::string::npos);
  return out;
}

}  // namespace

// Besides the secret itself, gives what is left after each leading word and its - or _: ab-cd-REST
// also yields cd-REST and REST, as long as the rest has kMinKeyBody characters. Each of these is
// then added without its - and _, if still long enough.
std::vector<std::string> secret_forms(std::string_view secret) {
  std::vector<std::string> out;
  add_unique(out, std::string(secret));
  auto is_word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  std::string_view body = secret;
  for (;;) {
    std::size_t i = 0;
    while (i < body.size() && is_word(body[i])) ++i;
    if (i == 0 || i >= body.size() || (body[i] != '-' && body[i] != '_')) break;
    const std::string_view rest = body.substr(i + 1);
    if (rest.size() < kMinKeyBody) break;
    body = rest;
    add_unique(out, std::string(body));
  }
  // Fixed before the loop because add_unique grows `out`; the stripped forms need no second pass.
  const std::size_t forms = out.size();
  for (std::size_t k = 0; k < forms; ++k) {
    std::string bare;
    for (char c : out[k]) {
      if (c != '-' && c != '_') bare.push_back(c);
    }
    if (bare.size() >= kMinHeldSecret) add_unique(out, std::move(bare));
  }
  return out;
}

std::vector<std::string> secret_spellings(std::string_view secret) {
  static constexpr std::string_view kBase64 =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr std::string_view kBase64Url =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  static constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::vector<std::string> out;
  for (const std::string& form : secret_forms(secret)) {
    add_unique(out, form);
    add_unique(out, percent_encode(form));
    add_unique(out, percent_encode(form, true));
    const std::string hex = hex_encode(form);
    add_unique(out, hex);
    add_unique(out, upper(hex));
    add_encoded(out, form, kBase64, 6);
    // The two alphabets differ only in their last two digits, so many runs come out twice and
    // add_unique keeps one.
    add_encoded(out, form, kBase64Url, 6);
    add_encoded(out, form, kBase32, 5);
  }
  return out;
}

bool looks_secret(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // These hold paths, not secrets. PWD would otherwise match the whole-word test below, and
  // SSH_AUTH_SOCK the one for AUTH.
  if (upper == "PWD" || upper == "OLDPWD" || upper == "SSH_AUTH_SOCK") return false;
  // GIT_ASKPASS, SSH_ASKPASS: the program that asks, not a password.
  if (upper.ends_with("ASKPASS")) return false;
  // These count anywhere in the name, as in APIKEY; the short words below must stand alone, so
  // that PATH is not taken for PAT.
  for (std::string_view word : {"KEY", "PASS", "SECRET", "TOKEN", "CREDENTIAL", "PRIVATE"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  for (std::size_t at = 0; at < upper.size();) {
    if (!alnum(upper[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < upper.size() && alnum(upper[end])) ++end;
    const std::string_view word = std::string_view(upper).substr(at, end - at);
    if (word == "PAT" || word == "DSN" || word == "PWD") return true;
    // AUTH counts inside a word, as in OAUTH; the exceptions let GIT_AUTHOR_NAME and XAUTHORITY
    // through.
    if (word.find("AUTH") != std::string_view::npos && word != "AUTHOR" && word != "AUTHORS" &&
        word != "XAUTHORITY") {
      return true;
    }
    at = end;
  }
  return false;
}

std::optional<std::string_view> url_password(std::string_view value) {
  const std::size_t scheme = value.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  std::string_view rest = value.substr(scheme + 3);
  // Cut at the end of the host part first, so that an @ in a path or query is not taken for the
  // one after the password.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view userinfo = rest.substr(0, at);
  const std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos || colon + 1 == userinfo.size()) return std::nullopt;
  return userinfo.substr(colon + 1);
}

bool secret_variable(std::string_view name, std::string_view value) {
  return looks_secret(name) || url_password(value).has_value();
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
    // The same minimum that add_locked sets for held values; very short ones would blank out
    // ordinary text.
    if (s.size() >= kMinHeldSecret) add(s);
  }
  // Longest first, so that a whole key is replaced before a shorter form inside it, which would
  // leave the key's prefix standing.
  std::stable_sort(all.begin(), all.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (std::string_view secret : all) {
    // Goes on behind the three stars just written. No spelling is empty, since add_unique drops
    // those; an empty one would match everywhere.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return redact_json_escaped(std::move(text), all);
}

}  // namespace brelm::base
