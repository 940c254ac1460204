// The path rules without a disk: the lexical tests of the listing pass, the
// resolver over an in-memory tree, and how names and sizes are written.

#include <gtest/gtest.h>

#include <map>

#include "prompt_library/prompt_library_paths.h"

namespace fennrow {
namespace {

// The cases play on its parent "/w", reached by "..", and on the sibling "/w/prompts-x", which
// shares its leading characters without lying inside it.
const std::string kTarget = "/w/prompts";

ArchiveMember member(MemberKind kind, std::string name, std::string link = "") {
  ArchiveMember m;
  m.kind = kind;
  m.name = std::move(name);
  m.link_target = std::move(link);
  return m;
}

// A result of nullopt accepts the member, and a text refuses it. The order shows where two tests
// could apply: "/etc/passwd" is refused as traversal, not as absolute, so the "Absolute path" text
// is left for absolute names that do lie inside the target. Link targets are looked at last.
TEST(ListedMemberTest, TestsInTheirOrder) {
  struct Case {
    ArchiveMember m;
    std::optional<std::string> refusal;
  };
  using K = MemberKind;
  // A symbolic link's target counts from the directory of the link: "sub/l" to "../top" means
  // /w/prompts/top and passes. A hard link's target counts from the archive's root, so the same
  // "../top" from "sub/h" means /w/top and is refused. Landing exactly on the target directory is
  // refused too, which is why ".." from "sub/l" and an empty link text fail.
  const Case cases[] = {
      {member(K::File, "a.jsonl"), std::nullopt},
      {member(K::File, "d/../y"), std::nullopt},
      {member(K::File, "a//b/./c"), std::nullopt},
      {member(K::Directory, "./"), "Attempted path traversal in tar file: ."},
      {member(K::Directory, "sub///"), std::nullopt},
      {member(K::File, ""), "Attempted path traversal in tar file: "},
      {member(K::File, "d/.."), "Attempted path traversal in tar file: d/.."},
      {member(K::File, "../prompts-x/f"), "Attempted path traversal in tar file: ../prompts-x/f"},
      {member(K::File, "../prompts/f"), std::nullopt},  // climbs out and back in: lexically inside
      {member(K::File, "/w/prompts/f"), "Absolute path in tar file: /w/prompts/f"},
      {member(K::File, "/w/prompts"), "Attempted path traversal in tar file: /w/prompts"},
      {member(K::File, "/etc/passwd"), "Attempted path traversal in tar file: /etc/passwd"},
      // A climbing symbolic link with a climbing name fails the name test first.
      {member(K::Symlink, "../l", "/etc"), "Attempted path traversal in tar file: ../l"},
      {member(K::Symlink, "/w/prompts/l", "/etc"), "Absolute path in tar file: /w/prompts/l"},
      {member(K::Symlink, "sub/l", "../top"), std::nullopt},
      {member(K::Symlink, "sub/l", "../../x"), "Symlink points outside target directory: sub/l"},
      {member(K::Symlink, "sub/l", ".."), "Symlink points outside target directory: sub/l"},
      {member(K::Symlink, "l", ""), "Symlink points outside target directory: l"},
      {member(K::Symlink, "l", "/w/prompts/x"), std::nullopt},
      {member(K::Symlink, "l", "/w/prompts-x/y"), "Symlink points outside target directory: l"},
      {member(K::HardLink, "sub/h", "top"), std::nullopt},
      {member(K::HardLink, "sub/h", "../top"), "Symlink points outside target directory: sub/h"},
      {member(K::HardLink, "h", "."), "Symlink points outside target directory: h"},
      {member(K::Directory, "d/", "../../x"), std::nullopt},  // only links have targets
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m.name + " -> " + c.m.link_target);
    EXPECT_EQ(check_listed_member(kTarget, c.m), c.refusal);
  }
}

// A name that leaves the target and comes back is cut to what follows its last return, because the
// resolver refuses a step above the root. "../prompts/../prompts/a/b" leaves twice and becomes
// "a/b".
TEST(ListedMemberTest, PartBeneathTheTarget) {
  // Dots and doubled slashes vanish from a part that is cut out, but ".." stays:
  // "../../w/prompts/d/../x" gives "d/../x", since on disk "d" may be a link and its parent
  // another directory.
  const std::pair<std::string, std::string> cases[] = {
      {"x.txt", "x.txt"},
      {"d/../x.txt", "d/../x.txt"},  // never leaves: resolved on disk as it stands
      {"../prompts/x.txt", "x.txt"},
      {"../prompts/./d//x.txt", "d/x.txt"},
      {"../../w/prompts/d/../x", "d/../x"},
      {"d/../../prompts/x", "x"},
      {"../prompts/../prompts/a/b", "a/b"},
      {"../prompts-x/../prompts/y", "y"},
      {"/w/prompts/x", "/w/prompts/x"},  // absolute: the resolver's anchors handle it
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(path_beneath(kTarget, name), want) << name;
}

TEST(ListedMemberTest, TargetGivenWithTrailingSlashAndDots) {
  EXPECT_EQ(normalize_lexically("/w//prompts/./"), kTarget);
  // The root is its own parent, so surplus ".." steps are dropped instead of making the path climb
  // further.
  EXPECT_EQ(normalize_lexically("/.."), "/");
  EXPECT_EQ(normalize_lexically("/a/b/../../.."), "/");
}

/// A tree in memory: paths to nodes; every parent of a listed path is a directory.
struct FakeTree {
  // Keys are relative to the root and joined by "/", with no leading slash, just as lookup()
  // builds them from the components.
  std::map<std::string, TreeNode> nodes;
  int lookups = 0;
  void dir(const std::string& p) { nodes[p] = {TreeNode::Kind::Directory, ""}; }
  void file(const std::string& p) { nodes[p] = {TreeNode::Kind::File, ""}; }
  void link(const std::string& p, const std::string& t) { nodes[p] = {TreeNode::Kind::Symlink, t}; }
  // The returned function refers to this tree, so the tree must outlive it, and entries added
  // later are seen.
  NodeLookup lookup() {
    return [this](const PathComponents& p) {
      ++lookups;
      std::string key;
      for (const auto& c : p) key += (key.empty() ? "" : "/") + c;
      // A path that is not listed yields a default TreeNode, which the resolver cases treat as a
      // missing entry. find() is used because operator[] would add the path to the tree.
      auto it = nodes.find(key);
      return it == nodes.end() ? TreeNode{} : it->second;
    };
  }
};

// Turns a resolution into one string to compare. The statuses other than Inside get words in
// capitals, which cannot be mistaken for the lower-case paths used in the tests.
std::string show(const Resolution& r) {
  switch (r.status) {
    case Resolution::Status::Root:
      return "ROOT";
    case Resolution::Status::Outside:
      return "OUTSIDE";
    case Resolution::Status::Unresolvable:
      return "UNRESOLVABLE";
    case Resolution::Status::Inside:
      break;
  }
  std::string out;
  for (const auto& c : r.path) out += (out.empty() ? "" : "/") + c;
  return out;
}

TEST(ResolveTest, FollowsLinksBeneathTheRoot) {
  FakeTree t;
  t.dir("c");
  t.dir("a");
  t.link("a/b", "../c");
  t.dir("n");
  t.dir("n/q");
  t.link("n/p", "q");
  t.link("abs", "/w/prompts/c");
  t.link("real-abs", "/real/prompts/n");
  t.link("out", "/etc");
  t.link("up", "..");
  t.link("loop1", "loop2");
  t.link("loop2", "loop1");
  t.file("f");
  // Two spellings of the same root. An absolute link target that begins with either is continued
  // beneath the root: "/w/prompts/c" becomes "c" and "/real/prompts/n" becomes "n". "/etc" matches
  // neither and ends outside.
  const std::vector<PathComponents> anchors{{"w", "prompts"}, {"real", "prompts"}};
  struct Case {
    PathComponents start;
    std::string path;
    bool follow_last;
    std::string want;
  };
  // For "a/b/l" the link "a/b" to "../c" is replaced on the way, giving "c", and "l" is added:
  // "c/l". With follow_last false, a link in last place stays as it is, so even "loop1" resolves
  // to itself. From "c", "../../z" reaches the root with its first ".." and leaves it with the
  // second.
  const Case cases[] = {
      {{}, "x/y", true, "x/y"},     // missing: lexical
      {{}, "a/b/l", false, "c/l"},  // through a link on the way
      {{}, "a/b", false, "a/b"},    // the last component itself
      {{}, "a/b", true, "c"},
      {{"c"}, "../../z", true, "OUTSIDE"},
      {{}, "n/p/..", true, "n"},  // ".." after a link is physical
      {{}, "abs/x", true, "c/x"},
      {{}, "real-abs/q", true, "n/q"},
      {{}, "out/x", true, "OUTSIDE"},
      {{}, "up/prompts/c", true, "OUTSIDE"},  // a step above the root never comes back
      {{}, ".", true, "ROOT"},
      {{}, "c/..", true, "ROOT"},
      {{}, "loop1", true, "UNRESOLVABLE"},
      {{}, "loop1", false, "loop1"},
      {{}, "f/../c", true, "c"},  // below a file: lexical
      {{}, "missing/../../x", true, "OUTSIDE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(show(resolve_beneath(t.lookup(), c.start, c.path, c.follow_last, anchors)), c.want);
  }
}

TEST(ResolveTest, LongChainsAndLongPathsEndInARefusalNotALexicalGuess) {
  FakeTree t;
  // c0 -> c1 -> ... -> c41 -> target, whose lexical reading is inside.
  for (int i = 0; i < 41; ++i) t.link("c" + std::to_string(i), "c" + std::to_string(i + 1));
  // Resolving "c2" follows c2 to c41, which is 41 - 2 + 1 = 40 links and still allowed; "c1" needs
  // one more. Read lexically, "c1" would lie inside, so falling back to that reading would wrongly
  // accept it.
  t.link("c41", "real");
  t.dir("real");
  const std::vector<PathComponents> anchors{{"w", "prompts"}};
  EXPECT_EQ(show(resolve_beneath(t.lookup(), {}, "c2", true, anchors)), "real");          // 40 links
  EXPECT_EQ(show(resolve_beneath(t.lookup(), {}, "c1", true, anchors)), "UNRESOLVABLE");  // 41

  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += "d/";
  deep += "x";
  // 3000 times "d" and the final "x" make 3001 components, all missing from the tree. The default
  // limits let them through, while max_steps of 1000 refuses the same path.
  EXPECT_EQ(resolve_beneath(t.lookup(), {}, deep, true, anchors).path.size(), 3001u);
  ResolveLimits tight;
  tight.max_steps = 1000;
  EXPECT_EQ(show(resolve_beneath(t.lookup(), {}, deep, true, anchors, tight)), "UNRESOLVABLE");
}

// An entry that cannot be read may be a link to anywhere, so it must not be handled like a missing
// one, after which the rest is taken lexically.
TEST(ResolveTest, UnreadableEntryIsUnresolvable) {
  NodeLookup lookup = [](const PathComponents&) { return TreeNode{TreeNode::Kind::Unreadable, ""}; };
  EXPECT_EQ(show(resolve_beneath(lookup, {}, "a/b", true, {})), "UNRESOLVABLE");
}

TEST(NamesTest, PrintableAndListed) {
  EXPECT_EQ(printable_name("caf\xc3\xa9/a b.jsonl"), "caf\xc3\xa9/a b.jsonl");
  EXPECT_EQ(printable_name("bad\x1b[31m\nname"), "bad\\x1b[31m\\x0aname");
  EXPECT_EQ(printable_name("\xff\xc2"), "\\xff\\xc2");
  EXPECT_EQ(printable_name("c1\xc2\x9b"), "c1\\u009b");
  // Single quotes are the rule. An item holding only single quotes gets double quotes around it;
  // one holding both kinds goes back to single quotes, with the inner ones escaped.
  EXPECT_EQ(quoted_list({"a", ".hidden", "it's", "say \"x\" 'y'", "tab\there", "back\\slash"}),
            "['a', '.hidden', \"it's\", 'say \"x\" \\'y\\'', 'tab\\there', 'back\\\\slash']");
  EXPECT_EQ(quoted_list({}), "[]");
}

// One megabyte is 2^20 bytes, and the result is rounded, not cut, to one decimal: 52428 bytes are
// just under 0.05 and give "0.0", while 104857 are just under 0.1 and give "0.1".
TEST(NamesTest, Megabytes) {
  EXPECT_EQ(megabytes(1572864), "1.5");
  EXPECT_EQ(megabytes(52428), "0.0");
  EXPECT_EQ(megabytes(0), "0.0");
  EXPECT_EQ(megabytes(104857), "0.1");  // 0.09999...
  EXPECT_EQ(megabytes(209715200), "200.0");
}

}  // namespace
}  // namespace fennrow
