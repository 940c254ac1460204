#pragma once

// Root-owned files, through sudo (the steps of tools/privileged.h): reading
// one, writing a private one, and replacing one so that a power cut at any
// moment leaves either its old bytes or its new ones, never an empty or
// partial file.

#include <optional>
#include <string>

#include "platform/context.h"

namespace fennrow {

/// A root-owned file's bytes (sudo cat); nothing when it does not exist.
/// Throws Error when sudo cannot start, or when the file exists but cannot
/// be read ("cannot read PATH (...)"): only a file that is really absent
/// counts as none.
std::optional<std::string> read_root_file(Context& ctx, const std::string& path);

/// Writes `bytes` to a root-owned file created mode 0600 (sudo install),
/// with its directory. Throws Error with the run-failure text.
void write_private_root_file(Context& ctx, const std::string& path, const std::string& bytes);

/// Replaces the root-owned file `path` with `bytes`, through sudo, one
/// argument list per step:
///   sudo test -e PATH                                does it exist now?
///   sudo mktemp DIR/.NAME.XXXXXX                     new file, O_CREAT|O_EXCL, 0600
///   sudo tee TMP                                     the bytes, on standard input only
///   sudo chown --reference PATH TMP                  \ when PATH exists: its owner
///   sudo chmod --reference PATH TMP                  / and mode
///   sudo chmod MODE TMP                              when it does not (sudo made it root:root)
///   sudo sync TMP                                    fsync(2) of the new bytes
///   sudo mv -f -T TMP PATH                           one rename(2) over PATH
///   sudo sync DIR                                    fsync(2) of the directory
/// PATH itself is never opened for writing. A step that fails after the
/// temporary file exists removes it (sudo rm -f, best effort). Nothing is
/// printed. Throws Error with the failed step's run-failure text; when only
/// the last step fails, PATH holds the new bytes already, but they may not
/// survive a power cut.
void replace_root_file(Context& ctx, const std::string& path, const std::string& bytes,
                       unsigned mode_when_new);

}  // namespace fennrow
