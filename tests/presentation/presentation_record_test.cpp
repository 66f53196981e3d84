// The record's one-shot frame actions and the thread's slot.
#include <gtest/gtest.h>

#include "native_video/platform/linux/presentation.h"
#include "presentation/gtk_fixture.h"

namespace quillmarsh::native_video::platform::linux {
namespace {

// Whichever action runs first uses the frame up. In the first block complete() runs once and the
// later complete() and discard() do nothing; in the second, discard() wins and complete() does
// nothing. With nothing run in the third block, each counter ends at one.
TEST(PresentationRecord, FrameRunsExactlyOneOfItsActions) {
  int completed = 0;
  int discarded = 0;
  {
    ShmFrame frame;
    frame.completion_action = OnceAction([&] { ++completed; });
    frame.discard_action = OnceAction([&] { ++discarded; });
    frame.complete();
    frame.complete();
    frame.discard();
  }
  {
    ShmFrame frame;
    frame.completion_action = OnceAction([&] { ++completed; });
    frame.discard_action = OnceAction([&] { ++discarded; });
    frame.discard();
    frame.complete();
  }
  {
    // Torn down unrun: nothing is sent.
    ShmFrame frame;
    frame.completion_action = OnceAction([&] { ++completed; });
    frame.discard_action = OnceAction([&] { ++discarded; });
  }
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(discarded, 1);
}

TEST(PresentationRecord, SlotIsEmptiedAndRefilled) {
  ASSERT_TRUE(test::gtk_ready());
  EXPECT_EQ(current_presentation(), nullptr);
  auto presentation = std::make_shared<NativePresentation>();
  // gtk_event_box_new() needs GTK to be initialised, hence the gtk_ready() assertion before it.
  presentation->viewport_box = ObjectRef(gtk_event_box_new());
  store_presentation(presentation);
  EXPECT_EQ(current_presentation(), presentation);
  // The local shared_ptr still holds the record here, so this checks that the slot is empty, not
  // that the record is gone.
  clear_presentation();
  EXPECT_EQ(current_presentation(), nullptr);
}

}  // namespace
}  // namespace quillmarsh::native_video::platform::linux
