"""Leaves a sleeper running that carries no mark of the program that started its command, and writes its
process id to a file:
  mark_hiding.py popen FILE   starts it without any environment, in a session of its own, and ends
  mark_hiding.py erase FILE   erases its own environment in memory, then sleeps itself
  mark_hiding.py leave FILE   first moves itself into the control group above its own, then as popen
  mark_hiding.py clone-into FILE  starts it without any environment straight into the control group above
                              its own (clone3), or as popen where that call is refused, and ends
"""
import ctypes
import os
import subprocess
import sys
import time


def group_above():
    """The control group above this process's own, as a folder; None without a cgroup2 mount."""
    own = next(line[3:].strip() for line in open("/proc/self/cgroup") if line.startswith("0::"))
    for line in open("/proc/self/mountinfo"):
        left, _, right = line.partition(" - ")
        if right.startswith("cgroup2 "):
            return left.split()[4] + os.path.dirname(own)
    return None


def clone_into(folder):
    """Starts the sleeper in the control group `folder`; its id, or None when the call is refused."""
    fields = ("flags", "pidfd", "child_tid", "parent_tid", "exit_signal", "stack", "stack_size", "tls",
              "set_tid", "set_tid_size", "cgroup")

    class CloneArgs(ctypes.Structure):
        _fields_ = [(name, ctypes.c_uint64) for name in fields]

    clone_into_cgroup, sigchld = 0x200000000, 17
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    args = CloneArgs(flags=clone_into_cgroup, exit_signal=sigchld, cgroup=fd)
    libc = ctypes.CDLL(None, use_errno=True)
    pid = libc.syscall(435, ctypes.byref(args), ctypes.c_size_t(ctypes.sizeof(args)))
    if pid == 0:
        os.execve("/bin/sleep", ["sleep", "300"], {})
    os.close(fd)
    return pid if pid > 0 else None


how, path = sys.argv[1], sys.argv[2]
pid = None
if how == "leave" and group_above():
    try:
        with open(group_above() + "/cgroup.procs", "w") as procs:
            procs.write(str(os.getpid()))
    except OSError:
        pass
if how == "clone-into" and group_above():
    pid = clone_into(group_above())
if how == "erase":
    # Fields 50 and 51 of the stat line: where the environment lies in memory.
    fields = open("/proc/self/stat").read().rsplit(")", 1)[1].split()
    start, end = int(fields[47]), int(fields[48])
    with open("/proc/self/mem", "r+b", buffering=0) as mem:
        mem.seek(start)
        mem.write(bytes(end - start))
    pid = os.getpid()
elif pid is None:
    child = subprocess.Popen(["/bin/sleep", "300"], env={}, start_new_session=True,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pid = child.pid
with open(path + ".tmp", "w") as out:
    out.write(str(pid))
os.rename(path + ".tmp", path)
if how == "erase":
    time.sleep(300)
