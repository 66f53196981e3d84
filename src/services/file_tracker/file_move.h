// Moving one media file to a new name without ever replacing another file.
//
// Every feature that moves files (pruning into the dumpster, discarding and
// restoring, batch moves) goes through move_file, so that they all keep the
// same promises:
//   - the rename is renameat2(RENAME_NOREPLACE) (a file system without it: a
//     hard link then the removal of the old name); a name found taken is
//     never overwritten, and a refusal because the name is taken is never
//     followed by a copy: the next free name is tried, or Exists answers;
//   - across file systems the file is copied into a file created for it
//     (O_EXCL, O_NOFOLLOW), content and permission bits, the copy and its
//     folder are flushed to disk, and only then the source is removed; when
//     the source cannot be removed the copy is removed again, so the file
//     is never in two places;
//   - a failed move leaves the source where it was.
#pragma once

#include "services/file_tracker/contained_ops.h"

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

namespace quillmarsh::services::file_tracker {

// What happens when the wanted name is taken.
enum class OnTaken {
  Refuse,       // fail with FileMoveError::Exists
  Underscore,   // "a.png" -> "a_1.png", "a_2.png", ... (underscore_name)
  Parenthesis,  // "a.png" -> "a (1).png", "a (2).png", ... (numbered_name, dumpster.h)
};

enum class FileMoveError {
  None,
  Exists,        // the wanted name is taken (Refuse)
  CreateFolder,  // the destination's folders could not be created
  Copy,          // the copy across file systems could not be made (nothing left behind)
  RemoveSource,  // the source could not be removed after the copy (the copy was removed)
  Other,         // the rename failed otherwise (the source stays)
  Outside,       // the source or the destination really lies outside the places allowed (nothing moved)
};

struct FileMove {
  std::optional<std::filesystem::path> destination;  // where the file now is, when moved
  FileMoveError error = FileMoveError::None;
  std::string text;  // the system's words for the failure
  int code = 0;      // the errno behind it, when there was one

  bool moved() const { return destination.has_value(); }
};

// Moves `source` to `wanted`, or a free name beside it (per `on_taken`),
// creating the missing folders above it first when `create_parents`.
// Blocking.
FileMove move_file(const std::filesystem::path& source, const std::filesystem::path& wanted, OnTaken on_taken,
                   bool create_parents);

// move_file between places the program may change: the source's folder and
// the destination's are held by descriptor (contained_ops.h) and must really
// lie in `places`, and a source that is a link must name a file inside them;
// otherwise Outside (EACCES) and nothing moves. The rename, copy and removal
// then act relative to the held folders, never following a link on the last
// component. The destination answered is `wanted`'s folder as given, with
// the name chosen. Blocking.
FileMove move_file_inside(const WritePlaces& places, const std::filesystem::path& source,
                          const std::filesystem::path& wanted, OnTaken on_taken, bool create_parents);

// The n-th name tried when `wanted` is taken, in Underscore mode: the number
// goes before the last extension ("photo.jpg" -> "photo_1.jpg", "a.b.c" ->
// "a.b_1.c", "notes" -> "notes_1", ".hidden" -> ".hidden_1").
std::filesystem::path underscore_name(const std::filesystem::path& wanted, unsigned n);

// Failures the tests need but cannot cause as root (permissions do not deny
// root). Unset outside tests.
struct FileMoveTestHooks {
  // Called in place of removing the source once it was copied or linked; a
  // non-zero errno is taken as the removal's failure, zero removes it.
  std::atomic<int (*)(const std::filesystem::path& source)> fail_source_removal{nullptr};
};
FileMoveTestHooks& file_move_test_hooks();

}  // namespace quillmarsh::services::file_tracker
