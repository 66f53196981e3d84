// One image at a time: the process-wide lock that the routes rewriting or
// deleting an image hold while they decide what happens to it, so that two
// edits of one image (an apply and another apply, or an apply and a delete)
// run one after the other and the second sees the first one's result.
//
//   auto guard = lock_image(library.uuid(), directory_id, image_id);
//
// Images are keyed by (library uuid, directory id, image id); different
// images never wait for each other. Entries exist only while a guard holds
// or waits for them. Blocking: take it on a blocking task, never on the
// event loop. Not re-entrant: a thread that holds an image's guard must not
// ask for the same image again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quillmarsh::services::images {

class ImageLock {
 public:
  ImageLock(ImageLock&& other) noexcept = default;
  ImageLock& operator=(ImageLock&& other) noexcept;
  ImageLock(const ImageLock&) = delete;
  ImageLock& operator=(const ImageLock&) = delete;
  ~ImageLock();

  struct Entry;

 private:
  friend ImageLock lock_image(std::string_view, std::int64_t, std::int64_t);
  ImageLock(std::string key, std::shared_ptr<Entry> entry) : key_(std::move(key)), entry_(std::move(entry)) {}
  void release() noexcept;

  std::string key_;
  std::shared_ptr<Entry> entry_;
};

// Waits until no other guard holds the image, then holds it until the guard
// is destroyed.
[[nodiscard]] ImageLock lock_image(std::string_view library_uuid, std::int64_t directory_id, std::int64_t image_id);

// How many images are held or waited for right now (for tests).
std::size_t image_lock_entries();

}  // namespace quillmarsh::services::images
