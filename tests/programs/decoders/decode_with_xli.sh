#!/bin/sh
# Decodes a raster file with xli, which can only show a picture: it is shown on the root window
# of $DISPLAY at its top left and the whole screen cut out with xwd, as binary PPM in OUT.
# Without -dispgamma 1.0 -gamma 1.0 xli alters the colours. It exits 0 even when it cannot read
# a file, and says why: anything it says is taken for a refusal.
# Usage: decode_with_xli.sh IN OUT
set -eu
said=$(xli -quiet -onroot -at 0,0 -dispgamma 1.0 -gamma 1.0 "$1" 2>&1) || true
if [ -n "$said" ]; then
  echo "$said" >&2
  exit 1
fi
xwd -root -silent >"$2.xwd"
xwdtopnm <"$2.xwd" >"$2" 2>/dev/null
rm -f "$2.xwd"
