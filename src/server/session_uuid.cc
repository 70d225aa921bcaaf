#include "server/session_uuid.h"

namespace brelm::server {

base::Uuid session_uuid(std::string_view id) {
  if (auto parsed = base::parse_uuid(id)) return *parsed;
  return base::Uuid::new_v5(base::kUuidNamespaceOid, id);
}

}  // namespace brelm::server
