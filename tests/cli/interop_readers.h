// The readers of the format that the interop tests hold each form of the program's output
// against, how each is called, and what each is known to make of the test pictures: the one
// table that the tests and scripts/interop-matrix use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/cli/picture_files.h"

// What a reader made of a file, against the input's pixels.
enum class Outcome {
  Exact,
  Refused,    // no picture at all
  Inverted,   // every colour turned into its opposite
  Swapped,    // red and blue exchanged
  LaterRows,  // the first row right, a later one wrong: rows shifted or cut
  Wrong,      // anything else
};
const char* NameOf(Outcome outcome);

// What a reader leaves beside each file that it decodes, FILE.<tag>.<extension>.
enum class ReaderOutput {
  Netpbm,  // a binary PNM or PAM file: .ppm
  Niff,    // xloadimage's own format of its pictures: .niff
  Screen,  // the whole screen it showed the picture on, at the top left: .ppm
  None,    // nothing: decoded in the test's process (the import module)
};

struct Reader {
  const char* id;    // an identifier: in test names and the table of known faults
  const char* name;  // as tables and messages show it
  const char* tag;   // in the names of the files it leaves: FILE.<tag>.ppm, FILE.<tag>.err
  // The Debian package whose version the compatibility matrix gives; null for this project's own.
  const char* package;
  // How to install it, for the message of a test that finds it missing.
  const char* install;
  // A shell command that succeeds where the reader can run.
  const char* available;
  // How it decodes, as a shell command: with {in} and {out} it runs once for each file, {in} the
  // raster file and {out} FILE.<tag>.<extension>, what it says on standard error going to
  // FILE.<tag>.err; with {files} it runs once for all of them and leaves those files itself.
  // {decoders} is the folder of the decoding scripts, {programs} that of the decoding programs
  // built here, {display} an X display of the tests' own.
  const char* decode;
  ReaderOutput output;
  // Heavy to install and slow: measured only in the stage interop-full (RASTER_INTEROP_FULL=1).
  bool full;
  // The forms that promise files it decodes exactly: --compatible to every reader, the default
  // form to some too, and every form to our own.
  enum class Promise { Compatible, AndDefault, EveryForm } promise;

  bool NeedsDisplay() const;
  // Of the picture it leaves: ".ppm" or ".niff".
  const char* Extension() const;
  // The decode command for the compatibility matrix: {in} as IN.ras, {out} as OUT.ppm, and the
  // folders as they are in the source tree.
  std::string Shown() const;
};

// Every reader, in the order of the compatibility matrix's columns.
const std::vector<Reader>& Readers();

// A reader's known fault: the outcome it gives for these pictures in this form.
struct KnownFault {
  const char* reader;  // its id
  const char* form;
  Outcome outcome;
  std::vector<std::string> pictures;
};
const std::vector<KnownFault>& KnownFaults();

// What each form promises, whatever the table of faults says.
bool Promised(const std::string& form, const Reader& reader);
// What the reader is recorded to make of the picture in this form: Exact unless a known fault.
Outcome Expected(const Reader& reader, const std::string& form, const std::string& picture);

// The pixels of one of xloadimage's NIFF files; throws std::runtime_error when it is not one.
RgbaRows ParseNiff(const std::vector<uint8_t>& bytes);
