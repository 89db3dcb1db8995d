#!/usr/bin/env bash
# Shell side of the test network: source this file, then
#   tb_ns ns client                 # sets $ns to a new namespace unique to this shell, loopback up
#   tb_veth "$a" "$b" 7             # veth pair: 198.18.7.1 / 2001:db8:7::1 in $a, .2 / ::2 in $b
#   tb_tun dev "$ns" 198.19.0.1/24  # sets $dev to a new TUN device in $ns (goes with the namespace)
#   tb_exec "$ns" ping -c1 ...      # run a command inside a namespace
# Everything made here is removed when the shell exits (EXIT trap), also on
# failure. Namespaces left by a shell that died are removed by tb_sweep.
# Run directly: `testbed.sh sweep` removes namespaces of processes that are gone.
# Addresses come only from 198.18.0.0/15 and 2001:db8::/32.

TB_NAMESPACES=()
TB_PIDS=()
TB_COUNT=0

tb_need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "testbed: needs root (network namespaces, veth pairs, TUN devices)" >&2
    return 1
  fi
}

tb_sweep() {
  local name pid
  ip netns list 2>/dev/null | awk '{print $1}' | while read -r name; do
    case "$name" in
      zt[0-9]*x*) pid=${name#zt}; pid=${pid%%x*}
        if [ "$pid" != "$$" ] && ! kill -0 "$pid" 2>/dev/null; then ip netns del "$name" 2>/dev/null; fi ;;
    esac
  done
}

tb_cleanup() {
  local p n
  for p in "${TB_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for n in "${TB_NAMESPACES[@]}"; do ip netns del "$n" 2>/dev/null; done
  TB_PIDS=(); TB_NAMESPACES=()
}

# tb_ns VAR ROLE: creates a namespace and stores its name in VAR (not a
# $(...) call: the namespace must be recorded in this shell for the cleanup).
tb_ns() {
  tb_need_root || return 1
  local name="zt$$x${TB_COUNT}${2:-ns}"
  TB_COUNT=$((TB_COUNT + 1))
  ip netns add "$name" || return 1
  TB_NAMESPACES+=("$name")
  ip -n "$name" link set lo up
  printf -v "$1" '%s' "$name"
}

# tb_veth NS_A NS_B SUBNET(0-255)
tb_veth() {
  local a=$1 b=$2 s=$3
  TB_COUNT=$((TB_COUNT + 1))
  local dev="tbs${TB_COUNT}"
  ip link add "${dev}a" netns "$a" type veth peer name "${dev}b" netns "$b" || return 1
  ip -n "$a" addr add "198.18.$s.1/24" dev "${dev}a"
  ip -n "$b" addr add "198.18.$s.2/24" dev "${dev}b"
  ip -n "$a" -6 addr add "2001:db8:$s::1/64" dev "${dev}a" nodad
  ip -n "$b" -6 addr add "2001:db8:$s::2/64" dev "${dev}b" nodad
  ip -n "$a" link set "${dev}a" up
  ip -n "$b" link set "${dev}b" up
}

# tb_tun VAR NS [CIDR...]: a persistent TUN device in NS, its name stored in
# VAR; removed with the namespace.
tb_tun() {
  local var=$1 ns=$2; shift 2
  TB_COUNT=$((TB_COUNT + 1))
  local dev="tbt${TB_COUNT}"
  ip -n "$ns" tuntap add dev "$dev" mode tun || return 1
  ip -n "$ns" link set "$dev" up
  local c
  for c in "$@"; do
    case "$c" in *:*) ip -n "$ns" -6 addr add "$c" dev "$dev" nodad ;; *) ip -n "$ns" addr add "$c" dev "$dev" ;; esac
  done
  printf -v "$var" '%s' "$dev"
}

# tb_exec NS COMMAND...
tb_exec() {
  local ns=$1; shift
  ip netns exec "$ns" "$@"
}

# tb_bg NS COMMAND... : runs in the background, stopped by tb_cleanup
tb_bg() {
  local ns=$1; shift
  ip netns exec "$ns" "$@" &
  TB_PIDS+=("$!")
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case "${1:-}" in
    sweep) tb_need_root && tb_sweep ;;
    *) echo "usage: source testbed.sh (functions tb_ns tb_veth tb_tun tb_exec tb_bg), or: testbed.sh sweep" >&2; exit 2 ;;
  esac
else
  trap tb_cleanup EXIT
fi
