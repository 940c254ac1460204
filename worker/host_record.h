#pragma once

// What this tool changed outside the worker directory, kept so that
// `uninstall` can put it back: the bytes /etc/docker/daemon.json had before
// the tool first changed it, the bytes it last wrote there, and whether it
// wrote Docker's apt source and keyring. The records live in a root-owned
// directory of their own, each file mode 0600 from the start, and are read
// and written through sudo like the files they describe (worker/root_file.h).

#include <optional>
#include <string>

#include "platform/context.h"

namespace fennrow::host_record {

/// The files outside the worker directory that configure writes.
inline constexpr const char* kDaemonJson = "/etc/docker/daemon.json";
/// daemon.json's mode when the tool creates it: readable to all, as root's
/// usual umask leaves a new file; an existing file keeps its own.
inline constexpr unsigned kDaemonJsonMode = 0644;
inline constexpr const char* kDockerAptSource = "/etc/apt/sources.list.d/docker.list";
inline constexpr const char* kDockerKeyring = "/usr/share/keyrings/docker-archive-keyring.gpg";

inline constexpr const char* kDaemonBefore = "/var/lib/fennrow_cli/daemon.json.before";
inline constexpr const char* kDaemonWritten = "/var/lib/fennrow_cli/daemon.json.written";
inline constexpr const char* kDockerApt = "/var/lib/fennrow_cli/docker-apt.written";

/// What daemon.json held before the tool first changed it.
struct DaemonBefore {
  bool existed = false;
  std::string bytes;  // when it existed
};

/// The record's text: a first line that says whether the file existed, then
/// its bytes unchanged.
std::string encode(const DaemonBefore& before);
/// Nothing when `text` is not a record.
std::optional<DaemonBefore> decode(const std::string& text);

/// Keeps daemon.json's bytes from before the first change (nothing: there
/// was no file), unless they are kept already. Throws Error.
void keep_daemon_before(Context& ctx, const std::optional<std::string>& previous);

/// Keeps a copy of the bytes the tool wrote into daemon.json. Throws Error.
void note_daemon_written(Context& ctx, const std::string& text);

/// Notes that the tool writes Docker's apt source and keyring. Throws Error.
void note_docker_apt(Context& ctx);

}  // namespace fennrow::host_record
