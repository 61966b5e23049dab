"""The window's processes as the benches look at them: the process tree below lumivane, fields
of /proc/PID/status, and the reset of the peak resident size (VmHWM)."""
import os


def tree(pid):
    """pid and all its descendants."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for tid in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{tid}/children") as f:
                    todo += [int(c) for c in f.read().split()]
        except FileNotFoundError:
            pass
    return out


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return 0


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except FileNotFoundError:
        return "?"


def reset_peaks(pids):
    """Starts each process's VmHWM again from its present resident size."""
    for p in pids:
        try:
            with open(f"/proc/{p}/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass


def cpu_seconds(pids):
    """User and system CPU time the processes have used so far, in seconds (threads included)."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total / tick


def thread_cpu_seconds(pids):
    """CPU time so far per kind of thread: keyed by the process's name and the thread's name with
    its digits left out (the render threads of a software GL are "llvmpipe-0", "llvmpipe-1"...)."""
    tick = os.sysconf("SC_CLK_TCK")
    out = {}
    for p in pids:
        try:
            tids = os.listdir(f"/proc/{p}/task")
        except FileNotFoundError:
            continue
        name = comm(p)
        for t in tids:
            try:
                with open(f"/proc/{p}/task/{t}/comm") as f:
                    kind = "".join(c for c in f.read().strip() if not c.isdigit()).rstrip("-#:")
                with open(f"/proc/{p}/task/{t}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                key = f"{name}/{'main' if t == str(p) else kind}"
                out[key] = out.get(key, 0) + (int(fields[11]) + int(fields[12])) / tick
            except (OSError, IndexError, ValueError):
                pass
    return out
