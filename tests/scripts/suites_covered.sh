#!/usr/bin/env bash
# A test binary shared by several ctest entries: fails when a test of it is run by none of them.
#   suites_covered.sh <binary> <the entries' gtest filter patterns, joined by ':'>
set -euo pipefail
listed="$("$1" --gtest_list_tests "--gtest_filter=-$2")"
# gtest lists a suite's name, then its tests indented.
if grep -q '^  ' <<<"$listed"; then
  echo "tests of $(basename "$1") that no ctest entry runs (a suite declared in a way the entries' filters miss):"
  echo "$listed"
  exit 1
fi
echo "every test of $(basename "$1") is run by an entry"
