#include "word_decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>

#include "model.h"

namespace transcribe {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Word ids and counts travel in f32 tensors; beyond 2^24 they are no longer exact.
constexpr uint64_t kMaxWords = 1u << 24;

GgufFailure unsupported(std::string message) {
    return {TRANSCRIBE_ERR_MODEL_UNSUPPORTED, std::move(message)};
}
GgufFailure corrupt(std::string message) {
    return {TRANSCRIBE_ERR_MODEL_CORRUPT, std::move(message)};
}

// The prefix reached from each (prefix, token): open addressing on a power-of-two table, kept at
// most half full. The beam looks one up for every token it extends a hypothesis with, every
// frame, so a lookup must not allocate and should touch one cache line: a prefix's extensions
// start their probe at the same group of four entries.
class ExtensionIndex {
public:
    // The prefix stored for (parent, token), or `value` stored for it now; and whether it was
    // added.
    std::pair<uint32_t, bool> find_or_add(uint32_t parent, uint32_t token, uint32_t value) {
        if (2 * (size_ + 1) > entries_.size()) grow();
        const uint64_t key = (uint64_t{parent} << 32) | token;
        size_t at = slot(parent);
        while (entries_[at].value != kEmpty) {
            if (entries_[at].key == key) return {entries_[at].value, false};
            at = (at + 1) & mask_;
        }
        entries_[at] = {key, value};
        ++size_;
        return {value, true};
    }
    void clear() {
        std::fill(entries_.begin(), entries_.end(), Entry{});
        size_ = 0;
    }

private:
    static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
    struct alignas(16) Entry {
        uint64_t key = 0;
        uint32_t value = kEmpty;
    };

    size_t slot(uint32_t parent) const {
        return static_cast<size_t>((parent * 0x9E3779B97F4A7C15ull) >> shift_) & ~size_t{3};
    }
    void grow() {
        std::vector<Entry> old = std::move(entries_);
        const size_t capacity = old.empty() ? 1024 : 2 * old.size();
        entries_.assign(capacity, Entry{});
        mask_ = capacity - 1;
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
        for (const Entry& e : old) {
            if (e.value == kEmpty) continue;
            size_t at = slot(static_cast<uint32_t>(e.key >> 32));
            while (entries_[at].value != kEmpty) at = (at + 1) & mask_;
            entries_[at] = e;
        }
    }

    std::vector<Entry> entries_;
    size_t size_ = 0;
    size_t mask_ = 0;
    unsigned shift_ = 64;
};

float log_add(float a, float b) {
    if (a == kNegInf) return b;
    if (b == kNegInf) return a;
    const float hi = std::max(a, b);
    return hi + std::log1p(std::exp(std::min(a, b) - hi));
}

std::expected<float, GgufFailure> f32_key(const GgufFile& file, const std::string& key) {
    const GgufValue* v = file.find(key);
    if (v == nullptr) return std::unexpected(unsupported("missing metadata key " + key));
    if (v->type != GgufType::f32) return std::unexpected(unsupported(key + " must be an f32"));
    if (!std::isfinite(v->f)) return std::unexpected(corrupt(key + " must be finite"));
    return static_cast<float>(v->f);
}

// The tensor's values when it is f32 with exactly the given dims.
std::expected<std::vector<float>, GgufFailure> f32_tensor(const GgufFile& file, const GgufTensor& t,
                                                          const std::vector<uint64_t>& dims) {
    if (t.type != kGgmlTypeF32 || t.dims != dims) {
        return std::unexpected(unsupported("tensor " + t.name + " must be f32 of shape [" +
                                           std::to_string(dims[0]) + ", " +
                                           std::to_string(dims[1]) + "]"));
    }
    std::vector<float> values(static_cast<size_t>(t.element_count()));
    std::memcpy(values.data(), file.f32_data(t), values.size() * sizeof(float));
    return values;
}

template <typename T, size_t N>
constexpr std::array<T, N> make_filled(T value) {
    std::array<T, N> a{};
    a.fill(value);
    return a;
}

bool is_log_prob(float v) { return std::isfinite(v) && v <= 1e-4f; }

// An exact integer id below end.
bool is_id(float v, uint64_t end) {
    // In range, truncation is the floor, and it takes a few instructions where std::floor
    // is a call: the loader checks every id of the word model's tables.
    return v >= 0.0f && v < static_cast<float>(end) &&
           static_cast<float>(static_cast<uint64_t>(v)) == v;
}

// Reads the trigram rows and the context back-offs into the decoder's context index. Both
// tables are sorted by context, so one pass merges them: a context listed in either gets an
// entry, with its back-off (0 when unlisted) and its rows (none when it only has a back-off).
std::expected<void, GgufFailure> load_trigrams(const GgufFile& file, const GgufTensor& trigram,
                                               const GgufTensor& backoff, size_t count,
                                               WordDecoder& d) {
    if (trigram.type != kGgmlTypeF32 || trigram.dims.size() != 2 || trigram.dims[0] != 4)
        return std::unexpected(unsupported("tensor lm.trigram must be f32 of shape [4, n]"));
    if (backoff.type != kGgmlTypeF32 || backoff.dims.size() != 2 || backoff.dims[0] != 3)
        return std::unexpected(
            unsupported("tensor lm.trigram_backoff must be f32 of shape [3, n]"));
    const size_t rows = trigram.dims[1], listed = backoff.dims[1];
    // Row and context numbers are kept in 32 bits.
    if (rows >= std::numeric_limits<uint32_t>::max() ||
        listed >= std::numeric_limits<uint32_t>::max() - rows)
        return std::unexpected(
            unsupported("tensors lm.trigram and lm.trigram_backoff have too many rows"));
    // The tables can be large: rows are read in place rather than copied.
    const auto* tri_data = reinterpret_cast<const unsigned char*>(file.f32_data(trigram));
    const auto* backoff_data = reinterpret_cast<const unsigned char*>(file.f32_data(backoff));
    auto row_of = []<size_t N>(const unsigned char* data, size_t r, std::array<float, N>& row) {
        std::memcpy(row.data(), data + r * sizeof row, sizeof row);
    };
    // Contexts as h1 << 32 | h2, which orders them by (h1, h2); ids run to count, the start.
    auto context_of = [](float h1, float h2) {
        return static_cast<uint64_t>(h1) << 32 | static_cast<uint64_t>(h2);
    };
    auto bad_row = [](const char* tensor, size_t r, const char* what) {
        return std::unexpected(
            corrupt(std::string(tensor) + " row " + std::to_string(r) + " " + what));
    };

    std::vector<uint64_t> backoff_context(listed);
    std::vector<float> backoff_value(listed);
    for (size_t r = 0; r < listed; ++r) {
        std::array<float, 3> row;
        row_of(backoff_data, r, row);
        if (!is_id(row[0], count + 1) || !is_id(row[1], count + 1))
            return bad_row("lm.trigram_backoff", r, "has an id out of range");
        if (!std::isfinite(row[2]))
            return bad_row("lm.trigram_backoff", r, "has a non-finite back-off");
        backoff_context[r] = context_of(row[0], row[1]);
        backoff_value[r] = row[2];
        if (r > 0 && backoff_context[r] <= backoff_context[r - 1])
            return bad_row("lm.trigram_backoff", r, "is out of order or repeated");
    }

    d.trigram_h1_first.assign(count + 2, 0);
    d.trigram_word.reserve(rows);
    d.trigram_logp.reserve(rows);
    size_t next_backoff = 0;
    auto add_context = [&](uint64_t context, float ln_backoff) {
        ++d.trigram_h1_first[(context >> 32) + 1];
        d.trigram_context_h2.push_back(static_cast<uint32_t>(context));
        d.trigram_context_backoff.push_back(ln_backoff);
        d.trigram_context_first.push_back(static_cast<uint32_t>(d.trigram_word.size()));
    };
    uint64_t previous = 0;
    for (size_t r = 0; r < rows; ++r) {
        std::array<float, 4> row;
        row_of(tri_data, r, row);
        if (!is_id(row[0], count + 1) || !is_id(row[1], count + 1) || !is_id(row[2], count))
            return bad_row("lm.trigram", r, "has an id out of range");
        if (!is_log_prob(row[3])) return bad_row("lm.trigram", r, "is not a log-probability");
        const uint64_t context = context_of(row[0], row[1]);
        const auto word = static_cast<uint32_t>(row[2]);
        if (r > 0 && (context < previous || (context == previous && word <= d.trigram_word.back())))
            return bad_row("lm.trigram", r, "is out of order or repeated");
        if (r == 0 || context != previous) {
            for (; next_backoff < listed && backoff_context[next_backoff] < context; ++next_backoff)
                add_context(backoff_context[next_backoff], backoff_value[next_backoff]);
            float ln_backoff = 0.0f;
            if (next_backoff < listed && backoff_context[next_backoff] == context)
                ln_backoff = backoff_value[next_backoff++];
            add_context(context, ln_backoff);
            previous = context;
        }
        d.trigram_word.push_back(word);
        d.trigram_logp.push_back(row[3]);
    }
    for (; next_backoff < listed; ++next_backoff)
        add_context(backoff_context[next_backoff], backoff_value[next_backoff]);
    d.trigram_context_first.push_back(static_cast<uint32_t>(rows));
    for (size_t h1 = 1; h1 < d.trigram_h1_first.size(); ++h1)
        d.trigram_h1_first[h1] += d.trigram_h1_first[h1 - 1];
    return {};
}

// Spells words with the longest matching tokens, leaving out the blank and the separator.
class Speller {
public:
    Speller(const std::vector<std::string>& tokens, uint32_t blank, uint32_t separator)
        : tokens_(tokens) {
        for (uint32_t t = 0; t < tokens.size(); ++t) {
            if (t == blank || t == separator || tokens[t].empty()) continue;
            by_first_byte_[static_cast<unsigned char>(tokens[t][0])].push_back(t);
        }
        for (size_t byte = 0; byte < by_first_byte_.size(); ++byte) {
            auto& candidates = by_first_byte_[byte];
            std::stable_sort(candidates.begin(), candidates.end(), [&](uint32_t a, uint32_t b) {
                return tokens_[a].size() > tokens_[b].size();
            });
            if (candidates.size() == 1 && tokens_[candidates[0]].size() == 1)
                only_token_[byte] = static_cast<int64_t>(candidates[0]);
        }
    }

    bool spell(std::string_view word, std::vector<uint32_t>& out) const {
        out.clear();
        size_t at = 0;
        while (at < word.size()) {
            // Most bytes start one token only, and it is that byte alone.
            if (const int64_t only = only_token_[static_cast<unsigned char>(word[at])]; only >= 0) {
                out.push_back(static_cast<uint32_t>(only));
                ++at;
                continue;
            }
            bool found = false;
            for (const uint32_t t : by_first_byte_[static_cast<unsigned char>(word[at])]) {
                if (word.compare(at, tokens_[t].size(), tokens_[t]) == 0) {
                    out.push_back(t);
                    at += tokens_[t].size();
                    found = true;
                    break;
                }
            }
            if (!found) return false;
        }
        return !out.empty();
    }

private:
    const std::vector<std::string>& tokens_;
    std::array<std::vector<uint32_t>, 256> by_first_byte_;
    std::array<int64_t, 256> only_token_ = make_filled<int64_t, 256>(-1);
};

}  // namespace

float WordDecoder::log_prob(uint32_t history, uint32_t word) const {
    // Bigrams are sorted by (history, word): binary search on the pair.
    size_t lo = 0, hi = bigram_history.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (bigram_history[mid] < history ||
            (bigram_history[mid] == history && bigram_word[mid] < word)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo < bigram_history.size() && bigram_history[lo] == history && bigram_word[lo] == word)
        return bigram_logp[lo];
    return backoff[history] + unigram[word];
}

float WordDecoder::log_prob(uint32_t before, uint32_t history, uint32_t word) const {
    if (!has_trigrams()) return log_prob(history, word);
    // The contexts with h1 = before, then the one with h2 = history among them.
    const uint32_t* h2 = trigram_context_h2.data();
    const uint32_t* first = h2 + trigram_h1_first[before];
    const uint32_t* last = h2 + trigram_h1_first[before + 1];
    const uint32_t* context = std::lower_bound(first, last, history);
    if (context == last || *context != history) return log_prob(history, word);
    const auto c = static_cast<size_t>(context - h2);
    const uint32_t* row_words = trigram_word.data();
    const uint32_t* row_first = row_words + trigram_context_first[c];
    const uint32_t* row_last = row_words + trigram_context_first[c + 1];
    const uint32_t* row = std::lower_bound(row_first, row_last, word);
    if (row != row_last && *row == word) return trigram_logp[static_cast<size_t>(row - row_words)];
    return trigram_context_backoff[c] + log_prob(history, word);
}

uint32_t WordDecoder::child(uint32_t node, uint32_t token) const {
    const TrieNode& n = trie[node];
    const Child* first = children.data() + n.first_child;
    const Child* last = first + n.child_count;
    const Child* it = std::lower_bound(first, last, token,
                                       [](const Child& c, uint32_t t) { return c.token < t; });
    return it != last && it->token == token ? it->node : 0;
}

std::expected<std::optional<WordDecoder>, GgufFailure> load_word_decoder(
    const GgufFile& file, const std::vector<std::string>& tokens, uint32_t blank) {
    const GgufValue* words = file.find("ctc.lm.words");
    if (words == nullptr) {
        for (const char* key : {"ctc.lm.weight", "ctc.lm.word_bonus", "ctc.lm.beam"}) {
            if (file.find(key) != nullptr)
                return std::unexpected(unsupported(std::string(key) + " without ctc.lm.words"));
        }
        for (const char* name : {"lm.unigram", "lm.bigram", "lm.trigram", "lm.trigram_backoff"}) {
            if (file.tensor(name) != nullptr)
                return std::unexpected(
                    unsupported(std::string("tensor ") + name + " without ctc.lm.words"));
        }
        return std::optional<WordDecoder>{};
    }
    if (words->type != GgufType::string || words->s.empty())
        return std::unexpected(unsupported("ctc.lm.words must be a non-empty string"));
    // One word per line; a final line feed is allowed.
    std::vector<std::string_view> lexicon;
    {
        std::string_view rest = words->s;
        if (rest.back() == '\n') rest.remove_suffix(1);
        while (true) {
            const size_t end = rest.find('\n');
            lexicon.push_back(rest.substr(0, end));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    if (lexicon.size() >= kMaxWords)
        return std::unexpected(unsupported("ctc.lm.words holds too many words"));

    WordDecoder d;
    const auto separator = std::find(tokens.begin(), tokens.end(), std::string(" "));
    if (separator == tokens.end() || static_cast<uint32_t>(separator - tokens.begin()) == blank)
        return std::unexpected(unsupported("a lexicon needs a token \" \" between words"));
    d.separator = static_cast<uint32_t>(separator - tokens.begin());

    auto weight = f32_key(file, "ctc.lm.weight");
    if (!weight) return std::unexpected(weight.error());
    auto bonus = f32_key(file, "ctc.lm.word_bonus");
    if (!bonus) return std::unexpected(bonus.error());
    d.lm_weight = *weight;
    d.word_bonus = *bonus;
    if (const GgufValue* beam = file.find("ctc.lm.beam")) {
        if (beam->type != GgufType::u32)
            return std::unexpected(unsupported("ctc.lm.beam must be a u32"));
        if (beam->u == 0 || beam->u > 1024)
            return std::unexpected(corrupt("ctc.lm.beam must be 1 to 1024"));
        d.beam = static_cast<uint32_t>(beam->u);
    }

    // The lexicon trie. Spellings are sorted so that each word shares its path with the one
    // before it up to their common prefix; nodes then come out with every node's children in
    // token order, and a counting pass by parent lays them out.
    const size_t count = lexicon.size();
    const Speller speller(tokens, blank, d.separator);
    std::vector<uint32_t> spelt;         // all spellings, one after another
    std::vector<uint32_t> starts(1, 0);  // spelling w is spelt[starts[w], starts[w + 1])
    std::vector<uint32_t> spelling;
    spelt.reserve(words->s.size());  // every token spells at least one byte
    starts.reserve(count + 1);
    d.words.reserve(count);
    for (size_t w = 0; w < count; ++w) {
        const std::string_view text = lexicon[w];
        if (!speller.spell(text, spelling)) {
            return std::unexpected(corrupt("ctc.lm.words entry \"" + std::string(text) +
                                           "\" cannot be spelt with the tokens"));
        }
        spelt.insert(spelt.end(), spelling.begin(), spelling.end());
        starts.push_back(static_cast<uint32_t>(spelt.size()));
        d.words.emplace_back(text);
    }
    auto span = [&](uint32_t w) {
        return std::span<const uint32_t>(spelt.data() + starts[w], starts[w + 1] - starts[w]);
    };
    // The sort compares a key first: the spelling's first tokens as digits token + 1 (0 past
    // the end) packed into 64 bits, whose order is the spellings' order; only words that share
    // all those tokens are compared in full.
    const unsigned digit_bits = static_cast<unsigned>(std::bit_width(tokens.size()));
    const unsigned digits = std::max(1u, 64 / digit_bits);
    struct Keyed {
        uint64_t key;
        uint32_t word;
    };
    std::vector<Keyed> keyed(count);
    for (uint32_t w = 0; w < count; ++w) {
        const auto word = span(w);
        uint64_t key = 0;
        for (size_t k = 0; k < digits; ++k) {
            const uint64_t digit = k < word.size() ? word[k] + 1u : 0u;
            key = (key << digit_bits) | digit;
        }
        keyed[w] = {key, w};
    }
    std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        if (a.key != b.key) return a.key < b.key;
        const auto x = span(a.word), y = span(b.word);
        return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
    });
    std::vector<uint32_t> parent_of(1, 0), token_of(1, 0), path;
    std::vector<int32_t> ends(1, -1);
    parent_of.reserve(spelt.size() + 1);
    token_of.reserve(spelt.size() + 1);
    ends.reserve(spelt.size() + 1);
    std::span<const uint32_t> previous;
    for (const Keyed& entry : keyed) {
        const uint32_t w = entry.word;
        const auto word = span(w);
        size_t common = 0;
        while (common < word.size() && common < previous.size() && word[common] == previous[common])
            ++common;
        if (common == word.size() && common == previous.size())
            return std::unexpected(corrupt("ctc.lm.words lists \"" + d.words[w] + "\" twice"));
        path.resize(common);
        for (size_t k = common; k < word.size(); ++k) {
            parent_of.push_back(k == 0 ? 0 : path[k - 1]);
            token_of.push_back(word[k]);
            ends.push_back(-1);
            path.push_back(static_cast<uint32_t>(ends.size() - 1));
        }
        ends[path.back()] = static_cast<int32_t>(w);
        previous = word;
    }
    d.trie.resize(ends.size());
    for (size_t n = 0; n < ends.size(); ++n) d.trie[n].word = ends[n];
    for (size_t n = 1; n < ends.size(); ++n) ++d.trie[parent_of[n]].child_count;
    uint32_t next_child = 0;
    for (auto& node : d.trie) {
        node.first_child = next_child;
        next_child += node.child_count;
    }
    d.children.resize(next_child);
    std::vector<uint32_t> filled(d.trie.size(), 0);
    for (size_t n = 1; n < ends.size(); ++n) {
        const uint32_t p = parent_of[n];
        d.children[d.trie[p].first_child + filled[p]++] = {token_of[n], static_cast<uint32_t>(n)};
    }

    // Unigrams: per word (ln P, ln back-off), then one row for the text start.
    const GgufTensor* uni = file.tensor("lm.unigram");
    if (uni == nullptr) return std::unexpected(unsupported("missing tensor lm.unigram"));
    auto uni_values = f32_tensor(file, *uni, {2, count + 1});
    if (!uni_values) return std::unexpected(uni_values.error());
    for (size_t w = 0; w <= count; ++w) {
        const float p = (*uni_values)[2 * w];
        const float b = (*uni_values)[2 * w + 1];
        if ((w < count && !is_log_prob(p)) || !std::isfinite(b))
            return std::unexpected(corrupt("lm.unigram row " + std::to_string(w) +
                                           " is not a log-probability and back-off"));
        if (w < count) d.unigram.push_back(p);
        d.backoff.push_back(b);
    }
    // Every node comes after its parent, so one backward pass carries each subtree's best up.
    d.lookahead.assign(d.trie.size(), kNegInf);
    for (size_t n = d.trie.size(); n-- > 1;) {
        if (d.trie[n].word >= 0)
            d.lookahead[n] =
                std::max(d.lookahead[n], d.unigram[static_cast<size_t>(d.trie[n].word)]);
        d.lookahead[parent_of[n]] = std::max(d.lookahead[parent_of[n]], d.lookahead[n]);
    }

    // Bigrams: rows (history, word, ln P), strictly ascending by (history, word).
    if (const GgufTensor* bi = file.tensor("lm.bigram")) {
        if (bi->dims.size() != 2 || bi->dims[0] != 3)
            return std::unexpected(unsupported("tensor lm.bigram must have shape [3, n]"));
        auto bi_values = f32_tensor(file, *bi, {3, bi->dims[1]});
        if (!bi_values) return std::unexpected(bi_values.error());
        const size_t rows = bi->dims[1];
        d.bigram_history.reserve(rows);
        d.bigram_word.reserve(rows);
        d.bigram_logp.reserve(rows);
        for (size_t r = 0; r < rows; ++r) {
            const float h = (*bi_values)[3 * r];
            const float w = (*bi_values)[3 * r + 1];
            const float p = (*bi_values)[3 * r + 2];
            if (!is_id(h, count + 1) || !is_id(w, count) || !is_log_prob(p)) {
                return std::unexpected(
                    corrupt("lm.bigram row " + std::to_string(r) + " is out of range"));
            }
            const auto hi = static_cast<uint32_t>(h), wi = static_cast<uint32_t>(w);
            if (r > 0 && (hi < d.bigram_history.back() ||
                          (hi == d.bigram_history.back() && wi <= d.bigram_word.back()))) {
                return std::unexpected(corrupt("lm.bigram rows must ascend by history and word"));
            }
            d.bigram_history.push_back(hi);
            d.bigram_word.push_back(wi);
            d.bigram_logp.push_back(p);
        }
    }

    // Trigrams: rows (h1, h2, word, ln P) and the contexts' back-offs (h1, h2, ln backoff),
    // the one table meaningless without the other.
    const GgufTensor* trigram = file.tensor("lm.trigram");
    const GgufTensor* trigram_backoff = file.tensor("lm.trigram_backoff");
    if (trigram == nullptr && trigram_backoff != nullptr)
        return std::unexpected(unsupported("tensor lm.trigram_backoff without lm.trigram"));
    if (trigram != nullptr && trigram_backoff == nullptr)
        return std::unexpected(unsupported("tensor lm.trigram without lm.trigram_backoff"));
    if (trigram != nullptr) {
        auto loaded = load_trigrams(file, *trigram, *trigram_backoff, count, d);
        if (!loaded) return std::unexpected(loaded.error());
    }
    return std::optional<WordDecoder>{std::move(d)};
}

std::optional<DecodedText> ctc_word_beam_search_tokens(const WordDecoder& d, const Matrix& logits,
                                                       uint32_t blank, uint32_t pause_frames) {
    constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
    const auto start = static_cast<uint32_t>(d.words.size());

    // Every prefix ever reached, as a tree of tokens; prefix 0 is the empty text.
    struct Prefix {
        uint32_t parent;
        uint32_t token;    // last token, kNone for the empty text
        uint32_t trie;     // lexicon node of the word being spelt, 0 between words
        uint32_t history;  // last completed word, start for none
        uint32_t before;   // the completed word before history, start for none
        float lm;          // weighted LM score and word bonuses of the completed words
        float closed;      // at a separator: confidence of the word it ended
    };
    std::vector<Prefix> prefixes{{kNone, kNone, 0, start, start, 0.0f, 0.0f}};
    ExtensionIndex extensions;
    auto extend = [&](uint32_t parent, uint32_t token) -> uint32_t {
        const auto [id, added] =
            extensions.find_or_add(parent, token, static_cast<uint32_t>(prefixes.size()));
        if (!added) return id;
        Prefix next = prefixes[parent];
        next.parent = parent;
        next.token = token;
        next.closed = 0.0f;
        if (token == d.separator) {
            const auto word = static_cast<uint32_t>(d.trie[next.trie].word);
            next.lm += d.lm_weight * d.log_prob(next.before, next.history, word) + d.word_bonus;
            next.before = next.history;
            next.history = word;
            next.trie = 0;
        } else {
            next.trie = d.child(next.trie, token);
        }
        prefixes.push_back(next);
        return id;
    };

    // Besides the probabilities, each hypothesis carries the posteriors of the frames its most
    // likely path spends on the letters of the word being spelt (the word's confidence), and
    // which of its contributions this frame was the most likely.
    struct Hypothesis {
        uint32_t prefix;
        float blank;      // ln P of the frames so far with the prefix ending in a blank
        float non_blank;  // ... ending in its last token
        float sum = 0.0f, count = 0.0f;  // posteriors of the word's letter frames, and how many
        float strongest = kNegInf;       // the most likely contribution this frame
        float closed = kNaN;             // from it: confidence of the word a separator ended
        float rank = 0.0f;               // the score the beam is pruned by, once per frame
        float total() const { return log_add(blank, non_blank); }
        // Keeps the word statistics of the most likely of the paths merged here.
        void follow(float score, float sum_, float count_, float closed_ = kNaN) {
            if (score <= strongest) return;
            strongest = score;
            sum = sum_;
            count = count_;
            closed = closed_;
        }
        float confidence() const { return count > 0.0f ? sum / count : 0.0f; }
    };
    std::vector<Hypothesis> beam{{0, 0.0f, kNegInf}}, next;
    // Per prefix, its hypothesis in next while a frame is being built, kNone otherwise.
    std::vector<uint32_t> slot;
    std::vector<float> log_p(logits.cols), p_token(logits.cols);
    auto entry = [&](uint32_t prefix) -> Hypothesis& {
        if (prefix >= slot.size()) slot.resize(prefixes.size(), kNone);
        uint32_t& at = slot[prefix];
        if (at == kNone) {
            at = static_cast<uint32_t>(next.size());
            next.push_back({prefix, kNegInf, kNegInf});
        }
        return next[at];
    };
    // The frame is built: the separator ends a word, its confidence goes with the prefix.
    auto settle = [&]() {
        for (Hypothesis& h : next) {
            if (!std::isnan(h.closed)) prefixes[h.prefix].closed = h.closed;
            h.strongest = kNegInf;
            h.closed = kNaN;
            slot[h.prefix] = kNone;
        }
    };
    size_t blank_run = 0;  // frames in a row whose best token is the blank

    for (size_t t = 0; t < logits.rows; ++t) {
        const float* row = logits.row(t);
        const float top = *std::max_element(row, row + logits.cols);
        // The best token as greedy decoding picks it: the lowest index among equals.
        blank_run = static_cast<size_t>(std::find(row, row + logits.cols, top) - row) == blank
                        ? blank_run + 1
                        : 0;
        float sum = 0.0f;
        for (size_t v = 0; v < logits.cols; ++v) sum += std::exp(row[v] - top);
        const float norm = top + std::log(sum);
        for (size_t v = 0; v < logits.cols; ++v) {
            log_p[v] = row[v] - norm;
            p_token[v] = std::exp(log_p[v]);
        }
        const float floor = (top - norm) - d.token_prune;

        next.clear();
        for (const Hypothesis& h : beam) {
            const Prefix p = prefixes[h.prefix];
            const float total = h.total();
            Hypothesis& same = entry(h.prefix);
            same.blank = log_add(same.blank, total + log_p[blank]);
            same.follow(total + log_p[blank], h.sum, h.count);
            if (p.token != kNone) {
                const float repeat = h.non_blank + log_p[p.token];
                same.non_blank = log_add(same.non_blank, repeat);
                const bool letter = p.token != d.separator;
                same.follow(repeat, h.sum + (letter ? p_token[p.token] : 0.0f),
                            h.count + (letter ? 1.0f : 0.0f));
            }
            // A separator heard after a pause has already ended the word is the same boundary.
            if (pause_frames > 0 && p.token == d.separator && log_p[p.token] >= floor) {
                same.non_blank = log_add(same.non_blank, h.blank + log_p[p.token]);
                same.follow(h.blank + log_p[p.token], h.sum, h.count);
            }
            for (uint32_t c = 0; c < logits.cols; ++c) {
                if (c == blank || log_p[c] < floor) continue;
                if (c == d.separator) {
                    if (d.trie[p.trie].word < 0) continue;
                } else if (d.child(p.trie, c) == 0) {
                    continue;
                }
                const uint32_t q = extend(h.prefix, c);
                const float from = (c == p.token ? h.blank : total) + log_p[c];
                Hypothesis& ext = entry(q);
                ext.non_blank = log_add(ext.non_blank, from);
                if (c == d.separator) {
                    ext.follow(from, 0.0f, 0.0f, h.confidence());
                } else {
                    ext.follow(from, h.sum + p_token[c], h.count + 1.0f);
                }
            }
        }
        settle();
        // Inside a word, the language model's best for the words it can still become, and the
        // word's bonus, stand in for the score the word will get when it ends.
        auto score = [&](const Hypothesis& h) {
            const Prefix& p = prefixes[h.prefix];
            const float ahead =
                p.trie != 0 ? d.lm_weight * d.lookahead[p.trie] + d.word_bonus : 0.0f;
            return h.total() + p.lm + ahead;
        };
        if (next.size() > d.beam) {
            for (Hypothesis& h : next) h.rank = score(h);
            std::nth_element(
                next.begin(), next.begin() + d.beam, next.end(),
                [](const Hypothesis& a, const Hypothesis& b) { return a.rank > b.rank; });
            next.resize(d.beam);
        }
        beam.swap(next);

        // A pause: every hypothesis that has spelt a whole word ends it here, as if the
        // separator had been heard.
        if (pause_frames > 0 && blank_run == pause_frames) {
            next.clear();
            for (const Hypothesis& h : beam) {
                const Prefix& p = prefixes[h.prefix];
                if (p.trie != 0 && d.trie[p.trie].word >= 0) {
                    Hypothesis& ended = entry(extend(h.prefix, d.separator));
                    ended.blank = log_add(ended.blank, h.total());
                    ended.follow(h.total(), 0.0f, 0.0f, h.confidence());
                } else {
                    Hypothesis& kept = entry(h.prefix);
                    kept.blank = log_add(kept.blank, h.blank);
                    kept.non_blank = log_add(kept.non_blank, h.non_blank);
                    kept.follow(h.total(), h.sum, h.count);
                }
            }
            settle();
            beam.swap(next);
        }

        // Long inputs: keep only the prefixes the beam still reaches (parents come before
        // their children, so one pass in id order renumbers them).
        if (prefixes.size() > d.compact_after) {
            std::vector<uint32_t> renumber(prefixes.size(), kNone);
            for (const Hypothesis& h : beam) {
                for (uint32_t at = h.prefix; at != kNone && renumber[at] == kNone;
                     at = prefixes[at].parent)
                    renumber[at] = 0;
            }
            std::vector<Prefix> kept;
            for (uint32_t at = 0; at < prefixes.size(); ++at) {
                if (renumber[at] == kNone) continue;
                renumber[at] = static_cast<uint32_t>(kept.size());
                Prefix p = prefixes[at];
                if (p.parent != kNone) p.parent = renumber[p.parent];
                kept.push_back(p);
            }
            prefixes.swap(kept);
            extensions.clear();
            for (uint32_t at = 1; at < prefixes.size(); ++at)
                extensions.find_or_add(prefixes[at].parent, prefixes[at].token, at);
            for (Hypothesis& h : beam) h.prefix = renumber[h.prefix];
        }
    }

    // Close the word in progress; a hypothesis stopped inside a word is dropped.
    float best_score = kNegInf;
    const Hypothesis* best = nullptr;
    for (const Hypothesis& h : beam) {
        const Prefix& p = prefixes[h.prefix];
        float score = h.total() + p.lm;
        if (p.trie != 0) {
            const int32_t word = d.trie[p.trie].word;
            if (word < 0) continue;
            score += d.lm_weight * d.log_prob(p.before, p.history, static_cast<uint32_t>(word)) +
                     d.word_bonus;
        }
        if (score > best_score) {
            best_score = score;
            best = &h;
        }
    }
    if (best == nullptr) return std::nullopt;
    DecodedText out;
    if (prefixes[best->prefix].trie != 0) out.confidence.push_back(best->confidence());
    for (uint32_t at = best->prefix; prefixes[at].token != kNone; at = prefixes[at].parent) {
        const Prefix& p = prefixes[at];
        if (p.token == d.separator) out.confidence.push_back(p.closed);
        out.tokens.push_back(p.token);
    }
    std::reverse(out.tokens.begin(), out.tokens.end());
    std::reverse(out.confidence.begin(), out.confidence.end());
    while (!out.tokens.empty() && out.tokens.back() == d.separator) out.tokens.pop_back();
    return out;
}

std::optional<std::string> ctc_word_beam_search(const WordDecoder& d, const Matrix& logits,
                                                const std::vector<std::string>& tokens,
                                                uint32_t blank, uint32_t pause_frames) {
    auto decoded = ctc_word_beam_search_tokens(d, logits, blank, pause_frames);
    if (!decoded) return std::nullopt;
    return join_tokens(tokens, decoded->tokens);
}

std::string join_tokens(const std::vector<std::string>& tokens, const std::vector<uint32_t>& ids) {
    std::string text;
    for (const uint32_t t : ids) text += tokens[t];
    return text;
}

std::vector<uint32_t> drop_unsure_words(const DecodedText& text, uint32_t separator,
                                        float min_word_confidence, float min_text_confidence) {
    std::vector<uint32_t> kept;
    if (!text.confidence.empty()) {
        float sum = 0.0f;
        for (const float c : text.confidence) sum += c;
        if (sum / static_cast<float>(text.confidence.size()) < min_text_confidence) return kept;
    }
    size_t word = 0;
    const auto& tokens = text.tokens;
    for (size_t i = 0; i < tokens.size();) {
        if (tokens[i] == separator) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < tokens.size() && tokens[end] != separator) ++end;
        // Words without a figure (none is expected) are kept.
        const bool sure =
            word >= text.confidence.size() || text.confidence[word] >= min_word_confidence;
        ++word;
        if (sure) {
            if (!kept.empty()) kept.push_back(separator);
            kept.insert(kept.end(), tokens.begin() + static_cast<ptrdiff_t>(i),
                        tokens.begin() + static_cast<ptrdiff_t>(end));
        }
        i = end;
    }
    return kept;
}

}  // namespace transcribe
