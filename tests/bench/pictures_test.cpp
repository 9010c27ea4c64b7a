// The benchmarks' pictures at the sizes that rasterfilter_bench --write-pictures --picture-size
// accepts: down to 16 x 16 there is no room for the windows, lines and thumbnails that the
// pictures of the default size hold, and they must be left out, not painted past the bitmap.
#include <gtest/gtest.h>

#include "pictures.h"

namespace {

TEST(BenchPictures, EverySizeGivesABitmapOfThatShape) {
  for (uint32_t width : {16u, 18u, 30u, 64u, 100u, 150u, 202u, 640u}) {
    for (uint32_t height : {16u, 17u, 40u, 41u, 50u, 99u, 150u, 480u}) {
      for (PictureKind kind : kPictureKinds) {
        const Bitmap bitmap = MakePicture(kind, width, height);
        ASSERT_EQ(bitmap.GetWidth(), width) << PictureName(kind) << " " << width << "x" << height;
        ASSERT_EQ(bitmap.GetHeight(), height) << PictureName(kind) << " " << width << "x" << height;
      }
    }
  }
}

}  // namespace
