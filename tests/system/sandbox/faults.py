"""Faults injected into the daemon's system calls with a seccomp filter set
up just before its exec: the kernel answers a chosen call with an error, with
no hook in the daemon itself. The filter is inherited by every process the
daemon starts; the tests that use it look only at the daemon."""

import ctypes
import errno as errnos

PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
AUDIT_ARCH_X86_64 = 0xC000003E
NR_EPOLL_CTL = 233
NR_ACCEPT4 = 288
EPOLL_CTL_ADD = 1

LD_ABS = 0x20   # BPF_LD | BPF_W | BPF_ABS
JEQ = 0x15      # BPF_JMP | BPF_JEQ | BPF_K
JGE = 0x35      # BPF_JMP | BPF_JGE | BPF_K
RET = 0x06      # BPF_RET | BPF_K
ALLOW = 0x7FFF0000
ERRNO = 0x00050000

# struct seccomp_data: nr, arch, instruction pointer, then six 64-bit
# arguments; the low half of argument i is at 16 + 8 * i.
NR, ARCH = 0, 4


def arg(i):
    return 16 + 8 * i


class _Insn(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8), ("k", ctypes.c_uint32)]


class _Prog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(_Insn))]


def _installer(program):
    insns = (_Insn * len(program))(*[_Insn(*i) for i in program])
    prog = _Prog(len(program), insns)
    libc = ctypes.CDLL(None, use_errno=True)

    def install():
        # Root holds CAP_SYS_ADMIN, so no_new_privs is not needed (and the
        # daemon must still be able to drop to other users).
        if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(prog), 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_SECCOMP)")

    install.keep = (insns, prog)
    return install


def epoll_add_fails_from(first_fd, err=errnos.ENOSPC):
    """A preexec function: EPOLL_CTL_ADD of any descriptor >= first_fd fails
    with `err`, as it does once fs.epoll.max_user_watches is used up."""
    return _installer([
        (LD_ABS, 0, 0, ARCH),
        (JEQ, 0, 6, AUDIT_ARCH_X86_64),
        (LD_ABS, 0, 0, NR),
        (JEQ, 0, 4, NR_EPOLL_CTL),
        (LD_ABS, 0, 0, arg(1)),
        (JEQ, 0, 2, EPOLL_CTL_ADD),
        (LD_ABS, 0, 0, arg(2)),
        (JGE, 1, 0, first_fd),
        (RET, 0, 0, ALLOW),
        (RET, 0, 0, ERRNO | err),
    ])


def accept4_fails(err):
    """A preexec function: every accept4 fails with `err`."""
    return _installer([
        (LD_ABS, 0, 0, ARCH),
        (JEQ, 0, 3, AUDIT_ARCH_X86_64),
        (LD_ABS, 0, 0, NR),
        (JEQ, 0, 1, NR_ACCEPT4),
        (RET, 0, 0, ERRNO | err),
        (RET, 0, 0, ALLOW),
    ])
