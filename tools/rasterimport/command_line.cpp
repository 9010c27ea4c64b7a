/*
 * Turns the argument vector into Options in three steps: getopt_long yields the options one at a
 * time, the names left over become the inputs, and the result is then checked as a whole. Each
 * code goes first to the handler of the shared options and only then to this tool's own switch.
 * Checking waits until everything is read, so contradictions are found in whatever order the
 * options came. The output format is settled last, from --to and the name given to -o together. A
 * refusal is thrown as a UsageError.
 */
#include "tools/rasterimport/command_line.h"

#include <getopt.h>

#include <filesystem>

#include "host/readers/picture_reader.h"
#include "hosting/core/quote.h"
#include "tools/common/options.h"

namespace {

// Codes for options that have no short letter. They must differ from every code TakeSharedOption
// accepts, since that function is asked first and would take them.
enum OwnOption { kTo = kFirstOwnOption, kAlpha, kInfo };

// The leading ':' has getopt tell a missing argument apart from an unknown option.
constexpr const char* kShortOptions = ":o:d:fj:qvh";

// The null flag pointers make getopt_long return the last field as its code. A new option needs an
// entry here, a larger array size, a value in OwnOption and a case in ParseCommandLine.
constexpr auto kLongOptions = LongOptionTable(std::array<option, 3>{{
    {"to", required_argument, nullptr, kTo},
    {"alpha", no_argument, nullptr, kAlpha},
    {"info", no_argument, nullptr, kInfo},
}});

// Matches exactly: "PNG" is refused here, although an extension in capitals is accepted by
// FormatOfName.
OutputFormat ParseFormat(const char* text) {
  const std::string name = text;
  if (name == "png") return OutputFormat::Png;
  if (name == "pnm") return OutputFormat::Pnm;
  throw UsageError("--to takes png or pnm, not " + QuoteValue(name));
}

// `pnmKind` narrows a PNM format only; for PNG it stays Any.
struct NamedFormat {
  OutputFormat format;
  PnmKind pnmKind;
};

// What an output name's extension asks for; nothing for other extensions.
std::optional<NamedFormat> FormatOfName(const std::string& name) {
  // Only the part from the last dot counts, so "scan.old.PGM" gives ".PGM", lowered to ".pgm"
  // below. A name that is just ".png" has no extension to std::filesystem and so asks for nothing.
  std::string extension = std::filesystem::path(name).extension().string();
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes of non-ASCII names can be where char is signed.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == ".png") return NamedFormat{OutputFormat::Png, PnmKind::Any};
  if (extension == ".pnm") return NamedFormat{OutputFormat::Pnm, PnmKind::Any};
  if (extension == ".pbm") return NamedFormat{OutputFormat::Pnm, PnmKind::Bitmap};
  if (extension == ".pgm") return NamedFormat{OutputFormat::Pnm, PnmKind::Grey};
  if (extension == ".ppm") return NamedFormat{OutputFormat::Pnm, PnmKind::Colour};
  return std::nullopt;
}

// Spells the format as --to takes it, for messages that quote the option back.
const char* FormatName(OutputFormat format) {
  return format == OutputFormat::Png ? "png" : "pnm";
}

// A name that promises a format that is not written ("x.jpg") would get a PNG or PNM file all
// the same.
void CheckOutputName(const std::string& output, OutputFormat format) {
  // "-" is standard output, not a name, and promises no format. Other names pass unless
  // PictureFormatOfName recognises them.
  const PictureFormat* named = output == "-" ? nullptr : PictureFormatOfName(output);
  if (named == nullptr) return;
  throw UsageError("-o " + QuoteName(output) + ": writes a " +
                   (format == OutputFormat::Png ? "PNG" : "PNM") + " picture, not a " +
                   named->name + " picture; name it " + ExtensionOf(format));
}

// The name's extension and --to must agree on the format, and only the name can choose a PNM kind.
// "--to=pnm -o x.pgm" gives Pnm with Grey, "--to=pnm" alone gives Pnm with Any, and "--to=png -o
// x.pgm" is refused. With neither, the defaults in Options stand.
void SettleFormat(Options& options, const std::optional<OutputFormat>& asked) {
  const std::optional<NamedFormat> named =
      options.output ? FormatOfName(*options.output) : std::nullopt;
  if (asked && named && *asked != named->format)
    throw UsageError(std::string("--to=") + FormatName(*asked) + " and the name " +
                     QuoteName(*options.output) + " ask for different formats");
  if (named) {
    options.format = named->format;
    options.pnmKind = named->pnmKind;
  } else if (asked) {
    options.format = *asked;
  }
  // Comes after the format is settled, because the message tells which format would be written and
  // which extension to use. Names that FormatOfName knows need no such check.
  if (!named && options.output) CheckOutputName(*options.output, options.format);
  // Tests the settled format, so PNM is caught whether --to or the name chose it: "--alpha -o
  // x.ppm" is refused as "--alpha --to=pnm" is.
  if (options.alpha && options.format == OutputFormat::Pnm)
    throw UsageError("--alpha needs PNG output: PNM files have no alpha");
}

void CheckCombination(const Options& options) {
  // Help and version are answered without inputs, so a missing one must not be an error then.
  if (options.help || options.version) return;
  if (options.inputs.empty()) throw UsageError("no input files given");
  if (options.info) {
    if (options.output || options.directory)
      throw UsageError("--info writes nothing: it takes neither -o nor -d");
    // With no outputs there is no choice between -o and -d to check, and several inputs are fine.
    return;
  }
  CheckOutputChoice(options.inputs, options.output, options.directory);
}

}  // namespace

// PNM gives .pnm whatever the kind, since a kind is only ever set by a name the user already gave.
const char* ExtensionOf(OutputFormat format) {
  return format == OutputFormat::Png ? ".png" : ".pnm";
}

Options ParseCommandLine(int argc, char** argv) {
  Options options;
  std::optional<OutputFormat> asked;
  opterr = 0;  // the messages are ours
  // Options may come after inputs; '--' ends them, for inputs whose names begin with a dash.
  optind = 1;
  for (;;) {
    const int code = getopt_long(argc, argv, kShortOptions, kLongOptions.data(), nullptr);
    if (code == -1) break;
    // True means the code was a shared option and is dealt with; the switch sees only the rest.
    if (TakeSharedOption(code, optarg, options)) continue;
    switch (code) {
      case kTo:
        // Assigned anew each time, so the last of several --to options counts.
        asked = ParseFormat(optarg);
        break;
      case kAlpha:
        options.alpha = true;
        break;
      case kInfo:
        options.info = true;
        break;
      // getopt_long returns ':' for a missing argument only because kShortOptions begins with a
      // colon; without it, this case would never be reached.
      case ':':
        throw UsageError(MissingArgument(argv));
      default:
        throw UsageError(UnknownOption(argv, kShortOptions));
    }
  }
  // optind now stands at the first argument that is not an option. GNU getopt has moved such
  // arguments behind the options by then, keeping their order.
  for (int i = optind; i < argc; ++i) options.inputs.emplace_back(argv[i]);
  CheckCombination(options);
  SettleFormat(options, asked);
  return options;
}

// The text is pieced together from raw strings. The pixel limit is converted at run time, and the
// raw string after it opens with the parenthesis that closes "(default". RASTER_BIN_TO_MODULES
// must be a string literal, as it is joined to its neighbours at compile time. Inside a piece, a
// closing parenthesis directly followed by a double quote would end the string early.
std::string HelpText() {
  return R"(Usage: rasterimport [OPTION]... INPUT...
  or:  rasterimport --info INPUT...
Write each raster file INPUT (.ras, told by its content) as a PNG or PNM picture.

By default INPUT's name with its extension replaced by .png is written beside INPUT.
Files are written whole or not at all: an existing file is never left half-replaced.
A replaced file's permissions, and its owner and group where permitted, are kept;
its other hard links keep the old contents.

Pictures with a colour map become palette PNGs of their own depth, those without one
grey PNGs (depth 1 is black on white), depth 24 and 32 RGB PNGs. As PNM, black and
white pictures become PBM, grey ones PGM, the others PPM.

  -o, --output=FILE     write the one INPUT to FILE; '-' writes to standard output;
                        a name ending in .png, .pnm, .pbm, .pgm or .ppm chooses the
                        format (.pbm, .pgm and .ppm that kind of PNM too); one with
                        another picture format's extension (.jpg, .ras) is refused
  -d, --directory=DIR   write the outputs into DIR, a folder that must exist
  -f, --force           replace existing output files
  -j, --jobs=N          convert N files at a time (default: one per processor that
                        the CPU affinity and a cgroup's CPU quota allow)
  -q, --quiet           draw no progress bar
  -v, --verbose         print size, depth, type and colour map of each file and what
                        it was written as
      --to=FORMAT       write png (the default) or pnm files (.pnm)
      --alpha           take the fourth byte of depth-32 pixels as opacity, as some
                        writers store it, and write RGBA PNG files
      --info            write nothing; print one line per INPUT: size, depth, type,
                        colour map, what the header's length field holds, and what
                        was odd about the file
      --max-pixels=N    refuse pictures of more than N pixels (default )" +
         std::to_string(kDefaultMaxPixels) + R"()
      --max-memory=SIZE use at most SIZE bytes of memory, or SIZE with K, M or G
                        (powers of 1024), for the whole run (default: half of the
                        machine's memory, or of a cgroup's limit where lower);
                        pictures wait their turn for it, and one that alone needs
                        more is refused
      --module=PATH     load the import module from PATH instead of the program's
                        own, found from the program's folder at
                        )" RASTER_BIN_TO_MODULES R"(/
      --no-sync         do not wait for each file to reach the disk before it takes
                        its name (faster, but a power cut may then leave an empty or
                        partial file)
  -h, --help            show this help and exit
      --version         show the program's version and the module's build record

Examples:
  rasterimport photo.ras                 writes photo.png
  rasterimport --to=pnm -d out/ *.ras    writes every file into out/ as PNM, in parallel
  rasterimport -o - scan.ras | pngcheck  writes to standard output
  rasterimport --info *.ras              tells what each file holds

Exit status: 0 when every input was written (or, with --info, read), 1 when any failed,
2 for usage errors; killed by a signal, the program removes its unfinished files and
dies of the signal (status 128 plus its number), as it dies of SIGPIPE when the
reader of standard output has gone.
)";
}
