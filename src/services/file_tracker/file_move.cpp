#include "services/file_tracker/file_move.h"

#include "services/file_tracker/dumpster.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace quillmarsh::services::file_tracker {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t COPY_BUFFER = 1 << 20;
// Past this many taken names something is wrong with the folder; stop looking.
constexpr unsigned MAX_NUMBER = 100000;

std::string error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

FileMove failed(FileMoveError kind, int error) { return {std::nullopt, kind, error_text(error), error}; }

// Closes a descriptor it owns.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the error close gives (a delayed write error).
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_;
};

// The names tried in turn for one move.
class Names {
 public:
  Names(const fs::path& wanted, OnTaken on_taken) : wanted_(wanted), on_taken_(on_taken), current_(wanted) {}
  const fs::path& current() const { return current_; }
  // Steps to the next name; false when there is none to try.
  bool advance() {
    if (on_taken_ == OnTaken::Refuse || n_ >= MAX_NUMBER) return false;
    ++n_;
    current_ = on_taken_ == OnTaken::Underscore ? underscore_name(wanted_, n_) : numbered_name(wanted_, n_);
    return true;
  }

 private:
  fs::path wanted_;
  OnTaken on_taken_;
  fs::path current_;
  unsigned n_ = 0;
};

FileMove taken() { return failed(FileMoveError::Exists, EEXIST); }

// One move between two folders held open: the source's name in its folder,
// and the folder the wanted name is tried in (`shown` is how the caller
// names that folder, for the destination answered).
struct MoveAt {
  int from_dir = -1;
  std::string from_name;
  fs::path source;  // the caller's path of the source, for the test hook
  int to_dir = -1;
  fs::path shown;
};

// 0, or the errno of removing the source (or of the test hook).
int remove_source(const MoveAt& at) {
  if (const auto hook = file_move_test_hooks().fail_source_removal.load()) {
    if (const int error = hook(at.source)) return error;
  }
  return ::unlinkat(at.from_dir, at.from_name.c_str(), 0) == 0 ? 0 : errno;
}

// Flushes a folder's entries, so that a new name in it survives a crash.
int sync_folder(int folder) { return ::fsync(folder) == 0 ? 0 : errno; }

// Writes all of `source` into `target`; 0 or the error.
int copy_content(int source, int target) {
  std::vector<char> buffer(COPY_BUFFER);
  for (;;) {
    const ssize_t got = ::read(source, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    for (ssize_t done = 0; done < got;) {
      const ssize_t wrote = ::write(target, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += wrote;
    }
  }
}

// Copy, flush, then remove the original. The copy is made under a name that
// was free (O_EXCL: nothing is replaced) and removed again when it could not
// be completed, or when the original could not be removed after it.
FileMove copy_then_remove(const MoveAt& at, Names& names) {
  Descriptor in(::openat(at.from_dir, at.from_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return failed(FileMoveError::Copy, errno);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return failed(FileMoveError::Copy, errno);
  if (!S_ISREG(info.st_mode)) return failed(FileMoveError::Copy, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);

  int created = -1;
  for (;;) {
    created = ::openat(at.to_dir, names.current().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0600);
    if (created >= 0) break;
    if (errno != EEXIST) return failed(FileMoveError::Copy, errno);
    if (!names.advance()) return taken();
  }
  const fs::path copy = names.current();
  Descriptor out(created);
  int error = copy_content(in.get(), out.get());
  if (error == 0 && ::fchmod(out.get(), info.st_mode & 07777) != 0) error = errno;
  if (error == 0) {
    const timespec times[2] = {info.st_atim, info.st_mtim};
    ::futimens(out.get(), times);  // the dates are a courtesy; the content is what counts
  }
  if (error == 0 && ::fsync(out.get()) != 0) error = errno;
  if (const int closed = out.close(); error == 0) error = closed;
  if (error == 0) error = sync_folder(at.to_dir);
  if (error != 0) {
    ::unlinkat(at.to_dir, copy.c_str(), 0);
    return failed(FileMoveError::Copy, error);
  }
  if (const int removal = remove_source(at); removal != 0) {
    ::unlinkat(at.to_dir, copy.c_str(), 0);
    return failed(FileMoveError::RemoveSource, removal);
  }
  return {at.shown / copy, FileMoveError::None, {}, 0};
}

FileMove move_at(const MoveAt& at, const fs::path& wanted_name, OnTaken on_taken) {
  Names names(wanted_name, on_taken);
  if (on_taken != OnTaken::Refuse) {
    // Names already taken are passed over first; the rename below still never replaces one.
    struct stat info {};
    while (::fstatat(at.to_dir, names.current().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!names.advance()) return taken();
    }
  }
  for (;;) {
    const fs::path& candidate = names.current();
    // RENAME_NOREPLACE: a name taken since it was found free is never overwritten.
    if (::renameat2(at.from_dir, at.from_name.c_str(), at.to_dir, candidate.c_str(), RENAME_NOREPLACE) == 0)
      return {at.shown / candidate, FileMoveError::None, {}, 0};
    const int failure = errno;
    if (failure == EEXIST) {
      if (!names.advance()) return taken();
      continue;
    }
    if (failure == EXDEV) return copy_then_remove(at, names);
    if (failure != EINVAL) return failed(FileMoveError::Other, failure);

    // A file system without RENAME_NOREPLACE: a hard link never replaces either.
    if (::linkat(at.from_dir, at.from_name.c_str(), at.to_dir, candidate.c_str(), 0) == 0) {
      if (const int removal = remove_source(at); removal != 0) {
        ::unlinkat(at.to_dir, candidate.c_str(), 0);
        return failed(FileMoveError::RemoveSource, removal);
      }
      return {at.shown / candidate, FileMoveError::None, {}, 0};
    }
    const int linked = errno;
    if (linked == EEXIST) {
      if (!names.advance()) return taken();
      continue;
    }
    // Links not supported there: the copy still never replaces anything.
    if (linked == EPERM || linked == EOPNOTSUPP || linked == EMLINK) return copy_then_remove(at, names);
    return failed(FileMoveError::Other, linked);
  }
}

bool plain_name(const fs::path& name) { return !name.empty() && name != "." && name != ".."; }

}  // namespace

FileMoveTestHooks& file_move_test_hooks() {
  static FileMoveTestHooks hooks;
  return hooks;
}

fs::path underscore_name(const fs::path& wanted, unsigned n) {
  const std::string name = wanted.filename().string();
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  const bool has_extension = dot != std::string::npos && dot > 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : std::string();
  return wanted.parent_path() / (stem + "_" + std::to_string(n) + extension);
}

FileMove move_file(const fs::path& source, const fs::path& wanted, OnTaken on_taken, bool create_parents) {
  if (create_parents) {
    std::error_code error;
    fs::create_directories(wanted.parent_path(), error);
    if (error) return {std::nullopt, FileMoveError::CreateFolder, error.message(), error.value()};
  }
  if (!plain_name(source.filename()) || !plain_name(wanted.filename())) return failed(FileMoveError::Other, EINVAL);
  const auto folder_of = [](const fs::path& path) {
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
  };
  Descriptor from(::open(folder_of(source).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (from.get() < 0) return failed(FileMoveError::Other, errno);
  Descriptor to(::open(folder_of(wanted).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (to.get() < 0) return failed(FileMoveError::Other, errno);
  const MoveAt at{from.get(), source.filename().string(), source, to.get(), wanted.parent_path()};
  return move_at(at, wanted.filename(), on_taken);
}

FileMove move_file_inside(const WritePlaces& places, const fs::path& source, const fs::path& wanted,
                          OnTaken on_taken, bool create_parents) {
  if (!plain_name(wanted.filename())) return failed(FileMoveError::Other, EINVAL);
  const auto file = hold_file(places, source);
  if (file.state == HeldFileState::Outside) return failed(FileMoveError::Outside, EACCES);
  if (file.state == HeldFileState::Missing) return failed(FileMoveError::Other, ENOENT);
  const auto target = hold_folder(places, wanted.parent_path(), create_parents);
  if (!target) {
    const int error = errno;
    if (error == EACCES) return failed(FileMoveError::Outside, error);
    return failed(create_parents ? FileMoveError::CreateFolder : FileMoveError::Other, error);
  }
  const MoveAt at{file.folder->fd.get(), file.name, source, target->fd.get(), wanted.parent_path()};
  return move_at(at, wanted.filename(), on_taken);
}

}  // namespace quillmarsh::services::file_tracker
