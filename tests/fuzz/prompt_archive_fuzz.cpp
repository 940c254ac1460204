// Fuzzes the listing of a prompt library archive and the checks of member
// names and links; archive_input.h turns the input into the archive file.
// Every listed member is run through the listing tests and, when they pass,
// resolved against an in-memory tree built from the members before it.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/archive_reader.h"
#include "platform/errors.h"
#include "prompt_library/prompt_library_paths.h"
#include "tests/fuzz/archive_input.h"

namespace {

using fennrow::PathComponents;
using fennrow::Resolution;
using fennrow::TreeNode;

const std::string kTarget = "/w/prompts";

std::string key(const PathComponents& p) {
  std::string k;
  for (const auto& c : p) k += "/" + c;
  return k;
}

void check_resolution(const Resolution& r) {
  if (!r.inside()) return;
  if (r.path.empty()) abort();
  for (const auto& c : r.path)
    if (c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fennrow::UniqueFd archive = fennrow::fuzz::archive_file(data, size);
  if (!archive) return 0;
  const int fd = archive.get();

  std::map<std::string, TreeNode> tree;
  fennrow::NodeLookup lookup = [&](const PathComponents& p) {
    auto it = tree.find(key(p));
    return it == tree.end() ? TreeNode{} : it->second;
  };
  const std::vector<PathComponents> anchors{fennrow::split_path(kTarget)};
  fennrow::ResolveLimits limits;
  limits.max_steps = 4096;
  try {
    fennrow::ArchiveReader reader(fd);
    fennrow::ArchiveMember m;
    for (int n = 0; n < 256 && reader.next(m); ++n) {
      reader.skip_data();
      if (fennrow::check_listed_member(kTarget, m)) continue;
      const std::string name = fennrow::member_display_name(m);
      (void)fennrow::printable_name(name);
      // Lexically inside: the destination, resolved beneath, must be a plain path below the root.
      Resolution dest = fennrow::resolve_beneath(lookup, {}, name, false, anchors, limits);
      check_resolution(dest);
      if (!dest.inside()) continue;
      PathComponents parent(dest.path.begin(), dest.path.end() - 1);
      if (m.kind == fennrow::MemberKind::Symlink) {
        check_resolution(fennrow::resolve_beneath(lookup, parent, m.link_target, true, anchors, limits));
        tree[key(dest.path)] = {TreeNode::Kind::Symlink, m.link_target};
      } else {
        for (size_t i = 1; i < dest.path.size(); ++i) {
          auto& node = tree[key(PathComponents(dest.path.begin(), dest.path.begin() + static_cast<long>(i)))];
          if (node.kind == TreeNode::Kind::Missing) node.kind = TreeNode::Kind::Directory;
        }
        tree[key(dest.path)] = {
            m.kind == fennrow::MemberKind::Directory ? TreeNode::Kind::Directory : TreeNode::Kind::File, ""};
      }
    }
    reader.finish();
  } catch (const fennrow::Error&) {
  }
  return 0;
}
