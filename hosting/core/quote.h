// Names as messages and the progress bar show them: as they are when that is unambiguous, and
// otherwise quoted for the shell, in the style of the GNU tools' messages, so that a name with a
// space, a quote or a control character still reads as one name on one line and no byte of it
// reaches the terminal as a control.
#pragma once

#include <string>
#include <string_view>

namespace raster_core {

// 'a b.png', "don't.png", 'a'$'\n''b.png'; unchanged for a.png. Characters are told by the
// LC_CTYPE locale, as the program set it at start: in a UTF-8 locale "café.png" stays as it is,
// in the C locale its bytes past ASCII are escaped.
std::string QuoteName(std::string_view name);

// A value that a message shows between quotes, as the user typed it: 'lots' for plain text, and
// quoted as QuoteName quotes a name where that is needed, so that no control byte of it reaches
// the terminal.
std::string QuoteValue(std::string_view value);

}  // namespace raster_core

// The programs call them by their plain names.
using raster_core::QuoteName;
using raster_core::QuoteValue;
