#!/bin/sh
# What BusyBox udhcpc runs at each step of the demo guest's lease: the leased address goes on the
# interface and the offered router becomes the default route, then one line tells the demo what
# was leased (udhcpc reports a lease before it runs this, so the line means the address is in
# place). udhcpc gives the prefix length as $mask.
case "$1" in
  deconfig)
    /usr/sbin/ip -4 addr flush dev "$interface"
    ;;
  bound|renew)
    /usr/sbin/ip addr replace "$ip/$mask" broadcast + dev "$interface" || exit 1
    if [ -n "${router:-}" ]; then
      /usr/sbin/ip route replace default via "${router%% *}" dev "$interface" || exit 1
    fi
    echo "leased $ip/$mask router ${router:-none} dns ${dns:-none} server ${serverid:-none}"
    ;;
esac
exit 0
