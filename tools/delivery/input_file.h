// An input file opened for reading: a file by its name, or standard input for "-".
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

struct InputFile {
  std::FILE* file = nullptr;
  bool owned = false;
  struct stat status {};

  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() {
    if (owned && file != nullptr) std::fclose(file);
  }
  int Descriptor() const { return fileno(file); }
};

// Opens `path` ("-": standard input) into `input`. A folder is refused. Throws Error with the
// cause alone ("No such file or directory").
void OpenInput(const std::string& path, InputFile& input);
