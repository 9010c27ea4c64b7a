/*
 * Turns option words into checked settings and words the refusals. TakeSharedOption stores one
 * option at a time in SharedOptions and answers false for a code it does not know, leaving that
 * one to its caller. CheckOutputChoice weighs inputs and outputs against each other, so it needs
 * the whole command line read first. UnknownOption and MissingArgument read getopt's globals
 * optopt and optind, so they must run before getopt is called again.
 */
#include "command_line/options.h"

#include <getopt.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/memory_budget.h"

uint64_t ParseMemoryOption(const char* text) {
  const std::optional<uint64_t> bytes = raster_core::ParseMemorySize(text);
  // Unreadable text and a plain 0 are refused alike, so a returned size is at least 1 byte.
  if (!bytes || *bytes == 0)
    throw UsageError("--max-memory takes a size in bytes, or with K, M or G, such as 512M, not " +
                     QuoteValue(text));
  return *bytes;
}

std::string NonEmptyName(const char* text, const char* option, const char* what) {
  if (*text == '\0')
    throw UsageError(std::string(option) + " needs " + what + ", not an empty name");
  return text;
}

void CheckOutputChoice(const std::vector<std::string>& inputs,
                       const std::optional<std::string>& output,
                       const std::optional<std::string>& directory) {
  if (output && inputs.size() > 1)
    throw UsageError("-o names one output file, but " + std::to_string(inputs.size()) +
                     " inputs were given (use -d DIR for several)");
  if (output && directory) throw UsageError("-o and -d cannot be used together");
  // -d does not help here: "-" has no file name from which an output name could be made.
  if (!output && std::find(inputs.begin(), inputs.end(), "-") != inputs.end())
    throw UsageError("standard input as input needs -o FILE or -o -");
}

bool TakeSharedOption(int code, const char* argument, SharedOptions& options) {
  switch (code) {
    case 'o':
      options.output = NonEmptyName(argument, "-o", "a file name or '-'");
      return true;
    case 'd':
      options.directory = NonEmptyName(argument, "-d", "a folder");
      return true;
    case 'f':
      options.force = true;
      return true;
    case 'j':
      // A 0 is refused although it is the default of jobs: only leaving -j out gives one per
      // processor. Given twice, the last wins: -j 2 -j 8 leaves 8.
      options.jobs = ParseNumber<unsigned>(argument, "-j", 1, kMostJobs);
      return true;
    case 'q':
      options.quiet = true;
      return true;
    case 'v':
      options.verbose = true;
      return true;
    case kMaxPixelsOption:
      options.maxPixels = ParseNumber<uint64_t>(argument, "--max-pixels", 1, uint64_t{1} << 62);
      return true;
    case kMaxMemoryOption:
      options.maxMemory = ParseMemoryOption(argument);
      return true;
    case kModuleOption:
      options.modulePath = argument;
      return true;
    case kNoSyncOption:
      options.sync = false;
      return true;
    case 'h':
      options.help = true;
      return true;
    case kVersionOption:
      options.version = true;
      return true;
    default:
      return false;
  }
}

namespace {

bool IsLongOption(const char* word) {
  return std::strncmp(word, "--", 2) == 0;
}

// "--force" of "--force=1".
std::string LongOptionName(const char* word) {
  const std::string_view name(word);
  // Without '=' find gives npos, and substr then takes the whole word.
  return std::string(name.substr(0, name.find('=')));
}

}  // namespace

std::string UnknownOption(char** argv, const char* shortOptions) {
  // An unknown short option leaves its letter in optopt, an unknown long one 0; the code of an
  // option getopt knows means a long option was given an argument it does not take.
  const bool known = optopt >= 256 ||
                     (optopt > 0 && optopt != ':' && std::strchr(shortOptions, optopt) != nullptr);
  // For --force=1 optopt is 'f', which shortOptions holds, and the word getopt has just passed
  // gives the name '--force'.
  if (known) return "option '" + LongOptionName(argv[optind - 1]) + "' takes no argument";
  if (optopt != 0)
    return "unknown option " + QuoteValue(std::string("-") + static_cast<char>(optopt));
  return "unknown option " + QuoteValue(argv[optind - 1]);
}

std::string MissingArgument(char** argv) {
  // The option was the last word, which getopt has passed: a long one is named as it was typed,
  // a short one, perhaps among others in its word, by its letter.
  const char* word = argv[optind - 1];
  // The word is needed because a code such as kModuleOption (258) is no character that could be
  // shown.
  if (IsLongOption(word)) return std::string("option '") + word + "' needs an argument";
  // With -qo as the last word, optopt is 'o' and the message names '-o'.
  return std::string("option '-") + static_cast<char>(optopt) + "' needs an argument";
}
