/*
 * Builds a tar archive in one string and compresses it in one pass. make_tar_gz appends a 512-byte
 * header, the data and zero padding for each entry, then two zero blocks, and hands the whole to
 * gzip. Names and sizes are checked in header, so a bad entry throws before any compression.
 */
#include "platform/tar_writer.h"

#include <isa-l/igzip_lib.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/errors.h"

namespace fennrow {

namespace {

constexpr size_t kBlock = 512;

// An octal number of `width` - 1 digits and a NUL, as ustar stores numbers.
void put_octal(char* field, size_t width, unsigned long long value) {
  field[width - 1] = '\0';
  // Fills from the right, three bits per digit: 0600 in width 8 gives "0000600" and a NUL. Higher
  // digits that do not fit are lost, so callers check the range.
  for (size_t i = width - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
}

std::array<char, kBlock> header(const TarEntry& entry, std::time_t mtime) {
  // A name of exactly 100 bytes fills its field without a NUL, which ustar allows.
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
  // Six digits, a NUL and then a blank. The sum is at most 512 * 255 = 130560, octal 377000, so it
  // fits.
  put_octal(h.data() + 148, 7, sum);
  h[155] = ' ';
  return h;
}

std::string gzip(const std::string& raw) {
  // avail_in has 32 bits and would cut a longer size short.
  if (raw.size() > UINT32_MAX) throw Error("archive too large to compress in one piece");
  isal_zstream z{};
  isal_deflate_init(&z);
  std::vector<uint8_t> level(ISAL_DEF_LVL1_DEFAULT);
  z.level = 1;
  z.level_buf = level.data();
  z.level_buf_size = static_cast<uint32_t>(level.size());
  z.gzip_flag = IGZIP_GZIP;
  z.end_of_stream = 1;
  z.flush = NO_FLUSH;
  z.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uint32_t>(raw.size());
  std::string out;
  std::vector<uint8_t> chunk(1 << 16);
  do {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uint32_t>(chunk.size());
    if (isal_deflate(&z) != COMP_OK) throw Error("gzip compression failed");
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - z.avail_out);
  } while (z.internal_state.state != ZSTATE_END);
  return out;
}

}  // namespace

std::string make_tar_gz(const std::vector<TarEntry>& entries, std::time_t mtime) {
  std::string raw;
  for (const TarEntry& e : entries) {
    const auto h = header(e, mtime);
    raw.append(h.data(), h.size());
    raw += e.data;
    // 700 bytes of data get 324 of padding; the outer modulo gives 0, not 512, for data that ends
    // on a block.
    raw.append((kBlock - e.data.size() % kBlock) % kBlock, '\0');
  }
  raw.append(2 * kBlock, '\0');  // the end-of-archive marker
  return gzip(raw);
}

}  // namespace fennrow
