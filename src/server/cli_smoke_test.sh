#!/bin/sh
# The command line: key create prints a key once and keeps only its hash,
# fingerprint prints 64 lower-case hex digits, bad options are refused.
set -eu
bin=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
key=$("$bin" key create --data "$dir")
echo "$key" | grep -Eq '^pbk_[a-z2-7]{52}$'
if grep -q "$key" "$dir/keys.json"; then echo "key stored in clear"; exit 1; fi
fp=$("$bin" fingerprint --data "$dir")
echo "$fp" | grep -Eq '^[0-9a-f]{64}$'
[ "$("$bin" fingerprint --data "$dir")" = "$fp" ]
[ "$(stat -c %a "$dir/key.pem")" = 600 ]
link=$("$bin" link create-upload --data "$dir" --listen 0.0.0.0:9443 --public-host files.example)
echo "$link" | grep -Eq '^https://files\.example:9443/t/[a-z2-7]{32}$'
if grep -q "${link##*/}" "$dir/upload_links.json"; then echo "upload link stored in clear"; exit 1; fi
if "$bin" serve --data "$dir" --bogus 2>/dev/null; then echo "bad option accepted"; exit 1; fi
if "$bin" serve --data "$dir" --fault-corrupt-chunk x 2>/dev/null; then echo "bad value accepted"; exit 1; fi
echo "1 passed, 0 failed"
