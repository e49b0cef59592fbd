#!/usr/bin/python3
"""Writes the weight-container fixtures of tests/io (test_torch_container*.cpp).

Run with Debian's interpreter, which has python3-torch:
    /usr/bin/python3 tools/make_container_fixtures.py [out_dir]

Each fixture is written by torch.save (or, for the crafted hostile ones, by pickle and
zipfile directly). expected.json describes what the reader must return for every good
fixture: the value tree as the reader models it (dicts in order, inert objects with
their module.name, args, state, items), with tensors given by dtype, shape, stride,
storage offset, storage identity and their bytes in row-major order.
"""

import argparse
import collections
import copyreg
import gzip
import io
import json
import os
import pickle
import sys
import types
import zipfile

import torch

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures",
                   "torch_container")


# ---- classes of foreign packages, as checkpoints hold them ----------------------------
def make_module(name):
    parts = name.split(".")
    for i in range(1, len(parts) + 1):
        full = ".".join(parts[:i])
        if full not in sys.modules:
            sys.modules[full] = types.ModuleType(full)
            if i > 1:
                setattr(sys.modules[".".join(parts[:i - 1])], parts[i - 1], sys.modules[full])
    return sys.modules[name]


trainer = make_module("trainkit.utilities.parsing")


class AttributeDict(dict):
    """A training framework's dict subclass for hyper-parameters."""


AttributeDict.__module__ = trainer.__name__
trainer.AttributeDict = AttributeDict

callbacks = make_module("trainkit.callbacks.checkpoint")


class ModelCheckpoint:
    def __init__(self):
        self.monitor = "val_loss"
        self.best_model_score = torch.tensor(0.125)
        self.save_top_k = 3


ModelCheckpoint.__module__ = callbacks.__name__
callbacks.ModelCheckpoint = ModelCheckpoint

sepnet = make_module("sepnet.model")


class Separator(torch.nn.Module):
    def __init__(self, channels=4):
        super().__init__()
        self.conv = torch.nn.Conv1d(2, channels, 3)


Separator.__module__ = sepnet.__name__
sepnet.Separator = Separator


class Hostile:
    """Runs a command when Python's pickle loads it."""

    def __init__(self, command):
        self.command = command

    def __reduce__(self):
        return (os.system, (self.command,))


# ---- the value model ---------------------------------------------------------------
DTYPES = {
    torch.float32: "float32", torch.float16: "float16", torch.bfloat16: "bfloat16",
    torch.float64: "float64", torch.int64: "int64", torch.int32: "int32",
    torch.int16: "int16", torch.int8: "int8", torch.uint8: "uint8", torch.bool: "bool",
}


def tensor_bytes(t):
    flat = t.detach().contiguous().reshape(-1)
    if flat.dtype == torch.bool:
        flat = flat.to(torch.uint8)
    return flat.view(torch.uint8).numpy().tobytes().hex() if flat.numel() else ""


class Describer:
    """Maps Python objects onto the reader's value model, following pickle's rules."""

    def __init__(self, protocol):
        self.protocol = protocol
        self.storages = {}

    def storage_id(self, t):
        ptr = t.storage().data_ptr()
        return self.storages.setdefault(ptr, len(self.storages))

    def __call__(self, o):
        d = self
        if o is None or isinstance(o, (bool, str)):
            return o
        if isinstance(o, int):
            if -2**63 <= o < 2**63:
                return {"int": str(o)}
            n = (o.bit_length() + 8) // 8
            return {"object": "builtins.int", "args": [{"bytes": o.to_bytes(n, "little", signed=True).hex()}]}
        if isinstance(o, float):
            return {"float": o.hex()}
        if isinstance(o, (bytes, bytearray)):
            return {"bytes": bytes(o).hex()}
        if isinstance(o, torch.Tensor):
            return {"tensor": {
                "dtype": DTYPES[o.dtype], "shape": list(o.shape), "stride": list(o.stride()),
                "offset": o.storage_offset(), "storage": d.storage_id(o), "data": tensor_bytes(o)}}
        if isinstance(o, (dict, collections.OrderedDict)) and type(o) in (dict, collections.OrderedDict):
            return {"dict": [[d(k), d(v)] for k, v in o.items()]}
        if type(o) is list:
            return {"list": [d(x) for x in o]}
        if type(o) is tuple or type(o) is torch.Size:
            return {"tuple": [d(x) for x in o]}
        if type(o) in (set, frozenset):
            return {"object": "builtins." + type(o).__name__, "items": [d(x) for x in o]}
        if isinstance(o, type) or isinstance(o, (types.FunctionType, types.BuiltinFunctionType)):
            return {"global": o.__module__ + "." + o.__qualname__}
        if isinstance(o, torch.dtype):
            return {"global": "torch." + str(o).split(".")[1]}
        rv = o.__reduce_ex__(self.protocol)
        func, args = rv[0], rv[1]
        state = rv[2] if len(rv) > 2 else None
        listitems = list(rv[3]) if len(rv) > 3 and rv[3] is not None else []
        dictitems = list(rv[4]) if len(rv) > 4 and rv[4] is not None else []
        if func is copyreg.__newobj__:
            cls, args = args[0], args[1:]
        else:
            cls = func
        out = {"object": cls.__module__ + "." + cls.__qualname__, "args": [d(a) for a in args]}
        if cls.__module__ == "posix":
            out["object"] = "posix." + cls.__name__
        out["state"] = [d(state)] if state is not None else []
        out["items"] = [d(x) for x in listitems]
        out["set_items"] = [[d(k), d(v)] for k, v in dictitems]
        return out


# ---- contents ------------------------------------------------------------------------
def state_dict():
    g = torch.Generator().manual_seed(5)
    base = torch.arange(24, dtype=torch.float32).reshape(4, 6)
    sd = collections.OrderedDict()
    sd["float32"] = torch.randn(2, 3, generator=g)
    sd["float16"] = torch.randn(3, 2, generator=g).half()
    sd["bfloat16"] = torch.randn(5, generator=g).bfloat16()
    sd["float64"] = torch.randn(2, 2, generator=g).double()
    sd["int64"] = torch.tensor([-(2**40), 0, 7, 2**62])
    sd["int32"] = torch.tensor([[-5, 6], [2**31 - 1, -(2**31)]], dtype=torch.int32)
    sd["int8"] = torch.tensor([-128, -1, 0, 127], dtype=torch.int8)
    sd["uint8"] = torch.tensor([0, 1, 200, 255], dtype=torch.uint8)
    sd["bool"] = torch.tensor([True, False, True])
    sd["scalar"] = torch.tensor(3.5)
    sd["empty"] = torch.zeros(0, 3)
    sd["transposed"] = base.t()                 # non-contiguous view
    sd["window"] = base[1:3, 2:5]               # view with a storage offset
    sd["base"] = base                           # shares its storage with the two views
    sd["strided"] = torch.arange(10, dtype=torch.int16)[::3]
    sd["param"] = torch.nn.Parameter(torch.ones(2, 2) * 0.5)
    sd["fp16_conv.weight"] = torch.randn(4, 2, 3, generator=g).half()
    return sd


def module_state_dict():
    torch.manual_seed(1)
    net = torch.nn.Sequential(torch.nn.Conv1d(2, 3, 3), torch.nn.BatchNorm1d(3))
    return net.state_dict()   # has _metadata and num_batches_tracked


def values():
    return {
        "none": None, "true": True, "false": False,
        "small": 7, "neg": -3, "i16": 40000, "i32": -(2**31), "i64": 2**62 + 5,
        "big": 2**70 + 1, "negbig": -(2**65),
        "float": 0.1, "inf": float("inf"), "str": "naïve ☃ text", "empty_str": "",
        "bytes": b"\x00\x01\xfe\xff", "bytearray": bytearray(b"ab"),
        "list": [1, [2, [3]], (4,)], "tuple1": (1,), "tuple2": (1, 2), "tuple3": (1, 2, 3),
        "tuple4": (1, 2, 3, 4), "empty_tuple": (), "set": {3}, "frozenset": frozenset({"a"}),
        "shared": [[1, 2]] * 2, "dtype": torch.float16, "size": torch.Size([2, 3]),
        7: "int key", (1, 2): "tuple key",
        "long_text": "x" * 300, "tensor": torch.arange(6, dtype=torch.int32).reshape(2, 3),
    }


def checkpoint():
    hp = AttributeDict(dim_c=4, dim_f=2048, dim_t=256, n_fft=6144, hop_length=1024,
                       target_name="vocals", lr=0.0001, num_blocks=11)
    torch.manual_seed(2)
    sd = collections.OrderedDict()
    sd["first_conv.0.weight"] = torch.randn(3, 4, 1, 1)
    sd["first_conv.1.weight"] = torch.ones(3)
    sd["first_conv.1.num_batches_tracked"] = torch.tensor(17)
    sd["window"] = torch.hann_window(8)
    exp = torch.zeros(3)
    return {
        "epoch": 12, "global_step": 3400, "trainkit_version": "1.9.4",
        "state_dict": sd,
        "callbacks": {"ModelCheckpoint{'monitor': 'val_loss'}": ModelCheckpoint()},
        "optimizer_states": [{"state": {0: {"step": torch.tensor(5.0), "exp_avg": exp}},
                              "param_groups": [{"lr": 0.0001, "betas": (0.9, 0.999),
                                                "params": [0, 1, 2, 3]}]}],
        "lr_schedulers": [],
        "hyper_parameters": hp,
    }


def package():
    torch.manual_seed(3)
    model = Separator()
    return {
        "klass": Separator,
        "args": (4,),
        "kwargs": {"sources": ["drums", "bass", "other", "vocals"], "audio_channels": 2,
                   "samplerate": 44100, "segment": 7.8},
        "state": model.state_dict(),
        "training_args": types.SimpleNamespace(epochs=360, lr=3e-4),
    }


def whole_model():
    torch.manual_seed(4)
    return torch.nn.Sequential(torch.nn.Conv1d(2, 2, 3), torch.nn.ReLU())


# ---- crafted containers -------------------------------------------------------------
class FakeStorage:
    def __init__(self, key, storage_type, numel, view=None):
        self.key, self.storage_type, self.numel, self.view = key, storage_type, numel, view


class FakeTensor:
    def __init__(self, storage, offset, size, stride):
        self.args = (storage, offset, tuple(size), tuple(stride), False, collections.OrderedDict())

    def __reduce__(self):
        return (torch._utils._rebuild_tensor_v2, self.args)


def crafted_pickle(obj, protocol=2, legacy=False):
    buf = io.BytesIO()
    p = pickle.Pickler(buf, protocol=protocol)

    def pid(o):
        if isinstance(o, FakeStorage):
            if legacy:
                return ("storage", o.storage_type, o.key, "cpu", o.numel, o.view)
            return ("storage", o.storage_type, o.key, "cpu", o.numel)
        return None

    p.persistent_id = pid
    p.dump(obj)
    return buf.getvalue()


def zip_info(name, method=zipfile.ZIP_STORED):
    info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))  # reproducible files
    info.compress_type = method
    return info


def crafted_zip(path, data_pkl, storages, root="archive"):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(zip_info(root + "/data.pkl"), data_pkl)
        for key, raw in storages.items():
            z.writestr(zip_info(root + "/data/" + key), raw)
        z.writestr(zip_info(root + "/version"), "3\n")


def crafted_legacy(path, data_pkl, storages, keys=None):
    """storages: key -> (numel written in the header, raw bytes)."""
    with open(path, "wb") as f:
        for x in (0x1950a86a20f9469cfc6c, 1001,
                  dict(protocol_version=1001, little_endian=True,
                       type_sizes=dict(short=2, int=4, long=4))):
            pickle.dump(x, f, protocol=2)
        f.write(data_pkl)
        pickle.dump(list(storages) if keys is None else keys, f, protocol=2)
        for key, (numel, raw) in storages.items():
            f.write(numel.to_bytes(8, "little"))
            f.write(raw)


def write_crafted(out):
    four = torch.arange(4, dtype=torch.float32).numpy().tobytes()
    st = lambda n: FakeStorage("0", torch.FloatStorage, n)

    # a storage claiming far more elements than the file holds
    crafted_zip(os.path.join(out, "bad_huge_storage.pth"),
                crafted_pickle({"w": FakeTensor(st(1 << 40), 0, [1 << 40], [1])}), {"0": four})
    # the storage entry is shorter than the pickle claims
    crafted_zip(os.path.join(out, "bad_short_storage.pth"),
                crafted_pickle({"w": FakeTensor(st(8), 0, [8], [1])}), {"0": four})
    # a view reaching past the end of its storage
    crafted_zip(os.path.join(out, "bad_view.pth"),
                crafted_pickle({"w": FakeTensor(st(4), 2, [2, 2], [2, 1])}), {"0": four})
    # the storage entry is missing
    crafted_zip(os.path.join(out, "bad_missing_storage.pth"),
                crafted_pickle({"w": FakeTensor(st(4), 0, [4], [1])}), {})
    # legacy: a storage larger than the rest of the file
    crafted_legacy(os.path.join(out, "bad_legacy_huge.pth"),
                   crafted_pickle({"w": FakeTensor(st(1 << 36), 0, [4], [1])}, legacy=True),
                   {"0": (1 << 36, four)})
    # legacy: the header of the storage disagrees with the pickle
    crafted_legacy(os.path.join(out, "bad_legacy_count.pth"),
                   crafted_pickle({"w": FakeTensor(st(4), 0, [4], [1])}, legacy=True),
                   {"0": (3, four)})
    # a list that contains itself
    selfref = []
    selfref.append(selfref)
    crafted_zip(os.path.join(out, "bad_cycle.pth"), crafted_pickle({"x": selfref}), {})
    # nesting deeper than the reader's limit of 1000
    deep = b"\x80\x02" + b"(" * 1500 + b"]" + b"l" * 1500 + b"."
    crafted_zip(os.path.join(out, "bad_deep.pth"), deep, {})
    # an opcode that does not exist
    crafted_zip(os.path.join(out, "bad_opcode.pth"), b"\x80\x02}q\x00\xff.", {})
    # a string whose length runs past the end of the pickle
    crafted_zip(os.path.join(out, "bad_length.pth"), b"\x80\x02X\xff\xff\xff\x7fabc.", {})
    # a deflated storage entry far longer than its storage (4 floats, then 8 MiB of zeros):
    # a reader must inflate only the 16 bytes the tensor needs
    with zipfile.ZipFile(os.path.join(out, "long_deflated_entry.pth"), "w") as z:
        z.writestr(zip_info("archive/data.pkl", zipfile.ZIP_DEFLATED),
                   crafted_pickle({"w": FakeTensor(st(4), 0, [4], [1])}))
        z.writestr(zip_info("archive/data/0", zipfile.ZIP_DEFLATED), four + bytes(8 << 20))
        z.writestr(zip_info("archive/version"), "3\n")
    # zip without data.pkl
    with zipfile.ZipFile(os.path.join(out, "bad_no_pickle.pth"), "w") as z:
        z.writestr(zip_info("archive/version"), "3\n")
    # not a container at all
    with open(os.path.join(out, "bad_text.pth"), "wb") as f:
        f.write(b"this is a text file, not weights\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out", nargs="?", default=OUT)
    out = os.path.abspath(ap.parse_args().out)
    os.makedirs(out, exist_ok=True)
    expected = {}

    def save(name, obj, protocol=2, legacy=False, gz=False):
        path = os.path.join(out, name)
        buf = io.BytesIO()
        torch.save(obj, buf, pickle_protocol=protocol, _use_new_zipfile_serialization=not legacy)
        raw = buf.getvalue()
        if gz:
            raw = gzip.compress(raw, mtime=0)
        with open(path, "wb") as f:
            f.write(raw)
        expected[name] = Describer(protocol)(obj)

    sd = state_dict()
    save("state_dict_zip.pth", sd)
    save("state_dict_legacy.pth", sd, legacy=True)
    save("state_dict_zip.pth.gz", sd, gz=True)
    # the same archive repacked by another zip tool, with deflated entries
    src = zipfile.ZipFile(os.path.join(out, "state_dict_zip.pth"))
    with zipfile.ZipFile(os.path.join(out, "state_dict_deflated.pth"), "w") as dst:
        for info in src.infolist():
            dst.writestr(zip_info(info.filename, zipfile.ZIP_DEFLATED), src.read(info.filename))
    expected["state_dict_deflated.pth"] = expected["state_dict_zip.pth"]
    save("module_state_dict.pth", module_state_dict())
    for p in (2, 3, 4, 5):
        save(f"values_p{p}.pth", values(), protocol=p)
        save(f"values_legacy_p{p}.pth", values(), protocol=p, legacy=True)
    save("checkpoint.ckpt", checkpoint())
    save("package.th", package())
    save("whole_model_legacy.th.gz", whole_model(), legacy=True, gz=True)
    save("hostile.pth", {"payload": Hostile("touch hostile_pickle_ran")})
    save("hostile_legacy.pth", {"payload": Hostile("touch hostile_pickle_ran")}, legacy=True)
    write_crafted(out)
    # storages above 2 MB take another allocation path; a repeating pattern keeps the
    # compressed file small. Checked by formula in the test, not in expected.json.
    big = torch.arange(256, dtype=torch.float32).repeat(3072)
    with open(os.path.join(out, "large_storage.pth.gz"), "wb") as f:
        buf = io.BytesIO()
        torch.save({"big": big[1:]}, buf)
        f.write(gzip.compress(buf.getvalue(), compresslevel=9, mtime=0))

    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump(expected, f, indent=1, ensure_ascii=True)
        f.write("\n")
    total = sum(os.path.getsize(os.path.join(out, n)) for n in os.listdir(out))
    print(f"wrote {len(os.listdir(out))} files, {total} bytes, to {out}")


if __name__ == "__main__":
    main()
