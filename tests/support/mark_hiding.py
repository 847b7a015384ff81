"""Leaves a sleeper running that carries no mark of the program that started its command, and writes its
process id to a file:
  mark_hiding.py popen FILE   starts it without any environment, in a session of its own, and ends
  mark_hiding.py erase FILE   erases its own environment in memory, then sleeps itself
"""
import os
import subprocess
import sys
import time

how, path = sys.argv[1], sys.argv[2]
if how == "popen":
    child = subprocess.Popen(["/bin/sleep", "300"], env={}, start_new_session=True,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pid = child.pid
else:
    # Fields 50 and 51 of the stat line: where the environment lies in memory.
    fields = open("/proc/self/stat").read().rsplit(")", 1)[1].split()
    start, end = int(fields[47]), int(fields[48])
    with open("/proc/self/mem", "r+b", buffering=0) as mem:
        mem.seek(start)
        mem.write(bytes(end - start))
    pid = os.getpid()
with open(path + ".tmp", "w") as out:
    out.write(str(pid))
os.rename(path + ".tmp", path)
if how != "popen":
    time.sleep(300)
