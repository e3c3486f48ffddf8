# A test network of hosts on one machine: each host is a network namespace, linked to one
# bridge (in a namespace of its own, so that nothing reaches this machine's own network).
# Links can be cut (nftables drop rules inside a host), slowed with delay and jitter (vde's
# wirefilter: the kernel may have no netem) and made lossy (nftables numgen). Needs root.
#
#   . tests/net/testnet.sh
#   net_begin                       # a fresh network; removes what a dead run left behind
#   net_host i1 10.77.0.11          # a host on a veth pair
#   net_host pg 10.77.0.10 filtered # a host behind a wirefilter, so that its link can be slowed
#   net_run i1 CMD...               # CMD inside host i1 (in the foreground)
#   net_cut i1 pg / net_heal i1 pg  # drops every packet between i1 and pg, both ways / ends that
#   net_delay pg 200 50             # pg's link: 200 ms +- 50 ms one way (so the round trip)
#   net_loss pg 2                   # 2 % of the packets into and out of pg are dropped
#   net_end                         # ends every process in the hosts, removes them (an EXIT trap)
#
# Every name carries the prefix "ulvnet<pid of the run>-", so that runs side by side never meet,
# and a run's leftovers are recognised (and removed) by the next once that pid is gone.
# shellcheck shell=bash

NET_PREFIX_BASE=ulvnet
NET_PREFIX=
NET_DIR=
NET_SUBNET=24
declare -A NET_ADDR=()

_net_ns() { echo "${NET_PREFIX}$1"; }

# _net_kill_ns NS: ends every process inside NS, then removes it.
_net_kill_ns() {
  local ns=$1 pids pid
  pids=$(ip netns pids "$ns" 2>/dev/null || true)
  for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [ -z "$pids" ] && break
    sleep 0.2
  done
  for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
  ip netns delete "$ns" 2>/dev/null || true
}

# _net_kill_pidfiles DIR: the vde processes, which live in the namespaces too but are ended by
# their pid files first, so that no tap is left open.
_net_kill_pidfiles() {
  local f pid
  for f in "$1"/*.pid; do
    [ -f "$f" ] || continue
    pid=$(cat "$f" 2>/dev/null || true)
    if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; fi
  done
}

# net_leftovers: removes the namespaces and folders of runs whose process is gone.
net_leftovers() {
  local ns owner d
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    case "$ns" in
      "$NET_PREFIX_BASE"[0-9]*-*) ;;
      *) continue ;;
    esac
    owner=${ns#"$NET_PREFIX_BASE"}
    owner=${owner%%-*}
    kill -0 "$owner" 2>/dev/null && continue
    _net_kill_ns "$ns"
  done
  for d in /tmp/"$NET_PREFIX_BASE"[0-9]*; do
    [ -d "$d" ] || continue
    owner=${d#/tmp/"$NET_PREFIX_BASE"}
    owner=${owner%%.*}
    kill -0 "$owner" 2>/dev/null && continue
    _net_kill_pidfiles "$d"
    rm -rf "$d"
  done
}

net_begin() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "testnet: network namespaces need root" >&2
    return 1
  fi
  local tool
  for tool in ip nft vde_switch wirefilter setsid; do
    command -v "$tool" >/dev/null || {
      echo "testnet: $tool is not installed (scripts/common.sh lists the packages)" >&2
      return 1
    }
  done
  net_leftovers
  NET_PREFIX="${NET_PREFIX_BASE}$$-"
  NET_DIR=$(mktemp -d "/tmp/${NET_PREFIX_BASE}$$.XXXXXX")
  chmod 0755 "$NET_DIR"
  ip netns add "$(_net_ns net)"
  ip -n "$(_net_ns net)" link set lo up
  ip -n "$(_net_ns net)" link add br0 type bridge
  ip -n "$(_net_ns net)" link set br0 up
}

# net_host NAME ADDR [filtered]: a host named NAME with address ADDR on the bridge.
net_host() {
  local name=$1 addr=$2 mode=${3:-}
  local ns net
  ns=$(_net_ns "$name")
  net=$(_net_ns net)
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  NET_ADDR[$name]=$addr
  if [ "$mode" = filtered ]; then
    # The host's own tap on a hub of its own; the hub's far side, through wirefilter, a tap on
    # the bridge. wirefilter needs no hub on the bridge's side: its tap plug is one end.
    ip netns exec "$ns" ip tuntap add dev eth0 mode tap
    ip -n "$net" tuntap add dev "f-$name" mode tap
    ip -n "$net" link set "f-$name" master br0 up
    ip netns exec "$ns" vde_switch --daemon --hub --tap eth0 --sock "$NET_DIR/$name.hub" \
      --pidfile "$NET_DIR/$name.hub.pid" >/dev/null 2>&1
    for _ in $(seq 50); do [ -S "$NET_DIR/$name.hub/ctl" ] && break; sleep 0.1; done
    _net_wirefilter "$name"
  else
    ip -n "$net" link add "v-$name" type veth peer name eth0 netns "$ns"
    ip -n "$net" link set "v-$name" master br0 up
  fi
  ip -n "$ns" addr add "$addr/$NET_SUBNET" dev eth0
  ip -n "$ns" link set eth0 up
  ip netns exec "$ns" nft add table inet ulvnet
  ip netns exec "$ns" nft "add chain inet ulvnet in { type filter hook input priority 0; }"
  ip netns exec "$ns" nft "add chain inet ulvnet out { type filter hook output priority 0; }"
}

# _net_wirefilter NAME [wirefilter options]: (re)starts NAME's wirefilter, in the bridge's
# namespace (where its tap is), in a session of its own (setsid) and as a daemon: in the
# foreground it reads commands from its standard input and ends at its end.
_net_wirefilter() {
  local name=$1
  shift
  local pidfile="$NET_DIR/$name.wf.pid" pid
  if [ -f "$pidfile" ]; then
    pid=$(cat "$pidfile")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    rm -f "$pidfile"
  fi
  ip netns exec "$(_net_ns net)" setsid wirefilter --daemon --pidfile "$pidfile" \
    -v "$NET_DIR/$name.hub:tap://f-$name" "$@" </dev/null >>"$NET_DIR/$name.wf.log" 2>&1
  for _ in $(seq 50); do [ -s "$pidfile" ] && break; sleep 0.05; done
  [ -s "$pidfile" ] || { echo "testnet: wirefilter for $name did not start" >&2; return 1; }
  # Until the tap carries the link the host's first packets would be lost.
  for _ in $(seq 50); do
    ip -n "$(_net_ns net)" link show "f-$name" | grep -q LOWER_UP && break
    sleep 0.05
  done
}

# net_delay NAME MS [JITTER]: packets from NAME are held MS +- JITTER ms (uniform), so every
# round trip with NAME takes that long more; 0 takes the delay away.
net_delay() {
  local name=$1 ms=$2 jitter=${3:-0}
  if [ "$ms" = 0 ]; then
    _net_wirefilter "$name"
  else
    _net_wirefilter "$name" -d "LR$ms+$jitter"
  fi
}

# net_cut A B: every packet between hosts A and B is dropped (inside A, both directions), as a
# cable pulled out: no reset, no error, the peers only wait.
net_cut() {
  local a=$1 b=$2 ns
  ns=$(_net_ns "$a")
  ip netns exec "$ns" nft add rule inet ulvnet in ip saddr "${NET_ADDR[$b]}" drop comment "\"cut-$b\""
  ip netns exec "$ns" nft add rule inet ulvnet out ip daddr "${NET_ADDR[$b]}" drop comment "\"cut-$b\""
}

# _net_drop_rules NAME MARK: removes NAME's rules commented MARK.
_net_drop_rules() {
  local ns=$1 mark=$2 chain handle
  for chain in in out; do
    for handle in $(ip netns exec "$ns" nft -a list chain inet ulvnet "$chain" |
      awk -v m="\"$mark\"" '$0 ~ m { print $NF }'); do
      ip netns exec "$ns" nft delete rule inet ulvnet "$chain" handle "$handle"
    done
  done
}

net_heal() {
  _net_drop_rules "$(_net_ns "$1")" "cut-$2"
}

# net_loss NAME PERCENT: each packet into or out of NAME is dropped with that chance; 0 ends it.
net_loss() {
  local name=$1 percent=$2 ns
  ns=$(_net_ns "$name")
  _net_drop_rules "$ns" loss
  [ "$percent" = 0 ] && return 0
  ip netns exec "$ns" nft add rule inet ulvnet in numgen random mod 100 "<" "$percent" drop comment '"loss"'
  ip netns exec "$ns" nft add rule inet ulvnet out numgen random mod 100 "<" "$percent" drop comment '"loss"'
}

# net_run NAME CMD...: CMD inside host NAME.
net_run() {
  local name=$1
  shift
  ip netns exec "$(_net_ns "$name")" "$@"
}

# net_end: ends every process in this run's hosts and removes the hosts, the bridge and the
# folder. Safe to call twice.
net_end() {
  [ -n "$NET_PREFIX" ] || return 0
  local ns
  [ -n "$NET_DIR" ] && _net_kill_pidfiles "$NET_DIR"
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    case "$ns" in
      "$NET_PREFIX"*) [ "$ns" = "$(_net_ns net)" ] || _net_kill_ns "$ns" ;;
    esac
  done
  _net_kill_ns "$(_net_ns net)"
  [ -n "$NET_DIR" ] && rm -rf "$NET_DIR"
  NET_PREFIX=
  NET_DIR=
}
