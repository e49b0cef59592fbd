"""Stand-ins for the Demucs package's dependencies that Debian's python3 lacks, enough for
what the benchmarks use of it (building a hybrid transformer network, saving it, loading
it from a local folder and apply_model without shifts):

  einops.rearrange     the few patterns the transformer network uses, by reshape/permute
  dora.log             fatal() and bold()
  omegaconf.OmegaConf  to_container() of a plain dict
  tqdm.tqdm            the iterable itself
  openunmix.filtering  wiener(): only for networks without complex spectrograms, not used
  julius               only for the first-generation networks' resampling, not used

  /usr/bin/python3 bench/demucs_engine/demucs_deps.py DIR     writes them into DIR

The stand-ins that are not used raise when called, so a run that needs them fails loudly.
"""

import os
import sys

FILES = {
    "einops/__init__.py": '''
import math
import re


def _groups(side):
    out = []
    for tok in re.findall(r"\\([^)]*\\)|\\S+", side):
        out.append(tok[1:-1].split() if tok.startswith("(") else [tok])
    return out


def rearrange(x, pattern, **sizes):
    lhs, rhs = (s.strip() for s in pattern.split("->"))
    left, right = _groups(lhs), _groups(rhs)
    if len(left) != x.dim():
        raise ValueError(f"rearrange: {pattern!r} does not fit a tensor of {x.dim()} dimensions")
    known = dict(sizes)
    for group, size in zip(left, x.shape):
        free = [n for n in group if n not in known]
        if len(free) > 1:
            raise ValueError(f"rearrange: cannot split {group} in {pattern!r}")
        if free:
            known[free[0]] = size // math.prod(known[n] for n in group if n in known)
    names = [n for g in left for n in g]
    x = x.reshape([known[n] for n in names])
    order = [names.index(n) for g in right for n in g]
    x = x.permute(order)
    return x.reshape([math.prod(known[n] for n in g) for g in right])
''',
    "dora/__init__.py": "",
    "dora/log.py": '''
import sys


def fatal(*args):
    print(*args, file=sys.stderr)
    sys.exit(1)


def bold(text):
    return text
''',
    "omegaconf/__init__.py": '''
class OmegaConf:
    @staticmethod
    def to_container(cfg, resolve=True):
        return dict(cfg)
''',
    "tqdm/__init__.py": '''
def tqdm(iterable, *args, **kwargs):
    return iterable
''',
    "openunmix/__init__.py": "",
    "openunmix/filtering.py": '''
def wiener(*args, **kwargs):
    raise NotImplementedError("Wiener filtering is not part of the benchmark stand-ins")
''',
    "julius/__init__.py": '''
def resample_frac(*args, **kwargs):
    raise NotImplementedError("resampling is not part of the benchmark stand-ins")
''',
}


def ensure(folder):
    """Writes the stand-ins into FOLDER (kept when already there) and returns it."""
    for rel, text in FILES.items():
        path = os.path.join(folder, rel)
        if os.path.exists(path):
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path + ".part", "w") as f:
            f.write(text.lstrip("\n"))
        os.replace(path + ".part", path)
    return folder


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    print(ensure(sys.argv[1]))
