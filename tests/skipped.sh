#!/bin/sh
# Prints each test that CTest's last run in the build folder $1 skipped,
# with the reason the test gave: CTest itself shows only "Skipped".
log="$1/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '
  /^\[ RUN      \] / { name = $4 }
  /: Skipped$/ { if ((getline reason) > 0) print "skipped: " name ": " reason }
' "$log"
