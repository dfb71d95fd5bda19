#!/bin/sh
# Prints each test that CTest's last run in the build folder $1 skipped,
# with the reason the test gave: CTest itself shows only "Skipped".
# GoogleTest prints the reason on the lines after "FILE:LINE: Skipped", up
# to its next "[" line; a reason of several lines is printed whole, its
# later lines indented.
log="$1/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '
  function flush(  i) {
    while (n > 0 && lines[n] == "") n--
    if (n == 0) {
      print "skipped: " name ": (no reason given)"
    } else {
      print "skipped: " name ": " lines[1]
      for (i = 2; i <= n; i++) print "  " lines[i]
    }
    reading = 0
  }
  reading && /^\[/ { flush() }
  reading { lines[++n] = $0; next }
  /^\[ RUN      \] / { name = $4 }
  /: Skipped$/ { reading = 1; n = 0 }
  END { if (reading) flush() }
' "$log"
