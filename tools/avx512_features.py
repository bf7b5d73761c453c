"""The AVX-512 feature names that NumPy dispatches to on this machine.

    python tools/avx512_features.py    prints them on one line, space-separated (nothing without
                                       AVX-512)

NumPy picks its floating-point kernels by CPU feature, and its AVX-512 kernels of sin and cos
differ from the C library's in the last bit. Setting NPY_DISABLE_CPU_FEATURES to these names makes
NumPy use the other kernels, so that a test run can exercise both. The list holds only features
that the machine has: NumPy warns about a name that it does not dispatch, and disabling AVX512F
alone leaves AVX512_SKX on.
"""

# The AVX-512 family among the features that NumPy 1.24 builds dispatch targets for, in the order
# NumPy lists them.
FAMILY = ("AVX512F", "AVX512CD", "AVX512_SKX", "AVX512_CLX", "AVX512_CNL", "AVX512_ICL")


def avx512_features() -> list[str]:
    from numpy.core._multiarray_umath import __cpu_features__

    return [name for name in FAMILY if __cpu_features__.get(name)]


if __name__ == "__main__":
    print(" ".join(avx512_features()))
