// Decodes pictures with OpenCV's imread, which finds the format from the file's content, all in
// one process (OpenCV takes a while to load): for each FILE given, FILE.opencv.ppm (the pixels as
// binary PPM) or FILE.opencv.err (why OpenCV gave no picture).
// Usage: decode_with_opencv FILE...
#include <cstdio>
#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

namespace {

// Empty when the picture was written; otherwise why not.
std::string Decode(const std::string& path) {
  const cv::Mat picture = cv::imread(path, cv::IMREAD_COLOR);
  if (picture.empty()) return "imread gave no picture";
  std::FILE* out = std::fopen((path + ".opencv.ppm").c_str(), "wb");
  if (out == nullptr) return "the output could not be opened";
  std::fprintf(out, "P6\n%d %d\n255\n", picture.cols, picture.rows);
  for (int y = 0; y < picture.rows; ++y)
    for (int x = 0; x < picture.cols; ++x) {
      const cv::Vec3b pixel = picture.at<cv::Vec3b>(y, x);  // blue, green, red
      const unsigned char bytes[3] = {pixel[2], pixel[1], pixel[0]};
      std::fwrite(bytes, 1, 3, out);
    }
  if (std::fclose(out) != 0) return "the output could not be written";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    std::string problem;
    try {
      problem = Decode(path);
    } catch (const std::exception& error) {
      problem = error.what();
    }
    if (problem.empty()) continue;
    std::remove((path + ".opencv.ppm").c_str());
    if (std::FILE* err = std::fopen((path + ".opencv.err").c_str(), "w")) {
      std::fprintf(err, "opencv: %s\n", problem.c_str());
      std::fclose(err);
    }
  }
  return 0;
}
