"""Self time per operation in a chrome trace written by bench_mdx_nets --profile.

  /usr/bin/python3 tools/profile_summary.py PREFIX_convtdf.json [N]

Self time = an event's duration minus the events nested in it on the same thread; our
own kernels appear as snx::... next to ATen's aten::... operations.
"""
import collections
import json
import sys


def main(path, top):
    events = [e for e in json.load(open(path)) if e.get("ph") == "X"]
    events.sort(key=lambda e: (e["tid"], e["ts"], -e["dur"]))
    self_time = collections.Counter()
    total = collections.Counter()
    count = collections.Counter()
    top_level = 0.0
    stack = []
    for e in events:
        while stack and (stack[-1]["tid"] != e["tid"] or
                         stack[-1]["ts"] + stack[-1]["dur"] <= e["ts"]):
            stack.pop()
        if stack:
            self_time[stack[-1]["name"]] -= e["dur"]
        else:
            top_level += e["dur"]
        self_time[e["name"]] += e["dur"]
        total[e["name"]] += e["dur"]
        count[e["name"]] += 1
        stack.append(e)
    print("top-level total %.3f s" % (top_level / 1e6))
    for name, s in self_time.most_common(top):
        print("%-32s self %8.3f s  incl. %8.3f s  calls %d" % (name, s / 1e6, total[name] / 1e6, count[name]))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 15)
