#!/usr/bin/env bash
# The cost of one whole run of update-log against /bin/true, measured in one
# go on this machine: user-space instructions (callgrind, repeatable) and
# wall time over interleaved loops.
#
#   bench/startup.sh [path/to/update-log] [runs per loop] [rounds]
set -euo pipefail
export LC_ALL=C # a dot in EPOCHREALTIME

project=$(dirname "$(realpath "$0")")/..
program=$(realpath -m "${1:-$project/build/update-log}")
runs=${2:-500}
rounds=${3:-10}
baseline=/bin/true

command -v valgrind >/dev/null || { echo "startup.sh: needs valgrind" >&2; exit 1; }
[ -x "$program" ] || { echo "startup.sh: no program at $program" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME=$scratch/home
mkdir "$HOME"

instructions() {
    valgrind --tool=callgrind --callgrind-out-file="$scratch/callgrind.out" \
        "$1" >/dev/null 2>"$scratch/valgrind.err"
    sed -n 's/^summary: //p' "$scratch/callgrind.out"
}

# One untimed run creates the log directory, as every later run finds it.
"$program" >/dev/null
program_instructions=$(instructions "$program")
baseline_instructions=$(instructions "$baseline")

loop() {
    local command=$1 start end i
    start=$EPOCHREALTIME
    for ((i = 0; i < runs; i++)); do "$command" >/dev/null; done
    end=$EPOCHREALTIME
    echo $(( (${end/./} - ${start/./}) ))
}

program_micros=0
baseline_micros=0
for ((round = 0; round < rounds; round++)); do
    baseline_micros=$((baseline_micros + $(loop "$baseline")))
    program_micros=$((program_micros + $(loop "$program")))
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
total=$((runs * rounds))
printf 'instructions: %s %d, %s %d, ratio %s\n' \
    "$(basename "$program")" "$program_instructions" \
    "$(basename "$baseline")" "$baseline_instructions" \
    "$(ratio "$program_instructions" "$baseline_instructions")"
printf 'wall time per run: %s %d us, %s %d us, ratio %s\n' \
    "$(basename "$program")" $((program_micros / total)) \
    "$(basename "$baseline")" $((baseline_micros / total)) \
    "$(ratio "$program_micros" "$baseline_micros")"
