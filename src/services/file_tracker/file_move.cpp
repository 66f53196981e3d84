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

// 0, or the errno of removing the source (or of the test hook).
int remove_source(const fs::path& source) {
  if (const auto hook = file_move_test_hooks().fail_source_removal.load()) {
    if (const int error = hook(source)) return error;
  }
  return ::unlink(source.c_str()) == 0 ? 0 : errno;
}

// Flushes a folder's entries, so that a new name in it survives a crash.
int sync_folder(const fs::path& folder) {
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return fd.close();
}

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
FileMove copy_then_remove(const fs::path& source, Names& names) {
  Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return failed(FileMoveError::Copy, errno);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return failed(FileMoveError::Copy, errno);
  if (!S_ISREG(info.st_mode)) return failed(FileMoveError::Copy, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);

  int created = -1;
  for (;;) {
    created = ::open(names.current().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
  if (error == 0) error = sync_folder(copy.parent_path());
  if (error != 0) {
    ::unlink(copy.c_str());
    return failed(FileMoveError::Copy, error);
  }
  if (const int removal = remove_source(source); removal != 0) {
    ::unlink(copy.c_str());
    return failed(FileMoveError::RemoveSource, removal);
  }
  return {copy, FileMoveError::None, {}, 0};
}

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

  Names names(wanted, on_taken);
  if (on_taken != OnTaken::Refuse) {
    // Names already taken are passed over first; the rename below still never replaces one.
    struct stat info {};
    while (::lstat(names.current().c_str(), &info) == 0) {
      if (!names.advance()) return taken();
    }
  }
  for (;;) {
    const fs::path& candidate = names.current();
    // RENAME_NOREPLACE: a name taken since it was found free is never overwritten.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0)
      return {candidate, FileMoveError::None, {}, 0};
    const int failure = errno;
    if (failure == EEXIST) {
      if (!names.advance()) return taken();
      continue;
    }
    if (failure == EXDEV) return copy_then_remove(source, names);
    if (failure != EINVAL) return failed(FileMoveError::Other, failure);

    // A file system without RENAME_NOREPLACE: a hard link never replaces either.
    if (::link(source.c_str(), candidate.c_str()) == 0) {
      if (const int removal = remove_source(source); removal != 0) {
        ::unlink(candidate.c_str());
        return failed(FileMoveError::RemoveSource, removal);
      }
      return {candidate, FileMoveError::None, {}, 0};
    }
    const int linked = errno;
    if (linked == EEXIST) {
      if (!names.advance()) return taken();
      continue;
    }
    // Links not supported there: the copy still never replaces anything.
    if (linked == EPERM || linked == EOPNOTSUPP || linked == EMLINK) return copy_then_remove(source, names);
    return failed(FileMoveError::Other, linked);
  }
}

}  // namespace quillmarsh::services::file_tracker
