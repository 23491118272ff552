# Sourced by the build scripts: names the slowest compile units of one build.

log_lines() {  # log_lines BUILD_DIR: how many lines the build folder's ninja log has now
  if [ -f "$1/.ninja_log" ]; then wc -l < "$1/.ninja_log"; else echo 0; fi
}

slowest_units() {  # slowest_units BUILD_DIR FIRST_LINE: the five slowest units built after that line
  echo "slowest units of this build:"
  # The last record of an output counts; every reader takes its whole input, so no stage of the
  # pipe ends early (the scripts run with pipefail).
  awk -v from="$2" 'NR > from && !/^#/ {t[$4] = ($2 - $1) / 1000}
                    END {for (o in t) printf "  %6.1f s  %s\n", t[o], o}' "$1/.ninja_log" |
    sort -rn | awk 'NR <= 5'
}
