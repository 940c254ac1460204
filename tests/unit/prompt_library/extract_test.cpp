// Hostile and edge-case archives against the prompt library step: exit
// status, exact lines, what stands in prompts afterwards, no link pointing
// out of it, and nothing changed outside it. Every case runs three ways: with
// members' data held between the passes, with the archive read twice, and
// with the headers read twice.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/unit/prompt_library/fixture.h"
#include "tests/unit/prompt_library/tar_builder.h"

namespace fennrow::testing {
namespace {

// The lines each case here prints first, whatever its outcome. They presume bodies without a
// Content-Length that are small enough to round to 0.0 MB.
const std::string kHead[] = {"📥 Downloading compressed prompt library from public content repo...",
                             "✅ Downloaded 0.0 MB (compressed)", "📦 Extracting prompt library..."};
const std::string kWarning =
    "⚠️  Warning: Expected file 'prompt-library.jsonl' not found after extraction";
const std::string kSuccess = "✅ Prompt library extracted successfully (0.0 MB)";

// One archive and what must come of it. `body` takes the world because an archive may have to name
// the target directory itself, as AbsoluteNameInside does. `tree` lists what must stand in
// prompts, entries placed by `setup` included.
struct Case {
  std::string name;
  std::function<std::string(const PromptWorld&)> body;
  int status;
  std::vector<std::string> tail;  // lines after the three head lines; "{T}" is the target, "{LIST}" the
                                  // listing, a trailing "*" matches any rest
  std::vector<std::string> tree;
  std::function<void(const PromptWorld&)> setup = nullptr;
  std::vector<std::string> escaping = {};  // links left pointing outside on purpose (set up before the run)
};

std::string tgz(const TarBuilder& b) { return b.tgz(); }

// In the tree rows, f, d and l are file, directory and link, followed by mode, time and contents
// or by the link's target. @T stands for the archive's time and @- for another one: on directories
// that no member describes, or that changed when the library was moved out of them. With status 1,
// an empty tree means the archive was refused before unpacking; rows from the archive mean that
// the fault showed only while unpacking, and that what was already written stays.
std::vector<Case> cases() {
  const std::string lib_line = "f prompt-library.jsonl 0644 @T " + kLib;
  return {
      {"LibraryAtTop",
       [](auto&) { return tgz(TarBuilder().file("prompt-library.jsonl", kLib)); },
       0,
       {kSuccess},
       {lib_line}},
      {"LibraryInSubdirectoryRenamed",
       [](auto&) {
         // The first regular .jsonl member becomes the library, so other.jsonl keeps its name.
         // Moving the file out of data/ changes that directory's time, hence @- for a directory
         // that is a member itself.
         return tgz(TarBuilder().dir("data/").file("data/set.jsonl", kLib).file("other.jsonl", "B"));
       },
       0,
       {"   Renamed data/set.jsonl to prompt-library.jsonl", kSuccess},
       {"d data 0755 @-", "f other.jsonl 0644 @T B", lib_line}},
      {"DotSlashPrefixIsRenamedInPlace",
       [](auto&) { return tgz(TarBuilder().file("./prompt-library.jsonl", kLib)); },
       0,
       {"   Renamed ./prompt-library.jsonl to prompt-library.jsonl", kSuccess},
       {lib_line}},
      {"DotDotThatStaysInside",
       [](auto&) { return tgz(TarBuilder().dir("d/").file("d/../x.jsonl", kLib)); },
       0,
       {"   Renamed d/../x.jsonl to prompt-library.jsonl", kSuccess},
       {"d d 0755 @T", lib_line}},
      {"NameClimbingOutAndBackIn",
       [](auto&) {
         // What counts is where a name ends up, not whether it contains "..". From prompts,
         // "d/../../prompts/d/y.txt" goes into d, up twice to the parent, and back down to
         // d/y.txt, which is inside. The hard link's target is resolved in the same way.
         return tgz(TarBuilder()
                        .file("../prompts/x.txt", "X")
                        .dir("d/")
                        .file("d/../../prompts/d/y.txt", "Y")
                        .hardlink("h", "../prompts/x.txt")
                        .file("../prompts/lib.jsonl", kLib));
       },
       0,
       {"   Renamed ../prompts/lib.jsonl to prompt-library.jsonl", kSuccess},
       {"d d 0755 @T", "f d/y.txt 0644 @T Y", "f h 0644 @T X", "f x.txt 0644 @T X", lib_line}},
      {"LeadingDotEntry",
       [](auto&) { return tgz(TarBuilder().dir("./").file("./a.jsonl", kLib)); },
       1,
       {kExtractError + "Attempted path traversal in tar file: ."},
       {}},
      {"ClimbingLastMember",
       [](auto&) { return tgz(TarBuilder().file("a.jsonl", kLib).file("sub/../../evil", "x")); },
       1,
       {kExtractError + "Attempted path traversal in tar file: sub/../../evil"},
       {}},
      {"SiblingSharingThePrefix",
       [](auto&) { return tgz(TarBuilder().file("../prompts-evil/x", "x")); },
       1,
       {kExtractError + "Attempted path traversal in tar file: ../prompts-evil/x"},
       {}},
      {"AbsoluteNameInside",
       [](const PromptWorld& w) { return tgz(TarBuilder().file(w.prompts().string() + "/x.jsonl", kLib)); },
       1,
       {kExtractError + "Absolute path in tar file: {T}/x.jsonl"},
       {}},
      {"AbsoluteNameOutside",
       [](auto&) { return tgz(TarBuilder().file("/etc/fennrow-test", "x")); },
       1,
       {kExtractError + "Attempted path traversal in tar file: /etc/fennrow-test"},
       {}},
      {"PaxPathClimbs",
       [](auto&) {
         // The name to check is the one the pax record gives, not "harmless" from the header; a
         // check of the header alone would let the member through.
         return tgz(TarBuilder().pax({{"path", "../evil.jsonl"}}, {"harmless", '0', "x"}));
       },
       1,
       {kExtractError + "Attempted path traversal in tar file: ../evil.jsonl"},
       {}},
      {"PaxPathAbsolute",
       [](auto&) {
         // An absolute name is refused wherever it leads, but the text differs: outside the target
         // it is a path traversal, while AbsoluteNameInside above gets "Absolute path".
         return tgz(TarBuilder().pax({{"path", "/tmp/evil"}}, {"harmless", '0', "x"}));
       },
       1,
       {kExtractError + "Attempted path traversal in tar file: /tmp/evil"},
       {}},
      {"PaxLinkpathClimbs",
       [](auto&) {
         // The link's target is replaced in the same way as a name: "harmless" would stay inside,
         // the record's "../../x" does not.
         return tgz(TarBuilder().pax({{"linkpath", "../../x"}}, {"l", '2', "", "harmless"}));
       },
       1,
       {kExtractError + "Symlink points outside target directory: l"},
       {}},
      {"PaxGlobalPathIsNoMemberName",
       [](auto&) {
         // A path in the global pax header does not rename the members after it: a.jsonl keeps its
         // own name, and the run succeeds.
         return tgz(TarBuilder().pax_global({{"path", "../evil"}}).file("a.jsonl", kLib));
       },
       0,
       {"   Renamed a.jsonl to prompt-library.jsonl", kSuccess},
       {lib_line}},
      {"GnuLongNameClimbs",
       [](auto&) {
         // 120 characters do not fit the header's 100-byte name field, so the name travels in a
         // GNU long-name record while the header's own is empty. It goes down one directory and up
         // two, which ends outside.
         return tgz(TarBuilder().gnu_long_name(std::string(120, 'a') + "/../../evil", {"", '0', "x"}));
       },
       1,
       {kExtractError + "Attempted path traversal in tar file: " + std::string(120, 'a') + "/../../evil"},
       {}},
      {"UstarPrefixClimbs",
       [](auto&) {
         // A ustar name is the prefix field, a slash and the name field. Here ".." and "evil" make
         // "../evil", though the name field alone looks harmless.
         return tgz(TarBuilder().raw({"evil", '0', "x", "", 0644, kStamp, ".."}));
       },
       1,
       {kExtractError + "Attempted path traversal in tar file: ../evil"},
       {}},
      {"SymlinkAbsoluteOutside",
       [](auto&) { return tgz(TarBuilder().symlink("l", "/etc/passwd")); },
       1,
       {kExtractError + "Symlink points outside target directory: l"},
       {}},
      {"SymlinkClimbs",
       [](auto&) { return tgz(TarBuilder().dir("sub/").symlink("sub/l", "../../x")); },
       1,
       {kExtractError + "Symlink points outside target directory: sub/l"},
       {}},
      {"SymlinkToTargetItself",
       [](auto&) { return tgz(TarBuilder().symlink("l", ".")); },
       1,
       {kExtractError + "Symlink points outside target directory: l"},
       {}},
      {"SymlinkFromSubdirectoryToTarget",
       [](auto&) { return tgz(TarBuilder().symlink("sub/l", "..")); },
       1,
       {kExtractError + "Symlink points outside target directory: sub/l"},
       {}},
      {"SymlinkInSubdirectoryToTopFile",
       [](auto&) { return tgz(TarBuilder().file("top.jsonl", kLib).symlink("sub/l", "../top.jsonl")); },
       0,
       {"   Renamed top.jsonl to prompt-library.jsonl", kSuccess},
       {lib_line, "d sub 0755 @-", "l sub/l -> ../top.jsonl"}},
      {"HardLinkByPlainName",
       [](auto&) {
         // A hard link's target is a member name, counted from the top of the archive and not from
         // the link's directory: sub/h finds "top.txt" at the top. For the same reason
         // "../top.txt" in the next case leads outside, though a symbolic link in sub/ could use
         // it.
         return tgz(TarBuilder()
                        .file("top.txt", "T")
                        .dir("sub/")
                        .hardlink("sub/h", "top.txt")
                        .file("prompt-library.jsonl", kLib));
       },
       0,
       {kSuccess},
       {lib_line, "d sub 0755 @T", "f sub/h 0644 @T T", "f top.txt 0644 @T T"}},
      {"HardLinkClimbing",
       [](auto&) { return tgz(TarBuilder().file("top.txt", "T").hardlink("sub/h", "../top.txt")); },
       1,
       {kExtractError + "Symlink points outside target directory: sub/h"},
       {}},
      {"HardLinkToTargetItself",
       [](auto&) { return tgz(TarBuilder().hardlink("h", ".")); },
       1,
       {kExtractError + "Symlink points outside target directory: h"},
       {}},
      {"HardLinkToMissingMember",
       [](auto&) { return tgz(TarBuilder().hardlink("h", "nope")); },
       1,
       {kExtractError + "Cannot unpack h: its link target nope does not exist"},
       {}},
      {"HardLinkToLink",
       [](auto&) { return tgz(TarBuilder().file("f", "F").symlink("l", "f").hardlink("h", "l")); },
       1,
       {kExtractError + "Hard link to a symbolic link in tar file: h"},
       {"f f 0644 @T F", "l l -> f"}},
      {"WriteThroughPlantedInsideLink",
       [](auto&) {
         // Writing through a link from the archive is allowed as long as it leads to a place
         // inside: l/f.txt lands in real/f.txt.
         return tgz(TarBuilder()
                        .dir("real/")
                        .symlink("l", "real")
                        .file("l/f.txt", "F")
                        .file("prompt-library.jsonl", kLib));
       },
       0,
       {kSuccess},
       {"d real 0755 @T", "f real/f.txt 0644 @T F", "l l -> real", lib_line}},
      {"LinkRedirectedByEarlierLinkOnItsPath",
       [](auto&) {
         // Read as text, a/b/l with the target "../../z" leads to z at the top, which is inside.
         // But a/b is a link to c, so the new link would really stand in c, and from there
         // "../../z" leaves the target. Each link must therefore be judged from the directory it
         // really lands in, which is known only after the earlier members are unpacked.
         return tgz(TarBuilder().dir("c/").dir("a/").symlink("a/b", "../c").symlink("a/b/l", "../../z"));
       },
       1,
       {kExtractError + "Symlink points outside target directory: a/b/l"},
       {"d a 0755 @T", "d c 0755 @T", "l a/b -> ../c"}},
      {"LinkTurnedOutwardByALinkInDirectoriesItCreates",
       [](auto&) { return tgz(TarBuilder().symlink("l", "a/b/c/../../x").symlink("a/b/c", "..")); },
       1,
       {kExtractError + "Symlink points outside target directory: l (redirected by a/b/c)"},
       {"l l -> a/b/c/../../x"}},
      {"LinkLoop",
       [](auto&) { return tgz(TarBuilder().symlink("a", "b").symlink("b", "a")); },
       1,
       {kExtractError + "Symlink points outside target directory: b"},
       {"l a -> b"}},
      {"MemberReplacesEarlierLink",
       [](auto&) {
         // The member takes the place of the link instead of being written through it: x becomes a
         // file of its own and victim.txt keeps "orig".
         return tgz(TarBuilder()
                        .file("victim.txt", "orig")
                        .symlink("x", "victim.txt")
                        .file("x", "new")
                        .file("prompt-library.jsonl", kLib));
       },
       0,
       {kSuccess},
       {lib_line, "f victim.txt 0644 @T orig", "f x 0644 @T new"}},
      {"LaterMemberRetargetsLinkOnAnotherLinksPath",
       [](auto&) {
         // At first all links stay inside: n/p is n/q, so m is n and l is x at the top. Pointing
         // n/p at "." would make m, that is n/p/.., the target directory itself, and l would then
         // lead out of it. So a new link also has to be checked against the links already unpacked
         // whose paths run through it. The refused change is not made: n/p still points to q.
         return tgz(TarBuilder()
                        .dir("n/")
                        .dir("n/q/")
                        .symlink("n/p", "q")
                        .symlink("m", "n/p/..")
                        .symlink("l", "m/../x")
                        .symlink("n/p", "."));
       },
       1,
       {kExtractError + "Symlink points outside target directory: m (redirected by n/p)"},
       {"d n 0755 @T", "d n/q 0755 @T", "l l -> m/../x", "l m -> n/p/..", "l n/p -> q"}},
      {"LibraryMemberIsALink",
       [](auto&) { return tgz(TarBuilder().file("data.txt", "D").symlink("lib.jsonl", "data.txt")); },
       0,
       {kWarning, "   Files extracted: {LIST}"},
       {"f data.txt 0644 @T D", "l lib.jsonl -> data.txt"}},
      {"LibraryFileNameIsALink",
       [](auto&) {
         // A link does not count as the library, even under the right name and with a target
         // inside. The run warns but still ends with status 0.
         return tgz(TarBuilder().file("data.txt", kLib).symlink("prompt-library.jsonl", "data.txt"));
       },
       0,
       {kWarning, "   Files extracted: {LIST}"},
       {"f data.txt 0644 @T " + kLib, "l prompt-library.jsonl -> data.txt"}},
      {"LibraryMemberLaterReplacedByALink",
       [](auto&) {
         // The .jsonl member was a regular file when it was unpacked, but a link has replaced it
         // by the end. The choice of the library must go by what stands there then, or the link
         // would be renamed.
         return tgz(
             TarBuilder().file("sub/lib.jsonl", kLib).file("sub/x", "X").symlink("sub/lib.jsonl", "x"));
       },
       0,
       {kWarning, "   Files extracted: {LIST}"},
       {"d sub 0755 @-", "f sub/x 0644 @T X", "l sub/lib.jsonl -> x"}},
      {"DirectoryWithModeZero",
       [](auto&) {
         // The mode 0 has to wait until the directory's contents are written: applied at once, it
         // would keep a run without root rights from creating locked/data.txt.
         return tgz(
             TarBuilder().dir("locked/", 0).file("locked/data.txt", "D").file("prompt-library.jsonl", kLib));
       },
       0,
       {kSuccess},
       {"d locked 0000 @T", "f locked/data.txt 0644 @T D", lib_line}},
      {"SetIdStickyAndGroupOtherWriteBitsCleared",
       [](auto&) {
         // No more than the bits of 0755 survive: 04755, 0777 and 03777 become 0755, while 0666
         // and the library's 02664 become 0644.
         return tgz(TarBuilder()
                        .file("run.sh", "x", 04755)
                        .file("open.sh", "o", 0777)
                        .file("shared.txt", "s", 0666)
                        .dir("shared/", 03777)
                        .file("prompt-library.jsonl", kLib, 02664));
       },
       0,
       {kSuccess},
       {lib_line, "f run.sh 0755 @T x", "f open.sh 0755 @T o", "f shared.txt 0644 @T s", "d shared 0755 @T"}},
      {"CharacterDevice",
       [](auto&) {
         // The device comes after a valid library, yet the tree stays empty: member types are
         // checked for the whole archive before the first one is written.
         return tgz(TarBuilder().file("prompt-library.jsonl", kLib).raw({"dev", '3'}));
       },
       1,
       {kExtractError + "Unsupported member type in tar file: dev (character device)"},
       {}},
      {"BlockDevice",
       [](auto&) {
         return tgz(TarBuilder().raw({"disk", '4'}));
       },
       1,
       {kExtractError + "Unsupported member type in tar file: disk (block device)"},
       {}},
      {"Fifo",
       [](auto&) {
         return tgz(TarBuilder().raw({"pipe", '6'}));
       },
       1,
       {kExtractError + "Unsupported member type in tar file: pipe (FIFO)"},
       {}},
      {"Duplicates",
       [](auto&) {
         // Of two members with the same name, the later one wins.
         return tgz(
             TarBuilder().file("a.txt", "one").file("a.txt", "two").file("prompt-library.jsonl", kLib));
       },
       0,
       {kSuccess},
       {"f a.txt 0644 @T two", lib_line}},
      {"FileWhereADirectoryStands",
       [](auto&) { return tgz(TarBuilder().dir("d/").file("d", "x")); },
       1,
       {kExtractError + "Cannot unpack d: a directory stands in its place"},
       {"d d 0755 @T"}},
      {"MemberBelowAFile",  // the failed system call is told with the member's name
       [](auto&) { return tgz(TarBuilder().file("a", "A").file("a/b", "B")); },
       1,
       {kExtractError + "Cannot unpack a/b: Cannot open directory 'a': Not a directory"},
       {"f a 0644 @T A"}},
      {"NotGzip",
       [](auto&) { return std::string("<html><body>Not Found</body></html>\n"); },
       1,
       {kExtractError + "Cannot read archive: not a gzip-compressed file"},
       {}},
      {"GzipButNotTar",
       [](auto&) { return gzip(std::string(3000, 'h')); },
       1,
       {kExtractError + "Cannot read archive: *"},
       {}},
      {"BadChecksum",
       [](auto&) {
         std::string z = tgz(TarBuilder().file("prompt-library.jsonl", kLib));
         // A gzip stream ends in 8 bytes, a 4-byte checksum and a 4-byte length, so this is the
         // first byte of the checksum. XOR with a non-zero value is sure to change it. The tree
         // stays empty, so the whole stream must be read before anything is unpacked.
         z[z.size() - 8] ^= 0x55;
         return z;
       },
       1,
       {kExtractError + "Cannot read archive: corrupt compressed data (incorrect data check)"},
       {}},
      {"BadLength",
       [](auto&) {
         std::string z = tgz(TarBuilder().file("prompt-library.jsonl", kLib));
         // The second byte from the end belongs to the length field, so here the checksum still
         // fits and the length does not.
         z[z.size() - 2] ^= 0x55;
         return z;
       },
       1,
       {kExtractError + "Cannot read archive: corrupt compressed data (*"},
       {}},
      {"CorruptDeflateData",
       [](auto&) {
         std::string z =
             tgz(TarBuilder().file("a.txt", "A").file("prompt-library.jsonl", incompressible(20000)));
         // Bytes 40 to 79 lie behind the gzip header. The incompressible member keeps the stream
         // long, so the damage hits compressed data and not the 8 bytes at its end.
         for (size_t i = 40; i < 80; ++i) z[i] = static_cast<char>(0xff);
         return z;
       },
       1,
       {kExtractError + "Cannot read archive: corrupt compressed data (*"},
       {}},
      {"GzipMembersOneAfterAnother",
       [](auto&) {
         const std::string t = TarBuilder().file("a.txt", "A").file("prompt-library.jsonl", kLib).tar();
         // Several gzip streams in a row count as one. Neither 700 nor 2200 is a multiple of tar's
         // 512-byte block, so blocks are split between two streams and the reader has to carry on
         // in the middle of them.
         return gzip(t.substr(0, 700)) + gzip(t.substr(700, 1500)) + gzip(t.substr(2200));
       },
       0,
       {kSuccess},
       {"f a.txt 0644 @T A", lib_line}},
      {"ZeroPaddingAfterTheStream",
       [](auto&) { return tgz(TarBuilder().file("prompt-library.jsonl", kLib)) + std::string(5000, '\0'); },
       0,
       {kSuccess},
       {lib_line}},
      {"DataAfterTheStream",
       [](auto&) { return tgz(TarBuilder().file("prompt-library.jsonl", kLib)) + "trailing"; },
       1,
       {kExtractError + "Cannot read archive: unexpected data after the compressed archive"},
       {}},
      {"TruncatedStream",
       [](auto&) {
         std::string z =
             tgz(TarBuilder().file("a.txt", "A").file("prompt-library.jsonl", incompressible(80000)));
         // Incompressible data keeps the stream large, so half of it ends amid the compressed
         // data, long before the checksum.
         return z.substr(0, z.size() / 2);
       },
       1,
       {kExtractError + "Cannot read archive: the compressed archive is truncated"},
       {}},
      {"TruncatedMember",
       [](auto&) {
         // The header announces 100000 bytes, but just "short" follows. The gzip stream itself is
         // complete, so the error must come from reading the tar format.
         return gzip(TarBuilder()
                         .file("a.txt", "A")
                         .raw({"prompt-library.jsonl", '0', "short", "", 0644, kStamp, "", 100000})
                         .tar());
       },
       1,
       {kExtractError + "Cannot read archive: *"},
       {}},
      {"NoJsonl",
       [](auto&) { return tgz(TarBuilder().file("a.txt", "A").file("b.txt", "B")); },
       0,
       {kWarning, "   Files extracted: {LIST}"},
       {"f a.txt 0644 @T A", "f b.txt 0644 @T B"}},
      {"SixEntriesFiveListed",
       [](auto&) {
         TarBuilder b;
         // Six entries are one more than the listing shows. The name with a leading dot is there
         // because hidden files count like the others.
         for (const char* n : {"a", "b", "c", "d", "e", ".f"}) b.file(n, n);
         return tgz(b);
       },
       0,
       {kWarning, "   Files extracted: {LIST}"},
       {"f .f 0644 @T .f", "f a 0644 @T a", "f b 0644 @T b", "f c 0644 @T c", "f d 0644 @T d",
        "f e 0644 @T e"}},
      {"EmptyArchive", [](auto&) { return tgz(TarBuilder()); }, 0, {kWarning}, {}},
      {"ExistingLinkAtMemberNameIsReplaced",
       [](auto&) { return tgz(TarBuilder().file("x", "new").file("prompt-library.jsonl", kLib)); },
       0,
       {kSuccess},
       {lib_line, "f x 0644 @T new"},
       [](const PromptWorld& w) { fs::create_symlink(w.outside() / "secret.txt", w.prompts() / "x"); }},
      {"ExistingOutwardLinkOnMemberPath",
       [](auto&) { return tgz(TarBuilder().file("ext/f", "x")); },
       1,
       {kExtractError + "Attempted path traversal in tar file: ext/f"},
       {"l ext -> {R}/outside/dir"},
       [](const PromptWorld& w) { fs::create_symlink(w.outside() / "dir", w.prompts() / "ext"); },
       {"ext"}},
      {"StaleArchiveFileIsALink",
       [](auto&) { return tgz(TarBuilder().file("prompt-library.jsonl", kLib)); },
       0,
       {kSuccess},
       {lib_line},
       [](const PromptWorld& w) {
         // The download has to replace this link. Writing through it would change secret.txt,
         // which the comparison of the outside directory would reveal.
         fs::create_symlink(w.outside() / "secret.txt", w.prompts() / "prompt-library.tar.gz");
       }},
      // Scratch directories belong to their run (named with its PID): one
      // left by a run that is gone (or named as before PIDs) is removed, one
      // whose run still lives stays.
      {"ScratchOfAGoneRunRemoved",
       [](auto&) { return tgz(TarBuilder().file("prompt-library.jsonl", kLib)); },
       0,
       {kSuccess},
       {lib_line},
       [](const PromptWorld& w) {
         // 2147483647 is the largest 32-bit signed number, far above any PID that Linux hands out,
         // so no running process can have it.
         for (const char* name :
              {".fennrow-unpack-2147483647-00aa11bb22cc", ".fennrow-unpack-00aa11bb22cc"}) {
           fs::create_directory(w.prompts() / name);
           // A file inside makes sure that the directory is removed with its contents; removing
           // just an empty directory would fail.
           spit(w.prompts() / name / "m0", "cut");
         }
       }},
      {"ScratchOfALiveRunKept",
       [](auto&) { return tgz(TarBuilder().file("prompt-library.jsonl", kLib)); },
       0,
       {kSuccess},
       {lib_line, "d .fennrow-unpack-" + std::to_string(::getppid()) + "-00aa11bb22cc 0700 @-"},
       [](const PromptWorld& w) {
         // The parent of the test process serves as the live run: it exists while the test runs,
         // and its PID is not the test's own. The name must match the expected tree row above.
         const fs::path dir =
             w.prompts() / (".fennrow-unpack-" + std::to_string(::getppid()) + "-00aa11bb22cc");
         fs::create_directory(dir);
         // Sets 0700 explicitly, because the mode from create_directory depends on the umask and
         // the tree row needs an exact one.
         fs::permissions(dir, fs::perms::owner_all);
       }},
      {"ExistingFileOverwritten",
       [](auto&) { return tgz(TarBuilder().file("old.txt", "new").file("prompt-library.jsonl", kLib)); },
       0,
       {kSuccess},
       {lib_line, "f old.txt 0644 @T new"},
       [](const PromptWorld& w) { spit(w.prompts() / "old.txt", "old"); }},
  };
}

struct Mode {
  std::string name;
  PromptLibraryOptions options;
};

// Each limit of 0 forces one of the slower ways: with no held files the archive is read again for
// the data, and with no listed members the headers are read a second time. "Held" keeps the
// defaults. The outcome must be the same in all three.
std::vector<Mode> modes() {
  PromptLibraryOptions twice;
  twice.max_held_files = 0;
  PromptLibraryOptions headers_twice;
  headers_twice.max_listed_members = 0;
  return {{"Held", {}}, {"ReadTwice", twice}, {"HeadersTwice", headers_twice}};
}

std::string substitute(std::string s, const PromptWorld& w) {
  auto replace = [&](const std::string& key, const std::string& value) {
    // Replaces every occurrence by searching from the start again each time, so a value must not
    // contain its own key or the loop would not end.
    for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
  };
  replace("{T}", w.prompts().string());
  replace("{R}", w.root().string());
  // Directory order is not fixed, so the expected listing is taken from the directory itself,
  // which ties this call to the time after the run. It stops after five names and has the form
  // ['a', 'b'].
  if (s.find("{LIST}") != std::string::npos) {
    std::string list = "[";
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(w.prompts())) {
      if (n == 5) break;
      list += (n++ ? ", '" : "'") + e.path().filename().string() + "'";
    }
    replace("{LIST}", list + "]");
  }
  return s;
}

class ExtractTest : public ::testing::TestWithParam<std::tuple<Case, Mode>> {};

TEST_P(ExtractTest, Outcome) {
  const auto& [c, mode] = GetParam();
  PromptWorld w;
  // The setup comes before the snapshot, so whatever it may place outside belongs to the expected
  // state.
  if (c.setup) c.setup(w);
  const auto before = w.snapshot_outside();

  EXPECT_EQ(w.run(c.body(w), false, mode.options), c.status);

  auto lines = w.lines();
  // Stops here if lines are lacking, since the code below reads the first three and starts the
  // tail after them.
  ASSERT_GE(lines.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(lines[i], kHead[i]);
  std::vector<std::string> tail(lines.begin() + 3, lines.end());
  ASSERT_EQ(tail.size(), c.tail.size()) << w.world.console.output;
  for (size_t i = 0; i < tail.size(); ++i) {
    // The placeholders can be filled in only now: {LIST} needs the directory as the run left it.
    std::string want = substitute(c.tail[i], w);
    // A trailing "*" compares just the text before it, for errors whose exact ending is left open,
    // such as "Cannot read archive: *".
    if (!want.empty() && want.back() == '*')
      EXPECT_EQ(tail[i].substr(0, want.size() - 1), want.substr(0, want.size() - 1));
    else
      EXPECT_EQ(tail[i], want);
  }
  std::vector<std::string> tree;
  for (const auto& t : c.tree) tree.push_back(substitute(t, w));
  // The rows stand in the table in any order, and filling in {R} may change how they sort, so they
  // are sorted after the substitution.
  std::sort(tree.begin(), tree.end());
  EXPECT_EQ(w.tree(), tree);
  EXPECT_EQ(w.escaping_links(), c.escaping);
  EXPECT_EQ(w.snapshot_outside(), before);
  // Holds for failed runs too, and symlink_status would also find a dangling link under that name.
  EXPECT_FALSE(fs::exists(fs::symlink_status(w.prompts() / "prompt-library.tar.gz")));
}

// Runs every case in every mode. The generated names, such as LibraryAtTop_Held, must be unique
// and may hold just letters, digits and underscores, so a case or mode name must keep to that.
INSTANTIATE_TEST_SUITE_P(Archives, ExtractTest,
                         ::testing::Combine(::testing::ValuesIn(cases()), ::testing::ValuesIn(modes())),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace fennrow::testing
