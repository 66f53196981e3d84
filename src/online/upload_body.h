// The multipart/form-data body of a publication's upload, made as it is
// sent: the "snapshot_json" text part, then the "file" part streamed from
// the picture's file in pieces (read on the blocking pool), hashed as it
// goes. The closing boundary is held back until the file's digest is known:
// when the bytes read differ from the snapshot's digest, the body fails
// (server::BodyReadError) before its last byte, so the board never takes a
// complete upload of other content.
#pragma once

#include "server/http.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::online {

class PublicationUploadBody : public server::BodySource {
 public:
  // `file_name`: the "file" part's file name as sent. `expected_sha256`: 64
  // lower-case hexadecimal digits. `size`: the file's size as hashed before
  // (the declared length is computed from it; a file whose length changed
  // fails like changed content).
  PublicationUploadBody(boost::asio::thread_pool& pool, std::filesystem::path file, std::uint64_t size,
                        std::string file_name, std::string snapshot_json, std::string expected_sha256);
  ~PublicationUploadBody() override;

  // "multipart/form-data; boundary=<boundary>"
  std::string content_type() const;
  std::optional<std::uint64_t> declared_length() const override;
  boost::asio::awaitable<std::optional<std::string_view>> next() override;

  // After a failure of next(): the file's bytes no longer match the digest
  // (or its length changed), as opposed to a file that could not be read.
  bool media_changed() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The "file" part's file name for a picture at `path`: its last component
// when that is valid UTF-8, else "publication.bin".
std::string upload_file_name(const std::filesystem::path& path);

}  // namespace quillmarsh::online
