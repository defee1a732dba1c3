#!/usr/bin/env bash
# The copies a velmora-exif tool writes, by sha256, in every strip mode over
# the JPEG and PNG folders of a corpus, with what check says of each source:
# a manifest that two builds can be compared by, byte for byte.
#
#   scripts/compare-copies.sh TOOL OUT.tsv [CORPUS]       write the manifest
#   scripts/compare-copies.sh TOOL OUT.tsv CORPUS REF.tsv and compare with REF
#
# CORPUS defaults to ../shared/corpus; its jpeg/, png/ and malformed/ are read.
set -euo pipefail

tool=$1
out=$2
corpus=${3:-../shared/corpus}
reference=${4:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

shopt -s nullglob
sources=("$corpus"/jpeg/* "$corpus"/png/* "$corpus"/malformed/*)
if ((${#sources[@]} == 0)); then
    echo "no corpus at $corpus" >&2
    exit 2
fi

: >"$out"
for source in "${sources[@]}"; do
    name=${source#"$corpus"/}
    for mode in all gps gps-device; do
        for extra in "" --drop-orientation; do
            [[ -n $extra && $mode != all ]] && continue
            copy=$work/copy
            rm -f "$copy"
            status=0
            "$tool" strip -q --mode "$mode" $extra -o "$copy" "$source" >/dev/null 2>&1 || status=$?
            digest=-
            [[ -f $copy ]] && digest=$(sha256sum <"$copy" | cut -d' ' -f1)
            printf '%s\t%s%s\t%s\t%s\n' "$name" "$mode" "$extra" "$status" "$digest" >>"$out"
        done
    done
    status=0
    findings=$("$tool" check "$source" 2>/dev/null | sha256sum | cut -d' ' -f1) || status=$?
    printf '%s\tcheck\t%s\t%s\n' "$name" "$status" "$findings" >>"$out"
done

if [[ -n $reference ]]; then
    if diff -u "$reference" "$out"; then
        echo "all $(wc -l <"$out") copies and checks as in $reference"
    else
        exit 1
    fi
fi
