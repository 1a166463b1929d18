#!/usr/bin/env bash
# Runs an MPI job over two hosts made on this machine: two network namespaces joined by a veth pair
# (10.231.0.1 and 10.231.0.2 on an interface named cv0 in each), each with a host name of its own.
# mpirun starts from the first host and reaches both through a launch agent that enters the host's
# namespace, as ssh would reach a machine; the ranks talk over TCP on cv0 only, so every message
# crosses the link.
#
#   bash scripts/two_hosts.sh [--unreachable] -- <mpirun arguments...>
#
# The hostfile names the hosts cvhost0 and cvhost1 (one slot each); the arguments go to mpirun after
# the transport options, e.g. `-n 2 python -m corvane.train ...`, or `-n 1 -host cvhost0 ... : -n 1
# -host cvhost1 ...`. With --unreachable a third host, cvhost2, joins the hostfile with a namespace of
# its own and no link to the others. Needs root (ip netns); exits with status 77 and says why where
# namespaces cannot be made. The namespaces go away afterwards, also on failure or interruption.
set -uo pipefail

unreachable=0
while [[ $# -gt 0 && $1 != "--" ]]; do
  case $1 in
    --unreachable) unreachable=1 ;;
    *) echo "two_hosts: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[[ ${1:-} == "--" ]] && shift

skip() {
  echo "two_hosts: skipped: $*" >&2
  exit 77
}
command -v ip >/dev/null || skip "the ip command (iproute2) is missing"
command -v mpirun >/dev/null || skip "mpirun (openmpi-bin) is missing"
command -v unshare >/dev/null || skip "unshare (util-linux) is missing"

tag=$$
ns=("cvh0-$tag" "cvh1-$tag" "cvh2-$tag")
dir=$(mktemp -d /tmp/two_hosts.XXXXXX)
cleanup() {
  for n in "${ns[@]}"; do ip netns del "$n" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "${ns[0]}" 2>"$dir/err" || skip "cannot make network namespaces here ($(head -c 200 "$dir/err"))"
ip netns add "${ns[1]}" || skip "cannot make a second network namespace"
ip link add "cva$tag" type veth peer name "cvb$tag" || skip "cannot make a veth pair"
for i in 0 1; do
  dev=$([[ $i == 0 ]] && echo "cva$tag" || echo "cvb$tag")
  ip link set "$dev" netns "${ns[$i]}"
  ip -n "${ns[$i]}" link set "$dev" name cv0
  ip -n "${ns[$i]}" addr add "10.231.0.$((i + 1))/24" dev cv0
  ip -n "${ns[$i]}" link set lo up
  ip -n "${ns[$i]}" link set cv0 up
done
# iproute2 puts the pair in the namespaces at once, but the link takes a moment to carry traffic.
for _ in $(seq 50); do
  ip netns exec "${ns[0]}" bash -c "exec 3<>/dev/tcp/10.231.0.2/22" 2>&1 | grep -q refused && break
  sleep 0.1
done
hosts=("cvhost0 slots=1" "cvhost1 slots=1")
if ((unreachable)); then
  ip netns add "${ns[2]}" || skip "cannot make a third network namespace"
  ip -n "${ns[2]}" link set lo up
  hosts+=("cvhost2 slots=1")
fi
printf '%s\n' "${hosts[@]}" >"$dir/hostfile"

# The launch agent: `agent [ssh options] host command...` runs the command through a shell inside the
# host's namespace, under the host's own name, as `ssh host command...` would on a real machine. Like
# ssh it first connects to the host's port 22 from the launching host (refused: reachable; no route
# or no answer within 10 s: it fails as ssh does). cvhost2's address, 10.231.0.3, is on no host.
cat >"$dir/agent" <<EOF
#!/usr/bin/env bash
while [[ \$1 == -* ]]; do shift; done
host=\$1; shift
case \$host in
  cvhost0) ns=${ns[0]} addr=10.231.0.1 ;;
  cvhost1) ns=${ns[1]} addr=10.231.0.2 ;;
  cvhost2) ns=${ns[2]} addr=10.231.0.3 ;;
  *) echo "agent: Could not resolve hostname \$host" >&2; exit 255 ;;
esac
probe=\$(timeout 10 bash -c "exec 3<>/dev/tcp/\$addr/22" 2>&1 | tail -n 1)
if [[ \$probe != *"refused"* ]]; then
  echo "agent: connect to host \$host (\$addr) port 22: \${probe##*: }" >&2
  exit 255
fi
exec ip netns exec "\$ns" unshare --uts sh -c "hostname \$host && \$*"
EOF
chmod +x "$dir/agent"

# mpirun itself runs on the first host; both ranks run under daemons started through the agent. A job
# that outlives TWO_HOSTS_TIMEOUT seconds (default 240) is ended, so that the clean-up still runs.
timeout --kill-after=10 "${TWO_HOSTS_TIMEOUT:-240}" ip netns exec "${ns[0]}" mpirun --allow-run-as-root --hostfile "$dir/hostfile" \
  --mca plm_rsh_agent "$dir/agent" --mca plm_rsh_no_tree_spawn 1 --mca orte_startup_timeout 20 \
  --mca oob_tcp_if_include cv0 --mca pml ob1 --mca btl tcp,self --mca btl_tcp_if_include cv0 \
  --bind-to none "$@"
