#!/usr/bin/env bash
# AES-128-CBC through the crypto protocol, checked with openssl enc: a WAV
# that openssl encrypted is copied out of "crypto:" identical to the source,
# a copy written into "crypto:" decrypts with openssl to what the same copy
# gives on a pipe (neither can seek back to patch the header), and the
# key and IV never appear in the log, not even at debug level.
set -u
. "$(dirname "$0")/common.sh"
need sox openssl cmp
cd "$tmp" || exit 1
key=00112233445566778899aabbccddeeff
iv=0f0e0d0c0b0a09080706050403020100
sox -n -r 8000 -c 1 -b 16 src.wav synth 1 sine 440 || fail "sox could not make the sample"
exact=(-c copy -fflags +bitexact -map_metadata -1)

openssl enc -aes-128-cbc -K "$key" -iv "$iv" -in src.wav -out src.enc || fail "openssl could not encrypt"
"$bin" -hide_banner -nostdin -y -v debug -key "$key" -iv "$iv" -i crypto:src.enc "${exact[@]}" dec.wav 2>read.log ||
  fail "reading crypto:src.enc failed: $(tail -3 read.log)"
cmp src.wav dec.wav || fail "the decrypted copy differs from the source"

"$bin" -hide_banner -nostdin -y -v debug -i src.wav "${exact[@]}" -f wav -key "$key" -iv "$iv" crypto:out.enc 2>write.log ||
  fail "writing crypto:out.enc failed: $(tail -3 write.log)"
openssl enc -d -aes-128-cbc -K "$key" -iv "$iv" -in out.enc -out out.wav || fail "openssl could not decrypt the copy"
"$bin" -hide_banner -nostdin -v error -i src.wav "${exact[@]}" -f wav - >piped.wav || fail "the copy to a pipe failed"
cmp piped.wav out.wav || fail "the encrypted copy does not decrypt to the copy written to a pipe"

! grep -q -e "$key" -e "$iv" read.log write.log || fail "a key or IV reached the log: $(grep -h -e "$key" -e "$iv" read.log write.log)"
echo "crypto_copy_test: ok"
