"""The function's name cache after it is warm: every dictionary it stands in
for replaced, changed back, and the builtins a function sees."""

import builtins

import pytest

probe = pytest.importorskip("halvora._glue_probe")


def _capture():
    seen = []
    return seen, lambda *a, **k: seen.append(a)


def test_builtin_replaced_shadowed_and_restored(monkeypatch, capsys):
    probe.call_print("warm")
    probe.call_print("warm")
    assert capsys.readouterr().out == "warm!\nwarm!\n"

    # The builtin itself replaced: the cached builtin is not used again.
    seen, fake = _capture()
    monkeypatch.setattr(builtins, "print", fake)
    probe.call_print("a")
    assert seen == [("a",)]

    # A module-level name of the same name comes first.
    shadow, fake2 = _capture()
    monkeypatch.setattr(probe, "print", fake2, raising=False)
    probe.call_print("b")
    assert shadow == [("b",)] and seen == [("a",)]

    # Gone again: the builtins are looked at again.
    monkeypatch.delattr(probe, "print")
    probe.call_print("c")
    assert seen == [("a",), ("c",)]

    monkeypatch.undo()
    probe.call_print("d")
    assert capsys.readouterr().out == "d!\n"


def test_builtins_are_the_modules_own_as_for_a_python_function(capsys):
    # A function defined in the module sees the builtins it was made with,
    # whatever the calling frame runs with: the same for ours.
    seen, fake = _capture()
    src = "probe.call_print('x')\nmodule_level()\n"
    ns = {"__builtins__": {"print": fake}, "probe": probe, "module_level": _module_level_print}
    for _ in range(2):  # cold, then warm
        exec(src, ns)
    assert seen == []
    assert capsys.readouterr().out == "x!\nx!\nx!\nx!\n"


def _module_level_print():
    print("x", end="!\n")


def test_replaced_namespace_value_after_warm_cache(monkeypatch):
    assert probe.lookup_name("len") is len
    probe.names()
    probe.names()
    monkeypatch.setattr(probe, "echo", "patched")
    # names() reads echo from the namespace: a changed entry is read again.
    probe.names()
    assert probe.lookup_name("echo") == "patched"
    monkeypatch.delattr(probe, "echo")
    with pytest.raises(NameError, match="^name 'echo' is not defined$"):
        probe.names()
    monkeypatch.undo()
    probe.names()
