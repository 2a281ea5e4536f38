# Runs netferry headless and prints "TASK TOTAL CPU USER PEAK_KB": the seconds
# until the receive side logged "-- Done" (the retrieval itself), the
# seconds until the program ended (with the automatic shutdown's pause of
# one second), the CPU seconds of the whole process (user and system, then
# user alone) and its peak resident set size.
import os
import subprocess
import sys
import time

start = time.monotonic()
task = None
process = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
for line in process.stdout:
    if task is None and line.rstrip(b"\n") == b"GetActivity -- Done":
        task = time.monotonic() - start
_, status, usage = os.wait4(process.pid, 0)
total = time.monotonic() - start
if task is None or status != 0:
    sys.exit("netferry did not end its retrieval (status %d)" % status)
print("%.3f %.3f %.3f %.3f %d" % (task, total, usage.ru_utime + usage.ru_stime, usage.ru_utime, usage.ru_maxrss))
