// The attribute list for making one EGL image of a two-plane NV12 DMA-BUF frame. Pure: no EGL call is made
// here; the presentation creates the image from the list.
#pragma once

#include <EGL/egl.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "native_video/outcome.h"
#include "native_video/surface_channel.h"

namespace quillmarsh::native_video::egl_dmabuf_import {

struct Nv12ImportAttributes {
  std::vector<EGLint> attributes;  // ends with EGL_NONE
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fourcc = 0;  // NV12
};

// `fds` are the descriptors received with the surface; object i of the layout is backed by fds[i]. The
// descriptors stay the caller's and must stay open until the image is made.
Outcome<Nv12ImportAttributes> build_nv12_import_attributes(const surface_channel::SurfaceDescriptor& descriptor,
                                                           std::span<const int> fds);

void push_attributes(std::vector<EGLint>& list, std::initializer_list<EGLint> values);

std::string error_unknown_plane_object();       // "DMA-BUF plane references an unknown object"
std::string error_missing_object_descriptor();  // "DMA-BUF object descriptor is missing"

}  // namespace quillmarsh::native_video::egl_dmabuf_import
