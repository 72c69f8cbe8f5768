#!/usr/bin/env bash
# The card side through the real PC/SC stack: a private pcscd with the vpcd
# reader driver, and the virtual card program (vx_vcard) serving the
# simulated CardOS card (format5 and legacy layout) or the simulated Java
# Card applet to it. Outside clients reach the module's reader slot, each
# step its own process:
#   - pkcs11-tool lists the slot, formats with SO and user PIN, makes an
#     RSA-2048 key pair, signs (OpenSSL verifies), writes and reads back a
#     certificate and a data object and deletes them; p11tool --list-all;
#     OpenSSL signs through the pkcs11 engine;
#   - another PC/SC program keeps selecting the master file while logins and
#     signatures run in a loop: every login succeeds, every signature verifies;
#   - two module processes on the card at once: an object made or deleted and
#     a PIN changed by one are seen by the other, and no process is served
#     stale items from the persistent public cache;
#   - another program resets the card under a logged-in session: the session
#     is public again and private objects are hidden until a new login;
#   - C_WaitForSlotEvent (blocking and CKF_DONT_BLOCK) reports the card pulled
#     and put back; the old session is gone, the card is usable again;
#   - pcscd stopped and started again during use: calls fail without hanging,
#     and the reader and its card come back.
# pcscd runs in a private mount namespace (its own /run, its own reader
# configuration folder and a free port for vpcd), so the machine's pcscd and
# reader configuration are never touched; everything started here is stopped
# by its process id. Without root or without the packages the test is skipped.
# Usage: bash pcscd_stack_test.sh <module path> <build dir>
set -u
module=$1
build=$2
vcard=${VX_VCARD:-$build/tests/support/vcard/vx_vcard}
poke=${VX_PCSCPOKE:-$build/tests/support/vcard/vx_pcscpoke}
client=${VX_P11CLIENT:-$build/tests/support/vcard/vx_p11client}
vpcd=/usr/lib/pcsc/drivers/serial/libifdvpcd.so
skip() { echo "skipped: $*"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "needs root for a private mount namespace with its own pcscd"
for tool in pcscd unshare pkcs11-tool openssl; do
  command -v $tool >/dev/null 2>&1 || skip "$tool not installed (setup.sh installs it)"
done
[ -f "$vpcd" ] || skip "vsmartcard-vpcd not installed (setup.sh installs it)"
for b in "$vcard" "$poke" "$client"; do [ -x "$b" ] || skip "$b not built"; done

if [ "${VX_PCSC_NAMESPACE:-}" != 1 ]; then
  unshare --mount --propagation private true 2>/dev/null || skip "no private mount namespace here (unshare refused)"
  exec env VX_PCSC_NAMESPACE=1 unshare --mount --propagation private bash "$0" "$@"
fi
# From here on in the private mount namespace: /run is this test's own.
mount -t tmpfs -o mode=0755 tmpfs /run || skip "no private /run (mount refused)"
mkdir -p /run/pcscd

root=$(mktemp -d "${TMPDIR:-/tmp}/varnex-pcscd-XXXXXX")
pcscd_pid=
card_pid=
poke_pid=
client_pid=
cleanup() {
  for p in $client_pid $poke_pid $card_pid $pcscd_pid; do kill "$p" 2>/dev/null; done
  for p in $client_pid $poke_pid $card_pid $pcscd_pid; do wait "$p" 2>/dev/null; done
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/etc" "$root/tmp" "$root/var/cache/Varnex" "$root/home" "$root/readers"
export VARNEX_ROOT=$root HOME=$root/home
cd "$root" || exit 1
fail=0
reader="Virtual PCD 00 00"

# vpcd listens on the port and the next one (its two slots); a free pair is
# taken so that runs side by side do not meet.
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=
for _ in $(seq 1 50); do
  p=$(( 20000 + RANDOM % 30000 ))
  if port_free $p && port_free $((p + 1)); then port=$p; break; fi
done
[ -n "$port" ] || { echo "FAIL: no free port for vpcd"; exit 1; }
cat >"$root/readers/vpcd" <<EOF
FRIENDLYNAME "Virtual PCD"
DEVICENAME   /dev/null:$port
LIBPATH      $vpcd
CHANNELID    $port
EOF

start_pcscd() {
  pcscd --foreground -c "$root/readers" >>"$root/pcscd.log" 2>&1 &
  pcscd_pid=$!
  for _ in $(seq 1 100); do [ -S /run/pcscd/pcscd.comm ] && return 0; sleep 0.05; done
  echo "FAIL: pcscd did not start"; cat "$root/pcscd.log"; exit 1
}
stop_pcscd() {
  kill "$pcscd_pid" 2>/dev/null; wait "$pcscd_pid" 2>/dev/null; pcscd_pid=
  rm -f /run/pcscd/pcscd.comm /run/pcscd/pcscd.pid
}
# The card reached through pcscd (opensc-tool lists the reader with a card).
card_in() { timeout 10 opensc-tool -l 2>/dev/null | grep -q "Yes.*$reader"; }
wait_card() { # in (1) or out (0)
  for _ in $(seq 1 100); do
    if card_in; then [ "$1" = 1 ] && return 0; else [ "$1" = 0 ] && return 0; fi
    sleep 0.1
  done
  return 1
}
start_card() { # vx_vcard arguments
  "$vcard" --port "$port" "$@" &
  card_pid=$!
  wait_card 1 || { echo "FAIL: the virtual card does not appear in $reader"; exit 1; }
}
stop_card() { kill "$card_pid" 2>/dev/null; wait "$card_pid" 2>/dev/null; card_pid=; wait_card 0; }

p11() { timeout 120 pkcs11-tool --module "$module" --slot 0 "$@"; }
check() { # name, then the command
  local name=$1; shift
  local out
  if out=$("$@" 2>&1); then echo "ok: $name"; else echo "$out"; echo "FAIL: $name"; fail=1; fi
}
# Each scenario of the card kinds below may be chosen alone with
# VX_PCSC_CARDS (format5, legacy, applet).
# A module process driven line by line (vx_p11client) as a coprocess.
client_start() {
  coproc CLIENT { exec "$client" "$module" 0; }
  client_pid=$CLIENT_PID
}
ask() { # one command; prints the answer line
  local line
  echo "$*" >&"${CLIENT[1]}"
  if ! IFS= read -r -t 60 line <&"${CLIENT[0]}"; then echo "$1 hung"; return; fi
  echo "$line"
}
expect() { # name, command, wanted rv list (a|b), [wanted value]
  local name=$1 cmd=$2 rvs=$3 want=${4:-} got rv value ms
  got=$(ask "$cmd")
  read -r _ rv value ms <<<"$got"
  ms=${ms#ms=}
  if [[ ! "$rv" =~ ^($rvs)$ ]] || { [ -n "$want" ] && [ "$value" != "$want" ]; }; then
    echo "FAIL: $name: '$cmd' answered '$got' (wanted rv $rvs${want:+ value $want})"; fail=1
  elif [ "${ms:-99999}" -gt 10000 ]; then
    echo "FAIL: $name: '$cmd' took $ms ms"; fail=1
  else
    echo "ok: $name"
  fi
}
client_stop() {
  echo quit >&"${CLIENT[1]}" 2>/dev/null
  wait "$client_pid" 2>/dev/null; client_pid=
}

configure() { # legacy layout version
  printf '[GENERAL]\nPcscSlots = 2\nSoftwareSlots = 0\n[Init]\nLEGACY-FORMAT-VERSION = %s\n' "$1" \
    >"$root/etc/Varnex.conf"
  rm -rf "$root/var/cache/Varnex"/* "$root/home"/.[!.]* "$root"/*.bin "$root"/*.der "$root"/*.pem 2>/dev/null
}

engine=$(ls /usr/lib/*/engines-3/pkcs11.so 2>/dev/null | head -n1)
cat >engine.cnf <<CNF
openssl_conf = oc
[oc]
engines = es
[es]
pkcs11 = p11
[p11]
engine_id = pkcs11
dynamic_path = $engine
MODULE_PATH = $module
init = 0
CNF

clients_on_card() { # name, token label
  local name=$1 label=$2 out pin=123456
  out=$(timeout 60 pkcs11-tool --module "$module" -L 2>&1)
  if grep -q "Slot 0 (0x0): $reader" <<<"$out" && grep -q 'token state: *uninitialized' <<<"$out"; then
    echo "ok: $name: a blank card in the reader slot"
  else
    echo "$out"; echo "FAIL: $name: -L does not show the blank card in $reader"; fail=1
  fi
  out=$(p11 --init-token --label "$label" --so-pin 8797531864 --init-pin --pin $pin 2>&1)
  if grep -q 'Token successfully initialized' <<<"$out" && grep -q 'User PIN successfully initialized' <<<"$out"; then
    echo "ok: $name: formatted with an SO PIN and a user PIN"
  else
    echo "$out"; echo "FAIL: $name: formatting"; fail=1; return
  fi
  check "$name: RSA-2048 key pair" p11 --login --pin $pin --keypairgen --key-type rsa:2048 --id 01 --label key1
  echo "data to be signed through pcscd" >data.txt
  check "$name: signing" p11 --login --pin $pin --sign -m SHA256-RSA-PKCS --id 01 -i data.txt -o sig.bin
  check "$name: public key export" p11 --read-object --type pubkey --id 01 -o pub.der
  check "$name: public key conversion" openssl pkey -pubin -inform DER -in pub.der -out pub.pem
  check "$name: openssl verifies the signature" openssl dgst -sha256 -verify pub.pem -signature sig.bin data.txt
  openssl req -x509 -newkey rsa:2048 -nodes -keyout certkey.pem -subj "/CN=$name" -days 2 -outform DER \
    -out cert.der >/dev/null 2>&1
  check "$name: certificate write" p11 --login --pin $pin --write-object cert.der --type cert --id 02 --label cert1
  check "$name: certificate read" p11 --read-object --type cert --id 02 -o back.der
  cmp -s cert.der back.der || { echo "FAIL: $name: the certificate read back differs"; fail=1; }
  # One certificate object each, in a new process without and with a login
  # (the first listing of each comes from the persistent public cache), also
  # for a certificate of the card's own key.
  local n nl
  openssl x509 -new -force_pubkey pub.pem -subj "/CN=$name key" -CA <(openssl x509 -in <(openssl req -x509 \
    -key certkey.pem -subj "/CN=$name CA" -days 2 2>/dev/null)) -CAkey certkey.pem -days 2 -outform DER \
    -out keycert.der >/dev/null 2>&1
  check "$name: certificate of the key pair write" p11 --login --pin $pin --write-object keycert.der --type cert \
    --id 01 --label keycert
  n=$(p11 -O 2>&1 | grep -c 'Certificate Object')
  nl=$(p11 --login --pin $pin -O 2>&1 | grep -c 'Certificate Object')
  if [ "$n" = 2 ] && [ "$nl" = 2 ]; then
    echo "ok: $name: each certificate is listed once"
  else
    echo "FAIL: $name: $n certificate objects listed, $nl after a login (2 written)"; fail=1
  fi
  check "$name: certificate of the key pair delete" p11 --login --pin $pin --delete-object --type cert --id 01
  head -c 300 /dev/urandom >blob.bin
  check "$name: data object write" p11 --login --pin $pin --write-object blob.bin --type data --label blob1
  check "$name: data object read" p11 --login --pin $pin --read-object --type data --label blob1 -o blob.back
  cmp -s blob.bin blob.back || { echo "FAIL: $name: the data object read back differs"; fail=1; }
  n=$(p11 --login --pin $pin -O 2>&1 | grep -c "label: *'blob1'")
  nl=$(p11 --login --pin $pin -O 2>&1 | grep -c 'Private Key Object')
  if [ "$n" = 1 ] && [ "$nl" = 1 ]; then
    echo "ok: $name: the data object and the private key are listed once"
  else
    echo "FAIL: $name: $n data objects blob1 and $nl private keys listed"; fail=1
  fi
  if command -v p11tool >/dev/null 2>&1; then
    out=$(timeout 60 p11tool --provider "$module" --list-all "pkcs11:token=${label// /%20}" --login \
      --set-pin $pin 2>&1)
    if grep -q 'type=private' <<<"$out" && grep -q 'type=public' <<<"$out" && grep -q 'type=cert' <<<"$out"; then
      echo "ok: $name: p11tool --list-all"
    else
      echo "$out"; echo "FAIL: $name: p11tool --list-all"; fail=1
    fi
  fi
  if [ -n "$engine" ]; then
    openssl dgst -sha256 -binary data.txt >hash.bin
    check "$name: openssl signs through the pkcs11 engine" env OPENSSL_CONF="$root/engine.cnf" timeout 120 \
      openssl pkeyutl -engine pkcs11 -keyform engine \
      -inkey "pkcs11:token=${label// /%20};id=%01;type=private;pin-value=$pin" \
      -sign -in hash.bin -pkeyopt digest:sha256 -out esig.bin
    check "$name: the engine's signature verifies" openssl pkeyutl -verify -pubin -inkey pub.pem -in hash.bin \
      -sigfile esig.bin -pkeyopt digest:sha256
  fi
  check "$name: certificate delete" p11 --login --pin $pin --delete-object --type cert --id 02
  check "$name: data object delete" p11 --login --pin $pin --delete-object --type data --label blob1
  out=$(p11 --login --pin $pin -O 2>&1)
  if grep -q 'Certificate Object' <<<"$out" || grep -q 'blob1' <<<"$out" || ! grep -q 'Private Key Object' <<<"$out"
  then
    echo "$out"; echo "FAIL: $name: objects after the deletes"; fail=1
  else
    echo "ok: $name: the deleted objects are gone, the key pair stays"
  fi
}

# Logins and signatures in a loop, each its own process, while another PC/SC
# program keeps selecting the master file.
foreign_selects() { # name
  local name=$1 pin=123456 bad=0 i out
  "$poke" "$reader" 5 >"$root/poke.out" &
  poke_pid=$!
  sleep 0.3
  for i in $(seq 1 8); do
    rm -f sig.bin
    if ! out=$(p11 --login --pin $pin --sign -m SHA256-RSA-PKCS --id 01 -i data.txt -o sig.bin 2>&1) ||
      ! openssl dgst -sha256 -verify pub.pem -signature sig.bin data.txt >/dev/null 2>&1; then
      echo "$out"; bad=$((bad + 1))
    fi
  done
  kill "$poke_pid"; wait "$poke_pid"; poke_pid=
  if [ $bad -eq 0 ] && grep -q 'answered [1-9]' "$root/poke.out"; then
    echo "ok: $name: 8 logins and signatures beside another program's selections ($(cat "$root/poke.out"))"
  else
    echo "FAIL: $name: $bad of 8 logins or signatures failed beside another program ($(cat "$root/poke.out"))"
    fail=1
  fi
}

# Two module processes on the card at once.
two_processes() { # name
  local name=$1
  client_start
  expect "$name: second process opens a session" open 0x0
  expect "$name: second process logs in" "login 123456" 0x0
  expect "$name: no shared object yet" "count shared1" 0x0 0
  # The session stays open and logged in, the module is idle: another PC/SC
  # program gets the card.
  sleep 0.3
  "$poke" "$reader" 5 >"$root/poke.out" &
  poke_pid=$!
  sleep 1
  kill "$poke_pid"; wait "$poke_pid"; poke_pid=
  if grep -qE 'answered ([5-9]|[1-9][0-9]+) ' "$root/poke.out"; then
    echo "ok: $name: another program uses the card while the module idles ($(cat "$root/poke.out"))"
  else
    echo "FAIL: $name: the idle module keeps the card from another program ($(cat "$root/poke.out"))"; fail=1
  fi
  echo "made by another process" >shared.bin
  check "$name: first process makes an object" p11 --login --pin 123456 --write-object shared.bin --type data \
    --label shared1
  expect "$name: the open session sees the new object" "count shared1" 0x0 1
  check "$name: first process deletes it" p11 --login --pin 123456 --delete-object --type data --label shared1
  expect "$name: the open session sees it gone" "count shared1" 0x0 0
  out=$(p11 -O 2>&1)
  if grep -q shared1 <<<"$out"; then echo "$out"; echo "FAIL: $name: a new process sees a stale object"; fail=1
  else echo "ok: $name: a new process sees no stale object"; fi
  # pkcs11-tool leaves --change-pin without C_Finalize, with its own OpenSSL
  # started after the module: the module's exit handling must come first.
  check "$name: first process changes the user PIN" p11 --login --pin 123456 --change-pin --new-pin "$newpin"
  expect "$name: logout" logout 0x0
  expect "$name: the old PIN is refused" "login 123456" 0xa0
  expect "$name: the new PIN is taken" "login $newpin" 0x0
  expect "$name: and signs" sign 0x0 1
  client_stop
}

# The user PIN after two_processes (the PIN rules want a mixed one).
newpin=Qx7-pLm2a9Rt

# Another program resets the card under a logged-in session: the login is
# gone (a public session, no private objects), never a silent wrong answer.
foreign_reset() { # name
  local name=$1
  client_start
  expect "$name: session" open 0x0
  expect "$name: login" "login $newpin" 0x0
  expect "$name: private objects while logged in" private 0x0 1
  sleep 0.3  # idle: the card is handed back
  check "$name: another program resets the card" "$poke" "$reader" reset
  expect "$name: the session is public after the reset" info 0x0 2
  expect "$name: private objects are hidden" private 0x0 0
  expect "$name: signing needs a new login" sign "0x60|0x101"
  expect "$name: login again" "login $newpin" 0x0
  expect "$name: and sign" sign 0x0 1
  client_stop
}

# Card pulled and put back through the virtual card; slot events.
removal_and_insertion() { # name
  local name=$1 i got
  client_start
  expect "$name: session" open 0x0
  expect "$name: login" "login $newpin" 0x0
  ask drain >/dev/null
  expect "$name: no event yet (CKF_DONT_BLOCK)" poll 0x8
  echo wait >&"${CLIENT[1]}"
  sleep 0.5
  kill -USR1 "$card_pid"
  if IFS= read -r -t 20 got <&"${CLIENT[0]}" && [[ "$got" =~ ^wait\ 0x0\ 0\  ]]; then
    echo "ok: $name: the blocking wait reports the removal"
  else
    echo "FAIL: $name: blocking wait after the removal: '${got:-nothing}'"; fail=1
  fi
  expect "$name: no token after the removal" present 0x0 0
  expect "$name: the session of the removed card" info "0x32|0xb3"
  kill -USR2 "$card_pid"
  got=
  for i in $(seq 1 100); do
    got=$(ask poll)
    [[ "$got" =~ ^poll\ 0x0\ 0\  ]] && break
    sleep 0.1
  done
  if [[ "$got" =~ ^poll\ 0x0\ 0\  ]]; then echo "ok: $name: CKF_DONT_BLOCK reports the insertion"
  else echo "FAIL: $name: no insertion event: '$got'"; fail=1; fi
  expect "$name: token present again" present 0x0 1
  expect "$name: a new session on the card" open 0x0
  expect "$name: login on the new card" "login $newpin" 0x0
  expect "$name: signature on the new card" sign 0x0 1
  client_stop
}

# pcscd stopped and started again while a process uses the card.
service_restart() { # name
  local name=$1 i got
  client_start
  expect "$name: session" open 0x0
  expect "$name: login" "login $newpin" 0x0
  expect "$name: signature" sign 0x0 1
  stop_pcscd
  sleep 0.5  # the module goes idle and hands the card back, to a service no longer there
  expect "$name: the session without pcscd" info "0x32|0xb3"
  expect "$name: no token without pcscd" present "0x0|0x5" 0
  expect "$name: no new session without pcscd" open "0x32|0xe0|0x5"
  start_pcscd
  got=
  for i in $(seq 1 100); do
    got=$(ask open)
    [[ "$got" =~ ^open\ 0x0\  ]] && break
    sleep 0.2
  done
  if [[ "$got" =~ ^open\ 0x0\  ]]; then echo "ok: $name: the reader and its card come back"
  else echo "FAIL: $name: no session after pcscd came back: '$got'"; fail=1; fi
  expect "$name: login after pcscd came back" "login $newpin" 0x0
  expect "$name: signature after pcscd came back" sign 0x0 1
  client_stop
}

start_pcscd
cards=${VX_PCSC_CARDS:-format5 legacy applet}

if [[ " $cards " == *" format5 "* ]]; then
  configure 5
  start_card
  clients_on_card "CardOS format5" "PCSC f5"
  foreign_selects "CardOS format5"
  two_processes "CardOS format5"
  foreign_reset "CardOS format5"
  removal_and_insertion "CardOS format5"
  service_restart "CardOS format5"
  stop_card
fi

if [[ " $cards " == *" legacy "* ]]; then
  configure 4
  start_card
  clients_on_card "CardOS legacy" "PCSC legacy"
  foreign_selects "CardOS legacy"
  stop_card
fi

if [[ " $cards " == *" applet "* ]]; then
  configure 5
  start_card --applet
  clients_on_card "Java Card applet" "PCSC applet"
  foreign_selects "Java Card applet"
  stop_card
fi

[ $fail -eq 0 ] && echo "PASS"
exit $fail
