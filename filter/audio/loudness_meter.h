// Loudness measurement after ITU-R BS.1770 and EBU R128: K-weighting,
// momentary (400 ms) and short-term (3 s) loudness, gated integrated
// loudness and loudness range (EBU Tech 3342), and the sample peak. Shared
// by "ebur128" and "loudnorm".
#pragma once

#include <cstdint>
#include <vector>

#include "util/channel_layout.h"

class LoudnessMeter {
 public:
  // Returns false for a rate or layout it cannot measure.
  bool configure(int sample_rate, const AVSpeakerLayout &layout, bool dual_mono);
  // n samples of planar doubles, one pointer per channel.
  void add(const double *const *planes, int n);

  // LUFS, or -HUGE_VAL before enough audio.
  double momentary() const;
  double short_term() const;
  double integrated() const;
  // Threshold of the relative gate of the integrated loudness.
  double integrated_threshold() const;
  // LU, and its gate and the low and high ends of the range, in LUFS.
  double range() const;
  double range_threshold() const;
  double range_low() const;
  double range_high() const;
  // Largest absolute sample per channel.
  const std::vector<double> &sample_peaks() const { return peaks_; }
  // Samples added so far.
  int64_t samples() const { return total_; }

 private:
  struct Biquad {
    double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  };
  struct ChannelFilter {
    double s1[2] = {}, s2[2] = {};  // states of the two stages
  };
  // Loudness values above the absolute gate, in bins of 0.01 LU: how many
  // and their summed energy.
  struct Histogram {
    std::vector<double> count, energy;
    void add(double energy);
    // Energy mean of the values at or above lufs; 0 when none.
    double mean_above(double lufs) const;
  };
  void range_stats(double *threshold, double *low, double *high) const;

  int rate_ = 0;
  int step_ = 0;  // 100 ms in samples
  Biquad shelf_, highpass_;
  std::vector<double> weights_;
  std::vector<ChannelFilter> filters_;
  // Weighted energy of the last thirty 100 ms steps; a block is four steps
  // (400 ms), a short-term window thirty (3 s).
  std::vector<double> steps_;
  int64_t step_count_ = 0;
  double pending_ = 0;
  int pending_count_ = 0;
  double momentary_ = 0, short_term_ = 0;  // energies, 0 before the first
  Histogram blocks_, short_terms_;
  std::vector<double> peaks_;
  int64_t total_ = 0;
};

// Loudness of a mean weighted energy, in LUFS.
double loudness_of_energy(double energy) noexcept;
