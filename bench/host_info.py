"""What the benchmarks print about the machine they ran on."""


def cpu_info():
    """The processor's model name and its vector-arithmetic flags (avx*, fma, amx*)."""
    model, flags = "?", ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name") and model == "?":
                model = line.split(":", 1)[1].strip()
            if line.startswith("flags") and not flags:
                flags = " ".join(x for x in line.split(":", 1)[1].split() if x.startswith(("avx", "fma", "amx")))
    return model, flags


def load_average():
    """The 1, 5 and 15 minute load averages as printed by uptime."""
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])
