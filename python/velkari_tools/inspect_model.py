"""`velkari inspect`: what a model file holds, read from the file itself as far as the model goes."""

from __future__ import annotations

import hashlib
from typing import Any

from .modelfile import ModelFile, escape_token
from .special import OOV_KEY, SETTINGS_PREFIX, special_tokens_of
from .vocab import has_byte_fallback, shared_token_bytes

__all__ = ["describe", "render_text"]


def _id_gaps(ids: list[int]) -> list[list[int]]:
    """Ranges [first, last] of the ids below the highest one that no token has."""
    gaps = []
    expected = 0
    for token_id in ids:
        if token_id > expected:
            gaps.append([expected, token_id - 1])
        expected = token_id + 1
    return gaps


# The key that names the pieces a model is encoded within (id 0; "none": across them).
PIECES_PREFIX = SETTINGS_PREFIX + "pieces="


def _shape(model: ModelFile, byte_fallback: bool) -> dict[str, Any]:
    """How the model is made: the pieces it is encoded within (None when it names none), its byte
    tokens (256 under byte fallback, else none), its base clusters (the keys of one grapheme
    cluster, less a one-byte cluster on its own byte token), merges and special tokens."""
    named = sorted(key[len(PIECES_PREFIX):] for key in model.unicode_lookup if key.startswith(PIECES_PREFIX))
    specials = special_tokens_of(model.unicode_lookup)
    clusters = 0
    for key, token_id in model.unicode_lookup.items():
        if not key or key == OOV_KEY or key.startswith(SETTINGS_PREFIX) or key in specials:
            continue
        own_byte = byte_fallback and len(key.encode("utf-8", "surrogateescape")) == 1
        clusters += not own_byte
    return {"pieces": named[0] if len(named) == 1 else (named or None), "byte_tokens": 256 if byte_fallback else 0,
            "base_clusters": clusters, "merges": len(model.merges), "special_tokens": len(specials)}


def describe(model: ModelFile, data: bytes, path: str, top: int = 10) -> dict[str, Any]:
    """Everything about a model file (its maps and the bytes they were read from), as plain JSON
    values. Token bytes are given exactly in hex (they need not be UTF-8) and readably in `text`;
    keys of unicode_lookup are UTF-8 text."""
    ids = sorted(model.lookup)
    made_of: dict[int, list[list[int]]] = {}
    for (left, right), merged in sorted(model.merges.items()):
        made_of.setdefault(merged, []).append([left, right])

    def piece(token_id: int) -> str | None:
        raw = model.lookup.get(token_id)
        return None if raw is None else escape_token(raw)

    tokens = []
    for token_id in ids:
        raw = model.lookup[token_id]
        entry: dict[str, Any] = {"id": token_id, "bytes": raw.hex(), "text": escape_token(raw)}
        pairs = made_of.get(token_id)
        if pairs:
            entry["merged_from"] = [{"pair": pair, "pieces": [piece(pair[0]), piece(pair[1])]}
                                    for pair in pairs]
        tokens.append(entry)
    longest = sorted(ids, key=lambda token_id: (-len(model.lookup[token_id]), token_id))[:top]
    # Merged ids rise in the order training learned them: the highest are the latest.
    recent = sorted({merged for merged in model.merges.values() if merged in model.lookup},
                    reverse=True)[:top]
    shared_tokens, shared_strings = shared_token_bytes(model)
    byte_fallback = bool(model.lookup) and has_byte_fallback(model)
    return {
        "model": path,
        "size": len(data),
        "sha256": hashlib.sha256(data).hexdigest(),
        "counts": {"tokens": len(model.lookup), "merges": len(model.merges),
                   "keys": len(model.unicode_lookup)},
        "oov_id": model.unicode_lookup.get("oov"),
        "highest_id": ids[-1] if ids else None,
        "id_gaps": _id_gaps(ids),
        "byte_fallback": byte_fallback,
        "shared_bytes": {"tokens": shared_tokens, "strings": shared_strings},
        "shape": _shape(model, byte_fallback),
        "longest": [{"id": token_id, "length": len(model.lookup[token_id]),
                     "text": escape_token(model.lookup[token_id])} for token_id in longest],
        "recent": [{"id": token_id, "length": len(model.lookup[token_id]),
                    "text": escape_token(model.lookup[token_id]),
                    "pair": made_of[token_id][0]} for token_id in recent],
        "tokens": tokens,
        "merges": [[left, right, merged]
                   for (left, right), merged in sorted(model.merges.items(),
                                                       key=lambda item: (item[1], item[0]))],
        "unicode_lookup": [[key, token_id]
                           for key, token_id in sorted(model.unicode_lookup.items(),
                                                       key=lambda item: (item[1], item[0]))],
    }


def _ranges(gaps: list[list[int]]) -> str:
    if not gaps:
        return "none"
    shown = [f"{a}" if a == b else f"{a}-{b}" for a, b in gaps[:20]]
    more = f" and {len(gaps) - 20} more" if len(gaps) > 20 else ""
    missing = sum(b - a + 1 for a, b in gaps)
    return f"{missing} ids missing: {', '.join(shown)}{more}"


def render_text(report: dict[str, Any], every_token: bool = False) -> str:
    """The report as text: the summary, the longest and the latest learned tokens, and, with
    `every_token`, every token with the pair it came from."""
    counts = report["counts"]
    lines = [f"model: {report['model']} ({report['size']} bytes, sha256 {report['sha256']})"]
    if not counts["tokens"]:
        rest = (f" (but {counts['merges']} merges and {counts['keys']} keys)"
                if counts["merges"] or counts["keys"] else "")
        lines.append(f"empty model: no tokens{rest}")
        return "\n".join(lines) + "\n"
    shared = report["shared_bytes"]
    lines += [
        f"tokens: {counts['tokens']}, merges: {counts['merges']}, keys: {counts['keys']}",
        "out-of-vocabulary id: "
        + ("none (no \"oov\" key)" if report["oov_id"] is None else str(report["oov_id"])),
        f"highest id: {report['highest_id']}",
        f"id gaps: {_ranges(report['id_gaps'])}",
        f"byte fallback: {'yes' if report['byte_fallback'] else 'no'}",
        f"{shared['tokens']} tokens share their bytes with another token "
        f"({shared['strings']} {'string' if shared['strings'] == 1 else 'strings'})",
        *_shape_lines(report["shape"]),
        f"longest tokens ({len(report['longest'])}):",
    ]
    width = len(str(report["highest_id"]))
    for entry in report["longest"]:
        lines.append(f"  {entry['id']:>{width}}  {entry['length']:>4} bytes  {_shown(entry['text'])}")
    lines.append(f"learned last ({len(report['recent'])}, the highest merged ids):"
                 if counts["merges"] else "learned last: none (no merges)")
    pieces = {entry["id"]: entry["text"] for entry in report["tokens"]}
    for entry in report["recent"]:
        left, right = entry["pair"]
        lines.append(f"  {entry['id']:>{width}}  {_shown(entry['text'])}  = "
                     f"{_piece(pieces.get(left))} + {_piece(pieces.get(right))} ({left}, {right})")
    if every_token:
        lines.append("tokens (id, text, and for merged tokens the pair they came from):")
        for entry in report["tokens"]:
            line = f"  {entry['id']:>{width}}  \"{entry['text']}\""
            for origin in entry.get("merged_from", []):
                left, right = origin["pieces"]
                line += (f"  = {_piece(left, short=False)} + {_piece(right, short=False)} "
                         f"({origin['pair'][0]}, {origin['pair'][1]})")
            lines.append(line)
    else:
        lines.append("(--all lists every token)")
    return "\n".join(lines) + "\n"


def _shape_lines(shape: dict[str, Any]) -> list[str]:
    pieces = shape["pieces"]
    if pieces is None:
        within = "not named (rank order over the whole text)"
    elif isinstance(pieces, list):
        within = f"named more than once ({', '.join(pieces)})"
    elif pieces == "none":
        within = "none (rank order over the whole text: tokens may cross pieces)"
    else:
        within = pieces
    return [f"encoded within pieces: {within}",
            f"shape: {shape['byte_tokens']} byte tokens, {shape['base_clusters']} base clusters, "
            f"{shape['merges']} merges, {shape['special_tokens']} special tokens"]


# The summary's lists show at most this many characters of a token; --all and --json show all.
_SHOWN_CHARACTERS = 60


def _shown(text: str) -> str:
    """A token's escaped text in quotes, cut to _SHOWN_CHARACTERS (the cut said) for the lists."""
    if len(text) <= _SHOWN_CHARACTERS:
        return f'"{text}"'
    return f'"{text[:_SHOWN_CHARACTERS]}"… ({len(text)} characters)'


def _piece(text: str | None, short: bool = True) -> str:
    if text is None:
        return "?"
    return _shown(text) if short else f'"{text}"'
