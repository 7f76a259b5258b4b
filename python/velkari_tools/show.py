"""`velkari show`: how a text tokenizes, token by token: in colour on a terminal, as plain text in a
pipe, or as one self-contained HTML page.

Every token is shown as the part of the text it stands for, so the tokens read as the text itself.
A token's bytes come from the model file's `lookup`; a cluster the model never saw is encoded as
the out-of-vocabulary id, whose bytes are empty, so its text is taken from the input instead, at
the span the encoding's offsets give it (`Model.encode_ranked(text, offsets=True)`, or the same
cluster walk over the module encoding's ids). A special token, recognised only with --special,
shows its text, marked as such.
"""

from __future__ import annotations

import collections
import errno
import functools
import html
import itertools
import os
import stat
import sys
import unicodedata
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, BinaryIO

from .errors import ShowError
from .files import write_atomically
from .model import Model, ModelError
from .modelfile import ModelFile, model_maps

__all__ = ["ShowError", "Tokenization", "TEXT_LIMIT", "read_text", "tokenize", "runs",
           "render_terminal", "render_plain", "render_html", "summary", "show"]

# A text to look at is far smaller. The bound is for a mistake (a corpus piped in whole): the
# module's encoder cannot be interrupted while it runs, and the views hold several copies of the
# text (16 MiB took 4 to 6 s and 0.7 GB).
TEXT_LIMIT = 16 << 20


@dataclass(frozen=True)
class Tokenization:
    """A text's tokens: their ids, and for each the bytes of the text it stands for (its bytes in
    the model, or the cluster's own bytes for an unseen cluster)."""

    ids: list[int]
    pieces: list[bytes]
    unseen: set[int]  # positions of the tokens that stand for clusters the model does not know
    text_bytes: int
    oov_id: int | None
    partial: int = 0  # tokens that hold only some bytes of a character
    replaced_bytes: int = 0  # input bytes that were not UTF-8, replaced by U+FFFD
    ranked: bool = False
    special: frozenset[int] | set[int] = frozenset()  # positions of the special tokens


# ---------------------------------------------------------------------------------------------
# The text


def read_text(text: str | None, stdin: BinaryIO | None,
              limit: int = TEXT_LIMIT) -> tuple[str, int]:
    """The text to show and the number of its bytes that were not UTF-8: the argument, or standard
    input for None or "-", read up to `limit` bytes."""
    if text is not None and text != "-":
        # An argument that is not UTF-8 reaches Python with its bytes escaped; take them back.
        raw = os.fsencode(text)
    else:
        assert stdin is not None
        raw = stdin.read(limit + 1)
    if len(raw) > limit:
        raise ShowError(f"the text is longer than {limit >> 20} MiB; show a part of it "
                        f"(e.g. head -c 1M FILE | velkari show MODEL)")
    try:
        return raw.decode("utf-8"), 0
    except UnicodeDecodeError:
        escaped = raw.decode("utf-8", "surrogateescape")
        bad = sum(1 for char in escaped if "\udc80" <= char <= "\udcff")
        return raw.decode("utf-8", "replace"), bad


# ---------------------------------------------------------------------------------------------
# Tokens and the text they stand for


def _encode(model: Model, text: str, ranked: bool,
            special: bool) -> tuple[list[int], list[tuple[int, int]]]:
    """The ids of the text and each one's (start, end) in its characters: the rank-order
    encoding's own offsets, or the module encoding's ids placed by the same cluster walk."""
    allowed = "all" if special else None
    try:
        if ranked:
            ids, placed = model.encode_ranked(text, allowed_special=allowed, offsets=True)
            return list(ids), placed
        ids = model.encode(text, encoding="module", allowed_special=allowed)
        if not special or not model.special_tokens:
            return ids, model.data.token_spans(text, ids)
        # The parts between the special tokens are placed one by one.
        from .special import Splitter

        parts, _, bounds = Splitter(model.special_tokens).split(text)
        spans: list[tuple[int, int]] = []
        for index, (part, (begin, _)) in enumerate(zip(parts, bounds)):
            if index:
                spans.append((bounds[index - 1][1], begin))
            part_ids = model.encode(part, encoding="module")
            spans.extend((first + begin, last + begin)
                         for first, last in model.data.token_spans(part, part_ids))
        return ids, spans
    except ModelError as error:
        raise ShowError(f"the model cannot encode this text: {error}") from None


def _check_spelling(pieces: list[bytes], ids: list[int], raw: bytes) -> None:
    if b"".join(pieces) == raw:
        return
    pos = 0
    for index, piece in enumerate(pieces):
        if not raw.startswith(piece, pos):
            raise ShowError(f"the model's tokens do not spell the text: token {index + 1}, id "
                            f"{ids[index]}, differs from the text at byte {pos} (a model whose "
                            "lookup disagrees with its keys or merges)")
        pos += len(piece)
    raise ShowError(f"the model's tokens do not spell the text: they end at byte {pos} of "
                    f"{len(raw)}")


def tokenize(model: Model, text: str, *, ranked: bool = True, replaced_bytes: int = 0,
             lookup: ModelFile | None = None, special: bool = False) -> Tokenization:
    """The tokens of `text`, each with the bytes of the text it stands for. With `special`, the
    model's special tokens are recognised in the text (otherwise their texts are ordinary text,
    as everywhere by default)."""
    if lookup is None:
        lookup = model_maps(model)
    ids, spans = _encode(model, text, ranked, special)
    raw = text.encode("utf-8")
    oov = lookup.unicode_lookup.get("oov")
    table = lookup.lookup
    specials = set(model.special_tokens.values()) if special else set()
    absent = set(ids) - table.keys() - specials
    if absent:
        index = next(index for index, token_id in enumerate(ids) if token_id in absent)
        raise ShowError(f"token {index + 1} of the text, id {ids[index]}, has no bytes in the "
                        "model")
    pieces = [table.get(token_id, b"") for token_id in ids]
    unseen: set[int] = set()
    shown_special: set[int] = set()
    for index, token_id in enumerate(ids):
        if token_id in specials:
            start, end = spans[index]
            pieces[index] = text[start:end].encode("utf-8")
            shown_special.add(index)
        elif token_id == oov:
            # The out-of-vocabulary id stands for its cluster, whose bytes are not in the model.
            start, end = spans[index]
            cluster = text[start:end]
            if lookup.unicode_lookup.get(cluster) in (None, oov):
                pieces[index] = cluster.encode("utf-8")
                unseen.add(index)
    _check_spelling(pieces, ids, raw)
    partial = sum(count for token_id, count in collections.Counter(ids).items()
                  if token_id not in specials and not _whole_characters(table[token_id]))
    if oov is not None and not _whole_characters(table[oov]):
        partial -= len(unseen)  # these show the clusters they stand for
    return Tokenization(ids, pieces, unseen, len(raw), oov, partial, replaced_bytes, ranked,
                        shown_special)


# ---------------------------------------------------------------------------------------------
# What a token looks like

_NEWLINE, _TAB, _TEXT, _STAND_IN = "newline", "tab", "text", "stand-in"
_BIDI = frozenset("\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069")


def _stand_in(char: str) -> str | None:
    """What shows in place of a character that would be invisible or act on the terminal."""
    code = ord(char)
    if 0xDC80 <= code <= 0xDCFF:  # a byte that is not part of a whole UTF-8 character
        return f"<0x{code - 0xDC00:02X}>"
    if char == "\r":
        return "\u240d"  # ␍
    if code < 0x20:
        return chr(0x2400 + code)  # the control pictures: ␀ ... ␛ ...
    if code == 0x7F:
        return "\u2421"  # ␡
    # Format characters (zero-width ones, the soft hyphen, tags, the byte order mark) and spaces
    # other than U+0020 would be invisible, or look like a plain space, in a token.
    if (0x80 <= code <= 0x9F or char in _BIDI
            or unicodedata.category(char) in ("Zl", "Zp", "Cf")
            or (unicodedata.category(char) == "Zs" and char != " ")):
        return f"<U+{code:04X}>"
    return None


def runs(raw: bytes) -> tuple[tuple[str, str], ...]:
    """A token's bytes as (kind, text) runs: plain text; a newline or a tab, shown as ⏎ or ⇥
    before the character itself; a stand-in for a character that cannot be shown as it is, or
    for a byte of a character that the token holds only in part (<0xE2>)."""
    out: list[tuple[str, str]] = []
    run: list[str] = []
    for char in raw.decode("utf-8", "surrogateescape"):
        if char in "\n\t":
            piece = (_NEWLINE if char == "\n" else _TAB, char)
        elif (shown := _stand_in(char)) is not None:
            piece = (_STAND_IN, shown)
        else:
            run.append(char)
            continue
        if run:
            out.append((_TEXT, "".join(run)))
            run = []
        out.append(piece)
    if run:
        out.append((_TEXT, "".join(run)))
    return tuple(out)


def _whole_characters(raw: bytes) -> bool:
    try:
        raw.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


# ---------------------------------------------------------------------------------------------
# Rendering

# Light backgrounds under black text read the same on dark and light terminals; unseen clusters
# are white on red. Both come in three tones in turn, so that neighbours always differ.
_TONES_256 = ("48;5;153;38;5;16", "48;5;223;38;5;16", "48;5;194;38;5;16")
_UNSEEN_256 = ("1;48;5;160;38;5;231", "1;48;5;88;38;5;231", "1;48;5;196;38;5;231")
_TONES_BASIC = ("46;30", "43;30", "47;30")
_UNSEEN_BASIC = ("1;41;37", "1;4;41;37", "1;41;33")
_RESET = "\x1b[0m"
_MARKS = {_NEWLINE: "\u23ce", _TAB: "\u21e5"}  # ⏎ ⇥
UNSEEN_OPEN, UNSEEN_CLOSE = "\u27e6", "\u27e7"  # ⟦ ⟧ around an unseen cluster in plain text
SPECIAL_OPEN, SPECIAL_CLOSE = "\u27ea", "\u27eb"  # ⟪ ⟫ around a special token in plain text
# Special tokens: bold white on purple, in any tone.
_SPECIAL_256, _SPECIAL_BASIC = "1;48;5;90;38;5;231", "1;45;37"
SEPARATOR = "|"


def _palette(environ: Mapping[str, str]) -> tuple[tuple[str, ...], tuple[str, ...]]:
    term = environ.get("TERM", "")
    if "256" in term or "direct" in term or environ.get("COLORTERM"):
        return _TONES_256, _UNSEEN_256
    return _TONES_BASIC, _UNSEEN_BASIC


class _Memo(dict):  # type: ignore[type-arg]
    """What `make` gives for a key, made once: a text has far fewer distinct tokens than tokens."""

    def __init__(self, make: Callable[[Any], Any]) -> None:
        super().__init__()
        self.make = make

    def __missing__(self, key: Any) -> Any:
        value = self[key] = self.make(key)
        return value


def _coloured(raw: bytes, colour: str) -> str:
    # The colour stops before every line break, so that no terminal paints the rest of the line.
    out = []
    line: list[str] = []
    for kind, text in runs(raw):
        if kind == _NEWLINE:
            out.append(f"\x1b[{colour}m{''.join(line)}{_MARKS[kind]}{_RESET}\n")
            line = []
        else:
            line.append(_MARKS.get(kind, "") + text)
    if line:
        out.append(f"\x1b[{colour}m{''.join(line)}{_RESET}")
    return "".join(out)


_CHUNK = 1 << 16  # tokens to a piece of the output: a view is written piece by piece


def _pieces_of(result: Tokenization, shown: Callable[[int, bytes], str],
               separator: str = "") -> Iterator[str]:
    """The views of the tokens, `shown(index, piece)` each, a piece of _CHUNK tokens at a time."""
    for first in range(0, len(result.pieces), _CHUNK):
        part = separator.join(shown(index, piece) for index, piece
                              in enumerate(result.pieces[first:first + _CHUNK], first))
        yield separator + part if first else part


def render_terminal(result: Tokenization,
                    environ: Mapping[str, str] = os.environ) -> Iterator[str]:
    """Each token on a background of its own, three tones in turn; unseen clusters white on
    red."""
    tones, unseen = _palette(environ)
    special = _SPECIAL_256 if tones is _TONES_256 else _SPECIAL_BASIC
    memos = [_Memo(functools.partial(_coloured, colour=tone)) for tone in tones]

    def shown(index: int, piece: bytes) -> str:
        if index in result.unseen:
            return _coloured(piece, unseen[index % 3])
        if index in result.special:
            return _coloured(piece, special)
        return memos[index % 3][piece]  # type: ignore[no-any-return]

    return _pieces_of(result, shown)


def _plain(raw: bytes) -> str:
    return "".join(_MARKS.get(kind, "") + text for kind, text in runs(raw))


def render_plain(result: Tokenization) -> Iterator[str]:
    """The text with "|" between tokens and ⟦ ⟧ around unseen clusters, ⏎ before every newline
    and ⇥ before every tab; no escape codes."""
    memo = _Memo(_plain)

    def shown(index: int, piece: bytes) -> str:
        if index in result.unseen:
            return UNSEEN_OPEN + _plain(piece) + UNSEEN_CLOSE
        if index in result.special:
            return SPECIAL_OPEN + _plain(piece) + SPECIAL_CLOSE
        return memo[piece]  # type: ignore[no-any-return]

    return _pieces_of(result, shown, SEPARATOR)


def _plural(count: int, word: str) -> str:
    return f"{count} {word}" + ("" if count == 1 else "s")


def summary(result: Tokenization) -> list[str]:
    """Two lines: the ids, then the counts."""
    count = len(result.ids)
    line = f"{_plural(count, 'token')}, {_plural(result.text_bytes, 'byte')} of text"
    if count:
        line += f", {result.text_bytes / count:.2f} bytes per token"
    if result.unseen:
        unseen_bytes = sum(len(result.pieces[index]) for index in result.unseen)
        line += (f"; {_plural(len(result.unseen), 'unseen cluster')} "
                 f"({_plural(unseen_bytes, 'byte')}) as the out-of-vocabulary id {result.oov_id}")
    if result.special:
        line += f"; {_plural(len(result.special), 'special token')}"
    if result.partial:
        line += (f"; {_plural(result.partial, 'token')} holding part of a character, shown as "
                 "<0xNN>")
    if result.replaced_bytes:
        line += (f"; {_plural(result.replaced_bytes, 'input byte')} that were not UTF-8 "
                 "replaced by U+FFFD")
    encoding = " (rank-order encoding)" if result.ranked else ""
    return [f"ids{encoding}: {' '.join(map(str, result.ids))}".rstrip(), line]


_STYLE = """\
body { font-family: system-ui, sans-serif; margin: 2em; color: #111; background: #fff; }
h1 { font-size: 1.1em; font-weight: normal; }
pre { font-family: ui-monospace, monospace; font-size: 1.05em; white-space: pre-wrap;
      overflow-wrap: anywhere; }
pre.text { line-height: 1.7; }
pre.text span { color: #111; border-radius: 2px; }
pre.text span:hover { outline: 2px solid #333; }
.t0 { background: #b9dcff; } .t1 { background: #ffd9a8; } .t2 { background: #c9efc0; }
pre.text span.unseen { color: #fff; font-weight: bold; background: #c81e1e; }
pre.text span.unseen.t1 { background: #8a0f0f; } pre.text span.unseen.t2 { background: #e8452c; }
pre.text span.special { color: #fff; font-weight: bold; background: #6a1b9a; }
i { font-style: normal; opacity: 0.6; }
i.nl::before { content: "\\23CE"; } i.tab::before { content: "\\21E5"; }
@media (prefers-color-scheme: dark) { body { color: #eee; background: #1b1b1b; } }
"""


_LEGEND = ("Each token on a background of its own; hover over a token for its id. Clusters the "
           "model does not know are white on red, \u23ce and \u21e5 mark newlines and tabs.")


def _html(raw: bytes) -> str:
    out = []
    for kind, text in runs(raw):
        if kind == _NEWLINE:
            out.append('<i class="nl"></i>\n')
        elif kind == _TAB:
            out.append('<i class="tab"></i>\t')
        elif kind == _STAND_IN:
            out.append(f"<i>{html.escape(text)}</i>")
        else:
            out.append(html.escape(text))
    return "".join(out)


def render_html(result: Tokenization, title: str) -> Iterator[str]:
    """One page with inline style and no script: every token a <span> with class t0, t1 or t2 in
    turn (and "unseen" for an unseen cluster) and its id in the title, shown on hover. A newline
    or a tab stays in the text and its mark is drawn by the style sheet, so the spans' texts put
    together are the text."""
    def span(tone: int, token_id: int, piece: bytes, unseen: bool = False,
             special: bool = False) -> str:
        classes = f"t{tone} unseen" if unseen else f"t{tone} special" if special else f"t{tone}"
        hover = (f"id {token_id}, unseen cluster" if unseen
                 else f"id {token_id}, special token" if special else f"id {token_id}")
        return f'<span class="{classes}" title="{hover}">{_html(piece)}</span>'

    def known(tone: int, key: tuple[int, bytes]) -> str:
        return span(tone, *key)

    memos = [_Memo(functools.partial(known, tone)) for tone in range(3)]

    def shown(index: int, piece: bytes) -> str:
        token_id = result.ids[index]
        if index in result.unseen:
            return span(index % 3, token_id, piece, unseen=True)
        if index in result.special:
            return span(index % 3, token_id, piece, special=True)
        return memos[index % 3][token_id, piece]  # type: ignore[no-any-return]

    ids, counts = summary(result)
    yield ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           f"<title>{html.escape(title)}</title>\n<style>\n{_STYLE}</style>\n</head>\n<body>\n"
           f"<h1>{html.escape(title)}</h1>\n<p>{_LEGEND}</p>\n<pre class=\"text\">")
    yield from _pieces_of(result, shown)
    yield (f"</pre>\n<p class=\"counts\">{html.escape(counts)}</p>\n"
           f"<pre class=\"ids\">{html.escape(ids)}</pre>\n</body>\n</html>\n")


# ---------------------------------------------------------------------------------------------
# The command


def _refuse_existing(path: str) -> None:
    if os.path.lexists(path):
        raise ShowError(f"{path} exists; give --force to replace it")


def _refuse_target(path: str, model_path: str, force: bool) -> None:
    """The page replaces only a regular file of its own name, and only with --force: never a
    device, a FIFO, a directory or a symbolic link (which replacing would turn into a page),
    and never the model being shown."""
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        return
    except OSError as error:
        raise ShowError(f"{path}: {error.strerror}") from None
    if not stat.S_ISREG(status.st_mode):
        what = "a symbolic link" if stat.S_ISLNK(status.st_mode) else "not a regular file"
        raise ShowError(f"{path} is {what}: the page is written only as a new or regular file")
    try:
        if os.path.samefile(path, model_path):
            raise ShowError(f"{path} is the model being shown")
    except OSError:
        pass
    if not force:
        _refuse_existing(path)


def write_new_file(path: str, data: Iterable[bytes], overwrite: bool) -> None:
    """Writes the pieces of `data` at `path` whole or not at all (files.write_atomically); an
    existing file is refused unless `overwrite`."""
    directory = Path(path).parent
    if not directory.is_dir():
        raise ShowError(f"{path}: cannot write in {directory}: {os.strerror(errno.ENOENT)}")
    try:
        write_atomically(path, data, overwrite=overwrite)
    except FileExistsError:
        _refuse_existing(path)
        raise
    except OSError as error:
        raise ShowError(f"{path}: {error.strerror or error}") from None


def _load(path: str) -> tuple[Model, ModelFile]:
    try:
        model = Model(path)  # the message names the file
    except ModelError as error:
        raise ShowError(str(error)) from None
    return model, model_maps(model)


def show(model_path: str, text: str | None, *, ranked: bool = True, ids_only: bool = False,
         html_path: str | None = None, force: bool = False, special: bool = False) -> None:
    """The command: reads the model and the text, writes the view to standard output, or the
    page to `html_path`. Raises ShowError with the message to print."""
    if html_path is not None:
        _refuse_target(html_path, model_path, force)  # before any work; again when linked in
    model, lookup = _load(model_path)
    if text is None or text == "-":
        if sys.stdin is None:
            raise ShowError("no TEXT, and no standard input to read it from")
        if sys.stdin.isatty():
            print("velkari show: reading the text from standard input (Ctrl-D ends it)",
                  file=sys.stderr)
    content, replaced = read_text(text, sys.stdin.buffer if sys.stdin is not None else None)
    result = tokenize(model, content, ranked=ranked, replaced_bytes=replaced, lookup=lookup,
                      special=special)
    ids, counts = summary(result)
    if html_path is not None:
        # A file name need not be UTF-8; the page must be.
        name = os.fsencode(model_path).decode("utf-8", "replace")
        title = f"velkari show: {name}" + (" (rank-order encoding)" if ranked else "")
        _refuse_target(html_path, model_path, force)
        write_new_file(html_path, (part.encode("utf-8") for part in render_html(result, title)),
                       force)
        parts: Iterable[str] = [f"{counts}\npage: {html_path}\n"]
    elif ids_only:
        parts = [" ".join(map(str, result.ids)) + "\n"]
    else:
        terminal = (sys.stdout.isatty() and os.environ.get("TERM") != "dumb"
                    and not os.environ.get("NO_COLOR"))
        view = render_terminal(result) if terminal else render_plain(result)
        parts = itertools.chain(_ended(view), [f"{ids}\n{counts}\n"])
    for part in parts:
        sys.stdout.buffer.write(part.encode("utf-8", "surrogateescape"))  # names as given
    sys.stdout.buffer.flush()


def _ended(view: Iterable[str]) -> Iterator[str]:
    """The view, then a blank line to set the ids apart (none after an empty view)."""
    last = ""
    for part in view:
        yield part
        last = part or last
    if last:
        yield "\n" if last.endswith("\n") else "\n\n"
