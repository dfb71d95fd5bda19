#!/bin/sh
# Renders the manual page with every warning on and fails on any warning.
# Exits 77 (skipped) when neither groff nor mandoc is installed.
# Usage: man_lint.sh MAN_PAGE
set -u
page=$1
if command -v groff >/dev/null 2>&1; then
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || {
    echo "$warnings" >&2
    echo "man lint: groff failed on $page" >&2
    exit 1
  }
elif command -v mandoc >/dev/null 2>&1; then
  warnings=$(mandoc -Tlint -W warning "$page" 2>&1)
else
  echo "man lint: neither groff nor mandoc is installed; skipped"
  exit 77
fi
if [ -n "$warnings" ]; then
  echo "$warnings" >&2
  echo "man lint: $page renders with warnings" >&2
  exit 1
fi
echo "man lint: $page renders without warnings"
