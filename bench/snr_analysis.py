#!/usr/bin/env python3
"""Quality checks for the command-line benchmarks; standard library only.

  snr_analysis.py snr FILE.wav FREQ_HZ [CHANNEL]
      Prints "<frames> <rate> <snr_db>": the frame count of the WAV's data
      chunk, its sample rate, and the SNR of the tone FREQ_HZ in CHANNEL
      (default 0). The exact sine (plus DC) is fitted by least squares over
      the middle 10 seconds, away from the filter's start-up and tail; SNR is
      the fitted tone's power over the residual's power.

  snr_analysis.py psnr A.y4m B.y4m [FRAME]
      Prints "<psnr_y_db> <psnr_all_db>" between frame FRAME (default 0) of
      two 4:2:0 8-bit YUV4MPEG files of equal size ("inf" when identical).

  snr_analysis.py frames FILE.y4m
      Prints the number of whole frames in a 4:2:0 8-bit YUV4MPEG file.
"""
import math
import struct
import sys
from array import array


def read_wav(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        sys.exit(f"{path}: not a RIFF/WAVE file")
    pos, fmt, payload = 12, None, None
    while pos + 8 <= len(data):
        cid = data[pos:pos + 4]
        (size,) = struct.unpack_from("<I", data, pos + 4)
        body = pos + 8
        if cid == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", data, body)
        elif cid == b"data":
            # A streamed file may leave the size unset; take what is there.
            payload = memoryview(data)[body:min(body + size, len(data))]
            break
        pos = body + size + (size & 1)
    if fmt is None or payload is None:
        sys.exit(f"{path}: missing fmt or data chunk")
    tag, channels, rate, _, block_align, bits = fmt
    if tag not in (1, 0xFFFE) or bits != 16:
        sys.exit(f"{path}: only 16-bit integer PCM is handled")
    frames = len(payload) // block_align
    samples = array("h")
    samples.frombytes(payload[:frames * block_align])
    if sys.byteorder != "little":
        samples.byteswap()
    return samples, channels, rate, frames


def tone_snr(samples, channels, channel, rate, freq, frames):
    span = min(frames, 10 * rate)
    first = (frames - span) // 2
    x = samples[(first * channels + channel):((first + span) * channels):channels]
    w = 2.0 * math.pi * freq / rate
    # Normal equations of x[n] ~ a*cos(w n) + b*sin(w n) + c.
    scc = sss = scs = sc = ss = sx = sxc = sxs = 0.0
    cos_t, sin_t = [], []
    for i in range(span):
        ph = w * (first + i)
        c, s = math.cos(ph), math.sin(ph)
        cos_t.append(c)
        sin_t.append(s)
        v = x[i]
        scc += c * c
        sss += s * s
        scs += c * s
        sc += c
        ss += s
        sx += v
        sxc += v * c
        sxs += v * s
    a, b, dc = solve3([[scc, scs, sc], [scs, sss, ss], [sc, ss, float(span)]], [sxc, sxs, sx])
    resid = 0.0
    for i in range(span):
        e = x[i] - (a * cos_t[i] + b * sin_t[i] + dc)
        resid += e * e
    signal = (a * a + b * b) / 2.0
    noise = resid / span
    return math.inf if noise == 0 else 10.0 * math.log10(signal / noise)


def solve3(m, v):
    # Gaussian elimination with partial pivoting; the system is tiny.
    rows = [m[i][:] + [v[i]] for i in range(3)]
    for col in range(3):
        piv = max(range(col, 3), key=lambda r: abs(rows[r][col]))
        rows[col], rows[piv] = rows[piv], rows[col]
        for r in range(3):
            if r != col:
                f = rows[r][col] / rows[col][col]
                rows[r] = [rows[r][k] - f * rows[col][k] for k in range(4)]
    return [rows[i][3] / rows[i][i] for i in range(3)]


def read_y4m_header(f, path):
    header = f.readline().split()
    if not header or header[0] != b"YUV4MPEG2":
        sys.exit(f"{path}: not a YUV4MPEG2 file")
    w = h = None
    for tok in header[1:]:
        if tok[:1] == b"W":
            w = int(tok[1:])
        elif tok[:1] == b"H":
            h = int(tok[1:])
        elif tok[:1] == b"C" and not tok[1:].startswith(b"420"):
            sys.exit(f"{path}: only 4:2:0 8-bit is handled")
    if w is None or h is None:
        sys.exit(f"{path}: no frame size in the header")
    return w, h, w * h + 2 * (((w + 1) // 2) * ((h + 1) // 2))


def count_y4m_frames(path):
    n = 0
    with open(path, "rb") as f:
        _, _, size = read_y4m_header(f, path)
        while f.readline().startswith(b"FRAME"):
            if len(f.read(size)) != size:
                break
            n += 1
    return n


def read_y4m_frame(path, index):
    with open(path, "rb") as f:
        w, h, size = read_y4m_header(f, path)
        for _ in range(index + 1):
            if not f.readline().startswith(b"FRAME"):
                sys.exit(f"{path}: frame {index} not found")
            pix = f.read(size)
            if len(pix) != size:
                sys.exit(f"{path}: truncated frame")
    return w, h, pix


def psnr(a, b):
    if len(a) != len(b):
        sys.exit("frame sizes differ")
    sq = sum((p - q) * (p - q) for p, q in zip(a, b))
    return math.inf if sq == 0 else 10.0 * math.log10(255.0 * 255.0 * len(a) / sq)


def main(argv):
    if len(argv) >= 3 and argv[0] == "snr":
        samples, channels, rate, frames = read_wav(argv[1])
        channel = int(argv[3]) if len(argv) > 3 else 0
        snr = tone_snr(samples, channels, channel, rate, float(argv[2]), frames)
        print(f"{frames} {rate} {snr:.2f}")
    elif len(argv) >= 3 and argv[0] == "psnr":
        index = int(argv[3]) if len(argv) > 3 else 0
        wa, ha, pa = read_y4m_frame(argv[1], index)
        wb, hb, pb = read_y4m_frame(argv[2], index)
        if (wa, ha) != (wb, hb):
            sys.exit(f"sizes differ: {wa}x{ha} vs {wb}x{hb}")
        luma = wa * ha
        print(f"{psnr(pa[:luma], pb[:luma]):.2f} {psnr(pa, pb):.2f}")
    elif len(argv) == 2 and argv[0] == "frames":
        print(count_y4m_frames(argv[1]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
