/*
 * Turns the selected folders into groups of media that share one tag file. Rows are first
 * collected from the folder databases under a common limit; then each row's sidecar path is
 * derived, resolved and keyed by its parent folder's device and inode plus the file name. Whether
 * the folder ignores case is settled by file system type, inode flags or a probe file, and cached
 * for the walk. Problems with one file become messages in its group, while an exceeded limit, a
 * failing database or a name that cannot be keyed throws and ends the walk.
 */
#include "services/wd14_sidecar/pairing.h"

#include "db/directory_db.h"
#include "services/directories/rows.h"
#include "services/wd14_sidecar/file_safety.h"
#include "util/domain_error.h"
#include "util/text.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <random>
#include <system_error>
#include <utility>

namespace quillmarsh::services::wd14_sidecar {

namespace {

using util::DomainError;
namespace fs = std::filesystem;

constexpr long kFatMagic = 0x4D44;
constexpr long kExfatMagic = 0x2011BAB0;
constexpr long kNtfsMagic = 0x5346544E;
constexpr long kExt4Magic = 0xEF53;
constexpr long kF2fsMagic = 0xF2F52010;
constexpr unsigned kCasefoldFlag = 0x40000000;
constexpr unsigned long kGetFlagsRequest = 0x80086601;  // FS_IOC_GETFLAGS
// Upper bound on name collisions, so that the probe loop ends even in a folder where each
// candidate name is taken.
constexpr int kProbeAttempts = 65536;
constexpr std::string_view kProbePrefix = ".QuillMarsh-WD14-Case-Probe-";

// The fixed order makes the walk repeatable: it decides which row creates a group, and so whose
// sidecar path the group carries, as well as the order of its targets.
constexpr const char* kMediaStatement =
    "SELECT image_id, original_path\n"
    "             FROM image_files\n"
    "             WHERE file_exists = 1 AND curation_discarded_at IS NULL\n"
    "             ORDER BY original_path, image_id\n"
    "             LIMIT ?1";

// One database row with its selection. root is already canonical, while media_path is still the
// path as stored and has not been checked.
struct MediaCandidate {
  std::string library_id;
  std::int64_t directory_id = 0;
  fs::path root;
  std::int64_t image_id = 0;
  fs::path media_path;
};

std::mutex& facts_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Touch the returned reference only while facts_mutex is held.
std::function<std::optional<testing::FileSystemFacts>(int)>& facts_hook() {
  static std::function<std::optional<testing::FileSystemFacts>(int)> hook;
  return hook;
}

// Copies the hook under the lock and calls it afterwards, so a hook may replace itself without a
// deadlock. Without a hook the result is empty and the system's answers stand.
std::optional<testing::FileSystemFacts> injected_facts(int folder) {
  std::function<std::optional<testing::FileSystemFacts>(int)> hook;
  {
    std::lock_guard lock(facts_mutex());
    hook = facts_hook();
  }
  if (!hook) return std::nullopt;
  return hook(folder);
}

std::string errno_text(int error) { return std::generic_category().message(error); }

// Closes a descriptor when the scope ends, whichever way it ends.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Probe names only need to avoid each other and stray files; a cheap
// generator will do, but a fresh seed from the system after a few
// collisions keeps two processes that started alike from colliding forever.
std::mt19937_64& probe_generator() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

void reseed_probe_generator() {
  std::uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) seed = std::random_device{}();
  probe_generator().seed(seed);
}

std::string probe_name() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name(kProbePrefix);
  for (int i = 0; i < 6; ++i) name += kAlphabet[pick(probe_generator())];
  return name;
}

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

// Creates a probe file and looks it up under its lower-case name: the same
// file answering both names means the folder folds case.
CaseOutcome probe_case(const fs::path& canonical_folder) {
  const fs::path folder = canonical_folder.is_relative() ? fs::current_path() / canonical_folder : canonical_folder;
  std::optional<fs::path> probe;
  int probe_fd = -1;
  for (int attempt = 0; attempt < kProbeAttempts && !probe; ++attempt) {
    // Three collisions in a row suggest that another process is drawing the same sequence, so the
    // fourth attempt starts from a new seed.
    if (attempt == 3) reseed_probe_generator();
    const fs::path candidate = folder / probe_name();
    // O_EXCL makes the open fail on an existing name, so the probe is always a file created here
    // and removing it later cannot hit someone else's.
    const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      probe = candidate;
      probe_fd = fd;
      break;
    }
    const int error = errno;
    if (error == EEXIST || error == EADDRINUSE) continue;
    return errno_text(error) + " at path " + quoted(candidate);
  }
  if (!probe) return std::string("too many temporary files exist at path ") + quoted(folder);

  Descriptor probe_file(probe_fd);
  const std::string name = probe->filename().string();
  std::string lower = name;
  // Only A to Z are changed, by hand, so the result does not depend on the locale. The prefix
  // contains capitals, so the lower-case name differs from the original.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  CaseOutcome outcome = std::string("case probe name could not be transformed");
  if (lower != name) {
    // Opening the lower-case name is not proof enough, since an unrelated file may bear it. Only
    // an equal device and inode show that both names lead to the probe.
    Descriptor other(::open((folder / lower).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (other.valid()) {
      struct stat probe_status {};
      struct stat other_status {};
      if (::fstat(probe_file.get(), &probe_status) != 0 || ::fstat(other.get(), &other_status) != 0)
        outcome = errno_text(errno);
      else
        outcome = probe_status.st_dev == other_status.st_dev && probe_status.st_ino == other_status.st_ino;
    } else if (errno == ENOENT) {
      outcome = false;
    } else {
      outcome = errno_text(errno);
    }
  }
  std::error_code ignored;
  // A failed removal is ignored, because the answer about case is already known and remains valid.
  fs::remove(*probe, ignored);
  return outcome;
}

// Tries the cheap answers first and creates a file only when they do not settle the matter. Both
// the type and the flags may stay unknown, since a failing call just leaves its optional empty.
CaseOutcome test_case(const fs::path& canonical_folder) {
  Descriptor folder(::open(canonical_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return errno_text(errno);

  std::optional<long> type;
  std::optional<unsigned> flags;
  struct statfs file_system {};
  if (::fstatfs(folder.get(), &file_system) == 0) type = static_cast<long>(file_system.f_type);
  unsigned inode_flags = 0;
  if (::ioctl(folder.get(), kGetFlagsRequest, &inode_flags) == 0) flags = inode_flags;
  // Each injected fact replaces the system's value on its own, so a test can set the type and keep
  // the real flags.
  if (auto facts = injected_facts(folder.get())) {
    if (facts->fs_type) type = facts->fs_type;
    if (facts->inode_flags) flags = facts->inode_flags;
  }

  // An unknown type compares unequal to each of these constants and falls through to the probe.
  if (type == kFatMagic || type == kExfatMagic || type == kNtfsMagic) return true;
  // On these two the behavior is set per folder, so the type alone decides nothing. With
  // unreadable flags the probe has to answer.
  if (type && flags && (*type == kExt4Magic || *type == kF2fsMagic)) return (*flags & kCasefoldFlag) != 0;
  return probe_case(canonical_folder);
}

// Lowest byte first and always 8 bytes, whatever the machine's own byte order: 258 becomes 02 01
// followed by six zero bytes.
std::string le64(std::uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

std::string group_key(dev_t device, ino_t inode, const std::string& file_name, bool ignores_case) {
  // The length is given explicitly because the literal begins with a NUL; without it the string
  // would come out empty. The tag and both numbers have fixed widths, 12 + 8 + 8 bytes, so the
  // name always starts at byte 28 and two different entries cannot run together into one key.
  std::string key("\0WD14-ENTRY\0", 12);
  key += le64(static_cast<std::uint64_t>(device));
  key += le64(static_cast<std::uint64_t>(inode));
  std::string name = file_name;
  // Folding happens only in the key: "Cat.TXT" and "cat.txt" then meet in one group, while the
  // group's sidecar path keeps its spelling.
  if (ignores_case)
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  key += name;
  return key;
}

db::library::LibraryHandle resolve_library(const ServiceContext& context, const std::string& library_id) {
  db::library::LibraryHandle library =
      library_id == "primary" ? context.libraries.primary() : context.libraries.get_library(library_id);
  if (!library) throw DomainError::not_found("Library '" + util::clip_for_echo(library_id) + "' not found or not mounted");
  return library;
}

std::string selection_text(const DirectorySelection& selection) {
  return util::clip_for_echo(selection.library_id) + ":" + std::to_string(selection.directory_id);
}

std::string registered_path(const db::library::Library& library, const DirectorySelection& selection) {
  // The lambda limits the try block to taking the connection, so only pool errors are translated
  // this way.
  db::DbPool::Connection connection = [&] {
    try {
      return library.pool().get();
    } catch (const std::exception& error) {
      throw DomainError::from_pool(error);
    }
  }();
  if (auto path = directories::read_path(*connection, selection.directory_id)) return std::move(*path);
  throw DomainError::not_found("Registered directory not found for " + selection_text(selection));
}

// Adds the selection's media rows, at most `remaining`, to `candidates`.
void take_candidates(const ServiceContext& context, const DirectorySelection& selection,
                     std::vector<MediaCandidate>& candidates) {
  const auto library = resolve_library(context, selection.library_id);
  const auto& folder = library->directory_dbs().base_dir();
  // Checked for the whole library, not just the selected folder, and before the registered path is
  // looked up or a directory database is opened.
  if (db::directory_db::list_directory_db_ids(folder).size() > kMaxDirectoryDatabases)
    throw DomainError::invalid("Library " + util::clip_for_echo(selection.library_id) + " exceeds the " +
                               std::to_string(kMaxDirectoryDatabases) + "-directory WD14 limit");
  if (!db::directory_db::directory_db_exists(folder, selection.directory_id))
    throw DomainError::not_found("Directory database not found for " + selection_text(selection));

  const fs::path registered = registered_path(*library, selection);
  std::error_code ec;
  const fs::path root = fs::canonical(registered, ec);
  if (ec) throw DomainError::invalid("Registered directory is inaccessible: " + ec.message());
  // The status call runs before ec is read on the right, so ec reports on that call and no longer
  // on the canonical call above.
  if (!fs::is_directory(fs::status(root, ec)) || ec)
    throw DomainError::invalid("Registered path is not a directory: " + root.string());

  // The limit applies to all selections together. The comparison guards the unsigned subtraction,
  // which would otherwise wrap to a huge number.
  const std::size_t remaining = candidates.size() < kMaxCandidates ? kMaxCandidates - candidates.size() : 0;
  db::DbPool pool = [&] {
    try {
      return library->directory_dbs().get_pool(selection.directory_id, db::OpenMode::ExistingOnly);
    } catch (const std::exception& error) {
      throw DomainError::internal(error.what());
    }
  }();
  db::DbPool::Connection connection = [&] {
    try {
      return pool.get();
    } catch (const std::exception& error) {
      throw DomainError::from_pool(error);
    }
  }();
  std::vector<MediaCandidate> rows;
  try {
    SQLite::Statement query(*connection, kMediaStatement);
    // One row more than allowed is enough to prove the limit broken without reading the rest. With
    // nothing remaining it asks for 1 row, so a folder without media still passes.
    query.bind(1, static_cast<std::int64_t>(remaining + 1));
    while (query.executeStep()) {
      rows.push_back({selection.library_id, selection.directory_id, root, query.getColumn(0).getInt64(),
                      fs::path(query.getColumn(1).getString())});
    }
  } catch (const SQLite::Exception& error) {
    throw DomainError::from_sqlite(error);
  }
  if (rows.size() > remaining)
    throw DomainError::invalid("Operation exceeds the " + std::to_string(kMaxCandidates) + "-media candidate limit");
  for (auto& row : rows) candidates.push_back(std::move(row));
}

// Uses symlink_status so that a symbolic link counts as not regular, even when it leads to a
// regular file.
bool is_regular_unfollowed(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return !ec && fs::is_regular_file(status);
}

// The media file's problem, if any, as its report message.
std::optional<std::string> media_problem(const MediaCandidate& candidate) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(candidate.media_path, ec);
  if (ec) return "Media path is inaccessible: " + ec.message();
  if (!path_within(canonical, candidate.root)) return "Media path escapes the registered directory";
  const auto status = fs::status(canonical, ec);
  if (ec || !fs::is_regular_file(status)) return "Media path is not a regular file";
  return std::nullopt;
}

bool has_high_byte(const std::string& name) {
  for (const char c : name)
    if (static_cast<unsigned char>(c) >= 128) return true;
  return false;
}

// Works out which sidecar a media row belongs to and adds the row to that group. A problem that
// still allows a key becomes a message and the group is kept for the report; one that makes the
// key impossible or unreliable throws and stops the whole request.
void place_candidate(const MediaCandidate& candidate, std::map<fs::path, CaseOutcome>& case_cache,
                     std::map<std::string, SidecarGroup>& groups) {
  const fs::path sidecar = sidecar_path_for(candidate.media_path);
  std::optional<fs::path> canonical_folder;
  if (sidecar.has_parent_path()) {
    std::error_code ec;
    auto folder = fs::canonical(sidecar.parent_path(), ec);
    if (!ec) canonical_folder = std::move(folder);
  }
  const bool exists = is_regular_unfollowed(sidecar);

  std::optional<std::string> sidecar_message;
  bool ignores_case = false;
  if (!canonical_folder) {
    sidecar_message = "Cannot resolve sidecar parent for " + sidecar.string();
  } else {
    auto cached = case_cache.find(*canonical_folder);
    if (cached == case_cache.end()) {
      // Failures are cached like answers, so a folder is examined once per walk however many media
      // files it holds.
      cached = case_cache.emplace(*canonical_folder, folder_ignores_case(*canonical_folder)).first;
    }
    if (const auto* failure = std::get_if<std::string>(&cached->second))
      sidecar_message = *failure;
    else
      ignores_case = std::get<bool>(cached->second);
  }

  fs::path resolved;
  if (exists) {
    std::error_code ec;
    resolved = fs::canonical(sidecar, ec);
    if (ec) {
      sidecar_message = "Cannot resolve existing sidecar " + sidecar.string() + ": " + ec.message();
      resolved = sidecar;
    }
  } else if (canonical_folder && sidecar.has_filename()) {
    // The file is absent or not regular, so only its folder is resolved and the name is appended
    // unchanged. An export target that does not exist yet gets its key this way.
    resolved = *canonical_folder / sidecar.filename();
  } else {
    resolved = sidecar;
  }

  if (!resolved.has_parent_path() || resolved.parent_path() == resolved)
    throw DomainError::invalid("Sidecar has no parent directory: " + resolved.string());
  const fs::path file_name = resolved.filename();
  if (file_name.empty() || file_name == "." || file_name == "..")
    throw DomainError::invalid("Sidecar has no file name: " + resolved.string());
  const std::string name = file_name.string();
  // group_key folds only ASCII letters, so "É.txt" and "é.txt" would get two keys although such a
  // folder may treat them as one file. Refusing avoids processing one file as two groups.
  if (ignores_case && has_high_byte(name))
    throw DomainError::invalid(
        "Cannot safely group a non-ASCII sidecar name on this case-insensitive filesystem: " + resolved.string());

  const fs::path parent = resolved.parent_path();
  struct stat parent_status {};
  // Identifying the folder by device and inode lets two paths that reach the same folder share a
  // group.
  if (::stat(parent.c_str(), &parent_status) != 0)
    throw DomainError::invalid("Cannot identify sidecar parent directory " + parent.string() + ": " +
                               errno_text(errno));
  const std::string key = group_key(parent_status.st_dev, parent_status.st_ino, name, ignores_case);

  const auto media_message = media_problem(candidate);
  // The first media file creates the group and sets its sidecar path; later ones, such as
  // "cat.png" after "cat.jpg", only add a target. The row joins even with a problem, so the report
  // names every affected target.
  auto [entry, created] = groups.try_emplace(key);
  SidecarGroup& group = entry->second;
  if (created) group.sidecar_path = sidecar;
  group.targets.push_back({candidate.library_id, sidecar_path_text(candidate.media_path), candidate.directory_id,
                           candidate.image_id, candidate.root});
  if (sidecar_message) group.messages.push_back(*sidecar_message);
  if (media_message)
    group.messages.push_back("Media target " + candidate.library_id + ":" + std::to_string(candidate.directory_id) +
                             ":" + std::to_string(candidate.image_id) + " failed validation: " + *media_message);
}

}  // namespace

fs::path sidecar_path_for(const fs::path& media) {
  fs::path sidecar = media;
  // Replaces only the last extension: "cat.v2.png" gives "cat.v2.txt", and a name without one,
  // such as "cat", gives "cat.txt".
  sidecar.replace_extension("txt");
  return sidecar;
}

CaseOutcome folder_ignores_case(const fs::path& canonical_folder) {
  CaseOutcome outcome = test_case(canonical_folder);
  if (auto* failure = std::get_if<std::string>(&outcome))
    return "Cannot determine filesystem case behavior for " + canonical_folder.string() + ": " + *failure;
  return outcome;
}

SidecarWalk collect_sidecar_groups(const ServiceContext& context, const std::vector<DirectorySelection>& selections) {
  std::vector<MediaCandidate> candidates;
  // Finishes for all selections before the first placement, so a limit or a missing database in
  // the last selection is reported before any probe file is created.
  for (const auto& selection : selections) take_candidates(context, selection, candidates);

  SidecarWalk walk;
  walk.media_candidates = candidates.size();
  std::map<fs::path, CaseOutcome> case_cache;
  for (const auto& candidate : candidates) place_candidate(candidate, case_cache, walk.groups);
  return walk;
}

namespace testing {
void set_file_system_facts(std::function<std::optional<FileSystemFacts>(int)> facts) {
  std::lock_guard lock(facts_mutex());
  facts_hook() = std::move(facts);
}
}  // namespace testing

}  // namespace quillmarsh::services::wd14_sidecar
