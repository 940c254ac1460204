#pragma once

// Writing of small gzip-compressed tar archives in memory: regular files
// only, each held whole (a support bundle's members, a few MiB at most),
// compressed with ISA-L.

#include <ctime>
#include <string>
#include <vector>

namespace fennrow {

struct TarEntry {
  std::string name;  // a relative path of at most 100 bytes
  std::string data;
};

/// The entries as one gzip-compressed POSIX ustar archive: each a regular
/// file of mode 0600, owned by uid/gid 0, modified at `mtime`. Throws Error
/// for a name that ustar cannot hold or when compression fails.
std::string make_tar_gz(const std::vector<TarEntry>& entries, std::time_t mtime);

}  // namespace fennrow
