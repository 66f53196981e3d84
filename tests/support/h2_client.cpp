/*
 * Runs an nghttp2 client session over a plain TCP socket. The request methods only queue frames;
 * pump_until writes what the session wants sent and feeds it what arrives, and during that
 * exchange the callbacks fill the matching entry of streams_. The session carries this object as
 * its user data, which is how the static callbacks reach that shared map.
 */
#include "support/h2_client.h"

#include <boost/asio/write.hpp>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

namespace quillmarsh::test {

H2Client::H2Client(std::uint16_t port) : socket_(io_) {
  socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Client::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Client::on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Client::on_close);
  nghttp2_session_client_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  // nghttp2 sends the connection preface by itself, but the SETTINGS frame that must follow it has
  // to be submitted; with no entries, the protocol's defaults hold.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  authority_ = "127.0.0.1:" + std::to_string(port);
}

H2Client::~H2Client() { nghttp2_session_del(session_); }

std::int32_t H2Client::submit(const char* method, const std::string& path, const nghttp2_data_provider* provider,
                              const Fields& extra) {
  Fields all{{":method", method}, {":scheme", "http"}, {":authority", authority_}, {":path", path}};
  all.insert(all.end(), extra.begin(), extra.end());
  std::vector<nghttp2_nv> fields;
  // nghttp2_nv takes non-const pointers, hence the non-const loop. Without NO_COPY flags nghttp2
  // copies the names and values on submitting, so `all` may go when this returns.
  for (auto& [name, value] : all)
    fields.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                      name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  const std::int32_t id = nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(), provider, nullptr);
  streams_[id];
  return id;
}

std::int32_t H2Client::get(const std::string& path, const Fields& fields) {
  return submit("GET", path, nullptr, fields);
}

std::int32_t H2Client::post(const std::string& path, std::string body) { return post(path, std::move(body), {}, true); }

std::int32_t H2Client::post(const std::string& path, std::string body, const Fields& fields, bool ends) {
  nghttp2_data_provider provider{};
  provider.read_callback = &H2Client::read_upload;
  const std::int32_t id = submit("POST", path, &provider, fields);
  // Filling in the upload after submitting is early enough: nghttp2 calls read_upload only when
  // frames are taken for sending, which happens in pump_until.
  streams_[id].upload = std::move(body);
  streams_[id].upload_ends = ends;
  return id;
}

void H2Client::reset(std::int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

bool H2Client::pump_until(const std::function<bool()>& done, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const std::uint8_t* data = nullptr;
    ssize_t size = 0;
    // The bytes behind `data` are valid only until the next call into the session, so each piece
    // is written out whole before the next is asked for. A size of 0 means nothing is left to
    // send.
    while (!connection_closed_ && (size = nghttp2_session_mem_send(session_, &data)) > 0) {
      boost::system::error_code failed;
      boost::asio::write(socket_, boost::asio::buffer(data, static_cast<std::size_t>(size)), failed);
      if (failed) connection_closed_ = true;
    }
    // Asked after sending and before the deadline is looked at, so a condition that already holds
    // succeeds even when `within` is zero.
    if (done()) return true;
    if (connection_closed_) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{socket_.native_handle(), POLLIN, 0};
    // A wait lasts at most 10 ms, so done() is asked again even while the server is silent: with
    // 300 ms left it waits 10, with 4 left it waits 4.
    if (::poll(&watched, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 10))) <= 0) continue;
    std::array<std::uint8_t, 65536> buffer;
    boost::system::error_code error;
    const std::size_t got = socket_.read_some(boost::asio::buffer(buffer), error);
    if (error) {
      connection_closed_ = true;
      // The close may be the very thing the caller waits for, through connection_closed(), so the
      // condition is asked once more.
      return done();
    }
    if (nghttp2_session_mem_recv(session_, buffer.data(), got) < 0) return done();
  }
}

ssize_t H2Client::read_upload(nghttp2_session*, std::int32_t id, std::uint8_t* buffer, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
  auto& stream = self(user_data).streams_[id];
  // If 16384 bytes are asked for each time, an upload of 40000 goes out as 16384, 16384 and 7232,
  // and the last call sets EOF. An empty upload that ends gives 0 bytes with EOF at once.
  const std::size_t n = std::min(length, stream.upload.size() - stream.sent);
  if (n == 0 && !stream.upload_ends) return NGHTTP2_ERR_DEFERRED;  // the rest never comes
  std::memcpy(buffer, stream.upload.data() + stream.sent, n);
  stream.sent += n;
  if (stream.sent == stream.upload.size() && stream.upload_ends) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int H2Client::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_size,
                        const std::uint8_t* value, std::size_t value_size, std::uint8_t, void* user_data) {
  // Other header fields are dropped. If an interim 1xx response comes first, the final status
  // overwrites it.
  if (std::string_view(reinterpret_cast<const char*>(name), name_size) == ":status")
    self(user_data).streams_[frame->hd.stream_id].status =
        std::stoi(std::string(reinterpret_cast<const char*>(value), value_size));
  return 0;
}

int H2Client::on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t size,
                      void* user_data) {
  self(user_data).streams_[id].body.append(reinterpret_cast<const char*>(data), size);
  return 0;
}

int H2Client::on_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user_data) {
  auto& stream = self(user_data).streams_[id];
  // Set after a normal end as well as after a reset; only error_code tells them apart, being 0
  // (NO_ERROR) for the normal end.
  stream.closed = true;
  stream.error_code = error_code;
  return 0;
}

}  // namespace quillmarsh::test
