"""English through the voices of other languages (needs Festival and the voices; skipped without).

  cd speech-model/pipeline && /usr/bin/python3 -m unittest test_mapped_voices
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import wave

import mapped_voices

ENGLISH_PHONES = ("aa ae ah ao aw ax axr ay b ch d dh dx eh el em en er ey f g hh hv ih iy jh k l m n nx ng ow oy "
                  "p r s sh t th uh uw v w y z zh pau h# brth").split()


class PackagesTest(unittest.TestCase):
    def test_the_setup_script_installs_every_voice(self):
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "setup.sh"), encoding="utf-8") as f:
            words = set(f.read().split())
        for _, _, _, package in mapped_voices.VOICES.values():
            self.assertIn(package, words)


def festival_output(script_text):
    with tempfile.NamedTemporaryFile("w", suffix=".scm", delete=False) as f:
        f.write(script_text)
    try:
        return subprocess.run(["festival", "-b", f.name], capture_output=True, text=True, timeout=120)
    finally:
        os.unlink(f.name)


def voice_phones(voice):
    out = festival_output(f'(voice_{voice}) (format t "%l\\n" (PhoneSet.description))').stdout
    return set(re.findall(r"\((\S+) ", out.split("(phones (", 1)[1]))


def installed(voice):
    return "SIOD ERROR" not in festival_output(f"(voice_{voice})").stdout


@unittest.skipUnless(shutil.which("festival"), "Festival is not installed")
class MappedVoicesTest(unittest.TestCase):
    def test_every_english_phone_maps_to_phones_of_the_voice(self):
        for voice, (_, language, _, package) in mapped_voices.VOICES.items():
            with self.subTest(voice=voice):
                if not installed(voice):
                    self.skipTest(f"{package} is not installed")
                table = mapped_voices.PHONE_MAPS[language]
                self.assertEqual(set(table), set(ENGLISH_PHONES))
                phones = voice_phones(voice)
                for english, mapped in table.items():
                    self.assertLessEqual(set(mapped.split()), phones, f"{english} -> {mapped} in {package}")

    def test_each_voice_speaks_and_a_failed_text_leaves_the_others(self):
        texts = ['she said "read the file" at three', "", "and the next sentence \\ goes on"]
        with tempfile.TemporaryDirectory() as tmp:
            for voice, (_, _, _, package) in mapped_voices.VOICES.items():
                with self.subTest(voice=voice):
                    if not installed(voice):
                        self.skipTest(f"{package} is not installed")
                    paths = [os.path.join(tmp, f"{voice}-{i}.wav") for i in range(len(texts))]
                    festival_output(mapped_voices.batch_script(voice, texts, paths))
                    for i in (0, 2):
                        with wave.open(paths[i]) as w:
                            seconds = w.getnframes() / w.getframerate()
                        self.assertGreater(seconds, 1.0)
                        self.assertLess(seconds, 8.0)


if __name__ == "__main__":
    unittest.main()
