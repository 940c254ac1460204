// Extraction of the prompt library archive. Two passes: the listing pass
// reads the whole archive (so a corrupt or cut stream is found before
// anything is unpacked) and applies the name and link tests to every member;
// the unpacking pass creates the members in archive order, each checked once
// more against what the disk then holds. Members are created only through
// descriptors of directories resolved beneath the target directory without
// following links, so a link planted by one member never redirects a write.

#include <algorithm>
#include <cerrno>
#include <map>

#include "configure/prompt_library.h"
#include "configure/prompt_library_paths.h"
#include "platform/archive_reader.h"
#include "platform/safe_tree.h"

namespace fennrow {

namespace {

// Bounds the scan for links that stood in the tree before unpacking, so a huge directory cannot
// hold up the run.
constexpr size_t kMaxLinkScanEntries = 100000;

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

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

// The kinds unpack has a branch for; the listing pass stops at any other before something is
// unpacked.
bool supported(MemberKind kind) {
  return kind == MemberKind::File || kind == MemberKind::Directory || kind == MemberKind::Symlink ||
         kind == MemberKind::HardLink;
}

// Needs at least one component. {a, b} gives {a}, and {a} gives the empty path, which stands for
// the target directory itself.
PathComponents parent_of(const PathComponents& p) { return PathComponents(p.begin(), p.end() - 1); }

// True only for paths strictly below the prefix: {a, b} starts with {a}, but {a} does not.
bool starts_with(const PathComponents& p, const PathComponents& prefix) {
  return p.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin());
}

/// A symbolic link in the tree that resolved inside when it was made.
struct TrackedLink {
  PathComponents path;  // physical
  // The text as stored in the link, kept so that the link can be resolved again after each change
  // that might redirect it.
  std::string target;
  std::string shown;  // member name, or the path for a link found on disk
};

/// A directory whose mode and time are set once everything is unpacked, so
/// that a restrictive mode cannot lock the extraction out of it.
struct PendingDirectory {
  PathComponents path;
  // Device and inode, by which apply_directories tells whether the path still leads to the
  // directory that was unpacked.
  std::pair<dev_t, ino_t> id;
  std::string shown;
  unsigned mode;
  bool has_mtime;
  struct timespec mtime;
};

/// One change the member about to be unpacked makes, as later lookups see it.
struct PendingChange {
  PathComponents path;
  TreeNode node;
};

[[noreturn]] void cannot_unpack(const std::string& name, const std::string& why) {
  throw Error("Cannot unpack " + name + ": " + why);
}

}  // namespace

// State shared by the two passes. The listing pass fills held, listed and library; the unpacking
// pass uses them up and keeps links and directories current, from which later members are checked
// and the final modes are set.
struct PromptArchiveExtractor::Impl {
  int archive_fd;
  // Only a reference, so the SafeDir must outlive the extractor.
  const SafeDir& root;
  std::string target_text;
  // The target directory as given and, where it differs, in canonical form. Every resolve gets
  // them, so both spellings of the directory are known to it.
  std::vector<PathComponents> anchors;
  PromptLibraryOptions options;
  std::vector<TrackedLink> links;
  std::vector<PendingDirectory> directories;
  std::map<size_t, UniqueFd> held;  // member index -> unnamed file with its data
  std::vector<ArchiveMember> listed;
  // False once the archive has more members than may be listed; `listed` is then empty and the
  // unpacking pass reads the headers again.
  bool listed_complete = true;
  // False once a regular file's data was skipped in the listing pass, which makes a second read of
  // the archive necessary.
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

  // Tells what stands at a physical path, without following a link there. Absent parents count as
  // Missing; other failures give Unreadable, so that callers can refuse instead of taking the
  // place for free.
  TreeNode disk_node(const PathComponents& p) {
    const PathComponents parent = parent_of(p);
    try {
      // With the cursor at {a}, a lookup of {a, b, c} opens only b beneath it instead of walking
      // again from the root.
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
    } catch (const SystemError& e) {
      // A failed open can leave cursor_path naming a directory the cursor does not stand on, so
      // the cursor is dropped and the next lookup starts from the root.
      cursor.reset();
      if (e.code() == ENOENT || e.code() == ENOTDIR) return {TreeNode::Kind::Missing, ""};
    }
    return {TreeNode::Kind::Unreadable, ""};
  }

  NodeLookup disk() {
    return [this](const PathComponents& p) { return disk_node(p); };
  }

  // The tree as it will look once the change is made. The change is held by reference and must
  // outlive the returned lookup.
  NodeLookup with_change(const PendingChange& change) {
    return [this, &change](const PathComponents& p) -> TreeNode {
      if (p == change.path) return change.node;
      // A file or link has nothing physically below it, and a directory put in a link's place
      // starts empty, so deeper paths count as missing.
      if (starts_with(p, change.path)) return {TreeNode::Kind::Missing, ""};
      return disk_node(p);
    };
  }

  // follow_last is false for a place to be written or moved, where a link itself is meant, and
  // true for a link's target, where its final destination counts.
  Resolution resolve(const NodeLookup& lookup, const PathComponents& start, const std::string& path,
                     bool follow_last) {
    return resolve_beneath(lookup, start, path, follow_last, anchors);
  }

  /// Symbolic links already in the tree that resolve inside it: a member
  /// must not turn them outward either.
  void track_existing_links() {
    // Starts with one empty path, the target directory; subdirectories are added as they are
    // found, and links are not entered.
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
            pending.push_back(std::move(p));
          } else if (e.kind == EntryInfo::Kind::Symlink) {
            std::string target = d.read_link(name);
            // A link that already leads outside is left out, or check_links_after would blame a
            // member for something it did not change.
            if (resolve(disk(), dir, target, true).inside()) {
              std::string shown;
              for (const auto& c : p) shown += (shown.empty() ? "" : "/") + c;
              links.push_back({std::move(p), std::move(target), std::move(shown)});
            }
          }
        }
      } catch (const SystemError&) {
        // A directory that cannot be read holds nothing we could break.
      }
    }
  }

  /// Refuses `member_name` when the change would turn a tracked link outward.
  void check_links_after(const PendingChange& change, const std::string& member_name) {
    const NodeLookup lookup = with_change(change);
    for (const auto& link : links) {
      // The link at the changed path is itself being replaced, so its old target no longer
      // matters.
      if (link.path == change.path) continue;
      if (!resolve(lookup, parent_of(link.path), link.target, true).inside())
        throw Error(std::string(kLinkRefusal) + link.shown + " (redirected by " + member_name + ")");
    }
  }

  void listing_pass();
  void unpack_pass();
  void unpack(size_t index, const ArchiveMember& m, ArchiveReader* data);
  void apply_directories(bool strict);
};

// Reads every member once and throws on the first refusal or read error. File data goes into
// unnamed files, so until this pass succeeds no member has a name in the target directory.
void PromptArchiveExtractor::Impl::listing_pass() {
  ArchiveReader reader(archive_fd);
  ArchiveMember m;
  bool can_hold = true;
  for (size_t index = 0; reader.next(m); ++index) {
    if (auto refusal = check_listed_member(target_text, m)) throw Error(*refusal);
    const std::string name = member_display_name(m);
    if (!supported(m.kind))
      throw Error("Unsupported member type in tar file: " + name + " (" + kind_word(m.kind) + ")");
    // The first match stays; later ".jsonl" files do not replace it. The stored name is kept, and
    // move_library_member resolves it again on disk.
    if (!library && m.kind == MemberKind::File && ends_with(m.name, ".jsonl")) library = m.name;
    if (m.kind == MemberKind::File) {
      UniqueFd fd;
      // Each held file keeps a descriptor open, hence the limit. Files beyond it are read past
      // here and streamed in the second pass.
      if (can_hold && held.size() < options.max_held_files) {
        try {
          fd = root.create_unnamed(0600);
        } catch (const SystemError&) {
          can_hold = false;  // the file system has no unnamed files: read the archive twice
        }
      }
      if (fd) {
        try {
          reader.read_data(
              [&](int64_t offset, const char* data, size_t size) { write_at(fd.get(), offset, data, size); });
          // Data arrives with offsets, so a hole at the end causes no write. A member of 4096
          // bytes whose only data is 512 bytes at offset 0 gets its full length here.
          set_length(fd.get(), m.size);
        } catch (const SystemError& e) {
          cannot_unpack(name, e.what());
        }
        // The key is the member's position in the archive; unpack_pass counts in the same way, so
        // names that occur twice stay apart.
        held.emplace(index, std::move(fd));
      } else {
        all_held = false;
        reader.skip_data();
      }
    } else {
      reader.skip_data();
    }
    if (listed_complete && listed.size() < options.max_listed_members) {
      listed.push_back(m);
    } else if (listed_complete) {
      // With a limit of 2, the third member lands here: the list is given up whole, since a
      // partial one could not drive the unpacking. Data already held stays in use.
      listed_complete = false;
      listed.clear();
    }
  }
  reader.finish();
}

void PromptArchiveExtractor::Impl::unpack_pass() {
  // Must come before the first member is unpacked, while the tree still shows where its own links
  // lead.
  track_existing_links();
  // Only with every header and all file data at hand can the archive be left unread the second
  // time.
  if (listed_complete && all_held) {
    for (size_t i = 0; i < listed.size(); ++i) unpack(i, listed[i], nullptr);
    return;
  }
  ArchiveReader reader(archive_fd);
  ArchiveMember m;
  for (size_t index = 0; reader.next(m); ++index) {
    const bool streams = m.kind == MemberKind::File && !held.count(index);
    unpack(index, m, streams ? &reader : nullptr);
    // A streamed member's data is consumed inside unpack; for the rest the reader has to be moved
    // on here.
    if (!streams) reader.skip_data();
  }
}

// Places one member. Names, link targets and the effect on tracked links are checked first, and
// only then is the disk changed. `data` is null unless the member's content must be read from the
// archive now.
void PromptArchiveExtractor::Impl::unpack(size_t index, const ArchiveMember& m, ArchiveReader* data) {
  const std::string name = member_display_name(m);
  // The previous member may have replaced a directory on the cursor's path, so lookups start
  // afresh.
  cursor.reset();
  // The last component is not followed: a link standing at the member's place is replaced, not
  // written through.
  const Resolution dest = resolve(disk(), {}, name, false);
  if (!dest.inside()) throw Error(std::string(kTraversalRefusal) + name);
  const PathComponents parent_path = parent_of(dest.path);
  const std::string& leaf = dest.path.back();
  const TreeNode existing = disk_node(dest.path);

  // File is the right kind for hard links too, since their source must be a regular file.
  PendingChange change{dest.path, {TreeNode::Kind::File, ""}};
  if (m.kind == MemberKind::Directory) change.node.kind = TreeNode::Kind::Directory;
  if (m.kind == MemberKind::Symlink) change.node = {TreeNode::Kind::Symlink, m.link_target};

  Resolution source;  // a hard link's member
  if (m.kind == MemberKind::Symlink) {
    // The link is judged as though it already existed, from the directory it will stand in,
    // because its target may pass through the link itself.
    if (!resolve(with_change(change), parent_path, m.link_target, true).inside())
      throw Error(std::string(kLinkRefusal) + name);
  } else if (m.kind == MemberKind::HardLink) {
    // A hard link names its source from the top of the archive, not from its own directory: for
    // member a/b with target a/c the source is a/c, not a/a/c.
    source = resolve(disk(), {}, m.link_target, false);
    if (!source.inside()) throw Error(std::string(kLinkRefusal) + name);
    const TreeNode s = disk_node(source.path);
    if (s.kind == TreeNode::Kind::Symlink) throw Error("Hard link to a symbolic link in tar file: " + name);
    if (s.kind == TreeNode::Kind::Missing)
      cannot_unpack(name, "its link target " + m.link_target + " does not exist");
    if (s.kind != TreeNode::Kind::File)
      cannot_unpack(name, "its link target " + m.link_target + " is not a regular file");
  }
  // Replacing a directory could discard a whole subtree, so only a directory member may meet one,
  // and that one is reused.
  if (existing.kind == TreeNode::Kind::Directory && m.kind != MemberKind::Directory)
    cannot_unpack(name, "a directory stands in its place");
  if (existing.kind == TreeNode::Kind::Unreadable) cannot_unpack(name, "its place cannot be examined");
  // Tracked links can be redirected only when a link appears or an existing one goes away; other
  // members skip this walk over all of them.
  if (m.kind == MemberKind::Symlink || existing.kind == TreeNode::Kind::Symlink)
    check_links_after(change, name);

  try {
    const SafeDir parent = root.open_beneath(parent_path, true);
    // Looked at again through the descriptor that the changes below go through, so the decision to
    // remove rests on that directory.
    const EntryInfo current = parent.stat(leaf);
    const bool occupied = current.kind != EntryInfo::Kind::Missing;
    switch (m.kind) {
      case MemberKind::Directory: {
        if (current.kind != EntryInfo::Kind::Directory) {
          if (occupied) parent.remove(leaf);
          parent.make_dir(leaf, 0700);
        }
        UniqueFd dir = parent.open_directory(leaf);
        auto id = identity(dir.get());
        PendingDirectory pending{dest.path, id, name, m.mode & 0777u, m.has_mtime, m.mtime};
        // An archive may list a directory more than once, even under different names. Matching by
        // identity keeps one entry, and the last one's mode and time win.
        auto same =
            std::find_if(directories.begin(), directories.end(), [&](const auto& d) { return d.id == id; });
        if (same == directories.end())
          directories.push_back(std::move(pending));
        else
          *same = std::move(pending);
        break;
      }
      case MemberKind::File: {
        auto it = held.find(index);
        if (it != held.end()) {
          // Mode and time are set while the file has no name, so it appears in the tree already
          // finished.
          set_mode(it->second.get(), m.mode & 0777u);
          if (m.has_mtime) set_mtime(it->second.get(), m.mtime);
          if (occupied) parent.remove(leaf);
          parent.link_unnamed(it->second, leaf);
          held.erase(it);
        } else {
          if (occupied) parent.remove(leaf);
          UniqueFd fd = parent.create_file(leaf, 0600);
          if (data)
            data->read_data([&](int64_t offset, const char* bytes, size_t size) {
              write_at(fd.get(), offset, bytes, size);
            });
          set_length(fd.get(), m.size);
          set_mode(fd.get(), m.mode & 0777u);
          // The time comes last, as each write or change of length would set it anew.
          if (m.has_mtime) set_mtime(fd.get(), m.mtime);
        }
        break;
      }
      case MemberKind::Symlink:
        if (occupied) parent.remove(leaf);
        parent.make_symlink(leaf, m.link_target);
        break;
      case MemberKind::HardLink: {
        const SafeDir from = root.open_beneath(parent_of(source.path));
        const EntryInfo s = from.stat(source.path.back());
        if (s.kind != EntryInfo::Kind::File) cannot_unpack(name, "its link target changed while unpacking");
        // Both names already lead to the same file. Without this stop, a member that links to
        // itself would have its only name removed before the link is made.
        if (current.kind == EntryInfo::Kind::File && current.dev == s.dev && current.ino == s.ino) break;
        if (occupied) parent.remove(leaf);
        parent.hard_link(from, source.path.back(), leaf);
        break;
      }
      default:
        cannot_unpack(name, kind_word(m.kind));
    }
    // The replaced link is forgotten before a new one is recorded below; the other way round, a
    // link replacing a link would lose its own entry.
    if (current.kind == EntryInfo::Kind::Symlink)
      links.erase(
          std::remove_if(links.begin(), links.end(), [&](const auto& l) { return l.path == dest.path; }),
          links.end());
    if (m.kind == MemberKind::Symlink) links.push_back({dest.path, m.link_target, name});
  } catch (const SystemError& e) {
    cannot_unpack(name, e.what());
  }
}

// With strict false, used after a failed unpacking, errors are passed over so that the first
// failure is the one reported; with strict true they throw.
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
    } catch (const SystemError& e) {
      if (strict) cannot_unpack(d.shown, e.what());
    }
  }
  directories.clear();
}

PromptArchiveExtractor::PromptArchiveExtractor(int archive_fd, const SafeDir& root,
                                               const std::filesystem::path& target_abs,
                                               const PromptLibraryOptions& options)
    : impl_(std::make_unique<Impl>(archive_fd, root, target_abs, options)) {}

// Defaulted here because destroying the unique_ptr needs the complete Impl.
PromptArchiveExtractor::~PromptArchiveExtractor() = default;

// Runs the passes in their fixed order and returns the library's stored name, or nothing when no
// regular ".jsonl" member was listed. Call it once, before move_library_member.
std::optional<std::string> PromptArchiveExtractor::extract() {
  impl_->listing_pass();
  try {
    impl_->unpack_pass();
  } catch (...) {
    impl_->apply_directories(false);  // what was unpacked stays, with its recorded modes
    throw;
  }
  impl_->apply_directories(true);
  impl_->held.clear();
  // The library member, noted by the listing pass.
  return impl_->library;
}

// Gives the member the library's final name. False means the name no longer leads to a regular
// file inside the tree, for instance because a later member replaced it; true covers a file
// already in place. A failing rename throws.
bool PromptArchiveExtractor::move_library_member(const std::string& name) {
  Impl& im = *impl_;
  im.cursor.reset();
  const Resolution from = im.resolve(im.disk(), {}, name, false);
  if (!from.inside() || im.disk_node(from.path).kind != TreeNode::Kind::File) return false;
  const PathComponents to{kPromptLibraryFile};
  if (from.path == to) return true;
  // The rename would replace a link at the destination, so the links that pass through it are
  // checked first, as for an unpacked member.
  if (im.disk_node(to).kind == TreeNode::Kind::Symlink)
    im.check_links_after({to, {TreeNode::Kind::File, ""}}, name);
  try {
    im.root.open_beneath(parent_of(from.path)).rename(from.path.back(), im.root, kPromptLibraryFile);
  } catch (const SystemError& e) {
    throw Error("Cannot move " + name + " to " + kPromptLibraryFile + ": " + e.what());
  }
  return true;
}

}  // namespace fennrow
