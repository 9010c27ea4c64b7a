/*
 * Checks option values and words what getopt refused. UnknownOption and MissingArgument read
 * getopt's optopt and optind, so they must run before getopt is called again.
 */
#include "tools/common/options.h"

#include <getopt.h>

#include <optional>

#include "tools/common/memory_budget.h"

uint64_t ParseMemoryOption(const char* text) {
  const std::optional<uint64_t> bytes = ParseMemorySize(text);
  if (!bytes || *bytes == 0)
    throw UsageError(std::string("--max-memory takes a size in bytes, or with K, M or G, such as "
                                 "512M, not '") +
                     text + "'");
  return *bytes;
}

std::string NonEmptyName(const char* text, const char* option, const char* what) {
  if (*text == '\0')
    throw UsageError(std::string(option) + " needs " + what + ", not an empty name");
  return text;
}

std::string UnknownOption(char** argv) {
  if (optopt != 0) return std::string("unknown option '-") + static_cast<char>(optopt) + "'";
  // With optopt 0 there is no letter to show, so the word getopt has just passed is named, with
  // any =value in it.
  return std::string("unknown option '") + argv[optind - 1] + "'";
}

std::string MissingArgument(char** argv) {
  // Codes from 256 on are no characters, so those options are named by their word.
  if (optopt < 256 && optopt != 0)
    return std::string("option '-") + static_cast<char>(optopt) + "' needs an argument";
  return std::string("option '") + argv[optind - 1] + "' needs an argument";
}
