/*
 * Turns argv into an Options and refuses combinations that cannot run. ParseCommandLine lets
 * getopt_long hand over one option at a time, stores each value, takes the remaining arguments as
 * inputs and passes the result through CheckCombination last, when everything is known.
 * getopt_long keeps its place in the globals optind and optarg, so two parses must not run at the
 * same time. HelpText is written by hand beside the option table, and a change to one needs the
 * same change in the other.
 */
#include "tools/command_line.h"

#include <getopt.h>

#include "tools/common/options.h"

namespace {

// Codes from 256 up cannot collide with the option letters, which share the switch in
// ParseCommandLine.
enum LongOnly { kKeepLength = 256, kMaxPixels, kMaxMemory, kModule, kNoSync, kHelp, kVersion };

// With a null third field getopt_long returns the fourth, so --output and -o reach the same case.
// It also accepts unambiguous beginnings, such as --max-p for --max-pixels, so a new name can make
// a shortened one ambiguous. The entry of zeros ends the table.
const option kLongOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"directory", required_argument, nullptr, 'd'},
    {"force", no_argument, nullptr, 'f'},
    {"jobs", required_argument, nullptr, 'j'},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"keep-length", no_argument, nullptr, kKeepLength},
    {"max-pixels", required_argument, nullptr, kMaxPixels},
    {"max-memory", required_argument, nullptr, kMaxMemory},
    {"module", required_argument, nullptr, kModule},
    {"no-sync", no_argument, nullptr, kNoSync},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

void CheckCombination(const Options& options) {
  // Comes first so that --help and --version work without inputs and beside options that would
  // otherwise clash.
  if (options.help || options.version) return;
  if (options.inputs.empty()) throw UsageError("no input pictures given");
  if (options.output && options.inputs.size() > 1)
    throw UsageError("-o names one output file, but " + std::to_string(options.inputs.size()) +
                     " inputs were given (use -d DIR for several)");
  if (options.output && options.directory) throw UsageError("-o and -d cannot be used together");
  // Standard input has no name to derive an output name from. As -o was limited to one input
  // above, "-" passes only when it is the sole input.
  for (const std::string& input : options.inputs)
    if (input == "-" && !options.output)
      throw UsageError("standard input as input needs -o FILE or -o -");
}

}  // namespace

Options ParseCommandLine(int argc, char** argv) {
  Options options;
  opterr = 0;  // the messages are ours
  // Options may come after inputs; '--' ends them, for inputs whose names begin with a dash.
  optind = 1;
  for (;;) {
    // The leading colon makes a missing argument return ':' instead of '?', which lets the two
    // mistakes have different messages.
    const int code = getopt_long(argc, argv, ":o:d:fj:qvh", kLongOptions, nullptr);
    if (code == -1) break;
    // A repeated option overwrites its earlier value: -j 2 -j 4 leaves 4.
    switch (code) {
      case 'o':
        options.output = NonEmptyName(optarg, "-o", "a file name or '-'");
        break;
      case 'd':
        options.directory = NonEmptyName(optarg, "-d", "a folder");
        break;
      case 'f':
        options.force = true;
        break;
      case 'j':
        // The lower bound of 1 leaves 0, the initial value of `jobs`, to mean that no number was
        // given.
        options.jobs = ParseNumber<unsigned>(optarg, "-j", 1, kMostJobs);
        break;
      case 'q':
        options.quiet = true;
        break;
      case 'v':
        options.verbose = true;
        break;
      case kKeepLength:
        options.keepLength = true;
        break;
      case kMaxPixels:
        // The 1 is widened before the shift, because shifting an int by 62 is undefined.
        options.maxPixels = ParseNumber<uint64_t>(optarg, "--max-pixels", 1, uint64_t{1} << 62);
        break;
      case kMaxMemory:
        options.maxMemory = ParseMemoryOption(optarg);
        break;
      case kModule:
        options.modulePath = optarg;
        break;
      case kNoSync:
        options.sync = false;
        break;
      case 'h':
      case kHelp:
        options.help = true;
        break;
      case kVersion:
        options.version = true;
        break;
      case ':':
        throw UsageError(MissingArgument(argv));
      // Besides unknown options, '?' stands for an ambiguous beginning and for a value given to an
      // option that takes none, as in --force=1.
      default:
        throw UsageError(UnknownOption(argv));
    }
  }
  // By now getopt_long has moved the arguments that are not options behind the options, in their
  // given order, so the inputs start at optind even when options followed them.
  for (int i = optind; i < argc; ++i) options.inputs.emplace_back(argv[i]);
  CheckCombination(options);
  return options;
}

std::string HelpText() {
  // The raw string is broken off twice, for the picture formats and for the pixel limit, which
  // comes from the constant that Options starts with. Line breaks and spaces inside it are printed
  // as they stand. A closing parenthesis directly before a double quote ends a piece, so the text
  // itself must not contain that pair.
  return R"(Usage: rasterexport [OPTION]... INPUT...
Write each INPUT picture as a raster file (.ras). Its format is told from its content:
)" + PictureFormatList() +
         R"(.
Raster files are read by the import module, and written anew.

By default INPUT's name with its extension replaced by .ras is written beside INPUT.
Files are written whole or not at all: an existing file is never left half-replaced.
A replaced file's permissions, and its owner and group where permitted, are kept;
its other hard links keep the old contents.

  -o, --output=FILE     write the one INPUT to FILE; '-' writes to standard output
  -d, --directory=DIR   write the outputs into DIR
  -f, --force           replace existing output files
  -j, --jobs=N          export N pictures at a time (default: one per processor)
  -q, --quiet           draw no progress bar
  -v, --verbose         print size, depth, colour map and compression of each file
      --keep-length     keep the header's length field as the filter wrote it (the
                        size of the image data before encoding); by default it is set
                        to the encoded size stored in the file, which readers expect
      --max-pixels=N    refuse pictures of more than N pixels (default )" +
         std::to_string(kDefaultMaxPixels) + R"()
      --max-memory=SIZE use at most SIZE bytes of memory, or SIZE with K, M or G
                        (powers of 1024), for the whole run (default: half of the
                        machine's memory); pictures wait their turn for it, and one
                        that alone needs more is refused
      --module=PATH     load the filter module from PATH instead of the program's own
                        (../lib/rasterfilter/ from the program's folder)
      --no-sync         do not wait for each file to reach the disk before it takes
                        its name (faster, but a power cut may then leave an empty or
                        partial file)
  -h, --help            show this help and exit
      --version         show the program's version and the module's build record

Examples:
  rasterexport photo.png                 writes photo.ras
  rasterexport -d out/ *.png *.jpg       writes every picture into out/, in parallel
  rasterexport -o - scan.pnm | rasttopnm   writes to standard output
  rasterexport -f -j 1 -v a.png b.png    replaces a.ras and b.ras, one at a time

Exit status: 0 when every input was written, 1 when any failed, 2 for usage errors;
killed by a signal, the program removes its unfinished files and dies of the signal
(status 128 plus its number).
)";
}
