// Word-level decoding: a lexicon of words spelt in the model's tokens and a back-off bigram
// model over them, optionally extended to trigrams, all read from the model file, and a CTC
// prefix beam search that only writes lexicon words and ranks them by acoustic score, language
// model and word count.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "gguf.h"

namespace transcribe {

struct Matrix;

struct WordDecoder {
    // Lexicon as a trie over token ids; node 0 is the root.
    struct TrieNode {
        uint32_t first_child = 0;  // into children
        uint32_t child_count = 0;
        int32_t word = -1;  // word ending here, -1 for none
    };
    struct Child {
        uint32_t token;
        uint32_t node;
    };
    std::vector<TrieNode> trie;
    std::vector<Child> children;  // each node's children sorted by token

    // Per trie node, the highest ln P(w) of the words spelt through it: what a prefix inside a
    // word can still expect of the language model, so that the beam weighs it fairly against
    // prefixes whose words are complete and scored.
    std::vector<float> lookahead;

    std::vector<std::string> words;
    std::vector<float> unigram;  // ln P(w), one per word
    std::vector<float> backoff;  // ln back-off weight, one per word plus the text start last
    // Bigrams sorted by (history, word); history words.size() is the text start.
    std::vector<uint32_t> bigram_history;
    std::vector<uint32_t> bigram_word;
    std::vector<float> bigram_logp;

    // Trigrams, present only when the file has them. Their contexts (h1, h2), h2 the word just
    // before and h1 the one before it, come from the trigram rows and the context back-offs
    // together, sorted by (h1, h2): those with h1 are [trigram_h1_first[h1],
    // trigram_h1_first[h1 + 1]) (one entry per word id 0..words.size(), plus the end). Each
    // context has its h2, its ln back-off (0 when not listed) and its rows
    // [trigram_context_first[c], trigram_context_first[c + 1]), sorted by word.
    std::vector<uint32_t> trigram_h1_first;
    std::vector<uint32_t> trigram_context_h2;
    std::vector<float> trigram_context_backoff;
    std::vector<uint32_t> trigram_context_first;  // one per context, plus the end
    std::vector<uint32_t> trigram_word;
    std::vector<float> trigram_logp;

    uint32_t separator = 0;  // the token that ends a word (the one whose text is " ")
    float lm_weight = 1.0f;
    float word_bonus = 0.0f;
    uint32_t beam = 16;
    float token_prune = 12.0f;       // skip tokens this far (ln) below the frame's best
    size_t compact_after = 1 << 16;  // prefixes kept before unreachable ones are dropped

    // ln P(word | history); history == words.size() is the text start.
    float log_prob(uint32_t history, uint32_t word) const;
    // ln P(word | before history): the trigram when listed, else the context's back-off plus
    // log_prob(history, word). Without trigrams, log_prob(history, word) itself. At the text's
    // first word before and history are both words.size(), at its second word before is.
    float log_prob(uint32_t before, uint32_t history, uint32_t word) const;
    bool has_trigrams() const { return !trigram_h1_first.empty(); }
    // The child of a trie node through a token, or 0 when there is none.
    uint32_t child(uint32_t node, uint32_t token) const;
};

// Reads the optional word-decoding section. Returns nullopt when the file has none; a malformed
// section fails with TRANSCRIBE_ERR_MODEL_UNSUPPORTED (wrong types or shapes) or
// TRANSCRIBE_ERR_MODEL_CORRUPT (values that contradict each other).
std::expected<std::optional<WordDecoder>, GgufFailure> load_word_decoder(
    const GgufFile& file, const std::vector<std::string>& tokens, uint32_t blank);

// A decoded text as tokens, and the acoustic confidence of each of its words (the runs of tokens
// between separators): the mean posterior of the word's letters over the frames the most likely
// path spends on them.
struct DecodedText {
    std::vector<uint32_t> tokens;
    std::vector<float> confidence;
};

// The texts of the tokens, one after another.
std::string join_tokens(const std::vector<std::string>& tokens, const std::vector<uint32_t>& ids);

// Prefix beam search over per-frame scores (raw, softmax is applied here). Returns the best text
// without a trailing separator, or nullopt when no hypothesis ends on a lexicon word boundary.
// With pause_frames > 0, a run of that many frames whose best token is the blank ends the word
// being spelt when it is a lexicon word (speech does not pause that long inside a word, and the
// network does not always write a space across a pause).
std::optional<DecodedText> ctc_word_beam_search_tokens(const WordDecoder& decoder,
                                                       const Matrix& logits, uint32_t blank,
                                                       uint32_t pause_frames = 0);

// The same search as text (token texts concatenated).
std::optional<std::string> ctc_word_beam_search(const WordDecoder& decoder, const Matrix& logits,
                                                const std::vector<std::string>& tokens,
                                                uint32_t blank, uint32_t pause_frames = 0);

// Nothing when the mean confidence of the text's words is below min_text_confidence; else the
// text without the words whose confidence is below min_word_confidence, the rest joined by
// single separators.
std::vector<uint32_t> drop_unsure_words(const DecodedText& text, uint32_t separator,
                                        float min_word_confidence,
                                        float min_text_confidence = 0.0f);

}  // namespace transcribe
