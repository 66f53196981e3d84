#include "online/client.h"
#include <stdexcept>
namespace quillmarsh::online {
RemoteRequest build_remote_request(std::string_view, const url::Url&, const security::ApprovedAddresses&, bool) { throw std::logic_error("client: not built"); }
void apply_remote_auth(RemoteRequest&, const std::optional<StoredCredential>&) { throw std::logic_error("client: not built"); }
std::optional<StoredCredential> load_source_credential(const std::filesystem::path&, const std::string&) { throw std::logic_error("client: not built"); }
bool same_origin(const url::Url&, const url::Url&) { throw std::logic_error("client: not built"); }
boost::asio::awaitable<RemoteAnswer> send_remote(RemoteRequest, TransferKind) { throw std::logic_error("client: not built"); co_return RemoteAnswer{}; }
boost::asio::awaitable<std::string> read_remote_body(RemoteAnswer&, std::uint64_t) { throw std::logic_error("client: not built"); co_return std::string{}; }
server::ChunkSource remote_media_pieces(RemoteAnswer, std::uint64_t) { throw std::logic_error("client: not built"); }
}
