#!/usr/bin/env bash
# The shell helper: two namespaces, a veth pair, a TUN device, a ping each way,
# and nothing left behind after the shell exits.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then echo "SKIP: needs root"; exit 77; fi
helper="$1"
names=$(bash -c "
  set -e
  source '$helper'
  tb_ns a a; tb_ns b b
  tb_veth \"\$a\" \"\$b\" 9
  tb_tun tun \"\$a\" 198.19.9.1/24
  tb_exec \"\$a\" ping -c1 -W2 198.18.9.2 >/dev/null
  tb_exec \"\$b\" ping -c1 -W2 2001:db8:9::1 >/dev/null
  ip -n \"\$a\" link show \"\$tun\" >/dev/null
  echo \"\$a \$b\"
")
for n in $names; do
  if ip netns list | grep -qw "$n"; then echo "namespace $n left behind"; exit 1; fi
done
echo "ok"
