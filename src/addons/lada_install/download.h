// The first phase of a LADA installation: the three selected packages
// brought into the staging folder's .downloads, each checked for its exact
// size and SHA-256 as it streams (one 1 MiB buffer, no second read), from the
// network or, when the manifest was a local file, from that file's folder.
#pragma once

#include "addons/lada_install/client.h"
#include "addons/lada_install/manifest.h"
#include "addons/lada_install/types.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::addons::lada_install {

struct DownloadContext {
  LadaReleaseManifest manifest;
  // "linux_x86_64_common", the backend's package key, "model_bundle".
  std::vector<std::string> package_keys;
  std::filesystem::path archive_dir;  // <staging>/.downloads, made and empty
  std::shared_ptr<LadaDownloadClient> client;
  LadaManifestSource source;
  std::shared_ptr<const std::atomic<bool>> cancel;
  ProgressSink progress;  // called after every read (stage downloading)
  std::uint64_t download_total = 0;
  boost::asio::thread_pool* pool = nullptr;  // file opens, writes and syncs
};

struct DownloadedPackages {
  std::vector<LadaPackageArchive> archives;  // in package-key order
  std::uint64_t completed_bytes = 0;
};

boost::asio::awaitable<Result<DownloadedPackages>> download_packages(DownloadContext context);

// A local bundle's package for an artifact address: the address's last path
// segment as a plain file name beside the manifest, which must resolve
// inside the manifest's folder.
Result<std::filesystem::path> resolve_local_package(const std::filesystem::path& manifest_path, std::string_view url);

}  // namespace quillmarsh::addons::lada_install
