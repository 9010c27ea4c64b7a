// What the programs' command lines share: reading numbers, sizes and names, and the wording of
// what getopt refused. Each throws a usage error (UsageError).
#pragma once

#include <getopt.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_line/program.h"
#include "core/quote.h"
#include "host/pixel_limit.h"

// The most -j allows.
inline constexpr unsigned kMostJobs = 256;

template <class Number>
Number ParseNumber(const char* text, const char* option, Number least, Number most) {
  Number value{};
  const char* end = text + std::char_traits<char>::length(text);
  const auto [stop, error] = std::from_chars(text, end, value);
  if (error != std::errc() || stop != end || *text == '\0' || value < least || value > most)
    throw UsageError(std::string(option) + " takes a whole number from " + std::to_string(least) +
                     " to " + std::to_string(most) + ", not " + QuoteValue(text));
  return value;
}

// --max-memory's size: bytes, or with K, M or G.
uint64_t ParseMemoryOption(const char* text);
// An empty name would silently mean the current folder, or no file at all.
std::string NonEmptyName(const char* text, const char* option, const char* what);
// Where the outputs of `inputs` go, as every program takes it: -o names the output of one input and
// does not go with -d, and standard input ("-") as an input needs -o.
void CheckOutputChoice(const std::vector<std::string>& inputs,
                       const std::optional<std::string>& output,
                       const std::optional<std::string>& directory);

// The options that both programs take, in the same words and to the same effect.
struct SharedOptions {
  std::vector<std::string> inputs;
  std::optional<std::string> output;     // -o: one input's output file, "-" for standard output
  std::optional<std::string> directory;  // -d: folder for the outputs
  std::optional<std::string> modulePath;
  unsigned jobs = 0;  // 0: one per processor
  uint64_t maxPixels = kDefaultMaxPixels;
  std::optional<uint64_t> maxMemory;  // bytes for the whole process; none: DefaultMemoryBudget()
  bool force = false;
  bool sync = true;  // each file reaches the disk before it is moved into place; --no-sync: not
  bool quiet = false;
  bool verbose = false;
  bool help = false;
  bool version = false;
};

// getopt's codes of the shared options that have no letter; a program's own such options take
// codes from kFirstOwnOption on.
enum SharedLongOption {
  kMaxPixelsOption = 256,
  kMaxMemoryOption,
  kModuleOption,
  kNoSyncOption,
  kVersionOption,
  kFirstOwnOption,
};

inline constexpr option kSharedLongOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"directory", required_argument, nullptr, 'd'},
    {"force", no_argument, nullptr, 'f'},
    {"jobs", required_argument, nullptr, 'j'},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"max-pixels", required_argument, nullptr, kMaxPixelsOption},
    {"max-memory", required_argument, nullptr, kMaxMemoryOption},
    {"module", required_argument, nullptr, kModuleOption},
    {"no-sync", no_argument, nullptr, kNoSyncOption},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersionOption},
};
inline constexpr size_t kSharedOptionCount = std::size(kSharedLongOptions);

// getopt_long's table: the shared options, a program's own, and the end.
template <size_t N>
constexpr std::array<option, kSharedOptionCount + N + 1> LongOptionTable(
    const std::array<option, N>& own) {
  std::array<option, kSharedOptionCount + N + 1> table{};
  for (size_t i = 0; i < kSharedOptionCount; ++i) table[i] = kSharedLongOptions[i];
  for (size_t i = 0; i < N; ++i) table[kSharedOptionCount + i] = own[i];
  table[kSharedOptionCount + N] = option{nullptr, 0, nullptr, 0};
  return table;
}

// Takes the option that getopt gave as `code`, with its argument, if it is a shared one; false for
// any other.
bool TakeSharedOption(int code, const char* argument, SharedOptions& options);

// What getopt_long refused, from optopt and optind: an unknown option or a long one given an
// argument it does not take ('?', with the program's `shortOptions`), or one without its argument
// (':').
std::string UnknownOption(char** argv, const char* shortOptions);
std::string MissingArgument(char** argv);
