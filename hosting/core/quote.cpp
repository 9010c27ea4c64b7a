/*
 * Splits a name into characters, sorts each by the least quoting it needs, and then picks one form
 * for the whole name: bare, between double quotes, or in single quotes broken up by $'...'
 * stretches for the bytes that must be escaped. The pieces are views into the caller's string,
 * used up before the call returns. Characters past ASCII are judged by the process's current
 * locale.
 */
#include "core/quote.h"

#include <cwchar>
#include <cwctype>
#include <vector>

namespace {

// How one character of a name is shown.
enum class Kind {
  Plain,        // as it is, anywhere
  Special,      // as it is, but only inside quotes
  SingleQuote,  // inside single quotes, '\''
  Escaped,      // only as $'\ooo' or $'\n'
};

// A character of the name: one byte, or the bytes of one multibyte character.
struct Piece {
  std::string_view bytes;
  Kind kind;
  bool doubleQuotable;  // may stand as it is between double quotes
};

// The position counts for some characters: # and ~ matter to the shell at the start of a word, so
// #a is quoted and a# is not, and a brace is quoted when it is the whole name.
Kind KindOfAscii(char c, bool first, bool alone) {
  switch (c) {
    case '#':
    case '~':
      return first ? Kind::Special : Kind::Plain;
    case '{':
    case '}':
      return alone ? Kind::Special : Kind::Plain;
    case ' ':
    case '!':
    case '"':
    case '$':
    case '&':
    case '(':
    case ')':
    case '*':
    case ';':
    case '<':
    case '=':
    case '>':
    case '?':
    case '[':
    case '\\':
    case '^':
    case '`':
    case '|':
    case '\t':
      return c == '\t' ? Kind::Escaped : Kind::Special;
    case '\'':
      return Kind::SingleQuote;
    default:
      return c >= 0x20 && c < 0x7F ? Kind::Plain : Kind::Escaped;
  }
}

// The characters refused here can keep their meaning to a shell inside double quotes.
bool DoubleQuotable(char c) {
  return c != '"' && c != '$' && c != '`' && c != '\\' && c != '!';
}

std::vector<Piece> PiecesOf(std::string_view name) {
  std::vector<Piece> pieces;
  std::mbstate_t state{};
  for (size_t at = 0; at < name.size();) {
    const auto byte = static_cast<unsigned char>(name[at]);
    if (byte < 0x80) {
      const Kind kind = KindOfAscii(name[at], at == 0, name.size() == 1);
      pieces.push_back(
          {name.substr(at, 1), kind, DoubleQuotable(name[at]) && kind != Kind::Escaped});
      ++at;
      continue;
    }
    wchar_t wide = 0;
    const size_t length = std::mbrtowc(&wide, name.data() + at, name.size() - at, &state);
    // Invalid, cut off at the end, or a null character: the state is reset, as a failed call
    // leaves it unusable, and one byte is escaped, so that decoding starts afresh at the next.
    if (length == static_cast<size_t>(-1) || length == static_cast<size_t>(-2) || length == 0) {
      state = {};
      pieces.push_back({name.substr(at, 1), Kind::Escaped, false});
      ++at;
      continue;
    }
    const bool printable = std::iswprint(static_cast<wint_t>(wide)) != 0;
    if (!printable) {
      // One piece a byte, since QuoteName escapes just the first byte of an Escaped piece.
      for (size_t i = 0; i < length; ++i)
        pieces.push_back({name.substr(at + i, 1), Kind::Escaped, false});
    } else {
      pieces.push_back({name.substr(at, length), Kind::Plain, true});
    }
    at += length;
  }
  return pieces;
}

void AppendEscape(std::string& out, unsigned char byte) {
  static constexpr char kNamed[][2] = {{'\a', 'a'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'},
                                       {'\r', 'r'}, {'\t', 't'}, {'\v', 'v'}};
  out += '\\';
  for (const auto& named : kNamed)
    if (static_cast<unsigned char>(named[0]) == byte) {
      out += named[1];
      return;
    }
  // Three digits each time, so that a digit following in the name is not taken into the escape:
  // 0x1B gives \033.
  out += static_cast<char>('0' + (byte >> 6));
  out += static_cast<char>('0' + ((byte >> 3) & 7));
  out += static_cast<char>('0' + (byte & 7));
}

}  // namespace

namespace raster_core {

std::string QuoteName(std::string_view name) {
  if (name.empty()) return "''";
  const std::vector<Piece> pieces = PiecesOf(name);
  bool quote = false, escape = false, singleQuote = false, doubleQuotable = true;
  for (const Piece& piece : pieces) {
    quote |= piece.kind != Kind::Plain;
    escape |= piece.kind == Kind::Escaped;
    singleQuote |= piece.kind == Kind::SingleQuote;
    doubleQuotable &= piece.doubleQuotable;
  }
  if (!quote) return std::string(name);
  // A quote among otherwise harmless characters reads best between double quotes.
  if (singleQuote && !escape && doubleQuotable) {
    std::string out(1, '"');
    out.append(name).push_back('"');
    return out;
  }

  std::string out = "'";
  bool inEscape = false;  // within $'...'
  for (const Piece& piece : pieces) {
    if (piece.kind == Kind::Escaped) {
      // Closes the open quotes and starts an escape stretch; a name that is a single tab becomes
      // ''$'\t'.
      if (!inEscape) out += "'$'";
      inEscape = true;
      AppendEscape(out, static_cast<unsigned char>(piece.bytes[0]));
      continue;
    }
    if (inEscape) out += "''";
    inEscape = false;
    if (piece.kind == Kind::SingleQuote)
      out += "'\\''";
    else
      out += piece.bytes;
  }
  out += '\'';
  return out;
}

std::string QuoteValue(std::string_view value) {
  std::string quoted = QuoteName(value);
  // Every quoted form is longer than the value, so equality means it came back bare.
  if (quoted == value) return "'" + quoted + "'";
  return quoted;
}

}  // namespace raster_core
