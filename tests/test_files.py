"""The command's write path: complete files under final names, nothing else left."""

import os

import pytest

from kelvorin_cli.files import atomic_file, is_temporary, temporary_name, write_bytes


def test_a_write_replaces_the_file_whole_and_leaves_nothing_else(tmp_path):
    target = tmp_path / "list.txt"
    target.write_bytes(b"old")
    write_bytes(target, b"new contents")
    assert target.read_bytes() == b"new contents"
    assert os.listdir(tmp_path) == ["list.txt"]


def test_a_failed_write_keeps_the_old_file_and_removes_its_temporary(tmp_path):
    target = tmp_path / "mask.png"
    target.write_bytes(b"complete")
    with pytest.raises(RuntimeError):
        with atomic_file(target) as stream:
            stream.write(b"half")
            raise RuntimeError("encoder failed")
    assert target.read_bytes() == b"complete"
    assert os.listdir(tmp_path) == ["mask.png"]


def test_interleaved_writers_each_write_their_own_file(tmp_path):
    # The second writer starts while the first is half-way: with one shared
    # temporary name it would truncate the first's file under it.
    target = tmp_path / "a_90.xml"
    with atomic_file(target) as first:
        first.write(b"first " * 1000)
        with atomic_file(target) as second:
            second.write(b"second")
        first.write(b"end")
    assert target.read_bytes() == b"first " * 1000 + b"end"
    assert os.listdir(tmp_path) == ["a_90.xml"]


def test_a_planted_symlink_is_not_followed(tmp_path, monkeypatch):
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep")
    names = iter([".a.planted.tmp.txt", ".a.fresh.tmp.txt"])
    monkeypatch.setattr("kelvorin_cli.files.temporary_name", lambda final: next(names))
    (tmp_path / ".a.planted.tmp.txt").symlink_to(victim)
    write_bytes(tmp_path / "a.txt", b"data")
    assert victim.read_bytes() == b"keep"
    assert (tmp_path / "a.txt").read_bytes() == b"data"


@pytest.mark.parametrize("name, temporary", [
    (temporary_name("000005_30.jpg"), True),
    (temporary_name("trainval.txt"), True),
    (".000005_30.tmp.jpg", True),  # an older walk's fixed name
    ("000005_30.jpg", False),
    (".kelvorin.json", False),
    ("a.tmp.jpg", False),
])
def test_temporary_names_are_recognised(name, temporary):
    assert is_temporary(name) == temporary
