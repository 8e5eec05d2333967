#!/usr/bin/env bash
# make demo: the reference web site, the game loop and a `stats --all`
# refresh every ten seconds, on a copy of examples/server in a scratch
# folder. Ctrl-C stops all of it and removes the folder.
# usage: scripts/demo.sh BUILD_DIR   (DEMO_PORT, default 8080)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/demo.sh BUILD_DIR}
port=${DEMO_PORT:-8080}

# On a terminal, in a process group of its own: make, in the group that
# had it, would otherwise die of Ctrl-C whatever the demo does.
if [ -z "${DEMO_OWN_GROUP:-}" ]; then
  DEMO_OWN_GROUP=1 exec python3 scripts/foreground.py bash scripts/demo.sh "$@"
fi

scratch=$(mktemp -d /tmp/demo.XXXXXX)
pids=()
stop() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
  echo "demo: stopped; $scratch removed" >&2
}
trap stop EXIT
# Ctrl-C is how the demo is meant to end.
trap 'exit 0' INT
trap 'exit 143' TERM

server=$scratch/server
pages=$scratch/pages
cp -R examples/server "$server"
mkdir "$pages"
chmod 711 "$scratch"

# As root, the server and the web site are the operating guide's two users
# and the group they share ("Users, groups and modes"), as numeric ids that
# need no entry in the user database: no password file is the web site's
# to read.
game=()
web=()
python=python3
if [ "$(id -u)" = 0 ]; then
  game=(setpriv --reuid=4242 --regid=4242 --groups=4343)
  web=(setpriv --reuid=4244 --regid=4244 --groups=4343)
  [ -x /usr/bin/python3 ] && python=/usr/bin/python3
  chown -R 4242:4242 "$server" "$pages"
  find "$server" -type f -exec chmod o-rwx {} +
  chown 4242:4343 "$server" "$server/cgi-bin/names.txt"
  chmod 710 "$server"
  chmod 750 "$server/accounts"
  chown 4244:4343 "$server/cgi-bin"
fi
# Setgid, so that each file in it is in the shared group; group-writable,
# so that the server can claim the requests; never sticky.
chmod 2770 "$server/cgi-bin"

"${game[@]}" "$build/examples/gameloop" --dir "$server" >"$scratch/gameloop.log" 2>&1 &
pids+=($!)
"${web[@]}" "$python" examples/website/website.py --server "$server" --pages "$pages" \
  --port "$port" >"$scratch/site.log" 2>&1 &
pids+=($!)
(
  trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
  while :; do
    "${game[@]}" "$build/stats/stats" --dir "$server" --all "$pages" || true
    sleep 10 &
    sleeper=$!
    wait "$sleeper"
  done
) &
pids+=($!)

for _ in $(seq 100); do
  grep -q '^site: http' "$scratch/site.log" 2>/dev/null && break
  if ! kill -0 "${pids[1]}" 2>/dev/null; then
    cat "$scratch/site.log" >&2
    echo "demo: the web site did not start (DEMO_PORT=N make demo for another port)" >&2
    exit 1
  fi
  sleep 0.1
done
url=$(sed -n 's/^site: //p' "$scratch/site.log")
[ -n "$url" ] || { echo "demo: the web site did not start" >&2; exit 1; }
cat <<EOF
demo: open $url
  Register a name and a password; once the game server has taken the
  request (a second or so), registering the same name again is refused.
  "Warp or reset" warps the new account to the start; "Rankings" shows
  the pages stats writes every ten seconds (the new player is on Power).
  The server's folder is $server. Ctrl-C stops everything.
EOF
wait
