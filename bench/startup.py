#!/usr/bin/env python3
"""Start-up time of the windowed program: from process start to the first frame on the screen,
under a private Xvfb display. Prints every run and the median.

    python3 bench/startup.py [BUILD_DIR] [RUNS]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    program = os.path.join(build, "bin", "vantoria-setup-e2e")
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24",
                             "-nolisten", "tcp", "-noreset"], pass_fds=[write_fd],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    display = ":" + os.read(read_fd, 32).decode().strip()
    os.close(read_fd)
    work = tempfile.mkdtemp(prefix="vantoria-startup-")
    times = []
    try:
        for i in range(runs):
            env = {"SDL_RENDER_DRIVER": os.environ.get("SDL_RENDER_DRIVER", ""), "DISPLAY": display, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8",
                   "HOME": os.path.join(work, "home"),
                   "VANTORIA_SETUP_SANDBOX": os.path.join(work, "sandbox-%d" % i),
                   "VANTORIA_TEST_REPORT_FIRST_FRAME": "1"}
            start = time.monotonic_ns()
            child = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            first = None
            for line in child.stderr:
                if line.startswith("first-frame "):
                    first = int(line.split()[1])
                    break
            child.kill()
            child.wait()
            if first is None:
                print("run %d: no frame reported" % i)
                continue
            ms = (first - start) / 1e6
            times.append(ms)
            print("run %2d: %6.1f ms" % (i, ms))
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)
    if times:
        print("median start-up to first frame: %.1f ms over %d runs (target 200 ms)" %
              (statistics.median(times), len(times)))


if __name__ == "__main__":
    main()
