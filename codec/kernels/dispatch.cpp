// The kernel the codec uses, chosen once per process from the CPU's
// features (CPUID, with the operating system's consent to the wider
// registers as the compiler's runtime reports it). Nothing else chooses: no
// environment variable, file or setting.
#include "kernels.hpp"

namespace quorzan::codec::kernels {

bool supported(const Kernels& k) {
    if (&k == &SCALAR) return true;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    if (&k == avx2_kernels()) return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
    if (&k == avx512_kernels())
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
               __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("avx512ifma") &&
               __builtin_cpu_supports("avx512bitalg") &&
               __builtin_cpu_supports("bmi2");
#endif
    return false;
}

namespace {

const Kernels& best_supported() {
    if (const Kernels* k = avx512_kernels(); k && supported(*k)) return *k;
    if (const Kernels* k = avx2_kernels(); k && supported(*k)) return *k;
    return SCALAR;
}

}  // namespace

const Kernels& selected() {
    static const Kernels& chosen = best_supported();
    return chosen;
}

#if !defined(__x86_64__)
const Kernels* avx2_kernels() { return nullptr; }
const Kernels* avx512_kernels() { return nullptr; }
#endif

}  // namespace quorzan::codec::kernels
