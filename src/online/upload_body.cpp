#include "online/upload_body.h"

#include <stdexcept>

namespace quillmarsh::online {

struct PublicationUploadBody::State {};

PublicationUploadBody::PublicationUploadBody(boost::asio::thread_pool&, std::filesystem::path, std::uint64_t,
                                             std::string, std::string, std::string)
    : state_(std::make_unique<State>()) {}
PublicationUploadBody::~PublicationUploadBody() = default;
std::string PublicationUploadBody::content_type() const { throw std::logic_error("upload body not built"); }
std::optional<std::uint64_t> PublicationUploadBody::declared_length() const {
  throw std::logic_error("upload body not built");
}
boost::asio::awaitable<std::optional<std::string_view>> PublicationUploadBody::next() {
  throw std::logic_error("upload body not built");
  co_return std::nullopt;
}
bool PublicationUploadBody::media_changed() const { return false; }
std::string upload_file_name(const std::filesystem::path&) { throw std::logic_error("upload_file_name not built"); }

}  // namespace quillmarsh::online
