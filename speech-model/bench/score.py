"""Scores the benchmark's results: one line per clip with the reference sentence, the voice,
the process CPU seconds (user and system) and the worker's JSON result."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pipeline"))
from metrics import error_counts  # noqa: E402


def main(path):
    char_edits = chars = word_edits = words = 0
    audio_ms = engine_ms = 0
    cpu = 0.0
    worst = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            reference, voice, cpu_text, result = line.rstrip("\n").split("\t")
            result = json.loads(result)
            counts = error_counts(reference, result["text"])
            char_edits, chars = char_edits + counts[0], chars + counts[1]
            word_edits, words = word_edits + counts[2], words + counts[3]
            audio_ms += result["audioMs"]
            engine_ms += result["ms"]
            cpu += sum(float(v) for v in cpu_text.split())
            worst.append((counts[0] / max(counts[1], 1), reference, result["text"], voice))
    clips = len(worst)
    print(f"clips: {clips}, audio: {audio_ms / 1000:.1f} s")
    print(f"character error rate: {100.0 * char_edits / chars:.2f}% ({char_edits}/{chars})")
    print(f"word error rate: {100.0 * word_edits / words:.2f}% ({word_edits}/{words})")
    print(f"real-time factor, transcription only: {audio_ms / max(engine_ms, 1):.1f}x "
          f"({audio_ms / 1000:.1f} s of audio in {engine_ms / 1000:.2f} s on one core)")
    print(f"real-time factor, whole process (model load included): {audio_ms / 1000 / max(cpu, 1e-9):.1f}x "
          f"({cpu:.2f} CPU s)")
    print("worst clips:")
    for rate, reference, text, voice in sorted(worst, reverse=True)[:5]:
        print(f"  {100 * rate:5.1f}%  {voice:28s} {reference!r} -> {text!r}")


if __name__ == "__main__":
    main(sys.argv[1])
