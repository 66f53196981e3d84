#include "addons/lada_install/client.h"

namespace quillmarsh::addons::lada_install {

class LadaDownloadClient {};
class LadaResponse {
 public:
  std::string url;
};

Result<std::shared_ptr<LadaDownloadClient>> make_download_client(DownloadClientOptions) {
  return Failure{"not built yet"};
}
const std::string& response_final_url(const LadaResponse& response) { return response.url; }
unsigned response_status(const LadaResponse&) { return 0; }
std::optional<std::uint64_t> response_declared_length(const LadaResponse&) { return std::nullopt; }

boost::asio::awaitable<Result<std::shared_ptr<LadaResponse>>> send_cancellable(std::shared_ptr<LadaDownloadClient>,
                                                                              std::string, std::string,
                                                                              std::shared_ptr<const std::atomic<bool>>) {
  co_return Failure{"not built yet"};
}

boost::asio::awaitable<BodyRead> read_body(LadaResponse&, std::span<char>) {
  co_return BodyRead{.error = std::string("not built yet")};
}

boost::asio::awaitable<Result<LoadedManifest>> load_release_manifest(std::shared_ptr<LadaDownloadClient>,
                                                                     std::shared_ptr<const std::atomic<bool>>,
                                                                     lada::LadaTrustedRelease) {
  co_return Failure{"not built yet"};
}

}  // namespace quillmarsh::addons::lada_install
