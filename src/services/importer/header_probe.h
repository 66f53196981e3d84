// Width and height of a PNG, JPEG or WebP picture read from its first bytes
// with the format's own library (libpng, libjpeg, libwebp), without
// building a libvips image: the bulk import reads tens of thousands of
// headers and libvips' per-image set-up costs far more than the read.
//
// The format is the one the extension names, as for the libvips decoders
// (image_codec.h), and the size is the one the header declares; whatever
// the probe cannot tell (another format, a header beyond the first 64 KiB,
// damaged bytes) is nothing, and the caller asks libvips. The probe itself
// writes nothing anywhere: a reason it printed would name no file, and
// libvips reports the failure with its file.
#pragma once

#include "services/importer/image_codec.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace quillmarsh::services::importer {

std::optional<Dimensions> probe_header_dimensions(const std::filesystem::path& path);

// The same on bytes already read (an import passes the first block its quick
// hash read, hashing.h read_quick_hash); `extension` lower-cased.
std::optional<Dimensions> dimensions_from_head(std::string_view head, std::string_view extension);

}  // namespace quillmarsh::services::importer
