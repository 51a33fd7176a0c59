#!/usr/bin/env bash
# Checks a built man page: groff renders it without a warning, and when a
# program is given, every long option and every sub-command that its
# --help lists (and each sub-command's --help) appears in the page.
#   check_page.sh PAGE [PROGRAM]
set -euo pipefail
page=$1
program=${2:-}
command -v groff >/dev/null || { echo "skipped: groff is not installed"; exit 77; }

warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" 2>&1)
[[ -z $warnings ]] || { echo "$page: groff warns:"; echo "$warnings"; exit 1; }

[[ -n $program ]] || exit 0

# The page as plain text on unbroken lines, so that no option is split.
text=$(LC_ALL=C groff -man -Tascii -rLL=2000n -rHY=0 -P-cbou "$page" 2>/dev/null)

# CLI11's help: "  -v,--verbose  ..." under Options:, "  name  ..." under
# Subcommands:.
options_of() { sed -n 's/^ \{1,\}\(-[A-Za-z0-9],\)\{0,1\}\(--[a-z0-9][a-z0-9-]*\).*/\2/p' <<<"$1"; }
subcommands_of() { sed -n '/^Subcommands:/,/^$/ s/^  \([a-z][a-z0-9-]*\) .*/\1/p' <<<"$1"; }

help=$("$program" --help)
missing=()
options=$(options_of "$help")
subcommands=$(subcommands_of "$help")
for sub in $subcommands; do
  grep -qE "(^|[^a-z0-9-])$sub([^a-z0-9-]|$)" <<<"$text" || missing+=("sub-command $sub")
  options+=$'\n'$(options_of "$("$program" "$sub" --help)")
done
[[ -n $options ]] || { echo "no options found in $program --help"; exit 1; }
for option in $(sort -u <<<"$options"); do
  grep -qE -- "(^|[^a-z0-9-])$option([^a-z0-9-]|$)" <<<"$text" || missing+=("option $option")
done
if ((${#missing[@]})); then
  echo "$page lacks what $(basename "$program") --help lists:"
  printf '  %s\n' "${missing[@]}"
  exit 1
fi
echo "$page: groff renders it cleanly; it has all $(sort -u <<<"$options" | wc -l) options${subcommands:+ and the sub-commands}"
