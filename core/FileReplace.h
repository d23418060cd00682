#pragma once
// Replacing a whole file so that it holds the old content or the new, never a part: the
// new content goes to a temporary file beside the final target (a symbolic link is
// followed and stays a link), reaches the disk, and is renamed over the target; the
// folder is flushed too, so that the rename survives a crash.
#include <sys/types.h>

#include <string>

// Throws std::system_error (errno, AWhat) on failure; the target is then as it was and
// the temporary file is gone. The new file gets exactly AMode, whatever the umask.
void ReplaceFileAtomically(const std::string& APath, const std::string& AContent, mode_t AMode,
                           const std::string& AWhat);

// The file APath names once symbolic links are followed: APath itself when it is no
// link, the target of a dangling link as it is named. Throws std::system_error (ELOOP)
// after too many links.
std::string FinalTarget(const std::string& APath);

// Removes what an interrupted replacement of APath left behind: temporary files of the
// replacement's own name pattern beside the final target, regular files of this user
// that no process holds locked (a replacement locks its temporary file until the rename,
// so the save in progress of another instance in the same folder is left alone).
void RemoveLeftoverTemporaries(const std::string& APath);
