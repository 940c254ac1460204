#pragma once

// The input of the prompt-library fuzz harnesses as an archive file. The
// first byte chooses whether the rest is the archive file as downloaded
// (even) or a tar stream to be gzip-compressed first (odd), so that the
// fuzzer reaches the tar reader without having to forge checksums.

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

namespace fennrow::fuzz {

inline std::string gzip(const uint8_t* data, size_t size) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, size) + 64, '\0');
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

/// The archive file that the input stands for, in memory; no descriptor when
/// the input is empty or the file cannot be made.
inline UniqueFd archive_file(const uint8_t* data, size_t size) {
  if (size < 1) return {};
  const std::string bytes = data[0] & 1 ? gzip(data + 1, size - 1) : std::string(data + 1, data + size);
  UniqueFd fd(memfd_create("archive", MFD_CLOEXEC));
  if (!fd) return {};
  if (write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return {};
  return fd;
}

}  // namespace fennrow::fuzz
