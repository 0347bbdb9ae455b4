// The messaging entry points of Apple's runtime, on the GNU runtime, for
// x86-64 System V.
//
// Each entry looks the method up with the GNU runtime and then jumps to it
// with every argument register and the stack exactly as its caller left
// them, so the method sees the call as if it had been made to it directly.
// A caller that picked the wrong entry for the method's return type hands
// the look-up the wrong registers and fails here as it would on a Mac.
//
//   objc_msgSend(id, SEL, ...)                    receiver in rdi
//   objc_msgSend_fpret(id, SEL, ...)              same; x87 results pass through
//   objc_msgSend_stret(void*, id, SEL, ...)       result address in rdi, receiver in rsi
//   objc_msgSendSuper(objc_super*, SEL, ...)      receiver taken from the objc_super
//   objc_msgSendSuper_stret(void*, objc_super*, SEL, ...)

        .text

// Saves the six integer argument registers, rax (the vector register count of
// a variadic call) and xmm0-xmm7 in a frame that keeps the stack 16-byte
// aligned for the call into the runtime.
.macro SAVE_ARGUMENTS
        pushq   %rbp
        .cfi_def_cfa_offset 16
        .cfi_offset %rbp, -16
        movq    %rsp, %rbp
        .cfi_def_cfa_register %rbp
        subq    $192, %rsp
        movq    %rdi, 0(%rsp)
        movq    %rsi, 8(%rsp)
        movq    %rdx, 16(%rsp)
        movq    %rcx, 24(%rsp)
        movq    %r8, 32(%rsp)
        movq    %r9, 40(%rsp)
        movq    %rax, 48(%rsp)
        movdqa  %xmm0, 64(%rsp)
        movdqa  %xmm1, 80(%rsp)
        movdqa  %xmm2, 96(%rsp)
        movdqa  %xmm3, 112(%rsp)
        movdqa  %xmm4, 128(%rsp)
        movdqa  %xmm5, 144(%rsp)
        movdqa  %xmm6, 160(%rsp)
        movdqa  %xmm7, 176(%rsp)
.endm

// Restores them, leaves the frame and jumps to the method in r11 (neither
// an argument nor callee-saved register).
.macro RESTORE_ARGUMENTS_AND_JUMP
        movq    %rax, %r11
        movq    0(%rsp), %rdi
        movq    8(%rsp), %rsi
        movq    16(%rsp), %rdx
        movq    24(%rsp), %rcx
        movq    32(%rsp), %r8
        movq    40(%rsp), %r9
        movq    48(%rsp), %rax
        movdqa  64(%rsp), %xmm0
        movdqa  80(%rsp), %xmm1
        movdqa  96(%rsp), %xmm2
        movdqa  112(%rsp), %xmm3
        movdqa  128(%rsp), %xmm4
        movdqa  144(%rsp), %xmm5
        movdqa  160(%rsp), %xmm6
        movdqa  176(%rsp), %xmm7
        leave
        .cfi_def_cfa %rsp, 8
.endm

.macro ENTRY name
        .globl  \name
        .type   \name, @function
        .p2align 4
\name:
.endm

// Intel Macs return long double on the x87 stack, which no look-up touches:
// the fpret entry is the plain one under a second name.
ENTRY objc_msgSend
        .globl  objc_msgSend_fpret
        .type   objc_msgSend_fpret, @function
objc_msgSend_fpret:
        .cfi_startproc
        SAVE_ARGUMENTS
        call    objc_msg_lookup@PLT
        RESTORE_ARGUMENTS_AND_JUMP
        jmp     *%r11
        .cfi_endproc
        .size   objc_msgSend, . - objc_msgSend
        .size   objc_msgSend_fpret, . - objc_msgSend_fpret

ENTRY objc_msgSend_stret
        .cfi_startproc
        SAVE_ARGUMENTS
        movq    %rsi, %rdi
        movq    %rdx, %rsi
        call    objc_msg_lookup@PLT
        RESTORE_ARGUMENTS_AND_JUMP
        jmp     *%r11
        .cfi_endproc
        .size   objc_msgSend_stret, . - objc_msgSend_stret

// The method wants the receiver itself where the objc_super was.
ENTRY objc_msgSendSuper
        .cfi_startproc
        SAVE_ARGUMENTS
        call    objc_msg_lookup_super@PLT
        RESTORE_ARGUMENTS_AND_JUMP
        movq    (%rdi), %rdi
        jmp     *%r11
        .cfi_endproc
        .size   objc_msgSendSuper, . - objc_msgSendSuper

ENTRY objc_msgSendSuper_stret
        .cfi_startproc
        SAVE_ARGUMENTS
        movq    %rsi, %rdi
        movq    %rdx, %rsi
        call    objc_msg_lookup_super@PLT
        RESTORE_ARGUMENTS_AND_JUMP
        movq    (%rsi), %rsi
        jmp     *%r11
        .cfi_endproc
        .size   objc_msgSendSuper_stret, . - objc_msgSendSuper_stret

        .section .note.GNU-stack, "", @progbits
