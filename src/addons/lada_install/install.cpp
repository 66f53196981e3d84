#include "addons/lada_install/install.h"

namespace quillmarsh::addons::lada_install {

boost::asio::awaitable<Result<lada::LadaReadiness>> install_packages(InstallContext) { co_return Failure{"not built yet"}; }

boost::asio::awaitable<Result<lada::LadaReadiness>> install_lada(manager::AddonManager&, std::chrono::milliseconds, bool) {
  co_return Failure{"LADA installation is not available yet"};
}

}  // namespace quillmarsh::addons::lada_install
