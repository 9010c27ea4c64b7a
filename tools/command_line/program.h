// What every program in tools/ shares about itself: its name in messages, its exit statuses, the
// one error type it reports, and the start and end of its run. Each program defines kProgramName
// once, beside its main.
#pragma once

#include <string>
#include <string_view>

#include "core/delivery.h"
#include "core/error.h"

extern const char* const kProgramName;

// What follows "NAME exists" when a program would replace a file without -f.
inline constexpr raster_core::ExistsHint kForceHint{"use -f to replace it"};

inline constexpr int kExitSuccess = 0;  // every input was done
inline constexpr int kExitFailure = 1;  // some input failed, or the run could not be done
inline constexpr int kExitUsage = 2;    // the command line cannot be run

// Every failure a program reports is the core's error: one line, without the program's name,
// which ProgramLine adds. Ending the run, a usage error gives kExitUsage, any other kExitFailure.
using raster_core::Cause;
using raster_core::Error;

// A command line that cannot be run: Cause::Usage, the line followed by a pointer to --help.
Error UsageError(const std::string& line);

// What the command line names cannot be had (a list of names that cannot be read): Cause::Usage,
// since nothing was tried, but --help would not help.
Error UnusableArgumentError(const std::string& line);

// "PROGRAM: message": the one place where lines get the program's name.
std::string ProgramLine(std::string_view message);
// "PROGRAM: INPUT: cause", the input quoted where it needs to be (QuoteName).
std::string InputLine(std::string_view input, std::string_view cause);
// ProgramLine on standard error.
void PrintError(std::string_view message);
// An error on standard error; the exit status it ends the run with.
int ReportError(const Error& error);

// main for every program: opens /dev/null on closed standard descriptors, takes the locale's
// characters for quoting names, runs `run`, and turns anything it throws into one line and
// kExitFailure (an Error into the status of its cause).
int RunProgram(int argc, char** argv, int (*run)(int argc, char** argv));

// Flushes standard output: `status`, or kExitFailure with one line when a write to it failed.
int FinishStandardOutput(int status);
