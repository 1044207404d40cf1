"""A typed application over every public interface of the package.

The suite type-checks this file with ``mypy --strict`` (tests/typing/test_stubs.py)
and expects no error: everyday use of the stubs must not give false errors. It
is not run; its functions only need to be well-typed."""

from __future__ import annotations

import asyncio
import io
from pathlib import Path
from typing import Any

from halvora.message.message import MessageModel
from halvora.message.redis.msgpoll import MessageReceiver
from halvora.message.redis.msgpost import MessageSender
from halvora.message.redis.msgstore import RedisMessageQueue
from halvora.message.signal.signal import Signal, SignalInstance
from halvora.network.pagegrab import HTMLContent
from halvora.network import requests as http
from halvora.network.requests import HTTPMethod, async_fetch_url, fetch_url, is_url
from halvora.network.upload import save_uploaded_file
from halvora.network.websearch import DuckError, SearchResult, Worker
from halvora.security.asymseal import AsymmetricCrypto, AsymmetricCryptoError
from halvora.security.fingerprints import generate_hardware_fingerprint
from halvora.security.vaultblob import VaultBlob
from halvora.system.common import _kv, _run_cmd, _safe_int, _which
from halvora.system.cpu import CPUInfo, get_cpu
from halvora.system.gpu.deeplibprobe import _probe_cudnn
from halvora.system.gpu.general import _probe_gpu_adapters_generic, _probe_metal_support, _probe_opencl, _probe_rocm
from halvora.system.gpu.gpuquery import _probe_nvidia_smi
from halvora.system.gpu.inspector import GPUInfo
from halvora.system.gpu.toolkitprobe import _probe_nvcc
from halvora.system.inspector import SystemInfo
from halvora.system.mainboard import MainboardInfo
from halvora.system.monitors import MonitorInfo
from halvora.system.nicprobe import NetAdapterInfo
from halvora.system.platdesc import OSInfo
from halvora.utils import strings
from halvora.utils.digesthex import md5
from halvora.utils.textcodec import b64decode, b64encode
from halvora.utils.valuecast import ValueCast


def inventory() -> str:
    os_name: Any = OSInfo.get_os_info()["system"]
    cpu = CPUInfo()
    brand: Any = cpu.get_data().get("brand")
    board: dict[str, Any] = MainboardInfo().get_data()
    macs = [nic["mac"] for nic in NetAdapterInfo(include_virtual=True, only_up=False).get_data()]
    monitors = [m["width"] for m in MonitorInfo().get_data()]
    whole = SystemInfo(include_loopback=True, prefer_non_laa=False).get_data()
    gpu = GPUInfo().get_data()
    print(str(GPUInfo()), str(MonitorInfo()), str(SystemInfo()), str(MainboardInfo()), str(NetAdapterInfo()))
    fp = generate_hardware_fingerprint(isGPU=True, salt="app")
    fingerprint: str = fp["id"]
    return " ".join(map(str, [os_name, brand, board, macs, monitors, whole, gpu, get_cpu(), str(cpu), fingerprint]))


def probes() -> list[object]:
    code, out, err = _run_cmd(["uname", "-a"], timeout=5)
    where: str | None = _which("nvcc")
    fields: dict[str, str] = _kv("a: 1\nb: 2")
    number: int | None = _safe_int("12")
    metal: bool | None = _probe_metal_support()
    adapters = _probe_gpu_adapters_generic()
    return [code + len(out + err), where, fields, number, metal, adapters, _probe_rocm(), _probe_opencl(),
            _probe_nvidia_smi(), _probe_nvcc(), _probe_cudnn()]


def messages(host: str = "localhost", port: int = 6379) -> None:
    queue = RedisMessageQueue(host=host, port=port, queue_key="jobs")
    MessageSender(queue).send("hello", priority=2, user="bob")
    MessageSender(queue).send("soon", priority=0.5)
    queue.push(MessageModel(text="direct", priority=None, user="ann"))
    msg = queue.pop()
    if msg is not None:
        extra: Any = msg.user
        print(msg.text, msg.priority, extra, msg.model_dump(), msg.model_dump_json())
        again = MessageModel.model_validate_json(msg.model_dump_json())
        assert again == msg
        queue.confirm(msg.msg_id)
    queue.retry_failed(delay=0)
    print(queue.redis.ping(), queue.queue_key, queue.processing_key, queue.retry_key, queue.model_class)


async def handle(message: MessageModel) -> None:
    print(message.text)


async def consume(queue: RedisMessageQueue) -> None:
    receiver = MessageReceiver(queue, handle, retry_interval=5)
    idle = MessageReceiver(queue, None)
    task = asyncio.create_task(receiver.run())
    await asyncio.sleep(1)
    task.cancel()
    idle.callback = handle
    idle.retry_interval = 10
    sender = MessageSender(queue, model_class=MessageModel)
    print(idle.queue, sender.queue, sender.model_class(text="made"))


class Thermometer:
    changed = Signal(float, name="changed")
    reset = Signal(arguments=["reason"])


def signals() -> None:
    t = Thermometer()
    instance: SignalInstance = t.changed
    on_class: Signal = Thermometer.changed

    def show(value: float) -> None:
        print(value)

    connected: bool = instance.connect(show)
    assert connected and Thermometer.changed.connect(show)
    t.changed.emit(21.5)
    t.reset.emit(reason="manual")
    assert t.changed.disconnect(show)
    on_class.set_runtime_check(False)
    on_class.connect(show)
    on_class.emit(1.0)
    print(repr(instance), on_class.disconnect())


def web(url: str) -> None:
    if not is_url(url):
        return
    got = fetch_url(url, HTTPMethod.POST, headers={"Accept": "text/plain"}, json_data={"a": 1}, max_retries=1)
    fetch_url(url, params={"q": 1}, data="raw", timeout=2.5, backoff_factor=0.1, verify_ssl=False,
              proxies={"https": "http://127.0.0.1:3128"})
    http.logger.info("fetched %s", url)
    asyncio.run(http.main())
    if got["success"]:
        text: str = got["content"]
        print(text, got["status_code"], HTTPMethod.GET.value)
    page = HTMLContent(url)
    md: str | None = page.markdown
    print(md, page.title, HTMLContent.safe_html2md("<p>x</p>", pure_text=True))
    page.fetch_html(url, headers=None, proxies=None)


async def web_async(url: str) -> bool:
    got = await async_fetch_url(url, method=HTTPMethod.HEAD, proxy=None, timeout=2.5)
    await async_fetch_url(url, HTTPMethod.PUT, headers={"X": "1"}, params={"a": 1}, data={"f": "v"},
                          json_data=None, max_retries=0, backoff_factor=0.0, verify_ssl=True)
    ok: bool = got["success"]
    return ok


def search(query: str, detailed: bool) -> None:
    try:
        with Worker(timeout=5) as worker:
            rows = worker.search(query, max_results=3)
            print(rows[0]["title"], rows[0]["href"])
            results = worker.search(query, as_dict=False)
            print(results[0].title, results[0].body)
            either = worker.search(query, as_dict=detailed)
            print(len(either))
            worker.close()
    except DuckError as e:
        print(e.message, e.query, e.backend, e.params, e.cause, str(e))
    made = SearchResult.from_raw({"title": "t", "href": "h", "body": "b"})
    raise DuckError("failed", query=None, backend=None, params=None, cause=None) from ValueError(made.title)


def uploads(source: Path) -> None:
    path: Path = save_uploaded_file(source)
    print(path.name)
    info = save_uploaded_file(io.BytesIO(b"x" * 200), "uploads", "sample", allowed_exts={"txt"}, min_size=100,
                              max_size=1 << 20, hash_alg="sha256", return_info=True)
    size: int = info["size"]
    print(size, info["path"])
    plain = save_uploaded_file(source, chunk_size=4096, return_info=False)
    either = save_uploaded_file(source, return_info=size > 0)
    print(plain.suffix, either)


def crypto() -> bytes:
    private_pem, public_pem = AsymmetricCrypto.generate_keypair(key_size=2048, private_password=b"pw")
    blob = AsymmetricCrypto.encrypt(b"secret", public_pem, aad=b"ctx")
    plain = AsymmetricCrypto.decrypt(blob, private_pem, private_password=b"pw")
    signature = AsymmetricCrypto.sign(plain, private_pem, private_password=b"pw")
    try:
        assert AsymmetricCrypto.verify(plain, signature, public_pem)
    except AsymmetricCryptoError as e:
        print(e)
    keyed = VaultBlob(key=bytes(32), salt=None)
    print(keyed.decrypt(keyed.encrypt(b"x")), AsymmetricCrypto.VERSION, AsymmetricCrypto.ENC_ALG, AsymmetricCrypto.SIG_ALG)
    tuned = VaultBlob(password="pw", kdf="scrypt", scrypt_n=2**14, scrypt_r=8, scrypt_p=1)
    print(VaultBlob.MAGIC, VaultBlob.AAD, tuned)
    AsymmetricCrypto.generate_keypair(save_to="keys")
    AsymmetricCrypto.generate_keypair(save_to=Path("keys"))
    box = VaultBlob(password="correct horse")
    sealed = box.encrypt(b"config")
    assert VaultBlob.is_encrypted(sealed)
    return box.decrypt(sealed)


def helpers() -> None:
    ok, digest = md5("text", length=16)
    whole: tuple[bool, str | None] = md5(b"raw", isHex=False)
    encoded: str = b64encode(b"\x00\x01")
    raw: bytes = b64decode(encoded)
    n_ok, n = ValueCast.fInt(" 42 ")
    f_ok, f = ValueCast.fFloat("1.5")
    b_ok, b = ValueCast.fBool("yes")
    d_ok, d = ValueCast.fDate("2024-01-02")
    e_ok, e = ValueCast.fEnum("a", {"a", "b"})
    j_ok, j = ValueCast.fJSON("[1, 2]")
    first = j[0] if j_ok else None
    if n is not None and f is not None:
        print(n + 1, f * 2)
    print(ok, digest, whole, raw, b, d, e, first, n_ok, f_ok, b_ok, d_ok, e_ok)
    text: str = strings.b64encode(b"x")
    print(text, strings.b64d(text), strings.json_loads_bytes(strings.json_dumps_bytes({"a": 1})))
    print(strings.json_dumps_bytes([1, 2]), strings.json_dumps_bytes("text"), strings.json_dumps_bytes(None))
