"""`velkari show`: how a text tokenizes, token by token: in colour on a terminal, as plain text in a
pipe, or as one self-contained HTML page.

Every token is shown as the part of the text it stands for, so the tokens read as the text itself.
A token's bytes come from the model file's `lookup`; a cluster the model never saw is encoded as
the out-of-vocabulary id, whose bytes are empty, so its text is taken from the input instead: the
input is cut into the module's own grapheme clusters to find it (see `segment`).
"""

from __future__ import annotations

import bisect
import functools
import html
import itertools
import os
import re
import sys
import tempfile
import unicodedata
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, BinaryIO

from .model import Model, ModelError, load_bytes
from .modelfile import ModelFile, ModelFormatError, pack_model, parse_model

__all__ = ["ShowError", "Tokenization", "TEXT_LIMIT", "read_text", "tokenize", "segment", "runs",
           "render_terminal", "render_plain", "render_html", "summary", "show"]

# A text to look at is far smaller. The bound is for a mistake (a corpus piped in whole): the
# module's encoder cannot be interrupted while it runs, and the views hold several copies of the
# text (16 MiB took 4 to 6 s and 0.7 GB).
TEXT_LIMIT = 16 << 20


class ShowError(Exception):
    """A failure the command reports as a message: bad input, a model that cannot be used."""


@dataclass(frozen=True)
class Tokenization:
    """A text's tokens: their ids, and for each the bytes of the text it stands for (its bytes in
    the model, or the cluster's own bytes for an unseen cluster)."""

    ids: list[int]
    pieces: list[bytes]
    unseen: set[int]  # positions of the tokens that stand for clusters the model does not know
    text_bytes: int
    oov_id: int | None
    replaced_bytes: int = 0  # input bytes that were not UTF-8, replaced by U+FFFD
    ranked: bool = False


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
# The module's grapheme clusters
#
# The module does not hand out its segmentation, but its encoder shows it: with a model whose
# keys are candidate clusters, each mapped to its length in code points as its id, and without
# merges, `encode` returns the length of every cluster of the text, and 0 for a cluster that is
# not among the keys. Candidates are generated liberally from character properties (a wrong
# candidate costs only a key); a cluster they miss is found alone with every prefix of the text
# from its start as keys.

_PAD = "\x01"  # a control character is a cluster of its own: the text's last cluster ends before it
_CANDIDATE_LENGTH = 64  # code points
_LONE_LENGTH = 512  # code points: a longer cluster cannot be shown
_LONE_SEARCHES = 64
_ZWJ = "\u200d"
_EXTENDING = frozenset({"Mn", "Mc", "Me", "Cf", "Lm", "Sk", "Cn"})  # Cn: newer than Python's data
_SPACING_LETTERS = frozenset("\u0e33\u0eb3")
_PREPENDING_LETTERS = frozenset(chr(code) for code in (
    0x0D4E, 0x111C2, 0x111C3, 0x1193F, 0x11941, 0x11A3A, *range(0x11A84, 0x11A8A), 0x11D46, 0x11F02))


def _hangul(char: str) -> bool:
    code = ord(char)
    return (0x1100 <= code <= 0x11FF or 0xA960 <= code <= 0xA97F or 0xAC00 <= code <= 0xD7A3
            or 0xD7B0 <= code <= 0xD7FF)


def _regional_indicator(char: str) -> bool:
    return 0x1F1E6 <= ord(char) <= 0x1F1FF


def _prepends(char: str) -> bool:
    return char >= "\x80" and (unicodedata.category(char) in ("Cf", "Cn")
                                or char in _PREPENDING_LETTERS)


def _may_join(prev: str, char: str, linked: bool) -> bool:
    """Whether `char` may belong to the cluster that `prev` ends; `linked`: a virama stands
    between the cluster's last letter and `char` (Indic conjuncts)."""
    if prev == "\r":
        return char == "\n"
    if char < "\x80":
        return _prepends(prev)
    return (unicodedata.category(char) in _EXTENDING or char in _SPACING_LETTERS
            or prev == _ZWJ or linked or _prepends(prev)
            or (_hangul(prev) and _hangul(char))
            or (_regional_indicator(prev) and _regional_indicator(char)))


def _candidates(text: str) -> dict[str, int]:
    keys = {char: 1 for char in set(text)}
    if "\r\n" in text:
        keys["\r\n"] = 2
    # Clusters of more than one code point hold a character beyond ASCII, or start just before one.
    windows = {text[max(match.start() - 1, 0):match.end() + 1]
               for match in re.finditer(r"[^\x00-\x7f]+", text)}
    for window in windows:
        for start in range(len(window)):
            linked = False
            for end in range(start + 1, min(len(window), start + _CANDIDATE_LENGTH)):
                prev, char = window[end - 1], window[end]
                if unicodedata.combining(prev) == 9 or unicodedata.category(prev) == "Cn":
                    linked = True
                if not _may_join(prev, char, linked):
                    break
                if unicodedata.category(char) not in ("Mn", "Mc", "Me", "Cf", "Cn"):
                    linked = False
                keys[window[start:end + 1]] = end + 1 - start
    return keys


def _cluster_lengths(keys: dict[str, int], text: str) -> list[int]:
    probe = load_bytes(pack_model(unicode_lookup={"oov": 0, **keys}))
    lengths: list[int] = probe.encode(text + _PAD)
    lengths.pop()
    return lengths


def _lone_cluster(text: str, start: int, where: int) -> str:
    piece = text[start:start + _LONE_LENGTH]
    length = _cluster_lengths({piece[:n]: n for n in range(1, len(piece) + 1)}, piece)[0]
    if length == 0 or (length == len(piece) and start + length < len(text)):
        raise ShowError(f"a grapheme cluster at character {where + start} of the text is longer "
                        f"than {_LONE_LENGTH} characters: it cannot be shown")
    return piece[:length]


def segment(text: str, where: int = 0) -> list[int]:
    """The lengths in code points of the grapheme clusters of `text`, as the module cuts it;
    `where`: the place of `text` in the whole text, for messages."""
    if not text:
        return []
    keys = _candidates(text)
    lengths: list[int] = []
    start = 0
    for _ in range(_LONE_SEARCHES):
        for length in _cluster_lengths(keys, text[start:]):
            if length == 0:
                break
            lengths.append(length)
            start += length
        else:
            return lengths
        cluster = _lone_cluster(text, start, where)
        keys[cluster] = len(cluster)
    raise ShowError(f"the text has more than {_LONE_SEARCHES} kinds of grapheme clusters that "
                    "could not be foreseen: it cannot be shown")


# ---------------------------------------------------------------------------------------------
# Tokens and the text they stand for


def _encode(model: Model, text: str, ranked: bool) -> list[int]:
    if ranked and not hasattr(model, "encode_ranked"):
        raise ShowError("--ranked: this installation has no rank-order encoding "
                        "(velkari_tools.Model.encode_ranked)")
    encode: Callable[[str], Sequence[int]] = (getattr(model, "encode_ranked") if ranked
                                              else model.encode)
    try:
        return list(encode(text))
    except ModelError as error:
        raise ShowError(f"the model cannot encode this text: {error}") from None


class _Clusters:
    """The clusters of the stretch of the text that holds the unseen ones, found by byte offset."""

    def __init__(self, raw: bytes, first: int, end: int) -> None:
        self.first = first
        try:
            self.text = raw[first:end].decode("utf-8")
        except UnicodeDecodeError:
            self.text = ""
        lengths = segment(self.text, len(raw[:first].decode("utf-8", "replace")))
        self.starts = list(itertools.accumulate(lengths, initial=0))
        self.raw = raw
        self.at = (first, 0)  # a byte offset and its code point in `text`, to go on from

    def at_byte(self, pos: int) -> str | None:
        """The cluster that starts at byte `pos` of the text, if one does."""
        byte, char = self.at
        if pos < byte:
            byte, char = self.first, 0
        try:
            char += len(self.raw[byte:pos].decode("utf-8"))
        except UnicodeDecodeError:
            return None
        self.at = (pos, char)
        index = bisect.bisect_left(self.starts, char)
        if index + 1 >= len(self.starts) or self.starts[index] != char:
            return None
        return self.text[char:self.starts[index + 1]]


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


def tokenize(model: Model, text: str, *, ranked: bool = False, replaced_bytes: int = 0,
             lookup: ModelFile | None = None) -> Tokenization:
    """The tokens of `text`, each with the bytes of the text it stands for."""
    if lookup is None:
        lookup = parse_model(model.file_bytes)
    ids = _encode(model, text, ranked)
    raw = text.encode("utf-8")
    oov = lookup.unicode_lookup.get("oov")
    table = lookup.lookup
    absent = set(ids) - table.keys()
    if absent:
        index = next(index for index, token_id in enumerate(ids) if token_id in absent)
        raise ShowError(f"token {index + 1} of the text, id {ids[index]}, has no bytes in the "
                        "model")
    pieces = [table[token_id] for token_id in ids]
    unseen: set[int] = set()
    at_oov = [index for index, token_id in enumerate(ids) if token_id == oov]
    if at_oov:
        # Only the stretch from the first to the last unseen cluster is cut into clusters: the
        # tokens outside it are known, so its ends are their lengths.
        first, last = at_oov[0], at_oov[-1]
        start = sum(map(len, pieces[:first]))
        end = len(raw) - sum(map(len, pieces[last + 1:]))
        clusters = _Clusters(raw, start, max(start, end))
        pos, counted = start, first
        for index in at_oov:
            pos += sum(map(len, pieces[counted:index]))
            counted = index
            cluster = clusters.at_byte(pos)
            if cluster is not None and lookup.unicode_lookup.get(cluster) in (None, oov):
                pieces[index] = cluster.encode("utf-8")
                unseen.add(index)
    _check_spelling(pieces, ids, raw)
    return Tokenization(ids, pieces, unseen, len(raw), oov, replaced_bytes, ranked)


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
    if 0x80 <= code <= 0x9F or char in _BIDI or unicodedata.category(char) in ("Zl", "Zp"):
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


def render_terminal(result: Tokenization, environ: Mapping[str, str] = os.environ) -> str:
    """Each token on a background of its own, three tones in turn; unseen clusters white on
    red."""
    tones, unseen = _palette(environ)
    memos = [_Memo(functools.partial(_coloured, colour=tone)) for tone in tones]
    shown = [memos[index % 3][piece] for index, piece in enumerate(result.pieces)]
    for index in result.unseen:
        shown[index] = _coloured(result.pieces[index], unseen[index % 3])
    return "".join(shown)


def _plain(raw: bytes) -> str:
    return "".join(_MARKS.get(kind, "") + text for kind, text in runs(raw))


def render_plain(result: Tokenization) -> str:
    """The text with "|" between tokens and ⟦ ⟧ around unseen clusters, ⏎ before every newline
    and ⇥ before every tab; no escape codes."""
    memo = _Memo(_plain)
    shown = [memo[piece] for piece in result.pieces]
    for index in result.unseen:
        shown[index] = UNSEEN_OPEN + shown[index] + UNSEEN_CLOSE
    return SEPARATOR.join(shown)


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
    whole = _Memo(_whole_characters)
    partial = sum(1 for piece in result.pieces if not whole[piece])
    if partial:
        line += f"; {_plural(partial, 'token')} holding part of a character, shown as <0xNN>"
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


def render_html(result: Tokenization, title: str) -> str:
    """One page with inline style and no script: every token a <span> with class t0, t1 or t2 in
    turn (and "unseen" for an unseen cluster) and its id in the title, shown on hover. A newline
    or a tab stays in the text and its mark is drawn by the style sheet, so the spans' texts put
    together are the text."""
    def span(tone: int, key: tuple[int, bytes], unseen: bool = False) -> str:
        token_id, piece = key
        classes = f"t{tone} unseen" if unseen else f"t{tone}"
        hover = f"id {token_id}, unseen cluster" if unseen else f"id {token_id}"
        return f'<span class="{classes}" title="{hover}">{_html(piece)}</span>'

    memos = [_Memo(functools.partial(span, tone)) for tone in range(3)]
    spans = [memos[index % 3][key] for index, key in enumerate(zip(result.ids, result.pieces))]
    for index in result.unseen:
        spans[index] = span(index % 3, (result.ids[index], result.pieces[index]), unseen=True)
    ids, counts = summary(result)
    return ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            f"<title>{html.escape(title)}</title>\n<style>\n{_STYLE}</style>\n</head>\n<body>\n"
            f"<h1>{html.escape(title)}</h1>\n<p>{_LEGEND}</p>\n"
            f"<pre class=\"text\">{''.join(spans)}</pre>\n"
            f"<p class=\"counts\">{html.escape(counts)}</p>\n"
            f"<pre class=\"ids\">{html.escape(ids)}</pre>\n</body>\n</html>\n")


# ---------------------------------------------------------------------------------------------
# The command


def _refuse_existing(path: str) -> None:
    if os.path.lexists(path):
        raise ShowError(f"{path} exists; give --force to replace it")


def write_new_file(path: str, data: bytes, overwrite: bool) -> None:
    """Writes `data` at `path` in one step: a temporary file beside it, then linked in under the
    name (which fails if the name exists) or, with `overwrite`, renamed over it."""
    if not overwrite:
        _refuse_existing(path)
    target = Path(path)
    directory = target.parent
    try:
        handle, temporary = tempfile.mkstemp(dir=directory, prefix=f".{target.name}.", suffix=".tmp")
    except OSError as error:
        raise ShowError(f"{path}: cannot write in {directory}: {error.strerror}") from None
    try:
        with os.fdopen(handle, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        if overwrite:
            os.replace(temporary, target)
            return
        try:
            os.link(temporary, target)
        except FileExistsError:
            _refuse_existing(path)
            raise
        except OSError:  # a file system without hard links
            _refuse_existing(path)
            os.replace(temporary, target)
    except OSError as error:
        raise ShowError(f"{path}: {error.strerror}") from None
    finally:
        if os.path.lexists(temporary):
            os.unlink(temporary)


def _load(path: str) -> tuple[Model, ModelFile]:
    try:
        model = Model(path)
    except OSError as error:
        raise ShowError(f"{path}: {error.strerror}") from None
    try:
        lookup = parse_model(model.file_bytes)
    except ModelFormatError as error:
        raise ShowError(f"{path}: not a model file: {error}") from None
    try:
        model.data
    except ModelError as error:
        raise ShowError(f"{path}: {error}") from None
    return model, lookup


def show(model_path: str, text: str | None, *, ranked: bool = False, ids_only: bool = False,
         html_path: str | None = None, force: bool = False) -> None:
    """The command: reads the model and the text, writes the view to standard output, or the
    page to `html_path`. Raises ShowError with the message to print."""
    if html_path is not None and not force:
        _refuse_existing(html_path)  # before any work; checked again when the page is linked in
    model, lookup = _load(model_path)
    if text is None or text == "-":
        if sys.stdin is None:
            raise ShowError("no TEXT, and no standard input to read it from")
        if sys.stdin.isatty():
            print("velkari show: reading the text from standard input (Ctrl-D ends it)",
                  file=sys.stderr)
    content, replaced = read_text(text, sys.stdin.buffer if sys.stdin is not None else None)
    result = tokenize(model, content, ranked=ranked, replaced_bytes=replaced, lookup=lookup)
    ids, counts = summary(result)
    if html_path is not None:
        # A file name need not be UTF-8; the page must be.
        name = os.fsencode(model_path).decode("utf-8", "replace")
        title = f"velkari show: {name}" + (" (rank-order encoding)" if ranked else "")
        write_new_file(html_path, render_html(result, title).encode("utf-8"), force)
        out = f"{counts}\npage: {html_path}\n"
    elif ids_only:
        out = " ".join(map(str, result.ids)) + "\n"
    else:
        terminal = sys.stdout.isatty() and os.environ.get("TERM") != "dumb" and not os.environ.get("NO_COLOR")
        view = render_terminal(result) if terminal else render_plain(result)
        if view:
            view += "\n" if view.endswith("\n") else "\n\n"
        out = f"{view}{ids}\n{counts}\n"
    sys.stdout.buffer.write(out.encode("utf-8", "surrogateescape"))  # names as they were given
    sys.stdout.buffer.flush()
