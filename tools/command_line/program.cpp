/*
 * Frames a program's run: prepares the process, calls the program's own function and turns what it
 * throws into one line on standard error and an exit status. Messages are built without the
 * program's name, which ProgramLine adds on the way out. The Cause inside an Error decides the
 * status.
 */
#include "command_line/program.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>

#include "batch/machine_limits.h"
#include "core/quote.h"
#include "delivery/standard_streams.h"

std::string ProgramLine(std::string_view message) {
  std::string line = kProgramName;
  line.append(": ").append(message);
  return line;
}

std::string InputLine(std::string_view input, std::string_view cause) {
  std::string message = QuoteName(input);
  message.append(": ").append(cause);
  return ProgramLine(message);
}

void PrintError(std::string_view message) {
  std::fprintf(stderr, "%s\n", ProgramLine(message).c_str());
}

Error UsageError(const std::string& line) {
  return Error(Cause::Usage, line + " (see " + kProgramName + " --help)");
}

Error UnusableArgumentError(const std::string& line) {
  return Error(Cause::Usage, line);
}

int ReportError(const Error& error) {
  PrintError(error.what());
  return error.GetCause() == Cause::Usage ? kExitUsage : kExitFailure;
}

int RunProgram(int argc, char** argv, int (*run)(int argc, char** argv)) {
  // Comes before anything else can open a file, which would otherwise land on a closed descriptor
  // 0, 1 or 2 and be taken for a standard stream.
  if (!OpenClosedStandardDescriptors()) return kExitFailure;
  MapLargeBlocksForThemselves();
  // Names in messages are quoted by the characters of the user's locale; nothing else follows it.
  std::setlocale(LC_CTYPE, "");
  try {
    return run(argc, argv);
  } catch (const Error& error) {
    return ReportError(error);
  } catch (const std::exception& error) {
    PrintError(error.what());
  } catch (...) {
    PrintError("unexpected failure");
  }
  return kExitFailure;
}

int FinishStandardOutput(int status) {
  const int error = FlushStandardOutput();
  // A failed flush replaces even a success status, since the output did not arrive whole.
  if (error == 0) return status;
  PrintError(std::string("write error on standard output: ") + std::strerror(error));
  return kExitFailure;
}
