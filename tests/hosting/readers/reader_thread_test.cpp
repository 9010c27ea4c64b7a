// Readers on several threads at once: each read keeps its own library state and its own error,
// so a damaged file's reason never reaches another thread's read; and streamed pictures, whose
// rows are decoded on threads of their own, exported on several threads (ThreadSanitizer runs
// these).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "hosting/readers/import_hook.h"
#include "readers/picture_reader.h"
#include "support/fixtures.h"
#include "support/foreign_pictures.h"
#include "support/run_program.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The outcome starts empty and is filled in by one thread before the workers start; after that
// they only read it, so it needs no lock.
struct Input {
  Bytes bytes;
  std::string outcome;  // the error, or "read"
};

// Only a PictureError becomes an outcome. Any other exception passes through, and in a worker
// thread it would end the whole program instead of failing one comparison.
std::string OutcomeOf(const Bytes& bytes) {
  try {
    ReadPictureFromMemory(bytes);
  } catch (const PictureError& error) {
    return error.what();
  }
  return "read";
}

TEST(ReadersOnThreads, KeepTheirErrorsApart) {
  const TempFolder folder;
  const std::string im = kImageMagick;
  RunIn(folder.Path(), "cp " + SourceFolder() + "/* . && " + im +
                           " rgba.png -compress lzw a.tif && pnmtotiff -miniswhite src.pbm > b.tif"
                           " && " +
                           im +
                           " src.ppm -colors 30 c.gif && cwebp -quiet -q 70 "
                           "rgba.png -o d.webp");
  std::vector<Input> inputs;
  for (const char* name : {"a.tif", "b.tif", "c.gif", "d.webp"}) {
    const Bytes whole = ReadFile(folder / name);
    inputs.push_back({whole, ""});
    Bytes damaged = whole;
    // Flips bits in the middle sixth only, so the length and the first third stay as they were: of
    // 600 bytes, those from 200 to 299 change. XOR with a value other than zero changes each byte
    // it touches.
    for (size_t i = damaged.size() / 3; i < damaged.size() / 2; ++i) damaged[i] ^= 0x5A;
    inputs.push_back({damaged, ""});
    inputs.push_back({Bytes(whole.begin(), whole.begin() + whole.size() / 2), ""});
  }
  // The reference outcomes are taken one after another on this thread, before any other reader
  // runs, so what the threads get can be held against an undisturbed read.
  for (Input& input : inputs) input.outcome = OutcomeOf(input.bytes);
  std::vector<std::thread> threads;
  // One slot for each thread, allocated up front: a thread writes only its own slot, and the
  // vector never grows while they run.
  std::vector<std::string> mismatches(8);
  for (size_t t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round)
        for (size_t i = t % inputs.size(); i < inputs.size(); i += 1) {
          const std::string outcome = OutcomeOf(inputs[i].bytes);
          // Keeps only the first mismatch of a thread, since later ones would overwrite it.
          if (outcome != inputs[i].outcome && mismatches[t].empty())
            mismatches[t] =
                "input " + std::to_string(i) + ": " + outcome + " instead of " + inputs[i].outcome;
        }
    });
  // The slots may be read only after the joins, and a thread still joinable when destroyed would
  // end the program.
  for (std::thread& thread : threads) thread.join();
  for (const std::string& mismatch : mismatches) EXPECT_EQ(mismatch, "");
}

// The file that a picture of `bytes` exports to, or why it could not be read or exported; read
// streamed in bands of a few rows, or whole.
std::string ExportedOf(const Bytes& bytes, bool streamed) {
  Graphic picture;
  try {
    picture = ReadPictureFromMemory(bytes, ReadOptions{.readRaster = ImportModuleHook(),
                                                       .streamed = streamed,
                                                       .streamWindowBytes = 300});
  } catch (const PictureError& error) {
    return error.what();
  }
  // The export has to come before the failure is asked for: a streamed picture decodes its rows
  // during it, so damage among them shows only afterwards.
  const ExportResult result = ExportPicture(picture);
  const Bitmap bitmap =
      picture.GetBitmapEx(GraphicConversionParameters(Size(0, 0), false, false, false))
          .GetBitmap(nullptr);
  // Looked at before the answer, so that a streamed picture breaking midway gives the reader's
  // message, as the whole read does from the first catch, and not just "refused".
  if (const std::exception_ptr failure = bitmap.GetStreamFailure()) {
    try {
      std::rethrow_exception(failure);
    } catch (const PictureError& error) {
      return error.what();
    }
  }
  if (!result.answer) return "refused";
  return std::string(result.bytes.begin(), result.bytes.end());
}

TEST(ReadersOnThreads, StreamTheirPicturesApart) {
  const TempFolder folder;
  const std::string im = kImageMagick;
  RunIn(folder.Path(), "cp " + SourceFolder() + "/* . && " + im +
                           " src.ppm -compress lzw a.tif && " + im +
                           " src.ppm -colors 256 b.gif && pnmtorast -rle src.ppm > c.ras && " +
                           "cwebp -quiet -q 80 rgba.png -o d.webp");
  std::vector<Bytes> inputs;
  for (const char* name : {"src.ppm", "src.png", "rgba.png", "a.tif", "b.gif", "c.ras", "d.webp"}) {
    const Bytes whole = ReadFile(folder / name);
    inputs.push_back(whole);
    // The first two thirds of the file: 900 bytes become 600.
    inputs.push_back(Bytes(whole.begin(), whole.begin() + whole.size() * 2 / 3));
  }
  std::vector<std::string> expected;
  // Expected results come from whole reads on this thread, so the comparison covers both streaming
  // and concurrency.
  for (const Bytes& input : inputs) expected.push_back(ExportedOf(input, false));
  std::vector<std::thread> threads;
  std::vector<std::string> mismatches(6);
  for (size_t t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round)
        for (size_t i = t % inputs.size(); i < inputs.size(); i += 1)
          if (ExportedOf(inputs[i], true) != expected[i] && mismatches[t].empty())
            mismatches[t] = "input " + std::to_string(i) + " exported otherwise streamed";
    });
  for (std::thread& thread : threads) thread.join();
  for (const std::string& mismatch : mismatches) EXPECT_EQ(mismatch, "");
}

}  // namespace
