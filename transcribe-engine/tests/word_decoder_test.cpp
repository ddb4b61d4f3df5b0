/*
 * Checks the lexicon-driven CTC decoder by building tiny lexicons with hand-set bigram and trigram
 * tables, writing them to an in-memory model file and loading them back. One group feeds the
 * loaded decoder synthetic log-probability matrices and compares the decoded text with what the
 * table scores predict. Another asks the decoder directly for trie nodes and n-gram scores. The
 * last runs tones through the C interface, where the model file alone decides between greedy and
 * word decoding. The matrix tests share one token list in which id 0 is the blank and id 1 the
 * word separator. Tables give words by their position in the lexicon, and the id one past the last
 * word means the text start.
 */
#include "word_decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "gguf_writer.h"
#include "model.h"
#include "tone_model.h"
#include "transcribe.h"
#include "zelvar/base/testing/temp_dir.h"

namespace transcribe {
namespace {

using testing::GgufWriter;

// A lexicon with its bigram model, written as the engine reads it.
struct Lm {
    // Trailing arguments default to a plain model: no bigrams, weight 1, no bonus and no back-off
    // at the text start. Trigram tables have no argument here; a test assigns them to the object
    // before writing it.
    Lm(std::vector<std::string> words_, std::vector<float> unigram_,
       std::vector<std::array<float, 3>> bigrams_ = {}, float weight_ = 1.0f, float bonus_ = 0.0f,
       float start_backoff_ = 0.0f)
        : words(std::move(words_)),
          unigram(std::move(unigram_)),
          bigrams(std::move(bigrams_)),
          weight(weight_),
          bonus(bonus_),
          start_backoff(start_backoff_) {}

    // A word's position here is its id in the tables, so inserting or reordering words changes the
    // meaning of the bigram and trigram rows.
    std::vector<std::string> words;
    std::vector<float> unigram;                 // ln P per word
    std::vector<std::array<float, 3>> bigrams;  // history, word, ln P; history words.size() = start
    // Scales the language model against the acoustics. At 0 the frames alone choose between words,
    // as the "acoustics win at weight 0" case relies on.
    float weight = 1.0f;
    float bonus = 0.0f;
    // Added to a word's unigram when the word follows the text start and no bigram from the start
    // lists it. With -5 here, a word of unigram -1 costs -6 in that place.
    float start_backoff = 0.0f;
    // Each table is written when it has rows; ids words.size() stand for the text start.
    std::vector<std::array<float, 4>> trigrams;          // h1, h2, word, ln P
    std::vector<std::array<float, 3>> trigram_backoffs;  // h1, h2, ln back-off

    // Writes the tables exactly as given, neither sorted nor checked, because the tests of
    // malformed files need bad rows to reach the loader. A test that wants a loadable file must
    // therefore keep its rows in ascending order of their ids and without repeats.
    void write(GgufWriter& w) const {
        std::string lines;
        for (size_t i = 0; i < words.size(); ++i) lines += (i == 0 ? "" : "\n") + words[i];
        w.string("ctc.lm.words", lines);
        w.f32("ctc.lm.weight", weight);
        w.f32("ctc.lm.word_bonus", bonus);
        std::vector<float> rows;
        // The second column is the word's own back-off, fixed at 0 here, so after an ordinary word
        // an unlisted successor costs just its unigram.
        for (const float p : unigram) rows.insert(rows.end(), {p, 0.0f});
        // The text start gets the extra last row, and its back-off is the part the tests vary. Two
        // words thus make three rows and a tensor of dimensions {2, 3}, the row length coming
        // first.
        rows.insert(rows.end(), {0.0f, start_backoff});
        w.tensor("lm.unigram", {2, unigram.size() + 1}, rows);
        if (!bigrams.empty()) {
            std::vector<float> b;
            for (const auto& row : bigrams) b.insert(b.end(), row.begin(), row.end());
            w.tensor("lm.bigram", {3, bigrams.size()}, b);
        }
        if (!trigrams.empty()) w.tensor("lm.trigram", {4, trigrams.size()}, flat(trigrams));
        if (!trigram_backoffs.empty()) {
            w.tensor("lm.trigram_backoff", {3, trigram_backoffs.size()}, flat(trigram_backoffs));
        }
    }

    // Lays the rows end to end, as a tensor whose first dimension is N expects them. The
    // malformed-table tests also call it directly, to write the same values under other
    // dimensions.
    template <size_t N>
    static std::vector<float> flat(const std::vector<std::array<float, N>>& rows) {
        std::vector<float> values;
        for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
        return values;
    }
};

// The position is the token id, and some tests use the numbers directly: 3 for a, 9 for o, 10 for
// t. The blank must stay at 0, because it is passed as 0 throughout and the frame builder gives
// column 0 the leftover probability.
const std::vector<std::string> kTokens = {"_", " ", "'", "a", "c", "d", "e", "g", "h", "o", "t"};

// Writes the lexicon to memory, parses it and loads the decoder. The loader's outer result fails
// on a malformed file, and the optional inside is empty when there is no word decoder, so both are
// checked. The decoder comes back by value, which lets a test change its beam or compaction
// threshold without affecting another test.
WordDecoder decoder_for(const Lm& lm) {
    GgufWriter w;
    lm.write(w);
    const std::string image = w.image();
    auto file = parse_gguf(std::vector<uint8_t>(image.begin(), image.end()));
    EXPECT_TRUE(file.has_value());
    auto decoder = load_word_decoder(*file, kTokens, 0);
    EXPECT_TRUE(decoder.has_value()) << decoder.error().message;
    EXPECT_TRUE(decoder->has_value());
    return **decoder;
}

// One frame per entry: the listed tokens get their probabilities, every other non-blank token
// 1e-4 and the blank the rest.
using Frame = std::map<std::string, float>;
// An empty entry makes a frame of silence: ten tokens at 1e-4 leave the blank 0.999. A frame with
// "c" at 0.9 has nine others at 1e-4, which leaves the blank 0.0991.
Matrix frames(const std::vector<Frame>& spec) {
    Matrix m{spec.size(), kTokens.size(), std::vector<float>(spec.size() * kTokens.size())};
    for (size_t t = 0; t < spec.size(); ++t) {
        float rest = 1.0f;
        for (size_t v = 1; v < kTokens.size(); ++v) {
            const auto it = spec[t].find(kTokens[v]);
            const float p = it == spec[t].end() ? 1e-4f : it->second;
            m.row(t)[v] = std::log(p);
            rest -= p;
        }
        // The floor keeps the logarithm finite when the listed probabilities use up the whole
        // frame.
        m.row(t)[0] = std::log(std::max(rest, 1e-4f));
    }
    return m;
}

std::string beam(const Lm& lm, const std::vector<Frame>& spec) {
    const auto text = ctc_word_beam_search(decoder_for(lm), frames(spec), kTokens, 0);
    return text ? *text : "<none>";
}

// All four words score the same, so between two candidates with equally many words the frames
// decide.
const Lm kAnimals{{"cat", "cot", "dog", "the"}, {-2.0f, -2.0f, -2.0f, -2.0f}};

TEST(WordBeamSearch, SpellsLexiconWordsWhereGreedyMisspells) {
    // Greedy decoding takes e at 0.5 over a at 0.4. No word runs through "ce", so the beam search
    // is left with a for "cat" at 0.4, or o for "cot" at only 1e-4.
    const std::vector<Frame> cet = {{{"c", 0.9f}}, {{"e", 0.5f}, {"a", 0.4f}}, {{"t", 0.9f}}};
    EXPECT_EQ(ctc_greedy(frames(cet), kTokens, 0), "cet");
    EXPECT_EQ(beam(kAnimals, cet), "cat");

    std::vector<Frame> two = cet;
    // The second word repeats the trap with the vowels the other way: a leads at 0.5 but "dag" is
    // no word, so o at 0.4 gives "dog".
    two.insert(two.end(),
               {{{" ", 0.9f}}, {{"d", 0.9f}}, {{"a", 0.5f}, {"o", 0.4f}}, {{"g", 0.9f}}});
    EXPECT_EQ(ctc_greedy(frames(two), kTokens, 0), "cet dag");
    EXPECT_EQ(beam(kAnimals, two), "cat dog");
}

TEST(WordBeamSearch, FollowsTheLanguageModel) {
    // The vowels are equally likely and everything else is clear, so just the language model can
    // separate "cat" from "cot".
    const std::vector<Frame> c_vowel_t = {
        {{"c", 0.9f}}, {{"a", 0.45f}, {"o", 0.45f}}, {{"t", 0.9f}}};
    const std::vector<Frame> the_c_vowel_t = {{{"t", 0.9f}}, {{"h", 0.9f}},
                                              {{"e", 0.9f}}, {{" ", 0.9f}},
                                              {{"c", 0.9f}}, {{"a", 0.45f}, {"o", 0.45f}},
                                              {{"t", 0.9f}}};
    // Here the frames favour a by ln(0.5 / 0.4), about 0.22. A unigram gap of 2 for "cot"
    // overrules that at weight 1 and counts for nothing at weight 0.
    const std::vector<Frame> c_a_leads = {{{"c", 0.9f}}, {{"a", 0.5f}, {"o", 0.4f}}, {{"t", 0.9f}}};
    const std::vector<std::string> words = {"cat", "cot", "dog", "the"};
    struct Case {
        const char* name;
        Lm lm;
        std::vector<Frame> frames;
        std::string text;
    };
    // With four words, history 4 is the text start and 3 is "the". In the back-off case "cat" is
    // unlisted after the start and costs -5 - 1 = -6, so the listed "cot" at -3 wins although its
    // unigram is lower. In the case of another history the row belongs to "dog", so after "the"
    // the unigrams decide, -1 against -5.
    const std::vector<Case> cases = {
        {"unigram favours cat", {words, {-1, -3, -2, -2}}, c_vowel_t, "cat"},
        {"unigram favours cot", {words, {-3, -1, -2, -2}}, c_vowel_t, "cot"},
        {"bigram from the start overrides the unigram",
         {words, {-1, -3, -2, -2}, {{4, 1, -0.1f}}},
         c_vowel_t,
         "cot"},
        {"unlisted words after the start pay its back-off",
         {words, {-1, -3, -2, -2}, {{4, 1, -3.0f}}, 1.0f, 0.0f, -5.0f},
         c_vowel_t,
         "cot"},
        {"bigram after the", {words, {-1, -5, -2, -2}, {{3, 1, -0.2f}}}, the_c_vowel_t, "the cot"},
        {"other history falls back to the unigram",
         {words, {-1, -5, -2, -2}, {{2, 1, -0.2f}}},
         the_c_vowel_t,
         "the cat"},
        {"acoustics win at weight 0", {words, {-3, -1, -2, -2}, {}, 0.0f}, c_a_leads, "cat"},
        {"the model wins at weight 1", {words, {-3, -1, -2, -2}, {}, 1.0f}, c_a_leads, "cot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(beam(c.lm, c.frames), c.text);
    }
}

TEST(WordBeamSearch, WordBonusTradesWordsAgainstLanguageModelCost) {
    // The pause between a and t is as likely a space as silence.
    const std::vector<Frame> a_pause_t = {{{"a", 0.9f}}, {{" ", 0.5f}}, {{"t", 0.9f}}};
    Lm lm{{"a", "at", "t"}, {-2.0f, -2.0f, -2.0f}};
    EXPECT_EQ(beam(lm, a_pause_t), "at");
    // Without a bonus "at" costs -2 and "a t" -4, so one word wins. A bonus of 3 a word turns
    // these into 1 and 2, and two words win.
    lm.bonus = 3.0f;
    EXPECT_EQ(beam(lm, a_pause_t), "a t");
}

TEST(WordBeamSearch, ANarrowBeamWeighsWordsInProgressByWhatTheyCanBecome) {
    // "to ad" with a likely space, or the rare "toad". Inside "to" no word has been scored
    // yet; unless the beam expects of it what its words can still score, "to" beats "to " and
    // a beam of one is left with "toad".
    const Lm lm{{"to", "ad", "toad"}, {-1.0f, -1.0f, -12.0f}};
    const std::vector<Frame> to_ad = {
        {{"t", 0.9f}}, {{"o", 0.9f}}, {{" ", 0.55f}}, {{"a", 0.9f}}, {{"d", 0.9f}}};
    WordDecoder decoder = decoder_for(lm);
    for (const uint32_t width : {1u, 16u}) {
        // A beam of one keeps a single prefix after each frame, so a wrong ranking at the space
        // cannot be made up for later. Sixteen shows that the same text wins with room to spare.
        decoder.beam = width;
        EXPECT_EQ(ctc_word_beam_search(decoder, frames(to_ad), kTokens, 0), "to ad")
            << "beam " << width;
    }
    // Each node expects the best of the words through it.
    const uint32_t t = decoder.child(0, 10), to = decoder.child(t, 9), toa = decoder.child(to, 3);
    // Node 0 is the root, which is nobody's child, so a result of 0 from the lookup means that no
    // such edge exists.
    ASSERT_NE(toa, 0u);
    // "to" is a word itself and also leads to "toad", so it expects the better of -1 and -12. One
    // letter on, just "toad" remains and the expectation falls to -12.
    EXPECT_EQ(decoder.lookahead[to], -1.0f);
    EXPECT_EQ(decoder.lookahead[toa], -12.0f);
}

TEST(WordBeamSearch, RepeatedLettersNeedABlankBetween) {
    const Lm lm{{"ad", "add"}, {-1.0f, -1.0f}};
    // CTC merges equal tokens in neighbouring frames. The empty frame puts a blank between the two
    // d's and keeps both, while the next input has none and its d's become one. Silence must give
    // an empty text, not the absence of a result.
    EXPECT_EQ(beam(lm, {{{"a", 0.9f}}, {{"d", 0.9f}}, {}, {{"d", 0.9f}}}), "add");
    EXPECT_EQ(beam(lm, {{{"a", 0.9f}}, {{"d", 0.9f}}, {{"d", 0.9f}}}), "ad");
    EXPECT_EQ(beam(lm, {{}, {}}), "") << "silence";
}

TEST(WordBeamSearch, NothingWhenEveryHypothesisStopsInsideAWord) {
    Lm lm{{"cat"}, {-1.0f}};
    GgufWriter w;
    lm.write(w);
    // A beam of one leaves room just for the likeliest prefix, here "ca". A wider beam could also
    // keep prefixes that are complete, such as the empty text, and would then have something to
    // return. The key also shows that the width is read from the file.
    w.u32("ctc.lm.beam", 1);
    const std::string image = w.image();
    auto file = parse_gguf(std::vector<uint8_t>(image.begin(), image.end()));
    ASSERT_TRUE(file.has_value());
    auto decoder = load_word_decoder(*file, kTokens, 0);
    ASSERT_TRUE(decoder && *decoder);
    EXPECT_EQ((*decoder)->beam, 1u);
    EXPECT_FALSE(
        ctc_word_beam_search(**decoder, frames({{{"c", 0.99f}}, {{"a", 0.99f}}}), kTokens, 0));
}

TEST(WordBeamSearch, DroppingUnreachablePrefixesLeavesTheResultAlone) {
    // A long, noisy input: each frame favours a random token.
    std::mt19937 random(7);
    std::vector<Frame> noisy;
    for (int t = 0; t < 3000; ++t) {
        // The modulus skips the blank, so each of the 3000 frames favours a real token. Every
        // third one is followed by a silent frame, which makes 4000 frames and lets repeated
        // letters survive now and then.
        const std::string token = kTokens[1 + random() % (kTokens.size() - 1)];
        noisy.push_back({{token, 0.6f}});
        if (t % 3 == 0) noisy.push_back({});
    }
    const Matrix logits = frames(noisy);
    WordDecoder decoder = decoder_for(kAnimals);
    // The huge threshold is meant to keep the first run from compacting its prefixes, and the 8
    // below to make the second do so again and again. Both runs use the same decoder and frames,
    // so a difference can come just from compaction.
    decoder.compact_after = 1u << 30;
    const auto whole = ctc_word_beam_search(decoder, logits, kTokens, 0);
    decoder.compact_after = 8;
    const auto compacted = ctc_word_beam_search(decoder, logits, kTokens, 0);
    // Two missing or two very short results would also be equal, so the first run must have
    // produced a long text before the comparison means anything.
    ASSERT_TRUE(whole.has_value());
    EXPECT_GT(whole->size(), 100u);
    EXPECT_EQ(compacted, whole);
}

// Frames of silence: the blank takes nearly all the probability.
std::vector<Frame> silence(size_t n) { return std::vector<Frame>(n); }

std::vector<Frame> joined(std::initializer_list<std::vector<Frame>> parts) {
    std::vector<Frame> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::string text_of(const std::vector<uint32_t>& ids) {
    std::string text;
    for (const uint32_t t : ids) text += kTokens[t];
    return text;
}

// Must stay the position of " " in the token list. The greedy decoder is told the separator by
// this id, whereas the beam search is not passed one.
constexpr uint32_t kSpace = 1;

TEST(PauseBoundary, ALongRunOfBlanksEndsTheWordAShortOneDoesNot) {
    // "a", blanks, "t": as one word "at" or as "a t"; the lexicon allows both and, without a
    // pause, favours the one word.
    const Lm lm{{"a", "at", "t"}, {-2.0f, -2.0f, -2.0f}};
    // Unaided, "at" wins with one word at -2 against two at -4. "a t" can therefore appear just
    // because the pause itself supplied a separator.
    const WordDecoder decoder = decoder_for(lm);
    struct Case {
        const char* name;
        size_t blanks;
        uint32_t pause_frames;
        std::string text;
    };
    // The limit is inclusive: at a setting of 6, five blanks leave the word whole and six split
    // it. A setting of 0 turns pauses off, however long the silence.
    const std::vector<Case> cases = {
        {"no pause setting", 20, 0, "at"},
        {"run shorter than a pause", 5, 6, "at"},
        {"run as long as a pause", 6, 6, "a t"},
        {"run longer than a pause", 30, 6, "a t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Matrix m = frames(joined({{{{"a", 0.9f}}}, silence(c.blanks), {{{"t", 0.9f}}}}));
        // Both decoders read the same matrix and must agree, since a model without a lexicon has
        // to split at the same pauses as one with it.
        const auto beam_text = ctc_word_beam_search(decoder, m, kTokens, 0, c.pause_frames);
        EXPECT_EQ(beam_text.value_or("<none>"), c.text);
        EXPECT_EQ(text_of(ctc_greedy_tokens(m, 0, kSpace, c.pause_frames).tokens), c.text);
    }
}

TEST(PauseBoundary, NoSeparatorIsAddedWhereThereIsOneOrNothingFollows) {
    const Lm lm{{"a", "at", "t"}, {-2.0f, -2.0f, -2.0f}};
    const WordDecoder decoder = decoder_for(lm);
    // A space heard before or after the pause stays single; leading and trailing silence adds
    // nothing.
    for (const auto& spec :
         {joined({silence(10), {{{"a", 0.9f}}, {{" ", 0.9f}}}, silence(10), {{{"t", 0.9f}}}}),
          joined({{{{"a", 0.9f}}}, silence(10), {{{" ", 0.9f}}, {{"t", 0.9f}}}, silence(10)})}) {
        // Each input holds two silences of ten frames, above the limit of four. One lies at an
        // edge of the text and must leave no separator there. The other lies next to the spoken
        // space and must not double it.
        const Matrix m = frames(spec);
        EXPECT_EQ(ctc_word_beam_search(decoder, m, kTokens, 0, 4).value_or("<none>"), "a t");
        EXPECT_EQ(text_of(ctc_greedy_tokens(m, 0, kSpace, 4).tokens), "a t");
    }
    // A pause inside a word the lexicon does not end there: the word goes on after it.
    const Lm cat{{"cat"}, {-1.0f}};
    // "ca" ends no word, so the beam search has nowhere to put a separator and carries the word
    // across the silence. The greedy decoder is left out, because it has no lexicon to tell it
    // that the word is unfinished.
    const Matrix m = frames(joined({{{{"c", 0.9f}}, {{"a", 0.9f}}}, silence(10), {{{"t", 0.9f}}}}));
    EXPECT_EQ(ctc_word_beam_search(decoder_for(cat), m, kTokens, 0, 4).value_or("<none>"), "cat");
}

// Frames that spell the text, one letter a frame; "?" is a frame as likely a as o.
std::vector<Frame> spoken(const std::string& text) {
    // Letters follow each other without a blank, so a doubled letter in the text would be merged
    // into one. The texts used with this helper have none inside a word, and between words the
    // space or a silence keeps equal letters apart.
    std::vector<Frame> spec;
    for (const char letter : text) {
        if (letter == '?') {
            spec.push_back({{"a", 0.45f}, {"o", 0.45f}});
        } else {
            spec.push_back({{std::string(1, letter), 0.9f}});
        }
    }
    return spec;
}

// cat 0, cot 1, dog 2, the 3 and the text start 4. The bigrams alone make a "c?t" that starts
// the text or follows "the" a cot.
constexpr float kCat = 0, kCot = 1, kDog = 2, kThe = 3, kStart = 4;
// After "the" or at the start, "cot" costs -1 and "cat" -2, so "cat" can win there just with the
// help of a trigram row or a trigram back-off. After other words the two tie at -2.
const Lm kCotAfterThe{{"cat", "cot", "dog", "the"},
                      {-2.0f, -2.0f, -2.0f, -2.0f},
                      {{kThe, kCot, -1.0f}, {kStart, kCot, -1.0f}}};
// Contexts around (dog, the) in the tables' order that never occur below: if the lookup strayed
// into them, cot would win through their rows or lose through their back-offs.
const std::array<float, 4> kDogDogCot{kDog, kDog, kCot, -0.1f}, kTheTheCot{kThe, kThe, kCot, -0.1f};
// In table order (dog, dog) lies just before (dog, the) and (the, the) just after it. A back-off
// of -4 taken from either would push "cot" from -1 to -5, enough to lose against a listed "cat" at
// -1.5.
const std::array<float, 3> kDogDogBackoff{kDog, kDog, -4.0f}, kTheTheBackoff{kThe, kThe, -4.0f};

struct TrigramCase {
    const char* name;
    std::vector<std::array<float, 4>> trigrams;
    // Where a case has trigrams this must not be empty, since the loader refuses one table without
    // the other. A row for an unrelated context is enough.
    std::vector<std::array<float, 3>> backoffs;
    std::string said;  // the words before "c?t"
    std::string text;
};

// Each case with "c?t" as the last word (scored when the text closes), followed by a spoken
// separator and "the", and followed by a pause and "the".
void expect_texts(const std::vector<TrigramCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh copy, so tables do not carry over from one case to the
        // next.
        Lm lm = kCotAfterThe;
        lm.trigrams = c.trigrams;
        lm.trigram_backoffs = c.backoffs;
        const WordDecoder decoder = decoder_for(lm);
        // With nothing said before, no space is added either, and "c?t" becomes the first word of
        // the text with the start standing in for both words before it.
        const std::string said = c.said.empty() ? "" : c.said + " ";
        const auto last = ctc_word_beam_search(decoder, frames(spoken(said + "c?t")), kTokens, 0);
        EXPECT_EQ(last.value_or("<none>"), c.text) << "at the end";
        // A word can be scored at three places: at the end of the text, at a spoken separator and
        // at a pause. Each must pass the same two-word history to the model. The closing "the"
        // scores -2 after either "cat" or "cot", so it does not tip the choice.
        const auto spaced =
            ctc_word_beam_search(decoder, frames(spoken(said + "c?t the")), kTokens, 0);
        EXPECT_EQ(spaced.value_or("<none>"), c.text + " the") << "before a separator";
        const auto paused = ctc_word_beam_search(
            decoder, frames(joined({spoken(said + "c?t"), silence(10), spoken("the")})), kTokens, 0,
            6);
        EXPECT_EQ(paused.value_or("<none>"), c.text + " the") << "before a pause";
    }
}

TEST(WordTrigrams, TheTwoWordsBeforeChooseTheWord) {
    // The bigram gives "cot" -1 after "the". A listed "cat" at -0.5 beats that, and at -1.5 it
    // loses. Adding a back-off of -1 for (dog, the) lowers the unlisted "cot" to -2, so the same
    // -1.5 now wins. The first word differs in the "cat the" case, which makes the row for "dog
    // the" irrelevant.
    expect_texts({
        {"no trigrams: the bigram", {}, {}, "dog the", "dog the cot"},
        {"a trigram outweighs the bigram",
         {kDogDogCot, {kDog, kThe, kCat, -0.5f}, kTheTheCot},
         {kDogDogBackoff, kTheTheBackoff},
         "dog the",
         "dog the cat"},
        {"another first word: the bigram",
         {kDogDogCot, {kDog, kThe, kCat, -0.5f}, kTheTheCot},
         {kDogDogBackoff, kTheTheBackoff},
         "cat the",
         "cat the cot"},
        {"an unlisted word falls back to its bigram",
         {kDogDogCot, {kDog, kThe, kCat, -1.5f}, kTheTheCot},
         {kDogDogBackoff, kTheTheBackoff},
         "dog the",
         "dog the cot"},
        {"... after the context's back-off, which decides",
         {kDogDogCot, {kDog, kThe, kCat, -1.5f}, kTheTheCot},
         {kDogDogBackoff, {kDog, kThe, -1.0f}, kTheTheBackoff},
         "dog the",
         "dog the cat"},
        {"another context's back-off does not apply",
         {kDogDogCot, {kDog, kThe, kCat, -1.5f}, kTheTheCot},
         {{kCat, kThe, -1.0f}, kDogDogBackoff, kTheTheBackoff},
         "dog the",
         "dog the cot"},
    });
}

TEST(WordTrigrams, TheTextStartStandsForTheWordsBeforeTheFirstTwo) {
    // The first word has context (start, start), the second (start, first word), and from the
    // third on the start no longer counts. The numbers repeat those of the test above: "cat" wins
    // at -0.5, loses at -1.5 against the start's bigram of -1, and wins again once a back-off of
    // -1 takes "cot" to -2.
    expect_texts({
        {"first word: the bigram from the start", {}, {}, "", "cot"},
        {"first word: context (start, start)",
         {kDogDogCot, kTheTheCot, {kStart, kStart, kCat, -0.5f}},
         {kDogDogBackoff},
         "",
         "cat"},
        {"(start, start) is not the context of a second word",
         {kDogDogCot, kTheTheCot, {kStart, kStart, kCat, -0.5f}},
         {kDogDogBackoff},
         "the",
         "the cot"},
        {"(start, start) backs off to the start's bigram",
         {kDogDogCot, kTheTheCot, {kStart, kStart, kCat, -1.5f}},
         {kDogDogBackoff},
         "",
         "cot"},
        {"... after its own back-off, which decides",
         {kDogDogCot, kTheTheCot, {kStart, kStart, kCat, -1.5f}},
         {kDogDogBackoff, {kStart, kStart, -1.0f}},
         "",
         "cat"},
        {"second word: context (start, the)",
         {kDogDogCot, kTheTheCot, {kStart, kThe, kCat, -0.5f}},
         {kDogDogBackoff},
         "the",
         "the cat"},
        {"(start, the) is not the context of a third word",
         {kDogDogCot, kTheTheCot, {kStart, kThe, kCat, -0.5f}},
         {kDogDogBackoff},
         "dog the",
         "dog the cot"},
    });
}

TEST(WordTrigrams, TheRuleBacksOffThroughTheContextToTheBigramRule) {
    // cat 0, cot 1, dog 2, the 3, start 4; every word's own back-off is 0, the start's -0.3.
    Lm lm{{"cat", "cot", "dog", "the"},
          {-1.0f, -2.0f, -3.0f, -4.0f},
          {{kThe, kCot, -0.5f}, {kStart, kCat, -0.7f}},
          1.0f,
          0.0f,
          -0.3f};
    // Must be built before the trigram tables are assigned below, because a decoder takes in what
    // the lexicon holds at the time of the call.
    const WordDecoder bigrams_only = decoder_for(lm);
    lm.trigrams = {
        {kDog, kThe, kCat, -0.1f}, {kDog, kThe, kDog, -0.2f}, {kStart, kStart, kCot, -0.4f}};
    // Three kinds of context: (dog, the) and (start, start) have rows and a back-off, (the, the)
    // has a back-off alone. A context such as (cat, the) is in neither table and must add nothing.
    lm.trigram_backoffs = {{kDog, kThe, -1.5f}, {kThe, kThe, -2.5f}, {kStart, kStart, -0.6f}};
    const WordDecoder d = decoder_for(lm);
    ASSERT_TRUE(d.has_trigrams());
    ASSERT_FALSE(bigrams_only.has_trigrams());
    struct Case {
        const char* name;
        float h1, h2, word;
        float log_prob;
    };
    // The longest path is "dog" as the first word. (start, start) does not list it and adds -0.6,
    // the start has no bigram for it and adds -0.3, and its unigram is -3, which makes -3.9. A
    // listed trigram ends the search at once, with no back-off added.
    for (const Case& c : {
             Case{"listed", kDog, kThe, kCat, -0.1f},
             Case{"listed, the context's second row", kDog, kThe, kDog, -0.2f},
             Case{"unlisted, bigram listed", kDog, kThe, kCot, -1.5f - 0.5f},
             Case{"unlisted, bigram unlisted", kDog, kThe, kThe, -1.5f - 4.0f},
             Case{"context with only a back-off", kThe, kThe, kCot, -2.5f - 0.5f},
             Case{"context not listed", kCat, kThe, kCot, -0.5f},
             Case{"listed at the start", kStart, kStart, kCot, -0.4f},
             Case{"start, bigram listed", kStart, kStart, kCat, -0.6f - 0.7f},
             Case{"start, bigram unlisted", kStart, kStart, kDog, -0.6f - 0.3f - 3.0f},
             Case{"second word, context not listed", kStart, kThe, kCot, -0.5f},
         }) {
        SCOPED_TRACE(c.name);
        const auto h1 = static_cast<uint32_t>(c.h1), h2 = static_cast<uint32_t>(c.h2),
                   word = static_cast<uint32_t>(c.word);
        // Compared with a small tolerance, since the expected sums may round differently from the
        // decoder's order of additions.
        EXPECT_FLOAT_EQ(d.log_prob(h1, h2, word), c.log_prob);
        // Without trigrams, the bigram rule itself.
        EXPECT_EQ(bigrams_only.log_prob(h1, h2, word), bigrams_only.log_prob(h2, word));
    }
}

// Random tables against a plain map of every listed trigram and context: a lookup that strays
// into a neighbouring context or misses one shows up somewhere among all (h1, h2, word).
TEST(WordTrigrams, LookupsAgreeWithTheTablesForEveryContextAndWord) {
    std::mt19937 random(11);
    const std::string letters = "acdeghot";
    std::vector<std::string> words;
    for (const char a : letters) {
        // Eight letters in pairs give 64 different words, and all eight letters are in the token
        // list, so the loader can spell each one.
        for (const char b : letters) words.push_back({a, b});
    }
    const auto count = static_cast<uint32_t>(words.size());  // and the text start
    std::uniform_real_distribution<float> ln_p(-6.0f, 0.0f);
    Lm lm{words, std::vector<float>(count, -4.0f)};
    // Histories run up to and including the text start, but words stop before it, because the
    // start is not allowed as a predicted word. The nested loops also produce the rows in the
    // ascending order that the loader demands.
    for (uint32_t h = 0; h <= count; ++h) {
        for (uint32_t w = 0; w < count; ++w) {
            if (random() % 8 == 0) {
                lm.bigrams.push_back({static_cast<float>(h), static_cast<float>(w), ln_p(random)});
            }
        }
    }
    // A std::map iterates in ascending key order, first by h1, then h2, then the word. That is the
    // order the loader insists on, so the rows copied out below need no sorting.
    std::map<std::array<uint32_t, 3>, float> trigrams;
    std::map<std::array<uint32_t, 2>, float> backoffs;
    for (uint32_t h1 = 0; h1 <= count; ++h1) {
        for (uint32_t h2 = 0; h2 <= count; ++h2) {
            // Contexts with rows and a back-off, with rows only, with a back-off only, or none;
            // the last ones, after every row, with a back-off only.
            const uint32_t kind = h1 == count ? 2 : random() % 4;
            // Shifts the range from -6..0 to -3..3. A back-off may be positive, unlike a
            // log-probability, so both signs are tried.
            if (kind == 0 || kind == 2) backoffs[{h1, h2}] = ln_p(random) + 3.0f;
            // Kinds 0 and 1 go on to get trigram rows. Kind 2 has had its back-off above, and kind
            // 3 stays out of both tables.
            if (kind > 1) continue;
            for (uint32_t w = 0; w < count; ++w) {
                if (random() % 16 == 0) trigrams[{h1, h2, w}] = ln_p(random);
            }
        }
    }
    for (const auto& [key, p] : trigrams) {
        lm.trigrams.push_back({static_cast<float>(key[0]), static_cast<float>(key[1]),
                               static_cast<float>(key[2]), p});
    }
    for (const auto& [key, b] : backoffs)
        lm.trigram_backoffs.push_back({static_cast<float>(key[0]), static_cast<float>(key[1]), b});
    const WordDecoder d = decoder_for(lm);

    size_t listed = 0;
    for (uint32_t h1 = 0; h1 <= count; ++h1) {
        for (uint32_t h2 = 0; h2 <= count; ++h2) {
            for (uint32_t w = 0; w < count; ++w) {
                // The reference follows the rule with plain maps: begin with the bigram score,
                // replace it if the trigram is listed, otherwise add the context's back-off if it
                // has one. The bigram part comes from the decoder itself, so this test judges the
                // trigram lookup alone.
                float expected = d.log_prob(h2, w);
                if (const auto it = trigrams.find({h1, h2, w}); it != trigrams.end()) {
                    expected = it->second;
                    ++listed;
                } else if (const auto b = backoffs.find({h1, h2}); b != backoffs.end()) {
                    // The comparison below is exact, so this has to stay a single addition of the
                    // same two values.
                    expected = b->second + expected;
                }
                ASSERT_EQ(d.log_prob(h1, h2, w), expected) << h1 << " " << h2 << " " << w;
            }
        }
    }
    // Shows that the loops reached each listed trigram. About half of the 64 * 65 contexts have
    // rows, with 4 expected in each, so some 8300 are likely. The lower limit of 5000 guards
    // against tables too sparse to put neighbouring contexts side by side.
    EXPECT_EQ(listed, trigrams.size());
    EXPECT_GT(listed, 5000u);
}

TEST(WordConfidence, UnsureWordsAreDroppedSureOnesKept) {
    // "cat dog the": cat's and the's letters clear, dog's barely above a rival letter; each
    // letter held for two frames, so a word's confidence is the mean over all the frames of its
    // letters. Greedy decoding and the beam search measure it alike.
    const auto held = [](const char* letter, float p) {
        // An unsure letter shares the remainder with a rival, or the blank would win the frame. At
        // 0.4 the apostrophe gets 0.3 and the blank just under 0.3, and even at 0.35 the letter
        // still leads the rival's 0.325. Greedy decoding therefore still reads "dog".
        const Frame f = p > 0.5f ? Frame{{letter, p}} : Frame{{letter, p}, {"'", 0.5f * (1 - p)}};
        return std::vector<Frame>{f, f};
    };
    // The two gaps differ on purpose. "cat" and "dog" are parted by a spoken space, with a silence
    // of three frames that is too short to count. "dog" and "the" are parted just by five silent
    // frames, above the limit of four used below.
    const Matrix m = frames(joined({silence(3),
                                    held("c", 0.9f),
                                    held("a", 0.8f),
                                    held("t", 0.9f),
                                    {{{" ", 0.9f}}},
                                    silence(3),
                                    held("d", 0.4f),
                                    held("o", 0.35f),
                                    held("g", 0.45f),
                                    silence(5),
                                    held("t", 0.9f),
                                    held("h", 0.9f),
                                    held("e", 0.9f),
                                    silence(3)}));
    const Lm lm{{"cat", "dog", "the"}, {-1.0f, -1.0f, -1.0f}};
    const auto beam_text = ctc_word_beam_search_tokens(decoder_for(lm), m, 0, 4);
    ASSERT_TRUE(beam_text.has_value());
    for (const DecodedText& decoded : {ctc_greedy_tokens(m, 0, kSpace, 4), *beam_text}) {
        ASSERT_EQ(text_of(decoded.tokens), "cat dog the");
        // One figure per word, in text order; separators have none.
        ASSERT_EQ(decoded.confidence.size(), 3u);
        EXPECT_NEAR(decoded.confidence[0], (0.9f + 0.8f + 0.9f) / 3.0f, 1e-3f);
        EXPECT_NEAR(decoded.confidence[1], (0.4f + 0.35f + 0.45f) / 3.0f, 1e-3f);
        EXPECT_NEAR(decoded.confidence[2], 0.9f, 1e-3f);
        // The mean of the three words is 0.72.
        struct Case {
            float min_word, min_text;
            std::string text;
        };
        // A word limit of 0.5 removes "dog" at 0.4 along with one separator, leaving "cat the".
        // The last case shows that the text limit looks at the mean of all the words and not of
        // those kept: without "dog" the mean would be about 0.88 and pass 0.73, yet the result is
        // empty.
        for (const Case& c :
             {Case{0.0f, 0.0f, "cat dog the"}, Case{0.3f, 0.0f, "cat dog the"},
              Case{0.5f, 0.0f, "cat the"}, Case{0.95f, 0.0f, ""}, Case{0.0f, 0.71f, "cat dog the"},
              Case{0.0f, 0.73f, ""}, Case{0.5f, 0.73f, ""}}) {
            SCOPED_TRACE(::testing::Message() << c.min_word << " " << c.min_text);
            EXPECT_EQ(text_of(drop_unsure_words(decoded, kSpace, c.min_word, c.min_text)), c.text);
        }
    }
}

TEST(WordConfidence, LongInputsKeepEachWordsOwnFigure) {
    // A word every half second for ten minutes (50 frames a second), every other one unsure,
    // through the beam search with its prefix compaction.
    const Lm lm{{"cat", "dog", "the"}, {-1.0f, -1.0f, -1.0f}};
    const std::vector<const char*> words = {"cat", "dog", "the"};
    std::vector<Frame> spec;
    std::string expected;
    for (size_t i = 0; i < 1200; ++i) {
        const std::string word = words[i % words.size()];
        // Sureness alternates with period two and the words with period three, so each word occurs
        // both sure and unsure. A figure attached to a neighbouring word would show up as 0.9 in
        // place of 0.5 or the reverse.
        const float p = i % 2 == 0 ? 0.9f : 0.5f;
        for (const char letter : word) {
            spec.push_back({{std::string(1, letter), p}, {"'", 0.5f * (1 - p)}});
        }
        // Three letters and 22 silent frames make 25 frames, half a second each, 30000 frames in
        // all. No space is spoken, so the separators come from the silences, which are longer than
        // the pause limit of ten.
        const auto pad = silence(22);
        spec.insert(spec.end(), pad.begin(), pad.end());
        expected += (i == 0 ? "" : " ") + word;
    }
    WordDecoder decoder = decoder_for(lm);
    const auto decoded = ctc_word_beam_search_tokens(decoder, frames(spec), 0, 10);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(text_of(decoded->tokens), expected);
    ASSERT_EQ(decoded->confidence.size(), 1200u);
    for (size_t w = 0; w < decoded->confidence.size(); ++w)
        ASSERT_NEAR(decoded->confidence[w], w % 2 == 0 ? 0.9f : 0.5f, 1e-3f) << "word " << w;
}

// Through the C interface with the hand-set tone network (tokens blank, h, i, space, o).
std::string run_model(const std::string& image, const std::vector<float>& samples) {
    const zelvar::base::testing::TempDir dir("word-decoder-test");
    transcribe_model* model = nullptr;
    const transcribe_status loaded =
        transcribe_model_load_file(dir.write("model.gguf", image).c_str(), nullptr, &model);
    // The status becomes part of the returned text, so tests of refused files can compare it as
    // they compare a transcript. A failed run is reported the same way under another prefix.
    if (loaded != TRANSCRIBE_OK) return "<load " + std::to_string(loaded) + ">";
    transcribe_session* session = nullptr;
    EXPECT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_OK);
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    const transcribe_status ran =
        transcribe_run(session, samples.data(), static_cast<int32_t>(samples.size()), &params);
    // The text is taken into a string before the session that holds the result is freed, and the
    // session is freed before the model it was made from.
    std::string text =
        ran == TRANSCRIBE_OK ? transcribe_full_text(session) : "<run " + std::to_string(ran) + ">";
    transcribe_session_free(session);
    transcribe_model_free(model);
    return text;
}

std::string tone_model_with(const std::function<void(GgufWriter&)>& extra) {
    // The simplest of the tone networks is enough, as what varies here is the decoder. Lexicons
    // added through the callback can use only the letters h, i and o, which are all that this
    // model's tokens offer.
    return testing::tone_model(testing::ToneNetwork::linear_only, extra);
}

class WordDecoderModel : public ::testing::Test {
protected:
    static void SetUpTestSuite() { transcribe_log_set(nullptr, nullptr); }
};

TEST_F(WordDecoderModel, TheFileSwitchesWordDecodingOn) {
    // After the "o" of "hi o" the search may finish with "oh" at -1 or "ohio" at -3. The shorter
    // word is likelier and also needs fewer letters that were not heard.
    const Lm lm{{"hi", "oh", "ohio"}, {-1.0f, -1.0f, -3.0f}};
    const std::string greedy = tone_model_with({});
    const std::string words = tone_model_with([&](GgufWriter& w) { lm.write(w); });
    struct Case {
        const char* speech;
        const char* greedy;
        const char* words;
    };
    // "hi o": greedy writes the lone o; the lexicon completes it to the word it starts.
    for (const Case& c : {Case{"hi oh", "hi oh", "hi oh"}, Case{"ohio", "ohio", "ohio"},
                          Case{"hi o", "hi o", "hi oh"}, Case{"", "", ""}}) {
        SCOPED_TRACE(c.speech);
        // An empty text still yields 0.15 s of silence, so the last case checks that both decoders
        // turn silence into an empty transcript.
        const auto speech = testing::tone_speech(c.speech);
        EXPECT_EQ(run_model(greedy, speech), c.greedy);
        EXPECT_EQ(run_model(words, speech), c.words);
    }
}

TEST_F(WordDecoderModel, MalformedWordSectionsAreRefused) {
    // The valid section that most cases damage in one place. With two words, 2 is the text start,
    // so both bigrams are for the first word of a text.
    const Lm good{{"hi", "oh"}, {-1.0f, -1.0f}, {{2, 0, -0.5f}, {2, 1, -1.0f}}};
    using Edit = std::function<void(GgufWriter&)>;
    auto lm_with = [&](const std::function<void(Lm&)>& edit) {
        Lm lm = good;
        edit(lm);
        // Captures the edited copy by value, because the returned function runs after this
        // lambda's local has gone.
        return Edit([lm](GgufWriter& w) { lm.write(w); });
    };
    struct Case {
        const char* name;
        Edit edit;
        transcribe_status status;
    };
    // Being constexpr, it can be read inside the lambdas below without being captured.
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    // Missing keys, wrong types and wrong shapes count as unsupported; a section of the right form
    // with impossible contents counts as corrupt. The id limits differ by column: 2, the text
    // start, is valid as a history but not as a word, and 3 is too high for either.
    const std::vector<Case> cases = {
        {"words not strings",
         [](GgufWriter& w) {
             w.u32s("ctc.lm.words", {1, 2});
         },
         TRANSCRIBE_ERR_MODEL_UNSUPPORTED},
        {"weight without words", [](GgufWriter& w) { w.f32("ctc.lm.weight", 1.0f); },
         TRANSCRIBE_ERR_MODEL_UNSUPPORTED},
        {"unigram without words",
         [](GgufWriter& w) {
             w.tensor("lm.unigram", {2, 1}, {0.0f, 0.0f});
         },
         TRANSCRIBE_ERR_MODEL_UNSUPPORTED},
        {"missing weight",
         [](GgufWriter& w) {
             // Apart from the missing weight this section is complete, so the refusal cannot have
             // another cause. Its unigram table has two rows, for the one word and for the text
             // start.
             w.string("ctc.lm.words", "hi");
             w.f32("ctc.lm.word_bonus", 0.0f);
             w.tensor("lm.unigram", {2, 2}, {-1.0f, 0.0f, 0.0f, 0.0f});
         },
         TRANSCRIBE_ERR_MODEL_UNSUPPORTED},
        {"weight of the wrong type",
         [](GgufWriter& w) {
             w.string("ctc.lm.words", "hi");
             // The number would be a usable weight, but its type is an integer, and the loader
             // does not convert it.
             w.u32("ctc.lm.weight", 1);
             w.f32("ctc.lm.word_bonus", 0.0f);
             w.tensor("lm.unigram", {2, 2}, {-1.0f, 0.0f, 0.0f, 0.0f});
         },
         TRANSCRIBE_ERR_MODEL_UNSUPPORTED},
        {"missing unigrams",
         [](GgufWriter& w) {
             w.string("ctc.lm.words", "hi");
             w.f32("ctc.lm.weight", 1.0f);
             w.f32("ctc.lm.word_bonus", 0.0f);
         },
         TRANSCRIBE_ERR_MODEL_UNSUPPORTED},
        {"unigram rows short of the words", lm_with([](Lm& lm) { lm.words.push_back("ohio"); }),
         TRANSCRIBE_ERR_MODEL_UNSUPPORTED},
        {"bigram of two columns",
         [](GgufWriter& w) {
             w.string("ctc.lm.words", "hi");
             w.f32("ctc.lm.weight", 1.0f);
             w.f32("ctc.lm.word_bonus", 0.0f);
             w.tensor("lm.unigram", {2, 2}, {-1.0f, 0.0f, 0.0f, 0.0f});
             w.tensor("lm.bigram", {2, 1}, {1.0f, 0.0f});
         },
         TRANSCRIBE_ERR_MODEL_UNSUPPORTED},
        {"word the tokens cannot spell", lm_with([](Lm& lm) { lm.words[1] = "ox"; }),
         TRANSCRIBE_ERR_MODEL_CORRUPT},
        {"word with a space", lm_with([](Lm& lm) { lm.words[1] = "h i"; }),
         TRANSCRIBE_ERR_MODEL_CORRUPT},
        {"empty word", lm_with([](Lm& lm) { lm.words[0] = ""; }), TRANSCRIBE_ERR_MODEL_CORRUPT},
        {"word listed twice", lm_with([](Lm& lm) { lm.words[1] = "hi"; }),
         TRANSCRIBE_ERR_MODEL_CORRUPT},
        {"positive log-probability", lm_with([](Lm& lm) { lm.unigram[0] = 0.5f; }),
         TRANSCRIBE_ERR_MODEL_CORRUPT},
        {"NaN unigram", lm_with([](Lm& lm) { lm.unigram[1] = nan; }), TRANSCRIBE_ERR_MODEL_CORRUPT},
        {"NaN back-off", lm_with([](Lm& lm) { lm.start_backoff = nan; }),
         TRANSCRIBE_ERR_MODEL_CORRUPT},
        {"bigram word out of range", lm_with([](Lm& lm) { lm.bigrams[1][1] = 2.0f; }),
         TRANSCRIBE_ERR_MODEL_CORRUPT},
        {"bigram history out of range", lm_with([](Lm& lm) { lm.bigrams[1][0] = 3.0f; }),
         TRANSCRIBE_ERR_MODEL_CORRUPT},
        {"fractional word id", lm_with([](Lm& lm) { lm.bigrams[0][1] = 0.5f; }),
         TRANSCRIBE_ERR_MODEL_CORRUPT},
        {"bigrams out of order", lm_with([](Lm& lm) { std::swap(lm.bigrams[0], lm.bigrams[1]); }),
         TRANSCRIBE_ERR_MODEL_CORRUPT},
        {"bigram listed twice", lm_with([](Lm& lm) { lm.bigrams[1] = lm.bigrams[0]; }),
         TRANSCRIBE_ERR_MODEL_CORRUPT},
        {"infinite weight", lm_with([](Lm& lm) { lm.weight = INFINITY; }),
         TRANSCRIBE_ERR_MODEL_CORRUPT},
        {"beam of zero",
         [&](GgufWriter& w) {
             good.write(w);
             w.u32("ctc.lm.beam", 0);
         },
         TRANSCRIBE_ERR_MODEL_CORRUPT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No samples are needed, since the model must be refused at loading and the run is not
        // reached.
        EXPECT_EQ(run_model(tone_model_with(c.edit), {}),
                  "<load " + std::to_string(c.status) + ">");
    }
    // The undamaged section has to load and decode. Otherwise the cases above could pass because
    // of a fault they all share.
    EXPECT_EQ(run_model(tone_model_with([&](GgufWriter& w) { good.write(w); }),
                        testing::tone_speech("oh hi")),
              "oh hi");
}

TEST_F(WordDecoderModel, DecoderSettingsComeFromTheFile) {
    // The tone speech leaves 0.15 s (15 frames) of silence between tones: a pause of 10 frames
    // separates every letter, one of 20 none.
    const Lm lm{{"h", "hi", "i", "oh", "o"}, {-1.0f, -1.0f, -1.0f, -1.0f, -1.0f}};
    // The single letters are in the lexicon so that the beam search can end a word at each short
    // pause. Where no pause splits them, "hi" costs 1 against 2 for "h i", so whole words win.
    const auto speech = testing::tone_speech("hi oh");
    struct Case {
        const char* name;
        bool words;
        uint32_t pause_frames;
        std::string text;
    };
    for (const Case& c : {Case{"greedy, no pause", false, 0, "hi oh"},
                          Case{"greedy, short pause", false, 10, "h i o h"},
                          Case{"greedy, long pause", false, 20, "hi oh"},
                          Case{"words, short pause", true, 10, "h i o h"},
                          Case{"words, long pause", true, 20, "hi oh"}}) {
        SCOPED_TRACE(c.name);
        const std::string image = tone_model_with([&](GgufWriter& w) {
            if (c.words) lm.write(w);
            // Left out for 0, because the loader refuses a pause of zero. Leaving out the key is
            // the way to switch pauses off.
            if (c.pause_frames > 0) w.u32("ctc.decoder.pause_frames", c.pause_frames);
        });
        EXPECT_EQ(run_model(image, speech), c.text);
    }
    // Clear tones are sure words: confidence thresholds below certainty keep them.
    EXPECT_EQ(run_model(tone_model_with([](GgufWriter& w) {
                            // Both limits are set together, so the text passes just if each word
                            // and their mean reach 0.9.
                            w.f32("ctc.decoder.min_word_confidence", 0.9f);
                            w.f32("ctc.decoder.min_text_confidence", 0.9f);
                        }),
                        speech),
              "hi oh");
}

TEST_F(WordDecoderModel, MalformedDecoderSettingsAreRefused) {
    using Edit = std::function<void(GgufWriter&)>;
    struct Case {
        const char* name;
        Edit edit;
        transcribe_status status;
    };
    // The statuses divide as for the word section: a wrong type is unsupported, a value outside
    // its range is corrupt. The text "0.5" is not read as a number, and NaN needs a case of its
    // own because it fails ordinary range comparisons in both directions.
    const std::vector<Case> cases = {
        {"pause of the wrong type", [](GgufWriter& w) { w.f32("ctc.decoder.pause_frames", 8.0f); },
         TRANSCRIBE_ERR_MODEL_UNSUPPORTED},
        {"pause of zero", [](GgufWriter& w) { w.u32("ctc.decoder.pause_frames", 0); },
         TRANSCRIBE_ERR_MODEL_CORRUPT},
        {"confidence of the wrong type",
         [](GgufWriter& w) { w.u32("ctc.decoder.min_word_confidence", 1); },
         TRANSCRIBE_ERR_MODEL_UNSUPPORTED},
        {"confidence above 1",
         [](GgufWriter& w) { w.f32("ctc.decoder.min_word_confidence", 1.5f); },
         TRANSCRIBE_ERR_MODEL_CORRUPT},
        {"NaN confidence",
         [](GgufWriter& w) {
             w.f32("ctc.decoder.min_word_confidence", std::numeric_limits<float>::quiet_NaN());
         },
         TRANSCRIBE_ERR_MODEL_CORRUPT},
        {"text confidence below 0",
         [](GgufWriter& w) { w.f32("ctc.decoder.min_text_confidence", -0.5f); },
         TRANSCRIBE_ERR_MODEL_CORRUPT},
        {"text confidence of the wrong type",
         [](GgufWriter& w) { w.string("ctc.decoder.min_text_confidence", "0.5"); },
         TRANSCRIBE_ERR_MODEL_UNSUPPORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_model(tone_model_with(c.edit), {}),
                  "<load " + std::to_string(c.status) + ">");
    }
}

TEST(WordDecoderLoad, ALexiconNeedsAWordSeparatorToken) {
    GgufWriter w;
    Lm{{"ab"}, {-1.0f}}.write(w);
    const std::string image = w.image();
    auto file = parse_gguf(std::vector<uint8_t>(image.begin(), image.end()));
    ASSERT_TRUE(file.has_value());
    // These tokens can spell "ab" but include no space, so decoded words could not be separated.
    // That makes the model unsupported even though its lexicon is well formed.
    auto decoder = load_word_decoder(*file, {"_", "a", "b"}, 0);
    ASSERT_FALSE(decoder.has_value());
    EXPECT_EQ(decoder.error().status, TRANSCRIBE_ERR_MODEL_UNSUPPORTED);
    // Multi-letter tokens: spelt by the longest match.
    decoder = load_word_decoder(*file, {"_", " ", "a", "ab", "b"}, 0);
    ASSERT_TRUE(decoder && *decoder);
    // Token 3 is "ab". The longest match uses it in place of "a" followed by "b", so the word
    // hangs directly under the root and its node carries word id 0.
    EXPECT_EQ((*decoder)->child(0, 3) != 0, true);
    EXPECT_EQ((*decoder)->trie[(*decoder)->child(0, 3)].word, 0);
}

// The blank, the separator and every three-letter token.
std::vector<std::string> three_letter_tokens() {
    std::vector<std::string> tokens = {"_", " "};
    // 26 * 26 * 26 triples and the two tokens above make 17578 ids, more than the 16384 that 14
    // bits can hold.
    for (char a = 'a'; a <= 'z'; ++a) {
        for (char b = 'a'; b <= 'z'; ++b) {
            for (char c = 'a'; c <= 'z'; ++c) tokens.push_back({a, b, c});
        }
    }
    return tokens;
}

// Every word is found by walking the trie along its spelling, in a small vocabulary and in one
// whose ids need 15 bits, with words that share long prefixes and come in no particular order.
TEST(WordDecoderLoad, TheTrieHoldsEveryWordOfTheLexicon) {
    const std::vector<std::string> triples = three_letter_tokens();
    std::mt19937 rng(5);
    const std::string letters = "acdeghot";
    auto random_text = [&](size_t length) {
        std::string s;
        for (size_t i = 0; i < length; ++i) s += letters[rng() % letters.size()];
        return s;
    };
    // Prefixes of one long word, each also with its last letter changed, and random words; all
    // of lengths in threes, so both vocabularies spell them.
    const std::string base = random_text(60);
    std::vector<std::string> words;
    for (size_t length = 3; length <= base.size(); length += 3) {
        std::string prefix = base.substr(0, length);
        words.push_back(prefix);
        // The replacement letter is in both vocabularies and always differs from the old one. It
        // creates a sibling that leaves the long word at its last token, so the trie has to branch
        // at many depths.
        prefix.back() = prefix.back() == 'a' ? 'c' : 'a';
        words.push_back(prefix);
    }
    for (int i = 0; i < 300; ++i) words.push_back(random_text(3 * (1 + rng() % 8)));
    // Short random words are likely to repeat, and the loader refuses a word listed twice. Sorting
    // is needed for std::unique to find the repeats. The shuffle then undoes the order, so that
    // word ids do not follow the spelling.
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    std::shuffle(words.begin(), words.end(), rng);

    for (const auto* tokens : {&kTokens, &triples}) {
        // The number of letters in a token, which is the step taken along the spelling: a
        // 60-letter word is 60 edges deep with single letters and 20 with triples.
        const size_t width = tokens == &kTokens ? 1 : 3;
        GgufWriter w;
        Lm{words, std::vector<float>(words.size(), -1.0f)}.write(w);
        const std::string image = w.image();
        auto file = parse_gguf(std::vector<uint8_t>(image.begin(), image.end()));
        ASSERT_TRUE(file.has_value());
        auto loaded = load_word_decoder(*file, *tokens, 0);
        ASSERT_TRUE(loaded && *loaded) << (loaded ? "no decoder" : loaded.error().message);
        const WordDecoder& d = **loaded;
        for (size_t i = 0; i < words.size(); ++i) {
            uint32_t node = 0;
            for (size_t at = 0; at < words[i].size(); at += width) {
                // The position in the token list is the id. Word lengths are multiples of three,
                // so the last piece is never cut short and is found in either list.
                const auto token =
                    std::find(tokens->begin(), tokens->end(), words[i].substr(at, width)) -
                    tokens->begin();
                node = d.child(node, static_cast<uint32_t>(token));
                ASSERT_NE(node, 0u) << words[i] << " with tokens of " << width;
            }
            EXPECT_EQ(d.trie[node].word, static_cast<int32_t>(i)) << words[i];
        }
        // The walk above proves that no word is missing. Counting the nodes that carry a word
        // proves that there are no extra ones, since nodes inside words have a negative id.
        size_t ends = 0;
        for (const auto& node : d.trie) {
            ends += node.word >= 0;
            for (uint32_t c = 1; c < node.child_count; ++c) {
                // Children of a node must be in strictly ascending order of token, which also
                // rules out two edges with the same token. Starting at 1 compares neighbours and
                // passes over nodes with fewer than two children.
                EXPECT_LT(d.children[node.first_child + c - 1].token,
                          d.children[node.first_child + c].token);
            }
        }
        EXPECT_EQ(ends, words.size()) << "tokens of " << width;
    }
}

TEST(WordDecoderLoad, MalformedTrigramTablesAreRefused) {
    // cat 0, cot 1, dog 2; 3 is the text start.
    Lm good{{"cat", "cot", "dog"}, {-1.0f, -1.0f, -1.0f}, {{3, 0, -0.5f}}};
    // Sorted by h1, h2 and word, with two rows in context (3, 3), so that swapping a suitable pair
    // breaks the order in exactly one of the three columns.
    good.trigrams = {{0, 1, 0, -0.7f}, {3, 0, 1, -0.5f}, {3, 3, 0, -0.5f}, {3, 3, 1, -0.9f}};
    good.trigram_backoffs = {{0, 1, -0.2f}, {3, 3, -0.3f}};
    Lm no_trigrams = good;
    no_trigrams.trigrams.clear();
    no_trigrams.trigram_backoffs.clear();

    using Edit = std::function<void(GgufWriter&)>;
    auto lm_with = [&](const std::function<void(Lm&)>& edit) {
        Lm lm = good;
        edit(lm);
        return Edit([lm](GgufWriter& w) { lm.write(w); });
    };
    // Needed for wrong shapes, because the lexicon's own writer derives the dimensions from the
    // rows. The rest of the section is written without trigrams first, so each table appears once.
    auto tables = [&](std::vector<uint64_t> trigram_dims, std::vector<uint64_t> backoff_dims) {
        return Edit([=](GgufWriter& w) {
            no_trigrams.write(w);
            w.tensor("lm.trigram", trigram_dims, Lm::flat(good.trigrams));
            w.tensor("lm.trigram_backoff", backoff_dims, Lm::flat(good.trigram_backoffs));
        });
    };
    struct Case {
        const char* name;
        Edit edit;
        transcribe_status status;
        std::string message;  // part of the error
    };
    // Short names for the two kinds of refusal, divided as in the tests above between form and
    // contents. The message is compared too, because many cases share a status and just the text
    // tells which check refused them.
    constexpr auto unsupported = TRANSCRIBE_ERR_MODEL_UNSUPPORTED;
    constexpr auto corrupt = TRANSCRIBE_ERR_MODEL_CORRUPT;
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    // Order is checked against the row before, so a swap is reported at the later row of the pair:
    // exchanging rows 0 and 1 is found at row 1. Of the ids, 3 is the text start and valid as
    // history, 4 lies beyond it, and neither may be the predicted word. Minus infinity is refused
    // although it is the logarithm of zero.
    const std::vector<Case> cases = {
        {"trigrams without back-offs", lm_with([](Lm& lm) { lm.trigram_backoffs.clear(); }),
         unsupported, "lm.trigram without lm.trigram_backoff"},
        {"back-offs without trigrams", lm_with([](Lm& lm) { lm.trigrams.clear(); }), unsupported,
         "lm.trigram_backoff without lm.trigram"},
        {"trigrams without a lexicon",
         [](GgufWriter& w) {
             w.tensor("lm.trigram", {4, 1}, {3, 3, 0, -0.5f});
             w.tensor("lm.trigram_backoff", {3, 1}, {3, 3, -0.3f});
         },
         unsupported, "without ctc.lm.words"},
        {"back-offs without a lexicon",
         [](GgufWriter& w) {
             w.tensor("lm.trigram_backoff", {3, 1}, {3, 3, -0.3f});
         },
         unsupported, "lm.trigram_backoff without ctc.lm.words"},
        {"trigrams of three columns", tables({3, 5}, {3, 2}), unsupported,
         "lm.trigram must be f32 of shape [4, n]"},
        {"trigrams as rows of four", tables({16}, {3, 2}), unsupported, "lm.trigram must"},
        {"trigrams not f32",
         [&](GgufWriter& w) {
             no_trigrams.write(w);
             w.tensor("lm.trigram", {4, 4}, Lm::flat(good.trigrams), 1);
             w.tensor("lm.trigram_backoff", {3, 2}, Lm::flat(good.trigram_backoffs));
         },
         unsupported, "lm.trigram must be f32"},
        {"back-offs of two columns", tables({4, 4}, {2, 3}), unsupported,
         "lm.trigram_backoff must be f32 of shape [3, n]"},
        {"h1 out of range", lm_with([](Lm& lm) { lm.trigrams[3][0] = 4; }), corrupt,
         "lm.trigram row 3 has an id out of range"},
        {"h2 out of range", lm_with([](Lm& lm) { lm.trigrams[1][1] = 4; }), corrupt,
         "lm.trigram row 1 has an id"},
        {"negative id", lm_with([](Lm& lm) { lm.trigrams[0][0] = -1; }), corrupt,
         "lm.trigram row 0 has an id"},
        {"id not an integer", lm_with([](Lm& lm) { lm.trigrams[2][1] = 2.5f; }), corrupt,
         "lm.trigram row 2 has an id"},
        {"NaN id", lm_with([](Lm& lm) { lm.trigrams[2][2] = nan; }), corrupt,
         "lm.trigram row 2 has an id"},
        {"word is the text start", lm_with([](Lm& lm) { lm.trigrams[3][2] = 3; }), corrupt,
         "lm.trigram row 3 has an id"},
        {"positive log-probability", lm_with([](Lm& lm) { lm.trigrams[3][3] = 0.5f; }), corrupt,
         "lm.trigram row 3 is not a log-probability"},
        {"infinite log-probability", lm_with([](Lm& lm) { lm.trigrams[0][3] = -inf; }), corrupt,
         "lm.trigram row 0 is not a log-probability"},
        {"back-off id out of range", lm_with([](Lm& lm) { lm.trigram_backoffs[1][1] = 4; }),
         corrupt, "lm.trigram_backoff row 1 has an id out of range"},
        {"back-off id not an integer", lm_with([](Lm& lm) { lm.trigram_backoffs[0][0] = 0.25f; }),
         corrupt, "lm.trigram_backoff row 0 has an id"},
        {"infinite back-off", lm_with([](Lm& lm) { lm.trigram_backoffs[1][2] = inf; }), corrupt,
         "lm.trigram_backoff row 1 has a non-finite back-off"},
        {"NaN back-off", lm_with([](Lm& lm) { lm.trigram_backoffs[0][2] = nan; }), corrupt,
         "lm.trigram_backoff row 0 has a non-finite back-off"},
        {"rows out of order by h1",
         lm_with([](Lm& lm) { std::swap(lm.trigrams[0], lm.trigrams[1]); }), corrupt,
         "lm.trigram row 1 is out of order or repeated"},
        {"rows out of order by h2",
         lm_with([](Lm& lm) { std::swap(lm.trigrams[1], lm.trigrams[2]); }), corrupt,
         "lm.trigram row 2 is out of order"},
        {"rows out of order by word",
         lm_with([](Lm& lm) { std::swap(lm.trigrams[2], lm.trigrams[3]); }), corrupt,
         "lm.trigram row 3 is out of order"},
        {"repeated row", lm_with([](Lm& lm) { lm.trigrams[3] = lm.trigrams[2]; }), corrupt,
         "lm.trigram row 3 is out of order or repeated"},
        {"back-offs out of order",
         lm_with([](Lm& lm) { std::swap(lm.trigram_backoffs[0], lm.trigram_backoffs[1]); }),
         corrupt, "lm.trigram_backoff row 1 is out of order or repeated"},
        {"repeated back-off context", lm_with([](Lm& lm) {
             // The value differs from the first row's on purpose: the context alone decides
             // whether a row is a repeat.
             lm.trigram_backoffs[1] = {0, 1, -0.4f};
         }),
         corrupt, "lm.trigram_backoff row 1 is out of order or repeated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GgufWriter w;
        c.edit(w);
        const std::string image = w.image();
        auto file = parse_gguf(std::vector<uint8_t>(image.begin(), image.end()));
        ASSERT_TRUE(file.has_value()) << file.error().message;
        // Loads the section directly instead of going through the C interface, as the error
        // message is needed as well as the status. The file must parse first, so that the refusal
        // is the word decoder's own.
        const auto decoder = load_word_decoder(*file, kTokens, 0);
        ASSERT_FALSE(decoder.has_value());
        EXPECT_EQ(decoder.error().status, c.status);
        EXPECT_NE(decoder.error().message.find(c.message), std::string::npos)
            << decoder.error().message;
    }
    // The file as written loads, and the start's back-off (3, 3) reaches an unlisted word.
    const WordDecoder d = decoder_for(good);
    // Word 2, "dog", is in neither the trigrams nor the bigrams after the start. The context adds
    // -0.3, the start's own back-off is 0 and the unigram is -1, which makes -1.3.
    EXPECT_FLOAT_EQ(d.log_prob(3, 3, 2), -0.3f - 1.0f);
}

}  // namespace
}  // namespace transcribe
