// Number text: the one printer of floating-point numbers, used for JSON text
// and for the "floating point `...`" of reading errors.
//
// Both styles print the shortest decimal digits that read back to the same
// double; they differ only in layout:
//
//   kJson     plain decimal with at least one fractional digit while the
//             decimal exponent n (value = 0.d1d2... x 10^n) is in -6 < n <= 21,
//             that is for 1e-7 < |x| < 1e21: "1.0", "0.5", "100000.0",
//             "0.000001", "0.699999988079071"; otherwise one digit, the
//             other digits after a point, "e", a sign and the exponent:
//             "1e+21", "1.5e+300", "1e-7", "-2.5e-8". Non-finite: "null".
//   kMessage  plain decimal, never an exponent, ".0" appended when there is
//             no fractional digit: "1.0", "1000000000000000000000.0",
//             "0.0000001", "-0.0". Non-finite: "inf", "-inf", "NaN".
#pragma once

#include <cstdint>
#include <string>

namespace brelm::json {

enum class FloatStyle : uint8_t { kJson, kMessage };

void append_double(std::string& out, double v, FloatStyle style = FloatStyle::kJson);
std::string format_double(double v, FloatStyle style = FloatStyle::kJson);

// Decimal integers, as JSON writes them.
void append_u64(std::string& out, uint64_t v);
void append_i64(std::string& out, int64_t v);

}  // namespace brelm::json
