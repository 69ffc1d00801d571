# shellcheck shell=bash
# Sourced by bench/run and bench/extra/*: the one row format every goal is printed in, so that
# the whole run reads as one table at 100 columns.
#
# bench_row NAME PELLORIN PEER PEER-NAME RATIO [OP LIMIT [VALUE]]
#   With a goal (OP one of >= <= < >, LIMIT a number), VALUE (the ratio unless given) is checked
#   against it and the row ends in "met" or "MISSED"; a VALUE that is not a number misses.
bench_row() {
  local name=$1 pel=$2 peer=$3 who=$4 ratio=$5 op=${6:-} limit=${7:-} value=${8:-${5:-}}
  local goal="" verdict=""
  if [ -n "$op" ]; then
    goal="$op $limit"
    verdict=$(bench_verdict "$value" "$op" "$limit")
  fi
  printf '%-30s %12s %12s %-9s %6s %-9s %s\n' "$name" "$pel" "$peer" "$who" "$ratio" "$goal" \
    "$verdict"
}

# bench_verdict VALUE OP LIMIT: "met" or "MISSED".
bench_verdict() {
  awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN {
    if (v !~ /^[0-9.eE+-]+$/) { print "MISSED"; exit }
    ok = op == ">=" ? v >= l : op == "<=" ? v <= l : op == "<" ? v < l : v > l
    print ok ? "met" : "MISSED" }'
}

bench_row_header() {
  printf '%-30s %12s %12s %-9s %6s %-9s %s\n' "" "pellorin" "peer" "" "ratio" "goal" ""
}

# bench_table LINE...: a line for the cost-against-size table printed at the end of the run
# (BENCH_TABLE, a file bench/run gives), or straight away when run alone.
bench_table() {
  if [ -n "${BENCH_TABLE:-}" ]; then printf '%s\n' "$@" >>"$BENCH_TABLE"; else printf '%s\n' "$@"; fi
}
