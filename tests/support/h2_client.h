// A bare prior-knowledge HTTP/2 client on one connection, for what curl
// cannot be told to do: several streams at once, a reset of one stream while
// the others go on, and uploads without a declared length.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::test {

class H2Client {
 public:
  struct Stream {
    int status = 0;
    std::string body;
    bool closed = false;
    std::uint32_t error_code = 0;
    std::string upload;
    std::size_t sent = 0;
    bool upload_ends = true;
  };

  using Fields = std::vector<std::pair<std::string, std::string>>;

  // Connects to 127.0.0.1:`port` and queues the client's SETTINGS.
  explicit H2Client(std::uint16_t port);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Each queues a request and returns its stream id; nothing is sent before
  // pump_until. post uploads `body` without a declared length (the server
  // learns the size as it arrives).
  std::int32_t get(const std::string& path, const Fields& fields = {});
  std::int32_t post(const std::string& path, std::string body);
  // A POST with header fields of its own (lower-case names) whose upload
  // stops after `body` without ending the request when `ends` is false.
  std::int32_t post(const std::string& path, std::string body, const Fields& fields, bool ends);
  void reset(std::int32_t id);

  // Exchanges frames until `done` holds (true) or `within` has passed
  // (false). Waits are short, so that conditions outside the connection are
  // seen too.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds within = std::chrono::seconds(30));

  const Stream& stream(std::int32_t id) { return streams_[id]; }
  // Whether the server closed the connection (seen by pump_until).
  bool connection_closed() const { return connection_closed_; }

 private:
  std::int32_t submit(const char* method, const std::string& path, const nghttp2_data_provider* provider,
                      const Fields& fields);

  static H2Client& self(void* user_data) { return *static_cast<H2Client*>(user_data); }
  static ssize_t read_upload(nghttp2_session*, std::int32_t id, std::uint8_t* buffer, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source*, void* user_data);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_size,
                       const std::uint8_t* value, std::size_t value_size, std::uint8_t, void* user_data);
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t size,
                     void* user_data);
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user_data);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::string authority_;
  std::map<std::int32_t, Stream> streams_;
  bool connection_closed_ = false;
};

}  // namespace quillmarsh::test
