#!/bin/sh
# What BusyBox udhcpc runs at each step of a lease (the gateway demo's guest, the namespace tests):
# puts the leased address on the interface, then prints the step, address and server on udhcpc's
# stdout, so that the caller can await the address being in place (udhcpc reports a lease before
# it runs this). udhcpc gives the prefix length as $mask.
case "$1" in
  deconfig)
    /usr/sbin/ip -4 addr flush dev "$interface"
    ;;
  bound|renew)
    /usr/sbin/ip addr replace "$ip/$mask" broadcast + dev "$interface" || exit 1
    echo "lease script: prefix $mask"
    # A router offered (a gateway) becomes the default route; its DNS servers are printed.
    if [ -n "${router:-}" ]; then
      /usr/sbin/ip route replace default via "${router%% *}" dev "$interface" || exit 1
      echo "lease script: router ${router%% *} dns ${dns:-}"
    fi
    ;;
esac
echo "lease script: $1 ${ip:-} ${serverid:-}"
exit 0
