// ISA-L's vector code may return with the upper halves of the AVX registers
// dirty; until they are cleared every SSE instruction of the caller carries a
// false dependency on them, which slows the arithmetic that follows (the
// model's assembly, a picture's row filters) two to three times on x86. Call
// after each ISA-L call whose caller goes on computing.
#pragma once

namespace design_preview {

inline void clear_upper_vector_state() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool has_avx = __builtin_cpu_supports("avx");
  if (has_avx)
    __asm__ volatile("vzeroupper" ::
                         : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                           "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
#endif
}

}  // namespace design_preview
