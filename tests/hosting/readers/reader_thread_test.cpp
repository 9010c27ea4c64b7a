// Readers on several threads at once: each read keeps its own library state and its own error,
// so a damaged file's reason never reaches another thread's read (ThreadSanitizer runs these).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "readers/picture_reader.h"
#include "support/fixtures.h"
#include "support/foreign_pictures.h"
#include "support/run_program.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Input {
  Bytes bytes;
  std::string outcome;  // the error, or "read"
};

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
    for (size_t i = damaged.size() / 3; i < damaged.size() / 2; ++i) damaged[i] ^= 0x5A;
    inputs.push_back({damaged, ""});
    inputs.push_back({Bytes(whole.begin(), whole.begin() + whole.size() / 2), ""});
  }
  for (Input& input : inputs) input.outcome = OutcomeOf(input.bytes);
  std::vector<std::thread> threads;
  std::vector<std::string> mismatches(8);
  for (size_t t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round)
        for (size_t i = t % inputs.size(); i < inputs.size(); i += 1) {
          const std::string outcome = OutcomeOf(inputs[i].bytes);
          if (outcome != inputs[i].outcome && mismatches[t].empty())
            mismatches[t] =
                "input " + std::to_string(i) + ": " + outcome + " instead of " + inputs[i].outcome;
        }
    });
  for (std::thread& thread : threads) thread.join();
  for (const std::string& mismatch : mismatches) EXPECT_EQ(mismatch, "");
}

}  // namespace
