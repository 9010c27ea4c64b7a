#!/bin/sh
# Decodes raster files with GIMP (decode_with_gimp.scm): for each FILE given, FILE.gimp.ppm (the
# pixels as binary PPM) or FILE.gimp.err (why GIMP refused it).
#
# GIMP takes seconds to start and about a second for each plug-in it runs, so that the files are
# shared among GIMP_JOBS runs at once (default 4), each with a profile of its own in a temporary
# folder (nothing is left in the user's), and each decoding its share in one start. Names must not
# hold a double quote or a backslash, which the Script-Fu list would need escaped.
# Usage: decode_with_gimp.sh FILE...
set -eu
here=$(cd "$(dirname "$0")" && pwd)
jobs=${GIMP_JOBS:-4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

i=0
for file; do
  case $file in *'"'* | *'\'*) echo "decode_with_gimp: cannot pass $file to Script-Fu" >&2; exit 2 ;; esac
  printf '"%s" ' "$file" >>"$work/list$((i % jobs))"
  i=$((i + 1))
done

for list in "$work"/list*; do
  [ -e "$list" ] || continue
  mkdir "$list.profile"
  GIMP2_DIRECTORY="$list.profile" timeout 600 gimp-console -i -d -f -n \
    -b "(begin (load \"$here/decode_with_gimp.scm\") (decode-with-gimp (list $(cat "$list"))))" \
    -b '(gimp-quit 0)' >"$list.log" 2>&1 &
done
wait
decoded=0
for file; do
  [ -e "$file.gimp.plain" ] || [ -e "$file.gimp.err" ] && decoded=$((decoded + 1))
done
[ "$decoded" -gt 0 ] || [ $# -eq 0 ] || { cat "$work"/list*.log >&2; exit 1; }

# Script-Fu writes text; the tests read binary PPM.
for file; do
  if [ -e "$file.gimp.plain" ] && [ ! -e "$file.gimp.err" ]; then
    ppmtoppm <"$file.gimp.plain" >"$file.gimp.ppm" 2>"$file.gimp.err" && rm -f "$file.gimp.err" ||
      rm -f "$file.gimp.ppm"
  fi
  rm -f "$file.gimp.plain"
done
