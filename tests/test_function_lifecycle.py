"""The function objects across a second initialisation of the extension and
through the garbage collector: each body reads its own function's globals,
and a function the collector has cleared stays safe to look at."""

import json
import os
import subprocess
import sys
import textwrap

# Runs the init entry again, as a retried import does: the extension's file
# loaded under another package, so that the interpreter does not hand back
# the module it cached. The second module has a namespace of its own.
SECOND_INITIALISATION = """
    import importlib.machinery, importlib.util
    import kelvorin

    def second_initialisation():
        name = "alias.kelvorin"
        loader = importlib.machinery.ExtensionFileLoader(name, kelvorin.__file__)
        return importlib.util.module_from_spec(importlib.util.spec_from_loader(name, loader))
"""


def run_json(code):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(SECOND_INITIALISATION) + textwrap.dedent(code)],
        capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def test_bodies_read_their_own_functions_globals():
    report = run_json("""
        import json
        import numpy as np

        class Reached(Exception):
            pass

        class StandIn:
            def __init__(self, label):
                self.label = label

            def deg2rad(self, angle):
                raise Reached(self.label)

        first, second = kelvorin, second_initialisation()
        first.np, second.np = StandIn("first"), StandIn("second")
        seen = {}
        for label, module in (("first", first), ("second", second)):
            try:
                module.rotate_xml(np.zeros((4, 4)), 0.0, 0.0, 1.0, 1.0, 30.0)
            except Reached as reached:
                seen[label] = reached.args[0]
        print(json.dumps({
            "seen": seen,
            "globals": [first.rotate_xml.__globals__ is vars(first),
                        second.rotate_xml.__globals__ is vars(second)],
        }))
    """)
    assert report["globals"] == [True, True]
    assert report["seen"] == {"first": "first", "second": "second"}


def test_a_cleared_function_keeps_string_names():
    # The first module's functions become cyclic garbage (their globals hold
    # them) once the second initialisation has replaced the interpreter's
    # records of the first. A list in a cycle of its own holds rotate_xml past
    # the collector's clearing of it, and then drops a code object whose weak
    # reference callback finds the cleared function among the live objects.
    report = run_json("""
        import gc, json, sys, weakref

        function_type = type(kelvorin.rotate_xml)
        second = second_initialisation()
        live = {id(getattr(second, name)) for name in ("rotate_image", "rotate_xml", "rotate_dataset")}
        seen = []

        def look(_):
            for obj in gc.get_objects():
                if type(obj) is function_type and id(obj) not in live:
                    entry = {"repr": repr(obj)}
                    for attribute in ("__name__", "__qualname__"):
                        entry[attribute] = getattr(obj, attribute)
                    try:
                        obj(1, 2, 3)
                    except SystemError as error:
                        entry["call"] = str(error)
                    seen.append(entry)

        code = compile("pass", "probe", "exec")
        holder = [kelvorin.rotate_xml, code]
        holder.append(holder)
        probe = weakref.ref(code, look)
        del code, holder
        del sys.modules["kelvorin"], kelvorin
        gc.collect()
        print(json.dumps(seen))
    """)
    assert report, "the cleared function was not reached"
    for entry in report:
        assert entry["__name__"] == entry["__qualname__"] == ""
        assert entry["repr"].startswith("<function  at ")
        assert entry["call"] == "kelvorin function cleared by the garbage collector"
