#pragma once

// Path rules of the prompt library extraction, free of any disk access: the
// lexical checks of the listing pass, and a resolver that walks a member's
// path or a link's target through a tree it is shown one entry at a time.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/archive_reader.h"

namespace fennrow {

inline constexpr std::string_view kTraversalRefusal = "Attempted path traversal in tar file: ";
inline constexpr std::string_view kAbsoluteRefusal = "Absolute path in tar file: ";
inline constexpr std::string_view kLinkRefusal = "Symlink points outside target directory: ";

using PathComponents = std::vector<std::string>;

/// Splits at "/" and drops empty and "." components (".." stays).
PathComponents split_path(std::string_view path);

/// Lexical normalisation of an absolute path: repeated separators collapse,
/// "." components go, each ".." removes the component before it.
std::string normalize_lexically(std::string_view absolute_path);

/// A member's name as messages show it: a directory's without trailing "/".
std::string member_display_name(const ArchiveMember& member);

/// The three tests of the listing pass, in their order: the refusal text
/// (with the member's name) of the first that fails, or nothing.
/// `target_abs` is the target directory's absolute, normalised path.
std::optional<std::string> check_listed_member(const std::string& target_abs, const ArchiveMember& member);

/// The part of a relative member name (or hard-link target), read from the
/// target directory, that lies beneath it. A name whose lexical walk leaves
/// the target directory and comes back into it (as "../prompts/x" does from
/// "/w/prompts") is taken from its last return on, since the directories
/// above the target are not part of the extraction; any other name, and an
/// absolute one, comes back unchanged.
std::string path_beneath(const std::string& target_abs, std::string_view name);

/// One entry of a tree, as the resolver sees it.
struct TreeNode {
  enum class Kind { Missing, Directory, File, Symlink, Other, Unreadable };
  Kind kind = Kind::Missing;
  std::string link_target;  // for Symlink
};

/// Looks up the entry at a path of plain names below the root; the
/// resolver only asks for paths whose parents it found to be directories.
using NodeLookup = std::function<TreeNode(const PathComponents&)>;

struct Resolution {
  enum class Status { Inside, Root, Outside, Unresolvable };
  Status status = Status::Unresolvable;
  PathComponents path;  // physical, below the root (when Inside)
  bool inside() const { return status == Status::Inside; }
};

/// Limits that make a resolution end; reaching one is a refusal, never a
/// pass. 40 is the kernel's own limit on links followed in one lookup.
struct ResolveLimits {
  int max_links = 40;
  size_t max_steps = 1 << 16;
};

/// Resolves `path` as realpath would, but beneath the root: from `start`
/// (a physical directory below the root) or, for an absolute path, from one
/// of `anchors` (the root's absolute spellings, as components). Symbolic
/// links on the way are followed; the last component is followed only with
/// `follow_last`. Missing entries and entries below a non-directory are
/// taken lexically. Any step above the root is Outside, even one that would
/// come back; a loop, too many links or too long a walk is Unresolvable.
Resolution resolve_beneath(const NodeLookup& lookup, const PathComponents& start, std::string_view path,
                           bool follow_last, const std::vector<PathComponents>& anchors,
                           const ResolveLimits& limits = {});

/// A name made safe for one console line: control characters and bytes
/// that are not UTF-8 are written as \xNN; everything else is kept.
std::string printable_name(std::string_view name);

/// The names as a list: ['a', 'b'] (a name holding a single quote and no
/// double quote goes between double quotes; quotes and backslashes of the
/// chosen kind are escaped; unprintable characters as in printable_name).
std::string quoted_list(const std::vector<std::string>& names);

/// Bytes in megabytes with one decimal ("1.5").
std::string megabytes(uint64_t bytes);

}  // namespace fennrow
