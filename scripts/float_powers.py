#!/usr/bin/env python3
"""Prints the table kG of src/utils/float_text.cpp: for each decimal exponent e in -31..45 (what a
normal float needs), g = floor(10^e * 2^(62 - floor(log2 10^e))) + 1, a 63-bit fixed-point 10^e
rounded up, in exact integer arithmetic. Also checks the shift-and-multiply logarithms the C++
uses against exact ones over the exponents of normal floats, and that the scaled significand
fits 64 bits."""
from fractions import Fraction


def floor_log2_pow10(e):  # exact
    x = Fraction(10) ** e
    b = x.numerator.bit_length() - x.denominator.bit_length()
    while Fraction(2) ** b > x:
        b -= 1
    while Fraction(2) ** (b + 1) <= x:
        b += 1
    return b


def fast_log2_pow10(e):
    return (e * 913124641741) >> 38


def fast_log10_pow2(q):
    return (q * 661971961083) >> 41


def fast_log10_three_quarters_pow2(q):
    return (q * 661971961083 - 274743187321) >> 41


def main():
    for e in range(-31, 46):
        assert fast_log2_pow10(e) == floor_log2_pow10(e), e
    for q in range(-149, 105):  # v = c * 2^q for normal floats
        for k, x in ((fast_log10_pow2(q), Fraction(2) ** q),
                     (fast_log10_three_quarters_pow2(q), Fraction(3, 4) * Fraction(2) ** q)):
            assert Fraction(10) ** k <= x < Fraction(10) ** (k + 1), q
            assert -31 <= -k <= 45, q
            assert 26 + q + fast_log2_pow10(-k) + 33 <= 64, q  # cb << h fits
    table = []
    for e in range(-31, 46):
        g = int(Fraction(10) ** e * Fraction(2) ** (62 - fast_log2_pow10(e))) + 1
        assert 2**62 <= g < 2**63
        table.append(g)
    for i in range(0, len(table), 3):
        print("    " + " ".join(f"0x{g:016X}," for g in table[i:i + 3]))


if __name__ == "__main__":
    main()
