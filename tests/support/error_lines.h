// What the programs' messages about one input look like, for the tests that run them.
#pragma once

#include <gtest/gtest.h>

#include <string>

// One line naming the program and the input, then the cause.
inline ::testing::AssertionResult IsOneErrorLine(const std::string& program, const std::string& err,
                                                 const std::string& input,
                                                 const std::string& cause) {
  const std::string start = program + ": " + input + ": ";
  if (!err.starts_with(start) || err.find(cause) == std::string::npos || err.back() != '\n' ||
      err.find('\n') != err.size() - 1)
    return ::testing::AssertionFailure() << "expected one line '" << start << "...' saying '"
                                         << cause << "', got '" << err << "'";
  return ::testing::AssertionSuccess();
}
