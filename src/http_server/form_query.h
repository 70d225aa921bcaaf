// A query string in URL-encoded form syntax: pairs split at "&", each at its
// first "=", "+" read as a space, percent escapes decoded (a "%" not
// followed by two hex digits stays as written). Only the keys asked for are
// kept; one of them given twice, or decoding to bytes that are not UTF-8,
// makes the query unreadable.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelm::http_server {

using FormFields = std::map<std::string, std::string, std::less<>>;

base::Expected<FormFields> parse_form_query(std::string_view query,
                                            std::initializer_list<std::string_view> keys);

}  // namespace brelm::http_server
