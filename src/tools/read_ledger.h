// ReadLedger: the read-before-write ledger of the file tools, one per
// session: which file versions the session has read, so that a write or an
// edit of a file it has not read in its current version can be refused.
// Shared by the session's calls through the call context; the file tools
// define it.
#pragma once

namespace brelm::tools {

class ReadLedger;

}  // namespace brelm::tools
