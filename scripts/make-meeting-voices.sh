#!/usr/bin/env bash
# Remakes the two voices of scenarios/meeting.json (16 kHz mono 16-bit WAV) with espeak-ng and
# sox. The far end (meeting-far.wav, played on the speakers from 0 s) talks from 0.5 s to 11.0 s,
# pauses until 19.6 s and talks again until about 27.3 s; the near end (meeting-near.wav, on the
# microphone from 9.3 s) cuts in at 9.3 s while the far end still talks, then answers alone from
# 12.0 s to about 17.9 s. A recording of that meeting therefore holds far-end-only stretches,
# double talk and more than 6 s of near-end speech without the far end.
#
#   scripts/make-meeting-voices.sh [out-dir]   (default: scenarios/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$root/scenarios}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One utterance, resampled to 16 kHz mono 16-bit without dither, leading and trailing silence cut.
utter() {
  espeak-ng -v "$1" -s "$2" -w "$work/$3.raw.wav" "$4"
  sox -D "$work/$3.raw.wav" -r 16000 -c 1 -b 16 "$work/$3.wav" \
    silence 1 0.01 0.1% reverse silence 1 0.01 0.1% reverse
}
silence() { sox -n -r 16000 -c 1 -b 16 "$work/$1.wav" trim 0 "$2"; }
seconds() { soxi -D "$work/$1.wav"; }

utter en-us 160 f1 "Good morning, everyone."
utter en-us 160 f2 "The release is still on track for the end of the month, and the load tests look good."
utter en-us 160 f3 "Where does the mobile build stand?"
utter en-us 160 f3b "I need the date by Friday."
utter en-us 160 f4 "That sounds fine. Let's check again on Thursday, and I will send the notes to the whole team."
utter en-us 160 f5 "Thanks, everyone."
utter en-gb+f3 155 n1 "Sorry, can I jump in here?"
utter en-gb+f3 155 n2 "The mobile build passed review yesterday. We still need to fix the login screen on older phones."

silence lead 0.5
silence p40 0.4
silence p35 0.35
silence p32 0.32
silence p50 0.5
# The far end's pause lasts until 19.6 s.
spoken=$(echo "0.5 + $(seconds f1) + 0.4 + $(seconds f2) + 0.35 + $(seconds f3) + 0.32 + $(seconds f3b)" | bc -l)
silence pause "$(echo "19.6 - $spoken" | bc -l)"
sox "$work"/{lead,f1,p40,f2,p35,f3,p32,f3b,pause,f4,p50,f5,p50}.wav "$out/meeting-far.wav"

# The near end's answer starts at 12.0 s, 2.7 s after its interruption.
silence gap "$(echo "2.7 - $(seconds n1)" | bc -l)"
sox "$work"/{n1,gap,n2}.wav "$out/meeting-near.wav"
soxi -D "$out/meeting-far.wav" "$out/meeting-near.wav"
