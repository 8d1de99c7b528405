// objc_msgSend and objc_msgSend_stret for the test runtime (System V x86_64).
//
// Both save every register that can carry an argument (rdi, rsi, rdx, rcx, r8, r9, rax for
// variadic calls, xmm0-xmm7), ask the runtime for the receiver's method, restore the registers
// and jump to the method, so it runs as if called directly: stack arguments and the return
// address are untouched.
//
//   IMP objc_double_lookup(id receiver, SEL selector, int stret)
//
// objc_msgSend:        rdi = receiver, rsi = selector
// objc_msgSend_stret:  rdi = result memory, rsi = receiver, rdx = selector

        .text

.macro SAVE_ARGUMENTS
        // On entry rsp is 8 modulo 16; 184 bytes bring it to a 16-byte boundary for the call.
        subq    $184, %rsp
        .cfi_adjust_cfa_offset 184
        movdqa  %xmm0, 0(%rsp)
        movdqa  %xmm1, 16(%rsp)
        movdqa  %xmm2, 32(%rsp)
        movdqa  %xmm3, 48(%rsp)
        movdqa  %xmm4, 64(%rsp)
        movdqa  %xmm5, 80(%rsp)
        movdqa  %xmm6, 96(%rsp)
        movdqa  %xmm7, 112(%rsp)
        movq    %rdi, 128(%rsp)
        movq    %rsi, 136(%rsp)
        movq    %rdx, 144(%rsp)
        movq    %rcx, 152(%rsp)
        movq    %r8, 160(%rsp)
        movq    %r9, 168(%rsp)
        movq    %rax, 176(%rsp)
.endm

.macro RESTORE_ARGUMENTS_AND_JUMP
        movq    %rax, %r11
        movdqa  0(%rsp), %xmm0
        movdqa  16(%rsp), %xmm1
        movdqa  32(%rsp), %xmm2
        movdqa  48(%rsp), %xmm3
        movdqa  64(%rsp), %xmm4
        movdqa  80(%rsp), %xmm5
        movdqa  96(%rsp), %xmm6
        movdqa  112(%rsp), %xmm7
        movq    128(%rsp), %rdi
        movq    136(%rsp), %rsi
        movq    144(%rsp), %rdx
        movq    152(%rsp), %rcx
        movq    160(%rsp), %r8
        movq    168(%rsp), %r9
        movq    176(%rsp), %rax
        addq    $184, %rsp
        .cfi_adjust_cfa_offset -184
        jmpq    *%r11
.endm

        .globl  objc_msgSend
        .type   objc_msgSend, @function
objc_msgSend:
        .cfi_startproc
        SAVE_ARGUMENTS
        xorl    %edx, %edx
        call    objc_double_lookup@PLT
        RESTORE_ARGUMENTS_AND_JUMP
        .cfi_endproc
        .size   objc_msgSend, .-objc_msgSend

        .globl  objc_msgSend_stret
        .type   objc_msgSend_stret, @function
objc_msgSend_stret:
        .cfi_startproc
        SAVE_ARGUMENTS
        movq    %rsi, %rdi
        movq    %rdx, %rsi
        movl    $1, %edx
        call    objc_double_lookup@PLT
        RESTORE_ARGUMENTS_AND_JUMP
        .cfi_endproc
        .size   objc_msgSend_stret, .-objc_msgSend_stret

// A message to nil answers zero in every return register.
        .globl  objc_double_nil_method
        .type   objc_double_nil_method, @function
objc_double_nil_method:
        .cfi_startproc
        xorl    %eax, %eax
        xorl    %edx, %edx
        pxor    %xmm0, %xmm0
        pxor    %xmm1, %xmm1
        ret
        .cfi_endproc
        .size   objc_double_nil_method, .-objc_double_nil_method

// ... and through the _stret entry leaves the result memory alone.
        .globl  objc_double_nil_method_stret
        .type   objc_double_nil_method_stret, @function
objc_double_nil_method_stret:
        .cfi_startproc
        movq    %rdi, %rax
        ret
        .cfi_endproc
        .size   objc_double_nil_method_stret, .-objc_double_nil_method_stret

        .section .note.GNU-stack,"",@progbits
