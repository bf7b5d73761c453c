"""The README and the pages under docs/ stay complete as the command grows.

- Every option that the parser of a subcommand lists (as ``--help`` shows it),
  every subcommand and every named choice of an option is documented: it
  appears in README.md or a docs/*.md page outside the fenced examples, so an
  option shown only in an example does not count.
- Every pointer to a section resolves: Markdown links (to ``#anchors``, to
  files, to ``file.md#anchor``), section names in curly quotes (“Which boxes”),
  and straight-quoted names after "see", "below," or "above,". A bare
  "(below)" names no section and is refused.
- Every picture under docs/images is shown, and every docs page is linked
  from the README.

The option list is read from the parser itself, so a new option fails here
until someone documents it.
"""

from __future__ import annotations

import argparse
import re
from dataclasses import dataclass, field
from functools import cached_property
from pathlib import Path

import pytest

from kelvorin_cli.cli import PROG, build_parser

ROOT = Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
IMAGES = DOCS / "images"

FENCE = re.compile(r"^ {0,3}(```|~~~).*?^ {0,3}\1[^\n]*$", re.M | re.S)
INLINE_CODE = re.compile(r"(`+)(.+?)\1", re.S)
HEADING = re.compile(r"^ {0,3}#{1,6}[ \t]+(.+?)[ \t]*#*[ \t]*$", re.M)
LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
HTML_SOURCE = re.compile(r"""<img\b[^>]*\bsrc=["']([^"']+)["']""", re.I)
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")
# A name may wrap onto the next line; the bound keeps a stray quote from taking a paragraph.
CURLY_NAME = re.compile(r"“([^”]{1,120})”")
STRAIGHT_NAME = re.compile(r"\b(?:[Ss]ee|[Bb]elow,|[Aa]bove,)\s+\"([^\"]{1,120})\"")
BARE_POINTER = re.compile(r"\((?:see\s+)?(?:below|above)\)", re.I)


def plain(markdown: str) -> str:
    """A heading or name as it reads: code spans, links and emphasis unwrapped."""
    text = INLINE_CODE.sub(lambda m: m.group(2).strip(), markdown)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)
    return re.sub(r"(\*\*|__|\*)(.+?)\1", r"\2", text)


def slug(heading: str) -> str:
    """GitHub's anchor for a heading: lower case, punctuation dropped, spaces to hyphens."""
    return re.sub(r"[^\w\- ]", "", plain(heading).strip().lower()).replace(" ", "-")


def normal(name: str) -> str:
    return " ".join(plain(name).lower().split())


@dataclass
class Page:
    path: Path
    text: str = field(repr=False)

    @classmethod
    def read(cls, path: Path) -> Page:
        return cls(path.resolve(), path.read_text(encoding="utf-8"))

    @cached_property
    def prose(self) -> str:
        """The text without its fenced blocks (examples, shell comments that start with #)."""
        return FENCE.sub("", self.text)

    @cached_property
    def headings(self) -> list[str]:
        return [normal(h) for h in HEADING.findall(self.prose)]

    @cached_property
    def anchors(self) -> set[str]:
        found: set[str] = set()
        for heading in HEADING.findall(self.prose):
            base = anchor = slug(heading)
            number = 0
            while anchor in found:  # GitHub numbers repeated headings: x, x-1, x-2
                number += 1
                anchor = f"{base}-{number}"
            found.add(anchor)
        return found

    @cached_property
    def _outside_code(self) -> str:
        # Code spans may hold brackets and quotes that are no link and no name.
        return INLINE_CODE.sub("code", self.prose)

    @cached_property
    def targets(self) -> list[str]:
        """Where the links and pictures point, as written."""
        return LINK.findall(self._outside_code) + HTML_SOURCE.findall(self._outside_code)

    @cached_property
    def section_names(self) -> list[str]:
        return CURLY_NAME.findall(self._outside_code) + STRAIGHT_NAME.findall(self._outside_code)

    @cached_property
    def bare_pointers(self) -> list[str]:
        return BARE_POINTER.findall(self._outside_code)

    @cached_property
    def code_spans(self) -> list[str]:
        return [m.group(2).strip() for m in INLINE_CODE.finditer(self.prose)]


def pages(root: Path = ROOT) -> list[Page]:
    return [Page.read(root / "README.md"), *(Page.read(p) for p in sorted((root / "docs").glob("*.md")))]


def resolve(page: Page, target: str) -> tuple[Path, str] | None:
    """(file, anchor) of a link that stays in the tree; None for a web address."""
    if SCHEME.match(target):
        return None
    path, _, anchor = target.partition("#")
    return ((page.path.parent / path).resolve() if path else page.path), anchor


def dangling_links(page: Page, by_path: dict[Path, Page]) -> list[str]:
    problems = []
    for target in page.targets:
        place = resolve(page, target)
        if place is None:
            continue
        path, anchor = place
        if not path.exists():
            problems.append(f"{target}: no such file")
        elif anchor:
            other = by_path.get(path)
            if other is None:
                problems.append(f"{target}: an anchor into a page that is not checked")
            elif anchor not in other.anchors:
                problems.append(f"{target}: no section with that anchor")
    return problems


def unknown_names(page: Page, everyone: list[Page]) -> list[str]:
    """Quoted section names that no heading of the pages starts with."""
    headings = [h for p in everyone for h in p.headings]

    def named(name: str) -> bool:
        return any(h == name or (h.startswith(name) and not h[len(name)].isalnum()) for h in headings)

    return [name for name in page.section_names if not named(normal(name))]


def problems_of(page: Page, tree: list[Page]) -> list[str]:
    problems = dangling_links(page, {p.path: p for p in tree})
    problems += [f"“{n}”: no section of that name" for n in unknown_names(page, tree)]
    return problems + [f"{b}: say which section" for b in page.bare_pointers]


def mentions(everyone: list[Page], token: str) -> bool:
    pattern = re.compile(rf"(?<![\w-]){re.escape(token)}(?![\w-])")
    return any(pattern.search(p.prose) for p in everyone)


def in_code(everyone: list[Page], token: str) -> bool:
    pattern = re.compile(rf"(?<![\w-]){re.escape(token)}(?![\w-])")
    return any(pattern.search(span) for p in everyone for span in p.code_spans)


def commands(parser: argparse.ArgumentParser, path: tuple[str, ...] = (PROG,)):
    """(command path, parser) for the command and each subcommand, nested ones too."""
    yield path, parser
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            for name, sub in action.choices.items():
                yield from commands(sub, (*path, name))


def listed(parser: argparse.ArgumentParser):
    """The options --help shows, leaving out argparse's own --help."""
    for action in parser._actions:
        if action.help is argparse.SUPPRESS or isinstance(action, argparse._HelpAction):
            continue
        yield action


def options_of(parser: argparse.ArgumentParser) -> list[tuple[str, str]]:
    """(command, option string) for every listed option of the command and its subcommands."""
    return sorted({(" ".join(path), o) for path, sub in commands(parser) for a in listed(sub) for o in a.option_strings})


COMMANDS = list(commands(build_parser()))
OPTIONS = options_of(build_parser())
CHOICES = sorted({
    (" ".join(path), max(a.option_strings, key=len), choice)
    for path, parser in COMMANDS for a in listed(parser)
    if a.option_strings and a.choices is not None for choice in a.choices if isinstance(choice, str)
})
SUBCOMMANDS = [" ".join(path) for path, _ in COMMANDS if len(path) > 1]


@pytest.fixture(scope="module")
def everyone() -> list[Page]:
    return pages()


def test_the_parser_is_walked(everyone):
    # Guards the walk itself: an argparse that hid its actions would leave nothing to check.
    assert {"kelvorin rotate", "kelvorin preview", "kelvorin verify"} <= set(SUBCOMMANDS)
    assert ("kelvorin rotate", "--step") in OPTIONS and ("kelvorin preview", "--step") in OPTIONS
    assert ("kelvorin rotate", "--no-clip") in OPTIONS and ("kelvorin", "--version") in OPTIONS
    # An option added to a subcommand later is listed, and counts as undocumented.
    parser = build_parser()
    rotate = dict(commands(parser))[(PROG, "rotate")]
    rotate.add_argument("--undocumented-probe", type=int)
    rotate.add_argument("--hidden-probe", help=argparse.SUPPRESS)
    added = set(options_of(parser)) - set(OPTIONS)
    assert added == {("kelvorin rotate", "--undocumented-probe")}
    assert not mentions(everyone, "--undocumented-probe")


@pytest.mark.parametrize("command, option", OPTIONS, ids=[f"{c} {o}" for c, o in OPTIONS])
def test_every_option_is_documented(everyone, command, option):
    assert mentions(everyone, option), (
        f"`{command}` has the option {option}, which README.md and docs/*.md do not document "
        "(an example in a fenced block does not count)"
    )


@pytest.mark.parametrize("command, option, choice", CHOICES, ids=[" ".join(c) for c in CHOICES])
def test_every_choice_is_documented(everyone, command, option, choice):
    assert in_code(everyone, choice), f"`{command} {option} {choice}` is nowhere in a code span of the docs"


@pytest.mark.parametrize("command", SUBCOMMANDS)
def test_every_subcommand_is_documented(everyone, command):
    assert mentions(everyone, command), f"README.md and docs/*.md never mention `{command}`"


@pytest.mark.parametrize("name", ["README.md", *(f"docs/{p.name}" for p in sorted(DOCS.glob("*.md")))])
def test_pointers_resolve(everyone, name):
    page = next(p for p in everyone if p.path == ROOT / name)
    problems = problems_of(page, everyone)
    assert not problems, f"{name}:\n" + "\n".join(problems)


def test_every_image_is_shown(everyone):
    shown = {place[0] for p in everyone for t in p.targets if (place := resolve(p, t))}
    images = sorted(p.resolve() for p in IMAGES.rglob("*") if p.is_file())
    assert images, "docs/images holds no picture"
    missing = [str(p.relative_to(ROOT)) for p in images if p not in shown]
    assert not missing, f"pictures shown nowhere: {missing}"


def test_every_docs_page_is_linked_from_the_readme(everyone):
    readme = everyone[0]
    linked = {place[0] for t in readme.targets if (place := resolve(readme, t))}
    orphans = [p.path.name for p in everyone[1:] if p.path not in linked]
    assert not orphans, f"docs pages that README.md does not link to: {orphans}"


# The checks themselves, on small trees with one fault each: a check that
# found nothing anywhere would keep every test above green.

GOOD = "# Tool\n\n## Which boxes: `--boxes`\n\nUse `--boxes ellipse`.\n\n![a](docs/images/a.png)\n"


def tree_at(root: Path, readme: str) -> list[Page]:
    (root / "docs" / "images").mkdir(parents=True)
    (root / "docs" / "images" / "a.png").write_bytes(b"")
    (root / "docs" / "page.md").write_text("# Page\n\nBack to [the README](../README.md#which-boxes---boxes).\n")
    (root / "README.md").write_text(readme)
    return pages(root)


@pytest.mark.parametrize("line, fault", [
    pytest.param("See [the rules](#which-boxes).", "no section with that anchor", id="anchor"),
    pytest.param("See [the rules](docs/rules.md).", "no such file", id="file"),
    pytest.param("See [the rules](docs/page.md#nothing).", "no section with that anchor", id="anchor in a page"),
    pytest.param("As “Which filters” says.", "no section of that name", id="curly quotes"),
    pytest.param('Details: see "Boxes" for more.', "no section of that name", id="see quoted"),
    pytest.param('Rules (below, "Which\nfilters").', "no section of that name", id="wrapped name"),
    pytest.param("The rules (below) apply.", "say which section", id="bare below"),
])
def test_the_pointer_checks_find_faults(tmp_path, line, fault):
    tree = tree_at(tmp_path, GOOD + line + "\n")
    assert problems_of(tree[1], tree) == []
    problems = problems_of(tree[0], tree)
    assert len(problems) == 1 and fault in problems[0], problems


def test_a_good_page_passes_and_examples_do_not_document(tmp_path):
    text = GOOD + "See “Which boxes”; below, \"Which boxes\".\n\n```sh\ntool --seed 3   # see “Nothing”\n```\n"
    tree = tree_at(tmp_path, text)
    assert problems_of(tree[0], tree) == []
    assert tree[0].section_names == ["Which boxes", "Which boxes"]
    assert mentions(tree, "--boxes") and not mentions(tree, "--box") and not mentions(tree, "--seed")
    assert in_code(tree, "ellipse") and not in_code(tree, "Tool")


# Each subcommand's option table in the README against the options its --help lists.

TABLE_ROW = re.compile(r"^\|(.*)\|\s*$")
TABLED = ("rotate", "preview", "verify")


def option_tables(readme: str) -> dict[str | None, list[str]]:
    """{subcommand: the first cells of the rows of its `| option | meaning |`
    tables}, a table belonging to the subcommand the heading above it names
    (to None before any does)."""
    tables: dict[str | None, list[str]] = {}
    command: str | None = None
    in_table = False
    for line in FENCE.sub("", readme).splitlines():
        heading = HEADING.match(line)
        if heading:
            named = [c for c in TABLED if f"kelvorin {c}" in plain(heading[1])]
            command = named[0] if named else command
            continue
        row = TABLE_ROW.match(line)
        if not row:
            in_table = False
            continue
        first = row[1].split("|")[0].strip()
        if first == "option":
            in_table = True
            tables.setdefault(command, [])
        elif in_table and not set(first) <= set("-: "):
            tables[command].append(first)
    return tables


def readme_invocations(cells: list[str]) -> dict[str, str]:
    """{option: how the table writes it}: `--jobs N`, `-j N` give --jobs: "--jobs N", -j: "-j N"."""
    found = {}
    for cell in cells:
        for span in INLINE_CODE.findall(cell):
            words = span[1].split()
            if words and words[0].startswith("-"):
                found[words[0]] = " ".join(words)
    return found


def help_invocations(parser: argparse.ArgumentParser) -> dict[str, str]:
    """{option: how --help writes it}, a list as the README writes one (NAME ...)."""
    found = {}
    for action in parser._actions:
        if action.help is argparse.SUPPRESS or not action.option_strings:
            continue
        if action.nargs == 0:
            values = []
        else:
            metavar = action.metavar or (
                "{" + ",".join(action.choices) + "}" if action.choices else action.dest.upper())
            count = action.nargs if isinstance(action.nargs, int) else 1
            values = [metavar] * count + (["..."] if action.nargs in ("+", "*") else [])
        for option in action.option_strings:
            found[option] = " ".join([option, *values])
    return found


def table_problems(readme: str, command: str, parser: argparse.ArgumentParser) -> list[str]:
    tables = option_tables(readme)
    if command not in tables:
        return [f"no option table under a heading naming `kelvorin {command}`"]
    written, listed_ = readme_invocations(tables[command]), help_invocations(parser)
    problems = [f"{o}: in --help, not in the table" for o in sorted(listed_.keys() - written.keys())]
    problems += [f"{o}: in the table, not in --help" for o in sorted(written.keys() - listed_.keys())]
    problems += [f"the table writes `{written[o]}`, --help `{listed_[o]}`"
                 for o in sorted(written.keys() & listed_.keys()) if written[o] != listed_[o]]
    return problems


@pytest.mark.parametrize("command", TABLED)
def test_the_option_table_is_the_help(everyone, command):
    problems = table_problems(everyone[0].text, command, dict(COMMANDS)[(PROG, command)])
    assert not problems, f"README's table of `kelvorin {command}`:\n" + "\n".join(problems)


TABLE = """# Tool

## Running it: `kelvorin verify`

| option | meaning |
| --- | --- |
| `--repair` | mend |
| `--debug` | the traceback |
| `--help`, `-h` | the options |

```
| option | meaning |
| `--fenced` | an example does not count |
```
"""


@pytest.mark.parametrize("edit, fault", [
    pytest.param(lambda t: t, None, id="good"),
    pytest.param(lambda t: t.replace("| `--debug` | the traceback |\n", ""), "--debug: in --help, not in the table",
                 id="row missing"),
    pytest.param(lambda t: t.replace("`--repair`", "`--repair`, `--fix`"), "--fix: in the table, not in --help",
                 id="row extra"),
    pytest.param(lambda t: t.replace("`--repair`", "`--repair DIR`"), "the table writes `--repair DIR`, --help `--repair`",
                 id="value name"),
    pytest.param(lambda t: t.replace("kelvorin verify", "checking"), "no option table", id="no heading"),
])
def test_the_table_check_finds_faults(edit, fault):
    verify = dict(COMMANDS)[(PROG, "verify")]
    problems = table_problems(edit(TABLE), "verify", verify)
    if fault is None:
        assert problems == []
    else:
        assert len(problems) == 1 and fault in problems[0], problems
