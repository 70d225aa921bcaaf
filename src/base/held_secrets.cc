#include "base/held_secrets.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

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

}  // namespace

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
  std::vector<std::string_view> all;
  const auto held_now = held_secrets();
  for (const std::string& s : *held_now) all.push_back(s);
  for (const std::string& s : extra) {
    if (s.size() >= kMinHeldSecret) all.push_back(s);
  }
  std::sort(all.begin(), all.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (std::string_view secret : all) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

}  // namespace brelm::base
