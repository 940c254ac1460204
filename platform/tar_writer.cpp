#include "platform/tar_writer.h"

#include <zlib.h>

#include <array>
#include <cstring>

#include "platform/errors.h"

namespace fennrow {

namespace {

constexpr size_t kBlock = 512;

// An octal number of `width` - 1 digits and a NUL, as ustar stores numbers.
void put_octal(char* field, size_t width, unsigned long long value) {
  field[width - 1] = '\0';
  for (size_t i = width - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
}

std::array<char, kBlock> header(const TarEntry& entry, std::time_t mtime) {
  if (entry.name.empty() || entry.name.size() > 100 || entry.name.front() == '/')
    throw Error("cannot store the archive member name '" + entry.name + "'");
  if (entry.data.size() >= 077777777777ULL) throw Error("archive member too large: " + entry.name);
  std::array<char, kBlock> h{};
  std::memcpy(h.data(), entry.name.data(), entry.name.size());
  put_octal(h.data() + 100, 8, 0600);
  put_octal(h.data() + 108, 8, 0);
  put_octal(h.data() + 116, 8, 0);
  put_octal(h.data() + 124, 12, entry.data.size());
  put_octal(h.data() + 136, 12, static_cast<unsigned long long>(mtime < 0 ? 0 : mtime));
  h[156] = '0';
  std::memcpy(h.data() + 257, "ustar", 6);  // magic with its NUL
  std::memcpy(h.data() + 263, "00", 2);
  std::memcpy(h.data() + 265, "root", 4);
  std::memcpy(h.data() + 297, "root", 4);
  // The checksum is taken with its own field read as eight blanks.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  put_octal(h.data() + 148, 7, sum);
  h[155] = ' ';
  return h;
}

std::string gzip(const std::string& raw) {
  z_stream z{};
  // 15 window bits + 16: a gzip wrapper rather than zlib's.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw Error("cannot start gzip compression");
  std::string out(deflateBound(&z, raw.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t written = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw Error("gzip compression failed");
  out.resize(written);
  return out;
}

}  // namespace

std::string make_tar_gz(const std::vector<TarEntry>& entries, std::time_t mtime) {
  std::string raw;
  for (const TarEntry& e : entries) {
    const auto h = header(e, mtime);
    raw.append(h.data(), h.size());
    raw += e.data;
    raw.append((kBlock - e.data.size() % kBlock) % kBlock, '\0');
  }
  raw.append(2 * kBlock, '\0');  // the end-of-archive marker
  return gzip(raw);
}

}  // namespace fennrow
