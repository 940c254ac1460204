#pragma once

// Builds small tar archives header by header, so tests can make hostile
// ones that no well-behaved writer would produce (climbing names, prefix
// fields, pax and GNU extensions, devices, lying sizes).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fennrow::testing {

inline constexpr int64_t kStamp = 1700000000;

struct TarHeader {
  TarHeader(std::string n, char t = '0', std::string d = "", std::string l = "", unsigned m = 0644,
            int64_t time = kStamp, std::string p = "", int64_t recorded_size = -1)
      : name(std::move(n)),
        type(t),
        data(std::move(d)),
        link(std::move(l)),
        mode(m),
        mtime(time),
        prefix(std::move(p)),
        size(recorded_size) {}
  std::string name;
  char type = '0';
  std::string data;
  std::string link;
  unsigned mode = 0644;
  int64_t mtime = kStamp;
  std::string prefix;  // the ustar prefix field
  int64_t size = -1;   // the recorded size; -1 means data.size()
};

class TarBuilder {
 public:
  TarBuilder& file(const std::string& name, const std::string& data, unsigned mode = 0644);
  TarBuilder& dir(const std::string& name, unsigned mode = 0755);
  TarBuilder& symlink(const std::string& name, const std::string& target);
  TarBuilder& hardlink(const std::string& name, const std::string& target);
  /// Any header, written as given (data padded to whole blocks).
  TarBuilder& raw(const TarHeader& header);
  /// A pax extended header ('x') with these records, then `header`.
  TarBuilder& pax(const std::vector<std::pair<std::string, std::string>>& records, const TarHeader& header);
  /// A pax global header ('g') with these records.
  TarBuilder& pax_global(const std::vector<std::pair<std::string, std::string>>& records);
  /// A GNU long name ('L') carrying `long_name`, then `header` with its name cut to 99 bytes.
  TarBuilder& gnu_long_name(const std::string& long_name, TarHeader header);
  /// Appends bytes as they are (for truncated archives).
  TarBuilder& bytes(const std::string& raw_bytes);

  /// The archive with its two end blocks.
  std::string tar() const;
  /// The archive, gzip-compressed.
  std::string tgz() const;

 private:
  std::string out_;
};

/// gzip-compresses bytes (one member, with header and trailer).
std::string gzip(const std::string& bytes);

/// n bytes that deflate cannot shrink (a fixed xorshift sequence), for
/// archives whose compressed size must stay close to their data's.
std::string incompressible(size_t n);

}  // namespace fennrow::testing
