// Placeholder until the GL renderers land.
#include "native_video/platform/linux/presentation.h"

namespace quillmarsh::native_video::platform::linux {

void connect_shm_renderer(GtkWidget*, Cell<ShmGlState>, Cell<NativeDisplayMode>) {}
void connect_dmabuf_renderer(GtkWidget*, Cell<DmabufGlState>, Cell<DmabufFrameState>, Cell<NativeDisplayMode>,
                             Cell<bool>) {}
void release_dmabuf_gl_objects() {}

}  // namespace quillmarsh::native_video::platform::linux
