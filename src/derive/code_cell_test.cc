#include "derive/code_cell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brelm::derive {
namespace {

TEST(RedactPreview, MasksCredentials) {
  const std::string kToken40 = "abcdefghijABCDEFGHIJ0123456789abcdefghij";
  struct Case {
    std::string input;
    std::string want;
  };
  const Case kCases[] = {
      // Credential fields: string values of names that say so.
      {R"({"password":"hunter2","token":"abc","user":"bob"})",
       R"({"password":"[redacted]","token":"[redacted]","user":"bob"})"},
      {R"({"Authorization":"Basic x","DB_PASSWORD":"y","passwd":"z","client_secret":"s"})",
       R"({"Authorization":"[redacted]","DB_PASSWORD":"[redacted]","passwd":"z","client_secret":"[redacted]"})"},
      {R"({"token":12345,"api_key" :  "k","secret":null})",
       R"({"token":12345,"api_key" :  "[redacted]","secret":null})"},
      {R"({"api_key":"sk-abc12)", R"({"api_key":"[redacted])"},  // cut inside the value
      {R"({"token_type":"password","x":"y"})", R"({"token_type":"[redacted]","x":"y"})"},
      {R"({"note":"my token","a":"b"})", R"({"note":"my token","a":"b"})"},
      {R"(["password", "x"])", R"(["password", "x"])"},
      // An escaped quote does not end the value early.
      {R"({"password":"a\"b\\","u":"v"})", R"({"password":"[redacted]","u":"v"})"},
      // JSON inside a JSON string, with an escaped quote inside the secret.
      {R"("{\"password\":\"x\\\"y\",\"user\":\"bob\"}")",
       R"("{\"password\":\"[redacted]\",\"user\":\"bob\"}")"},
      {R"("{\"secret\":\"abc)", R"("{\"secret\":\"[redacted])"},
      // Tokens.
      {"Authorization: Bearer " + kToken40, "Authorization: Bearer [redacted]"},
      {"Bearer abcde and more", "Bearer abcde and more"},
      {"bearer " + kToken40, "bearer " + kToken40},
      {"Bearer:" + kToken40, "Bearer:" + kToken40},
      {"Bearer  " + kToken40, "Bearer  [redacted]"},
      {"id AKIAIOSFODNN7EXAMPLE, short AKIA1234, AKIAIOSFODNN7EXAMPL_",
       "id [redacted], short AKIA1234, AKIAIOSFODNN7EXAMPL_"},
      {"ghp_16C7e42F292c6912E7710c838347Ae178B4a and ghp_", "[redacted] and ghp_"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln.",
       "jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln."},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln end", "jwt [redacted] end"},
      {"Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.", "Bearer [redacted]"},
      {"eyJhbGci.c2ln one dot", "eyJhbGci.c2ln one dot"},
      // Key blocks: everything from the first begin line on.
      {"key: -----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\n-----END RSA PRIVATE KEY----- tail",
       "key: [redacted]"},
      {R"({"k":"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEA"})",
       R"({"k":"[redacted])"},
      {"-----BEGIN not a block\n-----BEGIN X509-CRL-----", "-----BEGIN not a block\n[redacted]"},
      {"-----BEGIN CERTIF", "-----BEGIN CERTIF"},
      // Nothing to mask.
      {"", ""},
      {"plain text, ümlauts and \"quotes\"", "plain text, ümlauts and \"quotes\""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(redact_preview(c.input), c.want) << c.input;
  }
}

json::Value string_of_json_length(size_t n) { return json::Value(std::string(n - 2, 'a')); }

TEST(CodeCellBudget, ValuesFitWholeOrBecomeScrubbedPreviews) {
  uint64_t budget = kCellByteBudget;
  // Exactly the field cap: stored whole.
  CappedField f = record_finished_cell(budget, string_of_json_length(kCellFieldCap));
  EXPECT_EQ(f, (CappedField{string_of_json_length(kCellFieldCap), false, kCellFieldCap}));
  EXPECT_EQ(budget, kCellByteBudget - kCellFieldCap);

  // One byte more: a preview of the first 102,400 bytes of its JSON, which
  // costs its own JSON length (the escaped leading quote and the quotes).
  f = record_finished_cell(budget, string_of_json_length(kCellFieldCap + 1));
  EXPECT_TRUE(f.truncated);
  EXPECT_EQ(f.full_bytes, kCellFieldCap + 1);
  ASSERT_TRUE(f.value.is_string());
  EXPECT_EQ(f.value.as_string(), "\"" + std::string(kCellFieldCap - 1, 'a'));
  EXPECT_EQ(budget, kCellByteBudget - kCellFieldCap - (kCellFieldCap + 3));

  // Null stays null and costs nothing.
  const uint64_t before = budget;
  EXPECT_EQ(record_finished_cell(budget, json::Value()), CappedField{});
  EXPECT_EQ(budget, before);
}

TEST(CodeCellBudget, ANearlySpentBudgetCutsThenStores) {
  uint64_t budget = 100;
  json::Object args{{"password", std::string(120, 'p')}, {"path", std::string(150, 'x')}};
  CappedField f = record_finished_cell(budget, json::Value(args));
  EXPECT_TRUE(f.truncated);
  EXPECT_EQ(f.full_bytes, json::Value(args).dump().size());
  // Cut at 100 bytes, inside the password, which is masked.
  EXPECT_EQ(f.value.as_string(), R"({"password":"[redacted])");
  EXPECT_EQ(budget, 100 - f.value.dump().size());

  f = record_finished_cell(budget, json::Value(std::string(300, 'z')));
  EXPECT_EQ(budget, 0u);  // the preview's JSON reaches what was left
  f = record_finished_cell(budget, json::Value(true));
  EXPECT_EQ(f, (CappedField{json::Value(), true, 4}));
  EXPECT_EQ(record_finished_cell(budget, json::Value()), CappedField{});
  EXPECT_EQ(budget, 0u);
}

TEST(CodeCellBudget, CutsAtCharacterBoundaries) {
  std::string s;
  for (int i = 0; i < 60; ++i) s += "\xC3\xA9";  // é
  const CappedField f = truncate_json_field(json::Value(s), 10);
  EXPECT_EQ(f.value.as_string(), "\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");  // 9 bytes
  EXPECT_EQ(f.full_bytes, 122u);
  EXPECT_EQ(truncate_json_field(json::Value(s), 0).value, json::Value(""));
}

TEST(InterruptedSteps, ListsTheLastFifty) {
  EXPECT_EQ(interrupted_steps_text({}), "");
  std::vector<NestedStep> steps{{"read", 0, session_log::ToolOutcome::kOk},
                                {"bash", 3, session_log::ToolOutcome::kLimitExceeded}};
  EXPECT_EQ(interrupted_steps_text(steps),
            "\nNested steps already run before the interruption:\n#0 read: ok\n#3 bash: "
            "limit_exceeded");
  steps.clear();
  for (uint32_t i = 0; i < 60; ++i)
    steps.push_back({"t", i, session_log::ToolOutcome::kNotStarted});
  const std::string text = interrupted_steps_text(steps);
  EXPECT_TRUE(text.starts_with(
      "\nNested steps already run before the interruption:\n... 10 earlier steps omitted\n#10 t: "
      "not_started\n#11 t:"))
      << text;
  EXPECT_TRUE(text.ends_with("\n#59 t: not_started")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 52);
}

}  // namespace
}  // namespace brelm::derive
