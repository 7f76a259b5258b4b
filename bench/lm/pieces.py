"""Word-sized pieces that no token may span, cut in Python until the tools cut them natively.

A piece is a run of letters (with their marks) and at most one following space, a run of
digits and at most one following space, a run of other symbols and at most one following
space, or a run of whitespace. Joined, the pieces give the text back. Marks stay with the
letters before them, so a letter and its combining marks are never cut apart.
"""

from __future__ import annotations

import regex

PIECE = regex.compile(r"[\p{L}\p{M}]+ ?|\p{N}+ ?|[^\s\p{L}\p{M}\p{N}]+ ?|\s+")


def pieces(text: str) -> list[str]:
    return PIECE.findall(text)
