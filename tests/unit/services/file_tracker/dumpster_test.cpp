/*
 * Checks the rules around a dumpster folder: which paths may be named, who may name one, and which
 * path a file gets below it. The path rules run through verdict(), which passes one fixed set of
 * protected folders along and flattens an accepted path or a thrown DomainError into one string,
 * so a single table holds both outcomes. The other two tests call their functions directly. The
 * tests create none of the folders they name and compare paths as text.
 */
#include "services/file_tracker/dumpster.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace quillmarsh;
namespace ft = services::file_tracker;
using util::DomainError;

namespace {

// The folders are chosen for near misses: /srv/photos is a textual prefix of /srv/photos-resolved,
// so a plain prefix comparison would place /srv/photos-resolved/dumpster inside /srv/photos and
// refuse it, while the table expects it to be accepted.
ft::ProtectedFolders folders() {
  ft::ProtectedFolders out;
  out.watched = {"/media/alice/pics", "/srv/photos", "/srv/photos-resolved"};
  out.parents = {"/home/alice/albums"};
  out.data = {"/home/alice/.local/share/com.quillmarsh.app"};
  out.library_roots = {"/mnt/usb/library"};
  return out;
}

// The verdict as text: the normalised folder, or "<kind>: <message>".
std::string verdict(const std::string& sent) {
  try {
    return ft::judge_dumpster_path(sent, folders()).string();
  } catch (const DomainError& error) {
    // A kind other than Invalid gives "other", which no expected string starts with, so a refusal
    // with the right message but the wrong kind still fails its row.
    return std::string(error.kind() == DomainError::Kind::Invalid ? "400" : "other") + ": " + error.message();
  }
}

}  // namespace

// The path is normalised before it is judged, and a message that names a folder shows the
// normalised form: /tmp/../sys is refused as /sys. Judging the raw text would let dot-dot lead out
// of an allowed dumpster into the protected folder around it.
TEST(DumpsterRule, NamedFoldersAreJudgedAsTextAgainstEveryProtectedFolder) {
  const struct {
    // A std::string, not a C string, so that a row can hold an embedded NUL. Cut at the NUL, the
    // seven-byte row would shrink to /tr, an ordinary absolute path, and would not test the
    // refusal.
    std::string sent;
    std::string expected;
  } cases[] = {
      // Outside every protected folder: accepted, normalised.
      {"/trash", "/trash"},
      {"/trash/", "/trash"},
      {"/tmp/./a/../trash//", "/tmp/trash"},
      {"//tmp/trash", "/tmp/trash"},
      {"/media/alice/pics2", "/media/alice/pics2"},     // a sibling by text, not below by component
      {"/media/alice", "/media/alice"},                 // above a watched directory
      {"/srv/photo", "/srv/photo"},
      // A watched directory's own dumpster, or below it.
      {"/media/alice/pics/dumpster", "/media/alice/pics/dumpster"},
      {"/media/alice/pics/dumpster/old/", "/media/alice/pics/dumpster/old"},
      {"/srv/photos-resolved/dumpster", "/srv/photos-resolved/dumpster"},
      // Relative, or not a path at all.
      {"trash", "400: Dumpster path must be absolute"},
      {"./trash", "400: Dumpster path must be absolute"},
      {" /trash", "400: Dumpster path must be absolute"},
      {"~/trash", "400: Dumpster path must be absolute"},
      {std::string("/tr\0ash", 7), "400: Dumpster path must be absolute"},
      // System folders.
      {"/", "400: Cannot use a system folder: /"},
      {"/..", "400: Cannot use a system folder: /"},
      {"/proc", "400: Cannot use a system folder: /proc"},
      {"/proc/self/cwd", "400: Cannot use a system folder: /proc/self/cwd"},
      {"/dev/shm/trash", "400: Cannot use a system folder: /dev/shm/trash"},
      {"/etc/", "400: Cannot use a system folder: /etc"},
      {"/usr/local/trash", "400: Cannot use a system folder: /usr/local/trash"},
      {"/tmp/../sys", "400: Cannot use a system folder: /sys"},
      // The data directory and other library roots.
      {"/home/alice/.local/share/com.quillmarsh.app", "400: Cannot use the program's data folder: "
                                                      "/home/alice/.local/share/com.quillmarsh.app"},
      {"/home/alice/.local/share/com.quillmarsh.app/thumbnails/x",
       "400: Cannot use the program's data folder: /home/alice/.local/share/com.quillmarsh.app/thumbnails/x"},
      {"/mnt/usb/library/trash", "400: Cannot use a library folder: /mnt/usb/library/trash"},
      // A library's own dumpster, beside its thumbnails.
      {"/home/alice/.local/share/com.quillmarsh.app/dumpster/", "/home/alice/.local/share/com.quillmarsh.app/dumpster"},
      {"/home/alice/.local/share/com.quillmarsh.app/./dumpster/a",
       "/home/alice/.local/share/com.quillmarsh.app/dumpster/a"},
      {"/home/alice/.local/share/com.quillmarsh.app/dumpster/../x",
       "400: Cannot use the program's data folder: /home/alice/.local/share/com.quillmarsh.app/x"},
      {"/mnt/usb/library/dumpster", "/mnt/usb/library/dumpster"},
      {"/mnt/usb/library/dumpsters", "400: Cannot use a library folder: /mnt/usb/library/dumpsters"},
      // Watched directories (other than their dumpster) and parent folders.
      {"/media/alice/pics", "400: Cannot use a library folder: /media/alice/pics"},
      {"/media/alice/pics/sub/dumpster", "400: Cannot use a library folder: /media/alice/pics/sub/dumpster"},
      {"/media/alice/pics/dumpster/../keep", "400: Cannot use a library folder: /media/alice/pics/keep"},
      {"/media/alice/pics/dumpsterx", "400: Cannot use a library folder: /media/alice/pics/dumpsterx"},
      {"/srv/photos/trash", "400: Cannot use a library folder: /srv/photos/trash"},
      {"/home/alice/albums/trash", "400: Cannot use a library folder: /home/alice/albums/trash"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.sent), c.expected) << "sent: " << c.sent;
}

TEST(DumpsterRule, OnlyTheHostMachineMayNameAFolderAndBlanksNameNone) {
  const std::optional<std::string> none;
  // All three count as naming no folder, so a caller off the host gets no error for them either.
  for (const auto& blank : {std::optional<std::string>(""), std::optional<std::string>("  \t\n"), none}) {
    EXPECT_FALSE(ft::names_dumpster(blank));
    EXPECT_NO_THROW(ft::refuse_dumpster_off_host(blank, false));
  }
  const std::optional<std::string> named("/trash");
  EXPECT_TRUE(ft::names_dumpster(named));
  EXPECT_NO_THROW(ft::refuse_dumpster_off_host(named, true));
  try {
    ft::refuse_dumpster_off_host(named, false);
    // The checks on the error stand in the catch block, so without this line the test would pass
    // when nothing is thrown.
    FAIL() << "a named folder from another machine was let through";
  } catch (const DomainError& error) {
    EXPECT_EQ(error.kind(), DomainError::Kind::Forbidden);
    EXPECT_EQ(error.message(), "A dumpster folder can only be chosen on the host machine");
  }
  // Not judged at all when refused: even a relative one answers 403 first.
  EXPECT_THROW(ft::refuse_dumpster_off_host(std::optional<std::string>("relative"), false), DomainError);
}

TEST(DumpsterRule, FilesKeepTheirPlaceBelowTheDirectoryAndTakenNamesAreNumbered) {
  const struct {
    std::string file;
    std::string expected;
  } destinations[] = {
      {"/media/pics/a/b.png", "/trash/a/b.png"},
      {"/media/pics/b.png", "/trash/b.png"},
      {"/media/pics2/b.png", "/trash/b.png"},  // not below: its name alone
      {"/elsewhere/c/d.jpg", "/trash/d.jpg"},
  };
  for (const auto& d : destinations)
    EXPECT_EQ(ft::dumpster_destination("/trash", "/media/pics", d.file).string(), d.expected) << d.file;
  // A trailing slash gives a std::filesystem::path an empty last component. It must not count as a
  // folder of its own, or the file would seem to lie outside the directory and lose its subfolder
  // a.
  EXPECT_EQ(ft::dumpster_destination("/trash", "/media/pics/", "/media/pics/a/b.png").string(), "/trash/a/b.png");

  EXPECT_EQ(ft::numbered_name("/d/a/b.png", 1).string(), "/d/a/b (1).png");
  EXPECT_EQ(ft::numbered_name("/d/a/b.tar.gz", 2).string(), "/d/a/b.tar (2).gz");
  EXPECT_EQ(ft::numbered_name("/d/notes", 3).string(), "/d/notes (3)");
  // A leading dot does not start an extension, so the number goes at the end, as it does for a
  // name with no dot.
  EXPECT_EQ(ft::numbered_name("/d/.hidden", 1).string(), "/d/.hidden (1)");
}
