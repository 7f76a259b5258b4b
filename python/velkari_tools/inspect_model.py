"""`velkari inspect`: what a model file holds, read from the file itself as far as the model goes."""

from __future__ import annotations

import hashlib
from typing import Any

from .modelfile import ModelFile, escape_token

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
    return {
        "model": path,
        "size": len(data),
        "sha256": hashlib.sha256(data).hexdigest(),
        "counts": {"tokens": len(model.lookup), "merges": len(model.merges),
                   "keys": len(model.unicode_lookup)},
        "oov_id": model.unicode_lookup.get("oov"),
        "highest_id": ids[-1] if ids else None,
        "id_gaps": _id_gaps(ids),
        "longest": [{"id": token_id, "length": len(model.lookup[token_id]),
                     "text": escape_token(model.lookup[token_id])} for token_id in longest],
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


def render_text(report: dict[str, Any]) -> str:
    counts = report["counts"]
    lines = [
        f"model: {report['model']} ({report['size']} bytes, sha256 {report['sha256']})",
        f"tokens: {counts['tokens']}, merges: {counts['merges']}, keys: {counts['keys']}",
        "out-of-vocabulary id: "
        + ("none (no \"oov\" key)" if report["oov_id"] is None else str(report["oov_id"])),
        f"highest id: {report['highest_id']}",
        f"id gaps: {_ranges(report['id_gaps'])}",
        f"longest tokens ({len(report['longest'])}):",
    ]
    width = len(str(report["highest_id"] or 0))
    for entry in report["longest"]:
        lines.append(f"  {entry['id']:>{width}}  {entry['length']:>4} bytes  \"{entry['text']}\"")
    lines.append("tokens (id, text, and for merged tokens the pair they came from):")
    for entry in report["tokens"]:
        line = f"  {entry['id']:>{width}}  \"{entry['text']}\""
        for origin in entry.get("merged_from", []):
            left, right = origin["pieces"]
            shown = " + ".join("?" if text is None else f'"{text}"' for text in (left, right))
            line += f"  = {shown} ({origin['pair'][0]}, {origin['pair'][1]})"
        lines.append(line)
    return "\n".join(lines) + "\n"
