// Loudness measurement (see the header).
#include "filter/audio/loudness_meter.h"

#include <algorithm>
#include <cmath>

namespace {

// Turns planar samples into gated loudness figures. configure derives the filters and channel
// weights and clears all state; it must return true before add, which indexes buffers sized there.
// add filters the samples, closes a weighted mean every step_ samples and feeds window means into
// two histograms. The getters work from those histograms and the last window energies and change
// nothing, so they can be read between calls to add. Means stay linear energies until
// loudness_of_energy converts them.
constexpr double kAbsoluteGate = -70.0;
constexpr double kIntegratedRelativeGate = -10.0;
constexpr double kRangeRelativeGate = -20.0;
constexpr int kBlockSteps = 4;        // 400 ms
constexpr int kShortTermSteps = 30;   // 3 s
constexpr double kBinsPerLu = 100;
constexpr int kBins = 8000;           // -70 to +10 LUFS

// -23 LUFS lands in bin (-23 + 70) * 100 = 4700, and the clamp puts values above +10 LUFS in the
// last bin.
int bin_of(double lufs) {
  return std::clamp(static_cast<int>(std::floor((lufs - kAbsoluteGate) * kBinsPerLu)), 0, kBins - 1);
}
// Returns the centre of the bin: 4700 gives -22.995.
double bin_loudness(int bin) { return kAbsoluteGate + (bin + 0.5) / kBinsPerLu; }

}  // namespace

void LoudnessMeter::Histogram::add(double e) {
  const double lufs = loudness_of_energy(e);
  // The negated test rejects NaN as well as the -HUGE_VAL of digital silence, so neither reaches
  // bin_of.
  if (!(lufs >= kAbsoluteGate)) return;
  if (count.empty()) {
    count.assign(kBins, 0.0);
    energy.assign(kBins, 0.0);
  }
  const int b = bin_of(lufs);
  count[static_cast<size_t>(b)] += 1;
  // Keeping the true energy beside the count lets mean_above average without rounding to bin
  // centres.
  energy[static_cast<size_t>(b)] += e;
}

double LoudnessMeter::Histogram::mean_above(double lufs) const {
  if (count.empty()) return 0;
  double n = 0, sum = 0;
  // The bin that holds lufs counts whole, so the gate acts in steps of 0.01 LU.
  for (int b = lufs <= kAbsoluteGate ? 0 : bin_of(lufs); b < kBins; b++) {
    n += count[static_cast<size_t>(b)];
    sum += energy[static_cast<size_t>(b)];
  }
  return n > 0 ? sum / n : 0;
}

double loudness_of_energy(double energy) noexcept {
  // Energy 1.0 gives -0.691 LUFS and 0.1 gives -10.691; the test keeps zero and NaN away from
  // log10.
  return energy > 0 ? -0.691 + 10.0 * std::log10(energy) : -HUGE_VAL;
}

bool LoudnessMeter::configure(int sample_rate, const AVSpeakerLayout &layout, bool dual_mono) {
  if (sample_rate < 800 || layout.count <= 0) return false;
  rate_ = sample_rate;
  step_ = std::max(1, sample_rate / 10);
  // The two K-weighting stages from their analogue prototypes, so that every
  // rate gets the response the 48 kHz coefficients of BS.1770 describe.
  {
    const double f0 = 1681.974450955533, gain_db = 3.999843853973347, q = 0.7071752369554196;
    const double k = std::tan(M_PI * f0 / sample_rate);
    const double vh = std::pow(10.0, gain_db / 20.0), vb = std::pow(vh, 0.4996667741545416);
    const double a0 = 1.0 + k / q + k * k;
    shelf_ = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
              2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
  }
  {
    const double f0 = 38.13547087602444, q = 0.5003270373238773;
    const double k = std::tan(M_PI * f0 / sample_rate);
    const double a0 = 1.0 + k / q + k * k;
    // The numerator stays 1, -2, 1 without the division by a0, as BS.1770 lists it.
    highpass_ = {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
  }
  weights_.assign(static_cast<size_t>(layout.count), 1.0);
  for (int c = 0; c < layout.count; c++) {
    const AVSpeaker id = speaker_layout_channel_at(&layout, static_cast<unsigned>(c));
    // Weight 0 keeps the LFE out of the loudness, while add still tracks its sample peak.
    if (id == SPEAKER_LFE || id == SPEAKER_LFE2) weights_[static_cast<size_t>(c)] = 0.0;
    if (id == SPEAKER_SL || id == SPEAKER_SR || id == SPEAKER_BL || id == SPEAKER_BR)
      weights_[static_cast<size_t>(c)] = 1.41;
  }
  // A mono programme meant for both ears counts twice.
  if (dual_mono && layout.count == 1) weights_[0] = 2.0;
  filters_.assign(static_cast<size_t>(layout.count), ChannelFilter{});
  peaks_.assign(static_cast<size_t>(layout.count), 0.0);
  steps_.assign(kShortTermSteps, 0.0);
  step_count_ = 0;
  blocks_ = {};
  short_terms_ = {};
  momentary_ = short_term_ = 0;
  pending_ = 0;
  pending_count_ = 0;
  total_ = 0;
  return true;
}

void LoudnessMeter::add(const double *const *planes, int n) {
  const size_t channels = filters_.size();
  for (int i = 0; i < n; i++) {
    double energy = 0;
    for (size_t c = 0; c < channels; c++) {
      const double x = planes[c][i];
      peaks_[c] = std::max(peaks_[c], std::fabs(x));
      ChannelFilter &f = filters_[c];
      // Stage 1 (shelf) and stage 2 (high-pass), direct form II transposed.
      const double y1 = shelf_.b0 * x + f.s1[0];
      f.s1[0] = shelf_.b1 * x - shelf_.a1 * y1 + f.s1[1];
      f.s1[1] = shelf_.b2 * x - shelf_.a2 * y1;
      const double y2 = highpass_.b0 * y1 + f.s2[0];
      f.s2[0] = highpass_.b1 * y1 - highpass_.a1 * y2 + f.s2[1];
      f.s2[1] = highpass_.b2 * y1 - highpass_.a2 * y2;
      energy += weights_[c] * y2 * y2;
    }
    pending_ += energy;
    if (++pending_count_ < step_) continue;
    // steps_ is a ring: step 30 overwrites step 0.
    steps_[static_cast<size_t>(step_count_ % kShortTermSteps)] = pending_ / step_;
    step_count_++;
    pending_ = 0;
    pending_count_ = 0;
    // The newest steps, the latest one last.
    auto recent = [&](int n) {
      double e = 0;
      // The index cannot go negative, because both callers below first check that step_count_ is
      // at least n.
      for (int k = 1; k <= n; k++) e += steps_[static_cast<size_t>((step_count_ - k) % kShortTermSteps)];
      return e / n;
    };
    // From the fourth step on, each new step yields another block, so neighbouring 400 ms blocks
    // share three of their four steps.
    if (step_count_ >= kBlockSteps) blocks_.add(momentary_ = recent(kBlockSteps));
    if (step_count_ >= kShortTermSteps) short_terms_.add(short_term_ = recent(kShortTermSteps));
  }
  total_ += n;
}

double LoudnessMeter::momentary() const { return loudness_of_energy(momentary_); }

double LoudnessMeter::short_term() const { return loudness_of_energy(short_term_); }

double LoudnessMeter::integrated_threshold() const {
  const double mean = blocks_.mean_above(kAbsoluteGate);
  // An ungated mean of -20 LUFS puts the gate at -30.
  return mean > 0 ? loudness_of_energy(mean) + kIntegratedRelativeGate : kAbsoluteGate;
}

double LoudnessMeter::integrated() const {
  // A mean of -65 would put the gate at -75, so max holds it at the absolute gate.
  const double mean = blocks_.mean_above(std::max(kAbsoluteGate, integrated_threshold()));
  return loudness_of_energy(mean);
}

void LoudnessMeter::range_stats(double *threshold, double *low, double *high) const {
  const double mean = short_terms_.mean_above(kAbsoluteGate);
  *threshold = mean > 0 ? loudness_of_energy(mean) + kRangeRelativeGate : kAbsoluteGate;
  *low = *high = 0;
  // The histogram stays unallocated until a value passes the absolute gate; low and high are then
  // both 0, and so is the range.
  if (short_terms_.count.empty()) return;
  const int first = bin_of(std::max(kAbsoluteGate, *threshold));
  double n = 0;
  for (int b = first; b < kBins; b++) n += short_terms_.count[static_cast<size_t>(b)];
  if (n <= 0) return;
  // The 10th and 95th percentiles of the gated short-term values.
  double seen = 0;
  bool have_low = false;
  for (int b = first; b < kBins; b++) {
    seen += short_terms_.count[static_cast<size_t>(b)];
    // With n = 100, low is the bin of the 11th value and high, below, that of the 96th.
    if (!have_low && seen > 0.10 * n) {
      *low = bin_loudness(b);
      have_low = true;
    }
    if (seen > 0.95 * n) {
      *high = bin_loudness(b);
      return;
    }
  }
}

double LoudnessMeter::range() const {
  double t, lo, hi;
  // range_stats writes all three outputs before its first return, so the locals need no initial
  // values.
  range_stats(&t, &lo, &hi);
  return hi - lo;
}

double LoudnessMeter::range_threshold() const {
  double t, lo, hi;
  range_stats(&t, &lo, &hi);
  return t;
}

double LoudnessMeter::range_low() const {
  double t, lo, hi;
  range_stats(&t, &lo, &hi);
  return lo;
}

double LoudnessMeter::range_high() const {
  double t, lo, hi;
  range_stats(&t, &lo, &hi);
  return hi;
}
