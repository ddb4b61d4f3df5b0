#!/usr/bin/env python3
"""Checks the demo's echo figures on recordings of known echo: a two-track original (system audio
at 48 kHz stereo, microphone at 16 kHz mono, as the recorder writes them) and a mix of known
content, both AAC, laid out as the meeting scenario (the far end alone until 11 s, the near end
alone from 12 s).

usage: demo_echo_report_test.py <source dir>
"""
import json
import math
import os
import re
import subprocess
import sys
import tempfile
from array import array

RATE = 16000
SECONDS = 19
ECHO_GAIN = 0.3  # -10.5 dB
ECHO_DELAY = int(0.060 * RATE)


def far_end():
    """A voice-like sound from 0.5 s to 11 s, silence after: twelve harmonics of a pitch that
    glides between 120 and 220 Hz, in syllables of a third of a second."""
    out = array("f", bytes(4 * RATE * SECONDS))
    phase = 0.0
    for i in range(int(0.5 * RATE), 11 * RATE):
        t = i / RATE
        phase += 2 * math.pi * (170.0 + 50.0 * math.sin(2 * math.pi * 0.7 * t)) / RATE
        envelope = 0.5 + 0.5 * math.sin(2 * math.pi * 3.0 * t)
        out[i] = 0.08 * envelope * sum(math.sin(k * phase) / k for k in range(1, 13))
    return out


def near_end():
    """A 300 Hz tone from 12 s to 17.8 s."""
    out = array("f", bytes(4 * RATE * SECONDS))
    for i in range(12 * RATE, int(17.8 * RATE)):
        out[i] = 0.1 * math.sin(2 * math.pi * 300.0 * i / RATE)
    return out


def write_raw(path, samples):
    with open(path, "wb") as f:
        samples.tofile(f)


def encode(output, streams):
    """streams: (raw 16 kHz mono file, channels, rate, bitrate) per output track."""
    command = ["ffmpeg", "-v", "error", "-y"]
    for raw, *_ in streams:
        command += ["-f", "f32le", "-ar", str(RATE), "-ac", "1", "-i", raw]
    for index in range(len(streams)):
        command += ["-map", f"{index}:a"]
    for index, (_, channels, rate, bitrate) in enumerate(streams):
        # Stereo as the recorder writes it: the same signal at full level on both channels
        # (ffmpeg's own upmix would lower each by 3 dB).
        if channels == 2:
            command += [f"-filter:a:{index}", "pan=stereo|c0=c0|c1=c0"]
        command += [f"-ar:a:{index}", str(rate), f"-b:a:{index}", bitrate]
    subprocess.run(command + ["-c:a", "aac", output], check=True)


def run_case(report, folder, echo_left, near_gain, log_line):
    far, near = far_end(), near_end()
    echo = array("f", bytes(4 * len(far)))
    for i in range(ECHO_DELAY, len(far)):
        echo[i] = ECHO_GAIN * far[i - ECHO_DELAY]
    mic = array("f", (e + n for e, n in zip(echo, near)))
    mixed = array("f", (f + echo_left * e + near_gain * n for f, e, n in zip(far, echo, near)))
    for name, samples in (("far", far), ("mic", mic), ("mix", mixed)):
        write_raw(os.path.join(folder, name + ".f32"), samples)
    encode(os.path.join(folder, "meeting.premix.m4a"),
           [(os.path.join(folder, "far.f32"), 2, 48000, "96k"),
            (os.path.join(folder, "mic.f32"), 1, 16000, "32k")])
    encode(os.path.join(folder, "meeting.m4a"), [(os.path.join(folder, "mix.f32"), 2, 48000, "128k")])
    with open(os.path.join(folder, "meeting.m4a.status.json"), "w") as f:
        json.dump({"state": "finalized", "echoCancellationEpochs": [{"startMs": 0, "endMs": 19000}]}, f)
    with open(os.path.join(folder, "recorder.log"), "w") as f:
        f.write(log_line + "\n")
    record = {"audioTrackCount": 1, "durationMilliseconds": SECONDS * 1000}
    return subprocess.run([sys.executable, report, folder], check=True, text=True,
                          stdout=subprocess.PIPE, env=dict(os.environ, RECORD=json.dumps(record))).stdout


def figure(pattern, text):
    match = re.search(pattern, text)
    return float(match.group(1)) if match else None


def main():
    report = os.path.join(sys.argv[1], "scripts", "demo-echo-report.py")
    applied = "echo-cancel: applied mode=offline-linear-fir baseDelayMs=52.000 models=1"
    skipped = "echo-cancel: skipped reason=render-failed domain=ZelvarAudioSupport.WorkerError code=5"
    # name | echo left in the mix | near end's gain in the mix | log line |
    # expected: removed dB (low, high), near end dB (low, high), words in the verdict
    cases = [
        ("cancelled", 0.03, 1.0, applied, (10.0, 40.0), (-1.0, 1.0), "applied, by the linear echo filter"),
        ("untouched", 1.0, 1.0, skipped, (-1.0, 1.0), (-1.0, 1.0), "not applied"),
        ("near end halved", 1.0, 0.5, skipped, (-1.0, 1.0), (-7.0, -5.0), "not applied"),
    ]
    failures = 0
    for name, echo_left, near_gain, log_line, removed_range, near_range, verdict in cases:
        with tempfile.TemporaryDirectory() as folder:
            out = run_case(report, folder, echo_left, near_gain, log_line)
            wav_ok = all(os.path.getsize(os.path.join(folder, side + ".wav")) > 2 * RATE * (SECONDS - 1)
                         for side in ("far-end", "near-end"))
        before = figure(r"talks alone: (-?[\d.]+) dB against the far end", out)
        removed = figure(r"(-?[\d.]+) dB removed", out)
        near = figure(r"talks alone: ([+-]?[\d.]+) dB in the mix", out)
        problems = []
        if before is None or not -11.5 <= before <= -9.5:
            problems.append(f"echo before the mixdown {before}, expected about -10.5 dB")
        if removed is None or not removed_range[0] <= removed <= removed_range[1]:
            problems.append(f"removed {removed}, expected {removed_range}")
        if near is None or not near_range[0] <= near <= near_range[1]:
            problems.append(f"near end {near}, expected {near_range}")
        if "Echo cancellation: " + verdict not in out:
            problems.append(f"no verdict {verdict!r}")
        if not wav_ok:
            problems.append("far-end.wav or near-end.wav is missing or short")
        for problem in problems:
            print(f"demo_echo_report: {name}: {problem}\n{out}", file=sys.stderr)
        failures += len(problems)
    if failures:
        sys.exit(1)
    print(f"demo_echo_report: {len(cases)} cases passed")


if __name__ == "__main__":
    main()
