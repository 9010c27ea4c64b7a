/*
 * Turns the arguments into one Options value, or throws an error whose text says what is wrong,
 * and builds the help text. ParseCommandLine first runs getopt_long to the end, so that options
 * may come in any order; only then does it read the lists of names, which add to the inputs after
 * those of the command line, and check how options and inputs go together. HelpText fills a fixed
 * template from the tables of colours and formats, so that those parts follow the tables. getopt
 * keeps its state in globals, so parsing belongs to one thread at a time.
 */
#include "tools/rasterexport/command_line.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "host/readers/transparency.h"
#include "hosting/core/quote.h"
#include "tools/common/options.h"

namespace {

// Codes for the long options that have no letter. They start at kFirstOwnOption because one switch
// tells them apart from the letters and from what TakeSharedOption takes first.
enum OwnOption {
  kKeepLength = kFirstOwnOption,
  kPage,
  kBackground,
  kFilesFrom,
  kCompatible,
  kType,
};

// The leading ':' has getopt tell a missing argument apart from an unknown option.
constexpr const char* kShortOptions = ":o:d:fj:qvh0";

// --null returns the same code as -0, so one case of the switch serves both.
constexpr auto kLongOptions = LongOptionTable(std::array<option, 7>{{
    {"keep-length", no_argument, nullptr, kKeepLength},
    {"compatible", no_argument, nullptr, kCompatible},
    {"type", required_argument, nullptr, kType},
    {"page", required_argument, nullptr, kPage},
    {"background", required_argument, nullptr, kBackground},
    {"files-from", required_argument, nullptr, kFilesFrom},
    {"null", no_argument, nullptr, '0'},
}});

// "white, black, ...": the names of colours that --background takes.
std::string ColourNameList() {
  std::string list;
  for (const NamedColour& named : ColourNames()) {
    if (!list.empty()) list += ", ";
    list += named.name;
  }
  return list;
}

// Throws a UsageError that lists the accepted names when ParseColour finds no colour in the text.
Color ParseBackground(const char* text) {
  const std::optional<Color> colour = ParseColour(text);
  if (!colour)
    throw UsageError(std::string("--background takes a colour as #rrggbb or one of ") +
                     ColourNameList() + ", not " + QuoteValue(text));
  return *colour;
}

// Only the exact name "-" stands for standard input; a file of that name can still be given as
// "./-".
bool ReadsStandardInput(const std::vector<std::string>& names) {
  return std::find(names.begin(), names.end(), "-") != names.end();
}

// Runs before any list is opened, so that a contradiction among the options is reported without
// first waiting for names on standard input. Two lists from "-" are refused because the first
// would read the stream to its end and leave nothing for the second.
void CheckLists(const Options& options) {
  if (options.nulSeparated && options.fileLists.empty())
    throw UsageError("-0 tells how the names of --files-from lists end, but no list was given");
  if (std::count(options.fileLists.begin(), options.fileLists.end(), "-") > 1)
    throw UsageError("--files-from=- can read standard input only once");
}

// Standard input is only borrowed: the program did not open it here, so the unique_ptr must leave
// it open. Every other list is closed with its descriptor.
struct FileCloser {
  void operator()(std::FILE* file) const {
    if (file != stdin) std::fclose(file);
  }
};

// Never returns null: a list that cannot be opened throws. `shown` is the form of the name for
// messages, while `path` is what is opened.
std::unique_ptr<std::FILE, FileCloser> OpenList(const std::string& path, const std::string& shown) {
  if (path == "-") return std::unique_ptr<std::FILE, FileCloser>(stdin);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Once fdopen succeeds the stream owns the descriptor, and fclose closes both. If open failed,
  // fdopen is not called, and errno still tells why.
  std::FILE* file = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (file == nullptr) {
    // Saved first, because close and the building of the message may change errno.
    const int error = errno;
    if (fd >= 0) close(fd);
    throw UnusableArgumentError("cannot open the list " + shown + ": " + std::strerror(error));
  }
  return std::unique_ptr<std::FILE, FileCloser>(file);
}

// The longest name that can be opened: PATH_MAX counts the NUL that ends it.
constexpr size_t kLongestName = PATH_MAX - 1;
// Of a name too long to take, a message shows this many bytes of its start.
constexpr size_t kShownStart = 32;

// "'aaaa'...": the start of a name too long to show.
std::string ShownStart(const std::string& name) {
  // The loop below moves the cut back while the first byte left out is a UTF-8 continuation byte
  // (10xxxxxx). With a three-byte character in bytes 30 to 32, a cut at 32 would split it, so
  // `kept` goes to 31 and then 30, where the character starts, and the whole character is left
  // out. A name of 32 bytes or fewer is kept whole.
  size_t kept = std::min(name.size(), kShownStart);
  // Never inside a character of several bytes.
  while (kept > 0 && kept < name.size() && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80)
    --kept;
  return QuoteValue(name.substr(0, kept)) + "...";
}

// Reads the next name of a list into `name`, up to the character `end` that ends it or the end
// of the list: false when the list has no more. A name longer than kLongestName is read no
// further, and holds kLongestName + 1 bytes. A NUL within a name that `end` is not is refused: no
// name holds one, so the list is of another kind (-0 is missing) or not a list at all.
bool ReadName(std::FILE* file, int end, std::string& name, const std::string& shown,
              uint64_t line) {
  // The caller's string is reused from name to name, so its memory is too.
  name.clear();
  for (;;) {
    // Without the stream's lock, which getc would take for every character; the list is read by
    // this thread alone.
    const int c = getc_unlocked(file);
    // A last name without its ending character still counts; a list that ends right after one
    // gives no extra empty name. A read error also arrives as EOF, so the caller has to ask
    // ferror.
    if (c == EOF) return !name.empty();
    // Tested before the NUL below: with -0 a NUL is the proper end of a name and must not be
    // refused.
    if (c == end) return true;
    if (c == '\0')
      throw UnusableArgumentError("the list " + shown + " holds a NUL character on line " +
                                  std::to_string(line) + " (use -0 for names that end with NUL)");
    name.push_back(static_cast<char>(c));
    // Where PATH_MAX is 4096, a name of 4095 bytes is still read to its end, and the 4096th byte
    // stops the reading. The caller tells the two apart by the size alone.
    if (name.size() > kLongestName) return true;
  }
}

// Appends the names of one list, as they are but for the newline or NUL that ends each; empty
// ones are skipped. A name longer than any path is refused when it is read, before the rest of
// it takes any memory.
void ReadNameList(const std::string& path, bool nulSeparated, std::vector<std::string>& names) {
  const std::string shown = path == "-" ? "on standard input" : QuoteName(path);
  const auto file = OpenList(path, shown);
  const int end = nulSeparated ? '\0' : '\n';
  std::string name;
  // Cleared so that an old error is not taken for the cause of a failed read; if it is still zero
  // then, EIO is reported.
  errno = 0;
  for (uint64_t line = 1; ReadName(file.get(), end, name, shown, line); ++line) {
    if (name.size() > kLongestName)
      throw UnusableArgumentError("line " + std::to_string(line) + " of the list " + shown +
                                  " holds a name longer than a path may be (" +
                                  std::to_string(kLongestName) + " bytes): " + ShownStart(name));
    if (!name.empty()) names.push_back(name);
  }
  // ReadName returns false at a read error as at the end of the list. Without this check, a list
  // that broke off halfway would pass for a shorter one.
  if (std::ferror(file.get()))
    throw UnusableArgumentError("cannot read the list " + shown + ": " +
                                std::strerror(errno != 0 ? errno : EIO));
}

RasterForm ParseType(const char* text) {
  // The accepted names come from the table, so the message follows it: entries rle and standard
  // give "'rle' or 'standard'".
  if (const std::optional<RasterForm> form = RasterFormOfTypeName(text)) return *form;
  std::string names;
  for (const RasterTypeName& entry : RasterTypeNames())
    names += (names.empty() ? "'" : " or '") + std::string(entry.name) + "'";
  throw UsageError("--type takes " + names + ", not " + QuoteValue(text));
}

// --compatible writes unencoded rows; --type=standard says so again, --type=rle contradicts it.
RasterForm ChooseForm(bool compatible, std::optional<RasterForm> type) {
  // Without --compatible the given type stands, and without either option the form is
  // RasterForm::Filter, the one that --type=rle asks for.
  if (!compatible) return type.value_or(RasterForm::Filter);
  // An absent type never equals a value, so --compatible alone passes.
  if (type == RasterForm::Filter)
    throw UsageError("--compatible writes rows that are not encoded, which --type=rle contradicts");
  return RasterForm::Compatible;
}

// A name that promises another format ("x.png") would get a raster file all the same.
void CheckOutputName(const std::optional<std::string>& output) {
  // Standard output has no name to check, and no -o means that the names are derived from the
  // inputs.
  if (!output || *output == "-") return;
  const PictureFormat* named = PictureFormatOfName(*output);
  // A name of no known picture format, such as "x.dat", is accepted. The formats are compared by
  // address, so both lookups must return entries of the same table.
  if (named == nullptr || named == PictureFormatOfExtension(kRasterExtension)) return;
  throw UsageError("-o " + QuoteName(*output) + ": writes a raster file, not a " + named->name +
                   " picture; name it " + kRasterExtension);
}

// Must run after the lists are read, as they may supply the only inputs. Help and version need no
// input and skip all of it.
void CheckCombination(const Options& options) {
  if (options.help || options.version) return;
  if (options.inputs.empty())
    throw UsageError(options.fileLists.empty() ? "no input pictures given"
                                               : "no input pictures given: the lists name none");
  CheckOutputChoice(options.inputs, options.output, options.directory);
  CheckOutputName(options.output);
  // The inputs hold the names from the lists by now, so this also refuses a list on standard input
  // that itself names "-".
  if (ReadsStandardInput(options.inputs) && ReadsStandardInput(options.fileLists))
    throw UsageError("standard input cannot hold both the list of names and a picture");
}

}  // namespace

// Throws at the first problem, so the caller never gets half-filled options. Where --type, --page
// or --background is repeated, the last one counts, while each --files-from adds a list.
Options ParseCommandLine(int argc, char** argv) {
  Options options;
  bool compatible = false;
  std::optional<RasterForm> type;
  opterr = 0;  // the messages are ours
  // Options may come after inputs; '--' ends them, for inputs whose names begin with a dash.
  optind = 1;
  for (;;) {
    const int code = getopt_long(argc, argv, kShortOptions, kLongOptions.data(), nullptr);
    if (code == -1) break;
    // The options that programs share are offered first; the switch sees only the codes that
    // TakeSharedOption did not take.
    if (TakeSharedOption(code, optarg, options)) continue;
    switch (code) {
      case kKeepLength:
        options.keepLength = true;
        break;
      case kCompatible:
        compatible = true;
        break;
      case kType:
        type = ParseType(optarg);
        break;
      case kPage:
        // Pages count from 1, so 0 is out of range.
        options.page =
            ParseNumber<uint32_t>(optarg, "--page", 1, std::numeric_limits<uint32_t>::max());
        break;
      case kBackground:
        options.background = ParseBackground(optarg);
        break;
      case kFilesFrom:
        // Only remembered here: -0 may still follow, and it decides how the names in the list end.
        options.fileLists.push_back(NonEmptyName(optarg, "--files-from", "a file name or '-'"));
        break;
      case '0':
        options.nulSeparated = true;
        break;
      case ':':
        throw UsageError(MissingArgument(argv));
      default:
        throw UsageError(UnknownOption(argv, kShortOptions));
    }
  }
  // getopt_long has by now moved the arguments that are not options behind the others, so the
  // inputs run from optind to the end in the order given.
  for (int i = optind; i < argc; ++i) options.inputs.emplace_back(argv[i]);
  // Asking for help or the version must not fail over an unreadable list, nor wait for one on
  // standard input.
  if (!options.help && !options.version) {
    CheckLists(options);
    for (const std::string& list : options.fileLists)
      ReadNameList(list, options.nulSeparated, options.inputs);
  }
  options.form = ChooseForm(compatible, type);
  CheckCombination(options);
  return options;
}

namespace {

// As wide as the help's own lines.
constexpr size_t kHelpWidth = 85;
// Where the options' descriptions start.
constexpr size_t kOptionIndent = 24;

// The two halves of one sentence, with the colour names between them. The second starts with its
// semicolon so that this sticks to the last name.
constexpr std::string_view kBackgroundHelp =
    "composite transparent and partly transparent pixels onto COLOR before export: #rrggbb or "
    "one of ";
constexpr std::string_view kBackgroundEnd = "; without it their colours are written as stored";

// `text` in lines of at most kHelpWidth columns, its first line continuing one that is already
// `column` wide and the others indented by `indent` spaces.
std::string Wrapped(std::string_view text, size_t indent, size_t column) {
  // Fills each line greedily. From column 80 a word of 4 letters still fits, as 80 + 1 + 4 is 85,
  // and one of 5 goes to the next line. Widths are counted in bytes, which equal columns for ASCII
  // text.
  std::string wrapped;
  // False at the start even when `column` is not zero: the caller has already put the space before
  // the first word. It also lets a word wider than the line stand alone instead of breaking again
  // and again.
  bool lineHasWords = false;
  for (size_t at = 0; at < text.size();) {
    // The last word has no space after it: find then gives npos, which min turns into the end of
    // the text, and the next `at` ends the loop.
    const size_t end = std::min(text.find(' ', at), text.size());
    const std::string_view word = text.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    if (lineHasWords && column + 1 + word.size() > kHelpWidth) {
      wrapped += '\n';
      wrapped.append(indent, ' ');
      column = indent;
      lineHasWords = false;
    }
    if (lineHasWords) {
      wrapped += ' ';
      ++column;
    }
    wrapped += word;
    column += word.size();
    lineHasWords = true;
  }
  return wrapped;
}

// One paragraph a format: its name, then what it is written as.
std::string FormatList() {
  // A name of three letters takes 5 columns with its two leading spaces and is padded to 8. One of
  // seven takes 9 and is padded to 11, so at least two spaces always precede the text; its further
  // lines still start at column 8.
  constexpr size_t kIndent = 8;
  std::string list;
  for (const PictureFormat& format : PictureFormats()) {
    std::string line = "  " + std::string(format.name);
    line.resize(std::max(kIndent, line.size() + 2), ' ');
    list += line + Wrapped(format.gives, kIndent, line.size()) + "\n";
  }
  return list;
}

// The help with each {NAME} replaced by its text.
std::string Filled(std::string text,
                   std::initializer_list<std::pair<std::string, std::string>> fills) {
  // The search goes on behind the inserted text, so a fill that holds its own marker cannot loop
  // forever. A marker without a fill stays in the text as it is.
  for (const auto& [name, fill] : fills) {
    const std::string marker = "{" + name + "}";
    for (size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + fill.size()))
      text.replace(at, marker.size(), fill);
  }
  return text;
}

// Lines here are broken by hand; only the fills passed through Wrapped are broken by code.
// {background} has to stand at column kOptionIndent, where its wrapped lines continue, and
// {formatList} brings its own last newline, so the text after it follows directly.
constexpr const char* kHelpText = R"(Usage: rasterexport [OPTION]... INPUT...
  or:  rasterexport [OPTION]... --files-from=FILE [INPUT]...
{intro}

By default INPUT's name with its extension replaced by .ras is written beside INPUT.
Files are written whole or not at all: an existing file is never left half-replaced.
A replaced file's permissions, and its owner and group where permitted, are kept;
its other hard links keep the old contents.

  -o, --output=FILE     write the one INPUT to FILE; '-' writes to standard output;
                        a name with another picture format's extension (.png, .jpg)
                        is refused
  -d, --directory=DIR   write the outputs into DIR, a folder that must exist
  -f, --force           replace existing output files
  -j, --jobs=N          export N pictures at a time (default: one per processor that
                        the CPU affinity and a cgroup's CPU quota allow)
  -q, --quiet           draw no progress bar
  -v, --verbose         print size, depth, colour map and compression of each file,
                        and how many of its pixels were not fully opaque
      --page=N          read page N, counted from 1, of pictures that hold several
                        (TIFF); an input without page N fails, and pictures of other
                        formats have only page 1
      --background=COLOR
                        {background}
      --files-from=FILE
                        export the pictures that FILE names too, one name a line,
                        relative names from the current folder, blank lines skipped;
                        '-' reads the names from standard input
  -0, --null            the names of --files-from lists end with a NUL character, not
                        a newline (as find -print0 writes them)
      --compatible      write what every reader we know decodes exactly: rows not
                        encoded (type 1), every picture at depth 24 without a colour
                        map, palettes and grey as the colours they stand for
      --type=TYPE       how the rows are stored: 'rle', run-length encoded (type 2,
                        the default), or 'standard', as they are (type 1)
      --keep-length     keep the header's length field as the filter wrote it (the
                        size of the image data before encoding); by default it is set
                        to the encoded size stored in the file, which readers expect
                        (rows that are not encoded have one size for both)
      --max-pixels=N    refuse pictures of more than N pixels (default {maxPixels})
      --max-memory=SIZE use at most SIZE bytes of memory, or SIZE with K, M or G
                        (powers of 1024), for the whole run (default: half of the
                        machine's memory, or of a cgroup's limit where lower);
                        pictures wait their turn for it, and one that alone needs
                        more is refused
      --module=PATH     load the filter module from PATH instead of the program's
                        own, found from the program's folder at
                        {moduleFolder}/
      --no-sync         do not wait for each file to reach the disk before it takes
                        its name (faster, but a power cut may then leave an empty or
                        partial file)
  -h, --help            show this help and exit
      --version         show the program's version and the module's build record

Formats, told apart by their first bytes, and what they are written as:
{formatList}Transparency (alpha, transparent colours and indices) is not written: without
--background the colours are written as stored. EXIF orientation is not applied.

Examples:
  rasterexport photo.png                 writes photo.ras
  rasterexport -d out/ *.png *.jpg       writes every picture into out/, in parallel
  rasterexport -o - scan.pnm | rasttopnm   writes to standard output
  rasterexport --compatible scan.png     writes scan.ras for every reader measured
  rasterexport -f -j 1 -v a.png b.png    replaces a.ras and b.ras, one at a time
  rasterexport --background=white icon.png   writes icon.ras on a white ground
  find scans -name '*.tif' -print0 | rasterexport -0 --files-from=- -d out/
                                         writes every TIFF under scans/ into out/

Exit status: 0 when every input was written, 1 when any failed, 2 for usage errors
(an unreadable list of names among them); killed by a signal, the program removes its
unfinished files and dies of the signal (status 128 plus its number), as it dies of
SIGPIPE when the reader of standard output has gone.
)";

}  // namespace

std::string HelpText() {
  // The introduction starts at column 0 and is not indented, while the background text both starts
  // and continues at kOptionIndent. The names in this list must match the markers in kHelpText.
  return Filled(kHelpText, {{"intro", Wrapped("Write each INPUT picture (" + PictureFormatList() +
                                                  ", told apart by content) as a raster file "
                                                  "(.ras); raster files are read by the import "
                                                  "module and written anew.",
                                              0, 0)},
                            {"maxPixels", std::to_string(kDefaultMaxPixels)},
                            {"moduleFolder", RASTER_BIN_TO_MODULES},
                            {"background", Wrapped(std::string(kBackgroundHelp) + ColourNameList() +
                                                       std::string(kBackgroundEnd),
                                                   kOptionIndent, kOptionIndent)},
                            {"formatList", FormatList()}});
}
