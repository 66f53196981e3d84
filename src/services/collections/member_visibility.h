// What a caller may see of collection members: a member is shown, counted,
// used as a cover, added or removed only when it lies in a directory the
// caller may see (services/visibility.h). A member in a hidden directory is
// answered exactly as a member that does not exist.
#pragma once

#include "services/collections/allowlist.h"
#include "services/context.h"
#include "services/visibility.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::services::collections {

// Reads each library's visible directories once, when first asked.
class MemberVisibility {
 public:
  MemberVisibility(const ServiceContext& context, const visibility::Viewer& viewer)
      : context_(context), viewer_(viewer) {}

  bool unrestricted() const { return viewer_.unrestricted(); }

  // Whether directory `directory_id` of library `library_id` ("primary" or a
  // uuid) is mounted and visible.
  bool directory_visible(std::string_view library_id, std::int64_t directory_id);
  // Whether image `image_id` is a record of that directory and the directory
  // is visible. Blocking.
  bool exact_visible(std::string_view library_id, std::int64_t directory_id, std::int64_t image_id);
  // Whether some visible directory of the primary library has a record with
  // id `image_id` (members stored by bare id, and stored covers). Blocking.
  bool image_visible(std::int64_t image_id);
  // Drops from `allowlist` every directory the caller may not see.
  void restrict(MediaTypeAllowlist& allowlist);

 private:
  // The visible set of the library (nothing: every directory); nullptr when
  // the library is not mounted.
  const std::optional<visibility::DirectorySet>* visible_of(std::string_view library_id, std::string* uuid = nullptr);

  const ServiceContext& context_;
  visibility::Viewer viewer_;
  struct Known {
    std::string uuid;
    std::optional<visibility::DirectorySet> visible;
  };
  std::map<std::string, std::optional<Known>, std::less<>> libraries_;
};

}  // namespace quillmarsh::services::collections
