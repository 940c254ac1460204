// Extraction of the prompt library archive. Two passes: the listing pass
// reads the whole archive (so a corrupt or cut stream is found before
// anything is unpacked), applies the name and link tests to every member and
// sums what the members will take on disk; the unpacking pass creates the
// members in archive order, each checked once more against what the disk
// then holds. Members are created only through descriptors of directories
// resolved beneath the target directory without following links, so a link
// planted by one member never redirects a write.
//
// A regular member's data goes to a file in a scratch directory of our own
// at the top of the target directory and is moved to its name only when it
// is complete, so a run that is killed never leaves a cut file under a
// member's name. Symbolic links that resolve inside are remembered with the
// paths their resolution looked at; a later member re-checks only the links
// that looked at its own path or at a directory it creates.

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

#include "platform/archive_reader.h"
#include "platform/lock_file.h"
#include "platform/safe_tree.h"
#include "prompt_library/prompt_library.h"
#include "prompt_library/prompt_library_paths.h"

namespace fennrow {

namespace {

constexpr size_t kMaxLinkScanEntries = 100000;
/// Free space left on the target's file system beyond what the members take.
constexpr uint64_t kSpaceMargin = 64ull << 20;
/// Group and other may read and run what is unpacked, never write it; the
/// set-id and sticky bits go too.
constexpr unsigned kModeMask = 0755;
constexpr const char* kScratchPrefix = ".fennrow-unpack-";

const char* kind_word(MemberKind kind) {
  switch (kind) {
    case MemberKind::CharDevice:
      return "character device";
    case MemberKind::BlockDevice:
      return "block device";
    case MemberKind::Fifo:
      return "FIFO";
    case MemberKind::Socket:
      return "socket";
    default:
      return "unknown type";
  }
}

bool supported(MemberKind kind) {
  return kind == MemberKind::File || kind == MemberKind::Directory || kind == MemberKind::Symlink ||
         kind == MemberKind::HardLink;
}

PathComponents parent_of(const PathComponents& p) { return PathComponents(p.begin(), p.end() - 1); }

bool starts_with(const PathComponents& p, const PathComponents& prefix) {
  return p.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin());
}

std::string key_of(const PathComponents& p) {
  std::string k;
  for (const auto& c : p) k += (k.empty() ? "" : "/") + c;
  return k;
}

/// Bytes a file of `size` bytes takes in blocks of `block` bytes.
uint64_t in_blocks(uint64_t size, uint64_t block) { return (size / block + (size % block ? 1 : 0)) * block; }

/// Bytes a member takes on a file system with blocks of `block` bytes: its
/// data rounded up to whole blocks, and one block for anything else.
uint64_t footprint(const ArchiveMember& m, uint64_t block) {
  if (m.kind != MemberKind::File || m.size <= 0) return block;
  return in_blocks(static_cast<uint64_t>(m.size), block);
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

Error space_refusal(const std::string& name, uint64_t need, uint64_t available) {
  return Error(Error::Kind::Refusal, "Not enough free space to unpack the archive: its members up to " +
                                         name + " take " + megabytes(need) + " MB, and " +
                                         megabytes(available) +
                                         " MB are free where they are unpacked, of which " +
                                         megabytes(kSpaceMargin) + " MB are kept free");
}

/// A symbolic link in the tree that resolved inside when it was made, with
/// the paths (keys) that its resolution looked at.
struct TrackedLink {
  std::string target;
  std::string shown;  // member name, or the path for a link found on disk
  std::vector<std::string> seen;
  uint64_t order = 0;  // when it was first tracked: links are re-checked in this order
};

/// A directory whose mode and time are set once everything is unpacked, so
/// that a restrictive mode cannot lock the extraction out of it.
struct PendingDirectory {
  PathComponents path;
  std::pair<dev_t, ino_t> id;
  std::string shown;
  unsigned mode;
  bool has_mtime;
  struct timespec mtime;
};

/// One change the member about to be unpacked makes, as later lookups see
/// it: the entry at `path`, and the missing directories above it that are
/// created on the way.
struct PendingChange {
  PathComponents path;
  TreeNode node;
};

/// A tracked link's resolution once the pending change is made.
struct Relinked {
  std::string key;
  std::vector<std::string> seen;
};

/// The symbolic links in the tree that resolved inside, and which paths
/// each one's resolution looked at, so that a member that changes one of
/// those paths re-checks exactly the links it could turn.
class LinkTracker {
 public:
  /// Tracks (or tracks again, keeping its age) the link at `key`.
  void track(const std::string& key, TrackedLink link) {
    untrack(key);
    if (link.order == 0) link.order = ++count_;
    for (const auto& s : link.seen) watchers_[s].insert(key);
    links_.emplace(key, std::move(link));
  }

  void untrack(const std::string& key) {
    auto it = links_.find(key);
    if (it == links_.end()) return;
    for (const auto& s : it->second.seen) {
      auto w = watchers_.find(s);
      if (w == watchers_.end()) continue;
      w->second.erase(key);
      if (w->second.empty()) watchers_.erase(w);
    }
    links_.erase(it);
  }

  /// Whether some tracked link looked at `path`.
  bool watched(const std::string& path) const { return watchers_.count(path) != 0; }

  /// The tracked links that looked at any of `paths`, but the one at
  /// `except`, oldest first: the order in which they are re-checked.
  std::vector<std::string> watching(const std::vector<std::string>& paths, const std::string& except) const {
    std::set<std::string> affected;
    for (const std::string& path : paths) {
      auto w = watchers_.find(path);
      if (w != watchers_.end()) affected.insert(w->second.begin(), w->second.end());
    }
    affected.erase(except);
    std::vector<std::string> in_order(affected.begin(), affected.end());
    std::sort(in_order.begin(), in_order.end(),
              [&](const auto& a, const auto& b) { return links_.at(a).order < links_.at(b).order; });
    return in_order;
  }

  const TrackedLink& at(const std::string& key) const { return links_.at(key); }

  /// Records the paths the link at `key` looks at now.
  void relink(const std::string& key, std::vector<std::string> seen) {
    TrackedLink link = links_.at(key);
    link.seen = std::move(seen);
    track(key, std::move(link));
  }

 private:
  std::map<std::string, TrackedLink> links_;                         // by the link's path
  std::unordered_map<std::string, std::set<std::string>> watchers_;  // path looked at -> links
  uint64_t count_ = 0;
};

/// Where a member goes: its directory, open, its name there and what
/// stands at that name now.
struct Place {
  SafeDir parent;
  std::string leaf;
  EntryInfo current;
};

/// The PID in a scratch directory's name ("{prefix}{pid}-{random}"), when
/// it has one.
std::optional<long> scratch_owner(const std::string& name) {
  const char* first = name.data() + std::strlen(kScratchPrefix);
  const char* last = name.data() + name.size();
  long pid = 0;
  auto [end, ec] = std::from_chars(first, last, pid);
  if (ec != std::errc() || end == first || end == last || *end != '-') return std::nullopt;
  return pid;
}

/// A member that cannot be unpacked, for a reason that names no member.
[[noreturn]] void cannot_unpack(const std::string& name, const std::string& why) {
  throw Error("Cannot unpack " + name + ": " + why);
}

/// A refusal of the archive's content.
[[noreturn]] void refuse(const std::string& text) { throw Error(Error::Kind::Refusal, text); }

/// Our own directory at the top of the target directory for members' data
/// until it is complete, named with our PID. Removed when the extraction
/// ends; one left by a run that was killed is removed by the next, and one
/// whose run still lives is left alone.
class Scratch {
 public:
  explicit Scratch(const SafeDir& root) : root_(root) {
    remove_stale(root);
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
      throw Error("Cannot name a scratch directory", errno);
    name_ = kScratchPrefix + std::to_string(own_pid()) + "-";
    for (unsigned char b : bytes) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", b);
      name_ += hex;
    }
    root.make_dir(name_, 0700);
    dir_.emplace(root.open_beneath({name_}));
  }
  ~Scratch() {
    try {
      clear(*dir_);
    } catch (const Error&) {
      // Left for the next run, which removes it.
    }
    root_.remove_dir_if_possible(name_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& name() const { return name_; }
  UniqueFd create(const std::string& file) const { return dir_->create_file(file, 0600); }
  /// Moves the complete file to its place, replacing a non-directory there.
  void move(const std::string& file, const SafeDir& to, const std::string& leaf) const {
    dir_->rename(file, to, leaf);
  }

 private:
  static void clear(const SafeDir& dir) {
    for (const auto& n : dir.list(SIZE_MAX)) dir.remove_if_possible(n);
  }
  static void remove_stale(const SafeDir& root) {
    for (const auto& n : root.list(SIZE_MAX)) {
      if (n.rfind(kScratchPrefix, 0) != 0 || root.stat(n).kind != EntryInfo::Kind::Directory) continue;
      if (const auto pid = scratch_owner(n); pid && *pid != own_pid() && process_exists(*pid)) continue;
      clear(root.open_beneath({n}));
      root.remove_dir_if_possible(n);
    }
  }

  const SafeDir& root_;
  std::string name_;
  std::optional<SafeDir> dir_;
};

/// Writes a regular member's data into `fd` as plain data: the holes of a
/// sparse member are written as zeros, so the file takes the space that the
/// listing pass counted for it.
void write_member_data(ArchiveReader& reader, int fd, int64_t size) {
  reserve_length(fd, size);
  int64_t end = 0;
  reader.read_data([&](int64_t offset, const char* data, size_t n) {
    if (offset > end) write_zeros(fd, end, offset - end);
    write_at(fd, offset, data, n);
    end = std::max(end, offset + static_cast<int64_t>(n));
  });
  if (size > end) write_zeros(fd, end, size - end);
}

}  // namespace

struct PromptArchiveExtractor::Impl {
  int archive_fd;
  const SafeDir& root;
  std::string target_text;
  std::vector<PathComponents> anchors;
  PromptLibraryOptions options;
  LinkTracker links;
  std::vector<PendingDirectory> directories;
  std::optional<Scratch> scratch;
  std::map<size_t, UniqueFd> held;  // member index -> its complete data in the scratch directory
  std::vector<ArchiveMember> listed;
  bool listed_complete = true;
  bool all_held = true;
  std::optional<std::string> library;  // stored name of the first regular ".jsonl" member
  std::optional<SafeDir> cursor;       // the directory of the last lookup
  PathComponents cursor_path;

  Impl(int fd, const SafeDir& r, const std::filesystem::path& target_abs, const PromptLibraryOptions& o)
      : archive_fd(fd), root(r), target_text(normalize_lexically(target_abs.string())), options(o) {
    anchors.push_back(split_path(target_text));
    std::error_code ec;
    auto real = std::filesystem::canonical(target_abs, ec);
    if (!ec && real.string() != target_text) anchors.push_back(split_path(real.string()));
  }

  static std::string held_name(size_t index) {
    // Appended rather than "m" + to_string(): g++ 12 at -O3 takes the
    // latter for an overlapping copy (-Wrestrict, a false alarm).
    std::string name = "m";
    name += std::to_string(index);
    return name;
  }

  TreeNode disk_node(const PathComponents& p) {
    const PathComponents parent = parent_of(p);
    try {
      if (cursor && parent.size() == cursor_path.size() + 1 &&
          std::equal(cursor_path.begin(), cursor_path.end(), parent.begin())) {
        // One level down from the last lookup: a walk stays linear in depth.
        SafeDir next = cursor->open_beneath({parent.back()});
        cursor.reset();
        cursor.emplace(std::move(next));
        cursor_path = parent;
      } else if (!cursor || cursor_path != parent) {
        cursor.reset();
        cursor.emplace(root.open_beneath(parent));
        cursor_path = parent;
      }
      EntryInfo e = cursor->stat(p.back());
      switch (e.kind) {
        case EntryInfo::Kind::Missing:
          return {TreeNode::Kind::Missing, ""};
        case EntryInfo::Kind::Directory:
          return {TreeNode::Kind::Directory, ""};
        case EntryInfo::Kind::File:
          return {TreeNode::Kind::File, ""};
        case EntryInfo::Kind::Other:
          return {TreeNode::Kind::Other, ""};
        case EntryInfo::Kind::Symlink:
          return {TreeNode::Kind::Symlink, cursor->read_link(p.back())};
      }
    } catch (const Error& e) {
      cursor.reset();
      if (e.sys_errno() == ENOENT || e.sys_errno() == ENOTDIR) return {TreeNode::Kind::Missing, ""};
    }
    return {TreeNode::Kind::Unreadable, ""};
  }

  NodeLookup disk() {
    return [this](const PathComponents& p) { return disk_node(p); };
  }

  /// The tree as it will be once `change` is made: its entry, the
  /// directories created above it, nothing below it.
  NodeLookup with_change(const PendingChange& change) {
    return [this, &change](const PathComponents& p) -> TreeNode {
      if (p == change.path) return change.node;
      if (starts_with(p, change.path)) return {TreeNode::Kind::Missing, ""};
      TreeNode n = disk_node(p);
      if (n.kind == TreeNode::Kind::Missing && starts_with(change.path, p))
        n.kind = TreeNode::Kind::Directory;
      return n;
    };
  }

  Resolution resolve(const NodeLookup& lookup, const PathComponents& start, const std::string& path,
                     bool follow_last) {
    return resolve_beneath(lookup, start, path, follow_last, anchors);
  }

  /// Resolves a link's target from `dir`, noting the paths looked at.
  bool link_inside(const NodeLookup& lookup, const PathComponents& dir, const std::string& target,
                   std::vector<std::string>& seen) {
    seen.clear();
    const NodeLookup noting = [&](const PathComponents& p) {
      seen.push_back(key_of(p));
      return lookup(p);
    };
    return resolve(noting, dir, target, true).inside();
  }

  /// Where a member name or hard-link target, read from the target
  /// directory, lies on disk now.
  Resolution place_of(const std::string& name) {
    cursor.reset();
    return resolve(disk(), {}, path_beneath(target_text, name), false);
  }

  /// Symbolic links already in the tree that resolve inside it: a member
  /// must not turn them outward either.
  void track_existing_links() {
    std::vector<PathComponents> pending{{}};
    size_t seen = 0;
    while (!pending.empty() && seen < kMaxLinkScanEntries) {
      PathComponents dir = std::move(pending.back());
      pending.pop_back();
      try {
        SafeDir d = root.open_beneath(dir);
        for (auto& name : d.list(kMaxLinkScanEntries - seen)) {
          ++seen;
          PathComponents p = dir;
          p.push_back(name);
          EntryInfo e = d.stat(name);
          if (e.kind == EntryInfo::Kind::Directory) {
            if (!(dir.empty() && scratch && name == scratch->name())) pending.push_back(std::move(p));
          } else if (e.kind == EntryInfo::Kind::Symlink) {
            TrackedLink link{.target = d.read_link(name), .shown = key_of(p), .seen = {}};
            if (link_inside(disk(), dir, link.target, link.seen)) links.track(key_of(p), std::move(link));
          }
        }
      } catch (const Error&) {
        // A directory that cannot be read holds nothing we could break.
      }
    }
  }

  /// The tracked links that `change` could turn: those that looked at its
  /// path, or at a missing directory above it that it creates. Refuses
  /// `member_name` when one of them would then resolve outside; otherwise
  /// returns their new resolutions, for relink() once the change is made.
  std::vector<Relinked> recheck_links(const PendingChange& change, const std::string& member_name) {
    std::vector<std::string> looked_at = {key_of(change.path)};
    bool created = false;
    for (size_t n = 1; n < change.path.size(); ++n) {
      const PathComponents above(change.path.begin(), change.path.begin() + static_cast<long>(n));
      const std::string key = key_of(above);
      if (!links.watched(key)) continue;
      created = created || disk_node(above).kind == TreeNode::Kind::Missing;
      if (created) looked_at.push_back(key);
    }
    std::vector<Relinked> out;
    const NodeLookup lookup = with_change(change);
    for (const auto& key : links.watching(looked_at, key_of(change.path))) {
      const TrackedLink& link = links.at(key);
      Relinked r{.key = key, .seen = {}};
      if (!link_inside(lookup, parent_of(split_path(key)), link.target, r.seen))
        refuse(std::string(kLinkRefusal) + link.shown + " (redirected by " + member_name + ")");
      out.push_back(std::move(r));
    }
    return out;
  }

  void relink(std::vector<Relinked>& relinked) {
    for (auto& r : relinked) links.relink(r.key, std::move(r.seen));
  }

  void listing_pass(GrowingArchive* growing);
  /// Checks `name`, which takes the members up to it `need` bytes.
  using SpaceCheck = std::function<void(const std::string& name, uint64_t need)>;
  void list_members(GrowingArchive* growing, uint64_t block, const SpaceCheck& check_space);
  [[noreturn]] void refuse_space_of_complete(uint64_t available, uint64_t block);
  void unpack_pass();
  void unpack(size_t index, const ArchiveMember& m, ArchiveReader* data);
  Resolution hard_link_source(const ArchiveMember& m, const std::string& name);
  void unpack_directory(const Place& place, const PathComponents& path, const ArchiveMember& m,
                        const std::string& name);
  void unpack_file(const Place& place, size_t index, const ArchiveMember& m, ArchiveReader* data);
  void unpack_symlink(const Place& place, const ArchiveMember& m);
  void unpack_hard_link(const Place& place, const Resolution& source, const std::string& name);
  void apply_directories(bool strict);
};

void PromptArchiveExtractor::Impl::listing_pass(GrowingArchive* growing) {
  scratch.emplace(root);
  const SafeDir::Space space = root.space();
  // While the archive still grows, the space it will take is not free for
  // the members. Each member is counted against the size the archive is
  // known to reach; once it is complete (at the end of the listing, or at
  // its first failure), all of them against its complete size, so that the
  // refusal is the one a listing of the complete archive gives: at the first
  // member that does not fit.
  const uint64_t archive_at_start = growing ? in_blocks(growing->known_size(), space.block) : 0;
  const auto available = [&](uint64_t archive_size) {
    const uint64_t grown = in_blocks(archive_size, space.block) - archive_at_start;
    return space.available > grown ? space.available - grown : 0;
  };
  uint64_t need = 0;  // what the members whose space was counted take
  bool settled = false;
  const auto refuse_if_complete_overflows = [&](uint64_t with) {
    settled = true;
    const uint64_t left = available(growing->complete_size());
    if (saturating_add(with, kSpaceMargin) > left) refuse_space_of_complete(left, space.block);
  };
  try {
    list_members(growing, space.block, [&](const std::string& name, uint64_t with_member) {
      // Refused at the first member that no longer fits, before its data is
      // read: a small archive that would expand without end is not inflated.
      if (saturating_add(with_member, kSpaceMargin) > available(growing ? growing->known_size() : 0)) {
        if (!growing) throw space_refusal(name, with_member, space.available);
        refuse_if_complete_overflows(with_member);
      }
      need = with_member;
    });
  } catch (...) {
    if (growing && !settled) refuse_if_complete_overflows(need);
    throw;
  }
  if (growing) refuse_if_complete_overflows(need);
}

void PromptArchiveExtractor::Impl::list_members(GrowingArchive* growing, uint64_t block,
                                                const SpaceCheck& check_space) {
  uint64_t need = 0;
  ArchiveGrowth growth;
  if (growing) growth = [growing](int64_t offset, size_t want) { return growing->wait(offset, want); };
  ArchiveReader reader(archive_fd, std::move(growth));
  ArchiveMember m;
  for (size_t index = 0; reader.next(m); ++index) {
    if (auto refusal = check_listed_member(target_text, m)) refuse(*refusal);
    const std::string name = member_display_name(m);
    if (!supported(m.kind))
      refuse("Unsupported member type in tar file: " + name + " (" + kind_word(m.kind) + ")");
    if (!library && m.kind == MemberKind::File && m.name.ends_with(".jsonl")) library = m.name;
    need = saturating_add(need, footprint(m, block));
    check_space(name, need);
    if (m.kind == MemberKind::File && held.size() < options.max_held_files) {
      try {
        UniqueFd fd = scratch->create(held_name(index));
        write_member_data(reader, fd.get(), m.size);
        held.emplace(index, std::move(fd));
      } catch (const Error& e) {
        if (e.kind() != Error::Kind::System) throw;  // the archive reader's own failure
        cannot_unpack(name, e.what());
      }
    } else {
      if (m.kind == MemberKind::File) all_held = false;
      reader.skip_data();
    }
    if (listed_complete && listed.size() < options.max_listed_members) {
      listed.push_back(m);
    } else if (listed_complete) {
      listed_complete = false;
      listed.clear();
    }
  }
  reader.finish();
}

/// The complete archive's members do not fit in `available` bytes: refuses
/// it at the first member that does not, as a listing of the complete
/// archive would have.
void PromptArchiveExtractor::Impl::refuse_space_of_complete(uint64_t available, uint64_t block) {
  ArchiveReader reader(archive_fd);
  ArchiveMember m;
  uint64_t need = 0;
  while (reader.next(m)) {
    need = saturating_add(need, footprint(m, block));
    if (saturating_add(need, kSpaceMargin) > available)
      throw space_refusal(member_display_name(m), need, available);
    reader.skip_data();
  }
  throw space_refusal(member_display_name(m), need, available);
}

void PromptArchiveExtractor::Impl::unpack_pass() {
  track_existing_links();
  if (listed_complete && all_held) {
    for (size_t i = 0; i < listed.size(); ++i) unpack(i, listed[i], nullptr);
    return;
  }
  ArchiveReader reader(archive_fd);
  ArchiveMember m;
  for (size_t index = 0; reader.next(m); ++index) {
    const bool streams = m.kind == MemberKind::File && !held.count(index);
    unpack(index, m, streams ? &reader : nullptr);
    if (!streams) reader.skip_data();
  }
}

void PromptArchiveExtractor::Impl::unpack(size_t index, const ArchiveMember& m, ArchiveReader* data) {
  const std::string name = member_display_name(m);
  const Resolution dest = place_of(name);
  if (!dest.inside()) refuse(std::string(kTraversalRefusal) + name);
  const PathComponents parent_path = parent_of(dest.path);

  PendingChange change{dest.path, {TreeNode::Kind::File, ""}};
  if (m.kind == MemberKind::Directory) change.node.kind = TreeNode::Kind::Directory;
  if (m.kind == MemberKind::Symlink) change.node = {TreeNode::Kind::Symlink, m.link_target};

  TrackedLink own{.target = m.link_target, .shown = name, .seen = {}};
  Resolution source;  // a hard link's member
  if (m.kind == MemberKind::Symlink &&
      !link_inside(with_change(change), parent_path, m.link_target, own.seen))
    refuse(std::string(kLinkRefusal) + name);
  if (m.kind == MemberKind::HardLink) source = hard_link_source(m, name);

  const TreeNode existing = disk_node(dest.path);
  if (existing.kind == TreeNode::Kind::Directory && m.kind != MemberKind::Directory)
    cannot_unpack(name, "a directory stands in its place");
  if (existing.kind == TreeNode::Kind::Unreadable) cannot_unpack(name, "its place cannot be examined");
  std::vector<Relinked> relinked = recheck_links(change, name);

  try {
    SafeDir parent = root.open_beneath(parent_path, true);
    const EntryInfo current = parent.stat(dest.path.back());
    const Place place{.parent = std::move(parent), .leaf = dest.path.back(), .current = current};
    switch (m.kind) {
      case MemberKind::Directory:
        unpack_directory(place, dest.path, m, name);
        break;
      case MemberKind::File:
        unpack_file(place, index, m, data);
        break;
      case MemberKind::Symlink:
        unpack_symlink(place, m);
        break;
      case MemberKind::HardLink:
        unpack_hard_link(place, source, name);
        break;
      default:
        cannot_unpack(name, kind_word(m.kind));
    }
  } catch (const Error& e) {
    // A failed system call is told with the member's name; a refusal, the
    // archive's own error or a failure that names the member keeps its text.
    if (e.kind() != Error::Kind::System) throw;
    cannot_unpack(name, e.what());
  }
  const std::string key = key_of(dest.path);
  if (existing.kind == TreeNode::Kind::Symlink) links.untrack(key);
  relink(relinked);
  if (m.kind == MemberKind::Symlink) links.track(key, std::move(own));
}

Resolution PromptArchiveExtractor::Impl::hard_link_source(const ArchiveMember& m, const std::string& name) {
  Resolution source = place_of(m.link_target);
  if (!source.inside()) refuse(std::string(kLinkRefusal) + name);
  const TreeNode s = disk_node(source.path);
  if (s.kind == TreeNode::Kind::Symlink) refuse("Hard link to a symbolic link in tar file: " + name);
  if (s.kind == TreeNode::Kind::Missing)
    cannot_unpack(name, "its link target " + m.link_target + " does not exist");
  if (s.kind != TreeNode::Kind::File)
    cannot_unpack(name, "its link target " + m.link_target + " is not a regular file");
  return source;
}

void PromptArchiveExtractor::Impl::unpack_directory(const Place& place, const PathComponents& path,
                                                    const ArchiveMember& m, const std::string& name) {
  if (place.current.kind != EntryInfo::Kind::Directory) {
    if (place.current.kind != EntryInfo::Kind::Missing) place.parent.remove(place.leaf);
    place.parent.make_dir(place.leaf, 0700);
  }
  UniqueFd dir = place.parent.open_directory(place.leaf);
  const auto id = identity(dir.get());
  PendingDirectory pending{path, id, name, m.mode & kModeMask, m.has_mtime, m.mtime};
  auto same = std::find_if(directories.begin(), directories.end(), [&](const auto& d) { return d.id == id; });
  if (same == directories.end())
    directories.push_back(std::move(pending));
  else
    *same = std::move(pending);
}

void PromptArchiveExtractor::Impl::unpack_file(const Place& place, size_t index, const ArchiveMember& m,
                                               ArchiveReader* data) {
  std::string file = held_name(index);
  UniqueFd fd;
  if (auto it = held.find(index); it != held.end()) {
    fd = std::move(it->second);
    held.erase(it);
  } else {
    file = "s" + std::to_string(index);
    fd = scratch->create(file);
    if (data) write_member_data(*data, fd.get(), m.size);
  }
  set_mode(fd.get(), m.mode & kModeMask);
  if (m.has_mtime) set_mtime(fd.get(), m.mtime);
  scratch->move(file, place.parent, place.leaf);
}

void PromptArchiveExtractor::Impl::unpack_symlink(const Place& place, const ArchiveMember& m) {
  if (place.current.kind != EntryInfo::Kind::Missing) place.parent.remove(place.leaf);
  place.parent.make_symlink(place.leaf, m.link_target);
}

void PromptArchiveExtractor::Impl::unpack_hard_link(const Place& place, const Resolution& source,
                                                    const std::string& name) {
  const SafeDir from = root.open_beneath(parent_of(source.path));
  const EntryInfo s = from.stat(source.path.back());
  if (s.kind != EntryInfo::Kind::File) cannot_unpack(name, "its link target changed while unpacking");
  const EntryInfo& current = place.current;
  if (current.kind == EntryInfo::Kind::File && current.dev == s.dev && current.ino == s.ino) return;
  if (current.kind != EntryInfo::Kind::Missing) place.parent.remove(place.leaf);
  place.parent.hard_link(from, source.path.back(), place.leaf);
}

void PromptArchiveExtractor::Impl::apply_directories(bool strict) {
  // Deepest first, so that a parent's mode never stands in a child's way.
  std::stable_sort(directories.begin(), directories.end(),
                   [](const auto& a, const auto& b) { return a.path.size() > b.path.size(); });
  for (const auto& d : directories) {
    try {
      const SafeDir parent = root.open_beneath(parent_of(d.path));
      UniqueFd fd = parent.open_directory(d.path.back());
      if (identity(fd.get()) != d.id) continue;  // no longer the directory that was unpacked
      set_mode(fd.get(), d.mode);
      if (d.has_mtime) set_mtime(fd.get(), d.mtime);
    } catch (const Error& e) {
      if (strict) cannot_unpack(d.shown, e.what());
    }
  }
  directories.clear();
}

PromptArchiveExtractor::PromptArchiveExtractor(int archive_fd, const SafeDir& root,
                                               const std::filesystem::path& target_abs,
                                               const PromptLibraryOptions& options)
    : impl_(std::make_unique<Impl>(archive_fd, root, target_abs, options)) {}

PromptArchiveExtractor::~PromptArchiveExtractor() = default;

std::optional<std::string> PromptArchiveExtractor::extract() {
  list();
  return unpack();
}

void PromptArchiveExtractor::list(GrowingArchive* growing) { impl_->listing_pass(growing); }

std::optional<std::string> PromptArchiveExtractor::unpack() {
  try {
    impl_->unpack_pass();
  } catch (...) {
    impl_->apply_directories(false);  // what was unpacked stays, with its recorded modes
    throw;
  }
  impl_->apply_directories(true);
  impl_->held.clear();
  impl_->scratch.reset();
  // The library member, noted by the listing pass.
  return impl_->library;
}

bool PromptArchiveExtractor::move_library_member(const std::string& name) {
  Impl& im = *impl_;
  const Resolution from = im.place_of(name);
  if (!from.inside() || im.disk_node(from.path).kind != TreeNode::Kind::File) return false;
  const PathComponents to{kPromptLibraryFile};
  if (from.path == to) return true;
  if (im.disk_node(to).kind == TreeNode::Kind::Symlink)
    im.recheck_links({to, {TreeNode::Kind::File, ""}}, name);
  try {
    im.root.open_beneath(parent_of(from.path)).rename(from.path.back(), im.root, kPromptLibraryFile);
  } catch (const Error& e) {
    throw Error("Cannot move " + name + " to " + kPromptLibraryFile + ": " + e.what());
  }
  return true;
}

}  // namespace fennrow
