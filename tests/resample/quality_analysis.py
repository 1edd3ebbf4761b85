#!/usr/bin/env python3
"""Measures resampler output written by resample_quality_test.

Reads DIR/manifest.txt (one job per line: name in_rate out_rate freq amplitude
kind) and DIR/<name>.f32 (raw float32 mono output), and prints per direction:
SNR of the 997 Hz sine (least-squares sine fit), passband ripple,
the -3 dB point, and the rejection of the 23 kHz alias/image. Exit status 0
when every figure meets the limits given on the command line, 1 otherwise;
77 when numpy is missing (the test then skips).
"""
import sys

try:
    import numpy as np
except ImportError:
    sys.exit(77)


def fit(y, rate, freq):
    """Least-squares fit of a sine at freq plus DC; returns amplitude and residual."""
    t = np.arange(len(y)) / rate
    a = np.column_stack([np.sin(2 * np.pi * freq * t), np.cos(2 * np.pi * freq * t), np.ones_like(t)])
    coef, *_ = np.linalg.lstsq(a, y, rcond=None)
    resid = y - a @ coef
    return float(np.hypot(coef[0], coef[1])), resid


def trimmed(name, directory):
    y = np.fromfile(f"{directory}/{name}.f32", dtype=np.float32).astype(np.float64)
    edge = 2000  # start-up and flush transients
    return y[edge:-edge]


def main():
    directory = sys.argv[1]
    limits = dict(arg.split("=") for arg in sys.argv[2:])
    jobs = {}
    for line in open(f"{directory}/manifest.txt"):
        name, in_rate, out_rate, freq, amp, kind = line.split()
        jobs.setdefault((int(in_rate), int(out_rate)), []).append((name, float(freq), float(amp), kind))
    ok = True
    for (in_rate, out_rate), items in sorted(jobs.items()):
        tag = f"{in_rate}->{out_rate}"
        gains = []
        snr = rejection = None
        for name, freq, amp, kind in items:
            y = trimmed(name, directory)
            if kind == "sine":
                a, resid = fit(y, out_rate, freq)
                snr = 10 * np.log10((a * a / 2) / np.mean(resid ** 2))
            elif kind == "tone":
                a, _ = fit(y, out_rate, freq)
                gains.append((freq, 20 * np.log10(a / amp)))
            elif kind == "alias":
                # The tone itself (downsampling: beyond the output band) or
                # its image (upsampling): what lands at the mirrored frequency.
                mirror = (out_rate - freq) if freq > out_rate / 2 else (in_rate - freq)
                a, _ = fit(y, out_rate, mirror)
                rejection = -20 * np.log10(max(a, 1e-12) / amp)
        gains.sort()
        def ripple_to(top):
            band = [g for f, g in gains if f <= top]
            return max(band) - min(band)
        ripple = ripple_to(15000)
        minus3 = None
        for (f0, g0), (f1, g1) in zip(gains, gains[1:]):
            if g0 > -3 >= g1:
                minus3 = f0 + (f1 - f0) * (-3 - g0) / (g1 - g0)
                break
        print(f"{tag}: SNR(997 Hz) {snr:.1f} dB, passband ripple {ripple:.4f} dB up to 15 kHz, "
              f"{ripple_to(18000):.3f} dB up to 18 kHz, {ripple_to(20000):.3f} dB up to 20 kHz, "
              f"-3 dB at {minus3:.0f} Hz, 23 kHz alias/image rejection {rejection:.1f} dB")
        print("  gain (dB) by frequency: " + ", ".join(f"{f:.0f}:{g:.3f}" for f, g in gains))
        if snr < float(limits.get("snr", 0)):
            ok = False
        if ripple > float(limits.get("ripple", 99)):
            ok = False
        if rejection < float(limits.get("rejection", 0)):
            ok = False
        if minus3 is None or minus3 < float(limits.get("minus3", 0)):
            ok = False
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
