/*
 * Turns a surface's layout and its descriptor numbers into the key and value list that
 * eglCreateImageKHR reads for a DMA-BUF. The layout is first checked and narrowed to one R8 and
 * one RG88 layer; then size, format, planes and colour hints are appended in turn to a single
 * vector. A failed check returns before the list is handed out, so a caller gets either a complete
 * list or an error text.
 */
#include "native_video/egl_dmabuf_import.h"

#include <EGL/eglext.h>
#include <drm_fourcc.h>

#include <cstdint>

namespace quillmarsh::native_video::egl_dmabuf_import {

namespace {

using surface_channel::SurfaceChromaLocation;
using surface_channel::SurfaceColorRange;
using surface_channel::SurfaceColorSpace;

// Largest value of EGLint, a signed 32-bit integer; held in 64 bits so that unsigned fields are
// compared with it without narrowing.
constexpr std::uint64_t EGLINT_MAX = 2147483647;

// The surface channel's format codes must equal libdrm's; a mismatch stops the build instead of
// giving EGL a wrong format.
static_assert(DRM_FORMAT_NV12 == surface_channel::FOURCC_NV12);
static_assert(DRM_FORMAT_YUV420 == surface_channel::FOURCC_YU12);
static_assert(DRM_FORMAT_ABGR8888 == surface_channel::FOURCC_AB24);

// The EGL attribute names of one plane, so that the plane loop can pick them by index.
struct PlaneAttributes {
  EGLint fd, offset, pitch, modifier_lo, modifier_hi;
};
// Indexed by the layer's number: entry 0 names the luma plane's attributes, entry 1 those of the
// interleaved chroma plane.
constexpr PlaneAttributes PLANE_ATTRIBUTES[2] = {
    {EGL_DMA_BUF_PLANE0_FD_EXT, EGL_DMA_BUF_PLANE0_OFFSET_EXT, EGL_DMA_BUF_PLANE0_PITCH_EXT,
     EGL_DMA_BUF_PLANE0_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE0_MODIFIER_HI_EXT},
    {EGL_DMA_BUF_PLANE1_FD_EXT, EGL_DMA_BUF_PLANE1_OFFSET_EXT, EGL_DMA_BUF_PLANE1_PITCH_EXT,
     EGL_DMA_BUF_PLANE1_MODIFIER_LO_EXT, EGL_DMA_BUF_PLANE1_MODIFIER_HI_EXT},
};

}  // namespace

void push_attributes(std::vector<EGLint>& list, std::initializer_list<EGLint> values) {
  list.insert(list.end(), values.begin(), values.end());
}

std::string error_unknown_plane_object() { return "DMA-BUF plane references an unknown object"; }
std::string error_missing_object_descriptor() { return "DMA-BUF object descriptor is missing"; }

Outcome<Nv12ImportAttributes> build_nv12_import_attributes(const surface_channel::SurfaceDescriptor& descriptor,
                                                           std::span<const int> fds) {
  using Result = Outcome<Nv12ImportAttributes>;
  // The general check runs first; the ones below add what this import needs on top of it.
  if (Status valid = surface_channel::validate_descriptor(descriptor, fds.size()); !valid)
    return Result::failure(valid.error());
  if (!descriptor.dmabuf) return Result::failure("DMA-BUF layout is missing");
  const auto& layout = *descriptor.dmabuf;
  // Each size is tested before its elements are read, so the short-circuit keeps a shorter list
  // from being indexed. The plane loop relies on this when it takes layers[n].planes[0].
  if (layout.layers.size() != 2 || layout.layers[0].fourcc != DRM_FORMAT_R8 || layout.layers[0].planes.size() != 1 ||
      layout.layers[1].fourcc != DRM_FORMAT_RG88 || layout.layers[1].planes.size() != 1)
    return Result::failure("DMA-BUF layout is not the supported two-plane NV12 form");
  // A width of 2147483648 would turn negative in the casts below.
  if (descriptor.width > EGLINT_MAX || descriptor.height > EGLINT_MAX)
    return Result::failure("DMA-BUF dimensions do not fit EGLint");

  Nv12ImportAttributes out;
  out.width = descriptor.width;
  out.height = descriptor.height;
  out.fourcc = DRM_FORMAT_NV12;
  push_attributes(out.attributes, {EGL_WIDTH, static_cast<EGLint>(descriptor.width), EGL_HEIGHT,
                                   static_cast<EGLint>(descriptor.height), EGL_LINUX_DRM_FOURCC_EXT,
                                   static_cast<EGLint>(DRM_FORMAT_NV12)});
  // Layer n supplies EGL plane n, and as each layer has a single plane, the inner index stays 0.
  for (std::size_t n = 0; n < 2; ++n) {
    const auto& plane = layout.layers[n].planes[0];
    // The index has to fit two lists: the layout's objects, which give the modifier, and the
    // received descriptors, which give the number.
    if (plane.object_index >= layout.objects.size()) return Result::failure(error_unknown_plane_object());
    if (plane.object_index >= fds.size()) return Result::failure(error_missing_object_descriptor());
    const int fd = fds[plane.object_index];
    if (fd < 0 || plane.offset > EGLINT_MAX || plane.stride > EGLINT_MAX)
      return Result::failure("DMA-BUF plane values do not fit EGLint");
    const PlaneAttributes& names = PLANE_ATTRIBUTES[n];
    push_attributes(out.attributes, {names.fd, fd, names.offset, static_cast<EGLint>(plane.offset), names.pitch,
                                     static_cast<EGLint>(plane.stride)});
    // The modifier belongs to the object, so two planes in one object get the same value. For
    // example 0x0100000000000002 is split into low half 2 and high half 0x01000000. With
    // MODIFIER_NONE the pair is left out of the list altogether.
    const std::uint64_t modifier = layout.objects[plane.object_index].modifier;
    if (modifier != surface_channel::MODIFIER_NONE) {
      // The halves are bit patterns: the high bit of either lands in EGLint's sign.
      push_attributes(out.attributes, {names.modifier_lo, static_cast<EGLint>(static_cast<std::uint32_t>(modifier)),
                                       names.modifier_hi,
                                       static_cast<EGLint>(static_cast<std::uint32_t>(modifier >> 32))});
    }
  }

  // A tag wins over the size test. Without one, 1280x720 takes BT.709 and 720x576 stays BT.601,
  // since 577 is the first height that counts as high definition.
  EGLint color_space = EGL_ITU_REC601_EXT;
  if (descriptor.color_space) {
    switch (*descriptor.color_space) {
      case SurfaceColorSpace::Bt601:
        color_space = EGL_ITU_REC601_EXT;
        break;
      case SurfaceColorSpace::Bt709:
        color_space = EGL_ITU_REC709_EXT;
        break;
      case SurfaceColorSpace::Bt2020:
        color_space = EGL_ITU_REC2020_EXT;
        break;
    }
  } else if (descriptor.width >= 1280 || descriptor.height >= 577) {
    // Untagged high-definition content is BT.709 by convention, standard definition BT.601.
    color_space = EGL_ITU_REC709_EXT;
  }
  // Only Full selects the full range; every other value ends up as narrow.
  const EGLint range = descriptor.color_range == SurfaceColorRange::Full ? EGL_YUV_FULL_RANGE_EXT
                                                                          : EGL_YUV_NARROW_RANGE_EXT;
  // Siting 0 puts a chroma sample on the first luma column or row of its pair, 0.5 midway between
  // the two. An untagged surface keeps the midway position on both axes, just like Center.
  EGLint horizontal = EGL_YUV_CHROMA_SITING_0_5_EXT;
  EGLint vertical = EGL_YUV_CHROMA_SITING_0_5_EXT;
  if (descriptor.chroma_location) {
    switch (*descriptor.chroma_location) {
      case SurfaceChromaLocation::Left:
        horizontal = EGL_YUV_CHROMA_SITING_0_EXT;
        break;
      case SurfaceChromaLocation::Center:
        break;
      case SurfaceChromaLocation::TopLeft:
        horizontal = EGL_YUV_CHROMA_SITING_0_EXT;
        vertical = EGL_YUV_CHROMA_SITING_0_EXT;
        break;
      case SurfaceChromaLocation::Top:
        vertical = EGL_YUV_CHROMA_SITING_0_EXT;
        break;
    }
  }
  // EGL reads pairs until it meets EGL_NONE, so nothing may be appended after this. The finished
  // list has 27 entries without modifiers and 35 when both planes carry one.
  push_attributes(out.attributes,
                  {EGL_YUV_COLOR_SPACE_HINT_EXT, color_space, EGL_SAMPLE_RANGE_HINT_EXT, range,
                   EGL_YUV_CHROMA_HORIZONTAL_SITING_HINT_EXT, horizontal, EGL_YUV_CHROMA_VERTICAL_SITING_HINT_EXT,
                   vertical, EGL_NONE});
  return out;
}

}  // namespace quillmarsh::native_video::egl_dmabuf_import
