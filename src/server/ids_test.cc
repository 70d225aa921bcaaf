/*
 * Table tests for two lookups on text: session_uuid, compared through to_string so that each
 * accepted spelling must come out in one canonical form, and guess_content_type, compared by its
 * exact type name.
 */
#include <gtest/gtest.h>

#include "server/content_type.h"
#include "server/session_uuid.h"

namespace brelm::server {
namespace {

TEST(SessionUuid, ParsesUuidsAndNamesEveryOtherText) {
  const std::string kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  struct Case {
    std::string id;
    std::string text;
  };
  // The first four spellings, lower case, upper case, without hyphens and in braces, must give the
  // same UUID. The leading space in the last row is not trimmed, so that text is hashed whole
  // instead of parsed.
  const Case kCases[] = {
      {kUuid, kUuid},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", kUuid},
      {"67e5504410b1426f9247bb680e5fe0c8", kUuid},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", kUuid},
      // Any other text: version 5 of its bytes in the OID namespace.
      {"abc", base::Uuid::new_v5(base::kUuidNamespaceOid, "abc").to_string()},
      {"", base::Uuid::new_v5(base::kUuidNamespaceOid, "").to_string()},
      {" " + kUuid, base::Uuid::new_v5(base::kUuidNamespaceOid, " " + kUuid).to_string()},
  };
  for (const Case& c : kCases) EXPECT_EQ(session_uuid(c.id).to_string(), c.text) << c.id;
  EXPECT_EQ(session_uuid("abc").version(), 5);
}

TEST(GuessContentType, ByTheLastComponentsExtension) {
  struct Case {
    std::string_view path, type;
  };
  // Only what follows the last dot of the last component counts, in either letter case: a.tar.txt
  // is read as txt, /a.png/b finds no extension in b, and dir.png/ still counts as png despite its
  // trailing slash.
  const Case kCases[] = {
      {"/a/b.png", "image/png"},
      {"/a/b.PNG", "image/png"},
      {"x.JpEg", "image/jpeg"},
      {"x.jpg", "image/jpeg"},
      {"x.gif", "image/gif"},
      {"x.webp", "image/webp"},
      {"x.svg", "image/svg+xml"},
      {"x.pdf", "application/pdf"},
      {"x.json", "application/json"},
      {"x.js", "application/javascript"},
      {"x.css", "text/css"},
      {"x.htm", "text/html"},
      {"x.html", "text/html"},
      {"notes.md", "text/plain"},
      {"a.tar.txt", "text/plain"},
      {"dir.png/", "image/png"},
      {"/a.png/b", "application/octet-stream"},
      {".png", "application/octet-stream"},  // a leading dot names, it does not extend
      {"x.", "application/octet-stream"},
      {"..", "application/octet-stream"},
      {"/", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"x.bin", "application/octet-stream"},
      {"x.\xff", "application/octet-stream"},
  };
  for (const Case& c : kCases) EXPECT_EQ(guess_content_type(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace brelm::server
