// The records that brelm leaves beside the agent's temporary folder for a
// later start (git_entries.h: the judgement records and the placeholders'
// record), read back at that start. Whoever can write in that folder (the
// machine's temporary directory, or another the user named) could plant
// one, or a link in its place; what a record names is then acted on.
//
// Blocks on the file system; thread-safe.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace brelm::security {

// When the entry `name` in the folder `dir` (not followed, "" for `dir`
// itself) was made: its birth time, or its last change where the file
// system keeps no birth time. nullopt when it cannot be looked at.
std::optional<timespec> made_at(int dir, const char* name);

// Whether `a` is earlier than `b`.
bool earlier(const timespec& a, const timespec& b);

// The record `name` in the folder `dir`, at most `max` bytes, and when it
// was made (`made`): read only when it is a regular file of this user's,
// private, with one link, opened without following a link. nullopt for
// one missing, and for one that is not to be trusted, which is said in
// the log and left as it is.
std::optional<std::string> read_record(int dir, const std::string& name, std::size_t max, timespec& made);

}  // namespace brelm::security
