#include "server/http.h"

#include <boost/beast/core/string.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quillmarsh::server {

std::optional<std::string_view> Request::header(http::field name) const {
  auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  auto found = headers.find(boost::beast::string_view(name.data(), name.size()));
  if (found == headers.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

void Request::set_target(std::string target_text) {
  target = std::move(target_text);
  const std::string_view whole = target;
  const auto question = whole.find('?');
  path.assign(whole.substr(0, question));
  if (question == std::string_view::npos) {
    query.reset();
  } else {
    query.emplace(whole.substr(question + 1));
  }
  if (path.empty()) path = "/";
}

Response Response::json(const nlohmann::json& value, http::status status) {
  Response response;
  response.status = status;
  response.headers.set(http::field::content_type, "application/json");
  response.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return response;
}

Response Response::text(http::status status, std::string body, std::string_view content_type) {
  Response response;
  response.status = status;
  response.headers.set(http::field::content_type, content_type);
  response.body = std::move(body);
  return response;
}

Response Response::empty(http::status status) {
  Response response;
  response.status = status;
  response.body = std::string();
  return response;
}

const std::string& Response::text_body() const {
  static const std::string none;
  if (auto* text = std::get_if<std::string>(&body)) return *text;
  return none;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<OpenFile> OpenFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    throw std::filesystem::filesystem_error("Failed to open file", path, std::error_code(errno, std::generic_category()));
  return std::make_shared<OpenFile>(fd);
}

std::optional<std::string_view> RouteParams::get(std::string_view name) const {
  for (const auto& [key, value] : values_)
    if (key == name) return std::string_view(value);
  return std::nullopt;
}

}  // namespace quillmarsh::server
