// The files ovl-statsd writes (its database with the -wal and -shm files beside it, the admin token,
// the port files) live in folders no other user can change, are never reached through a symbolic
// link, and are readable by the running user only: they hold what reporters sent, and the token.
#pragma once
#include <string>

namespace statsd {

// Where a file named on the command line really is: the real path of its folder and its name,
// which is used from then on. Refused (empty, with the reason) when another user could change
// that folder: one that is not root's or this user's, or that group or others may write (a
// sticky one, as /tmp is, too: anyone may plant a link or a file there).
std::string trustedPath(const std::string& file, std::string& error);

// A file that is already there must be a regular file of this user: false, with the reason, for
// a symbolic link, anything else, or a file of another user.
bool ownFileOrNone(const std::string& path, std::string& error);

// Creates the file when it is missing and makes it readable by this user only.
bool makePrivate(const std::string& path, std::string& error);

// Writes text through a new private file beside path and a rename, so that a reader finds all of
// it or the file before; what path was before (a link too) is replaced, never followed.
bool writePrivateFile(const std::string& path, const std::string& text, std::string& error);

}  // namespace statsd
