/*
 * Builds tar archives in memory and compresses them with zlib. The chained calls append header
 * blocks and padded data to one string in call order, so an extension header lands directly before
 * the member it describes. Nothing checks that the result makes sense, which lets tests record
 * false sizes or climbing names. tar() and tgz() add the end blocks to a copy, so the builder can
 * go on being used afterwards.
 */
#include "tests/unit/prompt_library/tar_builder.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace fennrow::testing {

namespace {

// A longer value is cut at the field's width. A shorter one relies on the block having been zeroed
// for its terminator.
void put(char* field, size_t width, const std::string& value) {
  std::memcpy(field, value.data(), std::min(width, value.size()));
}

// Writes width - 1 digits with leading zeros and leaves the last byte as the NUL already there:
// mode 0644 in 8 bytes becomes "0000644". The value must fit those digits, so a 12-byte size field
// holds sizes below 8 GiB.
void put_octal(char* field, size_t width, int64_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), static_cast<long long>(value));
  std::memcpy(field, buf, width - 1);
}

std::string header_block(const TarHeader& h) {
  char b[512];
  std::memset(b, 0, sizeof b);
  put(b, 100, h.name);
  put_octal(b + 100, 8, h.mode);
  put_octal(b + 108, 8, 0);
  put_octal(b + 116, 8, 0);
  put_octal(b + 124, 12, h.size >= 0 ? h.size : static_cast<int64_t>(h.data.size()));
  put_octal(b + 136, 12, h.mtime);
  b[156] = h.type;
  put(b + 157, 100, h.link);
  std::memcpy(b + 257, "ustar", 6);
  std::memcpy(b + 263, "00", 2);
  put(b + 265, 32, "root");
  put(b + 297, 32, "root");
  put(b + 345, 155, h.prefix);
  // The checksum is taken with its own field filled with spaces, so this must follow all other
  // fields and precede the sum.
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  // Bytes are added as unsigned; with a signed char, names beyond ASCII would lower the sum.
  for (unsigned char c : b) sum += c;
  char chk[8];
  std::snprintf(chk, sizeof chk, "%06o", sum);
  // Copies six digits and the NUL; the eighth byte keeps its space.
  std::memcpy(b + 148, chk, 7);
  return std::string(b, sizeof b);
}

std::string padded(const std::string& data) {
  std::string out = data;
  // Rounds up to whole blocks: 1 byte becomes 512, 512 stay 512, and empty data adds nothing.
  out.resize((data.size() + 511) / 512 * 512, '\0');
  return out;
}

std::string pax_body(const std::vector<std::pair<std::string, std::string>>& records) {
  std::string body;
  for (const auto& [k, v] : records) {
    const std::string rest = " " + k + "=" + v + "\n";
    // The length at the start of a record counts its own digits, so it is raised until it agrees
    // with itself. A rest of 23 bytes starts at 24, but two digits and 23 make 25, where the loop
    // stops.
    size_t len = rest.size() + 1;
    while (std::to_string(len).size() + rest.size() != len) ++len;
    body += std::to_string(len) + rest;
  }
  return body;
}

}  // namespace

TarBuilder& TarBuilder::file(const std::string& name, const std::string& data, unsigned mode) {
  return raw({name, '0', data, "", mode});
}

TarBuilder& TarBuilder::dir(const std::string& name, unsigned mode) { return raw({name, '5', "", "", mode}); }

TarBuilder& TarBuilder::symlink(const std::string& name, const std::string& target) {
  return raw({name, '2', "", target, 0777});
}

TarBuilder& TarBuilder::hardlink(const std::string& name, const std::string& target) {
  return raw({name, '1', "", target, 0644});
}

TarBuilder& TarBuilder::raw(const TarHeader& header) {
  out_ += header_block(header) + padded(header.data);
  return *this;
}

TarBuilder& TarBuilder::pax(const std::vector<std::pair<std::string, std::string>>& records,
                            const TarHeader& header) {
  raw({"PaxHeaders/x", 'x', pax_body(records), "", 0644});
  return raw(header);
}

TarBuilder& TarBuilder::pax_global(const std::vector<std::pair<std::string, std::string>>& records) {
  return raw({"GlobalHead/x", 'g', pax_body(records), "", 0644});
}

TarBuilder& TarBuilder::gnu_long_name(const std::string& long_name, TarHeader header) {
  TarHeader l{"././@LongLink", 'L', long_name + std::string(1, '\0'), "", 0644};
  out_ += header_block(l) + padded(l.data);
  // Cutting to 99 bytes leaves room for a NUL in the 100-byte field; the full name is carried only
  // by the preceding 'L' entry.
  header.name = long_name.substr(0, 99);
  return raw(header);
}

TarBuilder& TarBuilder::bytes(const std::string& raw_bytes) {
  out_ += raw_bytes;
  return *this;
}

std::string TarBuilder::tar() const { return out_ + std::string(1024, '\0'); }

std::string TarBuilder::tgz() const { return gzip(tar()); }

std::string gzip(const std::string& bytes) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // With room for the worst case, a single deflate call with Z_FINISH can take all input and end
  // the stream.
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string incompressible(size_t n) {
  std::string s(n, '\0');
  // The state must not start at zero, since shifts and XOR would keep it there for good.
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace fennrow::testing
