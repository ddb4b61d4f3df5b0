#!/usr/bin/env python3
"""Says in plain words what the demo's recording of scenarios/meeting.json holds and how much of
the speakers' echo its microphone kept, before and after the mixdown.

usage: RECORD='<validation record>' demo-echo-report.py <demo folder>

Reads meeting.premix.m4a (the two-track original: system audio, microphone), meeting.m4a (the
published mix), its status file and recorder.log; writes far-end.wav (the system audio) and
near-end.wav (the microphone as it went into the mix: the mix less the system audio) as 16 kHz mono
16-bit files for the speech worker.

The echo is measured where the far end talks alone (the scenario's first 9 s: the near end cuts in
at 9.3 s), as the energy of the microphone against that of the system audio, in dB; the near end's
voice where it talks alone (12 s to 17.9 s), as its energy in the mix against the microphone's.
Both files are AAC, so the mix less the system audio also holds the coding noise of the two,
about 28 dB under the far end: an echo removed further than that shows as about that.
"""
import array
import json
import math
import os
import re
import subprocess
import sys
import wave

RATE = 16000
FRAME = RATE // 50  # 20 ms


def decode(path, stream):
    """One audio stream of a file as float mono samples at RATE. Stereo is averaged (ffmpeg's own
    downmix raises a signal on both channels by 3 dB, which a mono one would not share)."""
    channels = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", f"a:{stream}", "-show_entries",
         "stream=channels", "-of", "csv=p=0", path], check=True, stdout=subprocess.PIPE,
        text=True).stdout.strip()
    mono = ["-af", "pan=mono|c0=0.5*c0+0.5*c1"] if channels == "2" else ["-ac", "1"]
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", path, "-map", f"0:a:{stream}", *mono, "-ar", str(RATE),
         "-f", "f32le", "-"], check=True, stdout=subprocess.PIPE).stdout
    samples = array.array("f")
    samples.frombytes(raw)
    if sys.byteorder != "little":
        samples.byteswap()
    return samples


def write_wav(path, samples):
    pcm = array.array("h", (max(-32768, min(32767, round(x * 32767.0))) for x in samples))
    if sys.byteorder != "little":
        pcm.byteswap()
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def frame_energy(x):
    return [sum(v * v for v in x[i : i + FRAME]) for i in range(0, len(x) - FRAME + 1, FRAME)]


def db(num, den):
    value = 10.0 * math.log10(max(num, 1e-20) / max(den, 1e-20))
    return 0.0 if abs(value) < 0.05 else value


def main():
    out = sys.argv[1]
    record = json.loads(os.environ["RECORD"])
    status = json.load(open(os.path.join(out, "meeting.m4a.status.json")))
    log = open(os.path.join(out, "recorder.log"), errors="replace").read().splitlines()

    system = decode(os.path.join(out, "meeting.premix.m4a"), 0)
    mic = decode(os.path.join(out, "meeting.premix.m4a"), 1)
    mix = decode(os.path.join(out, "meeting.m4a"), 0)
    n = min(len(system), len(mic), len(mix))
    system, mic, mix = system[:n], mic[:n], mix[:n]
    mic_in_mix = array.array("f", (m - s for m, s in zip(mix, system)))
    write_wav(os.path.join(out, "far-end.wav"), system)
    write_wav(os.path.join(out, "near-end.wav"), mic_in_mix)

    sys_e, mic_e, kept_e = frame_energy(system), frame_energy(mic), frame_energy(mic_in_mix)
    # Frames of the far end talking alone: the first 9 s of the recording (the recorder starts
    # within a fraction of a second of the scenario), where the system audio is within 30 dB of its
    # loudest frame.
    loudest = max(sys_e, default=0.0)
    alone = [i for i in range(min(len(sys_e), 9 * 50)) if sys_e[i] > loudest * 1e-3]
    seconds = n / RATE

    applied = [l for l in log if l.startswith("echo-cancel: applied ")]
    skipped = [l for l in log if l.startswith("echo-cancel: skipped ")]
    epochs = status.get("echoCancellationEpochs", [])
    print(f"=> Recorded {seconds:.1f} s of the meeting until SIGTERM: status {status['state']}, "
          f"{record['audioTrackCount']} validated AAC stream of {record['durationMilliseconds']} ms "
          f"mixed from the system audio (the far end) and the microphone (the near end and the "
          f"speakers' echo), with {len(epochs)} echo-cancellation epoch(s).")
    if applied:
        mode = re.search(r"mode=(\S+)", applied[0])
        mode = mode.group(1) if mode else "?"
        by = {"offline-linear-fir": "the linear echo filter",
              "offline-adaptive": "the neural echo canceller"}.get(mode, "mode " + mode)
        how = f"applied, by {by} (recorder.log: mode={mode})"
    elif skipped:
        how = ("not applied: the mix holds the microphone as recorded (recorder.log: " +
               skipped[-1][len("echo-cancel: "):] + ")")
    else:
        how = "not applied: the mix holds the microphone as recorded"
    print(f"=> Echo cancellation: {how}.")
    if not alone:
        print("=> The recording holds no stretch of the far end talking alone: no echo figure.")
        return
    far = sum(sys_e[i] for i in alone)
    before = db(sum(mic_e[i] for i in alone), far)
    after = db(sum(kept_e[i] for i in alone), far)
    removed = 0.0 if abs(before - after) < 0.05 else before - after
    print(f"=> Echo in the microphone while the far end talks alone: {before:.1f} dB against the "
          f"far end before the mixdown, {after:.1f} dB in the mix: {removed:.1f} dB removed.")
    # The near end talks alone from 12 s to 17.9 s, while the far end pauses.
    near = [i for i in range(12 * 50, min(len(sys_e), int(17.8 * 50))) if sys_e[i] < loudest * 1e-4]
    if near:
        kept = db(sum(kept_e[i] for i in near), sum(mic_e[i] for i in near))
        print(f"=> The near end's voice while it talks alone: {kept:+.1f} dB in the mix against the "
              f"microphone (0 dB: kept as it was recorded).")


if __name__ == "__main__":
    main()
