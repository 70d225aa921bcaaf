// The conversation record tests' tables: a case reads one type from one of
// the three JSON inputs — text (streamed), a parsed value and buffered
// content — and shows the value written back as compact JSON, or the
// error's message.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "json/content.h"
#include "json/value.h"
#include "serde/serde.h"

namespace brelm::protocol::test {

enum Road : uint8_t { kText = 1, kValue = 2, kContent = 4, kAll = 7, kTree = 6 };

template <class T>
std::string run(Road road, std::string_view input) {
  serde::Result<T> r = serde::Fail(serde::Error("not run"));
  if (road == kText) {
    r = serde::from_json_text<T>(input);
  } else if (road == kValue) {
    auto v = json::Value::parse(input);
    if (!v) return "parse: " + v.error().to_string();
    r = serde::from_value<T>(*v);
  } else {
    auto c = json::Content::parse(input);
    if (!c) return "parse: " + c.error().to_string();
    r = serde::from_content<T>(std::move(*c));
  }
  if (!r) return r.error().message;
  return serde::to_json(*r);
}

struct Case {
  int roads;
  std::string_view input;
  std::string_view want;  // empty: the input itself (a canonical line)
};

template <class T>
void check(const Case* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Case& c = cases[i];
    std::string_view want = c.want.empty() ? c.input : c.want;
    for (Road road : {kText, kValue, kContent}) {
      if (!(c.roads & road)) continue;
      EXPECT_EQ(run<T>(road, c.input), want) << "input " << c.input << " on road " << int(road);
    }
  }
}

}  // namespace brelm::protocol::test

#define CHECK_TABLE(T, table) check<T>(table, std::size(table))
