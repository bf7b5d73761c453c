"""A piece's annotation, read and parsed once (kelvorin_cli.bodies.read_once):
every call gives the tree back as parsed, whatever the last angle's rewrite
changed, and its write makes the bytes of ElementTree's own."""

import xml.etree.ElementTree as ET

import pytest

from dataset_fixtures import snapshot, voc, write_entry

from _kelvorin_bodies import Outputs
from kelvorin_cli.bodies import read_once
from kelvorin_cli.boxes import box_rule
from kelvorin_cli.edits import annotation_edit, source_boxes

DOCUMENTS = {
    "voc": voc("a", 64, 48, [(8, 6, 32, 24), (21, 12, 61, 46)], part_box=(10, 8, 16, 16)),
    "declared, not ASCII": "<?xml version='1.0' encoding='utf-8'?>\n<annotation><filename>Ärger €.jpg</filename>"
                           "<object><name>café</name><bndbox><xmin>1</xmin><ymin>2</ymin><xmax>3</xmax>"
                           "<ymax>4</ymax></bndbox></object></annotation>",
    "namespaces": '<a:annotation xmlns:a="urn:a" xmlns="urn:d"><object><bndbox><xmin>1</xmin></bndbox></object>'
                  '<a:size a:unit="px"><width>5</width></a:size></a:annotation>',
    "escapes, empty elements, tails": '<annotation note="&quot;&lt;x&gt; &amp; \'y\'">a &lt; b &amp; c<empty/>tail'
                                      '<pose>\r\nUnspecified\t</pose>\n\n<empty2></empty2>after</annotation>',
}


def change_everything(root):
    """What a rewrite and an edit may do: texts, tails, tags, attributes, children."""
    for element in list(root.iter()):
        element.text = "changed ü"
        element.tail = "\n"
        element.set("updated", "yes")
    root[0].tag = "renamed"
    ET.SubElement(root, "robndbox").text = "1.5"
    del root[0]


@pytest.mark.parametrize("document", DOCUMENTS.values(), ids=DOCUMENTS)
def test_each_call_gives_the_tree_as_parsed_and_its_write_is_elementtrees(tmp_path, document):
    source = tmp_path / "a.xml"
    source.write_bytes(document.encode())
    parse = read_once(ET.parse)
    fresh = ET.parse(source)
    for _ in range(3):
        tree = parse(str(source))
        assert ET.tostring(tree.getroot()) == ET.tostring(fresh.getroot())
        for changed in (False, True):
            if changed:
                change_everything(tree.getroot())
            tree.write(str(tmp_path / "held.xml"))
            ET.ElementTree(tree.getroot()).write(str(tmp_path / "elementtree.xml"))
            assert (tmp_path / "held.xml").read_bytes() == (tmp_path / "elementtree.xml").read_bytes()


def test_a_write_replaces_what_the_file_held(tmp_path):
    source = tmp_path / "a.xml"
    source.write_text(DOCUMENTS["voc"])
    target = tmp_path / "out.xml"
    target.write_bytes(b"x" * 100_000)
    read_once(ET.parse)(str(source)).write(str(target))
    assert target.read_bytes() == ET.tostring(ET.parse(source).getroot())


@pytest.mark.parametrize("clip, oriented", [(False, False), (True, False), (True, True)])
def test_a_piece_reading_once_writes_the_files_of_one_parsing_at_every_angle(tmp_path, clip, oriented):
    in_dir = tmp_path / "in"
    write_entry(in_dir, "a", width=64, height=48)
    annotation = str(in_dir / "Annotations" / "a.xml")
    trees = {}
    for way, parse in (("anew", ET.parse), ("once", read_once(ET.parse))):
        out = tmp_path / way
        for folder in ("JPEGImages", "Annotations"):
            (out / folder).mkdir(parents=True)
        rule, _ = box_rule("ellipse", clip, str(in_dir), "a")
        edit = annotation_edit(False, clip, source_boxes(annotation, parse) if oriented else None)
        make = Outputs(parse=parse, box_rule=rule, edit=edit).make_output
        for angle in range(0, 360, 30):
            assert make(str(in_dir), str(out), "a", angle) == "written"
        trees[way] = snapshot(out)
    assert trees["once"] == trees["anew"]
