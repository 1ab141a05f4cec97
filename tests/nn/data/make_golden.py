#!/usr/bin/python3
"""Writes the golden files of the LSTM 257->32 -> Linear 32->257 -> Sigmoid
model: its weight file, 600 input frames and the outputs a textbook double-
precision evaluation gives, the recurrent state cleared every 250 frames.
All files are little-endian float32. Run by hand from this folder; CI only
reads what it writes."""

import numpy as np

SEED = 76
FRAMES = 600
CLEAR_EVERY = 250
I, H, O = 257, 32, 257

rng = np.random.default_rng(SEED)


def uniform(shape, scale):
    return rng.uniform(-scale, scale, size=shape).astype(np.float32)


# LSTM record: input weights, recurrent weights, input biases, recurrent
# biases, each for the gates i, f, g, o.
w_in = uniform((4, H, I), 1.0 / np.sqrt(I))
w_rec = uniform((4, H, H), 1.0 / np.sqrt(H))
b_in = uniform((4, H), 0.1)
b_rec = uniform((4, H), 0.1)
# Linear record: O rows of H weights, then O biases.
w_fc = uniform((O, H), 1.0 / np.sqrt(H))
b_fc = uniform((O,), 0.1)
frames = rng.uniform(0.0, 1.0, size=(FRAMES, I)).astype(np.float32)

weights = np.concatenate([w_in.ravel(), w_rec.ravel(), b_in.ravel(), b_rec.ravel(),
                          w_fc.ravel(), b_fc.ravel()]).astype('<f4')


def sigmoid(v):
    return 1.0 / (1.0 + np.exp(-v))


Wi, Wr = w_in.astype(np.float64), w_rec.astype(np.float64)
B = b_in.astype(np.float64) + b_rec.astype(np.float64)
Wf, Bf = w_fc.astype(np.float64), b_fc.astype(np.float64)
out = np.zeros((FRAMES, O))
h = np.zeros(H)
c = np.zeros(H)
for t in range(FRAMES):
    if t % CLEAR_EVERY == 0:
        h = np.zeros(H)
        c = np.zeros(H)
    x = frames[t].astype(np.float64)
    a = np.einsum('qjk,k->qj', Wi, x) + np.einsum('qjk,k->qj', Wr, h) + B
    c = c * sigmoid(a[1]) + np.tanh(a[2]) * sigmoid(a[0])
    h = np.tanh(c) * sigmoid(a[3])
    out[t] = sigmoid(Wf @ h + Bf)

weights.tofile('lstm_linear_sigmoid.bin')
frames.astype('<f4').tofile('lstm_linear_sigmoid_input.f32')
out.astype('<f4').tofile('lstm_linear_sigmoid_golden.f32')
with open('lstm_linear_sigmoid.param', 'w') as f:
    f.write('4 4\n')
    f.write('Input input 0 1 data\n')
    f.write(f'LSTM lstm 1 1 data hidden {H} {I} 1\n')
    f.write(f'Linear fc 1 1 hidden fc {H} {O}\n')
    f.write('Sigmoid mask 1 1 fc mask\n')

# Spectrogram: a seeded 1024-sample row (two tones and noise), a periodic
# Hann window of 512, frames 128 samples apart. numpy's rfft in double, the
# layer's scale (E * A^2, 1 up to rounding), magnitude and log formula.
N, HOP, LENGTH = 512, 128, 1024
srng = np.random.default_rng(81)
t = np.arange(LENGTH)
signal = (0.6 * np.sin(2 * np.pi * 440.0 * t / 16000.0)
          + 0.3 * np.sin(2 * np.pi * 3100.0 * t / 16000.0 + 0.7)
          + srng.normal(0.0, 0.05, LENGTH)).astype(np.float32)
window = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N) / N)).astype(np.float32)
S = float(np.sum(window, dtype=np.float32))
E = 1.0 / (S * S + 0.00001)
A2 = 1.0 / E
rows = []
for f in range((LENGTH - N) // HOP + 1):
    frame = signal[f * HOP:f * HOP + N].astype(np.float64) * window.astype(np.float64)
    X = np.fft.rfft(frame) * E * A2
    mag = np.sqrt(np.abs(X) ** 2 + 0.00001)
    rows.append(np.log((mag + 1.0) ** 2))
signal.astype('<f4').tofile('spectrogram_input.f32')
window.astype('<f4').tofile('spectrogram_hann512.bin')
np.array(rows).astype('<f4').tofile('spectrogram_golden.f32')
