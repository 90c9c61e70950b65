#!/bin/sh
# Checks libOrvaleMediaRemoteHelper: soname libOrvaleMediaRemoteHelper.so.1,
# run-path $ORIGIN/../Frameworks, exactly one defined dynamic symbol,
# orvale_mr_run, a function.
set -eu
library="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }

soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libOrvaleMediaRemoteHelper.so.1" ] || fail "soname is '$soname'"
runpath=$(readelf -d "$library" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = '$ORIGIN/../Frameworks' ] || fail "run-path is '$runpath'"
exports=$(nm -D --defined-only "$library" | awk '{print $2, $3}')
[ "$exports" = "T orvale_mr_run" ] || fail "exports are: $exports"
echo "ok: $soname, run-path $runpath, exports: $exports"
