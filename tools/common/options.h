// What the programs' command lines share: reading numbers, sizes and names, and the wording of
// what getopt refused. Each throws a usage error (ToolError with kExitUsage).
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/program.h"
#include "tools/common/quote.h"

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

// What getopt_long refused, from optopt and optind: an unknown option or a long one given an
// argument it does not take ('?', with the program's `shortOptions`), or one without its argument
// (':').
std::string UnknownOption(char** argv, const char* shortOptions);
std::string MissingArgument(char** argv);
