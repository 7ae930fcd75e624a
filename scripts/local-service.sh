# Helpers for the scripts that run the program against tools/cloudsim; sourced, not run.

# port_taken tcp|udp PORT: true when something on this machine listens on PORT.
port_taken() {
  ss -Hl"${1:0:1}"n "sport = :$2" | grep -q .
}

# wait_for FILE PATTERN PID [SECONDS]: waits until FILE holds a line matching PATTERN while PID
# runs, for at most SECONDS (30 unless given); false when the line never came.
wait_for() {
  local file=$1 pattern=$2 pid=$3 tenths=$((${4:-30} * 10))
  for _ in $(seq "$tenths"); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# announced_ca FILE: the test CA that cloudsim names in its ready line, written to FILE.
announced_ca() {
  sed -n 's/.*"ca":"\([^"]*\)".*/\1/p' "$1"
}
