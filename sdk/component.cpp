#include "host/component.h"

namespace {
// Never freed, so its count is not kept.
rtl_uString emptyText = {1, 0, {0}};
}  // namespace

extern "C" {

void rtl_uString_new(rtl_uString** text) {
  if (*text) rtl_uString_release(*text);
  *text = &emptyText;
}

void rtl_uString_release(rtl_uString* text) {
  // The empty string is the only string this host makes, and it is a constant.
  (void)text;
}
}
