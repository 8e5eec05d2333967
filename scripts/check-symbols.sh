#!/usr/bin/env bash
# The libraries put in a game server's global namespace only their
# interface: every name at global scope that libjstrings.a,
# libcoreclasses.a, libaccountstore.a and the shared player objects
# define is one of the installed headers' or of the player code's (below).
# Internal names are in accountstore::internal and coreclasses::internal;
# file-local ones (anonymous namespace, static) are not looked at.
# usage: scripts/check-symbols.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: scripts/check-symbols.sh BUILD_DIR}

# The global names of the installed headers: functions, classes (their
# members, vtables and guards go with them) and variables.
allowed=(
  # jstrings/jstrings.h
  JString compstr SameBytes Length Pos Copy LastDelimiter LowerCase TrimLeft TrimRight Trim
  strtoint strtofloat floattostr LowerCaseFilename FileExists PathExists ExtractFilepath stringc
  # JString's free operators, and the placement forms of <new> that debug builds emit
  'operator==' 'operator!=' 'operator>' 'operator+' 'operator<<' 'operator new' 'operator delete'
  # coreclasses/coreclasses.h
  TList TJStringList TStream readLine LineLength TSocket filebuf gotbytes sentbytes clist
  cstringlist cstream
  # coreclasses/atomicfile.h, coreclasses/regularfile.h
  SyncDirectory SyncDirectoryOf WriteFileAtomically AtomicFileWriter
  RefusalText FileIdentity FileRules RegularFile
  # accountstore/accountstore.h
  saveprops freeaccountid TServerAccount TTempAccount SaveAccount ParseAccount
  OpenAccountsReadOnly LoadAccounts AccountListError AccountListErrorFile AccountsWritable
  SaveAccounts AccountsChanged ParseAccount2 AddTempAccount AccountExists GetAccount
  SaveAccountNames DeleteOldAccounts check_password Assigned GetWeaponName WeaponGifExists
  AddWeapon ReadNewAccounts ReadWarpAccounts LevelIsJail IsInJail VerifyGuildName InSameGuild
  IsBannedIP CompressBuf DecompressBuf
  # accountstore/accountfiles.h
  AccountFilePath
  # accountstore/backgroundwriter.h
  StartAccountWriter FlushAccountWrites StopAccountWriter AccountChanged
  # accountstore/accounttext.h
  AppendAccountText SaveAccountFile ParseAccountBytes ParseAccountHead GetStringField
  PackAccountFlags UnpackAccountFlags
  # accountstore/serveraccount.h, accountstore/tempaccount.h, accountstore/weapons.h
  LoadAccountHead AccountHeadOf AccountStatusByte WeaponNameOf SameWeaponName RegistryHoldsWeapon
  # accountstore/propertylist.h
  AccountKeeps
  # accountstore/coding.h
  LineSeparator ByteCursor PutPacked1 PutPacked2 PutPacked3 PutPacked4 PutFixed32 PutFixed64
  PutPackedString PutBytes
  GetByte PeekByte GetPacked1 GetPacked2 GetPacked3 GetFixed32 GetBytes GetBytesUpTo
  GetPackedString GetPackedStringUpTo GetUntil GetLine ToJString
  # accountstore/host/host.h, and the helpers of the player code (stats/player.h)
  TServerFrame TServerPlayer TServerChest RemoveExtension getGifNumber RemoveLineEnds
)
# Scopes that are not the server's: the standard library's template code,
# the libraries' own namespaces, and what the compiler makes.
owned='^(std|__gnu_cxx|accountstore::internal|coreclasses::internal|__.*|DW\.ref\..*)$'

archives=("$build/libjstrings.a" "$build/libcoreclasses.a" "$build/libaccountstore.a")
for a in "${archives[@]}"; do
  [ -f "$a" ] || { echo "check-symbols: $a is not there; build first" >&2; exit 2; }
done
mapfile -t objects < <(find "$build/CMakeFiles/playerprops.dir" -name '*.o' 2>/dev/null | sort)
if [ "${#objects[@]}" = 0 ]; then
  echo "check-symbols: no playerprops objects in $build" >&2
  exit 2
fi

# The outermost scope of each mangled name that the files define for the
# linker (local symbols have lower-case types, but for unique globals).
scopes() {
  nm --defined-only -P "$@" 2>/dev/null | awk '
    NF >= 2 && $2 ~ /^[A-Zui]$/ { print $1 }' | awk '
    function component(s,   n) {
      if (!match(s, /^[0-9]+/)) return ""
      n = substr(s, 1, RLENGTH) + 0
      rest = substr(s, RLENGTH + 1 + n)
      return substr(s, RLENGTH + 1, n)
    }
    {
      sym = $0
      if (sym !~ /^_Z/) { print sym "\t" sym; next }
      s = substr(sym, 3)
      while (sub(/^(T[VIST]|GV|Z|TH|TW)/, "", s)) {}  # vtable, typeinfo, guard, local static, TLS
      if (s ~ /^L/) next                    # internal linkage
      if (s ~ /^N/) {
        s = substr(s, 2)
        sub(/^[rVKRO]+/, "", s)
      }
      if (s ~ /^S/) { print "std\t" sym; next }
      if (s ~ /^[0-9]/) {
        name = component(s)
        if (name == "accountstore" || name == "coreclasses") name = name "::" component(rest)
        print name "\t" sym
        next
      }
      print "operator\t" sym
    }'
}

status=0
# Whether the first argument is one of the others.
among() {
  local name=$1
  shift
  for w in "$@"; do
    [ "$name" = "$w" ] && return 0
  done
  return 1
}

while IFS=$'\t' read -r scope sym; do
  if [ "$scope" = operator ]; then
    # JString's operators take a JString; a global operator of any other
    # type is not the interface's.
    shown=$(c++filt "$sym")
    scope=${shown%%(*}
    [[ "$shown" == *JString* || "$scope" == "operator new" || "$scope" == "operator delete" ]] ||
      scope="$shown"
  fi
  [[ "$scope" =~ $owned ]] && continue
  if ! among "$scope" "${allowed[@]}"; then
    echo "check-symbols: $(c++filt "$sym"): outside the internal namespaces, and not a name" \
      "of the interface" >&2
    status=1
  fi
done < <(scopes "${archives[@]}" "${objects[@]}" | sort -u)
[ "$status" = 0 ] && echo "check-symbols: only the interface's names are at global scope"

# Writable data of the libraries, at any scope (function-local statics
# too): the interface's globals and counters, the scratch slots of
# JString and TList, the one pointer to the store and the seam to the
# disk; state of anything else belongs in the store object.
writable=(
  clist cstream cstringlist filebuf gotbytes sentbytes stringc freeaccountid saveprops
  '(anonymous namespace)::dummy' '(anonymous namespace)::emptytext'
  # a constant, built at its first use
  '(anonymous namespace)::separators()::seps'
  'guard variable for (anonymous namespace)::separators()::seps'
  'accountstore::internal::(anonymous namespace)::g_store'
  # the seam to the disk, which only a test changes (coreclasses/internal/filesystem.h)
  'coreclasses::internal::(anonymous namespace)::disk'
  # and the request claims' clock, which only a test moves (requestreader.h)
  'accountstore::internal::(anonymous namespace)::testclock'
)
while read -r name; do
  if ! among "$name" "${writable[@]}"; then
    echo "check-symbols: $name: writable data outside the store object" >&2
    status=1
  fi
done < <(for a in "${archives[@]}"; do
  objdump -t "$a" | awk '$3 == "O" && $4 ~ /^\.(bss|data)(\.|$)/ && $4 !~ /rel\.ro|DW\.ref/ {
    print $NF }'
done | c++filt | grep -v '^__odr_asan\.\|^__asan\|^__sancov' | sort -u)
[ "$status" = 0 ] && echo "check-symbols: no writable data outside the store object"
exit "$status"
