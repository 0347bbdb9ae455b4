// The messaging entry points of Apple's runtime, on the GNU runtime, for
// AArch64 (AAPCS64).
//
// Apple's arm64 has one entry for every return type: a result the caller
// expects in memory has its address in x8, which is not an argument
// register, and a homogeneous aggregate of up to four floats or doubles
// (CGRect) comes back in v0-v3. So each entry looks the method up with the
// GNU runtime and jumps to it with x0-x8, v0-v7 and the stack exactly as its
// caller left them, and the method sees the call as if it had been made to
// it directly.
//
//   objc_msgSend(id, SEL, ...)                receiver in x0
//   objc_msgSendSuper(objc_super*, SEL, ...)  receiver taken from the objc_super

        .text

// Saves the frame record, x0-x8 and all 128 bits of q0-q7 (a long double or
// a vector argument fills a whole register) in a 16-byte aligned frame.
.macro SAVE_ARGUMENTS
        stp     x29, x30, [sp, #-224]!
        .cfi_def_cfa_offset 224
        .cfi_offset x29, -224
        .cfi_offset x30, -216
        mov     x29, sp
        stp     x0, x1, [sp, #16]
        stp     x2, x3, [sp, #32]
        stp     x4, x5, [sp, #48]
        stp     x6, x7, [sp, #64]
        str     x8, [sp, #80]
        stp     q0, q1, [sp, #96]
        stp     q2, q3, [sp, #128]
        stp     q4, q5, [sp, #160]
        stp     q6, q7, [sp, #192]
.endm

// Restores them and leaves the frame, with the method (the look-up's result)
// in x16, the intra-procedure-call register no argument uses.
.macro RESTORE_ARGUMENTS
        mov     x16, x0
        ldp     x0, x1, [sp, #16]
        ldp     x2, x3, [sp, #32]
        ldp     x4, x5, [sp, #48]
        ldp     x6, x7, [sp, #64]
        ldr     x8, [sp, #80]
        ldp     q0, q1, [sp, #96]
        ldp     q2, q3, [sp, #128]
        ldp     q4, q5, [sp, #160]
        ldp     q6, q7, [sp, #192]
        ldp     x29, x30, [sp], #224
        .cfi_def_cfa_offset 0
        .cfi_restore x29
        .cfi_restore x30
.endm

.macro ENTRY name
        .globl  \name
        .type   \name, %function
        .p2align 4
\name:
.endm

ENTRY objc_msgSend
        .cfi_startproc
        SAVE_ARGUMENTS
        bl      objc_msg_lookup
        RESTORE_ARGUMENTS
        br      x16
        .cfi_endproc
        .size   objc_msgSend, . - objc_msgSend

// The method wants the receiver itself where the objc_super was.
ENTRY objc_msgSendSuper
        .cfi_startproc
        SAVE_ARGUMENTS
        bl      objc_msg_lookup_super
        RESTORE_ARGUMENTS
        ldr     x0, [x0]
        br      x16
        .cfi_endproc
        .size   objc_msgSendSuper, . - objc_msgSendSuper

        .section .note.GNU-stack, "", %progbits
