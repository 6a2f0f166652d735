#!/usr/bin/env python3
"""Independent model of the seeded generators, used to produce the golden bit
patterns of random_test.cpp. Written from the algorithm's description only, in
plain Python floats (f64) with f32 rounding through struct.

    python3 golden_model.py            # prints the tables used by the test
"""
import math
import struct

MASK = (1 << 64) - 1
M = 0x2545F4914F6CDD1D
SEED0 = 0x9E3779B97F4A7C15
R = 3.442619855899
V = 9.91256303526217e-3


def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


def f32_bits(x):
    return struct.unpack('<I', struct.pack('<f', x))[0]


def f64_bits(x):
    return struct.unpack('<Q', struct.pack('<d', x))[0]


class Gen:
    def __init__(self, seed):
        self.s = seed if seed != 0 else SEED0

    def step(self):
        s = self.s
        s ^= s >> 12
        s ^= (s << 25) & MASK
        s ^= s >> 27
        self.s = s
        return (s * M) & MASK


def unit(x):
    return (x >> 11) * 2.0 ** -53


def low32_signed(x):
    a = x & 0xFFFFFFFF
    return a - (1 << 32) if a >= 1 << 31 else a


def dens(x):
    return math.exp((x * -0.5) * x)


def tables():
    k = [0] * 128
    w = [0.0] * 128
    f = [0.0] * 128
    q = V / dens(R)
    k[0] = int((R / q) * 2.0 ** 31)
    k[1] = 0
    w[0] = q / 2.0 ** 31
    w[127] = R / 2.0 ** 31
    f[0] = 1.0
    f[127] = dens(R)
    xn = R
    for i in range(126, 0, -1):
        xi = math.sqrt(-2.0 * math.log(dens(xn) + V / xn))
        k[i + 1] = int((xi / xn) * 2.0 ** 31)
        f[i] = dens(xi)
        w[i] = xi * 2.0 ** -31
        xn = xi
    return k, w, f


K, W, F = tables()


def normal(g, path=None):
    while True:
        x = g.step()
        a = low32_signed(x)
        i = a & 127
        m = abs(a)
        if m < K[i]:
            if path is not None: path.append('fast')
            return a * W[i]
        if i == 0:
            while True:
                t = math.log(unit(g.step())) / (-R)
                l = math.log(unit(g.step()))
                if (-l) - l >= t * t:
                    if path is not None: path.append('tail')
                    return R + t if a > 0 else -R - t
        xx = a * W[i]
        u = unit(g.step())
        y = (F[i - 1] - F[i]) * u + F[i]
        if dens(xx) > y:
            if path is not None: path.append('wedge')
            return xx


def uniform_seq(seed, n, low, high):
    g = Gen(seed)
    low, high = f32(low), f32(high)
    span = f32(high - low)
    out, redraws = [], 0
    while len(out) < n:
        u = f32(unit(g.step()))
        t = f32(f32(u * span) + low)
        if t < high:
            out.append(t)
        else:
            redraws += 1
    return out, redraws


def normal_seq(seed, n, mean, sd, path=None):
    g = Gen(seed)
    mean, sd = f32(mean), f32(sd)
    return [f32(f32(f32(normal(g, path)) * sd) + mean) for _ in range(n)]


def hexlist(xs):
    return ', '.join('0x%08X' % f32_bits(x) for x in xs)


if __name__ == '__main__':
    g = Gen(1)
    print('xorshift seed 1:', hex(g.step()), hex(g.step()))
    print('k[0], k[1], k[2], k[127] =', K[0], K[1], K[2], K[127])
    print('w[0] bits %016X  w[127] bits %016X  f[127] bits %016X' % (f64_bits(W[0]), f64_bits(W[127]), f64_bits(F[127])))
    for seed in (42, 0, 7):
        vals, _ = uniform_seq(seed, 6, 0.0, 1.0)
        print('uniform [0,1) seed %d:' % seed, vals, hexlist(vals))
    vals, _ = uniform_seq(5, 4, -2.5, 7.25)
    print('uniform [-2.5,7.25) seed 5:', vals, hexlist(vals))
    # A narrow interval whose draws often round up to `high` and are drawn again.
    lo, hi = 1.0, f32(1.0000001)
    vals, redraws = uniform_seq(3, 8, lo, hi)
    print('uniform [1, 1.0000001) seed 3: redraws', redraws, hexlist(vals))
    for seed in (42, 0):
        vals = normal_seq(seed, 8, 0.0, 1.0)
        print('normal (0,1) seed %d:' % seed, vals, hexlist(vals))
    vals = normal_seq(9, 4, 10.0, 0.5)
    print('normal (10, 0.5) seed 9:', vals, hexlist(vals))
    # First seed whose first sample comes from the tail, and one from a wedge.
    found = {}
    for seed in range(1, 1000000):
        p = []
        z = normal(Gen(seed), p)
        if p[0] not in found:
            found[p[0]] = (seed, z)
        if len(found) == 3:
            break
    for kind, (seed, z) in sorted(found.items()):
        print('first %s seed: %d  z=%r  f32 bits 0x%08X' % (kind, seed, z, f32_bits(f32(z))))
