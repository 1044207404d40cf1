import builtins
import hashlib
import inspect
import io
import os
import tempfile
import threading
import types
from pathlib import Path

import pytest
from starlette.datastructures import UploadFile

import halvora.network.upload as up
from halvora.network.upload import save_uploaded_file

GUARANTEED = str(sorted(hashlib.algorithms_guaranteed))


@pytest.fixture
def tmpdir_root(tmp_path, monkeypatch):
    """A fresh directory standing in for the system temporary directory."""
    root = tmp_path / "systmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root.resolve()


@pytest.fixture
def uploads(tmpdir_root):
    return tmpdir_root / "uploads"


class OsSeam:
    """The module's `os` with chosen functions wrapped; a wrapped function
    keeps its place in supports_dir_fd, so the module takes the same path."""

    def __init__(self):
        self._wrapped = {}

    def wrap(self, name, hook):
        real = getattr(os, name)
        self._wrapped[name] = lambda *a, **k: hook(real, *a, **k)

    @property
    def supports_dir_fd(self):
        return set(os.supports_dir_fd) | {w for n, w in self._wrapped.items() if getattr(os, n) in os.supports_dir_fd}

    def __getattr__(self, name):
        return self._wrapped.get(name) or getattr(os, name)


@pytest.fixture
def os_seam(monkeypatch):
    seam = OsSeam()
    monkeypatch.setattr(up, "os", seam)
    return seam


def files(d):
    return sorted(p.name for p in d.iterdir()) if d.exists() else []


class Named:
    """An object with `filename` and `name` attributes and nothing else."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


def spooled(data: bytes):
    f = tempfile.SpooledTemporaryFile(max_size=1024)
    f.write(data)
    f.seek(0)
    return f


# ---------------------------------------------------------------------------
# Names
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, cleaned",
    [
        ("report.PDF", "report.PDF"),
        ("C:\\data\\report.PDF", "report.PDF"),
        ("../../etc/passwd", "passwd"),
        ("dir/sub/", "unnamed"),
        ("   ", "unnamed"),
        ("", "unnamed"),
        ("  spaced name.txt  ", "spaced name.txt"),
        ("简历 2024.docx", "简历 2024.docx"),
        (".env", ".env"),
        ("...", "..."),
        ("a.b.c", "a.b.c"),
        ("x" * 81 + ".tar.gz", "x" * 80 + ".gz"),
        ("y" * 80 + ".txt", "y" * 80 + ".txt"),
        ("z" * 81, "z" * 80),
        ("w" * 100 + "." + "e" * 90, "w" * 80 + "." + "e" * 90),
    ],
)
def test_sanitize_filename(name, cleaned):
    assert up._sanitize_filename(name) == cleaned


@pytest.mark.parametrize(
    "obj, expected",
    [
        ("/var/data/report.PDF", "report.PDF"),
        (Path("/var/data/p.bin"), "p.bin"),
        (Named(filename="up.txt", name="other.txt"), "up.txt"),
        (Named(filename="   ", name="/x/fallback.csv"), "fallback.csv"),
        (Named(filename=None, name=7), "unnamed"),
        (Named(), "unnamed"),
        (b"bytes/are/not/paths", "unnamed"),
        (12, "unnamed"),
    ],
)
def test_guess_original_name(obj, expected):
    assert up._guess_original_name(obj) == expected


def test_guess_original_name_lookup_errors():
    class Exploding:
        @property
        def filename(self):
            raise RuntimeError("broken property")

    with pytest.raises(RuntimeError):
        up._guess_original_name(Exploding())


@pytest.mark.parametrize(
    "exts, expected",
    [
        (None, None),
        ([], None),
        ([None, ""], None),
        ([" .TXT ", "txt", ".txt"], {"txt"}),
        (["..csv", "PDF"], {".csv", "pdf"}),
        (["  "], {""}),
        ("txt", {"t", "x"}),
    ],
)
def test_normalize_exts(exts, expected):
    assert up._normalize_exts(exts) == expected


# ---------------------------------------------------------------------------
# Saving: inputs
# ---------------------------------------------------------------------------


def test_path_input(tmp_path, uploads):
    src = tmp_path / "report.PDF"
    src.write_bytes(b"%PDF-1.7 body")
    res = save_uploaded_file(str(src), filename_predix="p", allowed_exts=["pdf"])
    assert isinstance(res, Path) and res == uploads / "p_report.PDF"
    assert res.read_bytes() == b"%PDF-1.7 body"
    assert save_uploaded_file(src, filename_predix="p") == uploads / "p_report-1.PDF"


def test_starlette_upload_file(uploads):
    data = os.urandom(5000) * 3  # rolls the spooled file over to disk
    upload = UploadFile(file=spooled(data), filename="../../evil/photo.JPG")
    upload.file.seek(123)
    info = save_uploaded_file(upload, filename_predix="u", allowed_exts={".jpg"}, hash_alg="sha256",
                              return_info=True)
    assert info == {"path": uploads / "u_photo.JPG", "filename": "u_photo.JPG", "size": len(data),
                    "hash_alg": "sha256", "hash_hex": hashlib.sha256(data).hexdigest()}
    assert list(info) == ["path", "filename", "size", "hash_alg", "hash_hex"]
    assert (uploads / "u_photo.JPG").read_bytes() == data
    assert not upload.file.closed


def test_binary_and_text_streams(uploads):
    raw = io.BytesIO(b"binary content")
    raw.name = "blob.bin"
    assert save_uploaded_file(raw, filename_predix="b").read_bytes() == b"binary content"
    assert not raw.closed

    text = io.StringIO("línea 1\nlínea 2\n")
    first = save_uploaded_file(text, filename_predix="t")
    second = save_uploaded_file(text, filename_predix="t")
    assert first.name == "t_unnamed" and second.name == "t_unnamed-1"
    assert first.read_bytes() == second.read_bytes() == "línea 1\nlínea 2\n".encode("utf-8")
    assert not text.closed


def test_real_text_file_stream(tmp_path, uploads):
    src = tmp_path / "notes.md"
    src.write_bytes("a\r\nb\r\n中文".encode("utf-8"))
    with open(src, encoding="utf-8") as f:
        saved = save_uploaded_file(f, filename_predix="n")
        assert not f.closed
    assert saved.name == "n_notes.md" and saved.read_bytes() == "a\nb\n中文".encode("utf-8")


def test_text_stream_that_cannot_be_encoded(uploads):
    with pytest.raises(UnicodeEncodeError):
        save_uploaded_file(io.StringIO("\ud800"), filename_predix="s")
    assert files(uploads) == []


def test_random_prefix(uploads):
    res = save_uploaded_file(io.BytesIO(b"x"), filename_predix="   ")
    prefix, _, rest = res.name.partition("_")
    assert rest == "unnamed" and len(prefix) == 32 and int(prefix, 16) >= 0
    assert prefix == prefix.lower()


@pytest.mark.parametrize("bad", [42, b"raw bytes", bytearray(b"x"), object()])
def test_unsupported_input(uploads, bad):
    with pytest.raises(TypeError) as err:
        save_uploaded_file(bad, filename_predix="x")
    assert str(err.value) == "Unsupported file input: must be path-like or file-like with .read"
    assert uploads.is_dir() and files(uploads) == []
    with pytest.raises(ValueError, match="不被允许的文件扩展名: .，允许值: \\['txt'\\]"):
        save_uploaded_file(bad, allowed_exts=["txt"])


def test_none_is_refused_first(uploads):
    with pytest.raises(ValueError) as err:
        save_uploaded_file(None)
    assert str(err.value) == "文件为空，无法保存" and not uploads.exists()


def test_missing_path(uploads, tmp_path):
    with pytest.raises(FileNotFoundError):
        save_uploaded_file(tmp_path / "missing.txt")
    assert files(uploads) == []


def test_path_source_is_closed(tmp_path, uploads, monkeypatch):
    src = tmp_path / "a.txt"
    src.write_bytes(b"abc")
    opened = []
    real_open = builtins.open

    def spy(*args, **kwargs):
        f = real_open(*args, **kwargs)
        opened.append((args, f))
        return f

    monkeypatch.setattr(up, "open", spy, raising=False)
    save_uploaded_file(src)
    sources = [f for args, f in opened if args[1] == "rb"]
    assert len(sources) == 1 and sources[0].closed


# ---------------------------------------------------------------------------
# Saving: names, directories, collisions
# ---------------------------------------------------------------------------


def test_numbering(uploads):
    uploads.mkdir()
    (uploads / "p_a.txt").write_bytes(b"old")
    (uploads / "p_a-1.txt").write_bytes(b"old")
    stream = Named(filename="a.txt", file=io.BytesIO(b"new"))
    assert save_uploaded_file(stream, filename_predix="p").name == "p_a-2.txt"
    assert (uploads / "p_a.txt").read_bytes() == b"old"


@pytest.mark.parametrize(
    "prefix, name, first, second",
    [
        ("ab.cd", "README", "ab.cd_README", "ab-1.cd_README"),
        ("p", ".env", "p_.env", "p_-1.env"),
        ("p", "Report.TXT", "p_Report.TXT", "p_Report-1.TXT"),
    ],
)
def test_numbered_names(uploads, prefix, name, first, second):
    mk = lambda: Named(filename=name, file=io.BytesIO(b"1"))  # noqa: E731
    assert save_uploaded_file(mk(), "uploads", prefix).name == first
    assert save_uploaded_file(mk(), "uploads", prefix).name == second


@pytest.mark.parametrize("subdir, where", [("", "."), ("a/b", "a/b"), ("x/../y", "y")])
def test_subdirectories(tmpdir_root, subdir, where):
    res = save_uploaded_file(io.BytesIO(b"d"), subdir, "s")
    assert res.parent == (tmpdir_root / where).resolve()


@pytest.mark.parametrize("subdir", ["..", "../outside", "/etc", "a/../../b"])
def test_subdir_outside_temp_is_refused(tmpdir_root, subdir):
    with pytest.raises(ValueError):
        save_uploaded_file(io.BytesIO(b"d"), subdir, "s")
    assert not (tmpdir_root.parent / "outside").exists() and not (tmpdir_root.parent / "b").exists()


def test_subdir_link_out_of_temp_is_refused(tmpdir_root, tmp_path):
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    (tmpdir_root / "link").symlink_to(outside)
    with pytest.raises(ValueError):
        save_uploaded_file(io.BytesIO(b"d"), "link", "s")
    assert files(outside) == []


@pytest.mark.parametrize("prefix", ["../up", "a/b", "/abs/p"])
def test_prefix_with_separator_is_refused(uploads, prefix):
    with pytest.raises(ValueError):
        save_uploaded_file(io.BytesIO(b"d"), filename_predix=prefix)
    assert files(uploads) == []


def test_planted_link_is_never_followed(uploads, tmp_path):
    uploads.mkdir()
    target = tmp_path / "victim.txt"
    (uploads / "p_a.txt").symlink_to(target)  # dangling: exists() would say free
    existing = tmp_path / "kept.txt"
    existing.write_bytes(b"keep me")
    (uploads / "p_a-1.txt").symlink_to(existing)
    res = save_uploaded_file(Named(filename="a.txt", file=io.BytesIO(b"payload")), filename_predix="p")
    assert res == uploads / "p_a-2.txt" and res.read_bytes() == b"payload"
    assert not target.exists() and existing.read_bytes() == b"keep me"


def test_name_taken_between_check_and_create(uploads, os_seam):
    """Another writer creates the chosen name just before this call creates it."""
    other = []

    def racing_open(real, path, flags, *args, dir_fd=None, **kwargs):
        if flags & os.O_EXCL and not other:
            fd = real(path, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=dir_fd)
            os.write(fd, b"other writer")
            os.close(fd)
            other.append(uploads / path)
        return real(path, flags, *args, dir_fd=dir_fd, **kwargs)

    os_seam.wrap("open", racing_open)
    res = save_uploaded_file(Named(filename="a.txt", file=io.BytesIO(b"mine")), filename_predix="p")
    assert other == [uploads / "p_a.txt"] and other[0].read_bytes() == b"other writer"
    assert res == uploads / "p_a-1.txt" and res.read_bytes() == b"mine"


def test_concurrent_saves_never_share_a_file(uploads):
    payloads = [bytes([i]) * 200_000 for i in range(8)]
    results = [None] * len(payloads)
    barrier = threading.Barrier(len(payloads))

    def worker(i):
        barrier.wait()
        results[i] = save_uploaded_file(Named(filename="same.bin", file=io.BytesIO(payloads[i])),
                                        filename_predix="c", chunk_size=4096)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(payloads))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(set(results)) == len(payloads)
    for path, data in zip(results, payloads):
        assert path.read_bytes() == data


# ---------------------------------------------------------------------------
# Saving in a shared temporary folder: modes, owners, links and races
# ---------------------------------------------------------------------------

needs_root = pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                                reason="giving a folder to another user needs root")
OTHER_UID = 65534  # nobody


def mode(p):
    return os.stat(p, follow_symlinks=False).st_mode & 0o7777


def test_created_folders_and_file_are_private(tmpdir_root):
    old = os.umask(0)  # the modes must not come from the umask
    try:
        res = save_uploaded_file(io.BytesIO(b"secret"), "a/b", "m")
    finally:
        os.umask(old)
    assert res == tmpdir_root / "a" / "b" / "m_unnamed" and res.read_bytes() == b"secret"
    assert (mode(tmpdir_root / "a"), mode(tmpdir_root / "a" / "b"), mode(res)) == (0o700, 0o700, 0o600)


def test_existing_folder_keeps_its_mode(uploads):
    uploads.mkdir(mode=0o755)
    os.chmod(uploads, 0o755)
    res = save_uploaded_file(io.BytesIO(b"x"), filename_predix="k")
    assert mode(uploads) == 0o755 and mode(res) == 0o600


@needs_root
@pytest.mark.parametrize("subdir, owned", [("uploads", "uploads"), ("shared/mine", "shared"),
                                           ("shared/mine", "shared/mine")])
def test_folder_of_another_user_is_refused(tmpdir_root, subdir, owned):
    (tmpdir_root / subdir).mkdir(parents=True)
    os.chown(tmpdir_root / owned, OTHER_UID, OTHER_UID)
    with pytest.raises(ValueError) as err:
        save_uploaded_file(io.BytesIO(b"x"), subdir, "o")
    assert str(err.value) == f"上传目录属于其他用户: {tmpdir_root / owned}"
    assert files(tmpdir_root / subdir) == []


@needs_root
def test_link_to_a_folder_of_another_user_is_refused(tmpdir_root):
    theirs = tmpdir_root / "theirs"
    theirs.mkdir()
    os.chown(theirs, OTHER_UID, OTHER_UID)
    (tmpdir_root / "uploads").symlink_to(theirs)
    with pytest.raises(ValueError, match="上传目录属于其他用户: .*theirs$"):
        save_uploaded_file(io.BytesIO(b"x"))
    assert files(theirs) == []


@pytest.mark.parametrize("subdir, loose", [("uploads", "uploads"), ("open/mine", "open"), ("", "")])
@pytest.mark.parametrize("bits, refused", [(0o777, True), (0o1777, False), (0o775, False)])
def test_folder_others_may_write_needs_the_sticky_bit(tmpdir_root, subdir, loose, bits, refused):
    (tmpdir_root / subdir).mkdir(parents=True, exist_ok=True)
    os.chmod(tmpdir_root / loose, bits)
    if refused:
        with pytest.raises(ValueError) as err:
            save_uploaded_file(io.BytesIO(b"x"), subdir, "w")
        assert str(err.value) == f"上传目录可被其他用户写入: {tmpdir_root / loose}"
        assert files(tmpdir_root / subdir) == []
    else:
        assert save_uploaded_file(io.BytesIO(b"x"), subdir, "w").read_bytes() == b"x"


def test_link_inside_the_temporary_directory_is_followed_once(tmpdir_root):
    real = tmpdir_root / "real"
    real.mkdir()
    (tmpdir_root / "alias").symlink_to(real)
    assert save_uploaded_file(io.BytesIO(b"x"), "alias", "l") == real / "l_unnamed"


@pytest.mark.parametrize("subdir, swapped", [("uploads", "uploads"), ("a/b", "a"), ("a/b", "a/b")])
def test_folder_swapped_for_a_link_after_the_check(tmpdir_root, tmp_path, os_seam, subdir, swapped):
    """Between resolving the target and opening it, another user replaces a
    folder on the way with a link out of the temporary directory."""
    (tmpdir_root / subdir).mkdir(parents=True)
    outside = tmp_path / "outside"
    (outside / "b").mkdir(parents=True)
    victim = tmpdir_root / swapped

    def swapping_open(real, path, flags, *args, dir_fd=None, **kwargs):
        if flags & os.O_DIRECTORY and path == victim.name and not victim.is_symlink():
            victim.rename(victim.with_name("moved"))
            victim.symlink_to(outside)
        return real(path, flags, *args, dir_fd=dir_fd, **kwargs)

    os_seam.wrap("open", swapping_open)
    with pytest.raises(ValueError) as err:
        save_uploaded_file(io.BytesIO(b"payload"), subdir, "s")
    assert str(err.value) == f"上传目录不能是符号链接: {victim}"
    assert files(outside) == ["b"] and files(outside / "b") == []


def test_folder_renamed_after_it_was_opened(uploads, tmp_path, os_seam):
    """The folder is swapped for a link once it is held open: the file still
    goes into the folder that was checked, and since the checked path no
    longer names it the call fails and removes it."""
    uploads.mkdir()
    outside = tmp_path / "outside"
    outside.mkdir()
    moved = uploads.with_name("moved")

    def swapping_open(real, path, flags, *args, dir_fd=None, **kwargs):
        if flags & os.O_CREAT:
            uploads.rename(moved)
            uploads.symlink_to(outside)
        return real(path, flags, *args, dir_fd=dir_fd, **kwargs)

    os_seam.wrap("open", swapping_open)
    with pytest.raises(ValueError) as err:
        save_uploaded_file(io.BytesIO(b"payload"), filename_predix="r")
    assert str(err.value) == f"保存后的路径已不再指向写入的文件: {uploads / 'r_unnamed'}"
    assert files(outside) == [] and files(moved) == []


@pytest.mark.parametrize("replacement", ["link", "file"])
def test_written_file_replaced_before_returning(uploads, tmp_path, os_seam, replacement):
    """The saved file is replaced (by a link to another file, or by another
    file) before the call returns: it never hands out that path."""
    victim = tmp_path / "hostname"
    victim.write_bytes(b"not yours")

    def replacing_lstat(real, path, *args, **kwargs):
        path = Path(path)
        if path.parent == uploads and path.name.startswith("p_"):
            planted = uploads / "planted"
            if replacement == "link":
                planted.symlink_to(victim)
            else:
                planted.write_bytes(b"someone else's")
            os.replace(planted, path)
        return real(path, *args, **kwargs)

    os_seam.wrap("lstat", replacing_lstat)
    with pytest.raises(ValueError, match="保存后的路径已不再指向写入的文件: "):
        save_uploaded_file(io.BytesIO(b"mine"), filename_predix="p", return_info=True)
    assert victim.read_bytes() == b"not yours"
    kept = uploads / "p_unnamed"
    assert kept.is_symlink() if replacement == "link" else kept.read_bytes() == b"someone else's"


def test_without_dir_fd_the_path_steps_are_kept(uploads, os_seam, monkeypatch):
    """Where os.open takes no dir_fd (Windows) the folder is made and the
    file created by path, as before."""
    monkeypatch.setattr(OsSeam, "supports_dir_fd", set())
    uploads.mkdir()
    (uploads / "p_a.txt").write_bytes(b"old")
    (uploads / "p_a-1.txt").symlink_to(uploads / "nowhere")
    stream = Named(filename="a.txt", file=io.BytesIO(b"new"))
    res = save_uploaded_file(stream, filename_predix="p")
    assert res == uploads / "p_a-2.txt" and res.read_bytes() == b"new"
    assert save_uploaded_file(io.BytesIO(b"n"), "x/y", "q").parent == uploads.parent / "x" / "y"


# ---------------------------------------------------------------------------
# Saving: policies
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, allowed, ok",
    [
        ("C:\\data\\report.PDF", ["pdf"], True),
        ("x.TXT", [" .TXT "], True),
        ("x.csv", ["..csv"], False),
        ("README", ["  ", "md"], True),
        ("README", ["md"], False),
        (".env", ["env"], False),
        ("a.x", "txt", True),
        ("a.txt", "txt", False),
    ],
)
def test_extension_whitelist(uploads, name, allowed, ok):
    src = Named(filename=name, file=io.BytesIO(b"1"))
    if ok:
        assert save_uploaded_file(src, filename_predix="w", allowed_exts=allowed).exists()
    else:
        with pytest.raises(ValueError) as err:
            save_uploaded_file(src, filename_predix="w", allowed_exts=allowed)
        ext = os.path.splitext(up._sanitize_filename(name))[1].lower()[1:]
        expected = f"不被允许的文件扩展名: .{ext}，允许值: {sorted(up._normalize_exts(allowed))}"
        assert str(err.value) == expected
        assert files(uploads) == []


def test_path_size_precheck(tmp_path, uploads, monkeypatch):
    src = tmp_path / "big.bin"
    src.write_bytes(b"0123456789")
    opened = []
    monkeypatch.setattr(up, "open", lambda *a, **k: opened.append(a) or builtins.open(*a, **k), raising=False)
    with pytest.raises(ValueError) as err:
        save_uploaded_file(src, max_size=9)
    assert str(err.value) == "文件过大：10 > 9 字节"
    with pytest.raises(ValueError) as err:
        save_uploaded_file(src, min_size=11)
    assert str(err.value) == "文件过小：10 < 11 字节"
    assert opened == [] and files(uploads) == []
    assert save_uploaded_file(src, min_size=10, max_size=10).read_bytes() == b"0123456789"


def test_stream_over_max_size_is_removed(uploads):
    stream = io.BytesIO(b"a" * 35)
    with pytest.raises(ValueError) as err:
        save_uploaded_file(stream, filename_predix="m", max_size=20, chunk_size=10)
    assert str(err.value) == "文件写入过程中超过最大大小限制: 30 > 20 字节"
    assert files(uploads) == [] and not stream.closed


def test_stream_under_min_size_is_removed(uploads):
    with pytest.raises(ValueError) as err:
        save_uploaded_file(io.BytesIO(b"abc"), filename_predix="m", min_size=4)
    assert str(err.value) == "文件小于最小大小限制: 3 < 4 字节"
    assert files(uploads) == []


def test_zero_bounds_and_chunks(tmp_path, uploads):
    assert save_uploaded_file(io.BytesIO(b""), filename_predix="e", max_size=0).read_bytes() == b""
    with pytest.raises(ValueError):
        save_uploaded_file(io.BytesIO(b"x"), filename_predix="e", max_size=0)
    src = tmp_path / "one.bin"
    src.write_bytes(b"x")
    with pytest.raises(ValueError, match="文件过大"):
        save_uploaded_file(src, max_size=0)
    assert save_uploaded_file(io.BytesIO(b"data"), filename_predix="z", chunk_size=0).read_bytes() == b""
    with pytest.raises(ValueError, match="文件小于最小大小限制: 0 < 1 字节"):
        save_uploaded_file(io.BytesIO(b"data"), filename_predix="z", chunk_size=0, min_size=1)
    assert files(uploads) == ["e_unnamed", "z_unnamed"]


@pytest.mark.parametrize("alg, canonical", [(" SHA256 ", "sha256"), ("md5", "md5"), ("BLAKE2b", "blake2b"),
                                            ("sha3_256", "sha3_256")])
def test_digests(uploads, alg, canonical):
    data = os.urandom(3000)
    info = save_uploaded_file(io.BytesIO(data), filename_predix="h", hash_alg=alg, chunk_size=1000,
                              return_info=True)
    assert info["hash_alg"] == canonical
    assert info["hash_hex"] == hashlib.new(canonical, data).hexdigest()


@pytest.mark.parametrize("alg", ["md4x", "SHA-256", "shake_128", " Shake_256 "])
def test_unsupported_digests_are_refused_before_writing(uploads, alg):
    with pytest.raises(ValueError) as err:
        save_uploaded_file(io.BytesIO(b"data"), filename_predix="h", hash_alg=alg, return_info=True)
    assert str(err.value) == f"不支持的哈希算法: {alg}. 可用: {GUARANTEED}"
    assert uploads.is_dir() and files(uploads) == []


def test_no_digest_when_hash_alg_is_empty(uploads):
    info = save_uploaded_file(io.BytesIO(b"d"), filename_predix="n", hash_alg="", return_info=True)
    assert list(info) == ["path", "filename", "size"] and info["size"] == 1


# ---------------------------------------------------------------------------
# Failures after the file was created leave nothing behind
# ---------------------------------------------------------------------------


class FailingReader(io.RawIOBase):
    def __init__(self, fail_after):
        self.left = fail_after

    def readable(self):
        return True

    def read(self, n=-1):
        if self.left <= 0:
            raise OSError("disk read error")
        self.left -= 1
        return b"x" * 10


def test_read_error_removes_partial_file(uploads):
    src = FailingReader(fail_after=2)
    with pytest.raises(OSError, match="disk read error"):
        save_uploaded_file(src, filename_predix="r")
    assert files(uploads) == [] and not src.closed


def test_write_error_removes_partial_file(uploads):
    class TextChunks:
        def __init__(self):
            self.chunks = [b"fine", "not bytes"]

        def read(self, n):
            return self.chunks.pop(0) if self.chunks else b""

    with pytest.raises(TypeError):
        save_uploaded_file(TextChunks(), filename_predix="w")
    assert files(uploads) == []


def test_digest_error_removes_partial_file(uploads, monkeypatch):
    class BadDigest:
        name = "sha256"
        digest_size = 32

        def update(self, data):
            raise RuntimeError("digest failed")

    fake = types.SimpleNamespace(algorithms_available={"sha256"}, algorithms_guaranteed={"sha256"},
                                 new=lambda name: BadDigest())
    monkeypatch.setattr(up, "hashlib", fake)
    with pytest.raises(RuntimeError, match="digest failed"):
        save_uploaded_file(io.BytesIO(b"data"), filename_predix="d", hash_alg="sha256")
    assert files(uploads) == []


def test_interrupt_removes_partial_file(uploads):
    class Interrupting:
        calls = 0

        def read(self, n):
            Interrupting.calls += 1
            if Interrupting.calls > 1:
                raise KeyboardInterrupt
            return b"partial"

    with pytest.raises(KeyboardInterrupt):
        save_uploaded_file(Interrupting(), filename_predix="k")
    assert files(uploads) == []


# ---------------------------------------------------------------------------
# Module shape and demonstration
# ---------------------------------------------------------------------------


def test_module_shape():
    for name in ["annotations", "hashlib", "os", "io", "uuid", "tempfile", "Path", "Any", "Dict",
                 "Iterable", "Optional", "Union"]:
        assert hasattr(up, name), name
    sig = inspect.signature(save_uploaded_file)
    assert str(sig) == (
        "(file: 'Any', subdir: 'str' = 'uploads', filename_predix: 'str' = '', *, "
        "allowed_exts: 'Optional[Iterable[str]]' = None, min_size: 'Optional[int]' = None, "
        "max_size: 'Optional[int]' = None, hash_alg: 'Optional[str]' = None, chunk_size: 'int' = 1048576, "
        "return_info: 'bool' = False) -> 'Union[Path, Dict[str, Any]]'")
    assert up._open_readable.__annotations__ == {"file": "Any", "return": "io.BufferedReader"}
    assert up._normalize_exts.__annotations__["return"] == "Optional[set[str]]"
    assert up._sanitize_filename.__doc__ is None and up._normalize_exts.__doc__ is None
    assert save_uploaded_file.__doc__ and up._guess_original_name.__doc__ and up._open_readable.__doc__
    with pytest.raises(TypeError):
        save_uploaded_file(io.BytesIO(b""), "u", "p", ["txt"])


def test_open_readable_kinds(tmp_path):
    p = tmp_path / "f.bin"
    p.write_bytes(b"xyz")
    with up._open_readable(p) as f:
        assert isinstance(f, io.BufferedReader) and f.read() == b"xyz"
    br = open(p, "rb")
    br.read(1)
    assert up._open_readable(br) is br and br.tell() == 0
    br.close()
    wrapped = up._open_readable(io.StringIO("é"))
    assert isinstance(wrapped, io.BufferedReader) and wrapped.read() == "é".encode()

    class Unseekable:
        def read(self, n=-1):
            return b""

        def seek(self, pos):
            raise OSError("no seeking")

    u = Unseekable()
    assert up._open_readable(u) is u
    holder = Named(filename="h", file=u)
    assert up._open_readable(holder) is u
    with pytest.raises(TypeError):
        up._open_readable(Named(file=None))


def test_demo(tmp_path, uploads, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "README.md").write_text("# Demo\n" + "text line\n" * 20, encoding="utf-8")
    up._demo()
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith(str(uploads)) and out[0].endswith("_README.md")
    assert out[1].startswith("{'path': ") and "'filename': 'sample_README.md'" in out[1]
    assert "'hash_alg': 'sha256'" in out[1]
    assert (uploads / "sample_README.md").read_bytes() == (tmp_path / "README.md").read_bytes()


IMPORTS_OF_UPLOAD = """
    import importlib.util, sys, types

    asked = []

    class Watch:  # first on the meta path: sees every import that is not loaded yet
        @staticmethod
        def find_spec(name, path=None, target=None):
            asked.append(name)
            return None

    before = set(sys.modules)
    sys.meta_path.insert(0, Watch)
    import halvora.network.upload as up
    sys.meta_path.remove(Watch)
    loaded = set(sys.modules) - before
    # what was loaded, what was asked for and exists on this machine (an
    # optional import of another platform's module finds nothing), and where
    # the names in the module's namespace come from
    tops = {n.partition(".")[0] for n in loaded}
    tops |= {t for t in {n.partition(".")[0] for n in asked} if importlib.util.find_spec(t)}
    tops |= {(v.__name__ if isinstance(v, types.ModuleType) else getattr(v, "__module__", "")).partition(".")[0]
             for k, v in vars(up).items() if not k.startswith("__")}
    print(sorted(t for t in tops if t not in sys.stdlib_module_names and t != "halvora"))
    print(callable(up.save_uploaded_file), "uuid" in loaded and "uuid" in asked)
"""


def test_import_only_needs_the_standard_library(run_child):
    # A fresh interpreter: the import asks for, loads and keeps nothing but
    # the standard library (and halvora's own package).
    outside, loaded = run_child(IMPORTS_OF_UPLOAD).stdout.splitlines()
    assert outside == "[]"
    assert loaded == "True True"  # the watch saw what the module imports


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc/self/fd")
@pytest.mark.parametrize("exc", [OSError("close failed"), KeyboardInterrupt()])
def test_an_error_closing_a_folder_is_ignored_an_interrupt_is_not(tmpdir_root, os_seam, exc):
    # Every folder descriptor is closed either way; only what `except
    # Exception` would take is dropped.
    def close(real, fd):
        real(fd)
        raise exc

    os_seam.wrap("close", close)
    before = open_descriptors()
    if isinstance(exc, KeyboardInterrupt):
        with pytest.raises(KeyboardInterrupt):
            save_uploaded_file(io.BytesIO(b"data"), subdir="a/b", filename_predix="c")
    else:
        saved = save_uploaded_file(io.BytesIO(b"data"), subdir="a/b", filename_predix="c")
        assert saved.read_bytes() == b"data"
    assert open_descriptors() == before
