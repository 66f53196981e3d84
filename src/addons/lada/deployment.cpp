/*
 * Decides from the files in the add-on's folder whether an installed deployment may be used, and
 * stores new readiness records. The decision runs as a chain in which the first failed check gives
 * the answer: the record exists, it parses, it matches the release's pins, its files are in place,
 * and the stored probe result fits the current setting. A stored Ready is not passed on from disk;
 * it comes back as a request to verify again. Checks report failures as values with a text for a
 * person, and writing is handed to a thread pool because it blocks.
 */
#include "addons/lada/deployment.h"

#include "addons/managed_command.h"
#include "config/settings_store.h"
#include "server/blocking.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <set>
#include <system_error>

namespace quillmarsh::addons::lada {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view REPAIR_SUFFIX = "; repair the add-on";

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The whole file, or the system's text of why not (a folder in its place
// opens but does not read).
std::variant<std::string, std::string> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Both alternatives have the same type, so the index alone tells them apart: 0 is the content, 1
  // the error text. Building the variant from a plain string would be ambiguous and not compile.
  if (fd < 0) return std::variant<std::string, std::string>(std::in_place_index<1>, system_text(errno));
  std::string content;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close, which may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::variant<std::string, std::string>(std::in_place_index<1>, system_text(error));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(content));
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits; either letter case passes. This checks the
// form only and compares nothing with a file.
bool is_digest(const std::string& value) {
  return value.size() == 64 && std::all_of(value.begin(), value.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A pin the build does not carry matches nothing, so a build without pins
// never runs a deployment.
bool matches_pin(const std::string& value, const std::string& pin) {
  return is_pinned_revision(pin) && value == pin;
}

// Component-wise, so /a/lada-old is not inside /a/lada.
bool lies_inside(const fs::path& path, const fs::path& dir) {
  // Both paths have to be resolved beforehand, since a ".." component is compared as a plain name
  // here. A path equal to `dir` counts as inside.
  auto inner = path.begin();
  for (auto outer = dir.begin(); outer != dir.end(); ++outer, ++inner) {
    if (inner == path.end() || *inner != *outer) return false;
  }
  return true;
}

LadaReadiness refusal(LadaReadinessStatus status, LadaBackend configured, std::string reason) {
  return readiness_with_status(status, configured, std::move(reason));
}

}  // namespace

// A missing section, a missing or non-string value and an unknown word all mean Auto. The
// comparison is exact, so "CUDA" in capitals is unknown too.
LadaBackend configured_backend(const config::SettingsStore& settings) {
  const nlohmann::json section = settings.section("lada");
  if (!section.is_object()) return LadaBackend::Auto;
  const auto backend = section.find("backend");
  if (backend == section.end() || !backend->is_string()) return LadaBackend::Auto;
  const auto& text = backend->get_ref<const std::string&>();
  if (text == "cuda") return LadaBackend::Cuda;
  if (text == "xpu") return LadaBackend::Xpu;
  return LadaBackend::Auto;
}

LadaReadiness not_installed_readiness(LadaBackend configured) {
  return readiness_with_status(LadaReadinessStatus::NotInstalled, configured, std::string(INSTALL_HINT));
}

LadaReadiness not_installed_readiness(const config::SettingsStore& settings) {
  return not_installed_readiness(configured_backend(settings));
}

// A string in the result is the error. The prefix tells a file that could not be read from one
// whose content was refused.
Read<LadaDeployment> read_deployment(const fs::path& lada_dir) {
  auto content = read_whole_file(lada_dir / "deployment.json");
  if (content.index() == 1) return "Failed to read LADA deployment: " + std::get<1>(content);
  auto parsed = parse_deployment(std::get<0>(content));
  if (auto* error = std::get_if<std::string>(&parsed)) return "Failed to parse LADA deployment: " + *error;
  return parsed;
}

// The add-on version is compared first, so a deployment from another release is reported as an
// available update even if its revisions differ as well; the later mismatches ask for a repair.
// The version test is plain inequality, so a newer installed version is refused like an older one.
std::optional<DeploymentRefusal> check_deployment_pins(const LadaDeployment& deployment,
                                                      const LadaTrustedRelease& release) {
  using Status = LadaReadinessStatus;
  if (deployment.addon_version != REQUIRED_ADDON_VERSION)
    return DeploymentRefusal{Status::UpdateAvailable, "LADA add-on " + deployment.addon_version + " is installed; " +
                                                          std::string(REQUIRED_ADDON_VERSION) + " is required"};
  if (deployment.protocol_version != REQUIRED_PROTOCOL_VERSION)
    return DeploymentRefusal{Status::RepairRequired,
                             "The installed LADA protocol revision is incompatible; repair the add-on"};
  if (!matches_pin(deployment.upstream_revision, release.upstream_revision) ||
      !matches_pin(deployment.model_revision, release.model_revision))
    return DeploymentRefusal{Status::RepairRequired,
                             "The installed LADA source or model revision is incompatible; repair the add-on"};
  const auto& compatibility = deployment.backend_compatibility;
  // A record whose selected backend is Auto names no package and is refused below, as an installed
  // deployment has to have settled on Cuda or Xpu.
  const std::string* package = deployment.selected_backend == LadaBackend::Cuda  ? &compatibility.cuda.package
                               : deployment.selected_backend == LadaBackend::Xpu ? &compatibility.xpu.package
                                                                                 : nullptr;
  if (package == nullptr || deployment.selected_package != *package)
    return DeploymentRefusal{Status::RepairRequired,
                             "The installed LADA backend package does not match its release manifest; repair the add-on"};
  // The record must list these keys and no others: a missing digest and an extra one are both
  // refused. Comparing sets makes the order of the entries irrelevant.
  const std::set<std::string> expected{std::string(COMMON_PACKAGE_KEY), deployment.selected_package,
                                       std::string(MODEL_PACKAGE_KEY)};
  std::set<std::string> keys;
  bool digests_ok = true;
  for (const auto& [key, digest] : deployment.artifact_sha256) {
    keys.insert(key);
    digests_ok = digests_ok && is_digest(digest);
  }
  if (keys != expected || !digests_ok)
    return DeploymentRefusal{Status::RepairRequired, "The installed LADA artifact record is incomplete; repair the add-on"};
  return std::nullopt;
}

// Symbolic links are resolved on both sides before the comparison. A link inside the deployment
// that leads elsewhere is therefore refused, while a deployment folder that is itself reached
// through a link still works.
std::optional<std::string> check_deployment_files(const fs::path& deployment_dir, const LadaDeployment& deployment) {
  std::error_code error;
  // The overload with an error code reports a missing folder as a value and throws no filesystem
  // error for it.
  const fs::path root = fs::canonical(deployment_dir, error);
  if (error) return "The LADA deployment is unavailable: " + error.message();
  struct Entry {
    const fs::path* path;
    std::string_view label;
    bool executable;
  };
  const Entry entries[] = {{&deployment.executable, "executable", true},
                           {&deployment.probe_config, "probe configuration", false}};
  for (const Entry& entry : entries) {
    const std::string label(entry.label);
    const fs::path resolved = fs::canonical(*entry.path, error);
    if (error) return "The LADA " + label + " is unavailable: " + error.message();
    if (!lies_inside(resolved, root)) return "The LADA " + label + " is outside the managed deployment; repair the add-on";
    struct stat info {};
    // The file may vanish between resolving its path and this query, so the result is checked
    // again with its own error text.
    if (::stat(resolved.c_str(), &info) != 0) return "The LADA " + label + " is unavailable: " + system_text(errno);
    if (!S_ISREG(info.st_mode)) return "The LADA " + label + " is not a regular file; repair the add-on";
    // One execute bit for owner, group or others is enough: mode 0700 passes, 0644 does not.
    if (entry.executable && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
      return std::string("The LADA executable cannot be run; repair the add-on");
  }
  return std::nullopt;
}

// Refusals carry the backend from the settings, not the one recorded in the deployment, so the
// answer matches what the person chose.
LadaReadiness load_readiness(const fs::path& lada_dir, LadaBackend configured, const LadaTrustedRelease& release) {
  using Status = LadaReadinessStatus;
  struct stat info {};
  // Asked before reading, so that an absent record leads to the hint to install and not to a
  // repair message.
  if (::stat((lada_dir / "deployment.json").c_str(), &info) != 0) return not_installed_readiness(configured);

  auto deployment = read_deployment(lada_dir);
  // The error text is clipped before the suffix is added, so a long parser message cannot push out
  // the advice to repair.
  if (auto* error = std::get_if<std::string>(&deployment))
    return refusal(Status::RepairRequired, configured, clip_diagnostic_text(*error) + std::string(REPAIR_SUFFIX));
  const auto& record = std::get<LadaDeployment>(deployment);

  if (auto refused = check_deployment_pins(record, release)) return refusal(refused->status, configured, refused->reason);
  if (auto failure = check_deployment_files(lada_dir, record)) return refusal(Status::RepairRequired, configured, *failure);

  auto content = read_whole_file(lada_dir / "readiness.json");
  std::optional<LadaReadiness> stored;
  // A file that cannot be read and one that does not parse both leave `stored` empty and end in
  // the same refusal.
  if (content.index() == 0) {
    auto parsed = parse_readiness(std::get<0>(content));
    if (auto* readiness = std::get_if<LadaReadiness>(&parsed)) stored = std::move(*readiness);
  }
  if (!stored)
    return refusal(Status::RepairRequired, configured,
                   "The installed LADA runtime has no verified probe evidence; repair the add-on");
  // Compares settings, not the hardware that was picked: going from Auto to Cuda asks for a new
  // check even if Auto had chosen CUDA. It precedes the status, so an interrupted operation under
  // an old setting is reported as a change of accelerator.
  if (stored->configured_backend != configured)
    return refusal(Status::RepairRequired, configured,
                   "The selected accelerator has changed and must be verified before playback");
  // The three working states are not results; finding one on disk is treated as an operation that
  // did not finish. Ready has to be earned anew in each app session. Other statuses are returned
  // with the reason stored beside them.
  switch (stored->status) {
    case Status::Downloading:
    case Status::Installing:
    case Status::Probing:
      return refusal(Status::RuntimeFailure, configured,
                     "The previous LADA operation was interrupted; retry or repair the add-on");
    case Status::Ready:
      return refusal(Status::RepairRequired, configured, "The installed LADA runtime must be verified for this app session");
    default:
      return *stored;
  }
}

// The parameters are taken by value because a coroutine can be suspended past the life of its
// caller's arguments.
boost::asio::awaitable<std::optional<std::string>> persist_readiness(boost::asio::thread_pool& pool,
                                                                     fs::path deployment_dir, LadaReadiness readiness) {
  // The lambda owns the folder and the record, so the pool thread does not depend on the caller's
  // objects.
  auto write = [dir = std::move(deployment_dir), record = std::move(readiness)]() { return write_readiness(dir, record); };
  try {
    // An exception thrown while the write is handed over or run becomes an error text, so callers
    // have a single kind of failure to handle.
    co_return co_await server::run_blocking(pool, write);
  } catch (const std::exception& failure) {
    co_return "Failed to persist LADA readiness: " + std::string(failure.what());
  }
}

}  // namespace quillmarsh::addons::lada
