"""English spoken by Festival's voices of other languages: more recorded speakers for training.

Debian's main archive has only five English speakers with recorded voices (kal, ked, slt, and
Flite's awb and rms), but Festival's Italian, Czech, Finnish and Hindi diphone voices, its Russian
unit-selection voice and its Catalan HTS voice are eleven more people. Each can speak English with
an accent: Festival's English front end (the kal voice) decides the words' phones, their durations
and the pitch contour, every English phone is replaced by the nearest phone (or pair of phones) of
the voice's language, the pitch is scaled to the voice's own register, and the voice's own units
make the waveform. The phones English has and the language lacks become what a speaker of that
language says for them (th as t, the schwa as a or e, w as v in Finnish and Hindi, t and d as the
retroflex stops in Hindi).

`batch_script` writes one Festival script for several texts in one voice; an utterance whose
synthesis fails, or a text without words, writes no file and the others go on.
"""

# English (Festival's radio phone set) -> the language's phones; "" drops the phone, two
# phones split its duration.
_ITALIAN = dict(aa="a", ae="E", ah="a", ao="O", aw="a u", ax="a", axr="e r", ay="a i", b="b", ch="tS", d="d",
                dh="d", dx="d", eh="E", el="e l", em="e m", en="e n", er="e r", ey="e i", f="f", g="g", hh="", hv="",
                ih="i", iy="i", jh="dZ", k="k", l="l", m="m", n="n", nx="n", ng="n g", ow="o u", oy="O i", p="p",
                r="r", s="s", sh="S", t="t", th="t", uh="u", uw="u", v="v", w="w", y="j", z="z", zh="Z", pau="#")
_CZECH = dict(aa="a:", ae="e", ah="a", ao="o:", aw="a u", ax="e", axr="e r", ay="a j", b="b", ch="c~", d="d",
              dh="d", dx="d", eh="e", el="e l", em="e m", en="e n", er="e r", ey="e j", f="f", g="g", hh="h", hv="h",
              ih="i", iy="i:", jh="dz~", k="k", l="l", m="m", n="n", nx="n", ng="n*", ow="o u", oy="o j", p="p",
              r="r", s="s", sh="s~", t="t", th="t", uh="u", uw="u:", v="v", w="u", y="j", z="z", zh="z~", pau="#")
_FINNISH = dict(aa="a:", ae="&", ah="a", ao="o:", aw="a u", ax="e", axr="e r", ay="a i", b="b", ch="t S", d="d",
                dh="d", dx="d", eh="e", el="e l", em="e m", en="e n", er="e r", ey="e i", f="f", g="g", hh="h", hv="h",
                ih="i", iy="i:", jh="d j", k="k", l="l", m="m", n="n", nx="n", ng="N", ow="o u", oy="o i", p="p",
                r="r", s="s", sh="S", t="t", th="t", uh="u", uw="u:", v="v", w="v", y="j", z="s", zh="S", pau="#")
_RUSSIAN = dict(aa="aa", ae="ee", ah="a", ao="oo", aw="aa u", ax="a", axr="e r", ay="aa j", b="b", ch="ch", d="d",
                dh="d", dx="d", eh="ee", el="e l", em="e m", en="e n", er="e r", ey="ee j", f="f", g="g", hh="h", hv="h",
                ih="i", iy="ii", jh="d zh", k="k", l="l", m="m", n="n", nx="n", ng="n g", ow="oo u", oy="oo j", p="p",
                r="r", s="s", sh="sh", t="t", th="t", uh="u", uw="uu", v="v", w="u", y="j", z="z", zh="zh", pau="pau")
_CATALAN = dict(aa="a", ae="E", ah="a", ao="O", aw="a w", ax="ax", axr="ax r", ay="a j", b="b", ch="t S", d="d",
                dh="d", dx="d", eh="E", el="ax l", em="ax m", en="ax n", er="ax r", ey="e j", f="f", g="g", hh="",
                hv="", ih="i", iy="i", jh="d Z", k="k", l="l", m="m", n="n", nx="n", ng="n g", ow="o w", oy="O j",
                p="p", r="r", s="s", sh="S", t="t", th="t", uh="u", uw="u", v="b", w="w", y="j", z="z", zh="Z",
                pau="pau")
# Hindi as Indian English speaks it: t and d retroflex, th and dh the dental stops, w and v one
# sound, z as j.
_HINDI = dict(aa="aa", ae="eh", ah="a", ao="aw", aw="aa uh", ax="a", axr="a r", ay="aa ih", b="b", ch="ch", d="D",
              dh="dh", dx="D", eh="eh", el="a l", em="a m", en="a n", er="a r", ey="ee", f="f", g="g", hh="h", hv="h",
              ih="ih", iy="iy", jh="j", k="k", l="l", m="m", n="n", nx="n", ng="n g", ow="oo", oy="aw ih", p="p",
              r="r", s="s", sh="sh", t="T", th="th", uh="uh", uw="uw", v="v", w="v", y="y", z="j", zh="zh", pau="pau")
PHONE_MAPS = {"italian": _ITALIAN, "czech": _CZECH, "finnish": _FINNISH, "russian": _RUSSIAN, "catalan": _CATALAN,
              "hindi": _HINDI}
for _table in PHONE_MAPS.values():
    _table["h#"] = _table["brth"] = _table["pau"]

# Festival voice -> (family, language, pitch over the English front end's, Debian package). The
# front end's pitch is a man's (about 105 Hz); the ratios put it near each voice's own mean.
VOICES = {
    "lp_diphone": ("it-lp", "italian", 1.9, "festvox-italp16k"),
    "pc_diphone": ("it-pc", "italian", 1.1, "festvox-itapc16k"),
    "czech_dita": ("cs-dita", "czech", 2.0, "festvox-czech-dita"),
    "czech_krb": ("cs-krb", "czech", 2.4, "festvox-czech-krb"),
    "czech_machac": ("cs-machac", "czech", 1.1, "festvox-czech-machac"),
    "czech_ph": ("cs-ph", "czech", 1.1, "festvox-czech-ph"),
    "suo_fi_lj_diphone": ("fi-lj", "finnish", 1.9, "festvox-suopuhe-lj"),
    "hy_fi_mv_diphone": ("fi-mv", "finnish", 1.1, "festvox-suopuhe-mv"),
    "msu_ru_nsh_clunits": ("ru-nsh", "russian", 1.1, "festvox-ru"),
    "upc_ca_ona_hts": ("ca-ona", "catalan", 1.9, "festvox-ca-ona-hts"),
    # Debian's Marathi and Telugu voices (festvox-mr-nsk, festvox-te-nsk) hold the same diphones.
    "hindi_NSK_diphone": ("hi-nsk", "hindi", 1.1, "festvox-hi-nsk"),
}

_FUNCTIONS = """
(define (mapped-segments u)
  (mapcar
   (lambda (s)
     (item.remove_feature s "us_diphone_left")
     (item.remove_feature s "us_diphone_right")
     (item.remove_feature s "us_diphone")
     (let ((to (cdr (assoc_string (item.name s) english-map)))
           (end (item.feat s "end"))
           (start (item.feat s "segment_start")))
       (cond ((null to) (item.delete s))
             ((null (cdr to)) (item.set_name s (car to)))
             (t (item.set_name s (car to))
                (item.set_feat s "end" (/ (+ start end) 2))
                (item.insert s (list (cadr to) (list (list "end" end))) 'after)))))
   (utt.relation.items u 'Segment)))
(define (scaled-pitch u k)
  (mapcar (lambda (p) (if (item.feat.present p "f0") (item.set_feat p "f0" (* k (item.feat p "f0")))))
          (utt.relation.items u 'Target)))
(define (front-end-only u)
  (mapcar (lambda (r)
            (if (not (member r '(Token Word Phrase Syllable Segment SylStructure IntEvent Intonation Target)))
                (utt.relation.delete u r)))
          (utt.relationnames u)))
"""


def scheme_string(text):
    """A Scheme string literal of `text` for a Festival script."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def batch_script(voice, texts, paths):
    """A Festival script that speaks texts[i] with `voice` into the WAV file paths[i]."""
    _, language, pitch, _ = VOICES[voice]
    table = " ".join(f"({scheme_string(english)} {' '.join(scheme_string(p) for p in phones.split())})"
                     for english, phones in PHONE_MAPS[language].items())
    lines = [f"(set! english-map '({table}))", _FUNCTIONS]
    for text, path in zip(texts, paths):
        if not any(c.isalnum() for c in text):
            continue  # Festival ends (a segmentation fault) on an utterance without words
        # The English voice's hooks would rename the new phones for its own diphones.
        lines.append(f"(unwind-protect (begin (voice_kal_diphone) (set! u (utt.synth (Utterance Text {scheme_string(text)})))"
                     f" (set! UniSyn_module_hooks nil) (voice_{voice})"
                     f" (mapped-segments u) (front-end-only u) (scaled-pitch u {pitch})"
                     f" (Wave_Synth u) (utt.save.wave u {scheme_string(path)} 'riff)) nil)")
    return "\n".join(lines) + "\n"
