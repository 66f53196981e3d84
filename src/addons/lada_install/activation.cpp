/*
 * Writes the record files of a deployment and swaps a staged deployment folder into the live
 * place, in an order that lets a switch cut short be repaired later. Files are flushed before
 * their folder, and renames are followed by a flush of the parent, because a rename lasts only
 * once the folder holding the names is on disk. An interrupted activate_deployment leaves a
 * rollback or staging folder behind, and recover_interrupted_deployment tells from those names
 * what to put back and what to delete. Errors come back as text; no value means success.
 */
#include "addons/lada_install/activation.h"

#include "addons/manager.h"
#include "util/log.h"
#include "util/strict_json.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace quillmarsh::addons::lada_install {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view LOG_TARGET = "quillmarsh_lib::addons::lada_install";
// Recovery finds leftovers by these prefixes alone, so the rollback and staging folders handed to
// activate_deployment need names that begin with them.
constexpr std::string_view ROLLBACK_PREFIX = ".lada-backup-";
constexpr std::string_view STAGING_PREFIX = ".lada-staging-";

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Returns 0 or the errno. write may take fewer bytes than asked, so the loop drops what was taken
// and goes on: of 10 bytes with 4 written, the last 6 are tried next.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this, a write that takes nothing would be repeated for ever.
    if (written == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// Whether something is at `path`, following links; anything that cannot be
// inspected counts as absent, as a later rename or removal would fail on it.
bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::status(path, error)) && !error;
}

Done sync(const fs::path& dir) { return manager::sync_directory(dir).error; }

void warn(const std::string& message) { util::log::get(std::string(LOG_TARGET))->warn(message); }

}  // namespace

// A failure part way can leave a short file at `path`, since nothing here removes it. The flush
// covers the file's contents, not its name in the folder, so the caller syncs the folder after its
// last file.
Done write_synced_file(const std::filesystem::path& path, std::string_view bytes, std::string_view description) {
  util::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file) return "Failed to create " + std::string(description) + ": " + system_text(errno);
  if (const int failure = write_all(file.get(), bytes))
    return "Failed to write " + std::string(description) + ": " + system_text(failure);
  int result = 0;
  do {
    result = ::fsync(file.get());
  } while (result != 0 && errno == EINTR);
  if (result != 0) return "Failed to sync " + std::string(description) + ": " + system_text(errno);
  // A close that fails after a good fsync can still mean lost data on some
  // file systems, so it is not ignored.
  if (const int failure = file.close(); failure != 0)
    return "Failed to write " + std::string(description) + ": " + system_text(failure);
  return std::nullopt;
}

nlohmann::json probe_config(const LadaReleaseManifest& manifest, const std::filesystem::path& deployment_dir,
                            lada::LadaBackend requested) {
  // nlohmann::json keeps object members sorted by key, which is exactly the
  // ascending order the runtime's readers and our tests expect.
  json models = json::array();
  for (const LadaModel& model : manifest.models) {
    models.push_back(json{
        {"default", model.is_default},
        {"name", model.name},
        {"path", (deployment_dir / "models" / model.name).string()},
        {"role", model.role},
        {"sha256", model.sha256},
        {"size", model.size},
        {"variant", model.variant},
    });
  }
  // protocol_version is a literal here and does not follow manifest.protocol_version. Both
  // upstream revision keys carry the same manifest value.
  return json{
      {"expected_upstream_revision", manifest.upstream.revision},
      {"fp16", true},
      {"max_probe_seconds", 90.0},
      {"model_probe_frames", 2},
      {"model_probe_size", 256},
      {"model_revision", manifest.model_repository.revision},
      {"models", std::move(models)},
      {"protocol_version", 1},
      {"requested_backend", lada::backend_text(requested)},
      {"upstream_revision", manifest.upstream.revision},
  };
}

Done write_deployment_records(const std::filesystem::path& dir, const LadaReleaseManifest& manifest,
                              const lada::LadaDeployment& deployment, lada::LadaBackend requested) {
  // `dir` is where the files are written, this is where they will be used. With a probe_config of
  // /data/addons/lada/probe.json the model paths start with /data/addons/lada/models, whatever
  // `dir` is. A bare "probe.json" has no parent and is refused before anything is written.
  const fs::path deployment_dir = deployment.probe_config.parent_path();
  if (deployment_dir.empty()) return std::string("LADA probe configuration has no deployment directory");

  std::string probe_bytes;
  try {
    // dump throws on a string that is not valid UTF-8, which a model path can be if a folder above
    // it has such a name.
    probe_bytes = probe_config(manifest, deployment_dir, requested).dump(2);
  } catch (const json::exception& failure) {
    return "Failed to serialize LADA probe configuration: " + util::plain_json_error_text(failure);
  }
  if (Done failure = write_synced_file(dir / "probe.json", probe_bytes, "LADA probe configuration")) return failure;

  std::string manifest_bytes;
  if (auto failure = serialise_release_manifest(manifest, manifest_bytes))
    return "Failed to serialize LADA release manifest: " + *failure;
  if (Done failure = write_synced_file(dir / "release-manifest.json", manifest_bytes, "LADA release manifest"))
    return failure;

  std::string deployment_bytes;
  try {
    deployment_bytes = lada::serialise_deployment(deployment);
  } catch (const json::exception& failure) {
    return "Failed to serialize LADA deployment: " + util::plain_json_error_text(failure);
  }
  // Written last, so a failure on either earlier file returns before this record is touched.
  if (Done failure = write_synced_file(dir / "deployment.json", deployment_bytes, "LADA deployment")) return failure;

  return sync(dir);
}

// The three paths have to lie in one folder: only the parent of `active` is flushed, and a rename
// cannot cross file systems.
Done activate_deployment(const std::filesystem::path& staging, const std::filesystem::path& active,
                         const std::filesystem::path& rollback) {
  const fs::path parent = active.parent_path();
  if (parent.empty()) return std::string("LADA deployment has no managed parent directory");

  // A folder with contents under the rollback name would make the later rename of `active` fail,
  // so an old one is cleared first.
  if (present(rollback)) {
    std::error_code error;
    fs::remove_all(rollback, error);
    if (error) return "Failed to clear old LADA rollback data: " + error.message();
    if (Done failure = sync(parent)) return failure;
  }

  const bool had_active = present(active);
  if (!had_active) {
    std::error_code error;
    fs::rename(staging, active, error);
    if (error) return "Failed to activate the verified LADA deployment: " + error.message();
  } else {
    std::error_code error;
    // The live folder has to move away before the new one can take its name, because a rename does
    // not replace a folder that has contents.
    fs::rename(active, rollback, error);
    if (error) return "Failed to preserve the active LADA deployment: " + error.message();
    // Once this is on disk a crash leaves the previous deployment under the
    // rollback name, and start-up recovery puts it back.
    if (Done failure = sync(parent)) return failure;
    fs::rename(staging, active, error);
    if (error) {
      std::error_code ignored;
      // Puts the previous deployment back at once. If this fails too, it stays under the rollback
      // name for recovery, and the error reported is still that of the failed activation.
      fs::rename(rollback, active, ignored);
      (void)sync(parent);
      return "Failed to activate the verified LADA deployment: " + error.message();
    }
  }

  // The switch is done; what follows only tidies up, so its failures are
  // worth a warning but not a failed installation.
  if (Done failure = sync(parent)) warn("Failed to sync the activated LADA deployment directory: " + *failure);

  if (had_active) {
    std::error_code error;
    fs::remove_all(rollback, error);
    if (error) {
      warn("Failed to remove old LADA deployment backup: " + error.message());
    } else if (Done failure = sync(parent)) {
      warn("Failed to sync removal of the old LADA deployment backup: " + *failure);
    }
  }
  return std::nullopt;
}

Done recover_interrupted_deployment(const std::filesystem::path& addons_dir) {
  // Names are collected first and acted on afterwards, so the folder does not change under the
  // iterator.
  std::vector<fs::path> rollbacks;
  std::vector<fs::path> stagings;
  {
    std::error_code error;
    fs::directory_iterator entries(addons_dir, error);
    // A folder that cannot be opened, such as one not made yet, counts as nothing to repair.
    if (error) return std::nullopt;
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
      if (error) break;
      // Byte prefixes: a name that is not valid UTF-8 still matches on its bytes.
      const std::string name = entries->path().filename().native();
      if (name.starts_with(ROLLBACK_PREFIX)) {
        rollbacks.push_back(addons_dir / name);
      } else if (name.starts_with(STAGING_PREFIX)) {
        stagings.push_back(addons_dir / name);
      }
    }
  }

  const fs::path live = addons_dir / "lada";
  // Without a live folder, a single rollback is the deployment that was moved aside, and it goes
  // back. With two or more there is no telling which was live, so they stay and the caller gets an
  // error. With none there is nothing to restore.
  if (!present(live)) {
    if (rollbacks.size() >= 2)
      return std::string("Multiple LADA rollback deployments exist; refusing to discard them");
    if (rollbacks.size() == 1) {
      std::error_code error;
      fs::rename(rollbacks.front(), live, error);
      if (error) return "Failed to restore the interrupted LADA deployment: " + error.message();
      rollbacks.clear();
    }
  }

  // Rollbacks are deleted only while a live deployment exists; otherwise one of them could be the
  // last copy.
  if (present(live)) {
    for (const fs::path& rollback : rollbacks) {
      std::error_code error;
      // Looks at the link itself, unlike present(), so a dangling link is still removed.
      if (!fs::exists(fs::symlink_status(rollback, error))) continue;
      fs::remove_all(rollback, error);
      if (error) return "Failed to remove stale LADA rollback data: " + error.message();
    }
  }

  // Staging folders are deleted and not restored, because nothing here shows whether one was
  // finished.
  for (const fs::path& staging : stagings) {
    std::error_code error;
    fs::remove_all(staging, error);
    if (error) return "Failed to remove stale LADA staging data: " + error.message();
  }

  return sync(addons_dir);
}

}  // namespace quillmarsh::addons::lada_install
