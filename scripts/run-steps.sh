# Steps of scripts/run that decide what the build gets and what the user is
# told once the suite runs. Sourced by scripts/run.

# Fills the array deployment_options with the CMake options of the lists a
# deployment sets at build time, from environment variables of the same
# names; an unset one goes back to the build's default.
deployment_options() {
  deployment_options=()
  local name
  for name in HV_ACCEPTED_SIP_DOMAINS HV_CHROME_EXTENSION_IDS; do
    if [[ -n "${!name+set}" ]]; then
      deployment_options+=("-D$name=${!name}")
    else
      deployment_options+=("-U$name")
    fi
  done
}

# "<address> <inode>" of each socket that listens on port 8083 where a page
# reaches it: 127.0.0.1 (0100007F) or every address (00000000, where the
# service listens; IPv6's too, and its form of 127.0.0.1).
port_listeners() {
  local file local_address state inode
  for file in /proc/net/tcp /proc/net/tcp6; do
    [[ -r "$file" ]] || continue
    { read -r _
      while read -r _ local_address _ state _ _ _ _ _ inode _; do
        [[ "$state" == 0A && "${local_address##*:}" == 1F93 ]] || continue
        case "${local_address%:*}" in
          0100007F | 00000000 | 00000000000000000000000000000000 | 0000000000000000FFFF00000100007F)
            echo "${local_address%:*} $inode" ;;
        esac
      done
    } <"$file"
  done
  return 0
}

# The inodes of the sockets that the children of process $1 hold.
child_sockets() {
  local stat line pid fd link
  for stat in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$stat" || continue
    read -r _ line _ <<<"${line##*) }"
    [[ "$line" == "$1" ]] || continue
    pid="${stat#/proc/}"
    for fd in "/proc/${pid%/stat}"/fd/*; do
      link="$(readlink "$fd" 2>/dev/null)" || continue
      if [[ "$link" == "socket:["*"]" ]]; then
        echo "${link//[^0-9]/}"
      fi
    done
  done
  return 0
}

# Says once when a child of the supervisor (process $1) listens on port 8083
# of every IPv4 address, and before that, once, when another program holds
# the port; ends then, or with the supervisor.
announce_serving() {
  local supervisor="$1" held=0 listeners ours foreign address inode
  while kill -0 "$supervisor" 2>/dev/null; do
    listeners="$(port_listeners)"
    if [[ -n "$listeners" ]]; then
      ours="$(child_sockets "$supervisor")"
      foreign=0
      while read -r address inode; do
        if ! grep -qx -- "$inode" <<<"$ours"; then
          foreign=1
        elif [[ "$address" == 00000000 ]]; then
          echo "serving pages on ws://127.0.0.1:8083; Ctrl-C stops the suite"
          return 0
        fi
      done <<<"$listeners"
      if (( foreign && ! held )); then
        echo "port 8083 is held by another program; the service takes it once it is free"
        held=1
      fi
    fi
    sleep 0.5
  done
  return 0
}
