#include "svp_manager_bridge/snapshots.h"

#include "services/svp/graph_snapshot.h"
#include "util/private_file.h"
#include "util/text.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <limits>
#include <string>
#include <system_error>

namespace quillmarsh::svp_manager_bridge {
namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The script's bytes, one more than the limit read at most so that a larger
// file is told apart without reading it whole.
std::string read_script(const std::filesystem::path& script) {
  util::UniqueFd fd(::open(script.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw_errno(script.string());
  std::string bytes(SCRIPT_SIZE_LIMIT + 1, '\0');
  std::size_t used = 0;
  while (used < bytes.size()) {
    const auto got = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_errno(script.string());
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  if (used > SCRIPT_SIZE_LIMIT) throw SnapshotError(std::string(SCRIPT_TOO_LARGE));
  bytes.resize(used);
  return bytes;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
    throw SnapshotError("SHA-256 failed");
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(DIGITS[digest[i] >> 4]);
    text.push_back(DIGITS[digest[i] & 0xf]);
  }
  return text;
}

// The root exists (made when missing, one level), is a real directory of
// ours, and is 0700.
void make_root_private(const std::filesystem::path& root) {
  struct stat info {};
  if (::lstat(root.c_str(), &info) != 0) {
    if (errno != ENOENT) throw_errno(root.string());
    if (::mkdir(root.c_str(), 0777) != 0) throw_errno(root.string());
    if (::lstat(root.c_str(), &info) != 0) throw_errno(root.string());
  }
  if (!S_ISDIR(info.st_mode)) throw SnapshotError(std::string(SNAPSHOT_ROOT_NOT_PRIVATE));
  if (info.st_uid != ::geteuid()) throw SnapshotError(std::string(SNAPSHOT_ROOT_FOREIGN));
  if (::chmod(root.c_str(), 0700) != 0) throw_errno(root.string());
}

services::svp::SvpGraphSnapshot graph_record(const ManagerSnapshot& snapshot) {
  services::svp::SvpGraphSnapshot graph;
  graph.kind = snapshot.kind;
  graph.revision = snapshot.revision;
  graph.snapshot_path = snapshot.path;
  graph.snapshot_sha256 = snapshot.sha256;
  return graph;
}

// The locked step of a preparation. Its own refusals and the file system's
// errors are caught inside the lock and thrown after it is released, so they
// do not mark the store broken; only an unforeseen failure does.
PreparedSnapshot prepare_locked(SvpSnapshotStore& store, const std::string& bytes, const std::string& digest) {
  std::exception_ptr failure;
  {
    auto record = store.record.lock();
    if (record.poisoned()) {
      record.unlock();
      throw SnapshotError(std::string(SNAPSHOT_STATE_POISONED));
    }
    if (record->current && record->current->sha256 == digest) {
      auto reused = *record->current;
      reused.revision = record->current_revision;
      return PreparedSnapshot{std::move(reused), false};
    }
    try {
      make_root_private(store.root);
      if (record->revision_counter == std::numeric_limits<std::uint64_t>::max())
        throw SnapshotError(std::string(SNAPSHOT_REVISION_EXHAUSTED));
      const auto revision = ++record->revision_counter;
      const auto path = store.root / ("graph-" + std::to_string(revision) + "-" + digest + ".vpy");
      if (!util::is_valid_utf8(path.native())) throw SnapshotError(std::string(INVALID_SNAPSHOT_PATH));
      // The root was checked above, so the writer's own folder handling has
      // nothing to make.
      util::write_private_file_atomic(path, bytes, true);
      ManagerSnapshot snapshot;
      snapshot.path = path.string();
      snapshot.sha256 = digest;
      snapshot.revision = revision;
      return PreparedSnapshot{std::move(snapshot), true};
    } catch (const SnapshotError&) {
      failure = std::current_exception();
    } catch (const std::system_error&) {
      failure = std::current_exception();
    }
  }
  std::rethrow_exception(failure);
}

}  // namespace

PreparedSnapshot prepare_snapshot(SvpSnapshotStore& store, const std::filesystem::path& script) {
  const auto bytes = read_script(script);
  const auto digest = sha256_hex(bytes);
  return prepare_locked(store, bytes, digest);
}

void commit_snapshot(SvpSnapshotStore& store, const ManagerSnapshot& snapshot) {
  auto record = store.record.lock();
  if (record.poisoned()) {
    record.unlock();
    throw SnapshotError(std::string(SNAPSHOT_STATE_POISONED));
  }
  if (snapshot.revision != record->revision_counter) {
    record.unlock();
    throw SnapshotError(std::string(SNAPSHOT_NOT_PREPARED));
  }
  // Published while the record is held, so the trusted graph never names a
  // snapshot other than the current one.
  if (store.published) store.published->publish(graph_record(snapshot));
  record->current = snapshot;
  record->current_revision = snapshot.revision;
}

std::optional<ManagerSnapshot> current_snapshot(SvpSnapshotStore& store) {
  auto record = store.record.lock();
  if (record.poisoned() || !record->current) return std::nullopt;
  auto snapshot = *record->current;
  snapshot.revision = record->current_revision;
  return snapshot;
}

void clear_snapshot(SvpSnapshotStore& store) {
  auto record = store.record.lock();
  if (!record.poisoned()) record->current.reset();
  // Even a broken record must not leave the graph trusted.
  if (store.published) store.published->clear();
}

void write_runtime_file(const std::filesystem::path& path, std::string_view bytes) {
  const auto name = path.filename();
  if (name.empty() || name == "." || name == ".." || !util::is_valid_utf8(name.native()))
    throw SnapshotError(std::string(INVALID_RUNTIME_PATH));
  util::write_private_file_atomic(path, bytes, true);
}

}  // namespace quillmarsh::svp_manager_bridge
