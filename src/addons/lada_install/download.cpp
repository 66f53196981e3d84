#include "addons/lada_install/download.h"

namespace quillmarsh::addons::lada_install {

boost::asio::awaitable<Result<DownloadedPackages>> download_packages(DownloadContext) { co_return Failure{"not built yet"}; }

Result<std::filesystem::path> resolve_local_package(const std::filesystem::path&, std::string_view) {
  return Failure{"not built yet"};
}

}  // namespace quillmarsh::addons::lada_install
