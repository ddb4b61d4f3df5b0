#include <kiss_fftr.h>

#include <cmath>
#include <memory>

#include "model.h"

namespace transcribe {

Matrix log_mel(const FrontEnd& fe, const float* samples, size_t count) {
    const size_t n_fft = fe.n_fft;
    const size_t bins = n_fft / 2 + 1;
    const size_t frames = count <= n_fft ? 1 : 1 + (count - n_fft) / fe.hop;

    Matrix features{frames, fe.n_mels, std::vector<float>(frames * fe.n_mels)};
    std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, decltype(&kiss_fftr_free)> fft(
        kiss_fftr_alloc(static_cast<int>(n_fft), 0, nullptr, nullptr), &kiss_fftr_free);
    std::vector<kiss_fft_scalar> frame(n_fft);
    std::vector<kiss_fft_cpx> spectrum(bins);
    std::vector<float> power(bins);
    // Each filter covers a few bins; sums skip the zeros around them.
    std::vector<std::pair<size_t, size_t>> spans(fe.n_mels);
    for (size_t m = 0; m < fe.n_mels; ++m) {
        const float* filter = fe.mel_filters.row(m);
        size_t first = 0, last = bins;
        while (first < bins && filter[first] == 0.0f) ++first;
        while (last > first && filter[last - 1] == 0.0f) --last;
        spans[m] = {first, last};
    }

    for (size_t t = 0; t < frames; ++t) {
        const size_t start = t * fe.hop;
        for (size_t k = 0; k < n_fft; ++k) {
            const float s = start + k < count ? samples[start + k] : 0.0f;
            frame[k] = s * fe.window[k];
        }
        kiss_fftr(fft.get(), frame.data(), spectrum.data());
        float total = 0.0f;
        for (size_t b = 0; b < bins; ++b) {
            power[b] = spectrum[b].r * spectrum[b].r + spectrum[b].i * spectrum[b].i;
            total += power[b];
        }
        // A NaN or an infinity in the frame must not reach the network: the whole frame counts as
        // the floor, whichever bins the transform left non-finite (the sums below read only each
        // filter's own bins).
        const bool finite = std::isfinite(total);
        float* out = features.row(t);
        for (size_t m = 0; m < fe.n_mels; ++m) {
            const float* filter = fe.mel_filters.row(m);
            float energy = 0.0f;
            if (finite) {
                for (size_t b = spans[m].first; b < spans[m].second; ++b)
                    energy += filter[b] * power[b];
            }
            float value = std::log(energy > fe.log_floor ? energy : fe.log_floor);
            if (!fe.mean.empty()) value = (value - fe.mean[m]) * fe.istd[m];
            out[m] = value;
        }
    }
    return features;
}

}  // namespace transcribe
