import dataclasses
import gc
import inspect
import threading
import weakref

import pytest

from halvora.message.signal import signal as signal_module
from halvora.message.signal.signal import Signal, SignalInstance


class Recorder:
    def __init__(self):
        self.calls = []

    def slot(self, *args, **kwargs):
        self.calls.append((args, kwargs))


@pytest.fixture
def rec():
    return Recorder()


def test_module_namespace_and_signatures():
    names = [k for k in vars(signal_module) if not k.startswith("__")]
    assert names == ["annotations", "threading", "weakref", "Any", "Callable", "Optional",
                     "Tuple", "List", "SignalInstance", "Signal"]
    assert str(inspect.signature(Signal.connect)) == (
        "(self, slot: 'Callable[..., Any]', /, type: 'Any' = None) -> 'Any'")
    assert Signal.__get__.__annotations__["return"] == "SignalInstance | 'Signal'"
    assert SignalInstance.__init__.__annotations__["signal"] == "'Signal'"
    assert Signal.__init__.__annotations__["types"] == "type"
    s = Signal(int, str, name="n", arguments=["a", "b"])
    assert list(vars(s)) == ["_decl_types", "_name", "_kw_keys", "_per_owner_subs",
                             "_classlevel_subs", "_lock", "_runtime_check_enabled"]
    assert s._decl_types == (int, str) and s._kw_keys == {"a", "b"}
    assert isinstance(s._lock, type(threading.RLock()))
    assert isinstance(s._per_owner_subs, weakref.WeakKeyDictionary)
    with pytest.raises(TypeError):
        Signal(name="x", arguments=5)
    with pytest.raises(TypeError):
        Signal.connect(s, slot=print)


@pytest.mark.parametrize("args, kwargs, message", [
    ((True,), {}, "[Signal changed] expected 2 args, got 1"),
    ((1, "x"), {}, "[Signal changed] arg 0 expects bool, got int"),
    ((True, 5), {}, "[Signal changed] arg 1 expects str, got int"),
    ((True, "x"), {"zeta": 1, "alpha": 2, "stage": 3},
     "[Signal changed] unexpected kwargs: ['alpha', 'zeta']"),
])
def test_runtime_checks(rec, args, kwargs, message):
    s = Signal(bool, str, name="changed", arguments=["percent", "stage"])
    s.connect(rec.slot)
    with pytest.raises(TypeError) as info:
        s.emit(*args, **kwargs)
    assert str(info.value) == message
    assert rec.calls == []
    s.emit(True, "x", percent=1)
    assert rec.calls == [((True, "x"), {"percent": 1})]
    s.set_runtime_check(0)
    assert s._runtime_check_enabled is False
    s.emit(*args, **kwargs)
    assert rec.calls[-1] == (args, kwargs)


def test_checks_without_declarations(rec):
    s = Signal()
    s.connect(rec.slot)
    with pytest.raises(TypeError, match=r"^\[Signal \] expected"):
        Signal(int).emit()
    s.emit(1, "a", None, anything=1)
    Signal(object).emit(None)
    Signal(arguments=[]).emit(x=1)
    Signal(name="").connect(rec.slot)
    with pytest.raises(TypeError, match=r"^\[Signal \] arg 0 expects int, got str$"):
        Signal(int, name="").emit("no")
    with pytest.raises(TypeError):  # what isinstance says of a declared None
        Signal(None).emit(1)
    Signal((int, str)).emit("tuple of classes")
    s2 = Signal()
    seen = []

    def anything(*args, **kwargs):
        seen.append((args, kwargs))

    s2.connect(anything)
    s2.emit(self=1, owner_ref=2)
    assert seen == [((), {"self": 1, "owner_ref": 2})]


def test_duplicates_and_disconnect(rec):
    s = Signal()
    calls = []

    def f():
        calls.append("f")

    assert s.connect(f) is True and s.connect(f) is True
    assert s.connect(rec.slot) and s.connect(rec.slot)
    assert len(s._classlevel_subs) == 2
    s.emit()
    assert calls == ["f"] and len(rec.calls) == 1
    assert s.disconnect(rec.slot) is True
    assert s.disconnect(rec.slot) is False
    assert s.disconnect(lambda: None) is False
    assert s.disconnect() is True
    assert s.disconnect() is False


def test_equal_but_distinct_slots_are_two_subscribers():
    @dataclasses.dataclass
    class Handler:
        name: str
        calls: list = dataclasses.field(default_factory=list)

        def on(self):
            self.calls.append(self.name)

    a, b = Handler("same"), Handler("same")
    assert a == b and weakref.WeakMethod(a.on) == weakref.WeakMethod(b.on)
    s = Signal()
    s.connect(a.on)
    s.connect(b.on)
    s.emit()
    assert a.calls == ["same"] and b.calls == ["same"]
    assert s.disconnect(b.on) is True
    s.emit()
    assert a.calls == ["same", "same"] and b.calls == ["same"]

    class EqualCallable:
        def __init__(self):
            self.n = 0

        def __call__(self):
            self.n += 1

        def __eq__(self, other):
            return isinstance(other, EqualCallable)

        __hash__ = None

    x, y = EqualCallable(), EqualCallable()
    s2 = Signal()
    s2.connect(x)
    s2.connect(y)
    s2.emit()
    assert (x.n, y.n) == (1, 1)


def test_weak_slots_die_with_their_object():
    s = Signal()
    rec = Recorder()
    s.connect(rec.slot)
    del rec
    gc.collect()
    assert len(s._classlevel_subs) == 1
    s.emit()
    assert s._classlevel_subs == []
    other = Recorder()
    s.connect(other.slot)
    doomed = Recorder()
    s.connect(doomed.slot)
    del doomed
    gc.collect()
    assert s.disconnect(lambda: None) is True  # only the dead entry went
    assert len(s._classlevel_subs) == 1
    third = Recorder()
    s._classlevel_subs.append(weakref.WeakMethod(Recorder().slot))  # dead at once
    assert s.disconnect(third.slot) is True
    assert len(s._classlevel_subs) == 1
    s.disconnect()
    gone = Recorder()
    s.connect(gone.slot)
    del gone
    gc.collect()
    assert s.disconnect() is True and s._classlevel_subs == []


def test_strong_slots_are_kept(rec):
    s = Signal()
    box = []
    s.connect(lambda: box.append(1))
    gc.collect()
    s.emit()
    assert box == [1]


def test_slot_errors_are_printed_and_the_walk_goes_on(capsys, rec):
    s = Signal(name="job")

    def bad():
        raise ValueError("boom")

    s.connect(bad)
    s.connect(rec.slot)
    assert s.emit() is None
    assert capsys.readouterr().out == "[Signal job] slot raised: ValueError('boom')\n"
    assert len(rec.calls) == 1


def test_base_exceptions_end_the_emission(rec):
    s = Signal()

    def stop():
        raise KeyboardInterrupt

    s.connect(stop)
    s.connect(rec.slot)
    with pytest.raises(KeyboardInterrupt):
        s.emit()
    assert rec.calls == []


def test_builtin_callables_are_refused():
    s = Signal()
    with pytest.raises(TypeError):
        s.connect(print)
    with pytest.raises(TypeError):
        s.connect([].append)
    assert s._classlevel_subs == []
    assert s._lock.acquire(blocking=False)  # released after the error
    s._lock.release()


def got_appender(got):
    def keep(*args):
        got.append(*args)
    return keep


class Owner:
    changed = Signal(int, name="changed")

    def __init__(self, key=None):
        self.key = key


class Keyed(Owner):
    def __eq__(self, other):
        return isinstance(other, Keyed) and self.key == other.key

    def __hash__(self):
        return hash(self.key)


def test_per_owner_lists():
    a, b = Owner(), Owner()
    got = []
    keep = got_appender(got)
    assert Owner.changed is Owner.__dict__["changed"]
    first, second = a.changed, a.changed
    assert isinstance(first, SignalInstance) and first is not second
    first.connect(keep)
    second.emit(1)
    b.changed.emit(2)
    Owner.changed.emit(3)
    assert got == [1]
    Owner.changed.connect(keep)
    a.changed.emit(4)
    Owner.changed.emit(5)
    assert got == [1, 4, 5]
    k1, k2 = Keyed("k"), Keyed("k")
    k1.changed.connect(keep)
    k2.changed.emit(6)
    assert got[-1] == 6
    assert len(Owner.changed._per_owner_subs) == 3
    del a, first, second
    gc.collect()
    assert len(Owner.changed._per_owner_subs) == 2


def test_emit_through_a_new_owner_creates_its_list():
    o = Owner()
    Owner.changed._per_owner_subs.pop(o, None)
    o.changed.emit(1)
    assert Owner.changed._per_owner_subs[o] == []


def test_signal_instance_text_and_dead_owner():
    s = Signal()
    o = Owner()
    inst = SignalInstance(s, o)
    assert repr(inst) == f"<SignalInstance name=None owner={o!r}>"
    assert repr(o.changed) == f"<SignalInstance name='changed' owner={o!r}>"
    del o
    gc.collect()
    got = []
    keep = got_appender(got)
    assert repr(inst) == "<SignalInstance name=None owner=None>"
    assert inst.connect(keep) is True
    assert inst.disconnect(keep) is False
    inst.emit()
    assert got == []
    classlevel = SignalInstance(s, None)
    assert repr(classlevel) == "<SignalInstance name=None owner=None>"
    classlevel.connect(keep)
    s.emit(7)
    assert got == [7]


def test_owner_errors():
    class NoWeak:
        __slots__ = ()
        sig = Signal()

    with pytest.raises(TypeError):
        NoWeak().sig

    class Unhashable:
        sig = Signal()
        __hash__ = None

    owner = Unhashable()
    inst = owner.sig
    for op in (lambda: inst.connect(len.__call__), lambda: inst.emit(), lambda: inst.disconnect()):
        with pytest.raises(TypeError):
            op()


def test_instance_value_hides_the_descriptor():
    o = Owner()
    o.__dict__["changed"] = "mine"
    assert o.changed == "mine"


def test_changes_during_an_emission_apply_to_the_next(rec):
    s = Signal()
    later = []

    def first():
        s.connect(late)
        s.disconnect(second)

    def second():
        later.append("second")

    def late():
        later.append("late")

    for f in (first, second):
        s.connect(f)
    s.emit()
    assert later == ["second"]
    s.emit()
    assert later == ["second", "late"]


def test_overridden_emit_is_used():
    class Loud(Signal):
        def _emit(self, owner_ref, /, *args, **kwargs):
            self.seen = (owner_ref, args, kwargs)
            super()._emit(owner_ref, *args, **kwargs)

    class Host:
        sig = Loud()

    got = []
    keep = got_appender(got)
    h = Host()
    h.sig.connect(keep)
    h.sig.emit(1)
    assert Host.sig.seen[1:] == ((1,), {}) and got == [1]
    Host.sig.emit(2)
    assert Host.sig.seen == (None, (2,), {})


def test_many_threads_at_once():
    s = Signal(int)
    counts = [0] * 8
    lock = threading.Lock()
    barrier = threading.Barrier(8)

    class Counter:
        def __init__(self, i):
            self.i = i

        def hit(self, n):
            with lock:
                counts[self.i] += n

    counters = [Counter(i) for i in range(8)]

    def worker(i):
        c = counters[i]
        barrier.wait()
        for _ in range(200):
            assert s.connect(c.hit)
            s.emit(1)
            assert s.disconnect(c.hit) is True
        s.connect(c.hit)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    # every thread's own emissions reached its own slot: 200 each at least
    assert all(n >= 200 for n in counts)
    before = list(counts)
    s.emit(1)
    assert [a - b for a, b in zip(counts, before)] == [1] * 8  # one entry each, none lost
    assert len(s._classlevel_subs) == 8


def test_replaced_emit_is_used(monkeypatch):
    seen = []
    monkeypatch.setattr(Signal, "_emit", lambda self, owner_ref, *a, **k: seen.append((owner_ref, a, k)))
    s = Signal()
    s.emit(1, x=2)
    Owner().changed.emit(3)
    assert seen[0] == (None, (1,), {"x": 2})
    assert isinstance(seen[1][0], weakref.ref) and seen[1][1] == (3,)
    monkeypatch.undo()
    t = Signal()
    t._emit = lambda owner_ref, *a: seen.append(a)
    t.emit(4)
    assert seen[-1] == (4,)


LYING_DECLARATION = """
from halvora.message.signal.signal import Signal

class Lying:
    # len() says three, iteration gives one.
    def __len__(self):
        return 3
    def __iter__(self):
        return iter((int,))
    def __bool__(self):
        return True

got = []
s = Signal(int)
s._decl_types = Lying()
s.connect(lambda *a: got.append(a))
s.emit(1, "two", 3.0)
try:
    s.emit("one", 2, 3)
except TypeError as e:
    print(e)
print(got)

# A subscriber list that is not a list is refused, not indexed as one.
def slot(*args):
    pass

s._classlevel_subs = (slot,)
for op in (s.connect, s.disconnect):
    try:
        op(slot)
    except TypeError as e:
        print(e)
"""


def test_declaration_whose_len_disagrees_with_its_items(run_child):
    # Pairs as zip() makes them, in a child interpreter so that a read past
    # the declared types (or past a subscriber list) fails this test rather
    # than the run.
    out = run_child(LYING_DECLARATION)
    assert out.stdout.splitlines() == ["[Signal ] arg 0 expects int, got str", "[(1, 'two', 3.0)]",
                                       "subscriber list must be a list, not tuple",
                                       "subscriber list must be a list, not tuple"]


class OnceRaising:
    """A key with the hash of a name: a lookup of that name compares it, and
    the first comparison after arming raises."""

    def __init__(self, name, error):
        self.name, self.error, self.armed = name, error, False

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            raise self.error
        return False


def shadow_before(namespace, key):
    # The key takes the name's slot; the name is stored again after it, so
    # that looking the name up meets the key first.
    value = namespace.pop(key.name)
    namespace[key] = None
    namespace[key.name] = value


class Sub(Signal):
    pass


@pytest.mark.parametrize("make", [Signal, Sub])
@pytest.mark.parametrize("name", ["_emit", "_runtime_check_enabled", "_classlevel_subs"])
def test_interrupt_while_reading_a_signal_attribute_propagates(rec, make, name):
    s = make()
    s.connect(rec.slot)
    if name == "_emit":
        vars(s)["_emit"] = None  # so that the key can stand before it
        key = OnceRaising("_emit", KeyboardInterrupt)
        shadow_before(vars(s), key)
        del vars(s)["_emit"]
    else:
        key = OnceRaising(name, KeyboardInterrupt)
        shadow_before(vars(s), key)
    key.armed = True
    with pytest.raises(KeyboardInterrupt):
        s.emit()
    assert rec.calls == []
    s.emit()
    assert len(rec.calls) == 1


@pytest.mark.parametrize("error, propagates", [(KeyboardInterrupt, True), (ValueError("deref"), False)])
def test_error_while_dereferencing_a_weak_entry(monkeypatch, capsys, rec, error, propagates):
    # The entry's function slot read raises once: an interrupt ends the
    # emission, an Exception is the slot's error (printed), as it would be
    # from the entry's own __call__.
    s = Signal(name="w")
    s.connect(rec.slot)
    after = []
    s.connect(lambda: after.append(1))
    member = vars(weakref.WeakMethod)["_func_ref"]
    state = {"armed": True}

    def read(self):
        if state["armed"]:
            state["armed"] = False
            raise error
        return member.__get__(self)

    monkeypatch.setattr(weakref.WeakMethod, "_func_ref", property(read, member.__set__))
    if propagates:
        with pytest.raises(KeyboardInterrupt):
            s.emit()
        assert after == []
    else:
        s.emit()
        assert capsys.readouterr().out == "[Signal w] slot raised: ValueError('deref')\n"
        assert after == [1]
    assert rec.calls == []
    monkeypatch.undo()
    s.emit()
    assert len(rec.calls) == 1


@pytest.mark.parametrize("through", ["signal", "owner"])
def test_attributes_defined_on_the_class_are_found_by_lookup(monkeypatch, rec, through):
    class Host:
        sig = Signal(int, name="h")

    host = Host()
    target = Host.sig if through == "signal" else host.sig
    target.connect(rec.slot)
    with pytest.raises(TypeError):
        target.emit("not an int")
    # A property on the class wins over the instance dictionary.
    monkeypatch.setattr(Signal, "_runtime_check_enabled", property(lambda self: False), raising=False)
    target.emit("not an int")
    assert rec.calls == [(("not an int",), {})]
    monkeypatch.setattr(Signal, "_decl_types", property(lambda self: (str,)), raising=False)
    monkeypatch.setattr(Signal, "_runtime_check_enabled", property(lambda self: True), raising=False)
    target.emit("now fine")
    with pytest.raises(TypeError, match=r"^\[Signal h\] arg 0 expects str, got int$"):
        target.emit(1)
    other = []
    monkeypatch.setattr(Signal, "_classlevel_subs", property(lambda self: [other.append]), raising=False)
    monkeypatch.setattr(Signal, "_per_owner_subs",
                        property(lambda self: {host: [other.append]}), raising=False)
    target.emit("x")
    assert other == ["x"]


def test_what_an_emission_read_before_is_read_again_after_a_change(rec):
    class Host:
        sig = Signal(int)

    host = Host()
    s, inst = Host.sig, host.sig
    s.connect(rec.slot)
    inst.connect(rec.slot)
    for _ in range(3):  # the second and later emissions meet what the first read
        s.emit(1)
        inst.emit(2)
    assert len(rec.calls) == 6
    s._decl_types = (str,)
    with pytest.raises(TypeError, match="expects str"):
        s.emit(1)
    with pytest.raises(TypeError, match="expects str"):
        inst.emit(1)
    s._runtime_check_enabled = False
    s._classlevel_subs = []
    s.emit(1)
    assert len(rec.calls) == 6
    inst.emit(3)
    assert rec.calls[-1] == ((3,), {})
    # A new owner at a fresh address, then the list of the first one replaced.
    other = Host()
    other.sig.emit(4)
    assert len(rec.calls) == 7
    s._per_owner_subs[host] = []
    inst.emit(5)
    assert len(rec.calls) == 7


def test_a_changed_weak_key_dictionary_is_asked(monkeypatch, rec):
    class Host:
        sig = Signal()

    host = Host()
    inst = host.sig
    inst.connect(rec.slot)
    inst.emit()
    asked = []
    real_get = weakref.WeakKeyDictionary.get

    def get(self, key, default=None):
        asked.append(key)
        return real_get(self, key, default)

    monkeypatch.setattr(weakref.WeakKeyDictionary, "get", get)
    inst.emit()
    assert asked == [host] and len(rec.calls) == 2
    monkeypatch.undo()
    inst.emit()
    assert len(asked) == 1 and len(rec.calls) == 3
    # The instance's own `get` hides the class's.
    Host.sig._per_owner_subs.get = lambda key, default=None: asked.append(key) or []
    inst.emit()
    assert len(asked) == 2 and len(rec.calls) == 3


def test_a_changed_signal_instance_class_is_read_by_lookup(monkeypatch, rec):
    class Host:
        sig = Signal()

    host = Host()
    inst = host.sig
    inst.connect(rec.slot)
    Host.sig.connect(lambda: rec.calls.append("class level"))
    inst.emit()
    assert rec.calls == [((), {})]
    monkeypatch.setattr(SignalInstance, "_owner_ref", property(lambda self: None), raising=False)
    inst.emit()
    assert rec.calls[-1] == "class level"


def test_a_new_signal_where_a_freed_one_was_is_read_afresh(rec):
    # Freed signals leave their addresses (and their dictionaries') to the
    # next ones: what an emission of a freed one read is never used again.
    for i in range(40):
        kind = (int, str)[i % 2]
        s = Signal(kind)
        s.connect(rec.slot)
        s.emit(kind())
        with pytest.raises(TypeError, match=f"expects {kind.__name__}"):
            s.emit(None)
        del s
    assert len(rec.calls) == 40


def test_owner_lists_of_freed_owners_are_not_reused(rec):
    class Host:
        sig = Signal()

    for i in range(40):
        host = Host()
        host.sig.emit()          # its list made
        if i % 2:
            host.sig.connect(rec.slot)
        host.sig.emit()
        del host
    assert len(rec.calls) == 20


def test_a_signal_instance_changed_while_it_is_read_is_read_again():
    # A key compared while `_owner_ref` is looked up replaces `_signal`: this
    # emission goes to the signal read before, as `self._signal._emit(
    # self._owner_ref)` would, and the next one to the new signal.
    got = []

    class Host:
        sig = Signal()

    inst = Host().sig
    first, second = Signal(), Signal()
    first.connect(lambda: got.append("first"))
    second.connect(lambda: got.append("second"))
    vars(inst).update(_signal=first, _owner_ref=None)

    class Replacing:
        name, armed = "_owner_ref", False

        def __hash__(self):
            return hash(self.name)

        def __eq__(self, other):
            if self.armed and other == self.name:
                self.armed = False
                vars(inst)["_signal"] = second
            return False

    key = Replacing()
    shadow_before(vars(inst), key)
    key.armed = True
    inst.emit()
    inst.emit()
    assert got == ["first", "second"]
