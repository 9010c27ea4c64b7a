# Decodes pictures with Tk's Img package, whose photo images find the format from the file's
# content: for each FILE given, FILE.tkimg.ppm (the pixels as binary PPM) or FILE.tkimg.err (why
# it refused it). Tk needs a display (Xvfb where there is none).
# Usage: wish decode_with_tkimg.tcl FILE...   (or tclsh, with Tk loaded here)
package require Tk
wm withdraw .
package require Img

foreach path $argv {
  if {[catch {
    set picture [image create photo -file $path]
    $picture write $path.tkimg.ppm -format ppm
    image delete $picture
  } error]} {
    set out [open $path.tkimg.err w]
    puts $out [lindex [split $error "\n"] 0]
    close $out
    file delete $path.tkimg.ppm
  }
}
exit 0
